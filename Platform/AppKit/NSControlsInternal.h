// Key handling shared by the controls that act on the keyboard (button,
// slider, segmented control). Private to this folder; not part of the AppKit
// interface.
#pragma once

#include <cstdint>

#include "Platform/AppKit/NSEvent.h"

namespace AppKit::detail {

constexpr std::uint16_t kSpaceKey = 49;

inline bool plainKey(const NSEvent& e) {
    return !(e.modifierFlags & (NSEventModifierFlagCommand | NSEventModifierFlagControl | NSEventModifierFlagOption));
}

}  // namespace AppKit::detail
