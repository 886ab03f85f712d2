/*
 * Gives the interface model its shared vocabulary as plain integer constants and scoped enums, and
 * aliases the CoreGraphics geometry types under the platform's NS names so that both spellings
 * name one type. Masks and flags are unsigned words whose named values each set one bit; they are
 * combined with bitwise or and tested with and. Levels, states and enum values are ordinary
 * numbers that are compared or switched on. Nothing here holds state or needs any order of calls.
 */
#pragma once
// Constants shared by the interface model: event types and masks, modifier
// flags, window styles and levels, control states. Values are the platform's.

#include <cstdint>

#include "Platform/CoreGraphics/Drawing.h"
#include "Platform/CoreGraphics/Geometry.h"

namespace AppKit {

using CoreGraphics::CGFloat;
using CoreGraphics::CGPoint;
using CoreGraphics::CGRect;
using CoreGraphics::CGSize;
using CoreGraphics::CGPointMake;
using CoreGraphics::CGRectMake;
using CoreGraphics::CGSizeMake;
using CoreGraphics::RGBA;
using NSPoint = CGPoint;
using NSSize = CGSize;
using NSRect = CGRect;
// Value-initialised, so every coordinate and extent is zero.
inline constexpr CGRect NSZeroRect{};
inline constexpr CGPoint NSZeroPoint{};

// --- events
enum class NSEventType : int {
    // Each type's number is also the bit position that its event mask uses, so a type cannot be
    // renumbered without its mask changing too.
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    MouseMoved = 5,
    LeftMouseDragged = 6,
    RightMouseDragged = 7,
    MouseEntered = 8,
    MouseExited = 9,
    KeyDown = 10,
    KeyUp = 11,
    FlagsChanged = 12,
    ScrollWheel = 22,
    OtherMouseDown = 25,
    OtherMouseUp = 26,
    OtherMouseDragged = 27,
};
using NSEventMask = std::uint64_t;
// Shifts a 64-bit one left by the type's number. LeftMouseDown (1) gives 2, the same value as
// NSEventMaskLeftMouseDown. OtherMouseDragged (27) gives 1 << 27, which has no named mask below.
inline constexpr NSEventMask NSEventMaskFromType(NSEventType t) { return NSEventMask{1} << static_cast<int>(t); }
// The named masks are written as int shifts and widened to 64 bits. They agree with
// NSEventMaskFromType for the same type.
inline constexpr NSEventMask NSEventMaskLeftMouseDown = 1 << 1;
inline constexpr NSEventMask NSEventMaskLeftMouseUp = 1 << 2;
inline constexpr NSEventMask NSEventMaskRightMouseDown = 1 << 3;
inline constexpr NSEventMask NSEventMaskRightMouseUp = 1 << 4;
inline constexpr NSEventMask NSEventMaskMouseMoved = 1 << 5;
inline constexpr NSEventMask NSEventMaskLeftMouseDragged = 1 << 6;
inline constexpr NSEventMask NSEventMaskKeyDown = 1 << 10;
inline constexpr NSEventMask NSEventMaskKeyUp = 1 << 11;
inline constexpr NSEventMask NSEventMaskScrollWheel = 1 << 22;
inline constexpr NSEventMask NSEventMaskOtherMouseDown = 1 << 25;
// Every bit is set, so a test of any event mask against it passes.
inline constexpr NSEventMask NSEventMaskAny = ~NSEventMask{0};

using NSEventModifierFlags = std::uint64_t;
// The modifier bits start at bit 16, which keeps them inside
// NSEventModifierFlagDeviceIndependentFlagsMask.
inline constexpr NSEventModifierFlags NSEventModifierFlagCapsLock = 1 << 16;
inline constexpr NSEventModifierFlags NSEventModifierFlagShift = 1 << 17;
inline constexpr NSEventModifierFlags NSEventModifierFlagControl = 1 << 18;
inline constexpr NSEventModifierFlags NSEventModifierFlagOption = 1 << 19;
inline constexpr NSEventModifierFlags NSEventModifierFlagCommand = 1 << 20;
inline constexpr NSEventModifierFlags NSEventModifierFlagNumericPad = 1 << 21;
inline constexpr NSEventModifierFlags NSEventModifierFlagFunction = 1 << 23;
// Keeps bits 16 to 31 only. Shift plus Command, 0x20000 | 0x100000 = 0x120000, passes through
// unchanged, while any bit below 16 is cleared.
inline constexpr NSEventModifierFlags NSEventModifierFlagDeviceIndependentFlagsMask = 0xffff0000UL;

// Virtual key codes the interface handles itself (ANSI layout).
inline constexpr std::uint16_t kVK_Return = 36;
inline constexpr std::uint16_t kVK_Tab = 48;
inline constexpr std::uint16_t kVK_Delete = 51;
inline constexpr std::uint16_t kVK_Escape = 53;
inline constexpr std::uint16_t kVK_LeftArrow = 123;
inline constexpr std::uint16_t kVK_RightArrow = 124;
inline constexpr std::uint16_t kVK_DownArrow = 125;
inline constexpr std::uint16_t kVK_UpArrow = 126;

// --- windows
using NSWindowStyleMask = std::uint64_t;
// Borderless is zero, so it is the absence of every other style bit and cannot be found with a
// bitwise and. Compare the whole mask with it instead.
inline constexpr NSWindowStyleMask NSWindowStyleMaskBorderless = 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskTitled = 1 << 0;
inline constexpr NSWindowStyleMask NSWindowStyleMaskClosable = 1 << 1;
inline constexpr NSWindowStyleMask NSWindowStyleMaskMiniaturizable = 1 << 2;
inline constexpr NSWindowStyleMask NSWindowStyleMaskResizable = 1 << 3;
inline constexpr NSWindowStyleMask NSWindowStyleMaskTexturedBackground = 1 << 8;
inline constexpr NSWindowStyleMask NSWindowStyleMaskNonactivatingPanel = 1 << 7;
inline constexpr NSWindowStyleMask NSWindowStyleMaskUnifiedTitleAndToolbar = 1 << 12;
inline constexpr NSWindowStyleMask NSWindowStyleMaskFullScreen = 1 << 14;
inline constexpr NSWindowStyleMask NSWindowStyleMaskFullSizeContentView = 1 << 15;

using NSWindowLevel = int;
// Larger levels stack above smaller ones. NSMainMenuWindowLevel and kCGMainMenuWindowLevel both
// hold 24.
inline constexpr NSWindowLevel NSNormalWindowLevel = 0;
inline constexpr NSWindowLevel NSFloatingWindowLevel = 3;
inline constexpr NSWindowLevel NSModalPanelWindowLevel = 8;
inline constexpr NSWindowLevel NSMainMenuWindowLevel = 24;
inline constexpr NSWindowLevel NSStatusWindowLevel = 25;
inline constexpr NSWindowLevel NSPopUpMenuWindowLevel = 101;
inline constexpr NSWindowLevel NSScreenSaverWindowLevel = 1000;
// CGWindowLevelForKey(kCGMainMenuWindowLevelKey) as the platform answers it.
inline constexpr NSWindowLevel kCGMainMenuWindowLevel = 24;

enum class NSBackingStoreType { retained = 0, nonretained = 1, buffered = 2 };
enum class NSWindowButton { close = 0, miniaturize = 1, zoom = 2 };
// The sign gives the side relative to the other window: -1 orders below it and 1 above it, while 0
// takes the window out of the screen order.
enum class NSWindowOrderingMode { below = -1, out = 0, above = 1 };
// none: the window is left out of screen captures (a passing window: the magnifier, a notice).
enum class NSWindowSharingType { none = 0, readOnly = 1 };

// --- controls
using NSControlStateValue = long;
// Mixed is -1, so off and on stay 0 and 1. NSOnState and NSOffState are second spellings of the
// same two values.
inline constexpr NSControlStateValue NSControlStateValueMixed = -1;
inline constexpr NSControlStateValue NSControlStateValueOff = 0;
inline constexpr NSControlStateValue NSControlStateValueOn = 1;
inline constexpr NSControlStateValue NSOnState = NSControlStateValueOn;
inline constexpr NSControlStateValue NSOffState = NSControlStateValueOff;

enum class NSTextAlignment { left = 0, right = 1, center = 2, justified = 3, natural = 4 };
enum class NSCellImagePosition {
    noImage = 0,
    imageOnly = 1,
    imageLeft = 2,
    imageRight = 3,
    imageBelow = 4,
    imageAbove = 5,
    imageOverlaps = 6
};
enum class NSImageScaling { proportionallyDown = 0, axesIndependently = 1, none = 2, proportionallyUpOrDown = 3 };
enum class NSButtonType {
    momentaryLight = 0,
    pushOnPushOff = 1,
    toggle = 2,
    switchButton = 3,
    radio = 4,
    momentaryChange = 5,
    onOff = 6,
    momentaryPushIn = 7
};
enum class NSBezelStyle {
    rounded = 1,
    regularSquare = 2,
    shadowlessSquare = 6,
    smallSquare = 10,
    // The trailing underscore is there because inline is a C++ keyword. The enumerators carry
    // explicit values, so listing recessed (13) after it changes neither value.
    inline_ = 15,
    recessed = 13
};
enum class NSRectEdge { minX = 0, minY = 1, maxX = 2, maxY = 3 };

using NSAutoresizingMaskOptions = unsigned;
// Each option is its own bit. WidthSizable | HeightSizable gives 18, and NotSizable, zero, means
// no option is set.
inline constexpr NSAutoresizingMaskOptions NSViewNotSizable = 0;
inline constexpr NSAutoresizingMaskOptions NSViewMinXMargin = 1;
inline constexpr NSAutoresizingMaskOptions NSViewWidthSizable = 2;
inline constexpr NSAutoresizingMaskOptions NSViewMaxXMargin = 4;
inline constexpr NSAutoresizingMaskOptions NSViewMinYMargin = 8;
inline constexpr NSAutoresizingMaskOptions NSViewHeightSizable = 16;
inline constexpr NSAutoresizingMaskOptions NSViewMaxYMargin = 32;

using NSDragOperation = unsigned long;
// Operations are single bits combined with or, so Copy | Move is 17.
inline constexpr NSDragOperation NSDragOperationNone = 0;
inline constexpr NSDragOperation NSDragOperationCopy = 1;
inline constexpr NSDragOperation NSDragOperationLink = 2;
inline constexpr NSDragOperation NSDragOperationGeneric = 4;
inline constexpr NSDragOperation NSDragOperationPrivate = 8;
inline constexpr NSDragOperation NSDragOperationMove = 16;
inline constexpr NSDragOperation NSDragOperationDelete = 32;
// ~0UL sets every bit of unsigned long, so it also contains the NSDragOperationKeepEntered bit.
inline constexpr NSDragOperation NSDragOperationEvery = ~0UL;
// What a destination's draggingUpdated answers when it keeps draggingEntered's operation.
inline constexpr NSDragOperation NSDragOperationKeepEntered = 1UL << 62;

}  // namespace AppKit
