#pragma once
// The Wayland seat's clipboard, for a program whose windows are X ones: on a
// Wayland session the compositor hands an X client's copy to Wayland programs
// only while an X window has the focus (sway), so a colour picked over a
// Wayland window would never reach them. Through wlr-data-control (sway and
// other wlroots compositors) the text is set as the seat's selection with no
// surface or focus of ours; it stays offered, served from the main run loop,
// until another program copies. The connection lasts as long as this object.

#include <memory>
#include <string>

namespace WaylandDisplay {

class WaylandClipboard {
public:
    // Connects to $WAYLAND_DISPLAY. nullptr, with `why` set, when there is no
    // Wayland connection or the compositor offers no data control.
    static std::unique_ptr<WaylandClipboard> connect(std::string* why = nullptr);
    ~WaylandClipboard();
    WaylandClipboard(const WaylandClipboard&) = delete;
    WaylandClipboard& operator=(const WaylandClipboard&) = delete;

    // Makes `text` the seat's clipboard (UTF-8 text). False when the
    // connection is gone (the caller may connect again).
    bool offer(const std::string& text);
    // Our last text is still the clipboard: no other program copied since.
    bool offering() const;
    const std::string& offeredText() const;
    bool connected() const;

    struct State;

private:
    explicit WaylandClipboard(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace WaylandDisplay
