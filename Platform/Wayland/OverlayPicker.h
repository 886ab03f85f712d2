#pragma once
// Our own picker on wlroots compositors (sway and others offering
// wlr-screencopy and wlr-layer-shell), whose portal picker reads its own
// overlay over X windows: every output is captured first, then each gets a
// layer-shell overlay (with the keyboard to itself) showing its frozen
// picture and the model's magnifier around the pointer. A click picks the
// pixel under the pointer (with Shift held: picks it and the overlays stay for
// the next pick), the arrow keys move it one pixel, Return picks there,
// Escape cancels. Output scale and transform are honoured: the colour
// is the physical pixel under the pointer. The Wayland connection is a
// source of the main run loop while the pick lasts.

#include <functional>
#include <memory>
#include <string>

#include "Platform/AppKit/DisplayBackend.h"

namespace WaylandDisplay {

class WaylandClipboard;

class OverlayPicker {
public:
    // Connects to $WAYLAND_DISPLAY. nullptr, with `why` set, when there is no
    // Wayland connection or the compositor lacks screencopy or layer-shell
    // (the caller picks some other way). Otherwise the pick is on, and keeps
    // itself alive until `done` has run on the main queue for its end (and
    // before that once for each Shift-click, `goesOn` set); a capture that
    // fails ends it as failed.
    static std::shared_ptr<OverlayPicker> start(const AppKit::DisplayMagnifier& magnifier,
                                                std::function<void(const AppKit::DisplayPick&)> done,
                                                std::string* why = nullptr);
    ~OverlayPicker();

    // Where the pick stands, for tests: the overlays shown (one per output once
    // captured), and whether its Wayland connection is still open (closed
    // once the pick has ended, whoever still holds the picker).
    std::size_t overlaysShown() const;
    bool connectionOpen() const;

    // Once the pick has ended with a colour, and only from its `done`: the
    // connection, as a clipboard that sets the seat's selection through the
    // core data device with the serial of the click (or key) that picked.
    // nullptr where the compositor offers no data device. Not taken, it
    // closes when `done` returns.
    std::unique_ptr<WaylandClipboard> takeClipboard();

    struct State;

private:
    explicit OverlayPicker(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace WaylandDisplay
