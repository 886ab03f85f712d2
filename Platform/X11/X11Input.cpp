// The pointer: clicks, drags and the wheel into the model; the grabs that
// picking (with a blank cursor) and our open menus take; raw XInput 2 events
// for the global monitors while the pointer is over other programs.

#include "Platform/X11/X11BackendState.h"

#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSEvent.h"
#include "Platform/AppKit/NSMenu.h"

namespace X11Display {

using AppKit::CGRect;

void X11Backend::cursorHiddenChanged(bool hidden) {
    State& s = *s_;
    // The pointer is hidden while the program picks: it takes the pointer and
    // the keyboard (motion, clicks, Escape reach it wherever the pointer is)
    // and shows a blank cursor; XFixes hides the pointer for the rest.
    if (hidden) {
        if (!s.blankCursor) {
            const xcb_pixmap_t pixmap = xcb_generate_id(s.c);
            xcb_create_pixmap(s.c, 1, pixmap, s.screen->root, 1, 1);
            s.blankCursor = xcb_generate_id(s.c);
            xcb_create_cursor(s.c, s.blankCursor, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);
            xcb_free_pixmap(s.c, pixmap);
        }
        Freed pointer(xcb_grab_pointer_reply(
            s.c,
            xcb_grab_pointer(
                s.c, 0, s.screen->root,
                XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, s.blankCursor, XCB_CURRENT_TIME),
            nullptr));
        Freed keyboard(xcb_grab_keyboard_reply(
            s.c, xcb_grab_keyboard(s.c, 0, s.screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr));
        s.grabbing = (pointer && pointer->status == XCB_GRAB_STATUS_SUCCESS) ||
                     (keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS);
        if (s.hasXFixes) xcb_xfixes_hide_cursor(s.c, s.screen->root);
    } else {
        if (s.grabbing) {
            xcb_ungrab_pointer(s.c, XCB_CURRENT_TIME);
            xcb_ungrab_keyboard(s.c, XCB_CURRENT_TIME);
            s.grabbing = false;
        }
        if (s.hasXFixes) xcb_xfixes_show_cursor(s.c, s.screen->root);
    }
    xcb_flush(s.c);
}

void X11Backend::globalMonitorMaskChanged(AppKit::NSEventMask mask) {
    State& s = *s_;
    if (!s.hasXInput2) return;
    // Raw events tell of motion and clicks over other programs' windows too.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } select{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
             mask ? std::uint32_t{XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                                  XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE}
                  : 0u};
    xcb_input_xi_select_events(s.c, s.screen->root, 1, &select.head);
    xcb_flush(s.c);
}

bool X11Backend::pointerGrabbed() const { return s_->grabbing; }

void X11Backend::menuOpened(AppKit::NSMenu&) {
    State& s = *s_;
    if (s.trayIcon) s.drawTrayIcon();
    if (s.menuGrab || s.grabbing) return;
    // Our menus are windows of ours: holding the pointer and keys, a click
    // elsewhere or Escape reaches the menu and closes it, as a panel's would.
    Freed pointer(xcb_grab_pointer_reply(
        s.c,
        xcb_grab_pointer(s.c, 1, s.screen->root,
                         XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr));
    std::free(xcb_grab_keyboard_reply(
        s.c, xcb_grab_keyboard(s.c, 1, s.screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr));
    s.menuGrab = pointer && pointer->status == XCB_GRAB_STATUS_SUCCESS;
    xcb_flush(s.c);
}

void X11Backend::menuClosed(AppKit::NSMenu&) {
    State& s = *s_;
    if (AppKit::MenuTracker::shared().isTracking()) return;  // a submenu closed; the menu is still open
    if (s.menuGrab && !s.grabbing) {
        xcb_ungrab_pointer(s.c, XCB_CURRENT_TIME);
        xcb_ungrab_keyboard(s.c, XCB_CURRENT_TIME);
    }
    s.menuGrab = false;
    if (s.trayIcon) s.drawTrayIcon();
    xcb_flush(s.c);
}

std::optional<AppKit::CGPoint> X11Backend::pointerLocation() const {
    if (s_->lost) return std::nullopt;
    Freed q(xcb_query_pointer_reply(s_->c, xcb_query_pointer(s_->c, s_->screen->root), nullptr));
    if (!q) return std::nullopt;
    return s_->modelPoint(q->root_x, q->root_y);
}

void X11Backend::State::pointerMoved(const Pointer& ev) {
    auto& app = AppKit::NSApplication::shared();
    const auto p = eventPoint(ev.event, ev.eventX, ev.eventY, ev.rootX, ev.rootY);
    if (buttonDown >= 0)
        app.inputMouseDragged(p, buttonDown, modelModifiers(ev.state));
    else
        app.inputMouseMoved(p, modelModifiers(ev.state));
}

void X11Backend::State::pointerButton(const Pointer& ev, bool press) {
    auto& app = AppKit::NSApplication::shared();
    const auto p = eventPoint(ev.event, ev.eventX, ev.eventY, ev.rootX, ev.rootY);
    if (ev.button >= 4 && ev.button <= 7) {  // wheel: press only
        if (press) {
            const double dy = ev.button == 4 ? 1 : ev.button == 5 ? -1 : 0;
            const double dx = ev.button == 6 ? 1 : ev.button == 7 ? -1 : 0;
            app.inputScrollWheel(p, dx, dy, modelModifiers(ev.state));
        }
        return;
    }
    const int button = ev.button == 1 ? 0 : ev.button == 3 ? 1 : 2;
    if (press) {
        // Double-click time as most desktops set it.
        clickCount = (button == lastClickButton && ev.time - lastClickTime < 400) ? clickCount + 1 : 1;
        lastClickTime = ev.time;
        lastClickButton = button;
        buttonDown = button;
        app.inputMouseDown(p, button, clickCount, modelModifiers(ev.state));
    } else {
        buttonDown = -1;
        app.inputMouseUp(p, button, clickCount, modelModifiers(ev.state));
    }
}

void X11Backend::State::selectPointerEvents(xcb_window_t window) {
    if (!xinput21) return;
    // Selected here, the core pointer events no longer come to this window:
    // every click, move and wheel arrives once, through XInput 2.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } select{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
             XCB_INPUT_XI_EVENT_MASK_MOTION | XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS |
                 XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE | XCB_INPUT_XI_EVENT_MASK_ENTER};
    xcb_input_xi_select_events(c, window, 1, &select.head);
}

void X11Backend::State::learnScrollAxes(std::uint16_t device) {
    // Asked once: a device the server no longer knows (unplugged) scrolls with buttons, if at all.
    if (device != XCB_INPUT_DEVICE_ALL) smoothScroll.setAxes(device, {});
    Freed q(xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, device), nullptr));
    if (!q) return;
    auto fp = [](const xcb_input_fp3232_t& v) { return v.integral + v.frac / 4294967296.0; };
    for (auto info = xcb_input_xi_query_device_infos_iterator(q.p); info.rem; xcb_input_xi_device_info_next(&info)) {
        std::vector<ScrollAxis> axes;
        for (auto k = xcb_input_xi_device_info_classes_iterator(info.data); k.rem; xcb_input_device_class_next(&k)) {
            if (k.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_SCROLL) continue;
            const auto& scroll = *reinterpret_cast<const xcb_input_scroll_class_t*>(k.data);
            axes.push_back(
                {scroll.number, scroll.scroll_type == XCB_INPUT_SCROLL_TYPE_HORIZONTAL, fp(scroll.increment)});
        }
        smoothScroll.setAxes(info.data->deviceid, std::move(axes));
    }
}

bool X11Backend::State::pointerInput(const xcb_ge_generic_event_t& ge) {
    if (!xinput21 || ge.extension != xinputOpcode) return false;
    switch (ge.event_type) {
        case XCB_INPUT_DEVICE_CHANGED: {
            const auto& ev = reinterpret_cast<const xcb_input_device_changed_event_t&>(ge);
            // Another device now drives the pointer: asked once. A device whose
            // axes changed is asked again, its totals starting afresh.
            if (ev.reason == XCB_INPUT_CHANGE_REASON_DEVICE_CHANGE || !smoothScroll.knows(ev.sourceid))
                learnScrollAxes(ev.sourceid);
            return true;
        }
        case XCB_INPUT_ENTER:
            // The totals moved while the pointer was over other windows.
            smoothScroll.restartAll();
            return true;
        case XCB_INPUT_MOTION:
        case XCB_INPUT_BUTTON_PRESS:
        case XCB_INPUT_BUTTON_RELEASE:
            break;
        default:
            return false;
    }
    const auto& ev = reinterpret_cast<const xcb_input_button_press_event_t&>(ge);
    if (!smoothScroll.knows(ev.sourceid)) learnScrollAxes(ev.sourceid);
    auto fixed = [](xcb_input_fp1616_t v) { return v / 65536.0; };
    const Pointer pointer{ev.event,         fixed(ev.event_x), fixed(ev.event_y),
                          fixed(ev.root_x), fixed(ev.root_y),  static_cast<std::uint16_t>(ev.mods.effective),
                          ev.time,          ev.detail};
    const bool emulated = (ev.flags & XCB_INPUT_POINTER_EVENT_FLAGS_POINTER_EMULATED) != 0;
    if (ev.event_type != XCB_INPUT_MOTION) {
        if (!smoothScroll.skipsButton(ev.sourceid, ev.detail, emulated))
            pointerButton(pointer, ev.event_type == XCB_INPUT_BUTTON_PRESS);
        return true;
    }
    // The valuators this event carries, in axis order.
    std::vector<std::pair<int, double>> valuators;
    const std::uint32_t* mask = xcb_input_button_press_valuator_mask(&ev);
    const xcb_input_fp3232_t* values = xcb_input_button_press_axisvalues(&ev);
    const int count = xcb_input_button_press_axisvalues_length(&ev);
    for (int word = 0, n = 0; word < ev.valuators_len; ++word)
        for (int bit = 0; bit < 32; ++bit)
            if (mask[word] & (1u << bit) && n < count) {
                valuators.emplace_back(word * 32 + bit, values[n].integral + values[n].frac / 4294967296.0);
                ++n;
            }
    if (const auto clicks = smoothScroll.motion(ev.sourceid, valuators, emulated)) {
        AppKit::NSApplication::shared().inputScrollWheel(
            eventPoint(pointer.event, pointer.eventX, pointer.eventY, pointer.rootX, pointer.rootY), clicks->dx,
            clicks->dy, modelModifiers(pointer.state));
        return true;
    }
    pointerMoved(pointer);
    return true;
}

bool X11Backend::State::pointerOverOurWindow(xcb_window_t child) {
    // A frame holds the client and perhaps a wrapper or two: a few levels at most.
    for (int depth = 0; child != XCB_NONE && depth < 8; ++depth) {
        if (numberOfXWindow.count(child)) return true;
        Freed q(xcb_query_pointer_reply(c, xcb_query_pointer(c, child), nullptr));
        if (!q || !q->same_screen) return false;
        child = q->child;
    }
    return false;
}

void X11Backend::State::rawInput(const xcb_ge_generic_event_t& ge) {
    auto& app = AppKit::NSApplication::shared();
    // While we hold the pointer its clicks come as core events already.
    if (!hasXInput2 || ge.extension != xinputOpcode || grabbing || menuGrab) return;
    const auto kind = ge.event_type;
    if (kind != XCB_INPUT_RAW_MOTION && kind != XCB_INPUT_RAW_BUTTON_PRESS && kind != XCB_INPUT_RAW_BUTTON_RELEASE)
        return;
    // Over a window of ours the core events already tell the model. The
    // root's child under the pointer is a manager's frame for a managed
    // window: what counts is the window the events go to, the deepest one.
    Freed q(xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr));
    if (!q || pointerOverOurWindow(q->child)) return;
    // Nor over our icon docked in a tray (a window of the panel's): its
    // own press opens the menu, and a second, global one at the top of
    // the screen would reach the model's status bar and close it again.
    if (trayIcon && trayDocked)
        if (auto place = trayIconPlace(); place && place->contains(q->root_x, q->root_y)) return;
    const auto p = modelPoint(q->root_x, q->root_y);
    const auto mods = modelModifiers(q->mask);
    if (kind == XCB_INPUT_RAW_MOTION) {
        app.inputMouseMoved(p, mods);
        return;
    }
    const auto detail = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(&ge)->detail;
    if (detail >= 4 && detail <= 7) return;
    const int button = detail == 1 ? 0 : detail == 3 ? 1 : 2;
    if (auto w = app.windowAtScreenPoint(p); w && isStatusBarWindow(*w)) {
        // The model's status bar is on no display here: the click is in
        // another program (a panel at the top), for the global monitors only.
        AppKit::NSEvent event;
        event.type = kind == XCB_INPUT_RAW_BUTTON_PRESS ? (button == 0   ? AppKit::NSEventType::LeftMouseDown
                                                           : button == 1 ? AppKit::NSEventType::RightMouseDown
                                                                         : AppKit::NSEventType::OtherMouseDown)
                                                        : (button == 0   ? AppKit::NSEventType::LeftMouseUp
                                                           : button == 1 ? AppKit::NSEventType::RightMouseUp
                                                                         : AppKit::NSEventType::OtherMouseUp);
        event.locationInWindow = p;
        event.modifierFlags = mods;
        event.clickCount = 1;
        event.buttonNumber = button;
        AppKit::NSEvent::runGlobalMonitors(event);
        return;
    }
    if (kind == XCB_INPUT_RAW_BUTTON_PRESS)
        app.inputMouseDown(p, button, 1, mods);
    else
        app.inputMouseUp(p, button, 1, mods);
}

}  // namespace X11Display
