#pragma once
// The floating notice: a line of text and a swatch shown by a point (the
// status item), hidden after the notice time.

#include <memory>
#include <string>

#include "Platform/AppKit/NSColor.h"
#include "picker/Shell/ARFloatingWindow.h"

class FloatingNotice {
public:
    // Made on the first notice and kept.
    std::shared_ptr<ARFloatingWindow> window;

    // Centred on x under y (above it low on its screen), kept on that screen.
    void show(const std::string& text, const AppKit::NSColorRef& color, bool hideColor, double x, double y);

    // How long a notice stays: "infoDisplayTime" (Preferences' "Notice time")
    // within kShortestNotice..kLongestNotice; kNoticeTime when unset or no number.
    static constexpr double kNoticeTime = 3.0;
    static constexpr double kShortestNotice = 0.5;
    static constexpr double kLongestNotice = 30.0;
    static double noticeTime();
    static double boundedNoticeTime(double seconds);
};
