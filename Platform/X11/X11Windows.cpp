// Model windows as X windows: created, placed, stacked and shaped as the model
// says, managed (titled windows, dialogs) or not (the magnifier, notices,
// menus), drawn with the shared renderer through cairo-xcb.

#include "Platform/X11/X11BackendState.h"

#include <cairo-xcb.h>
#include <xcb/shape.h>

#include "Platform/AppKit/ModalPanels.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSStatusBar.h"
#include "Platform/AppKit/NSView.h"
#include "Platform/CoreGraphics/Cairo.h"
#include "Platform/QuartzCore/CALayer.h"
#include "Platform/X11/Dialogs.h"

namespace X11Display {

using AppKit::CGRect;

void X11Backend::State::draw(Win& win, AppKit::NSWindow& window) {
    const int w = std::max(1, px(win.frame.width()));
    // Where the manager draws the title bar the window is the content only: the bar falls outside.
    const int h = std::max(1, px(win.contentHeight()));
    cairo_surface_t* surface = cairo_xcb_surface_create(c, win.id, visual, w, h);
    keepCairoDevice(surface);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);  // the model draws in points
    {
        CoreGraphics::CairoContext ctx(cr, win.contentHeight());
        // Drawn off screen first, then put up at once: no flicker of half a frame.
        cairo_push_group(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        window.draw(ctx);
        cairo_pop_group_to_source(cr);
        cairo_paint(cr);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    win.dirty = false;
    window.viewsNeedDisplay = false;
}

void X11Backend::State::drawDamagedWindows() {
    for (auto& [number, win] : windows) {
        auto window = win.model.lock();
        if (!win.mapped || !window) continue;
        if (win.dirty || window->viewsNeedDisplay) draw(win, *window);
    }
}

AppKit::CGPoint X11Backend::State::eventPoint(xcb_window_t event, double eventX, double eventY, double rootX,
                                              double rootY) {
    if (auto n = numberOfXWindow.find(event); n != numberOfXWindow.end()) {
        const Win& w = windows[n->second];
        return {w.frame.minX() + eventX / scale, w.frame.minY() + (w.contentHeight() - eventY / scale)};
    }
    return modelPoint(rootX, rootY);
}

bool X11Backend::State::dialogMapped(const AppKit::NSWindow* except) const {
    for (const auto& [number, win] : windows)
        if (win.mapped)
            if (auto m = win.model.lock(); m && m.get() != except && isDialogWindow(*m)) return true;
    return false;
}

void X11Backend::State::holdBackUnderDialog() {
    for (auto& [number, win] : windows) {
        auto m = win.model.lock();
        if (!win.mapped || !win.overrideRedirect || !m || m->level() >= AppKit::kModalPanelLevel) continue;
        heldBackUnderDialog.insert(number);
        vacate(win);
        xcb_unmap_window(c, win.id);
        win.mapped = false;
    }
}
// Where our mapped windows are on the root, title bars included: captures

RootRect X11Backend::State::placeOf(const Win& win) const {
    return RootRect{px(win.frame.minX()), xTop(win.frame), px(win.frame.width()), px(win.frame.height())};
}

void X11Backend::State::vacate(const Win& win) {
    // Only a passing window's old place is read from the picture from before:
    // the programs below may not have drawn there again yet.
    const auto number = numberOfXWindow.find(win.id);
    if (win.mapped && (number == numberOfXWindow.end() || passing(number->second, win)))
        vacated.emplace_back(placeOf(win), std::chrono::steady_clock::now());
}

void X11Backend::State::followManagedWindow(const xcb_configure_notify_event_t& ev, bool synthetic) {
    auto n = numberOfXWindow.find(ev.window);
    if (n == numberOfXWindow.end()) return;
    Win& win = windows[n->second];
    if (win.overrideRedirect || !wmRunning) return;  // unmanaged windows are where we put them
    // A synthetic notice from the manager gives root coordinates; a real one is relative to the manager's frame.
    int x = ev.x, y = ev.y;
    if (!synthetic) {
        Freed t(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, win.id, screen->root, 0, 0), nullptr));
        if (!t) return;
        x = t->dst_x;
        y = t->dst_y;
    }
    const double top = win.decorated ? kTitleBar : 0;
    const CGRect frame = AppKit::CGRectMake(x / scale, (screenHeight() - y - ev.height) / scale, ev.width / scale,
                                            ev.height / scale + top);
    if (frame == win.frame) return;
    if (frame.size != win.frame.size) win.dirty = true;
    win.frame = frame;  // already there: the model's move asks nothing of the server
    if (auto w = win.model.lock()) w->setFrame(frame);
}

std::uint32_t X11Backend::xWindowFor(long windowNumber) const {
    auto it = s_->windows.find(windowNumber);
    return it != s_->windows.end() && it->second.mapped ? it->second.id : 0;
}

namespace {
// The name the desktop shows for a window: its title, else its content's
// (the program draws no title on most of its windows), else the program's.
std::string desktopTitle(const AppKit::NSWindow& window) {
    if (!window.title.empty()) return window.title;
    if (const auto& controller = window.contentViewController(); controller && !controller->title.empty())
        return controller->title;
    return "Vexil";
}
}  // namespace

bool isStatusBarWindow(const AppKit::NSWindow& window) {
    for (const auto& item : AppKit::NSStatusBar::systemStatusBar().items())
        if (item->button() && item->button()->window().get() == &window) return true;
    return false;
}

void X11Backend::windowChanged(AppKit::NSWindow& window) {
    State& s = *s_;
    if (isStatusBarWindow(window)) return;
    const long number = window.windowNumber();
    auto it = s.windows.find(number);
    bool show = window.isVisible() && window.alphaValue() > 0 && !window.frame().isEmpty();
    // While a dialog of ours is up, our borderless windows below it (the
    // magnifier, a notice) stay off the screen: nothing is drawn over the
    // dialog (unmanaged windows would be, whatever the levels).
    const bool heldBack = show && s.dialogMapped(&window) && !isDialogWindow(window) &&
                          !(window.styleMask() & AppKit::NSWindowStyleMaskTitled) &&
                          window.level() < AppKit::kModalPanelLevel;
    if (heldBack) {
        s.heldBackUnderDialog.insert(number);
        show = false;
    }
    // The Wayland side captures whole outputs: a passing window (the notice
    // of the last pick) stays off the screen until that pick ends.
    if (show && s.sessionPicking && window.sharingType == AppKit::NSWindowSharingType::none) {
        s.heldBackForPick.insert(number);
        show = false;
    }
    if (!show) {
        if (it != s.windows.end() && it->second.mapped) {
            s.vacate(it->second);
            xcb_unmap_window(s.c, it->second.id);
            it->second.mapped = false;
            xcb_flush(s.c);
            if (isDialogWindow(window) && !s.dialogMapped(&window)) {
                const auto held = std::move(s.heldBackUnderDialog);
                s.heldBackUnderDialog.clear();
                for (const auto& w : AppKit::NSApplication::shared().windowsInScreenOrder())
                    if (held.count(w->windowNumber())) windowChanged(*w);
            }
        }
        return;
    }
    if (it == s.windows.end()) {
        State::Win win;
        win.id = xcb_generate_id(s.c);
        win.model = window.self();
        // Dialogs (our modal panels) are managed by the window manager like titled windows.
        const bool titled = (window.styleMask() & AppKit::NSWindowStyleMaskTitled) != 0;
        const bool dialog = isDialogWindow(window);
        win.overrideRedirect = !titled && !dialog;
        win.decorated = titled && s.wmRunning;
        win.frame = window.frame();
        const CGRect f = win.frame;
        // With the manager's default gravity a position asked for is its frame's top left, title bar included.
        const int top = s.xTop(f);
        const std::uint32_t mask = XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
        const std::uint32_t values[] = {XCB_BACK_PIXMAP_NONE, win.overrideRedirect ? 1u : 0u,
                                        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                            XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                            XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        const auto width = static_cast<std::uint16_t>(std::max(1, s.px(f.width())));
        const auto height = static_cast<std::uint16_t>(std::max(1, s.px(win.contentHeight())));
        xcb_create_window(s.c, XCB_COPY_FROM_PARENT, win.id, s.screen->root, static_cast<int16_t>(s.px(f.minX())),
                          static_cast<int16_t>(top), width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          s.screen->root_visual, mask, values);
        s.selectPointerEvents(win.id);
        if (!win.overrideRedirect) {
            ManagedWindowHints hints;
            hints.title = win.title = desktopTitle(window);
            auto& app = AppKit::NSApplication::shared();
            if (dynamic_cast<const AppKit::NSPanel*>(&window)) {
                // A panel belongs to the program's main window: the manager keeps it with that one.
                hints.role = WindowRole::utility;
                for (const auto& owner : {app.mainWindow(), app.keyWindow()})
                    if (owner && owner.get() != &window && !hints.transientFor)
                        hints.transientFor = xWindowFor(owner->windowNumber());
            } else if (auto owner = app.keyWindow(); owner && owner.get() != &window) {
                // Opened from another titled window of ours (the palette generator
                // from its editor): it depends on that one, above it.
                if (auto o = s.windows.find(owner->windowNumber());
                    o != s.windows.end() && o->second.mapped && !o->second.overrideRedirect)
                    hints.transientFor = o->second.id;
            }
            hints.keepAbove = window.level() > AppKit::NSNormalWindowLevel;
            hints.x = s.px(f.minX());
            hints.y = top;
            hints.width = width;
            hints.height = height;
            // A window whose contents keep their layout cannot be resized.
            hints.fixedSize = !(window.styleMask() & AppKit::NSWindowStyleMaskResizable);
            setManagedWindowHints(s.c, win.id, s.wm, hints);
        }
        if (dialog) markDialogWindow(s.c, win.id, s.px(f.minX()), s.xTop(f), s.px(f.width()), s.px(f.height()));
        it = s.windows.emplace(number, win).first;
        s.numberOfXWindow[win.id] = number;
    }
    State::Win& win = it->second;
    if (!win.overrideRedirect && desktopTitle(window) != win.title)
        setWindowTitle(s.c, win.id, s.wm, win.title = desktopTitle(window));
    const CGRect f = window.frame();
    if (f != win.frame || !win.mapped) {
        const bool resized = f.size != win.frame.size;
        if (resized) win.dirty = true;
        s.vacate(win);
        win.frame = f;
        if (resized && !win.overrideRedirect && !(window.styleMask() & AppKit::NSWindowStyleMaskResizable)) {
            // The program resized a fixed window: its new size is the only one.
            const auto normal = placementHints(s.px(f.minX()), s.xTop(f), std::max(1, s.px(f.width())),
                                               std::max(1, s.px(win.contentHeight())), true);
            xcb_change_property(s.c, XCB_PROP_MODE_REPLACE, win.id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
                                32, normal.size(), normal.data());
        }
        const std::uint32_t geometry[] = {static_cast<std::uint32_t>(static_cast<int32_t>(s.px(f.minX()))),
                                          static_cast<std::uint32_t>(static_cast<int32_t>(s.xTop(f))),
                                          static_cast<std::uint32_t>(std::max(1, s.px(f.width()))),
                                          static_cast<std::uint32_t>(std::max(1, s.px(win.contentHeight())))};
        xcb_configure_window(
            s.c, win.id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
            geometry);
        // A round window (a layer whose corner radius is half its side) is cut to its circle.
        const auto& content = window.contentView();
        const auto layer = content ? content->layer() : nullptr;
        const double side = std::min(f.width(), f.height());
        const bool round = layer && side > 0 && layer->cornerRadius * 2 >= side - 0.5;
        if (s.hasShape && (round || win.shaped)) {
            const xcb_pixmap_t mask = xcb_generate_id(s.c);
            const auto w = static_cast<std::uint16_t>(geometry[2]), h = static_cast<std::uint16_t>(geometry[3]);
            xcb_create_pixmap(s.c, 1, mask, win.id, w, h);
            const xcb_gcontext_t gc = xcb_generate_id(s.c);
            const std::uint32_t fg[] = {0};
            xcb_create_gc(s.c, gc, mask, XCB_GC_FOREGROUND, fg);
            xcb_rectangle_t all{0, 0, w, h};
            xcb_poly_fill_rectangle(s.c, mask, gc, 1, &all);
            const std::uint32_t on[] = {1};
            xcb_change_gc(s.c, gc, XCB_GC_FOREGROUND, on);
            if (round) {
                xcb_arc_t arc{0, 0, w, h, 0, 360 * 64};
                xcb_poly_fill_arc(s.c, mask, gc, 1, &arc);
            } else {
                xcb_poly_fill_rectangle(s.c, mask, gc, 1, &all);
            }
            xcb_shape_mask(s.c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, win.id, 0, 0, mask);
            xcb_free_gc(s.c, gc);
            xcb_free_pixmap(s.c, mask);
            win.shaped = round;
        }
    }
    if (!win.mapped) {
        // The screen as it is without this window: captures that leave it out read this picture.
        s.rememberScreenBeforeMap();
        xcb_map_window(s.c, win.id);
        win.mapped = true;
        win.dirty = true;
    }
    // Stacking: every mapped window in the model's screen order, back to front.
    xcb_window_t below = XCB_NONE;
    for (const auto& w : AppKit::NSApplication::shared().windowsInScreenOrder()) {
        auto found = s.windows.find(w->windowNumber());
        if (found == s.windows.end() || !found->second.mapped) continue;
        if (below != XCB_NONE) {
            const std::uint32_t v[] = {below, XCB_STACK_MODE_ABOVE};
            xcb_configure_window(s.c, found->second.id, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, v);
        } else {
            const std::uint32_t v[] = {XCB_STACK_MODE_ABOVE};
            xcb_configure_window(s.c, found->second.id, XCB_CONFIG_WINDOW_STACK_MODE, v);
        }
        below = found->second.id;
    }
    if (isDialogWindow(window)) s.holdBackUnderDialog();
    xcb_flush(s.c);
}

void X11Backend::windowNeedsDisplay(AppKit::NSWindow& window) {
    auto it = s_->windows.find(window.windowNumber());
    if (it != s_->windows.end()) it->second.dirty = true;
}

void X11Backend::windowClosed(AppKit::NSWindow& window) {
    auto it = s_->windows.find(window.windowNumber());
    if (it == s_->windows.end()) return;
    s_->vacate(it->second);
    xcb_destroy_window(s_->c, it->second.id);
    s_->numberOfXWindow.erase(it->second.id);
    s_->windows.erase(it);
    s_->heldBackUnderDialog.erase(window.windowNumber());
    // The last dialog gone: what it held back comes back.
    if (isDialogWindow(window) && !s_->dialogMapped(&window)) {
        const auto held = std::move(s_->heldBackUnderDialog);
        s_->heldBackUnderDialog.clear();
        for (const auto& w : AppKit::NSApplication::shared().windowsInScreenOrder())
            if (held.count(w->windowNumber())) windowChanged(*w);
    }
    // A dialog closed over another (a "Replace?" over the save panel): the keys go back to that one.
    const auto order = AppKit::NSApplication::shared().windowsInScreenOrder();
    for (auto w = order.rbegin(); w != order.rend(); ++w)
        if (&**w != &window && isDialogWindow(**w))
            if (const auto id = xWindowFor((*w)->windowNumber())) {
                focusDialogWindow(s_->c, s_->screen->root, id);
                break;
            }
    xcb_flush(s_->c);
}

void X11Backend::State::windowExposed(const xcb_expose_event_t& ev) {
    if (auto n = numberOfXWindow.find(ev.window); n != numberOfXWindow.end()) windows[n->second].dirty = true;
}

void X11Backend::State::windowConfigured(const xcb_configure_notify_event_t& ev, bool synthetic) {
    if (ev.event == ev.window && numberOfXWindow.count(ev.window)) followManagedWindow(ev, synthetic);
}

void X11Backend::State::windowMapped(const xcb_map_notify_event_t& ev, bool mapped) {
    if (!mapped) return;
    if (auto n = numberOfXWindow.find(ev.window); n != numberOfXWindow.end())
        if (auto w = windows[n->second].model.lock();
            w && (isDialogWindow(*w) || (!windows[n->second].overrideRedirect && w->isKeyWindow())))
            // A window that opens as the key window gets the keyboard (a new editor, Preferences).
            focusDialogWindow(c, screen->root, ev.window);
}

void X11Backend::State::windowMessage(const xcb_client_message_event_t& ev) {
    if (ev.type == WM_PROTOCOLS && ev.data.data32[0] == WM_DELETE_WINDOW)
        if (auto n = numberOfXWindow.find(ev.window); n != numberOfXWindow.end())
            if (auto w = windows[n->second].model.lock()) w->performClose();
}

}  // namespace X11Display
