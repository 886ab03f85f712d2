// Monitors (RandR) and the room panels and the window manager leave on them,
// read again whenever the root says something there changed.

#include "Platform/X11/X11BackendState.h"

#include <xcb/randr.h>

namespace X11Display {

using AppKit::CGRect;

void X11Backend::State::refreshLayout() {
    if (!layoutStale) return;
    followManagedPanels();
    monitors = queryMonitors(c, screen->root, screen->width_in_pixels, screen->height_in_pixels);
    usable = usableAreas(monitors, queryStruts(c, screen->root), screen->width_in_pixels, screen->height_in_pixels);
    // The manager's work area (_NET_WORKAREA of the current desktop) bounds
    // it too: the manager has seen every panel, framed or not.
    if (auto area = workArea())
        for (auto& u : usable) {
            const int x0 = std::max(u.x, area->x), y0 = std::max(u.y, area->y);
            const int x1 = std::min(u.x + u.width, area->x + area->width),
                      y1 = std::min(u.y + u.height, area->y + area->height);
            if (x1 > x0 && y1 > y0) u = RootRect{x0, y0, x1 - x0, y1 - y0};
        }
    layoutStale = false;
}

std::optional<RootRect> X11Backend::State::workArea() {
    if (!wmRunning) return std::nullopt;
    const xcb_atom_t areaAtom = atom("_NET_WORKAREA"), desktopAtom = atom("_NET_CURRENT_DESKTOP");
    Freed d(
        xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, desktopAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    std::uint32_t desktop = 0;
    if (d && xcb_get_property_value_length(d.p) == 4)
        desktop = *static_cast<std::uint32_t*>(xcb_get_property_value(d.p));
    Freed a(xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, areaAtom, XCB_ATOM_CARDINAL, desktop * 4, 4),
                                   nullptr));
    if (!a || xcb_get_property_value_length(a.p) != 16) return std::nullopt;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(a.p));
    if (v[2] == 0 || v[3] == 0) return std::nullopt;
    return RootRect{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
}
// The manager's clients (a panel inside the manager's frame is no root
// child): hear of their properties, so struts set after the manager took
// the panel are seen too.

void X11Backend::State::followManagedPanels() {
    const xcb_atom_t list = wm.clientList;
    if (list == XCB_NONE) return;
    Freed r(xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, list, XCB_ATOM_WINDOW, 0, 4096), nullptr));
    if (!r) return;
    const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(r.p));
    const int n = xcb_get_property_value_length(r.p) / 4;
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    for (int i = 0; i < n; ++i)
        if (!numberOfXWindow.count(w[i]) && followedClients.insert(w[i]).second)
            xcb_change_window_attributes(c, w[i], XCB_CW_EVENT_MASK, mask);
}

std::vector<CGRect> X11Backend::screenFrames() const {
    s_->refreshLayout();
    std::vector<CGRect> out;
    for (const auto& m : s_->monitors) out.push_back(s_->modelRect(m.rect));
    return out;
}

std::vector<CGRect> X11Backend::visibleScreenFrames() const {
    // No bar of ours: each monitor less what the panels on it reserve.
    s_->refreshLayout();
    std::vector<CGRect> out;
    for (const auto& u : s_->usable) out.push_back(s_->modelRect(u));
    return out;
}

std::optional<std::size_t> X11Backend::mainScreenIndex() const {
    State& s = *s_;
    s.refreshLayout();
    // The monitor with the status item's panel, else the one with the pointer.
    int x = 0, y = 0;
    if (auto place = s.trayIcon && s.trayDocked ? s.trayIconPlace() : s.sniPlace) {
        x = place->x + place->width / 2;
        y = place->y + place->height / 2;
    } else if (Freed q(xcb_query_pointer_reply(s.c, xcb_query_pointer(s.c, s.screen->root), nullptr)); q) {
        x = q->root_x;
        y = q->root_y;
    }
    const int i = monitorNear(s.monitors, x, y);
    if (i < 0) return std::nullopt;
    return static_cast<std::size_t>(i);
}

bool X11Backend::windowManagerRunning() const { return s_->wmRunning; }

bool X11Backend::State::rootConfigured(const xcb_configure_notify_event_t& ev) {
    if (ev.event != screen->root) return false;
    // The root resized, or a window on it moved: panels may have too.
    if (ev.window == screen->root || !numberOfXWindow.count(ev.window)) layoutStale = true;
    return true;
}

void X11Backend::State::rootChildDestroyed(const xcb_destroy_notify_event_t& ev) {
    if (ev.event != screen->root) return;
    layoutStale = true;
    // The manager's check window went with it.
    if (wmRunning) wmRunning = X11Display::windowManagerRunning(c, screen->root, wm);
}

void X11Backend::State::rootChildMapped(const xcb_map_notify_event_t& ev, bool mapped) {
    // A panel came or went (its struts with it).
    if (ev.event != screen->root || numberOfXWindow.count(ev.window) || ev.window == clipboardOwner) return;
    layoutStale = true;
    if (mapped) {
        // A panel may set its struts once mapped: hear of its properties.
        const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_change_window_attributes(c, ev.window, XCB_CW_EVENT_MASK, mask);
    }
}

void X11Backend::State::propertyChanged(const xcb_property_notify_event_t& ev) {
    if (ev.window != screen->root) {
        if (!numberOfXWindow.count(ev.window) && ev.window != clipboardOwner) layoutStale = true;
        return;
    }
    layoutStale = true;  // the manager's client list or work area
    if (ev.atom == wm.supportingCheck) wmRunning = X11Display::windowManagerRunning(c, screen->root, wm);
}

}  // namespace X11Display
