// Living with a window manager and several monitors: a moved window's
// controls, window properties, closing, and screens less the panels on each.
#include "Platform/X11/X11DisplayFixture.h"

#include "Platform/AppKit/NSControls.h"

namespace x11test {
namespace {

TEST_F(X11Display, UnderAWindowManagerAClickOnAControlOfAMovedWindowReachesIt) {
    if (!programAvailable("openbox") || !programAvailable("xdotool")) GTEST_SKIP() << "openbox or xdotool missing";
    std::unique_ptr<Child> openbox;
    if (!backend->windowManagerRunning())
        openbox = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"});
    ASSERT_TRUE(waitFor([&] { return backend->windowManagerRunning(); }));
    // A manager announces itself before it has finished starting, and a map
    // request that comes meanwhile can go unanswered: a window of the test's
    // own is framed first, mapped again until it is.
    if (openbox) {
        const xcb_window_t probe = xcb_generate_id(other);
        xcb_create_window(other, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        bool framed = false;
        for (int attempt = 0; attempt < 10 && !framed; ++attempt) {
            xcb_map_window(other, probe);
            xcb_flush(other);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (!framed && std::chrono::steady_clock::now() < until) {
                Foundation::RunLoop::main().runFor(0.005);
                auto* t = xcb_query_tree_reply(other, xcb_query_tree(other, probe), nullptr);
                framed = t && t->parent != screen->root;
                std::free(t);
            }
        }
        xcb_destroy_window(other, probe);
        xcb_flush(other);
        ASSERT_TRUE(framed) << "openbox never framed a window";
    }
    const double H = screen->height_in_pixels;

    auto w = NSWindow::make(CGRectMake(200, 300, 320, 200), NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
    w->title = "Préférences";
    w->releasedWhenClosed = false;
    int presses = 0;
    auto button = NSView::make<NSButton>(CGRectMake(150, 40, 100, 40));
    button->action = [&](NSControl&) { ++presses; };
    w->contentView()->addSubview(button);
    w->orderFront();
    windows.push_back(w);

    xcb_window_t id = 0;
    auto managed = [&] {
        id = backend->xWindowFor(w->windowNumber());
        if (!id) return false;
        auto* t = xcb_query_tree_reply(other, xcb_query_tree(other, id), nullptr);
        const bool framed = t && t->parent != screen->root;
        std::free(t);
        return framed;
    };
    ASSERT_TRUE(waitFor(managed));
    // The manager draws the title bar: our window is the content alone, with the hints it reads.
    EXPECT_EQ(w->frame().height(), 200 + 22);
    EXPECT_EQ(placeOf(other, id, screen->root).height, 200);
    EXPECT_EQ(propertyText(other, id, XCB_ATOM_WM_CLASS), std::string("vexil\0Vexil\0", 12));
    EXPECT_EQ(propertyText(other, id, atomOf(other, "_NET_WM_NAME")), "Préférences");
    const std::string type = propertyText(other, id, atomOf(other, "_NET_WM_WINDOW_TYPE"));
    const xcb_atom_t normal = atomOf(other, "_NET_WM_WINDOW_TYPE_NORMAL");
    EXPECT_EQ(type, std::string(reinterpret_cast<const char*>(&normal), 4));

    // The manager moves it (as a user dragging its title bar would): the model follows.
    Child move({"xdotool", "windowmove", "--sync", std::to_string(id), "611", "333"});
    RootPlace real;
    ASSERT_TRUE(waitFor([&] {
        real = placeOf(other, id, screen->root);
        return move.finished() && real.x != 200 && w->frame().minX() == real.x &&
               w->frame().minY() == H - real.y - real.height;
    })) << real.x
        << "," << real.y << " model " << w->frame().minX() << "," << w->frame().minY();
    EXPECT_EQ(w->frame().height(), real.height + 22);

    // A click on the button where it really is reaches it.
    const int cx = real.x + 200, cy = real.y + real.height - 60;
    Child click({"xdotool", "mousemove", "--sync", std::to_string(cx), std::to_string(cy), "click", "1"});
    EXPECT_TRUE(waitFor([&] { return click.finished() && presses == 1; })) << presses;

    // The manager's close button asks through WM_DELETE_WINDOW.
    xcb_client_message_event_t m{};
    m.response_type = XCB_CLIENT_MESSAGE;
    m.format = 32;
    m.window = id;
    m.type = atomOf(other, "WM_PROTOCOLS");
    m.data.data32[0] = atomOf(other, "WM_DELETE_WINDOW");
    xcb_send_event(other, 0, id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
    EXPECT_TRUE(waitFor([&] { return !w->isVisible(); }));
    if (openbox) {
        openbox.reset();
        EXPECT_TRUE(waitFor([&] { return !backend->windowManagerRunning(); }));
    }
}

TEST_F(X11Display, ScreensAreTheMonitorsLessThePanelsOnEach) {
    if (!programAvailable("xrandr") || !programAvailable("xdotool")) GTEST_SKIP() << "xrandr or xdotool missing";
    const int W = screen->width_in_pixels, H = screen->height_in_pixels;
    const std::string half = std::to_string(W / 2);
    // The left one takes the output's place (its own monitor steps aside), as a user splitting a wide screen does.
    Child list({"xrandr", "--listmonitors"});
    ASSERT_TRUE(waitFor([&] { return list.finished(); }));
    const std::string firstLine = list.output.substr(0, list.output.find('\n', list.output.find('\n') + 1));
    const std::string output = firstLine.substr(firstLine.find_last_of(' ') + 1);
    // Whatever happens below, the display gets its own monitors back for the tests that follow.
    struct Undo {
        X11Display* test;
        ~Undo() {
            Child left({"xrandr", "--delmonitor", "vexil-left"});
            Child right({"xrandr", "--delmonitor", "vexil-right"});
            test->waitForAnswer([&] { return left.finished() && right.finished() && NSScreen::screens().size() == 1; });
        }
    } undo{this};
    Child left({"xrandr", "--setmonitor", "vexil-left", half + "/1x" + std::to_string(H) + "/1+0+0", output});
    ASSERT_TRUE(waitFor([&] { return left.finished(); }));
    Child right(
        {"xrandr", "--setmonitor", "vexil-right", half + "/1x" + std::to_string(H) + "/1+" + half + "+0", "none"});
    ASSERT_TRUE(waitFor([&] { return right.finished(); }));
    ASSERT_TRUE(waitFor([&] { return NSScreen::screens().size() == 2; })) << NSScreen::screens().size();

    // A panel 30 high along the bottom of the right monitor only.
    const xcb_window_t panel = xcb_generate_id(other);
    const std::uint32_t values[] = {1};
    xcb_create_window(other, XCB_COPY_FROM_PARENT, panel, screen->root, W / 2, H - 30, W / 2, 30, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
    const std::uint32_t strut[] = {
        0, 0, 0, 30, 0, 0, 0, 0, 0, 0, static_cast<std::uint32_t>(W / 2), static_cast<std::uint32_t>(W - 1)};
    xcb_change_property(other, XCB_PROP_MODE_REPLACE, panel, atomOf(other, "_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL,
                        32, 12, strut);
    xcb_map_window(other, panel);
    ASSERT_TRUE(waitFor([&] {
        auto s = NSScreen::screens();
        return s.size() == 2 && s[1]->visibleFrame().minY() == 30;
    }));
    auto screens = NSScreen::screens();
    EXPECT_EQ(screens[0]->frame(), CGRectMake(0, 0, W / 2, H));
    EXPECT_EQ(screens[1]->frame(), CGRectMake(W / 2, 0, W / 2, H));
    EXPECT_EQ(screens[0]->visibleFrame(), screens[0]->frame());  // no bar of ours, no panel there
    EXPECT_EQ(screens[1]->visibleFrame(), CGRectMake(W / 2, 30, W / 2, H - 30));

    // Without a status item on a panel, the main screen is the pointer's.
    for (const int x : {W / 4, 3 * W / 4}) {
        Child pointer({"xdotool", "mousemove", "--sync", std::to_string(x), "100"});
        ASSERT_TRUE(waitFor([&] { return pointer.finished(); }));
        EXPECT_EQ(NSScreen::mainScreen()->frame().minX(), x < W / 2 ? 0 : W / 2);
    }
    xcb_destroy_window(other, panel);
}

}  // namespace
}  // namespace x11test
