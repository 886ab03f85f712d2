/*
 * Holds the program-wide interface state: the display backend slot, screens, cursor hiding, the
 * window list and stacking order, the key and main window, activation and hiding. It is also the
 * input door, through which the display feeds in mouse, key, hot key, menu, status item,
 * pasteboard and remote notification input. Each input method records the pointer and modifiers
 * and lets an open menu take the event first. It then routes the event through the local monitors
 * to a window, or only to the global monitors when the input belongs to another program. Windows
 * report their ordering through windowOrderedFront and windowOrderedOut, which keep onScreen_ and
 * the key window in step. updateTracking then works out which tracking areas the pointer entered
 * or left and which want move events.
 */
#include "Platform/AppKit/NSApplication.h"

#include <algorithm>

#include "Platform/AppKit/Dragging.h"
#include "Platform/AppKit/HeadlessBackend.h"
#include "Platform/AppKit/HotKeys.h"
#include "Platform/AppKit/NSAlert.h"
#include "Platform/AppKit/NSMenu.h"
#include "Platform/AppKit/NSPasteboard.h"
#include "Platform/AppKit/NSStatusBar.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"

namespace AppKit {

// --- backend -----------------------------------------------------------------------

namespace {
std::shared_ptr<DisplayBackend>& backendSlot() {
    // Starts as a HeadlessBackend, so displayBackend() has something to return before any setter
    // runs.
    static std::shared_ptr<DisplayBackend> b = std::make_shared<HeadlessBackend>();
    return b;
}
}  // namespace

DisplayBackend& displayBackend() { return *backendSlot(); }
void setDisplayBackend(std::shared_ptr<DisplayBackend> backend) {
    // Passing null puts back a fresh HeadlessBackend instead of leaving the slot empty, so
    // displayBackend() can always dereference it.
    backendSlot() = backend ? std::move(backend) : std::make_shared<HeadlessBackend>();
}

std::vector<CGRect> DisplayBackend::visibleScreenFrames() const {
    auto frames = screenFrames();
    // Only the first screen loses the status bar's thickness, and only from its height. For
    // example, a thickness of 22 turns the default 1440x900 screen into 1440x878.
    if (!frames.empty()) frames[0].size.height -= NSStatusBar::systemStatusBar().thickness();
    return frames;
}

// --- screens -------------------------------------------------------------------------

std::vector<std::shared_ptr<NSScreen>> NSScreen::screens() {
    auto frames = displayBackend().screenFrames();
    auto visible = displayBackend().visibleScreenFrames();
    std::vector<std::shared_ptr<NSScreen>> out;
    for (std::size_t i = 0; i < frames.size(); ++i)
        out.push_back(std::make_shared<NSScreen>(frames[i], i < visible.size() ? visible[i] : frames[i]));
    return out;
}

double NSScreen::backingScaleFactor() const { return displayBackend().backingScaleFactor(); }

std::shared_ptr<NSScreen> NSScreen::mainScreen() {
    auto list = screens();
    if (list.empty()) return nullptr;
    // The backend's choice wins when it names an existing screen. An out-of-range index falls
    // through to the key-window rule.
    if (auto i = displayBackend().mainScreenIndex(); i && *i < list.size()) return list[*i];
    if (auto key = NSApplication::shared().keyWindow()) {
        // The screen that holds the key window's centre is main. If that centre lies on no screen,
        // or there is no key window, the first screen is main.
        CGPoint c{key->frame().midX(), key->frame().midY()};
        for (auto& s : list)
            if (s->frame().contains(c)) return s;
    }
    return list.front();
}

// --- cursor ---------------------------------------------------------------------------

namespace {
int g_hideCount = 0;
}

void NSCursor::hide() {
    // Hides nest: only the first hide tells the backend, and the cursor shows again only after the
    // same number of unhides.
    if (++g_hideCount == 1) displayBackend().cursorHiddenChanged(true);
}

void NSCursor::unhide() {
    // Extra unhides are ignored, so the count never goes below zero.
    if (g_hideCount == 0) return;
    if (--g_hideCount == 0) displayBackend().cursorHiddenChanged(false);
}

int NSCursor::hideCount() { return g_hideCount; }
// Zeroes the count without telling the backend.
void NSCursor::resetForTests() { g_hideCount = 0; }

// --- workspace ---------------------------------------------------------------------------

NSWorkspace& NSWorkspace::sharedWorkspace() {
    static NSWorkspace w;
    return w;
}

bool NSWorkspace::openURL(const std::string& url) {
    // An empty URL is refused before it reaches the backend.
    if (url.empty()) return false;
    displayBackend().openURL(url);
    return true;
}

// --- application ---------------------------------------------------------------------------

NSApplication::NSApplication() = default;

NSApplication& NSApplication::shared() {
    // Allocated once and never deleted, so the application object is never destroyed at exit.
    static NSApplication* app = new NSApplication();
    return *app;
}

void NSApplication::resetForTests() {
    auto& app = shared();
    // An ongoing drag and menu tracking end first. Each window is then ordered out through its own
    // orderOut before the lists below are cleared outright.
    if (auto drag = NSDraggingSession::current()) drag->cancel();
    MenuTracker::shared().reset();
    for (auto& w : app.windows()) w->orderOut();
    app.onScreen_.clear();
    app.allWindows_.clear();
    app.keyWindow_.reset();
    app.mainWindow_.reset();
    app.mouseDownWindow_.reset();
    app.currentEvent_.reset();
    app.delegate.reset();
    app.strongDelegate.reset();
    app.launched_ = app.terminated_ = app.active_ = app.hidden_ = false;
    app.hiddenWindows_.clear();
    app.remoteTypes_ = 0;
    app.mouseLocation_ = {};
    app.modifiers_ = 0;
    app.pressedButtons_ = 0;
    app.inside_.clear();
    app.terminationHandler = nullptr;
    // The status bar, event monitors, cursor count and hot keys are shared state too, and each is
    // reset here.
    NSStatusBar::resetForTests();
    NSEvent::resetMonitors();
    NSCursor::resetForTests();
    HotKeyBinder::shared().resetForTests();
}

std::shared_ptr<NSApplicationDelegate> NSApplication::delegateRef() const {
    // A strong delegate wins over the weak one. With neither, callers get null and skip the
    // callback.
    if (strongDelegate) return strongDelegate;
    return delegate.lock();
}

void NSApplication::finishLaunching() {
    // Runs only once. The delegate hears "will" and then "did", and notification observers hear
    // last.
    if (launched_) return;
    launched_ = true;
    // The delegate is looked up again before each call, so one replaced during the "will" callback
    // still gets "did".
    if (auto d = delegateRef()) d->applicationWillFinishLaunching();
    if (auto d = delegateRef()) d->applicationDidFinishLaunching();
    Foundation::NotificationCenter::defaultCenter().post(NSApplicationDidFinishLaunchingNotification);
}

void NSApplication::terminate(const std::shared_ptr<void>&) {
    // Only the first call does anything. Observers hear of it before the delegate, and a
    // terminationHandler, when set, takes the place of stopping the main run loop.
    if (terminated_) return;
    terminated_ = true;
    Foundation::NotificationCenter::defaultCenter().post(NSApplicationWillTerminateNotification);
    if (auto d = delegateRef()) d->applicationWillTerminate();
    if (terminationHandler)
        terminationHandler();
    else
        Foundation::RunLoop::main().stop();
}

void NSApplication::activateIgnoringOtherApps(bool) {
    // The delegate and observers hear only when the state really changes, and the same holds for
    // deactivate.
    if (active_) return;
    active_ = true;
    if (auto d = delegateRef()) d->applicationDidBecomeActive();
    Foundation::NotificationCenter::defaultCenter().post(NSApplicationDidBecomeActiveNotification);
}

void NSApplication::deactivate() {
    if (!active_) return;
    active_ = false;
    // Windows that hide on deactivation leave the screen before the delegate hears. The loop walks
    // a sorted copy, so ordering out inside it does not disturb the walk.
    for (auto& w : windowsInScreenOrder())
        if (w->hidesOnDeactivate) w->orderOut();
    if (auto d = delegateRef()) d->applicationDidResignActive();
    Foundation::NotificationCenter::defaultCenter().post(NSApplicationDidResignActiveNotification);
}

void NSApplication::hide(const std::shared_ptr<void>&) {
    if (hidden_) return;
    if (auto d = delegateRef()) d->applicationWillHide();
    hidden_ = true;
    hiddenWindows_.clear();
    for (auto& w : windowsInScreenOrder())
        if (w->level() < NSStatusWindowLevel) {
            hiddenWindows_.push_back(w);
            w->orderOut();
        }
    // Hiding also deactivates, and that is where the delegate's resign callback and notification
    // come from.
    deactivate();
    if (auto d = delegateRef()) d->applicationDidHide();
}

void NSApplication::unhide(const std::shared_ptr<void>&) {
    if (!hidden_) return;
    if (auto d = delegateRef()) d->applicationWillUnhide();
    hidden_ = false;
    // The list is moved into a local first. Windows closed while hidden are skipped.
    auto windows = std::move(hiddenWindows_);
    hiddenWindows_.clear();
    for (auto& w : windows)
        if (!w->isClosed()) w->orderFront();
    if (auto d = delegateRef()) d->applicationDidUnhide();
}

std::vector<std::shared_ptr<NSWindow>> NSApplication::windows() const {
    std::vector<std::shared_ptr<NSWindow>> out;
    // allWindows_ holds weak references, and windows already destroyed are left out.
    for (auto& w : allWindows_)
        if (auto s = w.lock()) out.push_back(s);
    return out;
}

std::vector<std::shared_ptr<NSWindow>> NSApplication::windowsInScreenOrder() const {
    auto list = onScreen_;
    // Sorts back to front: lower levels come first, and within a level the window ordered front
    // longest ago comes first. For example, two normal windows stamped 3 and 7 list as 3 then 7,
    // so the one stamped 7 is frontmost.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        if (a->level() != b->level()) return a->level() < b->level();
        return a->orderStamp < b->orderStamp;
    });
    return list;
}

std::shared_ptr<NSWindow> NSApplication::windowWithWindowNumber(long number) const {
    for (auto& w : windows())
        if (w->windowNumber() == number) return w;
    return nullptr;
}

std::shared_ptr<NSWindow> NSApplication::windowAtScreenPoint(CGPoint p) const {
    auto list = windowsInScreenOrder();
    // Walks front to back. Windows that ignore the mouse or are fully transparent let the point
    // through to the windows below.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        auto& w = *it;
        if (w->ignoresMouseEvents || w->alphaValue() <= 0) continue;
        if (w->frame().contains(p)) return w;
    }
    return nullptr;
}

void NSApplication::windowRegistered(const std::shared_ptr<NSWindow>& window) {
    // Registering the same window twice does nothing. Expired entries are pruned only when a new
    // window is added.
    for (auto& w : allWindows_)
        if (w.lock() == window) return;
    allWindows_.erase(std::remove_if(allWindows_.begin(), allWindows_.end(), [](auto& w) { return w.expired(); }),
                      allWindows_.end());
    allWindows_.push_back(window);
}

void NSApplication::windowOrderedFront(const std::shared_ptr<NSWindow>& window) {
    // Every order-front takes a fresh stamp, even for a window already on screen, which brings it
    // to the front of its level.
    window->orderStamp = ++orderCounter_;
    if (std::find(onScreen_.begin(), onScreen_.end(), window) == onScreen_.end()) onScreen_.push_back(window);
}

void NSApplication::windowOrderedOut(NSWindow& window) {
    // A strong reference keeps the window alive through the bookkeeping below, even if onScreen_
    // held its last one.
    auto keep = window.self();
    onScreen_.erase(std::remove_if(onScreen_.begin(), onScreen_.end(), [&](auto& w) { return w.get() == &window; }),
                    onScreen_.end());
    // keyWindow_ is cleared before resignKeyWindow and the delegate run, so both already see the
    // window as not key. If no candidate is found below, the program is left with no key window.
    if (keyWindow_.lock().get() == &window) {
        keyWindow_.reset();
        window.resignKeyWindow();
        if (auto d = window.delegate.lock()) d->windowDidResignKey(window);
        // The frontmost remaining window that can be key takes over.
        auto list = windowsInScreenOrder();
        // Windows at pop-up menu level or above are passed over.
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if ((*it)->canBecomeKeyWindow() && (*it)->level() < NSPopUpMenuWindowLevel) {
                setKeyWindow(*it);
                break;
            }
    }
    // The main window is only forgotten; no other window is made main.
    if (mainWindow_.lock().get() == &window) mainWindow_.reset();
}

void NSApplication::setKeyWindow(const std::shared_ptr<NSWindow>& window) {
    auto old = keyWindow_.lock();
    // Setting the same window again sends nothing. keyWindow_ changes before any callback runs, so
    // both the resign and the become callbacks already see the new key window.
    if (old == window) return;
    keyWindow_ = window;
    // The focus ring shows in the key window only.
    if (old) old->viewsNeedDisplay = true;
    if (window) window->viewsNeedDisplay = true;
    if (old) {
        old->resignKeyWindow();
        if (auto d = old->delegate.lock()) d->windowDidResignKey(*old);
    }
    if (window) {
        window->becomeKeyWindow();
        if (auto d = window->delegate.lock()) d->windowDidBecomeKey(*window);
    }
}

// Only records the window; no callbacks or redraw follow.
void NSApplication::setMainWindow(const std::shared_ptr<NSWindow>& window) { mainWindow_ = window; }

// Shows the error as a warning alert with a single OK button and returns false, whatever the
// answer.
bool NSApplication::presentError(const Foundation::Error& error) {
    NSAlert alert;
    alert.alertStyle = NSAlertStyle::warning;
    alert.messageText = error.localizedDescription();
    alert.addButtonWithTitle("OK");
    alert.runModal();
    return false;
}

// Types accumulate: each call adds bits and none are removed.
void NSApplication::registerForRemoteNotificationTypes(unsigned long types) { remoteTypes_ |= types; }

void NSApplication::beep() { displayBackend().beep(); }

// --- tracking areas ----------------------------------------------------------------------------

namespace {
// Collects the areas of a view and all its subviews, depth first. A view that asked for an update
// and is shown refreshes its areas before they are read.
void gatherAreas(NSView& v, std::vector<std::pair<NSView*, std::shared_ptr<NSTrackingArea>>>& out) {
    // Hidden views keep their areas (the pointer is never inside them), so they see the exit.
    if (v.trackingAreasNeedUpdate && !v.isHiddenOrHasHiddenAncestor()) {
        v.trackingAreasNeedUpdate = false;
        v.updateTrackingAreas();
    }
    for (auto& a : v.trackingAreas()) out.push_back({&v, a});
    // Iterates over a copy of the subview list, so a change to that list during the walk does not
    // break the loop.
    for (auto& s : std::vector<std::shared_ptr<NSView>>(v.subviews())) gatherAreas(*s, out);
}
}  // namespace

// Works in three phases. It decides for every active area whether the pointer is inside, then
// carries inside state over to areas that replaced vanished ones, then sends exits before enters
// and records which areas want moves for inputMouseMoved.
void NSApplication::updateTracking() {
    struct Candidate {
        std::shared_ptr<NSWindow> window;
        NSView* view;
        std::shared_ptr<NSTrackingArea> area;
        bool inside;
    };
    std::vector<Candidate> all;
    auto top = windowAtScreenPoint(mouseLocation_);
    for (auto& w : windowsInScreenOrder()) {
        if (!w->contentView()) continue;
        std::vector<std::pair<NSView*, std::shared_ptr<NSTrackingArea>>> areas;
        gatherAreas(*w->contentView(), areas);
        for (auto& [view, area] : areas) {
            const auto opts = area->options();
            // An area counts only while its activity option holds now: always, whenever the
            // program is active, in the key window of the active program, or while its view is
            // first responder.
            bool active = (opts & NSTrackingActiveAlways) || ((opts & NSTrackingActiveInActiveApp) && active_) ||
                          ((opts & NSTrackingActiveInKeyWindow) && w->isKeyWindow() && active_) ||
                          ((opts & NSTrackingActiveWhenFirstResponder) && w->firstResponder() == view);
            if (!active) continue;
            // Areas that follow the visible rectangle use the view's current visible rect, not the
            // rectangle they were made with.
            CGRect r = (opts & NSTrackingInVisibleRect) ? view->visibleRect() : area->rect();
            CGRect inWindow = view->convertRectToView(r, nullptr);
            CGPoint p = w->convertPointFromScreen(mouseLocation_);
            // Only the topmost window under the pointer can contain it, so areas of covered
            // windows read as outside.
            bool inside = w == top && inWindow.contains(p) && !view->isHiddenOrHasHiddenAncestor();
            // During a drag only the view the press began in keeps seeing enter and exit.
            if (!(opts & NSTrackingEnabledDuringMouseDrag) && pressedButtons_ && inside != area->inside &&
                view != w->mouseDownView())
                inside = area->inside;
            all.push_back({w, view, area, inside});
        }
    }
    // A replaced area (same owner and rectangle) takes over the state of the one it replaced.
    std::vector<std::weak_ptr<NSTrackingArea>> stillInside;
    // For each area that was inside last pass but is gone now, the first new area with the same
    // owner, rect and options that is not yet inside is marked inside. While the pointer stays
    // put, the replacement then counts as a move rather than a fresh enter.
    for (auto& a : inside_) {
        bool present = std::any_of(all.begin(), all.end(), [&](auto& c) { return c.area == a; });
        if (present) continue;
        for (auto& c : all)
            if (!c.area->inside && c.area->owner() == a->owner() && c.area->rect() == a->rect() &&
                c.area->options() == a->options()) {
                c.area->inside = true;
                break;
            }
        a->inside = false;
    }
    std::vector<Candidate> exits, enters, moves;
    for (auto& c : all) {
        // An area that was inside but isn't now exits, one newly inside enters, and one inside in
        // both passes gets moves.
        if (c.area->inside && !c.inside)
            exits.push_back(c);
        else if (!c.area->inside && c.inside && !(c.area->options() & NSTrackingAssumeInside && false))
            enters.push_back(c);
        else if (c.inside)
            moves.push_back(c);
    }
    // Events carry the pointer in window coordinates and name the area. An area whose owner is
    // gone gets nothing.
    auto send = [&](const Candidate& c, NSEventType type) {
        auto e = std::make_shared<NSEvent>();
        e->type = type;
        e->window = c.window;
        e->locationInWindow = c.window->convertPointFromScreen(mouseLocation_);
        e->modifierFlags = modifiers_;
        e->timestamp = Foundation::clock().uptime();
        e->trackingArea = c.area;
        auto owner = c.area->owner();
        if (!owner) return;
        if (type == NSEventType::MouseEntered)
            owner->mouseEntered(*e);
        else if (type == NSEventType::MouseExited)
            owner->mouseExited(*e);
        else
            owner->mouseMoved(*e);
    };
    // Exits go out before enters, so a view passing between two areas hears the leave first. The
    // inside flag changes even for areas that don't ask for enter and exit events.
    for (auto& c : exits) {
        c.area->inside = false;
        if (c.area->options() & NSTrackingMouseEnteredAndExited) send(c, NSEventType::MouseExited);
    }
    for (auto& c : enters) {
        c.area->inside = true;
        if (c.area->options() & NSTrackingMouseEnteredAndExited) send(c, NSEventType::MouseEntered);
    }
    // inside_ is rebuilt from scratch, so it lists exactly the areas left inside after this pass.
    inside_.clear();
    for (auto& c : all)
        if (c.area->inside) inside_.push_back(c.area);
    lastMovedAreas_.clear();
    for (auto& c : moves)
        if (c.area->options() & NSTrackingMouseMoved) lastMovedAreas_.push_back(c.area);
}

// --- input door -------------------------------------------------------------------------------------

std::shared_ptr<NSEvent> NSApplication::makeMouseEvent(NSEventType type, CGPoint screenPoint,
                                                       const std::shared_ptr<NSWindow>& window, long clickCount,
                                                       NSEventModifierFlags modifiers, int button) {
    auto e = std::make_shared<NSEvent>();
    // Deltas are measured from the last recorded pointer, so they are only meaningful when the
    // event is built before mouseLocation_ is updated. deltaY flips the sign: moving from y 100 to
    // y 90 gives deltaY 10.
    e->type = type;
    e->window = window;
    e->locationInWindow = window ? window->convertPointFromScreen(screenPoint) : screenPoint;
    e->modifierFlags = modifiers;
    e->clickCount = clickCount;
    e->buttonNumber = button;
    e->timestamp = Foundation::clock().uptime();
    e->deltaX = screenPoint.x - mouseLocation_.x;
    e->deltaY = mouseLocation_.y - screenPoint.y;
    return e;
}

void NSApplication::dispatch(const std::shared_ptr<NSEvent>& event, const std::shared_ptr<NSWindow>& window) {
    if (!window) {
        // Input meant for another program: only the global monitors see it.
        NSEvent::runGlobalMonitors(*event);
        return;
    }
    // currentEvent_ is set only while the event is being dispatched. Local monitors may swallow
    // the event by returning null, or hand back another one.
    currentEvent_ = event;
    auto passed = NSEvent::runLocalMonitors(event);
    if (passed) {
        // A returned event that names a window goes to that window. Otherwise the window found for
        // the input gets it.
        auto target = passed->windowRef() ? passed->windowRef() : window;
        if (!target->isClosed()) target->sendEvent(passed);
    }
    currentEvent_.reset();
}

void NSApplication::inputMouseMoved(CGPoint p, NSEventModifierFlags modifiers) {
    // The event is built before mouseLocation_ changes, so its deltas are from the previous
    // pointer position.
    auto window = windowAtScreenPoint(p);
    auto event = makeMouseEvent(NSEventType::MouseMoved, p, window, 0, modifiers, 0);
    mouseLocation_ = p;
    modifiers_ = modifiers;
    // While a menu tracks it takes every move, and tracking areas and windows see none.
    if (MenuTracker::shared().isTracking()) {
        MenuTracker::shared().mouseMoved(p);
        return;
    }
    updateTracking();
    // Each area that wants moves gets its own copy of the event naming that area. The list is
    // copied so the walk is unaffected if lastMovedAreas_ changes during a handler.
    for (auto& weak : std::vector<std::weak_ptr<NSTrackingArea>>(lastMovedAreas_))
        if (auto a = weak.lock())
            if (auto owner = a->owner()) {
                auto e = std::make_shared<NSEvent>(*event);
                e->trackingArea = a;
                owner->mouseMoved(*e);
            }
    dispatch(event, window);
}

void NSApplication::refreshMouseLocation() {
    const auto p = displayBackend().pointerLocation();
    // Replays a pointer that moved without sending us an event as a move with the last modifiers.
    // This is skipped while any button is down.
    if (p && *p != mouseLocation_ && !pressedButtons_) inputMouseMoved(*p, modifiers_);
}

void NSApplication::inputMouseDragged(CGPoint p, int button, NSEventModifierFlags modifiers) {
    // Drags go to the window the press began in, even after the pointer leaves it. With no such
    // window, only the global monitors see the drag.
    auto window = mouseDownWindow_.lock();
    NSEventType type = button == 0   ? NSEventType::LeftMouseDragged
                       : button == 1 ? NSEventType::RightMouseDragged
                                     : NSEventType::OtherMouseDragged;
    auto event = makeMouseEvent(type, p, window, 0, modifiers, button);
    mouseLocation_ = p;
    modifiers_ = modifiers;
    if (MenuTracker::shared().isTracking()) {
        MenuTracker::shared().mouseDragged(event, p);
        return;
    }
    // A drag handler, when set, may take the drag whole, which skips both tracking and dispatch.
    if (dragHandler && dragHandler(*event, p)) return;
    updateTracking();
    dispatch(event, window ? window : nullptr);
}

void NSApplication::inputMouseDown(CGPoint p, int button, long clickCount, NSEventModifierFlags modifiers) {
    mouseLocation_ = p;
    modifiers_ = modifiers;
    // Each button is one bit; for example, button 1 adds the value 2. Because the bit is set
    // before the menu check, it stays set even when a menu takes the press.
    pressedButtons_ |= 1UL << button;
    auto window = windowAtScreenPoint(p);
    NSEventType type = button == 0   ? NSEventType::LeftMouseDown
                       : button == 1 ? NSEventType::RightMouseDown
                                     : NSEventType::OtherMouseDown;
    auto event = makeMouseEvent(type, p, window, clickCount, modifiers, button);
    // Menu tracking gets the first say, and the press reaches windows only when the tracker
    // declines it.
    if (MenuTracker::shared().isTracking() && MenuTracker::shared().mouseDown(event, p)) return;
    mouseDownWindow_ = window;
    if (!window) {
        // A click in another program takes the focus from this one.
        deactivate();
    } else if (!active_) {
        // A click activates the program unless the window is a non-activating panel or sits at
        // status level or above.
        auto panel = window->styleMask() & NSWindowStyleMaskNonactivatingPanel;
        if (!panel && window->level() < NSStatusWindowLevel) activateIgnoringOtherApps(true);
    }
    dispatch(event, window);
}

void NSApplication::inputMouseUp(CGPoint p, int button, long clickCount, NSEventModifierFlags modifiers) {
    mouseLocation_ = p;
    modifiers_ = modifiers;
    pressedButtons_ &= ~(1UL << button);
    // The release goes to the window the press began in. It falls back to the window under the
    // pointer when there was none or that window is gone.
    auto window = mouseDownWindow_.lock();
    if (!window) window = windowAtScreenPoint(p);
    NSEventType type = button == 0   ? NSEventType::LeftMouseUp
                       : button == 1 ? NSEventType::RightMouseUp
                                     : NSEventType::OtherMouseUp;
    auto event = makeMouseEvent(type, p, window, clickCount, modifiers, button);
    if (MenuTracker::shared().isTracking() && MenuTracker::shared().mouseUp(event, p)) return;
    // When a drop handler takes the release, the press ends with no dispatch and no tracking
    // update.
    if (dropHandler && dropHandler(*event, p)) {
        mouseDownWindow_.reset();
        return;
    }
    dispatch(event, window);
    mouseDownWindow_.reset();
    // Tracking is updated after the release, so enters and exits held back during a drag are sent
    // now.
    updateTracking();
}

void NSApplication::inputScrollWheel(CGPoint p, double dx, double dy, NSEventModifierFlags modifiers, bool precise) {
    mouseLocation_ = p;
    auto window = windowAtScreenPoint(p);
    auto event = makeMouseEvent(NSEventType::ScrollWheel, p, window, 0, modifiers, 0);
    // The wheel amounts replace the pointer deltas that makeMouseEvent computed.
    event->deltaX = event->scrollingDeltaX = dx;
    event->deltaY = event->scrollingDeltaY = dy;
    event->hasPreciseScrollingDeltas = precise;
    // While a menu tracks, scrolls are dropped.
    if (MenuTracker::shared().isTracking()) return;
    dispatch(event, window);
}

namespace {
std::shared_ptr<NSEvent> keyEvent(NSEventType type, std::uint16_t keyCode, const std::string& characters,
                                  NSEventModifierFlags modifiers, const std::shared_ptr<NSWindow>& window) {
    auto e = std::make_shared<NSEvent>();
    e->type = type;
    e->keyCode = keyCode;
    e->characters = characters;
    // The same text serves as both the typed and the unmodified characters. The location is the
    // last recorded pointer.
    e->charactersIgnoringModifiers = characters;
    e->modifierFlags = modifiers;
    e->window = window;
    e->locationInWindow = window ? window->convertPointFromScreen(NSApplication::shared().mouseLocation())
                                 : NSApplication::shared().mouseLocation();
    e->timestamp = Foundation::clock().uptime();
    return e;
}
}  // namespace

void NSApplication::inputKeyDown(std::uint16_t keyCode, const std::string& characters, NSEventModifierFlags modifiers) {
    modifiers_ = modifiers;
    // Keys go only to the key window, and only while the program is active.
    auto window = active_ ? keyWindow() : nullptr;
    auto event = keyEvent(NSEventType::KeyDown, keyCode, characters, modifiers, window);
    // Escape during a drag cancels the drag and goes nowhere else, not even to a menu.
    if (auto drag = NSDraggingSession::current(); drag && keyCode == kVK_Escape) {
        drag->cancel();
        return;
    }
    if (MenuTracker::shared().isTracking()) {
        MenuTracker::shared().keyDown(*event);
        return;
    }
    // While the program is inactive, keys reach only the global monitors.
    if (!active_) {
        NSEvent::runGlobalMonitors(*event);
        return;
    }
    currentEvent_ = event;
    auto passed = NSEvent::runLocalMonitors(event);
    // An event handed back by a monitor still goes to the key window, not to a window the event
    // names.
    if (passed && window && !window->isClosed()) window->sendEvent(passed);
    currentEvent_.reset();
}

void NSApplication::inputKeyUp(std::uint16_t keyCode, const std::string& characters, NSEventModifierFlags modifiers) {
    modifiers_ = modifiers;
    auto window = active_ ? keyWindow() : nullptr;
    auto event = keyEvent(NSEventType::KeyUp, keyCode, characters, modifiers, window);
    if (!active_) {
        NSEvent::runGlobalMonitors(*event);
        return;
    }
    auto passed = NSEvent::runLocalMonitors(event);
    if (passed && window) window->sendEvent(passed);
}

bool NSApplication::modalDialogRunning() const {
    // A modal dialog shows up as the main run loop running in modal-panel mode.
    return Foundation::RunLoop::main().currentMode() == Foundation::RunLoopMode::ModalPanel;
}

void NSApplication::inputHotKeyPressed(std::uint16_t keyCode, NSEventModifierFlags modifiers) {
    // While a modal dialog runs, hot keys only beep.
    if (modalDialogRunning()) {
        beep();
        return;
    }
    HotKeyBinder::shared().hotKeyPressed(keyCode, modifiers);
}

void NSApplication::inputMenuItemChosen(const std::shared_ptr<NSMenuItem>& item) {
    // Null items, disabled items and separators are ignored.
    if (!item || !item->enabled || item->isSeparatorItem()) return;
    MenuTracker::shared().choose(item);
}

void NSApplication::inputStatusItemClicked(const std::shared_ptr<NSStatusItem>& item, int button) {
    if (item) item->click(button);
}

void NSApplication::inputPasteboardChangedByOtherProgram(const std::string& text) {
    // Text another program put on the clipboard goes into the general pasteboard through its path
    // for other programs' writes.
    NSPasteboard::generalPasteboard()->writeForOtherProgram(text);
}

void NSApplication::inputRemoteNotification(const Foundation::Dictionary& userInfo) {
    if (auto d = delegateRef()) d->didReceiveRemoteNotification(userInfo);
}

}  // namespace AppKit
