// Recognising a Wayland session's X server and its compositor's kind.

#include <gtest/gtest.h>

#include "Platform/X11/Session.h"

namespace {

TEST(XWaylandSigns, OutputNamesOfXWaylandAreKnown) {
    // Only "XWAYLAND" followed by one or more digits matches. A bare prefix, a trailing letter and
    // lowercase are all rejected.
    for (const char* name : {"XWAYLAND0", "XWAYLAND12"}) EXPECT_TRUE(X11Display::isXWaylandOutputName(name)) << name;
    for (const char* name : {"XWAYLAND", "screen", "HDMI-1", "XWAYLANDx", "xwayland0", ""})
        EXPECT_FALSE(X11Display::isXWaylandOutputName(name)) << name;
}

TEST(XWaylandSigns, WlrootsDesktopsAreKnownWhereverTheyAreNamed) {
    // The desktop value is a colon-separated list, and any item equal to a known name counts.
    // "swayfx-ish" shows a prefix is not enough, and ":" holds only empty items.
    for (const char* desktop : {"sway", "Hyprland", "wlroots", "river", "Unity:sway", "sway:wlroots"})
        EXPECT_TRUE(X11Display::isWlrootsDesktop(desktop)) << desktop;
    for (const char* desktop : {"GNOME", "KDE", "ubuntu:GNOME", "swayfx-ish", "", ":"})
        EXPECT_FALSE(X11Display::isWlrootsDesktop(desktop)) << desktop;
}

TEST(WaylandItemPlace, AlwaysTheTopRightCornerOfTheFirstOutputBelowATopBar) {
    using X11Display::Monitor;
    using X11Display::RootRect;
    // The first listed output, 1280 wide at x 1920, is the one whose right edge is used.
    const std::vector<Monitor> two = {{{1920, 0, 1280, 1024}, true}, {{0, 0, 1920, 1080}, false}};
    struct Case {
        std::vector<Monitor> monitors;
        std::vector<RootRect> usable;
        int side;
        RootRect want;
    };
    // With a side of 22 and no usable areas, the item is 32 square at x 3200−32=3168. A usable
    // area starting 40 down makes it 40 at 3160. A side of 48 gives 48 at 3152. With no outputs it
    // is 32 at the origin. y is 0 in every case.
    const std::vector<Case> cases = {
        {two, {}, 22, {1920 + 1280 - 32, 0, 32, 32}},                               // the compositor's bar is unknown
        {two, {{1920, 40, 1280, 984}, {0, 0, 1920, 1080}}, 22, {3160, 0, 40, 40}},  // a taller bar it knows of
        {two, {}, 48, {3152, 0, 48, 48}},                                           // a large item
        {{}, {}, 22, {0, 0, 32, 32}},                                               // no output known yet
    };
    for (const auto& c : cases) EXPECT_EQ(X11Display::waylandItemPlace(c.side, c.monitors, c.usable), c.want);
}

}  // namespace
