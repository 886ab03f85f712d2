// Reading the screen: an MIT-SHM snapshot of the root, our own windows
// included except the passing ones (the magnifier, the notice after a pick);
// the portal's screenshot where the root cannot be read; on XWayland, picks
// on the Wayland side.

#include "Platform/X11/X11BackendState.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include "Platform/AppKit/NSApplication.h"
#include "Platform/CoreGraphics/Drawing.h"
#include "Platform/DesktopServices/PortalScreenshot.h"
#include "Platform/X11/Session.h"

namespace X11Display {

using AppKit::CGRect;

bool X11Backend::State::attachShm() {
    if (shmAddr) return true;
    if (!hasShm) return false;
    // One segment the size of the screen, attached once: small reads then cost one request.
    shmBytes = static_cast<std::size_t>(screen->width_in_pixels) * screen->height_in_pixels * 4;
    const int id = shmget(IPC_PRIVATE, shmBytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, id, 0));
    shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
    if (err) {
        std::free(err);
        shmdt(addr);
        hasShm = false;  // a remote display: no shared memory
        return false;
    }
    shmSeg = seg;
    shmAddr = addr;
    return true;
}

bool X11Backend::State::shmSnapshot(int x, int y, int w, int h, Shot& out) {
    if (xwayland) return false;
    out = Shot{x, y, w, h, {}};
    if (w <= 0 || h <= 0) return true;
    if (!attachShm()) return false;
    xcb_generic_error_t* err = nullptr;
    Freed r(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, screen->root, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg, 0), &err));
    std::free(err);
    if (!r) return false;
    const auto* px = static_cast<const std::uint32_t*>(shmAddr);
    out.pixels.assign(px, px + static_cast<std::size_t>(w) * h);
    return true;
}

void X11Backend::State::detachShm() {
    if (!shmAddr) return;
    xcb_shm_detach(c, shmSeg);
    xcb_flush(c);
    shmdt(shmAddr);
    shmAddr = nullptr;
}

bool X11Backend::State::portalSnapshot() {
    if (xwayland) return false;  // picks go through the Wayland side there
    if (!beforeMap.pixels.empty() && beforeMapFromPortal) return true;
    std::string why;
    auto image = DesktopServices::portalScreenshot(&why);
    if (!image) {
        captureProblem = "Vexil cannot see the screen: the display cannot be read and " + why + ".";
        return false;
    }
    beforeMap = Shot{0, 0, image->width(), image->height(), {}};
    beforeMap.pixels.resize(static_cast<std::size_t>(image->width()) * image->height());
    for (std::size_t i = 0; i < beforeMap.pixels.size(); ++i) {
        const auto* p = &image->bytes()[i * 4];
        beforeMap.pixels[i] = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
    beforeMapFromPortal = true;
    return true;
}

bool X11Backend::State::passing(long number, const Win& win) const {
    if (number == leftOutWindow) return true;
    const auto model = win.model.lock();
    return !model || model->sharingType == AppKit::NSWindowSharingType::none;
}

std::vector<RootRect> X11Backend::State::passingWindowPlaces() {
    std::vector<RootRect> out;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(vacated, [&](const auto& v) { return now - v.second > std::chrono::milliseconds(400); });
    for (const auto& v : vacated) out.push_back(v.first);
    for (const auto& [number, win] : windows)
        if (win.mapped && passing(number, win)) out.push_back(placeOf(win));
    return out;
}

bool X11Backend::State::snapshotWithoutUs(int x, int y, int w, int h, Shot& out) {
    if (!shmSnapshot(x, y, w, h, out)) return false;
    for (const RootRect& r : passingWindowPlaces())
        for (int ry = std::max(y, r.y); ry < std::min(y + h, r.y + r.height); ++ry)
            for (int rx = std::max(x, r.x); rx < std::min(x + w, r.x + r.width); ++rx) {
                const int bx = rx - beforeMap.x, by = ry - beforeMap.y;
                std::uint32_t v = 0;  // never seen without us: black, as an empty desktop
                if (bx >= 0 && by >= 0 && bx < beforeMap.width && by < beforeMap.height)
                    v = beforeMap.pixels[static_cast<std::size_t>(by) * beforeMap.width + bx];
                out.pixels[static_cast<std::size_t>(ry - y) * w + (rx - x)] = v;
            }
    return true;
}

void X11Backend::State::rememberScreenBeforeMap() {
    xcb_flush(c);
    if (Shot fresh; snapshotWithoutUs(0, 0, screen->width_in_pixels, screen->height_in_pixels, fresh)) {
        beforeMap = std::move(fresh);
        beforeMapFromPortal = false;
    }
}

const std::string& X11Backend::captureProblem() const { return s_->captureProblem; }

bool X11Backend::runPick(const AppKit::DisplayMagnifier& magnifier,
                         std::function<void(const AppKit::DisplayPick&)> done) {
    State& s = *s_;
    if (!s.xwayland) return false;
    // One capture rule with the X root's: the pick reads our windows too, but
    // not the passing ones, which go off the screen first.
    s.sessionPicking = true;
    for (const auto& w : AppKit::NSApplication::shared().windowsInScreenOrder())
        if (w->sharingType == AppKit::NSWindowSharingType::none) windowChanged(*w);
    std::free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));  // the server has them unmapped
    s.nextPickClipboard.reset();
    s.pickCopyExpected = false;
    auto keepClipboard =
        [this, alive = std::weak_ptr<bool>(s.alive)](std::unique_ptr<WaylandDisplay::WaylandClipboard> clipboard) {
            if (alive.expired()) return;
            s_->nextPickClipboard = std::move(clipboard);
            s_->pickCopyExpected = true;
        };
    auto picked = [this, alive = std::weak_ptr<bool>(s.alive),
                   done = std::move(done)](const AppKit::DisplayPick& result) {
        if (!result.goesOn && !alive.expired()) {
            State& st = *s_;
            st.sessionPicking = false;
            const auto held = std::move(st.heldBackForPick);
            st.heldBackForPick.clear();
            for (const auto& w : AppKit::NSApplication::shared().windowsInScreenOrder())
                if (held.count(w->windowNumber())) windowChanged(*w);
        }
        if (done) done(result);
    };
    s.sessionPick = startSessionPick(magnifier, std::move(picked), std::move(keepClipboard));
    return true;
}

bool X11Backend::isXWayland() const { return s_->xwayland; }

std::shared_ptr<CoreGraphics::Image> X11Backend::captureScreen(CGRect rect, long excludeWindowsFrom) {
    State& s = *s_;
    if (s.xwayland) return nullptr;
    const int w = static_cast<int>(std::lround(rect.width())), h = static_cast<int>(std::lround(rect.height()));
    if (w <= 0 || h <= 0) return nullptr;
    // One device pixel per point of the image, centred on the pixel under the rectangle's middle.
    const int x0 = static_cast<int>(std::floor(rect.midX() * s.scale)) - w / 2,
              y0 = static_cast<int>(std::floor(rect.midY() * s.scale)) - h / 2;
    const int sw = s.screen->width_in_pixels, sh = s.screen->height_in_pixels;
    // What the person sees, our editor and library included; under the
    // passing windows (the magnifier, the notice of the last pick) what was
    // there before they mapped.
    s.leftOutWindow = excludeWindowsFrom;
    Shot live;
    const Shot* shot = &s.beforeMap;
    const int cx = std::clamp(x0, 0, sw), cy = std::clamp(y0, 0, sh);
    const int cw = std::clamp(x0 + w, 0, sw) - cx, ch = std::clamp(y0 + h, 0, sh) - cy;
    const bool read =
        excludeWindowsFrom != 0 ? s.snapshotWithoutUs(cx, cy, cw, ch, live) : s.shmSnapshot(cx, cy, cw, ch, live);
    if (read)
        shot = &live;
    else if (!s.portalSnapshot())
        return nullptr;
    auto out = std::make_shared<CoreGraphics::Image>(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int px = x0 + x - shot->x, py = y0 + y - shot->y;
            CoreGraphics::RGBA p{0, 0, 0, 1};  // off screen: black, as an empty desktop
            if (px >= 0 && py >= 0 && px < shot->width && py < shot->height) {
                const std::uint32_t v = shot->pixels[static_cast<std::size_t>(py) * shot->width + px];
                p = {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0, 1};
            }
            out->setPixel(x, y, p);
        }
    return out;
}

}  // namespace X11Display
