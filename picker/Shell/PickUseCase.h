#pragma once
// A picked colour (the magnifier's, a clipboard colour, the library window's
// "pick") taken through once: stored in "History" by the library, then named
// and formatted once, and that one text is copied, shown in the notice and
// given to the recent-colours menu. What the library could not do is told here.

#include <functional>
#include <string>

#include "Platform/AppKit/NSColor.h"
#include "picker/Shell/ColorText.h"

struct HistoryAddition;

// The picked colour as stored (or, when it could not be, as picked).
struct PickedColor {
    std::string hex;        // "#rrggbbaa"
    std::string colorName;  // the name the user gave it, or empty
    ColorText text;
};

class PickUseCase {
public:
    struct Outlets {
        // The floating notice by the status item, when there is one.
        std::function<void(const std::string& line, const AppKit::NSColorRef& swatch)> showNotice;
        // Sends the library's changes up when cloud sync runs.
        std::function<void()> pushToCloud;
        // The recent-colours refresh, given the pick's format and text.
        std::function<void(const ShownFormat&, const PickedColor&)> refreshMenu;
    };
    explicit PickUseCase(Outlets outlets) : out_(std::move(outlets)) {}

    void pick(const AppKit::NSColorRef& color);

private:
    // A pick that could not be kept says so once until one is kept again.
    void tellIfNotKept(const HistoryAddition& added);

    Outlets out_;
    bool toldColoursNotKept_ = false;
};
