#pragma once
// A picked colour (the magnifier's, a clipboard colour, the library window's
// "pick") taken through once: stored in "History" by the library, then named
// and formatted once, and that one text is copied, shown in the notice and
// given to the recent-colours menu. What the library could not do is told
// here. Owned by the application delegate, with its collaborators.

#include <functional>
#include <string>

#include "Platform/AppKit/NSColor.h"
#include "picker/Shell/CloudSetUp.h"
#include "picker/Shell/FloatingNotice.h"
#include "picker/Shell/StatusMenu.h"

struct HistoryAddition;

class PickUseCase {
public:
    // `refreshMenu` is the delegate's recent-colours refresh (the common step
    // every change of History ends in), run after the pick's text is given
    // to the menu.
    PickUseCase(StatusMenu& menu, FloatingNotice& notice, CloudSetUp& cloud, std::function<void()> refreshMenu)
        : menu_(menu), notice_(notice), cloud_(cloud), refreshMenu_(std::move(refreshMenu)) {}

    void pick(const AppKit::NSColorRef& color);

private:
    // A pick that could not be kept says so once until one is kept again.
    void tellIfNotKept(const HistoryAddition& added);
    // A copy the display could not give every program (the backend's
    // pasteboardProblem) is told once per session.
    void tellIfNotPastable(const std::string& problem);

    StatusMenu& menu_;
    FloatingNotice& notice_;
    CloudSetUp& cloud_;
    std::function<void()> refreshMenu_;
    bool toldColoursNotKept_ = false;
    bool toldNotPastable_ = false;
};
