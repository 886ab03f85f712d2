// Against a real X server: windows, picking and the magnifier, the pointer and
// keys while the cursor is hidden, global monitors, hot keys and the
// clipboard. Each case waits for a condition with a bounded timeout, never a
// fixed sleep.
#include "Platform/X11/X11DisplayFixture.h"

#include <xcb/xcb_keysyms.h>

#include "Platform/AppKit/NSEvent.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSPasteboard.h"
#include "Platform/AppKit/NSScrollView.h"

namespace x11test {
namespace {

// Shows a 60x40 window at model (100, 200) with the components 1, 0, 0, then checks both where X
// placed it and that it reads back as 0xff0000.
TEST_F(X11Display, WindowMapsAtTheModelsPositionWithTheModelsPixels) {
    // The screen height flips the model's upward y into X's downward y for every check below.
    const double H = screen->height_in_pixels;
    auto w = show(CGRectMake(100, 200, 60, 40), 1, 0, 0);
    // X's y runs down from the top: the window's top edge is at H - (200 + 40).
    ASSERT_TRUE(waitFor([&] {
        // xWindowFor gives 0 until the backend has made the X window, so the condition stays false
        // and waitFor tries again.
        const xcb_window_t id = backend->xWindowFor(w->windowNumber());
        if (!id) return false;
        // The position is read through the test's other connection, so it is the server's answer
        // and not the backend's own record.
        auto* t =
            xcb_translate_coordinates_reply(other, xcb_translate_coordinates(other, id, screen->root, 0, 0), nullptr);
        // On a 1080-pixel-high screen, the top edge must be at y = 1080 - 240 = 840.
        const bool placed = t && t->dst_x == 100 && t->dst_y == H - 240;
        std::free(t);
        if (!placed) return false;
        // A second argument of 0 leaves no window out of the capture, unlike the magnifier test
        // below.
        auto img = backend->captureScreen(CGRectMake(100, H - 240, 60, 40), 0);
        // Pixels (0, 0) and (59, 39) are the first and last of the 60x40 capture, so both corners
        // must be red.
        return img && rgb(img->pixel(0, 0)) == 0xff0000 && rgb(img->pixel(59, 39)) == 0xff0000;
    }));
}

// A full-screen pattern with a known colour per pixel lets every captured pixel be checked against
// patternAt.
TEST_F(X11Display, PickOverAPatternGivesTheExactPixelAtTheEdgesToo) {
    const int W = screen->width_in_pixels, H = screen->height_in_pixels;
    const xcb_window_t pattern = showPattern();
    // The edge captures start only after one interior pixel already matches, so the pattern is
    // surely drawn.
    ASSERT_TRUE(waitFor([&] {
        auto img = backend->captureScreen(CGRectMake(300, 200, 1, 1), 0);
        return img && rgb(img->pixel(0, 0)) == patternAt(300, 200);
    }));
    struct Corner {
        int x, y;
    };
    // The four screen corners put most of each 11x11 region off screen; the interior point checks
    // the plain case.
    for (const Corner c : {Corner{0, 0}, Corner{W - 1, 0}, Corner{0, H - 1}, Corner{W - 1, H - 1}, Corner{517, 333}}) {
        // An 11x11 region centred on the pixel: the off-screen part is padded with black.
        auto img = backend->captureScreen(CGRectMake(c.x - 5, c.y - 5, 11, 11), 0);
        ASSERT_TRUE(img);
        // Index (5, 5) is the centre of the region, the pixel at the corner itself.
        EXPECT_EQ(rgb(img->pixel(5, 5)), patternAt(c.x, c.y)) << c.x << "," << c.y;
        for (int dy = -5; dy <= 5; ++dy)
            for (int dx = -5; dx <= 5; ++dx) {
                const int x = c.x + dx, y = c.y + dy;
                // For the corner (0, 0), dx = -5 gives x = -5, which is off screen, so the
                // expected value there is 0.
                const bool on = x >= 0 && y >= 0 && x < W && y < H;
                ASSERT_EQ(rgb(img->pixel(dx + 5, dy + 5)), on ? patternAt(x, y) : 0u) << x << "," << y;
            }
    }
    // The pattern window belongs to the other connection, so the test destroys it itself.
    xcb_destroy_window(other, pattern);
}

// A magenta window drawn over the pattern must not show in a capture that names it as the window
// to leave out.
TEST_F(X11Display, TheMagnifierNeverReadsItself) {
    const double H = screen->height_in_pixels;
    const xcb_window_t pattern = showPattern();
    ASSERT_TRUE(waitFor([&] {
        auto img = backend->captureScreen(CGRectMake(150, 150, 1, 1), 0);
        return img && rgb(img->pixel(0, 0)) == patternAt(150, 150);
    }));
    // A magenta window right over the point read: model y up, so its X top is H - 250.
    auto magnifier = show(CGRectMake(100, H - 250, 100, 100), 1, 0, 1);
    // Its X span is x 100 to 200 and y 150 to 250, so X point (150, 200) lies inside it and
    // magenta there proves it is drawn.
    ASSERT_TRUE(waitFor([&] {
        auto img = backend->captureScreen(CGRectMake(150, 200, 1, 1), 0);
        return img && rgb(img->pixel(0, 0)) == 0xff00ff;  // it is on screen
    }));
    // The 11x11 region from (145, 195) lies wholly under the magnifier, so any magenta pixel would
    // mean it was read.
    auto img = backend->captureScreen(CGRectMake(145, 195, 11, 11), magnifier->windowNumber());
    ASSERT_TRUE(img);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 11; ++x) ASSERT_EQ(rgb(img->pixel(x, y)), patternAt(145 + x, 195 + y));
    xcb_destroy_window(other, pattern);
}

// Hiding the cursor must grab the pointer, so moves and key presses reach us wherever the pointer
// is.
TEST_F(X11Display, WhileTheCursorIsHiddenPointerAndKeysComeToUsWherever) {
    if (!programAvailable("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    const double H = screen->height_in_pixels;
    std::vector<std::uint16_t> keys;
    // The monitor returns each event unchanged, so recording keys does not swallow them.
    auto monitor =
        NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMaskKeyDown, [&](const std::shared_ptr<NSEvent>& e) {
            keys.push_back(e->keyCode);
            return e;
        });
    NSApplication::shared().activateIgnoringOtherApps(true);  // as the picker does
    NSCursor::hide();
    // pointerGrabbed reports the backend's grab, which hiding the cursor is expected to take.
    EXPECT_TRUE(backend->pointerGrabbed());
    Child move({"xdotool", "mousemove", "321", "123"});
    // xdotool's X point (321, 123) must come back as model (321, H - 123).
    ASSERT_TRUE(waitFor([&] { return NSEvent::mouseLocation() == CGPoint{321, H - 123}; }));
    Child escape({"xdotool", "key", "Escape"});
    // The last recorded key code must be 53 once the Escape press arrives.
    EXPECT_TRUE(waitFor([&] { return !keys.empty() && keys.back() == 53; }));
    NSCursor::unhide();
    // Unhiding must release the grab taken by hide.
    EXPECT_FALSE(backend->pointerGrabbed());
    NSEvent::removeMonitor(monitor);
    // Both children are waited for so no xdotool process outlives the test.
    EXPECT_TRUE(waitFor([&] { return move.finished() && escape.finished(); }));
}

TEST_F(X11Display, AClickOverAnotherProgramReachesTheGlobalMonitors) {
    if (!programAvailable("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    const double H = screen->height_in_pixels;
    std::vector<CGPoint> clicks;
    auto monitor = NSEvent::addGlobalMonitorForEventsMatchingMask(
        NSEventMaskLeftMouseDown, [&](const NSEvent&) { clicks.push_back(NSEvent::mouseLocation()); });
    backend->processPendingEvents();
    Child click({"xdotool", "mousemove", "40", "60", "click", "1"});
    EXPECT_TRUE(waitFor([&] { return !clicks.empty(); }));
    // The guard keeps back() off an empty vector when the wait above timed out.
    if (!clicks.empty()) {
        // X point (40, 60) is model (40, H - 60).
        EXPECT_EQ(clicks.back(), (CGPoint{40, H - 60}));
    }
    NSEvent::removeMonitor(monitor);
    EXPECT_TRUE(waitFor([&] { return click.finished(); }));
}

// Our windows take the pointer through XInput 2: a wheel click (xdotool's
// device has no scroll axes) arrives once and scrolls one step, and a click
// still arrives as one press.
TEST_F(X11Display, AWheelClickScrollsOneStepAndAClickArrivesOnce) {
    if (!programAvailable("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    const double H = screen->height_in_pixels;
    // In X the window spans 100 to 300 on both axes, so the pointer at (200, 200) lands in its
    // middle.
    auto w = show(CGRectMake(100, H - 300, 200, 200), 1, 1, 1);
    auto scroll = std::make_shared<NSScrollView>(CGRectMake(0, 0, 200, 200));
    scroll->setDocumentView(std::make_shared<NSView>(CGRectMake(0, 0, 200, 2000)));
    scroll->verticalLineScroll = 40;
    // A 2000-high document seen from y = 1000 leaves room to scroll both ways, 40 per line.
    scroll->contentView()->scrollToPoint({0, 1000});
    w->contentView()->addSubview(scroll);
    int presses = 0;
    auto monitor =
        NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMaskLeftMouseDown, [&](const std::shared_ptr<NSEvent>& e) {
            ++presses;
            return e;
        });
    ASSERT_TRUE(waitFor([&] { return backend->xWindowFor(w->windowNumber()) != 0; }));
    auto y = [&] { return scroll->documentVisibleRect().origin.y; };
    // One wheel-down click (button 5) must move the visible origin by one line: 1000 - 40 = 960.
    Child down({"xdotool", "mousemove", "--sync", "200", "200", "click", "5"});
    EXPECT_TRUE(waitFor([&] { return down.finished() && y() != 1000; }));
    EXPECT_DOUBLE_EQ(y(), 960);
    // Three wheel-up clicks (button 4) from 960 give 960 + 3 * 40 = 1080; a doubled delivery would
    // overshoot.
    Child up({"xdotool", "click", "--repeat", "3", "4"});
    EXPECT_TRUE(waitFor([&] { return up.finished() && y() == 1080; })) << y();
    Child click({"xdotool", "click", "1"});
    EXPECT_TRUE(waitFor([&] { return click.finished() && presses > 0; }));
    // Events still queued are handled before counting, so a duplicated press would show as 2.
    backend->processPendingEvents();
    EXPECT_EQ(presses, 1);
    // The left click must not scroll.
    EXPECT_DOUBLE_EQ(y(), 1080);
    NSEvent::removeMonitor(monitor);
}

// Control plus Command must be grabbed as Control plus Super, the keys xdotool presses.
TEST_F(X11Display, AHotKeySentByXdotoolReachesTheBinder) {
    if (!programAvailable("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    int pressed = 0;
    const auto mods = NSEventModifierFlagControl | NSEventModifierFlagCommand;
    auto result = HotKeyBinder::shared().registerHotKey(31, mods, [&] { ++pressed; });
    // A zero id means the registration failed, and error carries the reason.
    ASSERT_TRUE(result.id) << result.error;
    Child xdotool({"xdotool", "key", "ctrl+super+o"});
    ASSERT_TRUE(waitFor([&] { return pressed == 1; }));
    EXPECT_TRUE(waitFor([&] { return xdotool.finished(); }));
    // With NumLock on too (a Lock variant of the grab).
    Child withNumLock({"xdotool", "keydown", "Num_Lock", "keyup", "Num_Lock", "key", "ctrl+super+o", "keydown",
                       "Num_Lock", "keyup", "Num_Lock"});
    // The second press counts only if the grab also covers the NumLock modifier.
    EXPECT_TRUE(waitFor([&] { return pressed == 2; }));
    EXPECT_TRUE(waitFor([&] { return withNumLock.finished(); }));
}

// After xmodmap swaps the keys of o and p, the hot key must follow o to its new key code.
TEST_F(X11Display, AfterAKeyboardMappingChangeTheHotKeyIsGrabbedOnItsNewKey) {
    if (!programAvailable("xdotool") || !programAvailable("xmodmap")) GTEST_SKIP() << "xdotool or xmodmap missing";
    // The key codes are read before the swap; index 0 is the first code found for each symbol.
    xcb_key_symbols_t* syms = xcb_key_symbols_alloc(other);
    xcb_keycode_t* o = xcb_key_symbols_get_keycode(syms, 'o');
    xcb_keycode_t* p = xcb_key_symbols_get_keycode(syms, 'p');
    ASSERT_TRUE(o && p);
    const int oldO = o[0], oldP = p[0];
    // The key code lists are heap-allocated and released with free.
    std::free(o);
    std::free(p);
    xcb_key_symbols_free(syms);
    int pressed = 0;
    auto result = HotKeyBinder::shared().registerHotKey(31, NSEventModifierFlagControl | NSEventModifierFlagCommand,
                                                        [&] { ++pressed; });
    ASSERT_TRUE(result.id) << result.error;
    // A new layout: "o" and "p" change places, as between US and Dvorak keys move.
    auto mapping = [](int oKey, int pKey) {
        return "xmodmap -e 'keycode " + std::to_string(oKey) + " = o O' -e 'keycode " + std::to_string(pKey) +
               " = p P'";
    };
    // Key oldP now produces o and oldO produces p.
    ASSERT_EQ(std::system(mapping(oldP, oldO).c_str()), 0);
    // The destructor runs on every exit, including an ASSERT's early return, so the layout is put
    // back.
    struct Restore {
        std::string command;
        // A failed restore leaves only the test's own X server changed.
        ~Restore() { [[maybe_unused]] const int rc = std::system(command.c_str()); }
    } restore{mapping(oldO, oldP)};
    // The new "o" is the shortcut; the old key, "p" now, is none (its press,
    // sent between two of "o", would count a third).
    Child first({"xdotool", "key", "ctrl+super+o"});
    ASSERT_TRUE(waitFor([&] { return pressed == 1; }));
    EXPECT_TRUE(waitFor([&] { return first.finished(); }));
    // p comes before o, so a still-grabbed old key would be counted ahead of the new one.
    Child next({"xdotool", "key", "ctrl+super+p", "ctrl+super+o"});
    ASSERT_TRUE(waitFor([&] { return pressed >= 2; }));
    EXPECT_TRUE(waitFor([&] { return next.finished(); }));
    // Once xdotool has finished, exactly two presses prove the p press was not counted.
    EXPECT_EQ(pressed, 2);
}

// With Control plus Mod4 plus i grabbed on the root by the other connection, the binder must
// report failure rather than a silent success.
TEST_F(X11Display, AHotKeyAnotherProgramHoldsIsReported) {
    xcb_key_symbols_t* syms = xcb_key_symbols_alloc(other);
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, 'i');
    ASSERT_TRUE(codes);
    const std::uint16_t controlSuper = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4;
    // The checked request returns an error only if the grab itself failed, which would void the
    // test.
    xcb_generic_error_t* e = xcb_request_check(
        other,
        xcb_grab_key_checked(other, 1, screen->root, controlSuper, codes[0], XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    ASSERT_EQ(e, nullptr);
    auto result =
        HotKeyBinder::shared().registerHotKey(34, NSEventModifierFlagControl | NSEventModifierFlagCommand, [] {});
    EXPECT_FALSE(result.id);
    EXPECT_FALSE(result.error.empty());
    // Another combination is still had.
    auto free =
        HotKeyBinder::shared().registerHotKey(34, NSEventModifierFlagControl | NSEventModifierFlagOption, [] {});
    EXPECT_TRUE(free.id) << free.error;
    // The grab is released so later tests can register the same keys.
    xcb_ungrab_key(other, codes[0], screen->root, controlSuper);
    std::free(codes);
    xcb_key_symbols_free(syms);
}

// Text set on the general pasteboard must be served to xclip through the clipboard selection.
TEST_F(X11Display, TextCopiedByVexilIsReadByXclip) {
    if (!programAvailable("xclip")) GTEST_SKIP() << "xclip is not installed";
    NSPasteboard::generalPasteboard()->clearContents();
    NSPasteboard::generalPasteboard()->setString("#1E90FF ünïcode", NSPasteboardTypeString);
    // Asking for UTF8_STRING must return the non-ASCII characters byte for byte.
    Child xclip({"xclip", "-o", "-selection", "clipboard", "-target", "UTF8_STRING"});
    ASSERT_TRUE(waitFor([&] { return xclip.finished(); }));
    EXPECT_EQ(xclip.output, "#1E90FF ünïcode");
    // The TARGETS list must name UTF8_STRING so other programs can discover it.
    Child targets({"xclip", "-o", "-selection", "clipboard", "-target", "TARGETS"});
    ASSERT_TRUE(waitFor([&] { return targets.finished(); }));
    EXPECT_NE(targets.output.find("UTF8_STRING"), std::string::npos);
}

// With -loops 1, xclip serves one request and exits.
TEST_F(X11Display, TextCopiedByXclipReachesThePasteboard) {
    if (!programAvailable("xclip")) GTEST_SKIP() << "xclip is not installed";
    auto pb = NSPasteboard::generalPasteboard();
    const long before = pb->changeCount();
    Child xclip({"xclip", "-i", "-quiet", "-loops", "1", "-selection", "clipboard"}, "rgb(12, 34, 56)");
    // changeCount rising past the value read before shows the pasteboard noticed the new owner.
    ASSERT_TRUE(waitFor([&] { return pb->changeCount() > before; }));
    EXPECT_EQ(pb->stringForType(NSPasteboardTypeString), "rgb(12, 34, 56)");
}

}  // namespace
}  // namespace x11test
