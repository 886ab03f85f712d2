#pragma once
// The Wayland seat's clipboard, for a program whose windows are X ones: on a
// Wayland session the compositor hands an X client's copy to Wayland programs
// only while an X window has the focus (sway), so a colour picked over a
// Wayland window would never reach them. Two ways, chosen by what the
// compositor offers:
// - wlr-data-control (sway and other wlroots compositors, KWin): the text is
//   set as the seat's selection with no surface or focus of ours;
// - the core data device of our picker's own connection, with the serial of
//   the click that picked (compositors without data control): the picker
//   hands its connection over when it ends with a colour.
// Either way the text stays offered, served from the main run loop, until
// another program copies. The connection lasts as long as this object (the
// data device's closes once another program's copy replaced ours).

#include <cstdint>
#include <memory>
#include <string>

struct wl_display;
struct wl_seat;
struct wl_data_device_manager;

namespace WaylandDisplay {

class WaylandClipboard {
public:
    enum class Path { dataControl, dataDevice };

    // Connects to $WAYLAND_DISPLAY for data control. nullptr, with `why` set,
    // when there is no Wayland connection or the compositor offers no data
    // control.
    static std::unique_ptr<WaylandClipboard> connect(std::string* why = nullptr);
    // Takes over a connection whose seat received input `serial` (the click
    // or key that picked): the text is set through the core data device.
    // Every other object of the connection must be gone already.
    static std::unique_ptr<WaylandClipboard> adopt(wl_display* display, wl_seat* seat, wl_data_device_manager* manager,
                                                   std::uint32_t serial);
    ~WaylandClipboard();
    WaylandClipboard(const WaylandClipboard&) = delete;
    WaylandClipboard& operator=(const WaylandClipboard&) = delete;

    // Makes `text` the seat's clipboard (UTF-8 text). False when the
    // connection is gone (the caller may connect again) or, on the data
    // device, once another program's copy has replaced ours (the serial is
    // spent).
    bool offer(const std::string& text);
    // Our last text is still the clipboard: no other program copied since.
    bool offering() const;
    const std::string& offeredText() const;
    bool connected() const;
    Path path() const;

    // Tests: `connect` refuses as on a compositor without data control, so
    // the data device is the way used.
    static void setDataControlAllowed(bool allowed);

    struct State;

private:
    explicit WaylandClipboard(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace WaylandDisplay
