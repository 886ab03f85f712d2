// Recognising a Wayland session's X server and its compositor's kind.

#include <gtest/gtest.h>

#include "Platform/X11/Session.h"

namespace {

TEST(XWaylandSigns, OutputNamesOfXWaylandAreKnown) {
    for (const char* name : {"XWAYLAND0", "XWAYLAND12"}) EXPECT_TRUE(X11Display::isXWaylandOutputName(name)) << name;
    for (const char* name : {"XWAYLAND", "screen", "HDMI-1", "XWAYLANDx", "xwayland0", ""})
        EXPECT_FALSE(X11Display::isXWaylandOutputName(name)) << name;
}

TEST(XWaylandSigns, WlrootsDesktopsAreKnownWhereverTheyAreNamed) {
    for (const char* desktop : {"sway", "Hyprland", "wlroots", "river", "Unity:sway", "sway:wlroots"})
        EXPECT_TRUE(X11Display::isWlrootsDesktop(desktop)) << desktop;
    for (const char* desktop : {"GNOME", "KDE", "ubuntu:GNOME", "swayfx-ish", "", ":"})
        EXPECT_FALSE(X11Display::isWlrootsDesktop(desktop)) << desktop;
}

}  // namespace
