#include "picker/Shell/FloatingNotice.h"

#include <algorithm>
#include <cmath>

#include "Platform/AppKit/NSApplication.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"

using namespace AppKit;

void FloatingNotice::show(const std::string& text, const NSColorRef& color, bool hideColor, double x, double y) {
    if (!window) {
        window = ARFloatingWindow::create();
        window->setFormat(std::nullopt);
        window->setBackgroundColor(NSColor::colorWithRed(0.13, 0.13, 0.13, 1.0));
        window->setWindowOffset({0, 0});
    }
    auto notice = window;
    notice->setColor(color, hideColor);
    notice->setStringValue(text);
    const double w = notice->frame().size.width;
    double left = x - w * 0.5;
    double bottom = y - 25.0;
    // Centred on x under the point, above it when the point is low on its
    // screen (an icon on a bottom panel), and kept on that screen: an item at
    // the right end of a panel would otherwise push half the text off it.
    std::shared_ptr<NSScreen> screen;
    for (auto& s : NSScreen::screens())
        if (s->frame().contains({x, y}) || (!screen && s->frame().contains({x, y - 1}))) screen = s;
    if (!screen) screen = NSScreen::mainScreen();
    if (screen) {
        const CGRect s = screen->frame();
        left = std::max(s.minX(), std::min(left, s.maxX() - w));
        if (y < s.midY()) bottom = y + 5.0;
        const CGRect room = screen->visibleFrame();
        const double h = notice->frame().size.height;
        if (room.height() >= h) bottom = std::max(room.minY(), std::min(bottom, room.maxY() - h));
    }
    notice->positionAtScreenPoint({left, bottom});
    notice->show();
    // Weak: a notice window that is gone is neither hidden nor faded.
    std::weak_ptr<ARFloatingWindow> weak = notice;
    Foundation::DispatchQueue::main()->after(noticeTime(), [weak] {
        auto w = weak.lock();
        if (w && !w->isClosed()) w->hide();
    });
}

double FloatingNotice::boundedNoticeTime(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return kNoticeTime;
    return std::clamp(seconds, kShortestNotice, kLongestNotice);
}

double FloatingNotice::noticeTime() {
    auto stored = Foundation::UserDefaults::standard().objectForKey("infoDisplayTime");
    if (stored.isNull()) return kNoticeTime;
    return boundedNoticeTime(Foundation::UserDefaults::standard().doubleForKey("infoDisplayTime"));
}
