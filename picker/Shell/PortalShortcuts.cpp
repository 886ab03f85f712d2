/*
 * Keeps one global-shortcuts portal session in a function-local static and gives it the magnifier
 * and library shortcuts stored in user defaults. startPortalShortcuts makes the session once. It
 * sends the activated ids "pick" and "library" to the app commands, records a declined dialog in
 * defaults, and logs to the system log when the portal is unavailable. It also wraps the shortcut
 * controller's two update actions, so each change in Preferences clears the declined flag and
 * binds again. stopPortalShortcuts drops the session, and from then on bindAgain and the changed
 * handler return at once.
 */
#include "picker/Shell/PortalShortcuts.h"

#include <memory>

#include "Platform/Foundation/Diagnostics.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/DesktopServices/GlobalShortcutsPortal.h"
#include "picker/Shell/VexilApplication.h"
#include "picker/Shell/ZNLShortcutController.h"

namespace vexil {

namespace {

// Null until startPortalShortcuts runs and again after stopPortalShortcuts; every user checks it
// before use.
std::unique_ptr<DesktopServices::GlobalShortcutsPortal>& portal() {
    static std::unique_ptr<DesktopServices::GlobalShortcutsPortal> p;
    return p;
}

std::vector<DesktopServices::GlobalShortcutsPortal::Shortcut> storedShortcuts() {
    auto& defaults = Foundation::UserDefaults::standard();
    auto trigger = [&](const char* enabledKey, const std::optional<std::string>& key,
                       AppKit::NSEventModifierFlags modifiers) {
        // Switched off in Preferences: offered without keys, for the desktop's settings.
        if (!defaults.boolForKey(enabledKey) || !key) return std::string();
        return DesktopServices::portalTrigger(modifiers, *key);
    };
    // Two entries in a fixed order. Their ids "pick" and "library" must match the ids the
    // activated handler tests for.
    return {{"pick", "Pick a colour from the screen",
             trigger("magnifierShortcutEnabled", ZNLShortcutController::magnifierShortcutKeyCode(),
                     ZNLShortcutController::magnifierShortcutModifiers())},
            {"library", "Show or hide the colour library",
             trigger("libraryShortcutEnabled", ZNLShortcutController::libraryShortcutKeyCode(),
                     ZNLShortcutController::libraryShortcutModifiers())}};
}

// A shortcut changed in Preferences: bound again (the person may be asked again).
void bindAgain() {
    // With no session, a changed shortcut is only stored by Preferences; nothing is sent to the
    // desktop.
    if (!portal()) return;
    // The decline is forgotten first, so the desktop may show its dialog again for the new keys.
    Foundation::UserDefaults::standard().removeObjectForKey(kPortalShortcutsDeclinedKey);
    portal()->bind(storedShortcuts());
}

}  // namespace

void startPortalShortcuts() {
    // A second call is a no-op, so the update actions are never wrapped twice and never run
    // bindAgain twice.
    if (portal()) return;
    DesktopServices::GlobalShortcutsPortal::Events events;
    events.activated = [](const std::string& id) {
        if (id == "pick") performAppCommand(DesktopServices::AppCommand::pick);
        if (id == "library") performAppCommand(DesktopServices::AppCommand::library);
    };
    events.changed = [] {
        auto& p = portal();
        if (!p) return;
        using State = DesktopServices::GlobalShortcutsPortal::State;
        // A decline is only stored when the session ends up not bound; the next start reads it
        // back.
        if (p->state() == State::notBound && p->declined())
            Foundation::UserDefaults::standard().set(kPortalShortcutsDeclinedKey, true);
        if (p->state() == State::unavailable)
            Foundation::systemLog("vexil: no global shortcuts from the desktop (" + p->problem() +
                                  "); bind `vexil --pick` and `vexil --library` in its keyboard settings.");
    };
    const bool declinedBefore = Foundation::UserDefaults::standard().boolForKey(kPortalShortcutsDeclinedKey);
    // The start gets the opposite of the stored flag, so a decline recorded in an earlier run is
    // carried into this start.
    portal() = DesktopServices::GlobalShortcutsPortal::start(storedShortcuts(), !declinedBefore, std::move(events));
    // Chained after the menu's own updates, which set the shown keys.
    auto& c = ZNLShortcutController::shared();
    // Each existing action is captured by value and run first, so the menu's keys are updated
    // before the rebind reads defaults.
    for (auto* action : {&c.magnifierShortcutUpdateAction, &c.libraryShortcutUpdateAction}) {
        auto before = *action;
        *action = [before] {
            if (before) before();
            bindAgain();
        };
    }
}

// Destroying the session leaves the wrapped actions in place; after this their bindAgain returns
// early.
void stopPortalShortcuts() { portal().reset(); }

}  // namespace vexil
