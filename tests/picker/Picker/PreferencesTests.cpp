// The preferences window and its General pane.

#include "picker/Shell/Preferences.h"

#include <tuple>

#include "picker/Colors/ColorFormat.h"

#include "Platform/Foundation/Bundle.h"
#include "picker/Shell/ShellTestSupport.h"
#include "picker/Shell/ZNLShortcutController.h"
#include "picker/Shell/CommandBindingView.h"

using namespace AppKit;

namespace {

class PrefsDelegate : public shelltest::TestDelegate {
public:
    void showPreferences() override { AppDelegate::showPreferences(); }
};

class Preferences : public shelltest::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        app = makeAppDelegate<PrefsDelegate>();
        app->storePath = dir + "/default.realm";
        ui->launch(app);
    }
    void TearDown() override {
        ZNLShortcutController::shared().resetForTests();
        ShellTest::TearDown();
    }
    std::shared_ptr<ZNLSettingsViewController> pane() const {
        auto c = std::dynamic_pointer_cast<CCNPreferencesWindowController>(app->preferences);
        if (!c || c->preferencesViewControllers().size() != 1) return nullptr;
        return std::dynamic_pointer_cast<ZNLSettingsViewController>(c->preferencesViewControllers()[0]);
    }
};

TEST_F(Preferences, EachOpeningMakesANewWindowWithOneGeneralPane) {
    ui->chooseStatusMenuItem({"Preferences…"});
    auto first = app->preferences;
    auto firstPane = pane();
    ASSERT_TRUE(firstPane);
    EXPECT_EQ(firstPane->preferenceTitle(), "General");
    EXPECT_EQ(firstPane->preferenceIdentifier(), "ZNLSettingsViewController");
    EXPECT_FALSE(std::dynamic_pointer_cast<CCNPreferencesWindowController>(first)->centerToolbarItems());
    EXPECT_TRUE(first->window()->isVisible());
    // Inside the work area of the main screen (the one with the status icon).
    const CGRect f = first->window()->frame(), v = NSScreen::mainScreen()->visibleFrame();
    EXPECT_TRUE(f.minX() >= v.minX() && f.maxX() <= v.maxX() && f.minY() >= v.minY() && f.maxY() <= v.maxY());
    ui->chooseStatusMenuItem({"Preferences…"});
    EXPECT_NE(app->preferences, first);
    EXPECT_NE(pane(), firstPane);
}

TEST_F(Preferences, EachCommandToBindHasAButtonThatCopiesIt) {
    app->showPreferences();
    // The buttons, top to bottom, beside the commands they copy.
    std::vector<std::shared_ptr<NSButton>> copies;
    std::function<void(const NSView&)> find = [&](const NSView& v) {
        for (const auto& sub : v.subviews()) {
            if (auto b = std::dynamic_pointer_cast<NSButton>(sub); b && b->title() == "Copy Command")
                copies.push_back(b);
            find(*sub);
        }
    };
    find(*pane()->view());
    ASSERT_EQ(copies.size(), std::size(vexil::kBindableCommands));
    for (std::size_t i = 0; i < copies.size(); ++i) {
        copies[i]->performClick();
        EXPECT_EQ(NSPasteboard::generalPasteboard()->stringForType(NSPasteboardTypeString),
                  vexil::kBindableCommands[i]);
    }
}

TEST_F(Preferences, TheTimeFieldStoresTheNumberButAlwaysShowsThree) {
    app->showPreferences();
    auto field = pane()->timeField.lock();
    EXPECT_EQ(field->stringValue(), "3.0");
    ui->typeIntoField(*field, "5");
    EXPECT_EQ(defaults().objectForKey("infoDisplayTime"), Foundation::Value(5.0));
    app->showPreferences();
    EXPECT_EQ(pane()->timeField.lock()->stringValue(), "3.0");
}

TEST_F(Preferences, TheHexBoxDecidesWhetherHexTextCarriesTheHash) {
    app->showPreferences();
    auto box = pane()->hexCodeFormatCheckBox.lock();
    ASSERT_TRUE(box);
    auto blue = NSColor::colorWithRed(0x3A / 255.0, 0x7B / 255.0, 0xD5 / 255.0, 1);
    EXPECT_EQ(box->state(), NSControlStateValueOn);  // the default: with "#"
    EXPECT_EQ(formatted(*blue, ColorFormat::builtIn(), ""), "#3A7BD5");
    ui->clickView(*box);
    EXPECT_EQ(box->state(), NSControlStateValueOff);
    EXPECT_EQ(formatted(*blue, ColorFormat::builtIn(), ""), "3A7BD5");
    app->showPreferences();  // a new window shows the stored choice
    EXPECT_EQ(pane()->hexCodeFormatCheckBox.lock()->state(), NSControlStateValueOff);
    ui->clickView(*pane()->hexCodeFormatCheckBox.lock());
    EXPECT_EQ(formatted(*blue, ColorFormat::builtIn(), ""), "#3A7BD5");
}

TEST_F(Preferences, TheCloudBoxDropsTheEngineAndMakesANewOne) {
    app->showPreferences();
    auto box = pane()->useCloudCheckBox;
    box->setState(NSControlStateValueOn);
    box->sendAction();
    EXPECT_TRUE(defaults().boolForKey("useCloudKit"));
    auto engine = app->syncEngine;
    ASSERT_TRUE(engine);
    box->setState(NSControlStateValueOff);
    box->sendAction();
    EXPECT_FALSE(app->syncEngine);
    EXPECT_EQ(defaults().objectForKey("useCloudKit"), Foundation::Value(false));
    box->setState(NSControlStateValueOn);
    box->sendAction();
    EXPECT_TRUE(app->syncEngine);
    EXPECT_NE(app->syncEngine, engine);
}

TEST_F(Preferences, OnlyTheOnStateCountsAsOn) {
    app->showPreferences();
    auto box = pane()->dismissLibraryCheckBox.lock();
    box->setState(NSControlStateValueOn);
    box->sendAction();
    EXPECT_TRUE(defaults().boolForKey("dismissLibraryOnClick"));
    box->setState(NSControlStateValueMixed);
    box->sendAction();
    EXPECT_EQ(defaults().objectForKey("dismissLibraryOnClick"), Foundation::Value(false));
}

TEST_F(Preferences, ARecordedShortcutRebindsAndRetitlesTheMenuItem) {
    app->showPreferences();
    auto recorder = pane()->libraryShortcutView.lock();
    EXPECT_EQ(recorder->shortcutText(), "Ctrl+Super+I");
    recorder->recordShortcut(37, NSEventModifierFlagOption | NSEventModifierFlagCommand);  // L
    EXPECT_TRUE(HotKeyBinder::shared().isRegistered(37, NSEventModifierFlagOption | NSEventModifierFlagCommand));
    EXPECT_EQ(app->libraryMenuItem.lock()->keyEquivalent, "l");
    recorder->clearShortcut();
    EXPECT_FALSE(HotKeyBinder::shared().isRegistered(37, NSEventModifierFlagOption | NSEventModifierFlagCommand));
}

TEST_F(Preferences, TheRecorderRecordsClearsCancelsAndReportsATakenShortcut) {
    app->showPreferences();
    auto recorder = pane()->magnifierShortcutView.lock();
    ASSERT_TRUE(recorder);
    EXPECT_EQ(recorder->shortcutText(), "Ctrl+Super+O");
    const auto ctrlAlt = NSEventModifierFlagControl | NSEventModifierFlagOption;

    // A click starts recording; a key with Ctrl and Alt is stored and bound at once.
    ui->clickView(*recorder);
    EXPECT_TRUE(recorder->isRecording());
    ui->pressKey(35, "p", ctrlAlt);  // P
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->shortcutText(), "Ctrl+Alt+P");
    EXPECT_TRUE(HotKeyBinder::shared().isRegistered(35, ctrlAlt));
    EXPECT_FALSE(HotKeyBinder::shared().isRegistered(31, ZNLShortcutController::kDefaultModifiers));

    // While recording, our own hot key is typed into the recorder instead of running.
    ui->clickView(*recorder);
    ui->pressHotKey(35, ctrlAlt);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->shortcutText(), "Ctrl+Alt+P");

    // A plain key is no shortcut: recording goes on, with a hint.
    ui->clickView(*recorder);
    ui->pressKey(0, "a");
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_FALSE(recorder->message().empty());
    // Escape cancels, the shortcut stays.
    ui->pressKey(kVK_Escape, "\x1b");
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->shortcutText(), "Ctrl+Alt+P");

    // One another program holds is reported; the old one stays bound.
    ui->backend().holdByOtherProgram(2, ctrlAlt);  // D
    ui->clickView(*recorder);
    ui->pressKey(2, "d", ctrlAlt);
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_EQ(recorder->message(), "Ctrl+Alt+D is taken by another program");
    EXPECT_EQ(recorder->shortcutText(), "Ctrl+Alt+P");
    EXPECT_TRUE(HotKeyBinder::shared().isRegistered(35, ctrlAlt));
    // The library's shortcut is not taken from it either.
    ui->pressKey(34, "i", ZNLShortcutController::kDefaultModifiers);
    EXPECT_EQ(recorder->message(), "Ctrl+Super+I is Vexil's other shortcut");

    // Backspace clears.
    ui->pressKey(kVK_Delete, "\x7f");
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(recorder->shortcutText(), "");
    EXPECT_FALSE(HotKeyBinder::shared().isRegistered(35, ctrlAlt));
}

TEST_F(Preferences, EscapeAndCtrlWCloseTheWindowButEscapeFirstLeavesAFieldOrTheRecorder) {
    for (const auto& [key, chars, mods] :
         {std::tuple<std::uint16_t, const char*, NSEventModifierFlags>{kVK_Escape, "\x1b", 0},
          {13, "w", NSEventModifierFlagControl}}) {
        app->showPreferences();
        auto window = app->preferences->window();
        ASSERT_TRUE(window && window->isVisible());
        ASSERT_TRUE(window->isKeyWindow());
        if (key == kVK_Escape) {
            // While the time field is edited, Escape ends that first; likewise a recording recorder.
            ui->clickView(*pane()->timeField.lock());
            ui->pressKey(key, chars, mods);
            EXPECT_TRUE(window->isVisible());
            ui->clickView(*pane()->magnifierShortcutView.lock());
            ui->pressKey(key, chars, mods);
            EXPECT_TRUE(window->isVisible());
        }
        ui->pressKey(key, chars, mods);
        EXPECT_FALSE(window->isVisible()) << key;
    }
}

}  // namespace

// Panes nothing opens: what they show and where their links go.
TEST_F(Preferences, TheAboutPaneShowsTheVersionAndOpensItsTwoPages) {
    auto about = std::make_shared<ZNLAboutViewController>();
    about->view();
    EXPECT_EQ(about->preferenceIdentifier(), "ZNLAboutViewController");
    EXPECT_EQ(about->preferenceTitle(), "About Vexil");
    EXPECT_TRUE(about->preferenceIcon());
    EXPECT_EQ(about->versionLabel.lock()->stringValue(),
              Foundation::Bundle::main().objectForInfoDictionaryKey("CFBundleShortVersionString").asString());
    auto& sender = *about->versionLabel.lock();
    about->visitTovo(sender);
    about->visitProductPage(sender);
    EXPECT_EQ(ui->backend().openedURLs,
              (std::vector<std::string>{ZNLAboutViewController::tovoURL, ZNLAboutViewController::productPageURL}));

    RCCloudSettingsViewController cloud;
    EXPECT_EQ(cloud.preferenceIdentifier(), "RCCloudSettingsViewController");
    EXPECT_EQ(cloud.preferenceTitle(), "iCloud");
    EXPECT_TRUE(cloud.preferenceIcon());
}
