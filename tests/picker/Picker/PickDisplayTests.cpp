// The magnifier against a real X server: the pointer is put with xdotool over
// a pattern whose every pixel says where it is, and a click picks. Each step
// waits for a condition with a bounded timeout.

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Platform/AppKit/HeadlessBackend.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSColor.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/X11/X11Backend.h"
#include "picker/Picker/Magnifier.h"
#include "support/PatternWindow.h"
#include "support/TestEnvironment.h"

using namespace AppKit;

namespace {

constexpr std::uint32_t kBlue = 0x80;

// Red is x mod 256, green y mod 256.
std::uint32_t patternAt(int x, int y) {
    return (static_cast<std::uint32_t>(x & 0xff) << 16) | (static_cast<std::uint32_t>(y & 0xff) << 8) | kBlue;
}

struct Picks : ZNLMousePointerDelegate {
    std::vector<std::uint32_t> colors;
    void didPickColor(ZNLMousePointer&, const NSColorRef& c) override {
        auto v = [](double d) { return static_cast<std::uint32_t>(std::lround(d * 255)); };
        colors.push_back((v(c->redComponent()) << 16) | (v(c->greenComponent()) << 8) | v(c->blueComponent()));
    }
};

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

class PickOnX11 : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY") && !keeper) keeper = xcb_connect(nullptr, nullptr);
    }
    static inline xcb_connection_t* keeper = nullptr;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        if (!vexil::test::programAvailable("xdotool")) GTEST_SKIP() << "xdotool is not installed";
        NSApplication::resetForTests();
        std::string error;
        backend = X11Display::X11Backend::open("", &error);
        ASSERT_TRUE(backend) << error;
        setDisplayBackend(backend);
        other = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(other));
        screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
        showPattern();
    }
    void TearDown() override {
        if (picker) picker->close();
        picker.reset();
        for (auto& w : windows) w->close();
        windows.clear();
        if (backend) {
            setDisplayBackend(std::make_shared<HeadlessBackend>());
            backend.reset();
        }
        if (other) xcb_disconnect(other);
    }

    bool waitFor(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (true) {
            Foundation::RunLoop::main().runFor(0.005);
            while (auto* e = xcb_poll_for_event(other)) std::free(e);
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
        }
    }

    // Another client's window over the whole screen, drawn with the pattern.
    // Repainted by the server where our windows left, as a program redraws on Expose.
    void showPattern() { vexil::test::showPatternWindow(other, screen, patternAt, 0, true); }

    // The pointer's place as the model knows it, in X's terms.
    bool modelPointerAt(int x, int y) const {
        const CGPoint p = NSEvent::mouseLocation();
        const double k = backend->backingScaleFactor();
        return std::lround(p.x * k) == x && std::lround(screen->height_in_pixels - p.y * k) == y;
    }

    // Starts the magnifier, puts the pointer at (x, y), clicks: the colour picked.
    std::optional<std::uint32_t> pickAt(int x, int y) {
        picks = std::make_shared<Picks>();
        picker = std::make_shared<ZNLEventHanlder>();
        picker->didInit();
        picker->start(picks);
        // The grab is ours once the magnifier is up: motion comes to us wherever the pointer is.
        if (!waitFor([&] { return backend->xWindowFor(picker->window->windowNumber()) != 0; })) return std::nullopt;
        run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
        if (!waitFor([&] {
                const CGRect f = picker->window->frame();
                return modelPointerAt(x, y) && std::lround(f.midX() * backend->backingScaleFactor()) == x;
            }))
            return std::nullopt;
        run("xdotool click 1");
        if (!waitFor([&] { return !picks->colors.empty(); })) return std::nullopt;
        const auto color = picks->colors.front();
        picker->close();
        waitFor([&] { return backend->xWindowFor(picker->window->windowNumber()) == 0; });
        picker.reset();
        return color;
    }

    std::shared_ptr<X11Display::X11Backend> backend;
    xcb_connection_t* other = nullptr;
    xcb_screen_t* screen = nullptr;
    std::shared_ptr<Picks> picks;
    std::shared_ptr<ZNLEventHanlder> picker;
    std::vector<std::shared_ptr<NSWindow>> windows;
};

TEST_F(PickOnX11, TheColourPickedIsThePixelUnderThePointersHotSpot) {
    const int W = screen->width_in_pixels, H = screen->height_in_pixels;
    struct Point {
        int x, y;
    };
    for (const Point p : {Point{41, 60}, Point{200, 100}, Point{77, 33}, Point{0, 0}, Point{W - 1, H - 1},
                          Point{W / 2 + 3, H / 2 - 7}}) {
        const auto picked = pickAt(p.x, p.y);
        ASSERT_TRUE(picked) << "no pick at " << p.x << "," << p.y;
        EXPECT_EQ(*picked, patternAt(p.x, p.y)) << p.x << "," << p.y;
    }
}

TEST_F(PickOnX11, APassingWindowOfOursIsNeverPickedButOurOtherWindowsAre) {
    // A notice of an earlier pick, still up where the next pick happens: an
    // opaque green window of ours left out of captures, mapped before the magnifier.
    const int H = screen->height_in_pixels;
    auto notice = NSWindow::make(CGRectMake(150, H - 140, 120, 60), NSWindowStyleMaskBorderless);
    notice->setBackgroundColor(NSColor::colorWithRed(0, 1, 0, 1));
    notice->setLevel(NSStatusWindowLevel + 1);
    notice->sharingType = NSWindowSharingType::none;
    notice->orderFront();
    windows.push_back(notice);
    // A window of ours that stays (a library card, an editor): what the person sees there is picked.
    auto card = NSWindow::make(CGRectMake(400, H - 140, 60, 60), NSWindowStyleMaskBorderless);
    card->setBackgroundColor(NSColor::colorWithRed(0, 0, 1, 1));
    card->setLevel(NSStatusWindowLevel + 1);
    card->orderFront();
    windows.push_back(card);
    ASSERT_TRUE(waitFor([&] {
        auto img = backend->captureScreen(CGRectMake(200, 100, 1, 1), 0);
        return img && std::lround(img->pixel(0, 0).g * 255) == 255;  // it is on screen
    }));
    for (const auto& [x, y] : {std::pair{200, 100}, std::pair{151, 81}, std::pair{268, 138}}) {
        const auto picked = pickAt(x, y);
        ASSERT_TRUE(picked) << "no pick at " << x << "," << y;
        EXPECT_EQ(*picked, patternAt(x, y)) << x << "," << y;
    }
    for (const auto& [x, y] : {std::pair{430, 110}, std::pair{401, 81}}) {
        const auto picked = pickAt(x, y);
        ASSERT_TRUE(picked) << "no pick at " << x << "," << y;
        EXPECT_EQ(*picked, 0x0000FFu) << std::hex << *picked << " at " << std::dec << x << "," << y;
    }
    // Once gone, its place is read as it is now.
    notice->orderOut();
    const auto picked = pickAt(200, 100);
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked, patternAt(200, 100));
}

TEST_F(PickOnX11, OnAHiDpiDesktopTheMagnifierIsScaledAndThePickStaysExact) {
    // Xft.dpi 192 in the X resources: two device pixels a point.
    const std::string resources = "Xft.antialias:\t1\nXft.dpi:\t192\n";
    xcb_change_property(other, XCB_PROP_MODE_REPLACE, screen->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(resources.size()), resources.data());
    std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    struct Restore {
        xcb_connection_t* c;
        xcb_window_t root;
        ~Restore() {
            xcb_delete_property(c, root, XCB_ATOM_RESOURCE_MANAGER);
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        }
    } restore{other, screen->root};
    setDisplayBackend(std::make_shared<HeadlessBackend>());
    std::string error;
    backend = X11Display::X11Backend::open("", &error);
    ASSERT_TRUE(backend) << error;
    setDisplayBackend(backend);
    const int W = screen->width_in_pixels, H = screen->height_in_pixels;
    EXPECT_EQ(NSScreen::screens()[0]->frame(), CGRectMake(0, 0, W / 2.0, H / 2.0));
    EXPECT_EQ(NSScreen::screens()[0]->backingScaleFactor(), 2);
    for (const auto& [x, y] : {std::pair{41, 60}, std::pair{200, 101}, std::pair{77, 33}}) {
        const auto picked = pickAt(x, y);
        ASSERT_TRUE(picked) << "no pick at " << x << "," << y;
        EXPECT_EQ(*picked, patternAt(x, y)) << x << "," << y;
    }
    // The magnifier is drawn at twice its size in points.
    picks = std::make_shared<Picks>();
    picker = std::make_shared<ZNLEventHanlder>();
    picker->didInit();
    picker->start(picks);
    ASSERT_TRUE(waitFor([&] { return backend->xWindowFor(picker->window->windowNumber()) != 0; }));
    auto* g = xcb_get_geometry_reply(
        other, xcb_get_geometry(other, backend->xWindowFor(picker->window->windowNumber())), nullptr);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, std::lround(picker->window->frame().width() * 2));
    std::free(g);
}

}  // namespace
