/*
 * Builds the Preferences window: a shortcut recorder that stores archived shortcuts under
 * user-defaults keys, the General pane whose controls write defaults and call the application
 * delegate, the window controller that places and shows the window, and panes with no route to the
 * screen. A file-level pointer lets only one recorder record at a time. A key is refused without
 * Ctrl, Alt or Super, when it is Vexil's other shortcut, or when the binder cannot take it; on a
 * refusal the previous value is put back. The General pane lays out its views in loadView and
 * keeps weak references to them. viewDidLoad fills them from defaults and the cloud pairing and
 * follows pairing changes by notification until the controller is destroyed.
 */
#include "picker/Shell/Preferences.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Platform/AppKit/DisplayBackend.h"
#include "Platform/AppKit/HotKeys.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/UserDefaults.h"
#include "picker/Shell/AppDelegate.h"
#include "picker/Shell/FloatingNotice.h"
#include "picker/Shell/CloudPairing.h"
#include "picker/Shell/ZNLShortcutController.h"
#include "picker/Shell/CommandBindingView.h"

using namespace AppKit;

namespace {

// Shorthand for the standard defaults used by every setting in this file.
Foundation::UserDefaults& defaults() { return Foundation::UserDefaults::standard(); }
// The cloud account's rows, below the general ones.
constexpr double kAccountsHeight = 196;
// The general rows, between the command binding and the account.
constexpr double kGeneralHeight = 186;
// The sync box's words: syncing goes through the user's own server, and
// without one paired the box says so.
constexpr const char* kSyncTitle = "Sync colours through your cloud server";
// Shown instead of kSyncTitle while the pairing has no paired URL; showPairingStatus switches
// between the two.
constexpr const char* kSyncTitleUnpaired = "Sync colours through your cloud server (none paired yet)";

// A label whose text runs on over as many lines as its height holds, broken
// between words: an error in words may be longer than the window is wide.
class WrappingLabel : public NSTextField {
public:
    using NSTextField::NSTextField;
    // Greedy wrapping: each word is added to the current line unless the line plus a space and the
    // word would be wider than the bounds less the 2-point inset, in which case the line is drawn
    // first. A single word wider than the label stays on a line of its own, uncut.
    void drawRect(CGRect, CoreGraphics::DrawingContext& ctx) override {
        const CGRect b = bounds();
        // Line step is the height of "M" in the label's font plus 2 points of spacing.
        const double lineHeight = font->sizeOfString("M").height + 2;
        // Lines run from the top edge down; flush lowers top by one line before drawing, so the
        // first line's rectangle ends at maxY.
        double top = b.maxY();
        std::string line;
        auto flush = [&] {
            if (line.empty()) return;
            top -= lineHeight;
            ctx.drawText(line, CGRectMake(2, top, b.width() - 2, lineHeight), font->spec(),
                         CoreGraphics::RGBA{0, 0, 0, 0.88}, CoreGraphics::TextAlignment::Left);
            line.clear();
        };
        std::size_t at = 0;
        const std::string& text = stringValue();
        while (at < text.size()) {
            // find gives npos after the last space and min clamps it to the length. Example "ab
            // cd": at 0, end 2, word "ab", at 3; then end 5, word "cd", at 6, and the loop stops.
            const std::size_t end = std::min(text.find(' ', at), text.size());
            const std::string word = text.substr(at, end - at);
            at = end + 1;
            if (!line.empty() && font->sizeOfString(line + " " + word).width > b.width() - 2) flush();
            line += (line.empty() ? "" : " ") + word;
        }
        flush();
    }
};

}  // namespace

// --- recorder -----------------------------------------------------------------------------

void MASShortcutView::setAssociatedUserDefaultsKey(const std::string& key) {
    // An empty key leaves the view unbound: every action below checks it and returns early.
    key_ = key;
    setNeedsDisplay();
}

std::string MASShortcutView::shortcutText() const {
    return key_.empty() ? std::string() : ZNLShortcutController::shortcutStringForKey(key_);
}

// A problem is only reported when the binder has not bound the key and holds an error for it; an
// unset key or a bound one gives an empty string.
std::string MASShortcutView::problem() const {
    if (key_.empty()) return {};
    auto& binder = MASShortcutBinder::shared();
    if (binder.isBound(key_) || binder.lastError(key_).empty()) return {};
    return shortcutText() + " is taken by another program: click to choose another";
}

void MASShortcutView::recordShortcut(std::uint16_t keyCode, NSEventModifierFlags modifiers) {
    if (key_.empty()) return;
    // Nothing is written when the shortcut gives no archive; the redraw still happens.
    if (auto data = MASShortcut::shortcutWithKeyCode(keyCode, modifiers)->archivedData()) defaults().set(key_, *data);
    setNeedsDisplay();
}

void MASShortcutView::clearShortcut() {
    if (key_.empty()) return;
    // An empty archive stands for "no shortcut" over the registered one.
    defaults().set(key_, Foundation::Data{});
    setNeedsDisplay();
}

namespace {
// The one recorder in the process that is recording. setRecording keeps it in step and the
// destructor clears it, so it never points at a destroyed view.
MASShortcutView* g_recording = nullptr;
}  // namespace

MASShortcutView::~MASShortcutView() {
    if (g_recording == this) g_recording = nullptr;
}

MASShortcutView* MASShortcutView::recordingView() { return g_recording; }

void MASShortcutView::setRecording(bool on) {
    recording_ = on;
    if (on) {
        // Starting here stops any other recorder first; that recorder's own setRecording(false)
        // redraws it without its recording look.
        if (g_recording && g_recording != this) g_recording->setRecording(false);
        g_recording = this;
    } else if (g_recording == this) {
        g_recording = nullptr;
    }
    setNeedsDisplay();
}

void MASShortcutView::mouseDown(NSEvent&) {
    if (key_.empty()) return;
    message_.clear();
    // Becoming first responder routes key events here, and a click elsewhere then cancels through
    // resignFirstResponder.
    if (auto w = window()) w->makeFirstResponder(this);
    // A click toggles, so a second click on a recording field stops recording without storing
    // anything.
    setRecording(!recording_);
}

bool MASShortcutView::resignFirstResponder() {
    if (recording_) setRecording(false);  // a click elsewhere cancels
    return true;
}

void MASShortcutView::keyDown(NSEvent& event) {
    if (!recording_) {
        // Space or Return on the focused field starts recording, as a click does.
        if (event.keyCode == kVK_Return || event.keyCode == 49) {
            message_.clear();
            setRecording(true);
        } else {
            // When not recording, keys other than those two go to the base view unchanged.
            NSView::keyDown(event);
        }
        return;
    }
    recordKey(event.keyCode, event.modifierFlags);
}

// Returns true for every key met while recording, whether it was stored, refused or used to
// cancel; false only when not recording.
bool MASShortcutView::recordKey(std::uint16_t keyCode, NSEventModifierFlags modifiers) {
    if (!recording_) return false;
    const NSEventModifierFlags mods = HotKeyBinder::normalized(modifiers);
    constexpr NSEventModifierFlags kNeeded =
        NSEventModifierFlagControl | NSEventModifierFlagOption | NSEventModifierFlagCommand;
    // Escape alone stops recording and leaves the stored shortcut as it was.
    if (mods == 0 && keyCode == kVK_Escape) {
        message_.clear();
        setRecording(false);
        return true;
    }
    // Delete alone stores the empty archive through clearShortcut, which means no shortcut.
    if (mods == 0 && (keyCode == kVK_Delete || keyCode == 117)) {
        clearShortcut();
        message_.clear();
        setRecording(false);
        return true;
    }
    // Example: a plain A with no modifier gets the message and a beep and recording goes on; so
    // does a key for which keyCodeString has no name.
    if (keyCodeString(keyCode).empty() || (mods & kNeeded) == 0) {
        // A plain key would take the key from every program: keep recording.
        message_ = "Use Ctrl, Alt or Super with a key";
        displayBackend().beep();
        setNeedsDisplay();
        return true;
    }
    // The stored value before this key, put back below if the binder refuses the new one.
    const auto before = defaults().objectForKey(key_);
    const std::string text = AppKit::shortcutText(mods, keyCodeString(keyCode));
    // Another of our own shortcuts already has it.
    for (const char* other : {"magnifierShortcut", "libraryShortcut"}) {
        // Only the other key is compared, so typing this field's own current shortcut again is
        // accepted.
        if (key_ == other) continue;
        auto taken = ZNLShortcutController::shortcutForKey(other);
        if (taken && taken->keyCode() == keyCode && taken->modifierFlags() == mods) {
            message_ = text + " is Vexil's other shortcut";
            displayBackend().beep();
            setNeedsDisplay();
            return true;
        }
    }
    recordShortcut(keyCode, mods);
    // Bound at once by the binder that follows the key; a refusal keeps the old shortcut.
    const std::string refused = MASShortcutBinder::shared().lastError(key_);
    // On a refusal an earlier empty slot is removed again and an earlier value is written back;
    // recording stays on, showing the message.
    if (!refused.empty() && !MASShortcutBinder::shared().isBound(key_)) {
        if (before.isNull())
            defaults().removeObjectForKey(key_);
        else
            defaults().set(key_, before);
        message_ = text + " is taken by another program";
        displayBackend().beep();
        setNeedsDisplay();
        return true;
    }
    // Accepted: the message is cleared and recording ends, so drawRect shows the new text.
    message_.clear();
    setRecording(false);
    return true;
}

void MASShortcutView::drawRect(CGRect, CoreGraphics::DrawingContext& ctx) {
    const CGRect r = bounds();
    ctx.fillRoundedRect(r, 4.0, {1, 1, 1, 1});
    const bool focused = recording_;
    // A conflict is not shown while recording, so the field shows the prompt instead of a red
    // border.
    const std::string problemText = recording_ ? std::string() : problem();
    const CoreGraphics::RGBA warning{0.8, 0.15, 0.1, 1};
    // Border: blue and 2 points while recording, red and 2 points with a problem, grey and 1 point
    // otherwise.
    ctx.strokeRoundedRect(r, 4.0,
                          focused                ? CoreGraphics::RGBA{0.2, 0.45, 0.85, 1}
                          : !problemText.empty() ? warning
                                                 : CoreGraphics::RGBA{0.7, 0.7, 0.7, 1},
                          focused || !problemText.empty() ? 2.0 : 1.0);
    const std::string text = shortcutText();
    CoreGraphics::FontSpec font;
    font.size = 12;
    std::string shown = text.empty() ? "Record Shortcut" : text;
    bool prompt = text.empty();
    // What is shown, in order of precedence: a refusal message, then "Type Shortcut" while
    // recording, then the shortcut marked taken, else the shortcut or "Record Shortcut".
    if (!message_.empty()) {
        shown = message_;
        prompt = true;
    } else if (recording_) {
        shown = "Type Shortcut";
        prompt = true;
    } else if (!problemText.empty()) {
        shown = text + " (taken)";
    }
    // Centred both ways, as a field's text is.
    const double lineHeight = NSFont::systemFontOfSize(font.size)->sizeOfString(shown).height;
    // Text colour: red for a taken shortcut when no message is showing, grey for prompts and
    // messages, black for a set shortcut.
    ctx.drawText(shown, CGRectMake(r.origin.x, r.midY() - lineHeight / 2, r.size.width, lineHeight), font,
                 !problemText.empty() && message_.empty() ? warning
                 : prompt                                 ? CoreGraphics::RGBA{0.55, 0.55, 0.55, 1}
                                                          : CoreGraphics::RGBA{0, 0, 0, 1},
                 CoreGraphics::TextAlignment::Center);
}

// --- General pane -------------------------------------------------------------------------

NSImageRef ZNLSettingsViewController::preferenceIcon() const {
    // With no named image an empty image is returned, so a caller never gets null.
    auto image = NSImage::imageNamed(NSImageNamePreferencesGeneral);
    return image ? image : std::make_shared<NSImage>();
}

void ZNLSettingsViewController::loadView() {
    // The first height leaves out the command binding view; the frame is enlarged further down
    // before that view is added.
    auto root = NSView::make(CGRectMake(0, 0, 420, kAccountsHeight + kGeneralHeight));
    // Controls hold the controller only weakly, so their actions cannot keep it alive; after it is
    // gone a click does nothing.
    std::weak_ptr<ZNLSettingsViewController> weak = std::static_pointer_cast<ZNLSettingsViewController>(self());
    auto send = [weak](void (ZNLSettingsViewController::*action)(NSControl&)) {
        return [weak, action](NSControl& sender) {
            if (auto me = weak.lock()) ((*me).*action)(sender);
        };
    };
    // Rows of label and control; the check boxes' boxes line up under the labels' text.
    auto magnifier = NSView::make<MASShortcutView>(CGRectMake(200, kAccountsHeight + 158, 200, 24));
    auto library = NSView::make<MASShortcutView>(CGRectMake(200, kAccountsHeight + 128, 200, 24));
    auto time = NSTextField::textFieldWithString("");
    time->setFrame(CGRectMake(200, kAccountsHeight + 99, 60, 22));
    auto dismiss = NSButton::checkboxWithTitle("Hide the library on a click elsewhere",
                                               send(&ZNLSettingsViewController::onDismissLibraryCheckbox));
    dismiss->setFrame(CGRectMake(20, kAccountsHeight + 68, 380, 20));
    auto clipboard = NSButton::checkboxWithTitle("Add colours copied in other apps",
                                                 send(&ZNLSettingsViewController::autoImportToClipboard));
    clipboard->setFrame(CGRectMake(20, kAccountsHeight + 42, 380, 20));
    auto hex = NSButton::checkboxWithTitle("Hex with #", send(&ZNLSettingsViewController::changeHexCodeFormat));
    hex->setFrame(CGRectMake(20, kAccountsHeight + 16, 380, 20));
    auto cloud = NSButton::checkboxWithTitle(kSyncTitle, send(&ZNLSettingsViewController::useCloudKit));
    // The sync box is placed in the account area at a fixed height, not offset, and is added with
    // the account views below.
    cloud->setFrame(CGRectMake(20, 140, 380, 20));
    for (auto v : std::vector<std::shared_ptr<NSView>>{magnifier, library, time, dismiss, clipboard, hex})
        root->addSubview(v);
    // Each row's label at the left of its control.
    for (auto [text, y] : {std::pair{"Magnifier shortcut", 159.0}, std::pair{"Library shortcut", 129.0},
                           std::pair{"Notice time (seconds)", 99.0}}) {
        auto label = NSTextField::labelWithString(text);
        label->setFrame(CGRectMake(20, kAccountsHeight + y, 170, 22));
        root->addSubview(label);
    }
    // Above the rows: how to bind the commands where the shortcuts cannot reach us.
    root->setFrame(CGRectMake(0, 0, 420, kAccountsHeight + kGeneralHeight + vexil::kCommandBindingHeight));
    auto binding = vexil::makeCommandBindingView(420);
    binding->setFrame(CGRectMake(0, kAccountsHeight + kGeneralHeight, 420, vexil::kCommandBindingHeight));
    root->addSubview(binding);
    // Below the rows: the cloud account, its sync box first.
    auto accountHeading = NSTextField::labelWithString("Cloud account");
    accountHeading->font = NSFont::boldSystemFontOfSize(13);
    accountHeading->setFrame(CGRectMake(20, 166, 380, 22));
    auto urlLabel = NSTextField::labelWithString("Server URL");
    urlLabel->setFrame(CGRectMake(20, 110, 110, 22));
    auto url = NSTextField::textFieldWithString("");
    url->placeholderString = "https://cloud.example.org:8443";
    url->setFrame(CGRectMake(130, 110, 270, 22));
    auto codeLabel = NSTextField::labelWithString("Pairing code");
    codeLabel->setFrame(CGRectMake(20, 80, 110, 22));
    auto code = NSTextField::textFieldWithString("");
    code->placeholderString = "from the server's admin";
    code->setFrame(CGRectMake(130, 80, 170, 22));
    auto pair = NSButton::buttonWithTitle("Pair", send(&ZNLSettingsViewController::pairWithCloudServer));
    pair->setFrame(CGRectMake(310, 78, 90, 26));
    auto status = NSView::make<WrappingLabel>(CGRectMake(20, 4, 380, 68));
    // The status label only shows text: it cannot be edited or selected and has no border or
    // background.
    status->editable = status->selectable = status->bezeled = status->drawsBackground = false;
    for (auto v :
         std::vector<std::shared_ptr<NSView>>{accountHeading, cloud, urlLabel, url, codeLabel, code, pair, status})
        root->addSubview(v);
    // The views are kept as members for viewDidLoad and the actions to find again; the weak ones
    // are locked before each use.
    serverURLField = url;
    pairingCodeField = code;
    pairButton = pair;
    pairingStatusLabel = status;
    magnifierShortcutView = magnifier;
    libraryShortcutView = library;
    timeField = time;
    dismissLibraryCheckBox = dismiss;
    useCloudCheckBox = cloud;
    clipboardCheckBox = clipboard;
    hexCodeFormatCheckBox = hex;
    setView(root);
}

void ZNLSettingsViewController::viewDidLoad() {
    NSViewController::viewDidLoad();
    auto time = timeField.lock();
    auto dismiss = dismissLibraryCheckBox.lock();
    // Being the field's delegate is what makes controlTextDidEndEditing run when the time is
    // typed.
    if (time)
        time->delegate =
            std::weak_ptr<NSTextFieldDelegate>(std::static_pointer_cast<ZNLSettingsViewController>(self()));
    if (dismiss)
        dismiss->setState(defaults().boolForKey("dismissLibraryOnClick") ? NSControlStateValueOn
                                                                         : NSControlStateValueOff);
    if (useCloudCheckBox)
        useCloudCheckBox->setState(defaults().boolForKey("useCloudKit") ? NSControlStateValueOn
                                                                        : NSControlStateValueOff);
    // The interface file's bindings of the clipboard and hex boxes.
    if (auto clip = clipboardCheckBox.lock())
        clip->setState(defaults().boolForKey("monitorClipboard") ? NSControlStateValueOn : NSControlStateValueOff);
    if (auto hex = hexCodeFormatCheckBox.lock())
        hex->setState(defaults().boolForKey("hexWithHashtag") ? NSControlStateValueOn : NSControlStateValueOff);
    if (time) showNoticeTime(*time);
    // Giving the recorders their keys ties them to the defaults entries that ZNLShortcutController
    // reads.
    if (auto v = magnifierShortcutView.lock()) v->setAssociatedUserDefaultsKey("magnifierShortcut");
    if (auto v = libraryShortcutView.lock()) v->setAssociatedUserDefaultsKey("libraryShortcut");
    auto pairing = CloudPairing::shared();
    if (auto url = serverURLField.lock()) url->setStringValue(pairing->pairedURL());
    std::weak_ptr<ZNLSettingsViewController> weak = std::static_pointer_cast<ZNLSettingsViewController>(self());
    // The token is kept so the destructor can remove the observer; the weak capture skips notices
    // that come after the controller is gone.
    pairingObserver_ = Foundation::NotificationCenter::defaultCenter().addObserver(
        CloudPairing::kChangedNotification, [weak](const Foundation::Notification&) {
            if (auto me = weak.lock()) me->showPairingStatus();
        });
    // Filled once now; after this only pairing notifications refresh it.
    showPairingStatus();
}

ZNLSettingsViewController::~ZNLSettingsViewController() {
    if (pairingObserver_) Foundation::NotificationCenter::defaultCenter().removeObserver(pairingObserver_);
}

void ZNLSettingsViewController::pairWithCloudServer(NSControl&) {
    auto url = serverURLField.lock();
    auto code = pairingCodeField.lock();
    if (!url || !code) return;
    // A field still being typed in holds its text until editing ends.
    url->endEditing();
    code->endEditing();
    CloudPairing::shared()->pair(url->stringValue(), code->stringValue());
}

void ZNLSettingsViewController::showPairingStatus() {
    auto pairing = CloudPairing::shared();
    if (auto status = pairingStatusLabel.lock()) status->setStringValue(pairing->status());
    // Pair is disabled only while a pairing is in progress, so a second request cannot start on
    // top of it.
    if (auto pair = pairButton.lock()) pair->setEnabled(pairing->phase() != CloudPairing::Phase::pairing);
    if (useCloudCheckBox) {
        useCloudCheckBox->setTitle(pairing->pairedURL().empty() ? kSyncTitleUnpaired : kSyncTitle);
        // The two titles differ in length, so the box is resized to its new title.
        useCloudCheckBox->sizeToFit();
    }
    // A code is good once: gone once it paired.
    if (pairing->phase() == CloudPairing::Phase::paired)
        if (auto code = pairingCodeField.lock()) code->setStringValue("");
}

void ZNLSettingsViewController::onDismissLibraryCheckbox(NSControl&) {
    auto box = dismissLibraryCheckBox.lock();
    // Stores false when the box is no longer there as well as when it is unchecked.
    defaults().set("dismissLibraryOnClick", box && box->state() == NSControlStateValueOn);
}

void ZNLSettingsViewController::useCloudKit(NSControl& sender) {
    auto* button = dynamic_cast<NSButton*>(&sender);
    const bool on = button && button->state() == NSControlStateValueOn;
    // Written before the delegate is called. On, setUpCloudKit runs; off, the sync engine is
    // released. Without a delegate only the setting changes.
    defaults().set("useCloudKit", on);
    auto app = AppDelegate::shared();
    if (!app) return;
    if (on)
        app->setUpCloudKit();
    else
        app->syncEngine.reset();
}

void ZNLSettingsViewController::autoImportToClipboard(NSControl& sender) {
    // The box's binding: the key first, so the set-up sees the new value.
    if (auto* button = dynamic_cast<NSButton*>(&sender))
        defaults().set("monitorClipboard", button->state() == NSControlStateValueOn);
    // Called for both states; the set-up reads the key just written.
    if (auto app = AppDelegate::shared()) app->setUpClipboardMonitor();
}

void ZNLSettingsViewController::changeHexCodeFormat(NSControl& sender) {
    if (auto* button = dynamic_cast<NSButton*>(&sender))
        defaults().set("hexWithHashtag", button->state() == NSControlStateValueOn);
}

void ZNLSettingsViewController::controlTextDidEndEditing(NSTextField& field) {
    auto time = timeField.lock();
    // Only the notice-time field is handled; any other field that ends editing is ignored.
    if (!time || time.get() != &field) return;
    // A number is kept within the notice's bounds; anything else leaves the
    // stored time, and the field shows what the notice will use.
    const std::string text = time->stringValue();
    char* end = nullptr;
    // A number needs at least one character parsed and only whitespace after it. Examples: "2.5 "
    // gives 2.5; "2s" is rejected; "0" and "-1" fail the positive test; "100" is bounded to
    // kLongestNotice, 30.
    const double typed = std::strtod(text.c_str(), &end);
    const bool number = end && end != text.c_str() &&
                        std::all_of<const char*>(end, text.c_str() + text.size(),
                                                 [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (number && std::isfinite(typed) && typed > 0)
        defaults().set("infoDisplayTime", FloatingNotice::boundedNoticeTime(typed));
    // The field is rewritten in every case, so rejected text such as "abc" is replaced by the time
    // in use.
    showNoticeTime(*time);
}

void ZNLSettingsViewController::showNoticeTime(NSTextField& field) {
    char text[32];
    // %g drops trailing zeros: 3.0 shows as "3" and 0.5 as "0.5".
    std::snprintf(text, sizeof text, "%g", FloatingNotice::noticeTime());
    field.setStringValue(text);
}

// --- window -------------------------------------------------------------------------------

void CCNPreferencesWindowController::setPreferencesViewControllers(std::vector<std::shared_ptr<NSViewController>> c) {
    panes_ = std::move(c);
}

void CCNPreferencesWindowController::showPreferencesWindow() {
    // With no panes, nothing is shown.
    if (panes_.empty()) return;
    // The window is built and placed only once; later calls bring the same window back where it
    // was left.
    if (!isWindowLoaded()) {
        auto w = NSWindow::windowWithContentViewController(panes_.front());
        w->setStyleMask(NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
        w->title = "Preferences";  // the pane keeps its own title ("General")
        setWindow(w);
        // The window points back at this controller as its window controller.
        w->windowController = std::static_pointer_cast<NSWindowController>(shared_from_this());
        // Centred in the work area of the screen with the status icon (the
        // main screen), a little above the middle, as `center` places it.
        if (auto screen = NSScreen::mainScreen()) {
            const CGRect v = screen->visibleFrame(), f = w->frame();
            // Example: visible frame (0, 25, 1440, 875) and a 420 by 400 window give x = 510 and y
            // = 25 + 475 × 2/3 ≈ 341.7, rounded to 342. max keeps a window taller than the area at
            // the area's bottom.
            w->setFrameOrigin({std::round(v.midX() - f.width() / 2),
                               std::round(v.minY() + std::max(0.0, v.height() - f.height()) * 2 / 3)});
        } else {
            w->center();
        }
    }
    showWindow(nullptr);
    if (auto w = window()) w->makeKeyAndOrderFront();
    // The application is activated too, so the window comes in front of other programs' windows.
    NSApp().activateIgnoringOtherApps(true);
}

// --- panes nothing shows ----------------------------------------------------------------

// The maker's pages of its other products; the query names this program.
const char* const ZNLAboutViewController::tovoURL = "https://tarnwick.invalid/tovo?ref=vexil";
const char* const ZNLAboutViewController::productPageURL = "https://tarnwick.invalid/products?ref=vexil";

NSImageRef ZNLAboutViewController::preferenceIcon() const {
    // With no "AppIcon" image an empty image is returned, so a caller never gets null.
    auto image = NSImage::imageNamed("AppIcon");
    return image ? image : std::make_shared<NSImage>();
}

void ZNLAboutViewController::loadView() {
    auto root = NSView::make(CGRectMake(0, 0, 420, 160));
    auto label = NSTextField::labelWithString("Vexil");
    label->setFrame(CGRectMake(20, 110, 380, 22));
    std::weak_ptr<ZNLAboutViewController> weak = std::static_pointer_cast<ZNLAboutViewController>(self());
    // Both buttons hold the controller weakly; a click after it is gone does nothing.
    auto tovo = NSButton::buttonWithTitle("Tovo", [weak](NSControl& sender) {
        if (auto me = weak.lock()) me->visitTovo(sender);
    });
    tovo->setFrame(CGRectMake(20, 60, 180, 24));
    auto product = NSButton::buttonWithTitle("More from the maker", [weak](NSControl& sender) {
        if (auto me = weak.lock()) me->visitProductPage(sender);
    });
    product->setFrame(CGRectMake(220, 60, 180, 24));
    for (auto v : std::vector<std::shared_ptr<NSView>>{label, tovo, product}) root->addSubview(v);
    // The label starts as "Vexil"; viewDidLoad puts the version string in its place.
    versionLabel = label;
    setView(root);
}

void ZNLAboutViewController::viewDidLoad() {
    NSViewController::viewDidLoad();
    const auto version = Foundation::Bundle::main().objectForInfoDictionaryKey("CFBundleShortVersionString");
    // The text is replaced only when the bundle's short version is a string; otherwise "Vexil"
    // stays.
    if (auto label = versionLabel.lock(); label && version.isString()) label->setStringValue(version.asString());
}

void ZNLAboutViewController::visitTovo(NSControl&) { NSWorkspace::sharedWorkspace().openURL(tovoURL); }
void ZNLAboutViewController::visitProductPage(NSControl&) { NSWorkspace::sharedWorkspace().openURL(productPageURL); }

NSImageRef RCCloudSettingsViewController::preferenceIcon() const {
    auto image = NSImage::imageNamed(NSImageNamePreferencesGeneral);
    return image ? image : std::make_shared<NSImage>();
}

// Both panes are empty 420 by 160 views with no controls.
void RCCloudSettingsViewController::loadView() { setView(NSView::make(CGRectMake(0, 0, 420, 160))); }
void FeedbackViewController::loadView() { setView(NSView::make(CGRectMake(0, 0, 420, 160))); }
