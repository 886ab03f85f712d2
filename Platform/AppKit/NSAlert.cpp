/*
 * Shows alerts through a presenter installed for the whole program. When none is set, it prints
 * the alert to standard error and answers with the first button. For its lifetime, AlertScript
 * installs a presenter that records each alert and answers from a queue of scripted responses.
 */
#include "Platform/AppKit/NSAlert.h"

#include <cstdio>
#include <mutex>

namespace AppKit {

namespace {
// Guards every read and write of the shared presenter.
std::mutex gPresenterMutex;
NSAlert::Presenter& presenter() {
    static NSAlert::Presenter p;
    return p;
}

const char* styleName(NSAlertStyle style) {
    switch (style) {
        case NSAlertStyle::warning:
            return "warning";
        case NSAlertStyle::informational:
            return "informational";
        case NSAlertStyle::critical:
            return "critical";
    }
    return "";
}
}  // namespace

NSModalResponse NSAlert::runModal() {
    // An alert with no buttons gets "OK", and it keeps that button after the call.
    if (buttons_.empty()) buttons_.push_back("OK");
    // The presenter is copied under the lock and called after the lock is released. Because
    // std::mutex is not recursive, a presenter that shows another alert or calls setPresenter
    // would otherwise deadlock.
    NSAlert::Presenter p;
    {
        std::lock_guard lock(gPresenterMutex);
        p = presenter();
    }
    if (p) return p(*this);
    std::string text = std::string("[alert ") + styleName(alertStyle) + "] " + messageText;
    if (!informativeText.empty()) text += "\n  " + informativeText;
    text += "\n  buttons:";
    for (auto& b : buttons_) text += " [" + b + "]";
    std::fprintf(stderr, "%s\n", text.c_str());
    return NSAlertFirstButtonReturn;
}

void NSAlert::setPresenter(Presenter p) {
    std::lock_guard lock(gPresenterMutex);
    presenter() = std::move(p);
}

AlertScript::AlertScript() {
    // The presenter captures this, so the script must outlive every alert run while it is
    // installed.
    NSAlert::setPresenter([this](const NSAlert& alert) {
        shown_.push_back({alert.alertStyle, alert.messageText, alert.informativeText, alert.buttons()});
        // Once the scripted answers run out, every alert answers with its first button.
        if (answers_.empty()) return NSAlertFirstButtonReturn;
        NSModalResponse r = answers_.front();
        answers_.pop_front();
        return r;
    });
}

// Clears whatever presenter is installed at that moment, not only this script's own.
AlertScript::~AlertScript() { NSAlert::setPresenter(nullptr); }

std::vector<std::string> AlertScript::messages() const {
    std::vector<std::string> out;
    for (auto& s : shown_) out.push_back(s.messageText);
    return out;
}

}  // namespace AppKit
