/*
 * Works out the desktop's device-pixel scale, from GDK_SCALE first and otherwise from the Xft.dpi
 * line of the root's RESOURCE_MANAGER text.
 */
#include "Platform/X11/Scale.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace X11Display {

// GDK_SCALE counts only as a whole number from 1 to 8 with nothing after the digits, so "2" gives
// 2 but "2x", "0" or "1.5" fall through to Xft.dpi.
double scaleFrom(const std::string& resources, const char* gdkScale) {
    if (gdkScale && *gdkScale) {
        char* end = nullptr;
        const long v = std::strtol(gdkScale, &end, 10);
        if (end && *end == '\0' && v >= 1 && v <= 8) return static_cast<double>(v);
    }
    std::istringstream lines(resources);
    // Only the first line starting with "Xft.dpi:" is read, and it decides the result either way.
    for (std::string line; std::getline(lines, line);) {
        const std::string key = "Xft.dpi:";
        if (line.rfind(key, 0) != 0) continue;
        char* end = nullptr;
        const double dpi = std::strtod(line.c_str() + key.size(), &end);
        // For example, 144 dpi gives 144/96 × 4 = 6, which becomes 1.5, and 120 dpi gives 1.25. A
        // value of 72 gives 0.75 and is raised to 1, while an unreadable value or one above 768
        // gives 1.
        if (end == line.c_str() + key.size() || !(dpi > 0) || dpi > 96 * 8) return 1;
        return std::max(1.0, std::round(dpi / 96.0 * 4) / 4);
    }
    return 1;
}

double desktopScale(xcb_connection_t* c, xcb_window_t root) {
    std::string resources;
    auto* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16), nullptr);
    if (r) resources.assign(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    std::free(r);
    return scaleFrom(resources, std::getenv("GDK_SCALE"));
}

}  // namespace X11Display
