#pragma once
// The display below the interface model. The model talks to the display only
// through this interface; input comes back through NSApplication's input
// door. Implementations: HeadlessBackend (tests, tours) and the X11 one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/AppKitTypes.h"

namespace AppKit {

class NSWindow;
class NSMenu;
class NSStatusItem;

// The magnifier a display draws itself where it runs the pick (an overlay
// over a frozen picture): `size` points, painted for the area of
// `kMagnifiedPixels` x `kMagnifiedPixels` screen pixels centred on the pointer
// (rows top first), the context's origin at the magnifier's bottom left.
struct DisplayMagnifier {
    static constexpr int kMagnifiedPixels = 11;
    CGSize size;
    std::function<void(CoreGraphics::DrawingContext&, std::shared_ptr<const CoreGraphics::Image> area)> paint;
};

// How a pick the display ran itself ended: a colour as read from the screen
// (device RGB), a cancel, or no way to see the screen (`problem` says why).
// `goesOn`: a colour picked with Shift held; the pick stays on for the next one.
struct DisplayPick {
    enum class Outcome { picked, cancelled, failed };
    Outcome outcome = Outcome::failed;
    RGBA color{0, 0, 0, 1};
    std::string problem;
    bool goesOn = false;
};

class DisplayBackend {
public:
    virtual ~DisplayBackend() = default;

    // Screen frames in model coordinates; the first has the menu bar.
    virtual std::vector<CGRect> screenFrames() const = 0;
    // The part of each screen windows may use (below the menu bar).
    virtual std::vector<CGRect> visibleScreenFrames() const;
    // The screen the program calls main (an index into screenFrames); none:
    // the one holding the key window, else the first.
    virtual std::optional<std::size_t> mainScreenIndex() const { return std::nullopt; }
    // Where the display's panel shows a status item, when the display knows
    // it better than the item does (none: the item's own frame).
    virtual std::optional<CGRect> statusItemFrame(const NSStatusItem&) const { return std::nullopt; }

    // A window was ordered on or off screen, moved, resized, restacked or faded.
    virtual void windowChanged(NSWindow&) {}
    // A window's content needs drawing again.
    virtual void windowNeedsDisplay(NSWindow&) {}
    virtual void windowClosed(NSWindow&) {}

    virtual void statusItemChanged(NSStatusItem&) {}
    virtual void menuOpened(NSMenu&) {}
    virtual void menuClosed(NSMenu&) {}

    virtual void cursorHiddenChanged(bool hidden) { (void)hidden; }
    // The union of the masks of the installed global monitors changed.
    virtual void globalMonitorMaskChanged(NSEventMask mask) { (void)mask; }

    // System-wide hot keys (platform key code and modifier mask). False when
    // the combination cannot be had (another program holds it).
    virtual bool registerHotKey(std::uint16_t keyCode, NSEventModifierFlags modifiers) = 0;
    virtual void unregisterHotKey(std::uint16_t keyCode, NSEventModifierFlags modifiers) = 0;

    // The program wrote the general pasteboard (a display takes the clipboard).
    virtual void pasteboardWritten() {}
    // Why the last write did not reach every program that pastes, in one
    // sentence for the person (empty: it did). Read right after the write.
    virtual std::string pasteboardProblem() const { return {}; }
    virtual void openURL(const std::string& url) = 0;
    virtual void beep() {}
    // Device pixels per point of the model (a HiDPI desktop: 2).
    virtual double backingScaleFactor() const { return 1; }
    // Where the pointer is now, in model coordinates, wherever it is (not
    // only over our windows); nothing when the display cannot say.
    virtual std::optional<CGPoint> pointerLocation() const { return std::nullopt; }

    // The screen's pixels under `rect` (display coordinates: origin at the top
    // left of the first screen, y down, in points): as many device pixels as
    // the rectangle has points, centred on the pixel under its middle: what the
    // person sees, our own windows included, except the window numbered
    // `excludeWindowsFrom` (0: none) and every window whose sharing type is
    // none (passing windows: the magnifier, the notice after a pick).
    // nullptr when the screen cannot be read.
    virtual std::shared_ptr<CoreGraphics::Image> captureScreen(CGRect rect, long excludeWindowsFrom) = 0;
    // Picks with the display's own means where captureScreen cannot see the
    // screen (a Wayland session): the desktop's picker, or ours over a frozen
    // picture of every output. True when the display took the pick: `done`
    // then runs on the main queue once for each Shift-click (`goesOn`), and
    // exactly once when the pick ends (a click, a cancel or a failure).
    // False: the model's magnifier picks over captureScreen.
    virtual bool runPick(const DisplayMagnifier& magnifier, std::function<void(const DisplayPick&)> done) {
        (void)magnifier;
        (void)done;
        return false;
    }
    // Whether the program may read the screen (screen-recording permission).
    virtual bool screenCaptureAllowed() const { return true; }
};

// The backend the model uses. Starts as a HeadlessBackend with one 1440x900 screen.
DisplayBackend& displayBackend();
void setDisplayBackend(std::shared_ptr<DisplayBackend> backend);

}  // namespace AppKit
