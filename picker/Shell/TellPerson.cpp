/*
 * Tells a person something through the wired desktop notification when it reports the notice
 * shown. Otherwise a modal alert runs, either at once or later from the main queue, and it is
 * skipped there once the application has terminated.
 */
#include "picker/Shell/TellPerson.h"

#include <utility>

#include "Platform/AppKit/NSAlert.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/Foundation/Dispatch.h"
#include "picker/Shell/WindowServices.h"

namespace {
void runAlert(const PersonNotice& notice) {
    AppKit::NSAlert alert;
    if (notice.warning) alert.alertStyle = AppKit::NSAlertStyle::warning;
    alert.messageText = notice.title;
    alert.informativeText = notice.body;
    alert.addButtonWithTitle("OK");
    if (!notice.otherButton.empty()) alert.addButtonWithTitle(notice.otherButton);
    // OK is always the first button, so only the optional second button runs onOther; closing the
    // alert with OK does nothing more.
    if (alert.runModal() == AppKit::NSAlertSecondButtonReturn && notice.onOther) notice.onOther();
}
}  // namespace

void tellPerson(PersonNotice notice, bool deferAlert) {
    auto& notify = WindowServices::shared().notifyDesktop;
    if (notify && notify(notice.title, notice.body)) return;
    if (!deferAlert) {
        runAlert(notice);
        return;
    }
    Foundation::DispatchQueue::main()->async([notice = std::move(notice)] {
        if (AppKit::NSApp().isTerminated()) return;
        runAlert(notice);
    });
}
