/*
 * Turns XInput 2.1 scroll valuators, which report running totals, into wheel clicks per event.
 * Each device keeps its scroll axes, the last value of each valuator and, per direction, whether
 * its last move only set a start. setAxes and restartAll clear the last values, and motion fills
 * them and sets the flags. skipsButton reads those flags to decide whether an emulated wheel
 * button repeats a scroll already taken.
 */
#include "Platform/X11/SmoothScroll.h"

#include <utility>

namespace X11Display {

void SmoothScroll::setAxes(int device, std::vector<ScrollAxis> axes) {
    Device& d = devices_[device];
    d.axes.clear();
    // An increment of 0 would divide by nothing: such an axis is not one to follow.
    for (const auto& a : axes)
        if (a.increment != 0) d.axes.push_back(a);
    d.last.clear();
    d.startedOnly[0] = d.startedOnly[1] = false;
}

bool SmoothScroll::scrollsSmoothly(int device) const {
    const auto it = devices_.find(device);
    return it != devices_.end() && !it->second.axes.empty();
}

bool SmoothScroll::skipsButton(int device, std::uint32_t button, bool emulated) const {
    if (!emulated || button < 4 || button > 7 || !scrollsSmoothly(device)) return false;
    // Buttons 4 and 5 are vertical (index 0); 6 and 7 are horizontal (index 1).
    return !devices_.at(device).startedOnly[button >= 6];
}

void SmoothScroll::restartAll() {
    for (auto& [id, d] : devices_) d.last.clear();
}

std::optional<SmoothScroll::Clicks> SmoothScroll::motion(int device,
                                                         const std::vector<std::pair<int, double>>& valuators,
                                                         bool emulated) {
    const auto it = devices_.find(device);
    if (it == devices_.end()) return std::nullopt;
    Device& d = it->second;
    Clicks clicks;
    bool moved = false;
    for (const auto& [valuator, value] : valuators) {
        for (const auto& axis : d.axes) {
            if (axis.valuator != valuator) continue;
            const auto last = d.last.find(valuator);
            if (last == d.last.end()) {
                d.last[valuator] = value;  // a starting point, not a move
                d.startedOnly[axis.horizontal] = true;
                break;
            }
            d.startedOnly[axis.horizontal] = false;
            // The valuator grows downwards and rightwards; the model's clicks are up and left.
            const double n = -(value - last->second) / axis.increment;
            last->second = value;
            // An emulated motion still moves the last value, so the next real move is measured
            // from where the total now stands.
            if (n == 0 || emulated) break;
            (axis.horizontal ? clicks.dx : clicks.dy) += n;
            moved = true;
            break;
        }
    }
    if (!moved) return std::nullopt;
    return clicks;
}

}  // namespace X11Display
