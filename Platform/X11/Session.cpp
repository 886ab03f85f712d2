/*
 * Recognises an XWayland session, places the status item where a Wayland panel cannot report it,
 * and routes a colour pick. A pick first tries the Wayland overlay picker. Where that is refused,
 * it fails outright on a wlroots desktop and otherwise falls back to the desktop portal. The
 * overlay picker's `done` is wrapped so that a final pick hands the picker's Wayland connection to
 * `keepClipboard` before the caller's `done` runs.
 */
#include "Platform/X11/Session.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Wayland/OverlayPicker.h"
#include "Platform/Wayland/WaylandClipboard.h"
#include "Platform/DesktopServices/PortalPickColor.h"

namespace X11Display {

namespace {
// xcb replies are malloc'd, so these owners release them with free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Freed = std::unique_ptr<T, FreeDeleter>;
}  // namespace

bool isXWaylandOutputName(const std::string& name) {
    const std::string prefix = "XWAYLAND";
    // A name that is exactly "XWAYLAND", with no digits, fails the size check. "XWAYLAND0" passes
    // and "XWAYLAND-1" fails on the dash.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// The checks run in order, environment, extension, then RandR output names, and the first sign
// found is returned with its reason.
XWaylandSigns detectXWayland(xcb_connection_t* c, xcb_window_t root) {
    if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w) return {true, "WAYLAND_DISPLAY is set"};
    static const char kExtension[] = "XWAYLAND";
    Freed<xcb_query_extension_reply_t> ext(
        xcb_query_extension_reply(c, xcb_query_extension(c, std::strlen(kExtension), kExtension), nullptr));
    if (ext && ext->present) return {true, "the server has the XWAYLAND extension"};
    Freed<xcb_randr_get_screen_resources_current_reply_t> res(
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    // With no RandR reply, the result is a plain X server.
    if (!res) return {};
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(res.get());
    for (int i = 0; i < count; ++i) {
        Freed<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputs[i], res->config_timestamp), nullptr));
        if (!info) continue;
        const std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                               static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
        if (isXWaylandOutputName(name)) return {true, "its outputs are named " + name};
    }
    return {};
}

bool isWlrootsDesktop(const std::string& currentDesktop) {
    static const char* const kWlroots[] = {"sway", "wlroots", "hyprland", "river", "wayfire", "labwc", "dwl"};
    std::size_t start = 0;
    // Running while start is at most the size also examines the last name. For example,
    // "ubuntu:SWAY" checks "ubuntu" and then "sway" after lowercasing. An empty string checks one
    // empty name and gives false.
    while (start <= currentDesktop.size()) {
        const std::size_t end = std::min(currentDesktop.find(':', start), currentDesktop.size());
        std::string name = currentDesktop.substr(start, end - start);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (const char* w : kWlroots)
            if (name == w) return true;
        start = end + 1;
    }
    return false;
}

std::shared_ptr<void> startSessionPick(
    const AppKit::DisplayMagnifier& magnifier, std::function<void(const AppKit::DisplayPick&)> done,
    std::function<void(std::unique_ptr<WaylandDisplay::WaylandClipboard>)> keepClipboard) {
    std::string why;
    // The callback holds only a weak reference to the picker, filled once start succeeds, so the
    // callback does not keep the picker alive.
    auto picker = std::make_shared<std::weak_ptr<WaylandDisplay::OverlayPicker>>();
    auto handingOver = [done, picker, keepClipboard](const AppKit::DisplayPick& result) {
        // A Shift-click's pick goes on on the connection: it has none to hand over.
        if (result.outcome == AppKit::DisplayPick::Outcome::picked && keepClipboard)
            if (auto overlay = picker->lock()) keepClipboard(result.goesOn ? nullptr : overlay->takeClipboard());
        if (done) done(result);
    };
    if (auto overlay = WaylandDisplay::OverlayPicker::start(magnifier, handingOver, &why)) {
        *picker = overlay;
        return overlay;
    }
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop && isWlrootsDesktop(desktop)) {
        // Its portal's picker reads its own overlay over X windows: a wrong colour is worse than none.
        const std::string problem = "Vexil could not reach the compositor to pick there itself (" + why +
                                    "), and this desktop's own colour picker gives wrong colours over X windows";
        // The failure is posted to the main queue so that `done` runs there, and not during this
        // call.
        Foundation::DispatchQueue::main()->async([done = std::move(done), problem] {
            done({AppKit::DisplayPick::Outcome::failed, {0, 0, 0, 1}, problem});
        });
        return nullptr;
    }
    // The portal is the last way left: when it cannot pick either, the cause
    // is that nothing in this session reads the screen (weston: no screen copy
    // for clients, no portal picker), which is what the person is told.
    return DesktopServices::PortalColorPick::start([done = std::move(done), why](const AppKit::DisplayPick& result) {
        // Picked and cancelled results pass through unchanged. A failure is rewritten to name both
        // the overlay picker's refusal and the portal's problem.
        if (result.outcome != AppKit::DisplayPick::Outcome::failed) return done(result);
        AppKit::DisplayPick told = result;
        told.problem = "Nothing in this session lets Vexil read the screen: the compositor lets no program copy it (" +
                       why + "), and the desktop portal's colour picker did not pick (" + result.problem + ").";
        done(told);
    });
}

// For example, with a 1920×1080 output at 0,0, usable space starting at y=40 and side 24, band =
// max(24, 32, 40) = 40, giving {1880, 0, 40, 40}. With no monitors the result is {0, 0, 32, 32}.
RootRect waylandItemPlace(int side, const std::vector<Monitor>& monitors, const std::vector<RootRect>& usable) {
    if (monitors.empty()) return {0, 0, std::max(side, kWaylandTopBar), std::max(side, kWaylandTopBar)};
    const RootRect m = monitors.front().rect;
    const RootRect u = usable.empty() ? m : usable.front();
    const int band = std::max({side, kWaylandTopBar, u.y - m.y});
    return {m.x + m.width - band, m.y, band, band};
}

}  // namespace X11Display
