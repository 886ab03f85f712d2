#pragma once
// A headless sway session for the picker's tests, started once per test
// process and shared by its cases: sway on the headless backend with the
// pixman renderer and no input devices, run as an unprivileged user when the
// tests run as root (sway refuses root), in a runtime folder of its own;
// XWayland for X clients; input through the virtual pointer and keyboard
// protocols; the truth for colours through screencopy of a pixel or a rectangle.

#include <linux/input-event-codes.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Wayland/OutputPicture.h"

struct wl_display;

namespace WaylandTests {

class SwaySession {
public:
    // The session, started at the first call; nullptr with `why` when sway cannot run here.
    static SwaySession* shared(std::string* why);
    ~SwaySession();

    const std::string& runtimeDir() const { return runtime_; }
    const std::string& waylandDisplay() const { return wayland_; }
    const std::string& xDisplay() const { return x_; }

    // swaymsg with these arguments; its output.
    std::string swaymsg(const std::string& arguments) const;
    // A program started in the session (its environment), killed with the session; its output
    // goes to `log` (the session's clients.log when empty).
    pid_t spawn(const std::vector<std::string>& argv, const std::string& log = "");

    // Input and truth, on a connection of the test's own.
    struct Client;
    Client& client() { return *client_; }

private:
    SwaySession() = default;
    std::string runtime_, wayland_, x_;
    pid_t sway_ = -1;
    std::vector<pid_t> children_;
    std::unique_ptr<Client> client_;
};

struct SwaySession::Client {
    static std::unique_ptr<Client> connect(std::string* why);
    ~Client();
    // The output's logical size (layout points), read again.
    bool logicalSize(int& width, int& height);
    // The colour the compositor shows at a layout point (0xRRGGBB); -1 when it cannot be read.
    long pixelAt(int x, int y);
    // What the compositor shows in a rectangle of the first output (at scale 1, one entry a point).
    std::optional<WaylandDisplay::OutputPicture> picture(int x, int y, int width, int height);
    // The layout's size when it has more outputs than the first (0: the first output's).
    int layoutWidth = 0, layoutHeight = 0;
    // The pointer to a layout point (quarter points allowed).
    void moveTo(double x, double y);
    void click(std::uint32_t button = BTN_LEFT);
    // A click with Shift held down on the virtual keyboard.
    void shiftClick();
    void key(std::uint32_t evdevCode);
    // One frame of scrolling down (negative: up) by `points` on the vertical
    // axis: from a wheel when `clicks` is not 0 (as many clicks), else from
    // fingers, ended by a stop.
    void scroll(double points, int clicks = 0);
    struct State;
    std::unique_ptr<State> s;
};

}  // namespace WaylandTests
