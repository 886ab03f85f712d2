#pragma once
// A window of another client over the whole screen, each pixel of a known
// colour, for tests that read the screen back through the X11 backend.

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace vexil::test {

// Override-redirect, mapped and drawn (a round trip makes sure) with
// `colourAt(x, y)` as 0xRRGGBB; `eventMask` is what the window selects.
// `repainted`: the pattern is the window's background, so the server
// repaints any part uncovered at once, as a program redrawing on Expose
// would; otherwise it is drawn once and a part uncovered keeps what covered it.
inline xcb_window_t showPatternWindow(xcb_connection_t* c, const xcb_screen_t* screen,
                                      const std::function<std::uint32_t(int, int)>& colourAt,
                                      std::uint32_t eventMask = 0, bool repainted = false) {
    const int w = screen->width_in_pixels, h = screen->height_in_pixels;
    const xcb_pixmap_t pattern = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pattern, screen->root, w, h);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pattern, 0, nullptr);
    // Sixteen rows a request: a whole screen would pass the request size limit.
    std::vector<std::uint32_t> band(static_cast<std::size_t>(w) * 16);
    for (int y0 = 0; y0 < h; y0 += 16) {
        const int rows = std::min(16, h - y0);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < w; ++x) band[static_cast<std::size_t>(y) * w + x] = colourAt(x, y0 + y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pattern, gc, w, rows, 0, y0, 0, 24,
                      static_cast<std::uint32_t>(w * rows * 4), reinterpret_cast<const std::uint8_t*>(band.data()));
    }
    xcb_free_gc(c, gc);
    const xcb_window_t win = xcb_generate_id(c);
    const std::uint32_t values[] = {repainted ? pattern : std::uint32_t{XCB_BACK_PIXMAP_NONE}, 1, eventMask};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, win);
    if (!repainted) {
        const xcb_gcontext_t copy = xcb_generate_id(c);
        xcb_create_gc(c, copy, win, 0, nullptr);
        xcb_copy_area(c, pattern, win, copy, 0, 0, 0, 0, w, h);
        xcb_free_gc(c, copy);
    }
    xcb_free_pixmap(c, pattern);                                               // the window keeps its background
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip: drawn
    return win;
}

}  // namespace vexil::test
