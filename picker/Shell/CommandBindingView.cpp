/*
 * Builds the Preferences panel that explains binding desktop shortcuts: two fixed lines, then one
 * row per entry of kBindableCommands with its text and a copy button. The button puts the command
 * on the clipboard and tells the app delegate to ignore that copy.
 */
#include "picker/Shell/CommandBindingView.h"

#include "Platform/AppKit/NSControls.h"
#include "Platform/AppKit/NSPasteboard.h"
#include "picker/Shell/AppDelegate.h"

namespace vexil {

using namespace AppKit;

std::shared_ptr<NSView> makeCommandBindingView(double width) {
    auto view = NSView::make(CGRectMake(0, 0, width, kCommandBindingHeight));
    // AppKit measures y from the bottom, so rows go down from the top: lines at 88 and 68, a
    // 4-point gap, then commands at 44 and 20.
    double y = kCommandBindingHeight - 22;
    for (const char* line : {"Where these shortcuts do not reach Vexil (Wayland), bind",
                             "a command in the desktop's keyboard settings:"}) {
        auto label = NSTextField::labelWithString(line);
        label->setFrame(CGRectMake(20, y, width - 40, 20));
        view->addSubview(label);
        y -= 20;
    }
    y -= 4;
    for (const char* command : kBindableCommands) {
        auto text = NSTextField::labelWithString(command);
        text->setFrame(CGRectMake(40, y, 160, 22));
        // `command` points into a static array, so the captured pointer stays valid for the
        // button's life.
        auto copy = NSButton::buttonWithTitle("Copy Command", [command](NSControl&) {
            auto pasteboard = NSPasteboard::generalPasteboard();
            pasteboard->clearContents();
            pasteboard->setString(command, NSPasteboardTypeString);
            // Not a colour: the clipboard watcher must not take our own copy.
            if (auto app = AppDelegate::shared()) app->ignoreOwnCopy();
        });
        copy->setFrame(CGRectMake(200, y, 140, 22));
        view->addSubview(text);
        view->addSubview(copy);
        y -= 24;
    }
    return view;
}

}  // namespace vexil
