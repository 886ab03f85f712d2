#pragma once
// The desktop's scale (HiDPI): how many device pixels a point of the model
// takes. GDK_SCALE when set (a whole number, as the toolkits read it), else
// the X resources' Xft.dpi (RESOURCE_MANAGER on the root) over 96, rounded;
// 1 without either.

#include <xcb/xcb.h>

#include <string>

namespace X11Display {

// From the resources text and GDK_SCALE's value (null: unset).
int scaleFrom(const std::string& resources, const char* gdkScale);
// Read from the display and the environment.
int desktopScale(xcb_connection_t* c, xcb_window_t root);

}  // namespace X11Display
