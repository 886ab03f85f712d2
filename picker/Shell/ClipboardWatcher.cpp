#include "picker/Shell/ClipboardWatcher.h"

#include <utility>

#include "Platform/AppKit/NSPasteboard.h"
#include "Platform/Foundation/UserDefaults.h"
#include "picker/Colors/NSColorAdditions.h"

void ClipboardWatcher::setUp(const std::weak_ptr<CLPasteboardDelegate>& delegate) {
    stop();
    if (!Foundation::UserDefaults::standard().boolForKey("monitorClipboard")) return;
    pasteboardObserver = CLPasteboard::make(delegate);
}

void ClipboardWatcher::stop() {
    if (pasteboardObserver) pasteboardObserver->stop();
    pasteboardObserver.reset();
}

AppKit::NSColorRef ClipboardWatcher::colorToPick(const std::string& text) {
    if (ignoreLastClipboardItem) {
        ignoreLastClipboardItem = false;
        // Only the library's own copy is dropped: a later copy (another
        // change count) is a colour the user wants.
        const auto own = std::exchange(ignoredChangeCount, std::nullopt);
        if (!own || *own == AppKit::NSPasteboard::generalPasteboard()->changeCount()) return nullptr;
    }
    std::string hex = text;
    if (hex.empty() || hex[0] != '#') hex = "#" + hex;
    auto isHex = [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    };
    const std::size_t digits = hex.size() - 1;
    if (digits != 3 && digits != 6) return nullptr;
    for (std::size_t i = 1; i < hex.size(); ++i)
        if (!isHex(hex[i])) return nullptr;
    // Three digits are one digit a channel ("#fff" is white), six are read as they are.
    return digits == 3 ? colorWithHex(hex) : colorWithHexRGB(hex);
}

void ClipboardWatcher::ignoreOwnCopy() {
    ignoreLastClipboardItem = true;
    ignoredChangeCount = AppKit::NSPasteboard::generalPasteboard()->changeCount();
}
