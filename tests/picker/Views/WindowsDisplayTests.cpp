// The editor and the palette generator on a real X server under openbox with
// a panel (trayer) along the bottom: named, inside the work area, focused, and
// the generator kept with its editor. Each step waits for a condition with a
// bounded timeout.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Platform/AppKit/HeadlessBackend.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSColor.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/X11/X11Backend.h"
#include "picker/Views/Editor/ZNLColorChooserViewController.h"
#include "support/XProperties.h"
#include "support/TestEnvironment.h"

using namespace AppKit;

namespace {

using vexil::test::programAvailable;

// Runs argv as a child from construction until destruction, when it is sent SIGTERM and reaped so
// the test leaves no process behind. A failed exec makes the child exit with 127; a failed fork
// leaves pid at -1, and the destructor then does nothing.
struct Program {
    pid_t pid = -1;
    explicit Program(std::vector<std::string> argv) {
        pid = fork();
        if (pid == 0) {
            std::vector<char*> args;
            // The strings belong to the by-value argv, so the pointers stay valid up to execvp.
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

// Closes the editor on both cancel and save, so tests that do not check the outcome still see the
// window go away.
struct NoOwner : ZNLColorChooserDelegate {
    void colorChooserDidCancel(ZNLColorChooserViewController& editor) override { editor.closeWindow(); }
    void colorChooserDidSave(const NSColorRef&, const std::string&, ZNLColorChooserViewController& editor) override {
        editor.closeWindow();
    }
};

class WindowsOnX11 : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Opened once for the whole suite and kept open across its tests.
        if (std::getenv("DISPLAY") && !keeper) keeper = xcb_connect(nullptr, nullptr);
    }
    static inline xcb_connection_t* keeper = nullptr;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        if (!programAvailable("openbox") || !programAvailable("trayer")) GTEST_SKIP() << "openbox or trayer missing";
        other = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(other));
        screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
        // The test starts and stops its own manager, so it cannot run beside one that is already
        // there.
        if (managerRunning()) GTEST_SKIP() << "a window manager runs on this display";
        // A manager that ended leaves its work area on the root: gone, so the new one's is waited for.
        xcb_delete_property(other, screen->root, atom("_NET_WORKAREA"));
        manager = std::make_unique<Program>(std::vector<std::string>{"openbox", "--sm-disable"});
        // Settled once it has published the work area: a panel started earlier may go unmanaged.
        ASSERT_TRUE(waitFor([&] { return managerRunning() && hasProperty(screen->root, "_NET_WORKAREA"); }));
        // A 40-pixel dock at the bottom with a partial strut makes the manager reserve a band;
        // insideWorkArea and the visible-frame check below both assume this height of 40.
        panel = std::make_unique<Program>(std::vector<std::string>{
            "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "40",
            "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false"});
        NSApplication::resetForTests();
        std::string error;
        backend = X11Display::X11Backend::open("", &error);
        ASSERT_TRUE(backend) << error;
        setDisplayBackend(backend);
        // AppKit's y grows upward from the bottom, so a visible frame starting at 40 or more shows
        // that the panel's band has reached the screens the backend reports.
        ASSERT_TRUE(waitFor([&] {
            auto screens = NSScreen::screens();
            return !screens.empty() && screens[0]->visibleFrame().minY() >= 40;
        })) << "the panel's band never showed: the visible frame is "
            << NSScreen::screens()[0]->visibleFrame().origin.y << " up, "
            << NSScreen::screens()[0]->visibleFrame().size.height << " high";
    }
    void TearDown() override {
        // Closes the windows first, then moves the application back to the headless backend before
        // the X backend is released, and only then stops the panel, the manager and the test's own
        // connection.
        for (auto& p : producers) p->close();
        producers.clear();
        if (backend) {
            setDisplayBackend(std::make_shared<HeadlessBackend>());
            backend.reset();
        }
        panel.reset();
        manager.reset();
        if (other) xcb_disconnect(other);
    }

    // Polls for up to 5 seconds, running the main loop 5 ms at a time and discarding events queued
    // on the test's connection so they do not pile up; the condition is checked before the
    // deadline, so one that turns true on the last pass still counts.
    bool waitFor(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (true) {
            Foundation::RunLoop::main().runFor(0.005);
            while (auto* e = xcb_poll_for_event(other)) std::free(e);
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
        }
    }
    xcb_atom_t atom(const char* name) { return vexil::test::xAtom(other, name); }
    std::uint32_t property(xcb_window_t w, const char* name, xcb_atom_t type) {
        return vexil::test::xProperty(other, w, name, type);
    }
    bool hasProperty(xcb_window_t w, const char* name) { return vexil::test::xHasProperty(other, w, name); }
    bool managerRunning() { return vexil::test::xManagerRunning(other, screen->root); }
    // Asks for at most 64 four-byte units, so names longer than 256 bytes come back cut; a failed
    // request gives an empty string.
    std::string name(xcb_window_t w) {
        auto* p = xcb_get_property_reply(
            other, xcb_get_property(other, 0, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 0, 64), nullptr);
        std::string out;
        if (p) out.assign(static_cast<const char*>(xcb_get_property_value(p)), xcb_get_property_value_length(p));
        std::free(p);
        return out;
    }
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
    };
    // Position comes from translating the window's origin to the root and size from its geometry;
    // if either request fails, the rect stays all zero.
    Rect placeOnRoot(xcb_window_t w) {
        Rect r;
        auto* t =
            xcb_translate_coordinates_reply(other, xcb_translate_coordinates(other, w, screen->root, 0, 0), nullptr);
        auto* g = xcb_get_geometry_reply(other, xcb_get_geometry(other, w), nullptr);
        if (t && g) r = {t->dst_x, t->dst_y, g->width, g->height};
        std::free(t);
        std::free(g);
        return r;
    }
    // A failed request gives 0, which matches no window.
    xcb_window_t focus() {
        auto* f = xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr);
        const xcb_window_t w = f ? f->focus : 0;
        std::free(f);
        return w;
    }
    // The window's content lies inside the work area the panel leaves (root coordinates).
    bool insideWorkArea(xcb_window_t w) {
        const Rect r = placeOnRoot(w);
        const int H = screen->height_in_pixels, W = screen->width_in_pixels;
        // A zero width, as after a failed lookup, fails the check. For example, on a 1920 × 1080
        // screen a window at y 900 that is 200 high ends at 1100, past 1040, and fails.
        return r.width > 0 && r.x >= 0 && r.y >= 0 && r.x + r.width <= W && r.y + r.height <= H - 40;
    }

    xcb_connection_t* other = nullptr;
    xcb_screen_t* screen = nullptr;
    std::unique_ptr<Program> manager, panel;
    std::shared_ptr<X11Display::X11Backend> backend;
    std::vector<std::shared_ptr<EditorWindowProducer>> producers;
    std::shared_ptr<NoOwner> owner = std::make_shared<NoOwner>();
};

TEST_F(WindowsOnX11, TheEditorAndItsGeneratorAreNamedInsideTheWorkAreaFocusedAndKeptTogether) {
    // Asked for at the bottom-left corner of the screen, under the panel's band.
    auto producer =
        ZNLColorChooserViewController::open(NSColor::colorWithRed(0.2, 0.4, 0.8, 1), nullptr, owner, CGPoint{0, 0});
    producers.push_back(producer);
    auto editorWindow = producer->window.lock();
    ASSERT_TRUE(editorWindow);
    xcb_window_t editor = 0;
    // The X window exists only once the backend has created it, so the lookup is repeated until it
    // appears and has the focus.
    ASSERT_TRUE(waitFor([&] {
        editor = backend->xWindowFor(editorWindow->windowNumber());
        return editor && focus() == editor;
    })) << "the editor never took the keyboard";
    EXPECT_EQ(name(editor), "Color Editor");
    EXPECT_TRUE(insideWorkArea(editor));
    // Its layout is fixed, so the manager is told its size is the only one.
    {
        // Asks for 18 four-byte units of WM_SIZE_HINTS; words 5 and 6 are the minimum width and
        // height, 7 and 8 the maximum, so at least 36 bytes are needed to reach word 8.
        auto* p = xcb_get_property_reply(
            other, xcb_get_property(other, 0, editor, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18),
            nullptr);
        ASSERT_TRUE(p && xcb_get_property_value_length(p) >= 36);
        const auto* h = static_cast<const std::uint32_t*>(xcb_get_property_value(p));
        const Rect r = placeOnRoot(editor);
        EXPECT_EQ(h[0] & 0x30u, 0x30u);  // PMinSize | PMaxSize
        // Minimum and maximum must both equal the size the window actually has.
        EXPECT_EQ((std::vector<std::uint32_t>{h[5], h[6], h[7], h[8]}),
                  (std::vector<std::uint32_t>{std::uint32_t(r.width), std::uint32_t(r.height), std::uint32_t(r.width),
                                              std::uint32_t(r.height)}));
        std::free(p);
    }

    // The generator: over its editor, transient for it, focused, inside the work area.
    auto chooser = std::static_pointer_cast<ZNLColorChooserViewController>(producer->viewController);
    chooser->openPaletteGenerator();
    auto generatorWindow = chooser->paletteWindow->window.lock();
    ASSERT_TRUE(generatorWindow);
    xcb_window_t generator = 0;
    ASSERT_TRUE(waitFor([&] {
        generator = backend->xWindowFor(generatorWindow->windowNumber());
        return generator && focus() == generator;
    })) << "the generator never took the keyboard";
    EXPECT_EQ(name(generator), "Palette Generator");
    // Transience ties the generator's window to the editor's window on the manager's side.
    EXPECT_EQ(property(generator, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW), editor);
    EXPECT_TRUE(insideWorkArea(generator));
    // The generator is not in producers, so it is closed here.
    chooser->paletteWindow->close();
}

// Runs a program to its end (0 when it ran and succeeded).
int run(std::vector<std::string> argv) {
    // Returns -1 when fork or wait fails or the child ended by a signal, and 127 when the program
    // could not be started.
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps the name of each save in order and closes the editor either way.
struct Recorder : ZNLColorChooserDelegate {
    std::vector<std::string> saved;
    void colorChooserDidCancel(ZNLColorChooserViewController& editor) override { editor.closeWindow(); }
    void colorChooserDidSave(const NSColorRef&, const std::string& name,
                             ZNLColorChooserViewController& editor) override {
        saved.push_back(name);
        editor.closeWindow();
    }
};

TEST_F(WindowsOnX11, TheKeyboardAloneNamesAndSavesAColourInTheEditor) {
    if (!programAvailable("xdotool")) GTEST_SKIP() << "xdotool missing";
    auto recorder = std::make_shared<Recorder>();
    // No origin is given, so the editor is placed wherever open places it by default.
    auto producer = ZNLColorChooserViewController::open(NSColor::colorWithRed(0.9, 0.1, 0.1, 1), nullptr, recorder);
    producers.push_back(producer);
    auto editorWindow = producer->window.lock();
    ASSERT_TRUE(editorWindow);
    ASSERT_TRUE(waitFor([&] {
        const xcb_window_t editor = backend->xWindowFor(editorWindow->windowNumber());
        return editor && focus() == editor;
    })) << "the editor never took the keyboard";
    auto chooser = std::static_pointer_cast<ZNLColorChooserViewController>(producer->viewController);
    // Tab reaches the name field first (reading order); what is typed replaces the name.
    ASSERT_EQ(run({"xdotool", "key", "--delay", "20", "Tab"}), 0);
    ASSERT_TRUE(waitFor([&] { return editorWindow->firstResponder() == chooser->colorNameField.get(); }));
    ASSERT_EQ(run({"xdotool", "type", "--delay", "20", "Test Red"}), 0);
    ASSERT_TRUE(waitFor([&] { return chooser->colorNameField->stringValue() == "Test Red"; }))
        << chooser->colorNameField->stringValue();
    // Tab on to the hex field; a new colour keeps the typed name; Return saves.
    ASSERT_EQ(run({"xdotool", "key", "--delay", "20", "Tab"}), 0);
    ASSERT_TRUE(waitFor([&] { return editorWindow->firstResponder() == chooser->hexValue.get(); }));
    ASSERT_EQ(run({"xdotool", "type", "--delay", "20", "#378E4F"}), 0);
    ASSERT_TRUE(waitFor([&] { return chooser->hexValue->stringValue() == "#378E4F"; }))
        << chooser->hexValue->stringValue();
    // Entering a new hex colour must leave the name typed earlier in place.
    EXPECT_EQ(chooser->colorNameField->stringValue(), "Test Red");
    ASSERT_EQ(run({"xdotool", "key", "--delay", "20", "Return"}), 0);
    // Return saves through the recorder, which also closes the editor.
    ASSERT_TRUE(waitFor([&] { return !recorder->saved.empty(); })) << "Return did not save";
    EXPECT_EQ(recorder->saved, std::vector<std::string>{"Test Red"});
}

}  // namespace
