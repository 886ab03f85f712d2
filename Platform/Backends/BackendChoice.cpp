/*
 * Picks the display backend from the VEXIL_BACKEND variable. "headless" gives the headless backend
 * without trying X. Any other value, or none, tries the default X display, and an unrecognised
 * value still uses X but leaves a message. When X cannot be opened, backend stays null and the
 * message gives the X error, or a Wayland-only explanation instead.
 */
#include "Platform/Backends/BackendChoice.h"

#include <cstdlib>

#include "Platform/AppKit/HeadlessBackend.h"
#include "Platform/X11/X11Backend.h"

namespace Backends {

namespace {
// An unset variable reads as empty, the same as one set to "".
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}
}  // namespace

BackendChoice makeDisplayBackend() {
    const std::string want = variable("VEXIL_BACKEND");
    BackendChoice choice;
    if (want == "headless") {
        choice.backend = std::make_shared<AppKit::HeadlessBackend>();
        return choice;
    }
    std::string error;
    if (auto x11 = X11Display::X11Backend::open("", &error)) {
        choice.backend = std::move(x11);
        choice.isX11 = true;
        if (!want.empty() && want != "x11")
            choice.message = "Unknown VEXIL_BACKEND '" + want + "' (headless or x11); using the X display.";
        return choice;
    }
    // A Wayland session without XWayland: say so, the bare X error would puzzle.
    if (variable("DISPLAY").empty() && !variable("WAYLAND_DISPLAY").empty())
        error = "only a Wayland display is set (WAYLAND_DISPLAY=" + variable("WAYLAND_DISPLAY") +
                "); Vexil needs X or XWayland";
    choice.message = "Vexil cannot start: no X display (" + error +
                     "). Start it from a desktop session, or set VEXIL_BACKEND=headless to run without a screen.";
    return choice;
}

}  // namespace Backends
