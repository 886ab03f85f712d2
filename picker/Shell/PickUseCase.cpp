#include "picker/Shell/PickUseCase.h"

#include <utility>

#include "DerAvedurAnalytics/DerAvedurAnalytics/DAVAnalytics.h"
#include "Platform/AppKit/DisplayBackend.h"
#include "Platform/AppKit/NSAlert.h"
#include "picker/Colors/NSColorAdditions.h"
#include "picker/Library/ZNLColorsLibrary.h"
#include "picker/Library/ZNLErrorHandler.h"
#include "picker/Shell/ReviewPrompt.h"
#include "picker/Shell/TellPerson.h"

void PickUseCase::pick(const AppKit::NSColorRef& color) {
    DAVAnalytics::trackEvent("Color Picked");
    const HistoryAddition added = ZNLColorsLibrary::addToHistory(color);
    if (added.failure == HistoryAddition::Failure::noColor) {
        showWarningAlert("Can't create color");
        return;
    }
    tellIfNotKept(added);
    // The format is read once; the text is made once, from the stored colour
    // and its name: the clipboard, the notice and the menu show the same.
    const ShownFormat format = ShownFormat::current();
    PickedColor picked;
    picked.hex = added.item ? added.item->color() : hexRGBA(*color);
    if (added.item) picked.colorName = added.item->colorName();
    picked.text = ColorText::of(picked.hex, picked.colorName, format.format);
    // Copied whether the colour is new to History, already there, or could
    // not be stored at all; not in a format the list lacks.
    if (format.listed) {
        copyToPasteboard(picked.text.text);
        tellIfNotPastable(AppKit::displayBackend().pasteboardProblem());
    }
    cloud_.pushAll();
    if (auto origin = menu_.statusItemOrigin()) notice_.show(picked.text.notice(), color, false, origin->x, origin->y);
    menu_.rememberPick(format, picked);
    if (refreshMenu_) refreshMenu_();
    incrementAppOpenedCount();
    requestReviewIfNeeded();
}

void PickUseCase::tellIfNotKept(const HistoryAddition& added) {
    if (added.item) {
        toldColoursNotKept_ = false;
        return;
    }
    // Copied, not kept: a read-only library says so once (here or at launch).
    if (added.readOnlyStore) libraryservice::tellIfReadOnly(*added.readOnlyStore);
    if (toldColoursNotKept_ || libraryservice::toldReadOnly()) return;
    toldColoursNotKept_ = true;
    AppKit::NSAlert alert;
    alert.alertStyle = AppKit::NSAlertStyle::warning;
    alert.messageText = "Colours are not kept";
    alert.informativeText = "Vexil cannot write its colour library" +
                            (added.storeError.empty() ? std::string() : " (" + added.storeError + ")") +
                            ". Picked colours are still copied, but they are not added to History.";
    alert.addButtonWithTitle("Ok");
    alert.runModal();
}

void PickUseCase::tellIfNotPastable(const std::string& problem) {
    // The notice shows the colour whatever happened to the copy: a copy some
    // programs cannot paste is told once a session, not on every pick.
    if (problem.empty() || toldNotPastable_) return;
    toldNotPastable_ = true;
    PersonNotice notice;
    notice.title = "The colour was not copied for every program";
    notice.body = problem;
    notice.warning = true;
    tellPerson(std::move(notice));
}
