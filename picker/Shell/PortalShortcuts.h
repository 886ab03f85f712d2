#pragma once
// The two global shortcuts in a Wayland session, through the desktop's
// GlobalShortcuts portal where it offers one (KDE): an X key grab there sees
// keys only while an X window has focus. The stored shortcuts are the
// preferred triggers; what the desktop keeps (its dialog, its settings) wins;
// a change in Preferences binds again. A person who declined the desktop's
// dialog is not asked again at every start, only after changing a shortcut.

#include <string>

namespace vexil {

// Starts the portal session (after launch: the shortcut controller is set up).
void startPortalShortcuts();
// Ends it (before the application's objects go).
void stopPortalShortcuts();

// The defaults key remembering a declined dialog.
inline constexpr const char* kPortalShortcutsDeclinedKey = "portalShortcutsDeclined";

}  // namespace vexil
