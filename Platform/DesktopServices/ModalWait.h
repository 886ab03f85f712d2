#pragma once
// Input that starts something (a status item click, a choice in the panel's
// menu) waits while one of our modal dialogs is up (an alert, a save dialog
// of ours or of the portal): it runs once the dialog has ended, so a second
// dialog never opens over the first. A shortcut is dropped instead (see
// NSApplication::inputHotKeyPressed): a key is pressed for now.

#include <functional>

namespace DesktopServices {

// Runs `task` now, or when the main run loop has left the modal-panel mode.
void whenNoModalDialog(std::function<void()> task);

}  // namespace DesktopServices
