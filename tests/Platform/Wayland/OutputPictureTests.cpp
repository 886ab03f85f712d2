// A screencopy buffer turned the way the output shows it.

#include <gtest/gtest.h>

#include <vector>

#include "Platform/Wayland/OutputPicture.h"

namespace {

// A 3 x 2 buffer, XRGB: the pixel at buffer (x, y) is 0x0000<y><x>.
std::vector<std::uint8_t> buffer(int stride) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(stride) * 2, 0xee);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            std::uint8_t* p = &b[static_cast<std::size_t>(y) * stride + x * 4];
            p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 0, p[3] = 0xff;
        }
    return b;
}

TEST(OrientedPicture, EachTransformPutsTheLogicalTopLeftWhereTheOutputShowsIt) {
    struct Case {
        int transform;
        int width, height;
        std::vector<std::uint32_t> rows;  // logical pixels, 0x<y><x> of the buffer pixel shown there
    };
    const Case cases[] = {
        {0, 3, 2, {0x000, 0x001, 0x002, 0x100, 0x101, 0x102}},
        {1, 2, 3, {0x100, 0x000, 0x101, 0x001, 0x102, 0x002}},  // 90
        {2, 3, 2, {0x102, 0x101, 0x100, 0x002, 0x001, 0x000}},  // 180
        {3, 2, 3, {0x002, 0x102, 0x001, 0x101, 0x000, 0x100}},  // 270
        {4, 3, 2, {0x002, 0x001, 0x000, 0x102, 0x101, 0x100}},  // flipped
        {5, 2, 3, {0x000, 0x100, 0x001, 0x101, 0x002, 0x102}},  // flipped 90
        {6, 3, 2, {0x100, 0x101, 0x102, 0x000, 0x001, 0x002}},  // flipped 180
        {7, 2, 3, {0x102, 0x002, 0x101, 0x001, 0x100, 0x000}},  // flipped 270
    };
    const auto b = buffer(16);  // a stride wider than the row
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transform);
        auto p = WaylandDisplay::orientedPicture(b.data(), 3, 2, 16, 1 /* XRGB8888 */, false, c.transform);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->width, c.width);
        EXPECT_EQ(p->height, c.height);
        EXPECT_EQ(p->pixels, c.rows);
    }
}

TEST(OrientedPicture, UpsideDownFramesAndBlueFirstFormatsAreReadRight) {
    const auto b = buffer(12);
    auto flipped = WaylandDisplay::orientedPicture(b.data(), 3, 2, 12, 0 /* ARGB8888 */, true, 0);
    ASSERT_TRUE(flipped);
    EXPECT_EQ(flipped->at(0, 0), 0x100u);
    auto bgr = WaylandDisplay::orientedPicture(b.data(), 3, 2, 12, 0x34324258 /* XBGR8888 */, false, 0);
    ASSERT_TRUE(bgr);
    EXPECT_EQ(bgr->at(2, 1), 0x020100u);  // red and blue change places
}

TEST(OrientedPicture, WhatCannotBeReadGivesNothing) {
    const auto b = buffer(12);
    EXPECT_FALSE(WaylandDisplay::orientedPicture(b.data(), 3, 2, 12, 0x36314752 /* RGB565 */, false, 0));
    EXPECT_FALSE(WaylandDisplay::orientedPicture(b.data(), 3, 2, 8, 1, false, 0));  // a stride shorter than a row
    EXPECT_FALSE(WaylandDisplay::orientedPicture(b.data(), 3, 2, 12, 1, false, 8));
    EXPECT_FALSE(WaylandDisplay::orientedPicture(nullptr, 3, 2, 12, 1, false, 0));
}

}  // namespace
