#include "picker/Views/Windows/WindowConfig.h"

#include <algorithm>

#include "picker/Views/Windows/WindowProducer.h"

AppKit::NSColorRef windowBackgroundColor() { return AppKit::NSColor::colorWithCalibratedWhite(236.0 / 255.0, 1); }

AppKit::CGRect frameInsideArea(AppKit::CGRect frame, AppKit::CGRect area) {
    if (area.width() <= 0 || area.height() <= 0) return frame;
    // Right and bottom edges first, then left and top: the top left wins when too big.
    frame.origin.x = std::min(frame.origin.x, area.maxX() - frame.width());
    frame.origin.y = std::max(frame.origin.y, area.minY());
    frame.origin.x = std::max(frame.origin.x, area.minX());
    frame.origin.y = std::min(frame.origin.y, area.maxY() - frame.height());
    return frame;
}
