#pragma once
// Reading X properties from a test's own connection, as a window manager or
// panel would see them.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vexil::test {

inline xcb_atom_t xAtom(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}

// The first 32-bit value of a property (0: none).
inline std::uint32_t xProperty(xcb_connection_t* c, xcb_window_t w, const char* name, xcb_atom_t type) {
    auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, w, xAtom(c, name), type, 0, 1), nullptr);
    std::uint32_t v = 0;
    if (p && xcb_get_property_value_length(p) >= 4) v = *static_cast<std::uint32_t*>(xcb_get_property_value(p));
    std::free(p);
    return v;
}

inline bool xHasProperty(xcb_connection_t* c, xcb_window_t w, const char* name) {
    auto* p = xcb_get_property_reply(c, xcb_get_property(c, 0, w, xAtom(c, name), XCB_ATOM_ANY, 0, 1), nullptr);
    const bool has = p && p->type != XCB_NONE;
    std::free(p);
    return has;
}

// The root's _NET_SUPPORTING_WM_CHECK names a window that names itself
// back (one that ended leaves the root's property, its window gone).
inline bool xManagerRunning(xcb_connection_t* c, xcb_window_t root) {
    const xcb_window_t named = xProperty(c, root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW);
    return named && xProperty(c, named, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW) == named;
}

}  // namespace vexil::test
