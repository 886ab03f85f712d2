/*
 * Turns a screencopy buffer into an OutputPicture in the output's logical orientation. It checks
 * the format and the buffer's size, then walks each logical pixel and maps it back to where the
 * output transform put it in the buffer. It undoes a y inversion and stores each colour as
 * 0x00RRGGBB, dropping alpha.
 */
#include "Platform/Wayland/OutputPicture.h"

#include <cstring>

namespace WaylandDisplay {

namespace {
// wl_shm formats (wayland-client-protocol.h) kept as numbers: no protocol header needed here.
constexpr std::uint32_t kARGB8888 = 0, kXRGB8888 = 1, kABGR8888 = 0x34324241, kXBGR8888 = 0x34324258;
}  // namespace

std::optional<OutputPicture> orientedPicture(const std::uint8_t* data, int width, int height, int stride,
                                             std::uint32_t format, bool yInverted, int transform) {
    // Only four 32-bit formats are read; every other format gives nothing.
    const bool bgr = format == kABGR8888 || format == kXBGR8888;
    if (!bgr && format != kARGB8888 && format != kXRGB8888) return std::nullopt;
    if (!data || width <= 0 || height <= 0 || stride < width * 4 || transform < 0 || transform > 7) return std::nullopt;
    // Odd transforms turn the picture a quarter, so width and height trade places: a 1920×1080
    // buffer under transform 1 gives a picture 1080 wide and 1920 high.
    const bool swaps = transform % 2 == 1;  // 90 and 270, flipped or not
    OutputPicture out;
    out.width = swaps ? height : width;
    out.height = swaps ? width : height;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
    const int W = out.width, H = out.height;
    for (int ly = 0; ly < H; ++ly)
        for (int lx = 0; lx < W; ++lx) {
            // Where the logical pixel lies in the buffer, as the compositor's output transform put it there.
            int bx = lx, by = ly;
            switch (transform) {
                case 1:
                    // A buffer 4 wide and 2 high gives W 2 and H 4; logical (0,0) then reads
                    // buffer column 0, row 1.
                    bx = ly, by = W - 1 - lx;
                    break;  // 90
                case 2:
                    bx = W - 1 - lx, by = H - 1 - ly;
                    break;  // 180
                case 3:
                    bx = H - 1 - ly, by = lx;
                    break;  // 270
                case 4:
                    bx = W - 1 - lx;
                    break;  // flipped
                case 5:
                    bx = ly, by = lx;
                    break;  // flipped 90
                case 6:
                    by = H - 1 - ly;
                    break;  // flipped 180
                case 7:
                    bx = H - 1 - ly, by = W - 1 - lx;
                    break;  // flipped 270
                default:
                    break;
            }
            // `by` is a buffer row at this point, so the inversion uses the buffer's height rather
            // than H.
            if (yInverted) by = height - 1 - by;
            std::uint32_t v;
            // memcpy reads the 4 bytes without needing the row to be aligned for a 32-bit load.
            std::memcpy(&v, data + static_cast<std::size_t>(by) * stride + static_cast<std::size_t>(bx) * 4, 4);
            // For the two BGR formats, bits 0–7 and 16–23 trade places, so red lands in bits 16–23
            // as it does for ARGB.
            if (bgr) v = ((v & 0xff) << 16) | (v & 0xff00) | ((v >> 16) & 0xff);
            out.pixels[static_cast<std::size_t>(ly) * W + lx] = v & 0xffffff;
        }
    return out;
}

}  // namespace WaylandDisplay
