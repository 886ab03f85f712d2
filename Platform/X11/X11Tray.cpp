// The status item: on the panel's StatusNotifierWatcher, else an icon
// docked in the system tray (XEMBED), following trays that start and end.

#include "Platform/X11/X11BackendState.h"

#include <cairo-xcb.h>

#include <cstdio>

#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSMenu.h"
#include "Platform/AppKit/NSStatusBar.h"
#include "Platform/CoreGraphics/Cairo.h"
#include "Platform/DesktopServices/IconLook.h"
#include "Platform/DesktopServices/ModalWait.h"
#include "Platform/X11/Session.h"
#include "Platform/X11/SystemTray.h"

namespace X11Display {

using AppKit::CGRect;

std::optional<CGRect> X11Backend::statusItemFrame(const AppKit::NSStatusItem& item) const {
    State& s = *s_;
    if (s.statusItem.lock().get() != &item) return std::nullopt;
    if (s.trayIcon && s.trayDocked) {
        if (auto place = s.trayIconPlace()) return s.modelRect(*place);
        return std::nullopt;
    }
    if (!s.statusNotifier) return std::nullopt;
    if (s.xwayland) {
        s.refreshLayout();
        return s.modelRect(waylandItemPlace(static_cast<int>(AppKit::NSStatusBar::systemStatusBar().thickness()),
                                            s.monitors, s.usable));
    }
    if (s.sniPlace) return s.modelRect(*s.sniPlace);
    // The panel has not said where the item is yet: the likeliest place on it.
    s.refreshLayout();
    return s.modelRect(
        guessedIconPlace(s.px(AppKit::NSStatusBar::systemStatusBar().thickness()), s.monitors, s.usable));
}

std::optional<RootRect> X11Backend::State::trayIconPlace() {
    Freed t(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, trayIcon, screen->root, 0, 0), nullptr));
    if (!t) return std::nullopt;
    return RootRect{t->dst_x, t->dst_y, iconWidth, iconHeight};
}

void X11Backend::statusItemChanged(AppKit::NSStatusItem& item) {
    State& s = *s_;
    if (s.statusNotifier) {
        s.statusNotifier->changed();
        return;
    }
    if (s.followingTray && s.statusItem.lock().get() == &item) {
        const auto& items = AppKit::NSStatusBar::systemStatusBar().items();
        const bool onBar = std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.get() == &item; });
        if (!onBar) {
            // Removed from the bar: off the tray too, and no more following.
            s.undockTrayIcon();
            s.followingTray = false;
            return;
        }
        if (s.trayIcon) s.dockTrayIcon();  // a new image may want a new size; docking again is harmless
        return;
    }
    if (s.statusTried) return;
    s.statusTried = true;
    s.statusItem = item.shared_from_this();
    std::string why;
    s.statusNotifier = DesktopServices::StatusNotifier::start(item.shared_from_this(), &why);
    if (!s.statusNotifier) {
        s.followTray(why);
        return;
    }
    s.statusNotifier->setHostDrawsMenu(s.xwayland);
    s.statusNotifier->onActivatedAt([&s](int x, int y) {
        // The panel clicked the item there: its place is the panel's band at that point.
        s.refreshLayout();
        s.sniPlace =
            iconPlaceAround(x, y, s.px(AppKit::NSStatusBar::systemStatusBar().thickness()), s.monitors, s.usable);
    });
}

void X11Backend::State::followTray(const std::string& why) {
    followingTray = true;
    // A tray that starts later says so with a MANAGER message on the root.
    const std::uint32_t rootMask[] = {kRootMask};
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, rootMask);
    Freed owner(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, TRAY_SELECTION), nullptr));
    trayManager = owner ? owner->owner : XCB_NONE;
    if (chooseStatusRoute(false, trayManager != XCB_NONE) == StatusRoute::trayIcon) {
        dockTrayIcon();
        return;
    }
    // Said once: the program stays reachable through its global shortcuts.
    statusProblem = noStatusAreaLine(why);
    std::fprintf(stderr, "%s\n", statusProblem.c_str());
}

void X11Backend::State::dockTrayIcon() {
    auto item = statusItem.lock();
    if (!item || trayManager == XCB_NONE) return;
    const auto image = item->button() ? item->button()->image() : nullptr;
    const AppKit::CGSize imageSize = image ? image->size() : AppKit::CGSize{16, 16};
    const int side = trayIconSide(imageSize.width, imageSize.height);
    if (!trayIcon) {
        trayIcon = xcb_generate_id(c);
        iconWidth = iconHeight = side;
        // The panel's own background shows around the image.
        const std::uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE,
                                        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, trayIcon, screen->root, 0, 0, static_cast<std::uint16_t>(side),
                          static_cast<std::uint16_t>(side), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK, values);
        const auto info = xembedInfo(true);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, trayIcon, XEMBED_INFO, XEMBED_INFO, 32, info.size(), info.data());
        static const char kClass[] = "vexil\0Vexil";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, trayIcon, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass,
                            kClass);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, trayIcon, NET_WM_NAME, UTF8_STRING, 8, 5, "Vexil");
    }
    if (side != traySide) {
        traySide = side;
        const auto hints = minimumSizeHints(side, side);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, trayIcon, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                            hints.size(), hints.data());
    }
    if (!trayDocked) {
        // Hear when this manager goes away (its window is destroyed).
        const std::uint32_t managerMask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_change_window_attributes(c, trayManager, XCB_CW_EVENT_MASK, managerMask);
        const auto request = dockRequest(trayManager, TRAY_OPCODE, trayIcon, XCB_CURRENT_TIME);
        xcb_send_event(c, 0, trayManager, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&request));
        trayDocked = true;
        statusProblem.clear();
    }
    drawTrayIcon();
    xcb_flush(c);
}

void X11Backend::State::undockTrayIcon() {
    if (auto item = statusItem.lock()) item->panelFrame.reset();
    if (trayIcon) xcb_destroy_window(c, trayIcon);
    trayIcon = XCB_NONE;
    trayDocked = false;
    traySide = 0;
    xcb_flush(c);
}

void X11Backend::State::drawTrayIcon() {
    auto item = statusItem.lock();
    if (!trayIcon || !item || iconWidth <= 0 || iconHeight <= 0) return;
    xcb_clear_area(c, 0, trayIcon, 0, 0, 0, 0);  // back to the panel's background
    cairo_surface_t* surface = cairo_xcb_surface_create(c, trayIcon, visual, iconWidth, iconHeight);
    keepCairoDevice(surface);
    cairo_t* cr = cairo_create(surface);
    {
        CoreGraphics::CairoContext ctx(cr, iconHeight);
        const CGRect bounds = AppKit::CGRectMake(0, 0, iconWidth, iconHeight);
        if (item->menu && item->menu->isOpen())
            ctx.fillRoundedRect(CoreGraphics::CGRectInset(bounds, 1, 1), 4, CoreGraphics::RGBA{0, 0, 0, 0.15});
        const auto& button = item->button();
        if (auto image = button ? button->image() : nullptr) {
            // The image at its own size, smaller only when the panel gives less room; with a light
            // outline, so a dark image reads on a dark panel too.
            if (auto bitmap = image->bitmap(); bitmap && !bitmap->empty())
                image = std::make_shared<AppKit::NSImage>(
                    std::make_shared<CoreGraphics::Image>(DesktopServices::withLightOutline(*bitmap)),
                    AppKit::CGSize{image->size().width * (bitmap->width() + 2) / bitmap->width(),
                                   image->size().height * (bitmap->height() + 2) / bitmap->height()});
            // Its size in points at the desktop's scale: the icon is drawn in device pixels.
            AppKit::CGSize size = image->size();
            size.width *= scale;
            size.height *= scale;
            const double room = std::max(1, std::min(iconWidth, iconHeight) - 2);
            if (const double most = std::max(size.width, size.height); most > room) {
                size.width *= room / most;
                size.height *= room / most;
            }
            image->drawInRect(ctx, AppKit::CGRectMake((iconWidth - size.width) / 2, (iconHeight - size.height) / 2,
                                                      size.width, size.height));
        } else if (button && !button->title().empty()) {
            const auto s = button->font->sizeOfString(button->title());
            ctx.drawText(button->title(), AppKit::CGRectMake(1, (iconHeight - s.height) / 2, iconWidth - 2, s.height),
                         button->font->spec(), CoreGraphics::RGBA{0, 0, 0, 0.85});
        }
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
}

void X11Backend::State::trayIconClicked(int button) {
    auto item = statusItem.lock();
    if (!item) return;
    // Where the panel put the icon: the menu opens under it (above, on a bottom panel).
    Freed t(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, trayIcon, screen->root, 0, 0), nullptr));
    if (t) item->panelFrame = modelRect(RootRect{t->dst_x, t->dst_y, iconWidth, iconHeight});
    AppKit::NSApplication::shared().inputStatusItemClicked(item, button);
    drawTrayIcon();
}

std::uint32_t X11Backend::trayIconWindow() const { return s_->trayDocked ? s_->trayIcon : 0; }

std::string X11Backend::statusItemService() const {
    return s_->statusNotifier ? s_->statusNotifier->serviceName() : std::string();
}

const std::string& X11Backend::statusItemProblem() const { return s_->statusProblem; }

void X11Backend::State::processStatusNotifier() {
    if (!statusNotifier) return;
    statusNotifier->process();
    if (!statusNotifier->problem().empty()) {
        const std::string why = statusNotifier->problem();
        statusNotifier.reset();
        followTray(why);
    }
}

void X11Backend::State::trayExposed(const xcb_expose_event_t& ev) {
    if (trayIcon && ev.window == trayIcon && ev.count == 0) drawTrayIcon();
}

bool X11Backend::State::trayButton(const xcb_button_press_event_t& ev, bool press) {
    if (!trayIcon || ev.event != trayIcon) return false;
    // The icon is the status item: a press clicks it; its release belongs to that click.
    if (press && (ev.detail == 1 || ev.detail == 3))
        DesktopServices::whenNoModalDialog([this, alive = std::weak_ptr<bool>(alive), button = ev.detail == 3 ? 1 : 0] {
            if (alive.lock()) trayIconClicked(button);
        });
    return true;
}

bool X11Backend::State::trayManagerMessage(const xcb_client_message_event_t& ev) {
    if (ev.type != MANAGER || !followingTray || ev.data.data32[1] != TRAY_SELECTION || ev.data.data32[2] == trayManager)
        return false;
    // A tray started (or replaced the one we were in): dock there.
    trayManager = ev.data.data32[2];
    trayDocked = false;
    dockTrayIcon();
    return true;
}

void X11Backend::State::trayIconConfigured(const xcb_configure_notify_event_t& ev) {
    if (trayIcon && ev.window == trayIcon && (ev.width != iconWidth || ev.height != iconHeight)) {
        iconWidth = ev.width;  // the size the panel gave the icon
        iconHeight = ev.height;
        drawTrayIcon();
    }
}

void X11Backend::State::trayManagerDestroyed(const xcb_destroy_notify_event_t& ev) {
    if (trayManager == XCB_NONE || ev.window != trayManager) return;
    // The tray ended: its save-set put the icon on the root; keep it out
    // of sight until a tray asks for icons again.
    trayManager = XCB_NONE;
    trayDocked = false;
    if (auto item = statusItem.lock()) item->panelFrame.reset();
    if (trayIcon) xcb_unmap_window(c, trayIcon);
    Freed owner(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, TRAY_SELECTION), nullptr));
    if (owner && owner->owner != XCB_NONE && owner->owner != ev.window) {
        trayManager = owner->owner;
        dockTrayIcon();
    }
}

}  // namespace X11Display
