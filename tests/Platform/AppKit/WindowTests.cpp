// Application, windows, monitors, cursor, hot keys, controls and animations
// driven through the harness on the manual clock.

#include <gtest/gtest.h>

#include "Platform/AppKit/Animation.h"
#include "Platform/AppKit/HotKeys.h"
#include "Platform/AppKit/NSPasteboard.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Harness/Harness.h"

using namespace AppKit;

namespace {

// Makes a borderless window by default. Its level is set right away, because level decides
// stacking once the window is ordered front.
std::shared_ptr<NSWindow> window(CGRect frame, NSWindowLevel level = NSNormalWindowLevel,
                                 NSWindowStyleMask style = NSWindowStyleMaskBorderless) {
    auto w = NSWindow::make(frame, style);
    w->setLevel(level);
    return w;
}

TEST(Application, WindowsStackByLevelThenByOrderBroughtFront) {
    Harness::UIHarness h;
    auto a = window(CGRectMake(0, 0, 10, 10));
    auto b = window(CGRectMake(0, 0, 10, 10), NSStatusWindowLevel);
    auto c = window(CGRectMake(0, 0, 10, 10));
    auto d = window(CGRectMake(0, 0, 10, 10), NSFloatingWindowLevel);
    // All four are ordered front in turn, then a is brought forward again.
    for (auto& w : {a, b, c, d}) w->orderFront();
    a->orderFront();  // back to the front of its level
    auto order = h.app().windowsInScreenOrder();
    // The list runs back to front. The normal level comes first, with c behind a because a was
    // brought front last, then floating d, then status-level b on top.
    EXPECT_EQ(order, (std::vector<std::shared_ptr<NSWindow>>{c, a, d, b}));
    c->orderOut();
    // Ordering c out removes it from the on-screen list and marks it not visible, leaving three.
    EXPECT_EQ(h.app().windowsInScreenOrder().size(), 3u);
    EXPECT_FALSE(c->isVisible());
    // All windows share the frame 0,0,10,10. With c gone, the topmost window at that point is b on
    // the status level.
    EXPECT_EQ(h.app().windowAtScreenPoint({5, 5}), b);
}

TEST(Application, KeyWindowFollowsOrderingAndClosing) {
    Harness::UIHarness h;
    auto titled = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable;
    auto a = window(CGRectMake(0, 0, 100, 100), NSNormalWindowLevel, titled);
    auto b = window(CGRectMake(200, 0, 100, 100), NSNormalWindowLevel, titled);
    auto borderless = window(CGRectMake(400, 0, 100, 100));
    a->makeKeyAndOrderFront();
    b->makeKeyAndOrderFront();
    borderless->makeKeyAndOrderFront();
    // The borderless window's makeKeyAndOrderFront leaves b key; in this test only the titled
    // windows become key.
    EXPECT_EQ(h.app().keyWindow(), b) << "a borderless window cannot become key";
    b->close();
    EXPECT_TRUE(b->isClosed());
    // Closing the key window passes key status to the remaining titled window a, not to the
    // borderless one.
    EXPECT_EQ(h.app().keyWindow(), a);
}

TEST(Application, TitledWindowsAreKeptBelowTheMenuBarUnlessTheyOverrideIt) {
    Harness::UIHarness h;
    // This subclass's constrainFrameRect returns the frame unchanged, so the window is not pulled
    // below the menu bar.
    struct Free : NSWindow {
        using NSWindow::NSWindow;
        CGRect constrainFrameRect(CGRect f, const NSScreen*) const override { return f; }
    };
    auto constrained = NSWindow::make(CGRectMake(0, 880, 100, 100), NSWindowStyleMaskTitled);
    auto free = NSWindow::make<Free>(CGRectMake(0, 880, 100, 100), NSWindowStyleMaskTitled);
    constrained->orderFront();
    free->orderFront();
    // The screen is 900 high and the bar 24 high (see the status bar test). The titled window's
    // top is therefore pulled down from 980 to 876.
    EXPECT_EQ(constrained->frame().maxY(), 900 - NSStatusBar::systemStatusBar().thickness());
    // The override keeps the requested origin y of 880, even though the frame then reaches above
    // the screen.
    EXPECT_EQ(free->frame().minY(), 880);
    // A titled frame's content rect is 22 points shorter, which the title bar takes.
    EXPECT_EQ(constrained->contentRectForFrameRect(constrained->frame()).height(), constrained->frame().height() - 22);
}

TEST(Application, TerminatePostsWillTerminateAndTellsTheDelegateOnce) {
    Harness::UIHarness h;
    struct Delegate : NSApplicationDelegate {
        int launched = 0, terminating = 0;
        void applicationDidFinishLaunching() override { ++launched; }
        void applicationWillTerminate() override { ++terminating; }
    };
    auto d = std::make_shared<Delegate>();
    int posted = 0;
    auto token = Foundation::NotificationCenter::defaultCenter().addObserver(NSApplicationWillTerminateNotification,
                                                                             [&](const auto&) { ++posted; });
    // launch calls applicationDidFinishLaunching once. terminate is then called twice.
    h.launch(d);
    h.app().terminate();
    h.app().terminate();
    Foundation::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(d->launched, 1);
    EXPECT_EQ(d->terminating, 1);
    // The second terminate posts nothing and skips the delegate, so both counts stay at 1.
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(h.app().isTerminated());
}

TEST(Application, PresentErrorShowsTheDescriptionInAnAlert) {
    Harness::UIHarness h;
    // Only the description matters here. It becomes the alert's message text, and the alert gets a
    // single OK button.
    h.app().presentError(Foundation::makeError("d", 1, "The file could not be written."));
    ASSERT_EQ(h.alerts().shown().size(), 1u);
    EXPECT_EQ(h.alerts().shown()[0].messageText, "The file could not be written.");
    EXPECT_EQ(h.alerts().shown()[0].buttons, std::vector<std::string>{"OK"});
}

TEST(EventMonitors, LocalSeeOwnEventsGlobalSeeOthersAndRemovalStopsThem) {
    Harness::UIHarness h;
    auto w = window(CGRectMake(0, 0, 100, 100));
    w->orderFront();
    std::vector<std::string> seen;
    // The local monitor sees this program's events that match its mask, and returning the event
    // lets it continue.
    auto local = NSEvent::addLocalMonitorForEventsMatchingMask(
        NSEventMaskLeftMouseUp | NSEventMaskMouseMoved, [&](const NSEventRef& e) -> NSEventRef {
            seen.push_back("local " + std::to_string(int(e->type)));
            return e;
        });
    // The global monitor sees events aimed at other programs. Its mask is handed to the backend,
    // as the next check shows.
    auto global = NSEvent::addGlobalMonitorForEventsMatchingMask(
        0x200000a | NSEventMaskMouseMoved,
        [&](const NSEvent& e) { seen.push_back("global " + std::to_string(int(e.type))); });
    EXPECT_EQ(h.backend().globalMask, NSEventMask(0x200000a | NSEventMaskMouseMoved));
    h.click({50, 50});    // ours: moved, (down not in the local mask), up
    h.click({500, 500});  // another program's: moved, down
    // A right click outside the window also reaches only the global monitor.
    h.rightClick({600, 500});
    NSEvent::removeMonitor(local);
    NSEvent::removeMonitor(global);
    // Removing the same monitor twice is expected to cause no trouble. Once both monitors are
    // gone, the backend's global mask is back to 0.
    NSEvent::removeMonitor(global);
    h.click({50, 50});
    // Each entry is the event type as an integer, in arrival order: two from the click on our
    // window, then two from each outside click. The final click after removal adds nothing.
    EXPECT_EQ(seen, (std::vector<std::string>{"local 5", "local 2", "global 5", "global 1", "global 5", "global 3"}));
    EXPECT_EQ(h.backend().globalMask, 0u);
}

TEST(EventMonitors, ALocalMonitorCanSwallowAnEvent) {
    Harness::UIHarness h;
    auto w = window(CGRectMake(0, 0, 100, 100));
    int clicks = 0;
    auto button = NSButton::buttonWithTitle("Go", [&](NSControl&) { ++clicks; });
    button->setFrame(CGRectMake(10, 10, 60, 30));
    w->contentView()->addSubview(button);
    w->orderFront();
    // Returning an empty NSEventRef from a local monitor drops the mouse-down, so the button never
    // sees the click.
    auto token = NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMaskLeftMouseDown,
                                                               [](const NSEventRef&) { return NSEventRef{}; });
    h.clickView(*button);
    EXPECT_EQ(clicks, 0);
    // With the monitor removed, the same click reaches the button again.
    NSEvent::removeMonitor(token);
    h.clickView(*button);
    EXPECT_EQ(clicks, 1);
}

TEST(Cursor, HidesAreCountedAndExtraUnhidesIgnored) {
    Harness::UIHarness h;
    // Two hides and one unhide leave a count of 1, so the cursor stays hidden in the backend too.
    NSCursor::hide();
    NSCursor::hide();
    NSCursor::unhide();
    EXPECT_TRUE(NSCursor::isHidden());
    EXPECT_TRUE(h.backend().cursorHidden);
    NSCursor::unhide();
    // The second unhide reaches 0. The third has nothing to undo, and the count does not go
    // negative, as the single later hide giving 1 shows.
    NSCursor::unhide();
    EXPECT_FALSE(h.backend().cursorHidden);
    NSCursor::hide();
    EXPECT_EQ(NSCursor::hideCount(), 1);
}

TEST(HotKeys, BoundKeysRunTheirCallbackAndHeldOnesAreReported) {
    Harness::UIHarness h;
    const auto ctrlCmd = NSEventModifierFlagControl | NSEventModifierFlagCommand;
    // The backend acts as if another program already holds this combination, so registering it
    // must fail with an error text.
    h.backend().holdByOtherProgram(34, ctrlCmd);
    int magnifier = 0;
    // Caps Lock does not set a hot key apart. A press without it fires this one, and a second
    // registration of the same key with ctrlCmd is refused as a duplicate.
    auto ok = HotKeyBinder::shared().registerHotKey(31, ctrlCmd | NSEventModifierFlagCapsLock, [&] { ++magnifier; });
    auto refused = HotKeyBinder::shared().registerHotKey(34, ctrlCmd, [] {});
    auto twice = HotKeyBinder::shared().registerHotKey(31, ctrlCmd, [] {});
    ASSERT_TRUE(ok.id);
    EXPECT_FALSE(refused.id);
    EXPECT_FALSE(refused.error.empty());
    EXPECT_FALSE(twice.id);
    // Only the exact combination fires; Command alone does not.
    h.pressHotKey(31, ctrlCmd);
    h.pressHotKey(31, NSEventModifierFlagCommand);
    EXPECT_EQ(magnifier, 1);
    // After unregistering, presses no longer fire, and the backend holds no grab.
    HotKeyBinder::shared().unregisterHotKey(*ok.id);
    h.pressHotKey(31, ctrlCmd);
    EXPECT_EQ(magnifier, 1);
    EXPECT_TRUE(h.backend().grabbedHotKeys().empty());
}

TEST(Controls, ButtonsSendOnReleaseInsideAndToggleTheirState) {
    Harness::UIHarness h;
    auto w = window(CGRectMake(0, 0, 200, 100));
    w->orderFront();
    std::vector<long> states;
    auto toggle =
        NSButton::buttonWithTitle("T", [&](NSControl& c) { states.push_back(static_cast<NSButton&>(c).state()); });
    toggle->setButtonType(NSButtonType::pushOnPushOff);
    toggle->setFrame(CGRectMake(10, 10, 50, 30));
    w->contentView()->addSubview(toggle);
    h.clickView(*toggle);
    h.clickView(*toggle);
    // Pressed inside but released at 150,80, outside the button, so there is no toggle and no
    // action.
    h.drag(Harness::UIHarness::centerOnScreen(*toggle), {150, 80});  // released outside: nothing
    EXPECT_EQ(states, (std::vector<long>{NSOnState, NSOffState}));
}

TEST(Controls, TextFieldEditingEndsOnReturnWithDelegateAndAction) {
    Harness::UIHarness h;
    auto w = window(CGRectMake(0, 0, 200, 100), NSNormalWindowLevel, NSWindowStyleMaskTitled);
    w->makeKeyAndOrderFront();
    struct Delegate : NSTextFieldDelegate {
        std::vector<std::string> calls;
        void controlTextDidBeginEditing(NSTextField&) override { calls.push_back("begin"); }
        void controlTextDidEndEditing(NSTextField& f) override { calls.push_back("end " + f.stringValue()); }
    };
    auto d = std::make_shared<Delegate>();
    auto field = NSTextField::textFieldWithString("Untitled");
    field->setFrame(CGRectMake(10, 10, 150, 22));
    field->delegate = d;
    int actions = 0;
    field->action = [&](NSControl&) { ++actions; };
    w->contentView()->addSubview(field);
    // Types into the field and ends with Return. Editing begins and ends once, and the action runs
    // once.
    h.typeIntoField(*field, "Brand Blues");
    EXPECT_EQ(field->stringValue(), "Brand Blues");
    EXPECT_FALSE(field->isEditing());
    EXPECT_EQ(d->calls, (std::vector<std::string>{"begin", "end Brand Blues"}));
    EXPECT_EQ(actions, 1);
}

TEST(Controls, TextFieldSelectsReplacesAndCutsCopiesPastesAsOnTheDesktop) {
    Harness::UIHarness h;
    auto w = window(CGRectMake(0, 0, 300, 100), NSNormalWindowLevel, NSWindowStyleMaskTitled);
    w->makeKeyAndOrderFront();
    auto field = NSTextField::textFieldWithString("3.0");
    field->setFrame(CGRectMake(10, 10, 260, 22));
    w->contentView()->addSubview(field);
    const auto ctrl = NSEventModifierFlagControl;
    // Screen point at x inside the field, at y 11, half of its 22-point height.
    auto at = [&](double x) { return field->convertPointToScreen({x, 11}); };

    // Focused by a click: all selected, typing replaces ("3.0" never becomes "3.05").
    h.clickView(*field);
    // The pair holds the selection's start and end offsets, as the caret {5, 5} at the end of five
    // characters below shows.
    EXPECT_EQ(field->selectedRange(), (std::pair<std::size_t, std::size_t>{0, 3}));
    h.typeText("5");
    EXPECT_EQ(field->stringValue(), "5");
    // A click in the focused field puts the caret; typing goes there.
    field->setStringValue("ab cd");
    h.click(at(200));  // right of the text: the end
    EXPECT_EQ(field->selectedRange(), (std::pair<std::size_t, std::size_t>{5, 5}));
    // The caret moves from 5 to 3, between "ab " and "cd", so X lands there.
    h.pressKey(kVK_LeftArrow);
    h.pressKey(kVK_LeftArrow);
    h.typeText("X");
    EXPECT_EQ(field->stringValue(), "ab Xcd");
    // Ctrl+A selects all; a double click a word; a triple click all again.
    h.pressKey(0, "a", ctrl);
    EXPECT_EQ(field->selectedRange(), (std::pair<std::size_t, std::size_t>{0, 6}));
    h.click(at(200));
    // The first click ends the select-all and leaves a caret. The double click then selects the
    // word under x 8.
    h.doubleClick(at(8));  // in "ab"
    EXPECT_EQ(field->selectedRange(), (std::pair<std::size_t, std::size_t>{0, 2}));
    // Click counts 1, 2 and 3 at the same point; the third selects the whole text.
    for (long n = 1; n <= 3; ++n) h.click(at(8), n);
    EXPECT_EQ(field->selectedRange(), (std::pair<std::size_t, std::size_t>{0, 6}));
    // Shift+Left shrinks it from the caret's end; cut, copy and paste go through the pasteboard.
    h.pressKey(kVK_LeftArrow, "", NSEventModifierFlagShift);
    h.pressKey(kVK_LeftArrow, "", NSEventModifierFlagShift);
    EXPECT_EQ(field->selectedRange(), (std::pair<std::size_t, std::size_t>{0, 4}));
    h.pressKey(7, "x", ctrl);  // cut "ab X"
    EXPECT_EQ(field->stringValue(), "cd");
    EXPECT_EQ(NSPasteboard::generalPasteboard()->stringForType(NSPasteboardTypeString), "ab X");
    // After the cut the caret is at 0. Two Right presses put it after "cd", where the paste goes.
    h.pressKey(kVK_RightArrow);
    h.pressKey(kVK_RightArrow);
    h.pressKey(9, "v", ctrl);
    EXPECT_EQ(field->stringValue(), "cdab X");
    h.pressKey(0, "a", ctrl);
    h.pressKey(8, "c", ctrl);
    // The text that Ctrl+A and Ctrl+C just copied is replaced on the pasteboard by this new
    // string.
    NSPasteboard::generalPasteboard()->clearContents();
    NSPasteboard::generalPasteboard()->setString("line one\nline two\n", NSPasteboardTypeString);
    // Pasting replaces the selected "cdab X". The inner newline becomes a space and the trailing
    // one is dropped.
    h.pressKey(9, "v", ctrl);  // one line in a field
    EXPECT_EQ(field->stringValue(), "line one line two");
    // Backspace erases the selection, else one character; Escape restores the text editing began with.
    h.pressKey(kVK_Delete);
    EXPECT_EQ(field->stringValue(), "line one line tw");
    h.pressKey(kVK_Escape, "\x1b");
    EXPECT_EQ(field->stringValue(), "3.0");
    EXPECT_FALSE(field->isEditing());
}

TEST(Controls, NumberFormatterTable) {
    struct Case {
        std::string format;
        double value;
        std::string text;
    };
    // Among the cases, a value that rounds to zero shows no minus sign, and "#.##" drops the
    // integer zero but keeps two decimals.
    const std::vector<Case> cases = {
        {",0.000", 0, "0.000"}, {",0.000", 1234.5, "1,234.500"}, {",0.000", -0.0004, "0.000"}, {"0", 2.5, "2"},
        {"#.##", 0.5, ".50"},   {",0", 1234567, "1,234,567"},
    };
    for (const auto& c : cases) {
        // A fresh formatter is made for each case, so no format carries over.
        NSNumberFormatter f;
        f.setFormat(c.format);
        EXPECT_EQ(f.stringFromNumber(c.value), c.text) << c.format << " " << c.value;
    }
}

TEST(Animation, ViewAnimationReachesItsEndFrameExactlyAndTellsTheDelegateOnce) {
    Harness::UIHarness h;
    auto w = window(CGRectMake(0, 0, 1440, 280));
    struct Delegate : NSAnimationDelegate {
        int ended = 0;
        void animationDidEnd(NSAnimation&) override { ++ended; }
    };
    auto d = std::make_shared<Delegate>();
    {
        // Moves the window over 0.25 s from 280 points below y 0 up to y 0.
        auto slide = NSViewAnimation::make({{w, nullptr, CGRectMake(0, -280, 1440, 280), CGRectMake(0, 0, 1440, 280)}});
        slide->duration = 0.25;
        slide->delegate = d;
        // The local pointer goes away at the closing brace; the animation keeps itself alive while
        // it runs.
        slide->startAnimation();  // not kept: it keeps itself
    }
    // Starting applies the start frame at once, before any time passes.
    EXPECT_EQ(w->frame(), CGRectMake(0, -280, 1440, 280));
    h.advance(0.125);
    EXPECT_GT(w->frame().minY(), -280);
    EXPECT_LT(w->frame().minY(), 0);
    EXPECT_EQ(d->ended, 0);
    // After the second half the frame is exactly the end frame, and the delegate is told.
    h.advance(0.125);
    EXPECT_EQ(w->frame(), CGRectMake(0, 0, 1440, 280));
    EXPECT_EQ(d->ended, 1);
    // Extra time does not call animationDidEnd again.
    h.advance(1);
    EXPECT_EQ(d->ended, 1);
}

TEST(Animation, AnimatorChangesInAGroupAnimateAndTheCompletionRunsOnce) {
    Harness::UIHarness h;
    auto w = window(CGRectMake(0, 0, 100, 100));
    w->setAlphaValue(0);
    int completions = 0;
    NSAnimationContext::runAnimationGroup(
        [&](NSAnimationContext& ctx) {
            ctx.duration = 0.2;
            w->animator()->setAlphaValue(0.95);
        },
        [&] { ++completions; });
    h.advance(0.1);
    // Halfway through the 0.2 s group, the alpha is half of the way from 0 to 0.95, which is
    // 0.475.
    EXPECT_NEAR(w->alphaValue(), 0.475, 1e-9);
    h.advance(0.1);
    EXPECT_EQ(w->alphaValue(), 0.95);
    EXPECT_EQ(completions, 1);
    // Outside a group the animator animates over the implicit 0.25 s; a zero duration applies at once.
    w->animator()->setAlphaValue(0.45);
    EXPECT_EQ(w->alphaValue(), 0.95);
    h.advance(0.25);
    EXPECT_EQ(w->alphaValue(), 0.45);
    // With a duration of 0 the value is set synchronously, without advancing the clock.
    NSAnimationContext::runAnimationGroup([&](NSAnimationContext& ctx) {
        ctx.duration = 0;
        w->animator()->setAlphaValue(0.2);
    });
    EXPECT_EQ(w->alphaValue(), 0.2);
}

TEST(Animation, ANewAnimationOfTheSamePropertyReplacesTheRunningOne) {
    Harness::UIHarness h;
    auto view = std::make_shared<NSView>(CGRectMake(0, 0, 10, 10));
    int completions = 0;
    NSAnimationContext::runAnimationGroup(
        [&](NSAnimationContext& c) {
            c.duration = 1;
            view->animator()->setFrameOrigin({100, 0});
        },
        [&] { ++completions; });
    h.advance(0.5);
    // A second group animating the same frame origin back to 0 replaces the first, starting from
    // where the view stands.
    NSAnimationContext::runAnimationGroup(
        [&](NSAnimationContext& c) {
            c.duration = 1;
            view->animator()->setFrameOrigin({0, 0});
        },
        [&] { ++completions; });
    h.advance(0.6);
    EXPECT_LT(view->frame().minX(), 50) << "the first no longer pushes it right";
    h.advance(0.4);
    EXPECT_EQ(view->frame().origin, (CGPoint{0, 0}));
    // Both completion blocks run, including the one for the replaced group.
    EXPECT_EQ(completions, 2);
}

TEST(StatusBar, ItemsSitAtTheRightOfTheBarInWindowsOfTheirOwn) {
    Harness::UIHarness h;
    auto& bar = NSStatusBar::systemStatusBar();
    // A variable-length item with an 18 by 18 image comes out 30 wide.
    auto first = bar.statusItemWithLength(NSVariableStatusItemLength);
    first->button()->setImage(NSImage::imageWithSize({18, 18}, false, [](CGRect, auto&) { return true; }));
    auto second = bar.statusItemWithLength(30);
    // Items fill from the right, 8 points from the screen edge. The first sits at 1440 - 8 - 30 =
    // 1402, the next 30 further left at 1372, both at y 876.
    EXPECT_EQ(first->frame(), CGRectMake(1440 - 8 - 30, 876, 30, 24));
    EXPECT_EQ(second->frame(), CGRectMake(1440 - 8 - 30 - 30, 876, 30, 24));
    EXPECT_EQ(first->button()->window()->level(), NSStatusWindowLevel);
    // The bar is the top 24 points of the 900-high screen: 900 - 24 = 876.
    EXPECT_EQ(bar.barFrame(), CGRectMake(0, 876, 1440, 24));
    int actions = 0;
    second->button()->action = [&](NSControl&) { ++actions; };
    // The click goes to the status item's button, whose action runs.
    h.clickStatusItem(second);
    EXPECT_EQ(actions, 1);
}

}  // namespace

namespace {

TEST(Application, HideOrdersWindowsOutAndUnhideBringsThemBackWithDelegateCalls) {
    Harness::UIHarness h;
    struct Delegate : NSApplicationDelegate {
        std::vector<std::string> calls;
        void applicationWillHide() override { calls.push_back("willHide"); }
        void applicationDidHide() override { calls.push_back("didHide"); }
        void applicationWillUnhide() override { calls.push_back("willUnhide"); }
        void applicationDidUnhide() override { calls.push_back("didUnhide"); }
    };
    auto d = std::make_shared<Delegate>();
    h.launch(d);
    auto library = NSWindow::make(CGRectMake(0, 0, 100, 100), NSWindowStyleMaskBorderless);
    library->orderFront();
    auto status = NSStatusBar::systemStatusBar().statusItemWithLength(20);
    // Hiding twice calls willHide and didHide only once, as the expected call list shows.
    h.app().hide();
    h.app().hide();
    EXPECT_TRUE(h.app().isHidden());
    EXPECT_FALSE(library->isVisible());
    EXPECT_TRUE(status->button()->window()->isVisible()) << "the status item stays";
    h.app().unhide();
    EXPECT_TRUE(library->isVisible());
    EXPECT_EQ(d->calls, (std::vector<std::string>{"willHide", "didHide", "willUnhide", "didUnhide"}));
}

}  // namespace

namespace {

TEST(Controllers, ViewsLoadLazilyAndAppearanceCallbacksPairUp) {
    Harness::UIHarness h;
    struct Picker : NSViewController {
        int loads = 0;
        void loadView() override {
            ++loads;
            setView(std::make_shared<NSView>(CGRectMake(0, 0, 110, 130)));
        }
        // The appearance hooks hide and unhide the cursor, so hideCount counts appearances.
        // willAppear and didAppear each add one, and willDisappear removes one.
        void viewWillAppear() override { NSCursor::hide(); }
        void viewDidAppear() override { NSCursor::hide(); }
        void viewWillDisappear() override { NSCursor::unhide(); }
    };
    auto picker = std::make_shared<Picker>();
    EXPECT_FALSE(picker->isViewLoaded());
    // Making the window loads the controller's view, and the content size is taken from that
    // view's 110 by 130 frame.
    auto window = NSWindow::windowWithContentViewController(picker);
    EXPECT_EQ(picker->loads, 1);
    EXPECT_EQ(window->contentRectForFrameRect(window->frame()).size, (CGSize{110, 130}));
    auto controller = NSWindowController::make(window);
    controller->showWindow();
    controller->showWindow();  // already on screen: no second appearance
    EXPECT_EQ(NSCursor::hideCount(), 2);
    // Closing runs viewWillDisappear, which takes the count from 2 to 1.
    window->close();
    NSCursor::unhide();  // the picker's own close unhides once more
    EXPECT_EQ(NSCursor::hideCount(), 0);
    // The view was loaded only once throughout.
    EXPECT_EQ(picker->loads, 1);
}

TEST(Controllers, DismissClosesThePresentedWindow) {
    Harness::UIHarness h;
    auto parent = std::make_shared<NSViewController>();
    auto child = std::make_shared<NSViewController>();
    child->preferredContentSize = {200, 100};
    parent->presentViewControllerAsModalWindow(child);
    // Presenting puts the child's view in a new window, which is visible right away.
    ASSERT_TRUE(child->view()->window());
    auto w = child->view()->window();
    EXPECT_TRUE(w->isVisible());
    // Dismissing orders the window out and removes the child from the parent's presented list.
    child->dismissController();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(parent->presentedViewControllers().empty());
}

TEST(Windows, FullScreenTakesTheScreenAndComesBackWithDelegateCalls) {
    Harness::UIHarness h;
    struct Delegate : NSWindowDelegate {
        std::vector<std::string> calls;
        void windowWillEnterFullScreen(NSWindow&) override { calls.push_back("willEnter"); }
        void windowDidEnterFullScreen(NSWindow&) override { calls.push_back("didEnter"); }
        void windowWillExitFullScreen(NSWindow&) override { calls.push_back("willExit"); }
        void windowDidExitFullScreen(NSWindow&) override { calls.push_back("didExit"); }
    };
    auto d = std::make_shared<Delegate>();
    auto w = NSWindow::make(CGRectMake(100, 100, 300, 200), NSWindowStyleMaskTitled | NSWindowStyleMaskResizable);
    w->delegate = d;
    w->makeKeyAndOrderFront();
    CGRect before = w->frame();
    // Entering full screen takes the whole 1440 by 900 screen; toggling again restores the frame
    // saved before.
    w->toggleFullScreen();
    EXPECT_TRUE(w->isFullScreen());
    EXPECT_EQ(w->frame(), CGRectMake(0, 0, 1440, 900));
    w->toggleFullScreen();
    EXPECT_EQ(w->frame(), before);
    EXPECT_EQ(d->calls, (std::vector<std::string>{"willEnter", "didEnter", "willExit", "didExit"}));
    // This is the close button of the title bar. A hidden one ignores clicks, and a shown one
    // closes the window.
    auto close = w->standardWindowButton(NSWindowButton::close);
    ASSERT_TRUE(close);
    close->setHidden(true);
    h.clickView(*close);
    EXPECT_TRUE(w->isVisible()) << "a hidden button takes no click";
    close->setHidden(false);
    h.clickView(*close);
    EXPECT_TRUE(w->isClosed());
}

TEST(ContextMenus, RightClickOpensTheViewsMenuAtThePointer) {
    Harness::UIHarness h;
    auto w = NSWindow::make(CGRectMake(100, 100, 300, 200), NSWindowStyleMaskBorderless);
    auto view = std::make_shared<NSView>(CGRectMake(10, 10, 100, 40));
    w->contentView()->addSubview(view);
    w->orderFront();
    std::vector<std::string> chosen;
    view->menu = NSMenu::make("Menu");
    // The empty string is the item's key equivalent.
    view->menu->addItemWithTitle(
        "Rename", [&](NSMenuItem& i) { chosen.push_back(i.title); }, "");
    view->menu->addItemWithTitle(
        "Delete", [&](NSMenuItem& i) { chosen.push_back(i.title); }, "");
    h.rightClickView(*view);
    ASSERT_TRUE(view->menu->isOpen());
    auto mw = view->menu->menuWindow();
    // The menu's top-left corner is at the pointer. The window origin 100,100 plus the view's
    // centre 60,30 gives 160,130.
    EXPECT_EQ(mw->frame().minX(), 160);
    EXPECT_EQ(mw->frame().maxY(), 130);
    // Choosing by title runs that item's block with the item itself.
    h.chooseMenuItem({"Delete"});
    EXPECT_EQ(chosen, std::vector<std::string>{"Delete"});
}

}  // namespace

namespace {

TEST(HotKeys, ShortcutTextsAreWrittenTheLinuxWay) {
    struct Case {
        std::uint16_t key;
        NSEventModifierFlags mods;
        std::string keyText, modsText, whole;
    };
    // The table maps Control to Ctrl, Command to Super and Option to Alt; Caps Lock is left out of
    // the text.
    const auto ctrl = NSEventModifierFlagControl, cmd = NSEventModifierFlagCommand;
    // Key 255 has no name here, so its key text is empty and the whole shortcut text is the
    // modifiers alone.
    const std::vector<Case> cases = {
        {31, ctrl | cmd, "O", "Ctrl+Super+", "Ctrl+Super+O"},
        {34, ctrl | cmd, "I", "Ctrl+Super+", "Ctrl+Super+I"},
        {45, ctrl, "N", "Ctrl+", "Ctrl+N"},
        {43, ctrl, ",", "Ctrl+", "Ctrl+,"},
        {12, ctrl, "Q", "Ctrl+", "Ctrl+Q"},
        {18, NSEventModifierFlagShift | NSEventModifierFlagOption | cmd, "1", "Alt+Shift+Super+", "Alt+Shift+Super+1"},
        {kVK_Escape, 0, "Esc", "", "Esc"},
        {126, NSEventModifierFlagShift, "Up", "Shift+", "Shift+Up"},
        {96, NSEventModifierFlagCapsLock, "F5", "", "F5"},
        {255, cmd, "", "Super+", "Super+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keyCodeString(c.key), c.keyText) << c.key;
        EXPECT_EQ(modifierFlagsString(c.mods), c.modsText) << c.key;
        EXPECT_EQ(shortcutText(c.mods, keyCodeString(c.key)), c.whole) << c.key;
    }
    // The panel's menu protocol gets the same modifiers under its own names.
    EXPECT_EQ(modifierKeyNames(ctrl | cmd), (std::vector<std::string>{"Control", "Super"}));
    // A menu's own key equivalent is Control's, so "Ctrl+N" is what it answers to.
    auto menu = NSMenu::make("m");
    menu->addItem(NSMenuItem::make(
        "New", [](NSMenuItem&) {}, "n"));
    // The same event is tried with Command, then with Control; only Control matches the item's
    // "n".
    NSEvent super;
    super.charactersIgnoringModifiers = "n";
    super.modifierFlags = cmd;
    EXPECT_FALSE(menu->performKeyEquivalent(super));
    NSEvent control = super;
    control.modifierFlags = ctrl;
    EXPECT_TRUE(menu->performKeyEquivalent(control));
}

}  // namespace
