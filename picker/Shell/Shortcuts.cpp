// The delegate's side of the global shortcuts and the outside-click monitor.

#include <cctype>
#include <utility>

#include "Platform/Foundation/UserDefaults.h"
#include "Platform/AppKit/HotKeys.h"
#include "Platform/AppKit/NSControls.h"
#include "picker/Shell/AppDelegate.h"
#include "picker/Shell/Preferences.h"
#include "picker/Shell/TellPerson.h"
#include "picker/Shell/ZNLShortcutController.h"

using namespace AppKit;

namespace {

// Escape and Ctrl+W close a titled window of ours (Preferences, an editor, the
// palettes), as on the desktop's own windows; Escape only when no field or
// recorder in it takes Escape itself. True when the key closed one.
// The stored shortcut is switched on, yet the binder could not grab it.
bool shortcutTaken(const std::string& key) {
    auto& binder = MASShortcutBinder::shared();
    return !binder.isBound(key) && !binder.lastError(key).empty();
}

bool closesWindow(const NSEventRef& e) {
    if (!e) return false;
    auto window = NSApp().keyWindow();
    if (!window || !(window->styleMask() & NSWindowStyleMaskTitled) ||
        !(window->styleMask() & NSWindowStyleMaskClosable))
        return false;
    const auto mods = HotKeyBinder::normalized(e->modifierFlags);
    const bool ctrlW = mods == NSEventModifierFlagControl && e->keyCode == 13;  // W
    bool escape = mods == 0 && e->keyCode == kVK_Escape;
    if (escape) {
        auto* responder = window->firstResponder();
        if (auto* field = dynamic_cast<NSTextField*>(responder); field && field->isEditing()) escape = false;
        if (auto* recorder = dynamic_cast<MASShortcutView*>(responder); recorder && recorder->isRecording())
            escape = false;
    }
    if (!ctrlW && !escape) return false;
    window->performClose();
    return true;
}

}  // namespace

void AppDelegate::setUpShortcuts() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    constexpr NSEventMask kMouseDowns =
        NSEventMaskLeftMouseDown | NSEventMaskRightMouseDown | NSEventMaskOtherMouseDown;
    if (clickMonitor) NSEvent::removeMonitor(clickMonitor);
    clickMonitor = NSEvent::addGlobalMonitorForEventsMatchingMask(kMouseDowns, [weak](const NSEvent&) {
        if (auto self = weak.lock()) self->handleOutsideClick();
    });
    if (closeKeysMonitor) NSEvent::removeMonitor(closeKeysMonitor);
    closeKeysMonitor = NSEvent::addLocalMonitorForEventsMatchingMask(
        NSEventMaskKeyDown, [](const NSEventRef& e) { return closesWindow(e) ? NSEventRef{} : e; });
    auto& c = ZNLShortcutController::shared();
    // Weak: the shared controller outlives any one delegate.
    c.libraryAction = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->animationState == ZNLAnimationState::idle) self->toggleLibrary();
    };
    c.magnifierAction = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->isLibraryShown()) {
            if (auto shown = libraryShownRect()) self->slideWindow(self->window, *shown, *libraryHiddenRect());
            self->animationState = ZNLAnimationState::hide;
        }
        self->screenPicker()->start(std::weak_ptr<ZNLMousePointerDelegate>(self));
    };
    // The binder follows the stored value first: a shortcut it could not grab shows as taken.
    c.libraryShortcutUpdateAction = [weak] {
        auto self = weak.lock();
        if (!self) return;
        const bool taken = shortcutTaken("libraryShortcut");
        applyShortcut(ZNLShortcutController::libraryShortcutKeyCode(),
                      ZNLShortcutController::libraryShortcutModifiers(), self->libraryMenuItem.lock(), !taken);
        // A refusal while a recorder records is the recorder's to show.
        if (taken && !MASShortcutView::recordingView()) self->tellShortcutTaken("libraryShortcut");
    };
    c.magnifierShortcutUpdateAction = [weak] {
        auto self = weak.lock();
        if (!self) return;
        const bool taken = shortcutTaken("magnifierShortcut");
        applyShortcut(ZNLShortcutController::magnifierShortcutKeyCode(),
                      ZNLShortcutController::magnifierShortcutModifiers(), self->magnifierMenuItem.lock(), !taken);
        if (taken && !MASShortcutView::recordingView()) self->tellShortcutTaken("magnifierShortcut");
    };
    c.registerDefaults();
}

void AppDelegate::applyShortcut(const std::optional<std::string>& keyCode, NSEventModifierFlags modifiers,
                                const std::shared_ptr<NSMenuItem>& item, bool bound) {
    if (!item) return;
    if (!bound) {
        // The menu does not promise a key that does nothing.
        item->keyEquivalent.clear();
        item->keyEquivalentModifierMask = 0;
        return;
    }
    if (keyCode) {
        std::string lower = *keyCode;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        item->keyEquivalent = lower;
    }
    item->keyEquivalentModifierMask = modifiers;
}

void AppDelegate::tellShortcutTaken(const std::string& key) {
    if (toldShortcutTaken) return;
    toldShortcutTaken = true;
    const std::string what = key == "libraryShortcut" ? "library" : "magnifier";
    const std::string body = "The " + what + " shortcut " + ZNLShortcutController::shortcutStringForKey(key) +
                             " is taken by another program, so it does nothing. Choose another in Vexil's "
                             "Preferences (General, " +
                             (key == "libraryShortcut" ? "Library shortcut" : "Magnifier shortcut") + ").";
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    PersonNotice notice;
    notice.title = kShortcutTakenTitle;
    notice.body = body;
    notice.otherButton = "Open Preferences";
    notice.onOther = [weak] {
        if (auto self = weak.lock()) self->showPreferences();
    };
    // This may run inside the launch: an alert waits for the main queue.
    tellPerson(std::move(notice), true);
}

void AppDelegate::handleOutsideClick() {
    if (isLibraryShown() && Foundation::UserDefaults::standard().boolForKey("dismissLibraryOnClick")) toggleLibrary();
}
