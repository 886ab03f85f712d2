// The picker on a real wlroots compositor: headless sway with a native window
// and an X window of known colours side by side, input through the virtual
// pointer and keyboard. One session serves every case (label `wayland`).

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/HeadlessBackend.h"
#include "Platform/AppKit/NSColor.h"
#include "Platform/AppKit/NSPasteboard.h"
#include "Platform/AppKit/NSScrollView.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Wayland/OverlayPicker.h"
#include "Platform/Wayland/WaylandClipboard.h"
#include "support/TestEnvironment.h"
#include "Platform/X11/X11Backend.h"
#include "SwaySession.h"

#if defined(__SANITIZE_ADDRESS__)
// Leak reports with whole stacks: libxcb keeps no frame pointers, and the
// known leak of cairo-xcb (in CoreGraphics' leak list) is told by its caller.
// Our X windows on this session's XWayland, run as another user, meet it.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

using AppKit::DisplayMagnifier;
using AppKit::DisplayPick;
using WaylandTests::SwaySession;

namespace {

constexpr long kNative = 0x2A9D8F, kX11 = 0xE63946;

class OverlayPicking : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        session = SwaySession::shared(&why);
        if (!session) {
            skipReason = why;
            return;
        }
        // The native window first (left half), the X one beside it (right half).
        session->spawn({VEXIL_TEST_WAYLAND_WINDOW, "2A9D8F"});
        waitForColour(0.25, kNative);
        session->spawn({VEXIL_TEST_X11_WINDOW, "E63946"});
        windowsShown = waitForColour(0.25, kNative) && waitForColour(0.75, kX11);
    }
    void SetUp() override {
        if (!session) GTEST_SKIP() << skipReason;
        ASSERT_TRUE(windowsShown) << "the test windows did not show";
    }

    // Waits (bounded) until the compositor shows `colour` at that fraction of the output's width, half way down.
    static bool waitForColour(double fraction, long colour) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            int w = 0, h = 0;
            if (session->client().logicalSize(w, h) &&
                session->client().pixelAt(static_cast<int>(w * fraction), h / 2) == colour)
                return true;
        }
        return false;
    }

    // Runs the main loop until `done` or 5 s.
    static bool spin(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            Foundation::RunLoop::main().runFor(0.005);
        }
        return true;
    }

    using Starter = std::function<bool(const DisplayMagnifier&, std::function<void(const DisplayPick&)>)>;
    static Starter overlayStarter() {
        return [](const DisplayMagnifier& m, std::function<void(const DisplayPick&)> done) {
            std::string why;
            auto picker = WaylandDisplay::OverlayPicker::start(m, std::move(done), &why);
            EXPECT_TRUE(picker) << why;
            return picker != nullptr;
        };
    }

    // A pick started with the pointer at (x, y); once the magnifier shows there, `act` ends it.
    std::optional<DisplayPick> pick(double x, double y, const std::function<void()>& act,
                                    const Starter& start = overlayStarter()) {
        auto& input = session->client();
        layoutExtent(input.layoutWidth, input.layoutHeight);
        input.moveTo(x, y);
        bool painted = false;
        DisplayMagnifier magnifier;
        magnifier.size = {110, 132};
        magnifier.paint = [&](CoreGraphics::DrawingContext&, std::shared_ptr<const CoreGraphics::Image> area) {
            painted = area && area->width() == DisplayMagnifier::kMagnifiedPixels;
        };
        std::optional<DisplayPick> result;
        if (!start(magnifier, [&](const DisplayPick& r) { result = r; })) return std::nullopt;
        // The overlay maps under a still pointer: a quarter-point wiggle (the same pixel) makes it enter.
        bool wiggle = false;
        const bool shown = spin([&] {
            if (painted || result) return true;
            input.moveTo(wiggle ? x : x + 0.25, y);
            wiggle = !wiggle;
            return false;
        });
        EXPECT_TRUE(shown) << "the magnifier never showed";
        input.moveTo(x, y);
        act();
        EXPECT_TRUE(spin([&] { return result.has_value(); })) << "the pick did not end";
        return result;
    }

    static long rgb(const DisplayPick& r) {
        auto byte = [](double v) { return static_cast<long>(std::lround(v * 255)); };
        return (byte(r.color.r) << 16) | (byte(r.color.g) << 8) | byte(r.color.b);
    }
    static void expectPicked(const std::optional<DisplayPick>& r, long colour) {
        ASSERT_TRUE(r);
        ASSERT_EQ(r->outcome, DisplayPick::Outcome::picked) << r->problem;
        EXPECT_EQ(rgb(*r), colour) << std::hex << rgb(*r) << " instead of " << colour;
    }

    // The layout's bounding box (the virtual pointer's absolute motion spans it), from sway's active outputs.
    static void layoutExtent(int& width, int& height) {
        width = height = 0;
        const auto outputs = nlohmann::json::parse(session->swaymsg("-r -t get_outputs"), nullptr, false);
        if (!outputs.is_array()) return;
        for (const auto& o : outputs) {
            if (!o.value("active", false)) continue;
            const auto& r = o["rect"];
            width = std::max(width, r.value("x", 0) + r.value("width", 0));
            height = std::max(height, r.value("y", 0) + r.value("height", 0));
        }
    }

    // Waits (bounded) until sway's tree has the native window on the left half and the X one on the right.
    static bool waitForSideBySide() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            int w = 0, h = 0;
            if (!session->client().logicalSize(w, h)) continue;
            const auto tree = nlohmann::json::parse(session->swaymsg("-r -t get_tree"), nullptr, false);
            int nativeX = -1, x11X = -1, nativeW = 0;
            std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
                if (!node.is_object()) return;
                if (node.value("app_id", nlohmann::json()).is_string() && node["app_id"] == "vexil-test-native") {
                    nativeX = node["rect"]["x"], nativeW = node["rect"]["width"];
                }
                if (node.value("name", nlohmann::json()).is_string() && node["name"] == "vexil-test-x11")
                    x11X = node["rect"]["x"];
                for (const auto& child : node.value("nodes", nlohmann::json::array())) walk(child);
            };
            walk(tree);
            // Halves of an odd width differ by a point.
            if (nativeX == 0 && std::abs(nativeW - w / 2) <= 1 && x11X == nativeW) return true;
        }
        return false;
    }

    static inline SwaySession* session = nullptr;
    static inline std::string skipReason;
    static inline bool windowsShown = false;
};

TEST_F(OverlayPicking, ClicksOverANativeAndAnXWindowGiveTheirExactColours) {
    int w = 0, h = 0;
    ASSERT_TRUE(session->client().logicalSize(w, h));
    expectPicked(pick(w * 0.25, h / 2.0, [] { session->client().click(); }), kNative);
    expectPicked(pick(w * 0.75, h / 2.0, [] { session->client().click(); }), kX11);
}

TEST_F(OverlayPicking, EscapeEndsThePickWithoutAColourAndClosesItsConnection) {
    int w = 0, h = 0;
    ASSERT_TRUE(session->client().logicalSize(w, h));
    std::shared_ptr<WaylandDisplay::OverlayPicker> held;  // as the X display keeps its running pick
    auto r = pick(
        w * 0.25, h / 2.0, [] { session->client().key(KEY_ESC); },
        [&](const DisplayMagnifier& m, std::function<void(const DisplayPick&)> done) {
            held = WaylandDisplay::OverlayPicker::start(m, std::move(done));
            return held != nullptr;
        });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, DisplayPick::Outcome::cancelled);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->overlaysShown(), 0u);
    EXPECT_FALSE(held->connectionOpen());  // nothing left for the run loop to poll
}

TEST_F(OverlayPicking, AnArrowMovesThePickOnePixelAndReturnPicksThere) {
    int w = 0, h = 0;
    ASSERT_TRUE(session->client().logicalSize(w, h));
    // The windows meet in the middle: the last native pixel, then one to the right.
    ASSERT_EQ(session->client().pixelAt(w / 2 - 1, h / 2), kNative);
    ASSERT_EQ(session->client().pixelAt(w / 2, h / 2), kX11);
    expectPicked(pick(w / 2 - 1, h / 2.0,
                      [] {
                          session->client().key(KEY_RIGHT);
                          session->client().key(KEY_ENTER);
                      }),
                 kX11);
}

// The output scaled and turned: the colour is still the one under the pointer.
// Where the windows are comes from sway's tree (its one-pixel screencopy of a
// turned output reads the unturned place); the clients redraw a little after
// the tree changes, so a pick is repeated (bounded) until they have: a picker
// that reads the wrong place never gets there.
// As on X: Shift-click stores the colour and the overlays stay for the next pick, which a plain click ends.
TEST_F(OverlayPicking, AShiftClickPicksAndKeepsTheOverlayForTheNextPick) {
    int w = 0, h = 0;
    ASSERT_TRUE(session->client().logicalSize(w, h));
    std::shared_ptr<WaylandDisplay::OverlayPicker> held;
    std::vector<DisplayPick> later;  // what came after the first colour (the helper's own callback is gone by then)
    auto first = pick(
        w * 0.25, h / 2.0, [] { session->client().shiftClick(); },
        [&](const DisplayMagnifier& m, std::function<void(const DisplayPick&)> done) {
            held = WaylandDisplay::OverlayPicker::start(m, [&later, done, told = false](const DisplayPick& r) mutable {
                if (!told) {
                    told = true;
                    done(r);
                } else {
                    later.push_back(r);
                }
            });
            return held != nullptr;
        });
    expectPicked(first, kNative);
    ASSERT_TRUE(first && first->goesOn);
    ASSERT_TRUE(held);
    EXPECT_GT(held->overlaysShown(), 0u);
    EXPECT_TRUE(held->connectionOpen());

    session->client().moveTo(w * 0.75, h / 2.0);
    session->client().click();
    ASSERT_TRUE(spin([&] { return !later.empty(); })) << "the second pick did not end";
    ASSERT_EQ(later.size(), 1u);
    expectPicked(later[0], kX11);
    EXPECT_FALSE(later[0].goesOn);
    EXPECT_FALSE(held->connectionOpen());
}

TEST_F(OverlayPicking, ScaleAndTransformAreHonoured) {
    struct Case {
        const char* output;
    };
    for (const Case& c :
         {Case{"scale 2"}, Case{"transform 90"}, Case{"scale 2 transform 180"}, Case{"scale 1.5 transform normal"}}) {
        SCOPED_TRACE(c.output);
        session->swaymsg(std::string("output '*' ") + c.output);
        ASSERT_TRUE(waitForSideBySide());
        int w = 0, h = 0;
        ASSERT_TRUE(session->client().logicalSize(w, h));
        for (const auto& [fraction, colour] : {std::pair{0.25, kNative}, std::pair{0.75, kX11}}) {
            std::optional<DisplayPick> r;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            do {
                r = pick(w * fraction, h / 2.0, [] { session->client().click(); });
            } while (r && r->outcome == DisplayPick::Outcome::picked && rgb(*r) != colour &&
                     std::chrono::steady_clock::now() < end);
            expectPicked(r, colour);
        }
    }
    session->swaymsg("output '*' scale 1 transform normal");
    ASSERT_TRUE(waitForColour(0.25, kNative) && waitForColour(0.75, kX11));
}

// Two outputs: an overlay on each, and the pick on the one under the pointer.
TEST_F(OverlayPicking, OnASecondOutputThePickIsTheColourThere) {
    session->swaymsg("create_output");
    session->swaymsg("output HEADLESS-2 resolution 1280x800 position 1280 0");
    session->swaymsg("[title=\"vexil-test-x11\"] move to output HEADLESS-2");
    // Bounded: until the X window is alone on the second output and the native one fills the first.
    std::optional<DisplayPick> left, right;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        left = pick(640, 400, [] { session->client().click(); });
        right = pick(1280 + 640, 400, [] { session->client().click(); });
    } while (left && right && (rgb(*left) != kNative || rgb(*right) != kX11) && std::chrono::steady_clock::now() < end);
    expectPicked(left, kNative);
    expectPicked(right, kX11);
    // Back as the other cases want it: one output, the two windows side by side.
    session->swaymsg("[title=\"vexil-test-x11\"] move to output HEADLESS-1");
    session->swaymsg("output HEADLESS-2 disable");  // sway 1.7 keeps it in the layout all the same
    ASSERT_TRUE(waitForSideBySide());
    ASSERT_TRUE(waitForColour(0.25, kNative) && waitForColour(0.75, kX11));
}

// What the application does: its X display is XWayland, recognised by its
// output names alone; the root is never read and the pick goes to our overlay.
TEST_F(OverlayPicking, TheApplicationsXDisplayPicksThroughTheOverlay) {
    const std::string wayland = std::getenv("WAYLAND_DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    auto backend = X11Display::X11Backend::open("");
    setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
    ASSERT_TRUE(backend);
    EXPECT_TRUE(backend->isXWayland());
    EXPECT_FALSE(backend->captureScreen(AppKit::CGRectMake(0, 0, 4, 4), 0));
    int w = 0, h = 0;
    ASSERT_TRUE(session->client().logicalSize(w, h));
    auto viaBackend = [&](const DisplayMagnifier& m, std::function<void(const DisplayPick&)> done) {
        return backend->runPick(m, std::move(done));
    };
    expectPicked(pick(
                     w * 0.75, h / 2.0, [] { session->client().click(); }, viaBackend),
                 kX11);
    expectPicked(pick(
                     w * 0.25, h / 2.0, [] { session->client().click(); }, viaBackend),
                 kNative);
}

// A scroll on the compositor reaches our X window through XWayland's scroll
// valuators: a wheel click is one step of the scroll view, the first one
// after the pointer came over the window too, and a finger's scroll moves by
// its share of a click (XWayland counts a click as 10 points of finger motion).
TEST_F(OverlayPicking, ScrollingOverOurXWindowMovesItsScrollView) {
    auto backend = X11Display::X11Backend::open("");
    ASSERT_TRUE(backend);
    AppKit::setDisplayBackend(backend);
    struct Restore {
        ~Restore() { AppKit::setDisplayBackend(std::make_shared<AppKit::HeadlessBackend>()); }
    } restore;
    int w = 0, h = 0;
    ASSERT_TRUE(session->client().logicalSize(w, h));
    auto window = AppKit::NSWindow::make(AppKit::CGRectMake(w * 0.75 - 100, h / 2.0 - 100, 200, 200),
                                         AppKit::NSWindowStyleMaskBorderless);
    window->setBackgroundColor(AppKit::NSColor::whiteColor());
    auto scroll = std::make_shared<AppKit::NSScrollView>(AppKit::CGRectMake(0, 0, 200, 200));
    scroll->setDocumentView(std::make_shared<AppKit::NSView>(AppKit::CGRectMake(0, 0, 200, 4000)));
    scroll->verticalLineScroll = 40;
    scroll->contentView()->scrollToPoint({0, 2000});
    window->contentView()->addSubview(scroll);
    window->orderFront();
    struct Close {
        std::shared_ptr<AppKit::NSWindow> w;
        ~Close() { w->close(); }
    } close{window};
    auto y = [&] { return scroll->documentVisibleRect().origin.y; };
    auto& input = session->client();
    // Shown by the compositor over the X test window before the pointer comes:
    // it gives the pointer to what lies under it when it moves.
    ASSERT_TRUE(spin([&] { return input.pixelAt(static_cast<int>(w * 0.75), h / 2) == 0xFFFFFF; }));
    layoutExtent(input.layoutWidth, input.layoutHeight);
    input.moveTo(w * 0.75 + 1, h / 2.0);
    input.moveTo(w * 0.75, h / 2.0);
    // Each place is exact: a scroll that came twice would show at the next one (events keep their order).
    auto reaches = [&](double place) { return spin([&] { return y() == place; }); };
    input.scroll(15, 1);  // a wheel click down: the view shows what lies further down
    EXPECT_TRUE(reaches(1960)) << y();
    input.scroll(-30, -2);
    EXPECT_TRUE(reaches(2040)) << y();
    input.scroll(5);  // half a click of finger motion
    EXPECT_TRUE(reaches(2020)) << y();
    input.scroll(15, 1);
    EXPECT_TRUE(reaches(1980)) << y();
}

// The whole output of a program run in the session (its standard output),
// the main loop kept running meanwhile: the text it reads is served from it.
std::optional<std::string> runReading(const std::vector<std::string>& argv) {
    char path[] = "/tmp/vexil-wayland-read-XXXXXX";
    const int out = mkstemp(path);
    if (out < 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out);
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
            break;
        }
        Foundation::RunLoop::main().runFor(0.005);
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text.str();
}

// The documented use on sway: `vexil --pick` bound to a key while a native
// Wayland window has the focus. The colour copied after the pick is what
// Wayland programs paste (wl-paste), after the overlay has gone, and what X
// programs paste, whichever window has the focus; another program's copy
// then replaces it (we hear of it while an X window has the focus: sway lets
// X programs read Wayland copies only then).
TEST_F(OverlayPicking, APickedColourReachesWaylandAndXProgramsWithANativeWindowFocused) {
    if (!vexil::test::programAvailable("wl-paste") || !vexil::test::programAvailable("wl-copy"))
        GTEST_SKIP() << "wl-clipboard is not installed";
    const std::string wayland = std::getenv("WAYLAND_DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    auto backend = X11Display::X11Backend::open("");
    setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
    ASSERT_TRUE(backend);
    AppKit::setDisplayBackend(backend);
    struct Restore {
        ~Restore() { AppKit::setDisplayBackend(std::make_shared<AppKit::HeadlessBackend>()); }
    } restore;
    session->swaymsg("'[app_id=\"vexil-test-native\"]' focus");
    // What the person had copied before.
    ASSERT_TRUE(runReading({"wl-copy", "before"}));
    int w = 0, h = 0;
    ASSERT_TRUE(session->client().logicalSize(w, h));
    auto viaBackend = [&](const DisplayMagnifier& m, std::function<void(const DisplayPick&)> done) {
        return backend->runPick(m, std::move(done));
    };
    const auto picked = pick(
        w * 0.25, h / 2.0, [] { session->client().click(); }, viaBackend);
    expectPicked(picked, kNative);
    // As the application copies a pick.
    auto board = AppKit::NSPasteboard::generalPasteboard();
    board->declareTypes({AppKit::NSPasteboardTypeString});
    board->setString("#2A9D8F", AppKit::NSPasteboardTypeString);
    const long copied = board->changeCount();
    EXPECT_EQ(backend->pasteboardProblem(), "");
    EXPECT_EQ(runReading({"wl-paste", "--no-newline"}).value_or("(nothing)"), "#2A9D8F");
    EXPECT_EQ(runReading({"wl-paste", "--no-newline", "--type", "text/plain"}).value_or("(nothing)"), "#2A9D8F");
    // X programs read it from us, whichever window has the focus.
    EXPECT_EQ(runReading({"xclip", "-selection", "clipboard", "-o"}).value_or("(nothing)"), "#2A9D8F");
    session->swaymsg("'[title=\"vexil-test-x11\"]' focus");
    EXPECT_EQ(runReading({"xclip", "-selection", "clipboard", "-o"}).value_or("(nothing)"), "#2A9D8F");
    EXPECT_EQ(runReading({"wl-paste", "--no-newline"}).value_or("(nothing)"), "#2A9D8F");
    // Our own offer coming back through the compositor's bridge is no other program's copy.
    Foundation::RunLoop::main().runFor(0.1);
    EXPECT_EQ(board->changeCount(), copied);
    // Another program copies: that is the clipboard now, and we hear of it.
    ASSERT_TRUE(runReading({"wl-copy", "after"}));
    EXPECT_EQ(runReading({"wl-paste", "--no-newline"}).value_or("(nothing)"), "after");
    EXPECT_TRUE(spin([&] { return board->stringForType(AppKit::NSPasteboardTypeString) == "after"; }));
    session->swaymsg("'[app_id=\"vexil-test-native\"]' focus");
}

// Open descriptors of this process: the pick's connection, kept for the
// clipboard, must be let go of once it has nothing left to serve.
std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// A compositor without data control (sway with it refused by the test
// hook): the colour goes to the clipboard through the data device of the
// connection the overlay picked on, with the serial of the click. Wayland and
// X programs paste it after the overlay has gone, a native window focused;
// another program's copy ends our offer and its connection. A Shift-click's
// colour (the pick goes on: no connection to hand over) reaches no Wayland
// clipboard, and the backend says so rather than nothing.
TEST_F(OverlayPicking, WithoutDataControlThePickedColourGoesThroughThePickersDataDevice) {
    if (!vexil::test::programAvailable("wl-paste") || !vexil::test::programAvailable("wl-copy"))
        GTEST_SKIP() << "wl-clipboard is not installed";
    WaylandDisplay::WaylandClipboard::setDataControlAllowed(false);
    const std::string wayland = std::getenv("WAYLAND_DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    auto backend = X11Display::X11Backend::open("");
    setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
    ASSERT_TRUE(backend);
    AppKit::setDisplayBackend(backend);
    struct Restore {
        ~Restore() {
            WaylandDisplay::WaylandClipboard::setDataControlAllowed(true);
            AppKit::setDisplayBackend(std::make_shared<AppKit::HeadlessBackend>());
        }
    } restore;
    session->swaymsg("'[app_id=\"vexil-test-native\"]' focus");
    ASSERT_TRUE(runReading({"wl-copy", "before"}));
    int w = 0, h = 0;
    ASSERT_TRUE(session->client().logicalSize(w, h));
    auto board = AppKit::NSPasteboard::generalPasteboard();
    auto copy = [&](const std::string& text) {
        board->declareTypes({AppKit::NSPasteboardTypeString});
        board->setString(text, AppKit::NSPasteboardTypeString);
    };
    std::vector<DisplayPick> later;  // what came after the helper's result (its callback is gone by then)
    auto viaBackend = [&](const DisplayMagnifier& m, std::function<void(const DisplayPick&)> done) {
        return backend->runPick(m, [&later, done, told = false](const DisplayPick& r) mutable {
            if (!told) {
                told = true;
                done(r);
            } else {
                later.push_back(r);
            }
        });
    };
    const std::size_t before = openDescriptors();

    const auto picked = pick(
        w * 0.25, h / 2.0, [] { session->client().click(); }, viaBackend);
    expectPicked(picked, kNative);
    copy("#2A9D8F");  // as the application copies a pick
    EXPECT_EQ(backend->pasteboardProblem(), "");
    EXPECT_EQ(runReading({"wl-paste", "--no-newline"}).value_or("(nothing)"), "#2A9D8F");
    EXPECT_EQ(runReading({"wl-paste", "--no-newline", "--type", "text/plain"}).value_or("(nothing)"), "#2A9D8F");
    EXPECT_GT(openDescriptors(), before);  // the pick's connection serves it
    EXPECT_EQ(runReading({"xclip", "-selection", "clipboard", "-o"}).value_or("(nothing)"), "#2A9D8F");
    // Still offered after an X window had the focus (sway's bridge then
    // offers our X copy in place of the data device's).
    session->swaymsg("'[title=\"vexil-test-x11\"]' focus");
    EXPECT_EQ(runReading({"xclip", "-selection", "clipboard", "-o"}).value_or("(nothing)"), "#2A9D8F");
    session->swaymsg("'[app_id=\"vexil-test-native\"]' focus");
    EXPECT_EQ(runReading({"wl-paste", "--no-newline"}).value_or("(nothing)"), "#2A9D8F");
    // Another program copies: its text is the clipboard, and our connection goes.
    ASSERT_TRUE(runReading({"wl-copy", "after"}));
    EXPECT_EQ(runReading({"wl-paste", "--no-newline"}).value_or("(nothing)"), "after");
    EXPECT_TRUE(spin([&] { return openDescriptors() == before; }))
        << openDescriptors() << " descriptors open, " << before << " before the pick";

    // A Shift-click: stored and copied, but no Wayland clipboard takes it.
    const auto goingOn = pick(
        w * 0.25, h / 2.0, [] { session->client().shiftClick(); }, viaBackend);
    expectPicked(goingOn, kNative);
    copy("#2A9D8F");
    EXPECT_NE(backend->pasteboardProblem(), "");
    session->client().key(KEY_ESC);
    EXPECT_TRUE(spin([&] { return !later.empty(); })) << "the pick did not end";
    EXPECT_EQ(runReading({"wl-paste", "--no-newline"}).value_or("(nothing)"), "after");
    EXPECT_TRUE(spin([&] { return openDescriptors() == before; }));
}

}  // namespace
