#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/X11/SmoothScroll.h"

using X11Display::ScrollAxis;
using X11Display::SmoothScroll;

namespace {

// A touchpad as servers describe one: valuators 2 (vertical) and 3
// (horizontal) after x and y, 15 units a click.
constexpr int kPad = 11, kMouse = 12;
SmoothScroll devices() {
    SmoothScroll s;
    s.setAxes(kPad, {{2, false, 15}, {3, true, 15}});
    s.setAxes(kMouse, {});  // wheel buttons only
    return s;
}

}  // namespace

TEST(SmoothScroll, ValuatorMovesBecomeClicksUpAndLeftPositive) {
    struct Case {
        std::string what;
        std::vector<ScrollAxis> axes;
        std::vector<std::pair<int, double>> first, second;
        std::optional<SmoothScroll::Clicks> clicks;
    };
    const std::vector<ScrollAxis> pad = {{2, false, 15}, {3, true, 15}};
    const Case cases[] = {
        {"one increment down is a click down", pad, {{2, 100}}, {{2, 115}}, SmoothScroll::Clicks{0, -1}},
        {"a touchpad's small move is part of a click", pad, {{2, 100}}, {{2, 95}}, SmoothScroll::Clicks{0, 1 / 3.0}},
        {"right is a click right", pad, {{3, -40}}, {{3, -10}}, SmoothScroll::Clicks{-2, 0}},
        {"both axes in one event", pad, {{2, 0}, {3, 0}}, {{2, -15}, {3, 7.5}}, SmoothScroll::Clicks{-0.5, 1}},
        {"a negative increment reverses", {{2, false, -120}}, {{2, 0}}, {{2, 240}}, SmoothScroll::Clicks{0, 2}},
        {"x and y alone scroll nothing", pad, {{0, 10}, {1, 10}}, {{0, 50}, {1, 80}}, std::nullopt},
        {"an unchanged total scrolls nothing", pad, {{2, 30}}, {{2, 30}}, std::nullopt},
        {"an axis numbered past the first mask word",
         {{33, false, 1}},
         {{33, 5}},
         {{33, 4}},
         SmoothScroll::Clicks{0, 1}},
    };
    for (const auto& c : cases) {
        SmoothScroll s;
        s.setAxes(kPad, c.axes);
        // The first value of an axis is where it stands, never a move.
        EXPECT_FALSE(s.motion(kPad, c.first)) << c.what;
        const auto got = s.motion(kPad, c.second);
        ASSERT_EQ(got.has_value(), c.clicks.has_value()) << c.what;
        if (!got) continue;
        EXPECT_DOUBLE_EQ(got->dx, c.clicks->dx) << c.what;
        EXPECT_DOUBLE_EQ(got->dy, c.clicks->dy) << c.what;
    }
}

TEST(SmoothScroll, TotalsThatJumpedElsewhereNeverScroll) {
    auto s = devices();
    s.motion(kPad, {{2, 0}});
    ASSERT_TRUE(s.motion(kPad, {{2, 15}}));
    // Over another program's window the total went on to 3000; back over
    // ours, the first value is a starting point again, the next one moves.
    s.restartAll();
    EXPECT_FALSE(s.motion(kPad, {{2, 3000}}));
    EXPECT_DOUBLE_EQ(s.motion(kPad, {{2, 3015}})->dy, -1);
    // A device told again (its axes changed) starts afresh too, per axis.
    s.setAxes(kPad, {{2, false, 30}, {3, true, 30}});
    EXPECT_FALSE(s.motion(kPad, {{2, 9000}}));
    EXPECT_FALSE(s.motion(kPad, {{3, 50}}));
    EXPECT_DOUBLE_EQ(s.motion(kPad, {{2, 8970}, {3, 80}})->dy, 1);
    // A device not told of, or with no scroll axes, scrolls nothing by its valuators.
    EXPECT_FALSE(s.motion(99, {{2, 0}}) || s.motion(99, {{2, 15}}));
    EXPECT_FALSE(s.motion(kMouse, {{2, 0}}) || s.motion(kMouse, {{2, 15}}));
}

TEST(SmoothScroll, WheelButtonsMadeFromTakenValuatorsAreLeftOut) {
    auto s = devices();
    struct Case {
        int device;
        unsigned button;
        bool emulated, skipped;
    };
    for (const Case c : {Case{kPad, 4, true, true}, Case{kPad, 7, true, true},
                         Case{kPad, 5, false, false},   // a real wheel button of a device with axes
                         Case{kPad, 1, true, false},    // not a wheel button
                         Case{kMouse, 5, true, false},  // its scroll is not taken from valuators
                         Case{99, 4, true, false}})     // nor of a device not known
        EXPECT_EQ(s.skipsButton(c.device, c.button, c.emulated), c.skipped)
            << c.device << " button " << c.button << (c.emulated ? " emulated" : "");
    // The first move over our window is only a starting point: the button the
    // server made from it is the click (else the first click would be lost),
    // on that axis; once a move counts, the buttons are left out again.
    s.restartAll();
    s.motion(kPad, {{2, 500}});
    EXPECT_FALSE(s.skipsButton(kPad, 5, true));
    EXPECT_TRUE(s.skipsButton(kPad, 7, true));
    s.motion(kPad, {{2, 515}});
    EXPECT_TRUE(s.skipsButton(kPad, 5, true));
    // Motion the server made from a real wheel button moves the total but
    // scrolls nothing: the button is the click.
    s.motion(kPad, {{2, 0}});
    EXPECT_FALSE(s.motion(kPad, {{2, 15}}, true));
    EXPECT_DOUBLE_EQ(s.motion(kPad, {{2, 30}})->dy, -1);
}
