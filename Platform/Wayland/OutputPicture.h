#pragma once
// A screencopy frame turned the way the person sees the output: the buffer
// holds the output's pixels before its transform (and upside down when the
// frame says so); the picture is in the output's logical orientation, one
// entry per physical pixel, 0x00RRGGBB.

#include <cstdint>
#include <optional>
#include <vector>

namespace WaylandDisplay {

struct OutputPicture {
    int width = 0, height = 0;  // physical pixels, in logical orientation
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const {
        return x < 0 || y < 0 || x >= width || y >= height ? 0 : pixels[static_cast<std::size_t>(y) * width + x];
    }
};

// `format` is a wl_shm format; nothing for a format the picker cannot read
// (only the 8-bit RGB ones: ARGB, XRGB, ABGR, XBGR) or a short buffer.
// `transform` is the wl_output transform (0..7).
std::optional<OutputPicture> orientedPicture(const std::uint8_t* data, int width, int height, int stride,
                                             std::uint32_t format, bool yInverted, int transform);

}  // namespace WaylandDisplay
