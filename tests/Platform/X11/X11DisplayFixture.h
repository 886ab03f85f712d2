// The fixture of the X11 display tests, against a real X server: each case
// waits for a condition with a bounded timeout, never a fixed sleep.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/HeadlessBackend.h"
#include "Platform/AppKit/HotKeys.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSColor.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/X11/X11Backend.h"
#include "support/PatternWindow.h"
#include "support/TestEnvironment.h"

using namespace AppKit;
using X11Display::X11Backend;

// Named, not anonymous: every file's tests of a suite share one fixture class.
namespace x11test {

// A program run beside the test; its output collected while the test pumps events.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string output;
    Child(std::vector<std::string> argv, const std::string& input = {}) {
        int inPipe[2], outPipe[2];
        if (pipe(inPipe) || pipe(outPipe)) return;
        pid = fork();
        if (pid == 0) {
            dup2(inPipe[0], 0);
            dup2(outPipe[1], 1);
            close(inPipe[1]);
            close(outPipe[0]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(inPipe[0]);
        close(outPipe[1]);
        if (!input.empty() && write(inPipe[1], input.data(), input.size()) < 0) {}
        close(inPipe[1]);
        out = outPipe[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
    }
    // True once the program has ended (output read to the end).
    bool finished(int* status = nullptr) {
        char buf[4096];
        ssize_t n;
        while ((n = read(out, buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
        int st = 0;
        if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) {
            while ((n = read(out, buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
            pid = -1;
            exitStatus = st;
        }
        if (status) *status = exitStatus;
        return pid < 0;
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    int exitStatus = 0;
};

using vexil::test::programAvailable;

class X11Display : public testing::Test {
protected:
    // Xvfb resets when its last client leaves and refuses connections meanwhile: one stays for the whole run.
    static void SetUpTestSuite() {
        if (std::getenv("DISPLAY") && !keeper) keeper = xcb_connect(nullptr, nullptr);
    }
    static inline xcb_connection_t* keeper = nullptr;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        NSApplication::resetForTests();
        HotKeyBinder::shared().resetForTests();
        std::string error;
        backend = X11Backend::open("", &error);
        ASSERT_TRUE(backend) << error;
        setDisplayBackend(backend);
        other = xcb_connect(nullptr, nullptr);
        ASSERT_FALSE(xcb_connection_has_error(other));
        screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
    }
    void TearDown() override {
        for (auto& w : windows) w->close();
        windows.clear();
        HotKeyBinder::shared().resetForTests();
        if (backend) {
            setDisplayBackend(std::make_shared<HeadlessBackend>());
            backend.reset();
        }
        if (other) xcb_disconnect(other);
    }

public:
    bool waitForAnswer(const std::function<bool()>& done) { return waitFor(done); }

protected:
    // Pumps the backend until `done` holds or 5 s pass.
    bool waitFor(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (true) {
            // The production run loop: the X connection and the bus are its sources.
            Foundation::RunLoop::main().runFor(0.005);
            xcb_flush(other);
            while (auto* e = xcb_poll_for_event(other)) std::free(e);
            if (pump) pump();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
        }
    }

    std::shared_ptr<NSWindow> show(CGRect frame, double r, double g, double b) {
        auto w = NSWindow::make(frame, NSWindowStyleMaskBorderless);
        w->setBackgroundColor(NSColor::colorWithRed(r, g, b, 1));
        w->orderFront();
        windows.push_back(w);
        return w;
    }

    // A pattern over the whole screen, in a window of another client: each
    // pixel's colour says where it is.
    static std::uint32_t patternAt(int x, int y) {
        return (static_cast<std::uint32_t>(x & 0xff) << 16) | ((y & 0xff) << 8) | ((x + y) & 0xff);
    }
    xcb_window_t showPattern() {
        return vexil::test::showPatternWindow(other, screen, patternAt, XCB_EVENT_MASK_EXPOSURE);
    }
    static std::uint32_t rgb(const CoreGraphics::RGBA& p) {
        auto c = [](double v) { return static_cast<std::uint32_t>(std::lround(v * 255)); };
        return (c(p.r) << 16) | (c(p.g) << 8) | c(p.b);
    }

    std::shared_ptr<X11Backend> backend;
    xcb_connection_t* other = nullptr;
    xcb_screen_t* screen = nullptr;
    std::vector<std::shared_ptr<NSWindow>> windows;
    std::function<void()> pump;  // more to run while waiting (a test's own bus)
};

// --- a window manager's view of windows ---

inline xcb_atom_t atomOf(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}

inline std::string propertyText(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name) {
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, XCB_ATOM_ANY, 0, 256), nullptr);
    std::string out;
    if (r) out.assign(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    std::free(r);
    return out;
}

struct RootPlace {
    int x = 0, y = 0, width = 0, height = 0;
};
inline RootPlace placeOf(xcb_connection_t* c, xcb_window_t w, xcb_window_t root) {
    RootPlace p;
    auto* t = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr);
    auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    if (t && g) p = {t->dst_x, t->dst_y, g->width, g->height};
    std::free(t);
    std::free(g);
    return p;
}

}  // namespace x11test
