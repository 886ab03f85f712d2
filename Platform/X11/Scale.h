#pragma once
// The desktop's scale (HiDPI): how many device pixels a point of the model
// takes. GDK_SCALE when set (a whole number, as the toolkits read it), else
// the X resources' Xft.dpi (RESOURCE_MANAGER on the root) over 96 to the
// nearest quarter (1.25, 1.5, 1.75: the renderer scales its drawing, so text
// stays as large as the neighbours' and crisp); at least 1, 1 without either.

#include <xcb/xcb.h>

#include <string>

namespace X11Display {

// From the resources text and GDK_SCALE's value (null: unset).
double scaleFrom(const std::string& resources, const char* gdkScale);
// Read from the display and the environment.
double desktopScale(xcb_connection_t* c, xcb_window_t root);

}  // namespace X11Display
