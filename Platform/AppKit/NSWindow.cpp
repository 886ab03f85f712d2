/*
 * Implements window behaviour: a process-wide system appearance, a title bar with three buttons,
 * frame and content geometry, ordering and key/main status, focus and the key-view loop, event
 * dispatch and drawing. It also implements lazy view loading and appear/disappear callbacks for
 * view controllers, modal presentation, and lazy window loading for window controllers. The
 * NSApplication singleton holds window registration and the key and main windows, and
 * displayBackend() is told of each visible change. didInit and the title-bar code call
 * shared_from_this, so they can run only once the window is owned by a shared_ptr, never from the
 * constructor.
 */
#include "Platform/AppKit/NSWindow.h"

#include <algorithm>
#include <functional>

#include "Platform/AppKit/Animation.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSControls.h"
#include "Platform/AppKit/NSMenu.h"
#include "Platform/Foundation/NotificationCenter.h"

namespace AppKit {

// --- appearance -------------------------------------------------------------------

namespace {
// A function-local static is created on first use, so the slot exists before any caller reads it.
// It is returned by reference so that setSystemAppearance can replace it in place.
std::shared_ptr<NSAppearance>& systemAppearanceSlot() {
    static std::shared_ptr<NSAppearance> a = std::make_shared<NSAppearance>(NSAppearanceNameAqua);
    return a;
}
}  // namespace

// Only the four known names give an appearance, and any other name gives null. Each call builds a
// new object, so two results are never the same pointer.
std::shared_ptr<NSAppearance> NSAppearance::appearanceNamed(const std::string& name) {
    if (name != NSAppearanceNameAqua && name != NSAppearanceNameDarkAqua && name != NSAppearanceNameVibrantLight &&
        name != NSAppearanceNameVibrantDark)
        return nullptr;
    return std::make_shared<NSAppearance>(name);
}

bool NSAppearance::isDark() const { return name_ == NSAppearanceNameDarkAqua || name_ == NSAppearanceNameVibrantDark; }

// Runs two passes: an exact name wins, otherwise the first name with the same darkness. Example: a
// DarkAqua receiver given {Aqua, VibrantDark} finds no exact match, skips Aqua (light) and returns
// VibrantDark. If nothing matches, it returns an empty string.
std::string NSAppearance::bestMatchFromAppearancesWithNames(const std::vector<std::string>& names) const {
    for (const auto& n : names)
        if (n == name_) return n;
    for (const auto& n : names) {
        bool dark = n == NSAppearanceNameDarkAqua || n == NSAppearanceNameVibrantDark;
        if (dark == isDark()) return n;
    }
    return {};
}

std::shared_ptr<NSAppearance> NSAppearance::systemAppearance() { return systemAppearanceSlot(); }
// A null argument restores Aqua, so systemAppearance() never returns null after this call.
void NSAppearance::setSystemAppearance(std::shared_ptr<NSAppearance> a) {
    systemAppearanceSlot() = a ? std::move(a) : std::make_shared<NSAppearance>(NSAppearanceNameAqua);
}

// --- title bar buttons ------------------------------------------------------------------

namespace {
// A borderless button drawn as a filled ellipse. Its colour is picked by the kind's index, so the
// kind must be 0, 1 or 2, which are the only kinds layoutTitleBarButtons creates.
class WindowButton : public NSButton {
public:
    WindowButton(CGRect frame, NSWindowButton kind) : NSButton(frame), kind_(kind) { bordered = false; }
    void drawRect(CGRect, CoreGraphics::DrawingContext& ctx) override {
        static const RGBA colors[] = {{1, 0.37, 0.34, 1}, {1, 0.74, 0.18, 1}, {0.16, 0.78, 0.25, 1}};
        ctx.fillEllipse(bounds(), colors[static_cast<int>(kind_)]);
    }

private:
    NSWindowButton kind_;
};
}  // namespace

// --- window ------------------------------------------------------------------------------------

NSWindow::NSWindow(CGRect contentRect, NSWindowStyleMask style, NSBackingStoreType, bool)
    : styleMask_(style), backgroundColor_(NSColor::colorWithCalibratedWhite(0.93, 1)) {
    // contentRect is the content area. A titled window's frame is taller by kTitleBarHeight, and
    // the content view starts with the content size until didInit sizes it again.
    frame_ = frameRectForContentRect(contentRect);
    number_ = NSApplication::shared().nextWindowNumber();
    contentView_ = std::make_shared<NSView>(CGRectMake(0, 0, contentRect.width(), contentRect.height()));
}

NSWindow::~NSWindow() = default;

// Registers the window with the application and then sizes the content view. With a full-size
// content view, the view spans the whole frame, under the title bar too. The title buttons are
// built here because they need shared_from_this.
void NSWindow::didInit() {
    NSApplication::shared().windowRegistered(self());
    contentView_->setFrame(contentRectForFrameRect({{0, 0}, frame_.size}));
    if (styleMask_ & NSWindowStyleMaskFullSizeContentView) contentView_->setFrame({{0, 0}, frame_.size});
    contentView_->setWindowRecursive(self());
    layoutTitleBarButtons();
}

// Calling view() loads the controller's view so its size can be read. A null controller gives a
// zero-size window with the default titled, closable, miniaturizable and resizable mask.
std::shared_ptr<NSWindow> NSWindow::windowWithContentViewController(std::shared_ptr<NSViewController> controller) {
    auto view = controller ? controller->view() : nullptr;
    CGSize size = view ? view->frame().size : CGSize{};
    auto w = NSWindow::make(CGRectMake(0, 0, size.width, size.height),
                            NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable |
                                NSWindowStyleMaskResizable);
    if (controller) {
        w->title = controller->title;
        w->setContentViewController(std::move(controller));
    }
    return w;
}

// Calling setFrame with the unchanged frame recomputes the content rect for the new mask and lays
// out the title bar. Because the frame is equal, setFrame returns before any delegate or backend
// notice.
void NSWindow::setStyleMask(NSWindowStyleMask mask) {
    styleMask_ = mask;
    setFrame(frame_);
    layoutTitleBarButtons();
}

void NSWindow::setLevel(NSWindowLevel level) {
    level_ = level;
    displayBackend().windowChanged(*this);
}

// Only marks the window for redraw; the backend is not told.
void NSWindow::setBackgroundColor(NSColorRef color) {
    backgroundColor_ = std::move(color);
    viewsNeedDisplay = true;
}

std::shared_ptr<NSAppearance> NSWindow::effectiveAppearance() const {
    return appearance ? appearance : NSAppearance::systemAppearance();
}

// The title bar is subtracted unless the window is titled and not full screen. A frame shorter
// than the bar yields height 0, never a negative height.
CGRect NSWindow::contentRectForFrameRect(CGRect frame) const {
    if (styleMask() & NSWindowStyleMaskTitled && !(styleMask() & NSWindowStyleMaskFullScreen))
        frame.size.height = std::max(0.0, frame.size.height - kTitleBarHeight);
    return frame;
}

CGRect NSWindow::frameRectForContentRect(CGRect content) const {
    if (styleMask() & NSWindowStyleMaskTitled && !(styleMask() & NSWindowStyleMaskFullScreen))
        content.size.height += kTitleBarHeight;
    return content;
}

// Only the top edge is pulled down so the title bar stays within the visible frame. Example:
// visible maxY 800 and a frame at y 700 with height 200 (maxY 900) moves to y 600. The bottom and
// sides are not constrained, and an untitled window or a null screen is returned unchanged.
CGRect NSWindow::constrainFrameRect(CGRect frame, const NSScreen* screen) const {
    if (!screen || !(styleMask() & NSWindowStyleMaskTitled)) return frame;
    CGRect visible = screen->visibleFrame();
    if (frame.maxY() > visible.maxY()) frame.origin.y = visible.maxY() - frame.height();
    return frame;
}

// Picks the screen with the largest overlap area, and on a tie the earlier screen wins. With no
// overlap it falls back to the first screen, and with no screens it returns null.
std::shared_ptr<NSScreen> NSWindow::screen() const {
    auto screens = NSScreen::screens();
    std::shared_ptr<NSScreen> best;
    double bestArea = 0;
    for (auto& s : screens) {
        CGRect i = CoreGraphics::CGRectIntersection(s->frame(), frame_);
        double area = i.width() * i.height();
        if (area > bestArea) bestArea = area, best = s;
    }
    if (!best && !screens.empty()) best = screens.front();
    return best;
}

CGPoint NSWindow::mouseLocationOutsideOfEventStream() const {
    return convertPointFromScreen(NSApplication::shared().mouseLocation());
}

// When animate is set, the change goes to the animator and frame_ is not touched now. Otherwise
// the content view and title bar are always laid out again and a redraw is flagged, even for an
// unchanged frame.
void NSWindow::setFrame(CGRect frame, bool, bool animate) {
    if (animate) {
        animator()->setFrame(frame);
        return;
    }
    const CGRect old = frame_;
    frame_ = frame;
    if (contentView_) {
        CGRect content = (styleMask() & NSWindowStyleMaskFullSizeContentView)
                             ? CGRect{{0, 0}, frame.size}
                             : contentRectForFrameRect({{0, 0}, frame.size});
        contentView_->setFrame(content);
    }
    layoutTitleBarButtons();
    viewsNeedDisplay = true;
    // Backend, delegate and tracking updates happen only when the frame really changed. Resize and
    // move are reported separately, so a change to both sends both.
    if (old == frame) return;
    displayBackend().windowChanged(*this);
    if (auto d = delegate.lock()) {
        if (old.size != frame.size) d->windowDidResize(*this);
        if (old.origin != frame.origin) d->windowDidMove(*this);
    }
    if (visible_) NSApplication::shared().updateTracking();
}

void NSWindow::setContentSize(CGSize size) {
    CGRect f = frameRectForContentRect({frame_.origin, size});
    // Example: a frame at y 100 with height 300 has its top at 400. New content of height 200
    // gives a frame height of 200 + kTitleBarHeight, with origin y = 400 minus that height.
    f.origin.y = frame_.maxY() - f.height();  // keeps the top edge
    setFrame(f);
}

void NSWindow::setAlphaValue(double alpha) {
    // Out-of-range values are clamped, e.g. 1.5 becomes 1 and -0.2 becomes 0.
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    displayBackend().windowChanged(*this);
}

void NSWindow::center() {
    auto s = screen();
    if (!s) return;
    CGRect v = s->visibleFrame();
    // Centred horizontally; vertically, two thirds of the spare height lies below the window.
    // Example: visible y 0, height 900, window 300 gives spare 600, origin y 400, top at 700,
    // leaving 200 above.
    setFrameOrigin({v.midX() - frame_.width() / 2, v.minY() + (v.height() - frame_.height()) * 2 / 3});
}

// Setting the same view is a no-op. The old view is detached from the window first, and a null
// argument installs a fresh empty view. A view that still has a superview is removed from it
// before being framed.
void NSWindow::setContentView(std::shared_ptr<NSView> view) {
    if (contentView_ == view) return;
    if (contentView_) contentView_->setWindowRecursive(nullptr);
    contentView_ = view ? std::move(view) : std::make_shared<NSView>();
    if (contentView_->superview()) contentView_->removeFromSuperview();
    CGRect content = (styleMask() & NSWindowStyleMaskFullSizeContentView)
                         ? CGRect{{0, 0}, frame_.size}
                         : contentRectForFrameRect({{0, 0}, frame_.size});
    contentView_->setFrame(content);
    contentView_->setWindowRecursive(self());
    viewsNeedDisplay = true;
}

void NSWindow::setContentViewController(std::shared_ptr<NSViewController> controller) {
    // The old controller gets disappear calls only while the window is shown. A hidden window
    // never sent it appear calls, and orderOut already sent the disappear calls.
    if (contentViewController_ && visible_) {
        contentViewController_->notifyWillDisappear();
        contentViewController_->notifyDidDisappear();
    }
    contentViewController_ = std::move(controller);
    // A null controller leaves the current content view in place.
    if (!contentViewController_) return;
    auto view = contentViewController_->view();
    // The window takes the controller's view size.
    if (view && view->frame().size != CGSize{} && frame_.size == CGSize{})
        frame_.size = frameRectForContentRect({{0, 0}, view->frame().size}).size;
    setContentView(view);
    // For a hidden window the appear calls wait for orderFront, which sends them when the window
    // appears.
    if (visible_) {
        contentViewController_->notifyWillAppear();
        contentViewController_->notifyDidAppear();
    }
}

std::shared_ptr<NSButton> NSWindow::standardWindowButton(NSWindowButton which) const {
    // The enum value is the index. The result is null for an untitled window, whose buttons were
    // cleared.
    auto i = static_cast<std::size_t>(which);
    return i < titleButtons_.size() ? titleButtons_[i] : nullptr;
}

// Untitled windows drop the buttons and the bar view. The bar and buttons are created once; later
// calls only move the bar to the top strip of the current frame. The buttons sit at x 8, 28 and
// 48, each 12 by 12.
void NSWindow::layoutTitleBarButtons() {
    const bool titled = styleMask() & NSWindowStyleMaskTitled;
    if (!titled) {
        titleButtons_.clear();
        titleBarView_.reset();
        return;
    }
    if (!titleBarView_) {
        titleBarView_ = std::make_shared<NSView>();
        for (int i = 0; i < 3; ++i) {
            auto b =
                std::make_shared<WindowButton>(CGRectMake(8 + 20.0 * i, 5, 12, 12), static_cast<NSWindowButton>(i));
            // A weak pointer is captured because the window owns the buttons and their actions. A
            // strong pointer would form a cycle that keeps the window alive.
            std::weak_ptr<NSWindow> weak = std::static_pointer_cast<NSWindow>(shared_from_this());
            b->action = [weak, i](NSControl&) {
                auto w = weak.lock();
                if (!w) return;
                // Index 0 goes through performClose, so the delegate can veto. Index 2 fills the
                // screen's visible frame without entering full screen.
                if (i == 0)
                    w->performClose();
                else if (i == 1)
                    w->miniaturize();
                else if (auto s = w->screen())
                    w->setFrame(s->visibleFrame());
            };
            titleButtons_.push_back(b);
            titleBarView_->addSubview(b);
        }
        // Attaches the bar view to this window. It is not a subview of the content view, so
        // hitTest and draw handle it separately.
        titleBarView_->setWindowRecursive(std::static_pointer_cast<NSWindow>(shared_from_this()));
    }
    titleBarView_->setFrame(CGRectMake(0, frame_.height() - kTitleBarHeight, frame_.width(), kTitleBarHeight));
}

// --- ordering -----------------------------------------------------------------------------------

void NSWindow::orderFront(const std::shared_ptr<void>&) {
    // The local shared_ptr keeps the window alive while the application and the callbacks run.
    // Ordering front also reopens a closed window and clears the miniaturized flag.
    auto me = self();
    NSApplication::shared().windowRegistered(me);
    if (closed_) closed_ = false;
    miniaturized_ = false;
    const bool appearing = !visible_;
    // Only a hidden window is constrained to the main screen and gets willOrderOnScreen and
    // viewWillAppear. viewWillAppear runs before visible_ is set, and viewDidAppear after the
    // backend update.
    if (appearing) {
        frame_ = constrainFrameRect(frame_, NSScreen::mainScreen().get());
        setFrame(frame_);
        willOrderOnScreen();
        if (contentViewController_) contentViewController_->notifyWillAppear();
    }
    visible_ = true;
    NSApplication::shared().windowOrderedFront(me);
    displayBackend().windowChanged(*this);
    if (appearing && contentViewController_) contentViewController_->notifyDidAppear();
    NSApplication::shared().updateTracking();
}

void NSWindow::orderOut(const std::shared_ptr<void>&) {
    // Already hidden windows get no calls. The steps mirror orderFront: willDisappear, hide,
    // backend update, didOrderOffScreen, then didDisappear.
    if (!visible_) return;
    auto me = self();
    if (contentViewController_) contentViewController_->notifyWillDisappear();
    visible_ = false;
    NSApplication::shared().windowOrderedOut(*this);
    displayBackend().windowChanged(*this);
    didOrderOffScreen();
    if (contentViewController_) contentViewController_->notifyDidDisappear();
    NSApplication::shared().updateTracking();
}

void NSWindow::orderWindow(NSWindowOrderingMode mode, long) {
    // Any mode other than out orders the window front; the relative window number is ignored.
    if (mode == NSWindowOrderingMode::out)
        orderOut();
    else
        orderFront();
}

void NSWindow::makeKeyAndOrderFront(const std::shared_ptr<void>& sender) {
    // The window is ordered front before becoming key and main. The key and main requests are
    // refused silently for untitled windows.
    orderFront(sender);
    makeKeyWindow();
    makeMainWindow();
}

void NSWindow::makeKeyWindow() {
    if (!canBecomeKeyWindow() || isKeyWindow()) return;
    NSApplication::shared().setKeyWindow(self());
    // The initial first responder is applied only when nothing has focus and that view belongs to
    // this window.
    if (!firstResponder_)
        if (auto initial = initialFirstResponder.lock(); initial && initial->window().get() == this)
            makeFirstResponder(initial.get());
}

void NSWindow::makeMainWindow() {
    if (!canBecomeMainWindow() || isMainWindow()) return;
    NSApplication::shared().setMainWindow(self());
}

// Compares by address with the application's current window.
bool NSWindow::isKeyWindow() const { return NSApplication::shared().keyWindow().get() == this; }
bool NSWindow::isMainWindow() const { return NSApplication::shared().mainWindow().get() == this; }
bool NSWindow::canBecomeKeyWindow() const { return (styleMask() & NSWindowStyleMaskTitled) != 0; }
bool NSWindow::canBecomeMainWindow() const { return (styleMask() & NSWindowStyleMaskTitled) != 0; }

bool NSPanel::canBecomeKeyWindow() const { return (styleMask() & NSWindowStyleMaskTitled) != 0; }

void NSWindow::close() {
    // Repeat calls do nothing until orderFront clears closed_. The delegate is told before the
    // notification is posted. If the first responder refuses to resign, closing still goes on.
    if (closed_) return;
    auto me = self();
    if (auto d = delegate.lock()) d->windowWillClose(*this);
    Foundation::NotificationCenter::defaultCenter().post("NSWindowWillCloseNotification", me);
    makeFirstResponder(nullptr);
    orderOut();
    closed_ = true;
    displayBackend().windowClosed(*this);
}

void NSWindow::performClose(const std::shared_ptr<void>&) {
    // A delegate returning false vetoes the close. Without a delegate the window always closes.
    if (auto d = delegate.lock())
        if (!d->windowShouldClose(*this)) return;
    close();
}

void NSWindow::toggleFullScreen(const std::shared_ptr<void>&) {
    auto d = delegate.lock();
    if (!isFullScreen()) {
        if (d) d->windowWillEnterFullScreen(*this);
        // The frame is saved before the full-screen flag is set. Because contentRectForFrameRect
        // skips the title bar in full screen, the content view then covers the whole screen frame.
        // With no screen, the flag changes but the frame stays.
        frameBeforeFullScreen_ = frame_;
        styleMask_ |= NSWindowStyleMaskFullScreen;
        if (auto s = screen()) setFrame(s->frame());
        if (d) d->windowDidEnterFullScreen(*this);
    } else {
        if (d) d->windowWillExitFullScreen(*this);
        styleMask_ &= ~NSWindowStyleMaskFullScreen;
        // Restores the frame saved on entry; the delegate calls bracket the change.
        setFrame(frameBeforeFullScreen_);
        if (d) d->windowDidExitFullScreen(*this);
    }
}

// --- responders and events -------------------------------------------------------------------------

bool NSWindow::makeFirstResponder(NSResponder* responder) {
    // The same responder returns true without any calls. If the current responder refuses to
    // resign, the result is false and focus stays. After a resign, focus is cleared first, so a
    // refusal by the new responder leaves nothing focused. A null argument clears focus and
    // returns true.
    if (responder == firstResponder_) return true;
    if (firstResponder_ && !firstResponder_->resignFirstResponder()) return false;
    firstResponder_ = nullptr;
    if (responder && !responder->acceptsFirstResponder()) return false;
    if (responder && !responder->becomeFirstResponder()) return false;
    firstResponder_ = responder;
    viewsNeedDisplay = true;  // the focus ring moves
    return true;
}

// --- key-view loop ---------------------------------------------------------------------------------

namespace {

// Collects depth-first in tree order. A hidden view's whole subtree is skipped.
void collectKeyViews(NSView& view, std::vector<NSView*>& out) {
    if (view.isHidden()) return;
    if (view.canBecomeKeyView()) out.push_back(&view);
    for (auto& s : view.subviews()) collectKeyViews(*s, out);
}

bool isTab(const NSEvent& e) {
    // Shift is allowed here because keyDown uses it to go backwards. Command, Control or Option
    // make the key something other than Tab.
    return e.keyCode == kVK_Tab &&
           !(e.modifierFlags & (NSEventModifierFlagCommand | NSEventModifierFlagControl | NSEventModifierFlagOption));
}

}  // namespace

// Sorts rows from top to bottom and left to right within a row. Example: A (minY 80, maxY 100), B
// (maxY 98, midY 88) and C (midY 50) sort as A, B, C. B's middle lies within A's span [80, 100],
// so it shares A's row, while C starts a new row. A row ends at the first view outside it, and the
// stable sorts keep tree order for ties.
std::vector<NSView*> NSWindow::keyViewLoop() const {
    std::vector<NSView*> views;
    if (contentView_) collectKeyViews(*contentView_, views);
    struct Placed {
        NSView* view;
        CGRect rect;
    };
    std::vector<Placed> placed;
    placed.reserve(views.size());
    for (NSView* v : views) placed.push_back({v, v->frameInWindow()});
    // Window coordinates grow upwards: the top row has the largest top edge.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.rect.maxY() > b.rect.maxY(); });
    std::vector<NSView*> order;
    order.reserve(placed.size());
    for (std::size_t i = 0; i < placed.size();) {
        // A row: the views whose middles lie within the first one's height.
        const CGRect first = placed[i].rect;
        std::size_t end = i + 1;
        while (end < placed.size() && placed[end].rect.midY() >= first.minY() &&
               placed[end].rect.midY() <= first.maxY())
            ++end;
        std::stable_sort(placed.begin() + static_cast<long>(i), placed.begin() + static_cast<long>(end),
                         [](const Placed& a, const Placed& b) { return a.rect.minX() < b.rect.minX(); });
        for (std::size_t k = i; k < end; ++k) order.push_back(placed[k].view);
        i = end;
    }
    return order;
}

void NSWindow::selectKeyViewFollowingView(NSView* view) {
    auto me = self();
    if (view) {
        // An explicit chain first, skipping views that cannot take the focus now.
        auto next = view->nextKeyView();
        // The 256-step guard and the stop on returning to the start view bound a cycle in the
        // chain that never includes view.
        for (int guard = 0; next && guard < 256 && next.get() != view; ++guard) {
            if (next->window().get() == this && next->canBecomeKeyView()) {
                makeFirstResponder(next.get());
                return;
            }
            next = next->nextKeyView();
        }
    }
    const auto loop = keyViewLoop();
    if (loop.empty()) return;
    auto at = std::find(loop.begin(), loop.end(), view);
    // A null view, or one not in the loop, goes to the first view, and the last view wraps to the
    // first. Example: for loop [A, B, C], C gives A.
    NSView* target = at == loop.end() || at + 1 == loop.end() ? loop.front() : *(at + 1);
    if (target == view) {
        // The only key view: a field selects its text again.
        if (auto* field = dynamic_cast<NSTextField*>(target)) field->selectAll();
        return;
    }
    makeFirstResponder(target);
}

void NSWindow::selectKeyViewPrecedingView(NSView* view) {
    auto me = self();
    if (view) {
        // Mirrors the forward chain walk, with the same 256-step and cycle guards.
        auto previous = view->previousKeyView();
        for (int guard = 0; previous && guard < 256 && previous.get() != view; ++guard) {
            if (previous->window().get() == this && previous->canBecomeKeyView()) {
                makeFirstResponder(previous.get());
                return;
            }
            previous = previous->previousKeyView();
        }
    }
    const auto loop = keyViewLoop();
    if (loop.empty()) return;
    auto at = std::find(loop.begin(), loop.end(), view);
    // A null view, or one not in the loop, goes to the last view, and the first view wraps to the
    // last.
    NSView* target = at == loop.end() || at == loop.begin() ? loop.back() : *(at - 1);
    if (target == view) {
        if (auto* field = dynamic_cast<NSTextField*>(target)) field->selectAll();
        return;
    }
    makeFirstResponder(target);
}

void NSWindow::selectNextKeyView(const std::shared_ptr<void>&) {
    // The first responder is compared by address only: it may be a responder that is no view.
    const auto loop = keyViewLoop();
    NSView* current = nullptr;
    // If the focused responder is not in the loop, current stays null and the next view is the
    // loop's first view.
    for (NSView* v : loop)
        if (static_cast<NSResponder*>(v) == firstResponder_) current = v;
    selectKeyViewFollowingView(current);
}

void NSWindow::selectPreviousKeyView(const std::shared_ptr<void>&) {
    const auto loop = keyViewLoop();
    NSView* current = nullptr;
    for (NSView* v : loop)
        if (static_cast<NSResponder*>(v) == firstResponder_) current = v;
    selectKeyViewPrecedingView(current);
}

namespace {

// Searches depth-first, and the first visible, enabled, matching button wins. A matching button's
// subviews are not searched, but a non-matching button's subviews are.
void findKeyEquivalentButton(NSView& view, const std::function<bool(NSButton&)>& matches, NSButton*& found) {
    if (found || view.isHidden()) return;
    if (auto* b = dynamic_cast<NSButton*>(&view); b && b->isEnabled() && matches(*b)) {
        found = b;
        return;
    }
    for (auto& s : view.subviews()) findKeyEquivalentButton(*s, matches, found);
}

constexpr std::uint16_t kKeypadEnter = 76;

}  // namespace

bool NSWindow::performKeyEquivalent(const NSEvent& e) {
    if (!contentView_) return false;
    constexpr NSEventModifierFlags kChordMask =
        NSEventModifierFlagCommand | NSEventModifierFlagControl | NSEventModifierFlagOption | NSEventModifierFlagShift;
    const NSEventModifierFlags mods = e.modifierFlags & kChordMask;
    // Return, with keypad Enter too, and Escape match only with no modifiers. Example: a button
    // "s" with mask Command matches Command-s, but not plain s or Command-Shift-s, because the
    // modifier sets must be equal.
    auto matches = [&](NSButton& b) {
        if (b.keyEquivalent.empty()) return false;
        if (b.keyEquivalent == "\r") return mods == 0 && (e.keyCode == kVK_Return || e.keyCode == kKeypadEnter);
        if (b.keyEquivalent == "\x1b") return mods == 0 && e.keyCode == kVK_Escape;
        // Other characters only with a modifier, so typing never presses a button.
        return mods != 0 && mods == (b.keyEquivalentModifierMask & kChordMask) &&
               e.charactersIgnoringModifiers == b.keyEquivalent;
    };
    NSButton* found = nullptr;
    findKeyEquivalentButton(*contentView_, matches, found);
    if (!found) return false;
    // The strong reference keeps the button alive even if its click action removes it from the
    // view tree.
    auto keep = found->self();
    found->performClick();
    return true;
}

// The default button is the first visible, enabled button whose key equivalent is Return, whatever
// its modifier mask.
std::shared_ptr<NSButton> NSWindow::defaultButton() const {
    if (!contentView_) return nullptr;
    NSButton* found = nullptr;
    findKeyEquivalentButton(
        *contentView_, [](NSButton& b) { return b.keyEquivalent == "\r"; }, found);
    return found ? std::static_pointer_cast<NSButton>(found->self()) : nullptr;
}

// Reached from sendEvent when nothing has focus. Tab and Shift-Tab move focus, and any other key
// is tried as a button key equivalent, with the result ignored.
void NSWindow::keyDown(NSEvent& e) {
    auto me = self();
    if (isTab(e)) {
        if (e.modifierFlags & NSEventModifierFlagShift)
            selectPreviousKeyView();
        else
            selectNextKeyView();
        return;
    }
    performKeyEquivalent(e);
}

NSView* NSWindow::hitTest(CGPoint p) const {
    // Title buttons are tested first, so they win over a full-size content view lying under the
    // title bar.
    if (titleBarView_)
        for (auto& b : titleButtons_)
            if (!b->isHidden() && b->frameInWindow().contains(p)) return b.get();
    return contentView_ ? contentView_->hitTest(p) : nullptr;
}

void NSWindow::sendEvent(const std::shared_ptr<NSEvent>& event) {
    // The local shared_ptr keeps the window alive if a handler closes it while dispatch is
    // running.
    auto me = self();
    NSEvent& e = *event;
    switch (e.type) {
        case NSEventType::LeftMouseDown: {
            NSView* hit = hitTest(e.locationInWindow);
            // The window becomes key even when the click hits no view.
            if (!isKeyWindow() && canBecomeKeyWindow()) makeKeyWindow();
            if (!hit) return;
            if (hit->acceptsFirstResponderOnClick()) makeFirstResponder(hit);
            // The pressed view is held strongly, so drags and the release reach it even when the
            // pointer leaves it.
            mouseDownView_ = hit->self();
            hit->mouseDown(e);
            break;
        }
        case NSEventType::LeftMouseDragged:
            if (mouseDownView_) mouseDownView_->mouseDragged(e);
            break;
        case NSEventType::LeftMouseUp:
            // The view is taken out of mouseDownView_ before mouseUp runs, so the record is empty
            // even if the handler dispatches further events.
            if (auto v = std::move(mouseDownView_)) v->mouseUp(e);
            mouseDownView_.reset();
            break;
        case NSEventType::RightMouseDown:
            if (NSView* hit = hitTest(e.locationInWindow)) hit->rightMouseDown(e);
            break;
        case NSEventType::RightMouseUp:
            if (NSView* hit = hitTest(e.locationInWindow)) hit->rightMouseUp(e);
            break;
        case NSEventType::OtherMouseDown:
            if (NSView* hit = hitTest(e.locationInWindow)) hit->otherMouseDown(e);
            break;
        case NSEventType::MouseMoved:
            // Mouse-moved events go to the first responder, not the view under the pointer, and
            // only when acceptsMouseMovedEvents is set.
            if (acceptsMouseMovedEvents && firstResponder_) firstResponder_->mouseMoved(e);
            break;
        case NSEventType::ScrollWheel:
            if (NSView* hit = hitTest(e.locationInWindow)) hit->scrollWheel(e);
            break;
        case NSEventType::KeyDown:
            if (firstResponder_)
                firstResponder_->keyDown(e);
            else
                keyDown(e);
            break;
        case NSEventType::KeyUp:
            if (firstResponder_) firstResponder_->keyUp(e);
            break;
        default:
            break;
    }
}

// --- drawing --------------------------------------------------------------------------------------------

void NSWindow::draw(CoreGraphics::DrawingContext& ctx) {
    // Pending layout runs before drawing. Everything is clipped to the window bounds, and a fully
    // transparent background is not filled.
    if (contentView_) contentView_->layoutSubtreeIfNeeded();
    const CGRect b{{0, 0}, frame_.size};
    ctx.save();
    ctx.clipToRect(b);
    RGBA bg = toRGBA(backgroundColor());
    if (bg.a > 0) ctx.fillRect(b, bg);
    const bool titled = styleMask() & NSWindowStyleMaskTitled;
    // Content is drawn before the title bar, so the bar covers content under it. A transparent
    // title bar skips only the fill; the title and buttons are still drawn.
    if (contentView_) contentView_->display(ctx);
    if (titled && !isFullScreen()) {
        const CGRect bar = CGRectMake(0, frame_.height() - kTitleBarHeight, frame_.width(), kTitleBarHeight);
        const bool dark = effectiveAppearance()->isDark();
        if (!titlebarAppearsTransparent) ctx.fillRect(bar, dark ? RGBA{0.2, 0.2, 0.2, 1} : RGBA{0.9, 0.9, 0.9, 1});
        if (!title.empty()) {
            CoreGraphics::FontSpec font;
            font.size = 13;
            // The 70-point side inset keeps the title clear of the buttons, which end at x 60.
            ctx.drawText(title, CoreGraphics::CGRectInset(bar, 70, 3), font, dark ? RGBA{1, 1, 1, 1} : RGBA{0, 0, 0, 1},
                         CoreGraphics::TextAlignment::Center);
        }
        if (titleBarView_) titleBarView_->display(ctx);
    }
    ctx.restore();
    viewsNeedDisplay = false;
}

// Each call returns a new animator bound to this window.
std::shared_ptr<NSWindowAnimator> NSWindow::animator() { return std::make_shared<NSWindowAnimator>(self()); }

// --- view controller -------------------------------------------------------------------------------------

std::shared_ptr<NSView> NSViewController::view() {
    // loading_ stops re-entry: a view() call made during loadView returns the current, possibly
    // null, view. If loadView sets no view, an empty view of preferredContentSize is used.
    // viewDidLoad runs once, after loading_ is cleared.
    if (!view_ && !loading_) {
        loading_ = true;
        loadView();
        if (!view_) view_ = std::make_shared<NSView>(CGRect{{0, 0}, preferredContentSize});
        loading_ = false;
        viewDidLoad();
    }
    return view_;
}

void NSViewController::setView(std::shared_ptr<NSView> view) { view_ = std::move(view); }

void NSViewController::loadView() { view_ = std::make_shared<NSView>(CGRect{{0, 0}, preferredContentSize}); }

// appeared_ keeps the callbacks paired. will/did appear fire only while not appeared, and will/did
// disappear only while appeared, so repeated calls do not double up.
void NSViewController::notifyWillAppear() {
    if (!appeared_) viewWillAppear();
}
void NSViewController::notifyDidAppear() {
    if (!appeared_) {
        appeared_ = true;
        viewDidAppear();
    }
}
void NSViewController::notifyWillDisappear() {
    if (appeared_) viewWillDisappear();
}
void NSViewController::notifyDidDisappear() {
    if (appeared_) {
        appeared_ = false;
        viewDidDisappear();
    }
}

// The presenter keeps a strong reference in presented_, while the presented controller stores the
// presenter as a raw pointer. The new window is centred and made key.
void NSViewController::presentViewControllerAsModalWindow(std::shared_ptr<NSViewController> controller) {
    if (!controller) return;
    controller->presenting_ = this;
    presented_.push_back(controller);
    auto w = NSWindow::windowWithContentViewController(controller);
    controller->presentedWindow_ = w;
    w->center();
    w->makeKeyAndOrderFront();
}

// Only controllers presented by this one are dismissed. keep holds a reference across the erase,
// in case the argument refers to the vector's own element. The window is moved out before it is
// closed.
void NSViewController::dismissViewController(const std::shared_ptr<NSViewController>& controller) {
    if (!controller) return;
    auto it = std::find(presented_.begin(), presented_.end(), controller);
    if (it == presented_.end()) return;
    auto keep = controller;
    presented_.erase(it);
    controller->presenting_ = nullptr;
    if (auto w = std::move(controller->presentedWindow_)) w->close();
}

// A presented controller asks its presenter to dismiss it. Otherwise it closes the window of its
// view, using view_ so no view gets loaded.
void NSViewController::dismissController(const std::shared_ptr<void>&) {
    if (presenting_) {
        presenting_->dismissViewController(self());
        return;
    }
    if (view_)
        if (auto w = view_->window()) w->close();
}

// --- window controller -------------------------------------------------------------------------------------

NSWindowController::NSWindowController(std::shared_ptr<NSWindow> window) : window_(std::move(window)) {
    // A controller built with a window counts as loaded, so window() never calls loadWindow.
    loaded_ = window_ != nullptr;
}

std::shared_ptr<NSWindow> NSWindowController::window() {
    // loadWindow runs at most once, even if it produces no window. windowDidLoad runs only when a
    // window was produced.
    if (!window_ && !loaded_) {
        loaded_ = true;
        loadWindow();
        if (window_) windowDidLoad();
    }
    return window_;
}

void NSWindowController::setWindow(std::shared_ptr<NSWindow> window) {
    window_ = std::move(window);
    loaded_ = true;
    // Sets the window's back-reference to this controller; shared_from_this needs the controller
    // to be owned by a shared_ptr.
    if (window_) window_->windowController = std::static_pointer_cast<NSWindowController>(shared_from_this());
}

void NSWindowController::showWindow(const std::shared_ptr<void>& sender) {
    auto w = window();
    if (!w) return;
    // Windows that cannot become key are only ordered front.
    if (w->canBecomeKeyWindow())
        w->makeKeyAndOrderFront(sender);
    else
        w->orderFront(sender);
}

void NSWindowController::close() {
    if (window_) window_->close();
}

std::shared_ptr<NSViewController> NSWindowController::contentViewController() const {
    // Reads window_ directly, so a window that has not loaded yet gives null and no load is
    // triggered.
    return window_ ? window_->contentViewController() : nullptr;
}

}  // namespace AppKit
