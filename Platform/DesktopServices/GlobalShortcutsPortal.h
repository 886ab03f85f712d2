#pragma once
// Global shortcuts through the desktop portal (org.freedesktop.portal.
// GlobalShortcuts), for a Wayland session where an X key grab sees keys only
// while an X window has focus. A session is created at start; the shortcuts
// the desktop already keeps for Vexil (the person accepted them once, perhaps
// with other keys) are taken as they are; otherwise they are bound with the
// stored shortcuts as preferred triggers, and the desktop's own dialog decides.
// Every answer comes through the main run loop: the bus is one of its sources.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/HotKeys.h"

namespace DesktopServices {

class GlobalShortcutsPortal {
public:
    struct Shortcut {
        std::string id;                // stable: the desktop keeps the person's keys by it
        std::string description;       // shown in the desktop's dialog
        std::string preferredTrigger;  // "CTRL+LOGO+o" (empty: none)
    };
    enum class State {
        starting,     // the session or a binding is on its way
        bound,        // the desktop holds the shortcuts (`restored`: from an earlier run)
        notBound,     // a session, but nothing bound (nothing asked yet, or the person declined)
        unavailable,  // no portal, or one without GlobalShortcuts: `problem` says why
    };
    struct Events {
        std::function<void(const std::string& id)> activated;
        // The state or the triggers changed (the desktop's dialog or settings).
        std::function<void()> changed;
    };

    // Creates the session. With `bindUnlessRestored`, shortcuts the desktop
    // does not hold yet are bound at once (its dialog may show).
    static std::unique_ptr<GlobalShortcutsPortal> start(std::vector<Shortcut> wanted, bool bindUnlessRestored,
                                                        Events events);
    ~GlobalShortcutsPortal();

    // Binds again (a change in Preferences); waits for the session when it is not there yet.
    void bind(std::vector<Shortcut> wanted);

    State state() const;
    bool restored() const;
    // The person declined the desktop's dialog for the last binding.
    bool declined() const;
    const std::string& problem() const;
    // The desktop's own words for each shortcut's keys, by id.
    const std::map<std::string, std::string>& triggers() const;

    // Runs what the bus holds (the run-loop source does this too).
    void process();

    struct Session;

private:
    explicit GlobalShortcutsPortal(std::unique_ptr<Session> s);
    std::unique_ptr<Session> s_;
};

// A key as the XDG shortcuts convention writes a trigger: "CTRL+LOGO+o".
std::string portalTrigger(AppKit::NSEventModifierFlags modifiers, const std::string& key);

}  // namespace DesktopServices
