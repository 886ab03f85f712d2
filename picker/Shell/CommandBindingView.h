#pragma once
// Preferences' word on binding Vexil's commands to keys in the desktop's own
// settings, for sessions where the shortcuts above cannot reach it (GNOME and
// sway on Wayland): each command with a button that copies it.

#include <memory>

#include "Platform/AppKit/NSView.h"

namespace vexil {

inline constexpr double kCommandBindingHeight = 110;
// The commands offered, in order.
inline constexpr const char* kBindableCommands[] = {"vexil --pick", "vexil --library"};

// The view, `width` wide and kCommandBindingHeight high.
std::shared_ptr<AppKit::NSView> makeCommandBindingView(double width);

}  // namespace vexil
