#pragma once
// XInput 2.1 smooth scrolling: a device's scroll valuators (touchpads,
// high-resolution wheels) report a running total per axis; what the model
// wants is how far each event moved, in wheel clicks (one click is one
// increment of the axis, so a click of a smooth wheel scrolls as far as a
// click of a plain one). No connection state: the backend feeds it what the
// server said of the devices and what each event carried.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace X11Display {

struct ScrollAxis {
    int valuator = 0;  // the axis number in the device's events
    bool horizontal = false;
    double increment = 1;  // the valuator's change for one wheel click down (right); negative: reversed
};

class SmoothScroll {
public:
    // What a device scrolls with, as XIQueryDevice or a device change says
    // (no axes: it scrolls with wheel buttons only). Its running totals start again.
    void setAxes(int device, std::vector<ScrollAxis> axes);
    bool knows(int device) const { return devices_.count(device) != 0; }
    // The device's scroll comes from its valuators: the wheel buttons the
    // server makes from them (flagged emulated) are not clicks of their own.
    bool scrollsSmoothly(int device) const;

    // The totals jumped while we were not told (the pointer was over another
    // program's window): the next value of each axis is only where it stands.
    void restartAll();

    // How far an event's valuators (axis number, value) scrolled: wheel clicks,
    // positive up and left as the model counts them; none when no scroll axis
    // moved. A motion the server made from a wheel button (`emulated`) only
    // moves the totals: the button itself is the click.
    struct Clicks {
        double dx = 0, dy = 0;
    };
    std::optional<Clicks> motion(int device, const std::vector<std::pair<int, double>>& valuators,
                                 bool emulated = false);
    // A wheel button (4 to 7) to leave out: made by the server from valuators
    // whose scroll we took. After a move that was only a starting point its
    // buttons count, so the first click over our window is not lost.
    bool skipsButton(int device, std::uint32_t button, bool emulated) const;

private:
    struct Device {
        std::vector<ScrollAxis> axes;
        std::map<int, double> last;            // by valuator; absent: no value since the last restart
        bool startedOnly[2] = {false, false};  // vertical, horizontal: the last move only set the start
    };
    std::map<int, Device> devices_;
};

}  // namespace X11Display
