// Picking and the shortcuts as a person meets them on a real X server under
// a reparenting window manager (openbox), with raw input on as in real use
// (the application's global click monitor): a pick started by the shortcut
// with the pointer left still where the person aimed, a pick over our own
// editor's swatch, the recorder taking a new shortcut by a click and keys,
// and a shortcut another program holds shown as taken. The pointer is put
// with xdotool before the shortcut and never moved after it. Each step waits
// for a condition with a bounded timeout.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/AppKit/HeadlessBackend.h"
#include "Platform/AppKit/HotKeys.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSColor.h"
#include "Platform/AppKit/NSEvent.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/CoreGraphics/Drawing.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/X11/X11Backend.h"
#include "picker/Picker/Magnifier.h"
#include "picker/Shell/Preferences.h"
#include "picker/Shell/ZNLShortcutController.h"
#include "picker/Views/Editor/ZNLColorChooserViewController.h"
#include "support/PatternWindow.h"
#include "support/XProperties.h"
#include "support/TestEnvironment.h"

using namespace AppKit;

namespace {

using vexil::test::programAvailable;

constexpr std::uint32_t kBlue = 0x80;
// Red is x mod 256, green y mod 256.
std::uint32_t patternAt(int x, int y) {
    return (static_cast<std::uint32_t>(x & 0xff) << 16) | (static_cast<std::uint32_t>(y & 0xff) << 8) | kBlue;
}

struct Program {
    pid_t pid = -1;
    explicit Program(std::vector<std::string> argv) {
        pid = fork();
        if (pid == 0) {
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Program() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct Picks : ZNLMousePointerDelegate {
    std::vector<std::uint32_t> colors;
    void didPickColor(ZNLMousePointer&, const NSColorRef& c) override {
        auto v = [](double d) { return static_cast<std::uint32_t>(std::lround(d * 255)); };
        colors.push_back((v(c->redComponent()) << 16) | (v(c->greenComponent()) << 8) | v(c->blueComponent()));
    }
};

struct NoOwner : ZNLColorChooserDelegate {
    void colorChooserDidCancel(ZNLColorChooserViewController& editor) override { editor.closeWindow(); }
    void colorChooserDidSave(const NSColorRef&, const std::string&, ZNLColorChooserViewController& editor) override {
        editor.closeWindow();
    }
};

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

Foundation::UserDefaults& defaults() { return Foundation::UserDefaults::standard(); }

constexpr NSEventModifierFlags kCtrlSuper = ZNLShortcutController::kDefaultModifiers;

class UnderOpenbox : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY") && !keeper) keeper = xcb_connect(nullptr, nullptr);
    }
    static inline xcb_connection_t* keeper = nullptr;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        if (!programAvailable("openbox") || !programAvailable("xdotool")) GTEST_SKIP() << "openbox or xdotool missing";
        other = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(other));
        screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
        if (managerRunning()) GTEST_SKIP() << "a window manager runs on this display";
        // A manager that ended leaves its work area on the root: gone, so the new one's is waited for.
        xcb_delete_property(other, screen->root, atom("_NET_WORKAREA"));
        manager = std::make_unique<Program>(std::vector<std::string>{"openbox", "--sm-disable"});
        // Settled once it has published the work area: a window mapped earlier may be taken over half drawn.
        ASSERT_TRUE(waitFor([&] { return managerRunning() && hasProperty(screen->root, "_NET_WORKAREA"); }));
        // Another program's window over the desktop, below every managed one (the manager keeps
        // its frames among its own windows: an unmanaged one above them would hide our editor).
        const xcb_window_t pattern = vexil::test::showPatternWindow(other, screen, patternAt, 0, true);
        const std::uint32_t below[] = {XCB_STACK_MODE_BELOW};
        xcb_configure_window(other, pattern, XCB_CONFIG_WINDOW_STACK_MODE, below);
        std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
        NSApplication::resetForTests();
        HotKeyBinder::shared().resetForTests();
        MASShortcutBinder::shared().resetForTests();
        std::string error;
        backend = X11Display::X11Backend::open("", &error);
        ASSERT_TRUE(backend) << error;
        setDisplayBackend(backend);
        // As the application does from its start: a global click monitor, so raw input is on.
        outsideClicks = NSEvent::addGlobalMonitorForEventsMatchingMask(
            NSEventMaskLeftMouseDown | NSEventMaskRightMouseDown, [this](const NSEvent&) { ++outsideClickCount; });
        for (const char* key :
             {"magnifierShortcut", "libraryShortcut", "magnifierShortcutEnabled", "libraryShortcutEnabled"})
            defaults().removeObjectForKey(key);
    }
    void TearDown() override {
        if (picker) picker->close();
        picker.reset();
        if (outsideClicks) NSEvent::removeMonitor(outsideClicks);
        ZNLShortcutController::shared().resetForTests();
        MASShortcutBinder::shared().resetForTests();
        HotKeyBinder::shared().resetForTests();
        for (auto& w : windows) w->close();
        windows.clear();
        for (auto& p : producers) p->close();
        producers.clear();
        if (backend) {
            setDisplayBackend(std::make_shared<HeadlessBackend>());
            backend.reset();
        }
        manager.reset();
        if (other) xcb_disconnect(other);
    }

    bool waitFor(const std::function<bool()>& done, double seconds = 5) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (true) {
            Foundation::RunLoop::main().runFor(0.005);
            while (auto* e = xcb_poll_for_event(other)) std::free(e);
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
        }
    }
    // Lets the loop run for a moment: for a check that nothing (more) happens.
    void settle() {
        waitFor([] { return false; }, 0.3);
    }
    xcb_atom_t atom(const char* name) { return vexil::test::xAtom(other, name); }
    std::uint32_t property(xcb_window_t w, const char* name, xcb_atom_t type) {
        return vexil::test::xProperty(other, w, name, type);
    }
    bool hasProperty(xcb_window_t w, const char* name) { return vexil::test::xHasProperty(other, w, name); }
    bool managerRunning() { return vexil::test::xManagerRunning(other, screen->root); }
    // The pixel the X server shows at a root point (0xRRGGBB).
    std::uint32_t screenPixel(int x, int y) {
        auto* r = xcb_get_image_reply(
            other, xcb_get_image(other, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, x, y, 1, 1, ~0u), nullptr);
        std::uint32_t v = 0;
        if (r && xcb_get_image_data_length(r) >= 4) v = *reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(r));
        std::free(r);
        return v & 0xffffff;
    }
    // The screen as a PNG (for a person looking at a failure): VEXIL_TEST_SHOTS names the folder.
    void shot(const std::string& name) {
        const char* folder = std::getenv("VEXIL_TEST_SHOTS");
        if (!folder) return;
        const int w = screen->width_in_pixels, h = screen->height_in_pixels;
        CoreGraphics::Image image(w, h);
        for (int y = 0; y < h; y += 50) {
            const int rows = std::min(50, h - y);
            auto* r = xcb_get_image_reply(
                other, xcb_get_image(other, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, y, w, rows, ~0u), nullptr);
            if (!r) return;
            const auto* px = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(r));
            for (int yy = 0; yy < rows; ++yy)
                for (int x = 0; x < w; ++x) {
                    const std::uint32_t v = px[yy * w + x];
                    image.setPixel(x, y + yy,
                                   {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0, 1});
                }
            std::free(r);
        }
        image.writePNG(std::string(folder) + "/" + name + ".png");
    }
    // A model point in X's terms (the root's pixels).
    std::pair<int, int> rootPoint(CGPoint p) const {
        const double k = backend->backingScaleFactor();
        return {static_cast<int>(std::floor(p.x * k)),
                static_cast<int>(std::floor(screen->height_in_pixels - p.y * k))};
    }

    // The magnifier's shortcut bound as the application binds it, starting `picker` for `picks`.
    void bindMagnifierShortcut() {
        picks = std::make_shared<Picks>();
        picker = std::make_shared<ZNLEventHanlder>();
        picker->didInit();
        auto& c = ZNLShortcutController::shared();
        c.magnifierAction = [this] { picker->start(picks); };
        c.registerDefaults();
    }
    // The person's pick: the pointer put at (x, y) first, then the shortcut and a click with no motion between.
    std::optional<std::uint32_t> stillPick(int x, int y) {
        const std::size_t before = picks->colors.size();
        // Moved while another program holds the pointer (a panel's menu, the
        // manager moving a window): nothing of the motion reaches us.
        auto* grab = xcb_grab_pointer_reply(
            other,
            xcb_grab_pointer(other, 0, screen->root, XCB_EVENT_MASK_POINTER_MOTION, XCB_GRAB_MODE_ASYNC,
                             XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        std::free(grab);
        run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
        xcb_ungrab_pointer(other, XCB_CURRENT_TIME);
        xcb_flush(other);
        // The server has the pointer there before the key is sent.
        if (!waitFor([&] {
                auto* q = xcb_query_pointer_reply(other, xcb_query_pointer(other, screen->root), nullptr);
                const bool there = q && q->root_x == x && q->root_y == y;
                std::free(q);
                return there;
            }))
            return std::nullopt;
        settle();
        run("xdotool key ctrl+super+o");
        if (!waitFor([&] { return picker->isOpen() && backend->xWindowFor(picker->window->windowNumber()) != 0; }))
            return std::nullopt;
        run("xdotool click 1");
        if (!waitFor([&] { return picks->colors.size() > before; })) return std::nullopt;
        const auto color = picks->colors.back();
        waitFor([&] { return !picker->isOpen() && backend->xWindowFor(picker->window->windowNumber()) == 0; });
        return color;
    }

    xcb_connection_t* other = nullptr;
    xcb_screen_t* screen = nullptr;
    std::unique_ptr<Program> manager;
    std::shared_ptr<X11Display::X11Backend> backend;
    NSEvent::MonitorToken outsideClicks;
    int outsideClickCount = 0;
    std::shared_ptr<Picks> picks;
    std::shared_ptr<ZNLEventHanlder> picker;
    std::vector<std::shared_ptr<NSWindow>> windows;
    std::vector<std::shared_ptr<EditorWindowProducer>> producers;
    std::shared_ptr<NoOwner> owner = std::make_shared<NoOwner>();
};

TEST_F(UnderOpenbox, AStillPointerPicksThePixelItRestsOn) {
    bindMagnifierShortcut();
    ASSERT_TRUE(HotKeyBinder::shared().isRegistered(ZNLShortcutController::kMagnifierKeyCode, kCtrlSuper));
    const int W = screen->width_in_pixels, H = screen->height_in_pixels;
    struct Point {
        int x, y;
    };
    // Far apart, so the last magnifier is never where the next pick is.
    for (const Point p :
         {Point{600, 500}, Point{W - 280, H - 100}, Point{420, 310}, Point{43, 17}, Point{W - 80, 60}}) {
        const auto picked = stillPick(p.x, p.y);
        ASSERT_TRUE(picked) << "no pick at " << p.x << "," << p.y;
        EXPECT_EQ(*picked, patternAt(p.x, p.y)) << std::hex << *picked << " at " << std::dec << p.x << "," << p.y;
    }
    // Escape with no motion ends a pick without a colour.
    const std::size_t before = picks->colors.size();
    run("xdotool mousemove 300 300");
    settle();
    run("xdotool key ctrl+super+o");
    ASSERT_TRUE(waitFor([&] { return picker->isOpen(); }));
    run("xdotool key Escape");
    EXPECT_TRUE(waitFor([&] { return !picker->isOpen(); }));
    EXPECT_EQ(picks->colors.size(), before);
}

TEST_F(UnderOpenbox, APickOverOurEditorsSwatchGivesItsColour) {
    bindMagnifierShortcut();
    // #E63946 in the editor's swatch, a managed window over the pattern.
    auto producer = ZNLColorChooserViewController::open(
        NSColor::colorWithRed(0xE6 / 255.0, 0x39 / 255.0, 0x46 / 255.0, 1), nullptr, owner, CGPoint{300, 300});
    producers.push_back(producer);
    auto editor = std::static_pointer_cast<ZNLColorChooserViewController>(producer->viewController);
    ASSERT_TRUE(editor && editor->colorView);
    // The manager places the editor; the model follows its real place.
    int x = 0, y = 0;
    ASSERT_TRUE(waitFor([&] {
        const CGRect swatch = editor->colorView->convertRectToScreen(editor->colorView->bounds());
        std::tie(x, y) = rootPoint({swatch.midX(), swatch.midY()});
        return screenPixel(x, y) == 0xE63946;
    })) << (shot("swatch"), "the swatch never showed at ")
        << x << "," << y << ": " << std::hex << screenPixel(x, y);
    const auto picked = stillPick(x, y);
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, 0xE63946u) << std::hex << *picked;
    // And the pattern beside the editor is still read as it is.
    const auto outside = stillPick(40, 40);
    ASSERT_TRUE(outside);
    EXPECT_EQ(*outside, patternAt(40, 40));
}

TEST_F(UnderOpenbox, TheRecorderTakesANewShortcutByAClickAndKeys) {
    ZNLShortcutController::shared().registerDefaults();
    auto window = NSWindow::make(CGRectMake(200, 200, 300, 120), NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
    window->title = "Preferences";
    auto recorder = NSView::make<MASShortcutView>(CGRectMake(60, 40, 180, 22));
    recorder->setAssociatedUserDefaultsKey("magnifierShortcut");
    window->contentView()->addSubview(recorder);
    window->makeKeyAndOrderFront();
    windows.push_back(window);
    ASSERT_TRUE(waitFor([&] { return backend->xWindowFor(window->windowNumber()) != 0; }));
    // The manager places and frames it; the model follows its real place.
    settle();
    const CGRect field = recorder->convertRectToScreen(recorder->bounds());
    const auto [x, y] = rootPoint({field.midX(), field.midY()});
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
    settle();
    run("xdotool click 1");
    ASSERT_TRUE(waitFor([&] { return recorder->isRecording(); })) << "the click did not start recording";
    // One click is one press: recording stays on.
    settle();
    EXPECT_TRUE(recorder->isRecording()) << "the click reached the recorder twice";
    EXPECT_EQ(outsideClickCount, 0) << "a click in our window reached the global monitors";
    run("xdotool key ctrl+alt+p");
    ASSERT_TRUE(waitFor([&] { return !recorder->isRecording(); }));
    EXPECT_EQ(recorder->shortcutText(), "Ctrl+Alt+P");
    EXPECT_TRUE(HotKeyBinder::shared().isRegistered(35, NSEventModifierFlagControl | NSEventModifierFlagOption));
}

TEST_F(UnderOpenbox, AShortcutAnotherProgramHoldsIsShownTakenAndDoesNotRunAPick) {
    // Another client holds Ctrl+Super+O (with and without the lock modifiers) before we start.
    auto* keys = xcb_get_keyboard_mapping_reply(other, xcb_get_keyboard_mapping(other, 8, 248), nullptr);
    ASSERT_TRUE(keys);
    const auto* syms = xcb_get_keyboard_mapping_keysyms(keys);
    xcb_keycode_t o = 0;
    for (int i = 0; i < 248 && !o; ++i)
        if (syms[i * keys->keysyms_per_keycode] == 'o') o = static_cast<xcb_keycode_t>(8 + i);
    std::free(keys);
    ASSERT_NE(o, 0);
    for (const int lock : {0, int{XCB_MOD_MASK_LOCK}, int{XCB_MOD_MASK_2}, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2})
        xcb_grab_key(other, 1, screen->root, static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4 | lock),
                     o, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    bindMagnifierShortcut();
    EXPECT_FALSE(MASShortcutBinder::shared().isBound("magnifierShortcut"));
    EXPECT_NE(MASShortcutBinder::shared().lastError("magnifierShortcut"), "");
    // Preferences' field names it taken.
    auto recorder = NSView::make<MASShortcutView>(CGRectMake(0, 0, 180, 22));
    recorder->setAssociatedUserDefaultsKey("magnifierShortcut");
    EXPECT_EQ(recorder->problem(), "Ctrl+Super+O is taken by another program: click to choose another");
    // The other program gets the key; no pick starts here.
    run("xdotool key ctrl+super+o");
    settle();
    EXPECT_FALSE(picker->isOpen());
    // The library's shortcut, not held, works.
    EXPECT_TRUE(MASShortcutBinder::shared().isBound("libraryShortcut"));
}

}  // namespace
