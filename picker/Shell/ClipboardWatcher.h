#pragma once
// The clipboard watcher: while "monitorClipboard" is on, hex colours copied
// in other programs are handed to the pick; the library window's own copy is
// not.

#include <memory>
#include <optional>
#include <string>

#include "Platform/AppKit/NSColor.h"
#include "picker/Shell/CLPasteboard.h"

class ClipboardWatcher {
public:
    ClipboardWatcher() = default;
    ~ClipboardWatcher() { stop(); }
    ClipboardWatcher(const ClipboardWatcher&) = delete;
    ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;

    std::shared_ptr<CLPasteboard> pasteboardObserver;
    bool ignoreLastClipboardItem = false;
    // The change count of the library window's own copy the flag is for.
    std::optional<long> ignoredChangeCount;

    // Never two watchers: the previous one stops, and so does the only one
    // when the option is off.
    void setUp(const std::weak_ptr<CLPasteboardDelegate>& delegate);
    void stop();
    // The colour a copied text names ("#" and three or six hex digits, the
    // "#" optional), or none: not a colour, or the library window's own copy.
    AppKit::NSColorRef colorToPick(const std::string& text);
    // Called right before the library window copies a colour itself.
    void ignoreOwnCopy();
};
