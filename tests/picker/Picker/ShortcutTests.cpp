// The global shortcuts: stored archives, binding, the menu items and the
// outside-click monitor.

#include "Platform/AppKit/HotKeys.h"
#include "Platform/Foundation/Dispatch.h"
#include "picker/Shell/Preferences.h"
#include "picker/Shell/ShellTestSupport.h"
#include "picker/Shell/RecordingWindowServices.h"
#include "picker/Shell/WindowServices.h"
#include "picker/Shell/ZNLShortcutController.h"

using namespace AppKit;

namespace {

// Sends toggleLibrary back to AppDelegate's own implementation, past whatever TestDelegate puts
// there, so hot keys and outside clicks drive the real library window.
class ShortcutDelegate : public shelltest::TestDelegate {
public:
    void toggleLibrary() override { AppDelegate::toggleLibrary(); }
};

// Both launch shortcuts are bound with this pair of modifiers; the tests compare both the hot-key
// registrations and the menu items' modifier masks against it.
constexpr NSEventModifierFlags kCtrlCmd = NSEventModifierFlagControl | NSEventModifierFlagCommand;

class Shortcuts : public shelltest::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // Recording window services let a test count library window requests through
        // shelltest::windowRequests() and replace notifyDesktop before launch.
        shelltest::installRecordingWindowServices();
    }
    void TearDown() override {
        // Closes the shared magnifier handler and resets the controller singleton before the base
        // teardown, so no binding or open magnifier carries into the next test.
        ZNLEventHanlder::shared()->close();
        ZNLShortcutController::shared().resetForTests();
        ShellTest::TearDown();
    }
    // Launch happens here, not in SetUp, so a test can first store defaults, store junk data or
    // hold keys in another program.
    void start() {
        app = makeAppDelegate<ShortcutDelegate>();
        app->storePath = dir + "/default.realm";
        ui->launch(app);
    }
    // Produces the same archived data the shortcut preference keys hold. It dereferences
    // archivedData's result, so it needs a shortcut that archives.
    static Foundation::Data archive(std::uint16_t code, NSEventModifierFlags flags) {
        return *MASShortcut::shortcutWithKeyCode(code, flags)->archivedData();
    }
};

TEST_F(Shortcuts, LaunchBindsOAndIWithControlCommandAndShowsThemOnTheMenu) {
    start();
    // In this suite key code 31 is the magnifier's "o" and 34 is the library's "i", as the menu
    // checks below confirm.
    EXPECT_TRUE(HotKeyBinder::shared().isRegistered(31, kCtrlCmd));
    EXPECT_TRUE(HotKeyBinder::shared().isRegistered(34, kCtrlCmd));
    auto magnifier = app->magnifierMenuItem.lock();
    auto library = app->libraryMenuItem.lock();
    EXPECT_EQ(magnifier->keyEquivalent, "o");
    EXPECT_EQ(magnifier->keyEquivalentModifierMask, kCtrlCmd);
    EXPECT_EQ(library->keyEquivalent, "i");
    EXPECT_EQ(ZNLShortcutController::magnifierShortcutString(), "Ctrl+Super+O");
    // Pressing the bound combination opens the shared magnifier event handler at once, with no
    // time advanced.
    ui->pressHotKey(31, kCtrlCmd);
    EXPECT_TRUE(ZNLEventHanlder::shared()->isOpen());
}

TEST_F(Shortcuts, SwitchingOffUnbindsAtOnceAndANewShortcutRebindsAndRetitles) {
    start();
    // The preference observers act as each value is set: the binding drops and returns without
    // advancing time.
    defaults().set("libraryShortcutEnabled", false);
    EXPECT_FALSE(HotKeyBinder::shared().isRegistered(34, kCtrlCmd));
    defaults().set("libraryShortcutEnabled", true);
    EXPECT_TRUE(HotKeyBinder::shared().isRegistered(34, kCtrlCmd));
    // Storing a new archive releases the old combination before binding the new one, and the menu
    // item takes the new key and mask.
    defaults().set("magnifierShortcut", archive(35, NSEventModifierFlagShift | NSEventModifierFlagCommand));
    EXPECT_FALSE(HotKeyBinder::shared().isRegistered(31, kCtrlCmd));
    EXPECT_TRUE(HotKeyBinder::shared().isRegistered(35, NSEventModifierFlagShift | NSEventModifierFlagCommand));
    EXPECT_EQ(app->magnifierMenuItem.lock()->keyEquivalent, "p");
    EXPECT_EQ(app->magnifierMenuItem.lock()->keyEquivalentModifierMask,
              NSEventModifierFlagShift | NSEventModifierFlagCommand);
}

TEST_F(Shortcuts, AShortcutSwitchedOffBeforeLaunchStaysUnboundButShown) {
    defaults().set("magnifierShortcutEnabled", false);
    start();
    EXPECT_FALSE(HotKeyBinder::shared().isRegistered(31, kCtrlCmd));
    // A shortcut switched off only loses its binding; the menu still shows its stored key.
    EXPECT_EQ(app->magnifierMenuItem.lock()->keyEquivalent, "o");
}

TEST_F(Shortcuts, UndecodableDataBindsNothingAndKeepsTheKey) {
    // Four bytes that are no shortcut archive. The stored value must survive unchanged, with no
    // binding, no mask and an empty display string.
    defaults().set("libraryShortcut", Foundation::Data{'j', 'u', 'n', 'k'});
    start();
    EXPECT_FALSE(HotKeyBinder::shared().isRegistered(34, kCtrlCmd));
    EXPECT_TRUE(defaults().dataForKey("libraryShortcut").has_value());
    EXPECT_EQ(app->libraryMenuItem.lock()->keyEquivalentModifierMask, 0u);
    EXPECT_EQ(ZNLShortcutController::libraryShortcutString(), "");
}

TEST_F(Shortcuts, AGrabAnotherProgramHoldsIsShownTakenAndToldOncePerSession) {
    std::vector<std::pair<std::string, std::string>> notified;
    bool serviceAnswers = true;
    // The hook's return value reports whether the desktop service took the notice. The test flips
    // it to false later to force the alert path.
    WindowServices::shared().notifyDesktop = [&](const std::string& summary, const std::string& body) {
        notified.emplace_back(summary, body);
        return serviceAnswers;
    };
    ui->backend().holdByOtherProgram(31, kCtrlCmd);
    // Held too, so the library can later be moved onto a second taken key.
    ui->backend().holdByOtherProgram(35, kCtrlCmd);  // P
    start();
    // Time is advanced before checking, so the notice can be delivered after the launch returns.
    ui->advance(0.1);
    EXPECT_FALSE(HotKeyBinder::shared().isRegistered(31, kCtrlCmd));
    EXPECT_NE(MASShortcutBinder::shared().lastError("magnifierShortcut"), "");
    EXPECT_TRUE(HotKeyBinder::shared().isRegistered(34, kCtrlCmd));
    // The menu does not promise a key that does nothing; the library's stays.
    EXPECT_EQ(app->magnifierMenuItem.lock()->keyEquivalent, "");
    EXPECT_EQ(app->magnifierMenuItem.lock()->keyEquivalentModifierMask, 0u);
    EXPECT_EQ(app->libraryMenuItem.lock()->keyEquivalent, "i");
    // Preferences marks the field and names the reason.
    auto recorder = NSView::make<MASShortcutView>(CGRectMake(0, 0, 180, 22));
    // The recorder reads its problem text through the key it is associated with, so the
    // magnifier's view shows the binder's error and the library's view shows nothing.
    recorder->setAssociatedUserDefaultsKey("magnifierShortcut");
    EXPECT_EQ(recorder->problem(), "Ctrl+Super+O is taken by another program: click to choose another");
    auto library = NSView::make<MASShortcutView>(CGRectMake(0, 0, 180, 22));
    library->setAssociatedUserDefaultsKey("libraryShortcut");
    EXPECT_EQ(library->problem(), "");
    // Told once, with the way out.
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].first, AppDelegate::kShortcutTakenTitle);
    EXPECT_NE(notified[0].second.find("Ctrl+Super+O is taken by another program"), std::string::npos);
    EXPECT_NE(notified[0].second.find("Preferences"), std::string::npos);
    EXPECT_TRUE(ui->alerts().shown().empty());
    // The library's shortcut moved onto another held one: shown taken too, but not told again this session.
    defaults().set("libraryShortcut", archive(35, kCtrlCmd));
    ui->advance(0.1);
    EXPECT_EQ(app->libraryMenuItem.lock()->keyEquivalent, "");
    EXPECT_EQ(notified.size(), 1u);
    // A free one: bound and shown again.
    defaults().set("magnifierShortcut", archive(36, kCtrlCmd));  // Return
    EXPECT_TRUE(HotKeyBinder::shared().isRegistered(36, kCtrlCmd));
    EXPECT_EQ(app->magnifierMenuItem.lock()->keyEquivalentModifierMask, kCtrlCmd);
    EXPECT_EQ(recorder->problem(), "");

    // Without a notification service the notice is an alert of ours.
    app->toldShortcutTaken = false;
    serviceAnswers = false;
    defaults().set("magnifierShortcut", archive(31, kCtrlCmd));
    ui->advance(0.1);
    ASSERT_EQ(ui->alerts().shown().size(), 1u);
    EXPECT_EQ(ui->alerts().shown()[0].messageText, AppDelegate::kShortcutTakenTitle);
}

TEST_F(Shortcuts, AShortcutPressedUnderAModalDialogIsDropped) {
    start();
    const int beeps = ui->backend().beeps;
    auto& loop = Foundation::RunLoop::main();
    // Only the mode matters: a press made in the modal panel mode is refused with a beep.
    loop.setCurrentMode(Foundation::RunLoopMode::ModalPanel);  // as while an alert waits for its answer
    ui->pressHotKey(31, kCtrlCmd);
    loop.setCurrentMode(Foundation::RunLoopMode::Default);
    ui->advance(0.5);
    EXPECT_FALSE(ZNLEventHanlder::shared()->isOpen());
    EXPECT_EQ(ui->backend().beeps, beeps + 1);
    // Not kept for later either: the dialog gone, nothing runs; a new press works.
    ui->advance(1.0);
    EXPECT_FALSE(ZNLEventHanlder::shared()->isOpen());
    ui->pressHotKey(31, kCtrlCmd);
    EXPECT_TRUE(ZNLEventHanlder::shared()->isOpen());
}

TEST_F(Shortcuts, TheLibraryKeyTwiceWithinTheSlideGivesOneWindow) {
    start();
    ui->pressHotKey(34, kCtrlCmd);
    ui->advance(0.1);
    // The second press lands 0.1 s after the first, while the window is still sliding in. The
    // count of requests shows it does not start a second window.
    ui->pressHotKey(34, kCtrlCmd);
    ui->advance(0.3);
    EXPECT_EQ(shelltest::windowRequests().libraryWindows, 1);
    EXPECT_TRUE(app->window);
}

TEST_F(Shortcuts, OutsideClicksDismissTheLibraryOnlyWhenAsked) {
    start();
    // The setting is read at click time, so changing it after launch changes how the next click is
    // handled.
    defaults().set("dismissLibraryOnClick", false);  // the bundle's default is true
    app->toggleLibrary();
    ui->advance(0.3);
    ASSERT_TRUE(app->window);
    ui->click({700, 600});  // no window of ours there
    ui->advance(0.3);
    EXPECT_TRUE(app->isLibraryShown());
    defaults().set("dismissLibraryOnClick", true);
    ui->click({700, 600});
    ui->advance(0.3);
    EXPECT_FALSE(app->isLibraryShown());
    // A click while it is hidden does not bring it back.
    ui->click({700, 600});
    ui->advance(0.3);
    EXPECT_FALSE(app->isLibraryShown());
}

}  // namespace
