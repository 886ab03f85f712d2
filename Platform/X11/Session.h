#pragma once
// Whether the X server is XWayland, a Wayland compositor's X server: its root
// cannot be read (a plain GetImage answers BadMatch, the MIT-SHM read
// succeeds all black), so picking goes through the Wayland side.

#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <string>

#include "Platform/AppKit/DisplayBackend.h"
#include "Platform/Wayland/WaylandClipboard.h"
#include "Platform/X11/Monitors.h"

namespace X11Display {

// How the session was recognised (empty reason: a plain X server).
struct XWaylandSigns {
    bool xwayland = false;
    std::string reason;
};

// WAYLAND_DISPLAY in the environment, the XWAYLAND extension (newer servers)
// or RandR outputs named XWAYLAND<n> (Debian 12's server).
XWaylandSigns detectXWayland(xcb_connection_t* c, xcb_window_t root);

// An output name XWayland gives: "XWAYLAND" and digits.
bool isXWaylandOutputName(const std::string& name);

// XDG_CURRENT_DESKTOP (names separated by colons) names a wlroots compositor.
bool isWlrootsDesktop(const std::string& currentDesktop);

// The status item's place in a Wayland session, whose panel cannot say where
// the item is (a Wayland host has no global coordinates): always the top
// right corner of the first output, below a top bar of kWaylandTopBar pixels
// at least, since the compositor's own bar is unknown to the X server. The
// menu the item opens and the notice show from there.
inline constexpr int kWaylandTopBar = 32;
RootRect waylandItemPlace(int side, const std::vector<Monitor>& monitors, const std::vector<RootRect>& usable);

// A pick in a Wayland session: our own overlay where the compositor offers
// screencopy and layer-shell (wlroots, whose portal picker reads its own
// overlay over X windows), else the portal's PickColor (GNOME, KDE), but not
// on a wlroots desktop we could not reach (a failure says so). The
// handle keeps the pick alive; `done` runs on the main queue once when the
// pick ends (and before that for each Shift-click on our overlay). When our
// overlay's pick ends with a colour, `keepClipboard` receives its connection
// first (where the compositor offers a data device), to set the clipboard
// with the serial of the click that picked.
std::shared_ptr<void> startSessionPick(
    const AppKit::DisplayMagnifier& magnifier, std::function<void(const AppKit::DisplayPick&)> done,
    std::function<void(std::unique_ptr<WaylandDisplay::WaylandClipboard>)> keepClipboard = {});

}  // namespace X11Display
