// The preferences window and its General pane.

#include "picker/Shell/Preferences.h"

#include <cstdlib>
#include <tuple>

#include <nlohmann/json.hpp>

#include "picker/Colors/ColorFormat.h"

#include "CloudServer/Accounts.h"
#include "CloudServer/Daemon.h"
#include "Platform/CloudKit/Pairing.h"
#include "Platform/CloudKit/Transport.h"
#include "Platform/Foundation/Bundle.h"
#include "support/Snapshot.h"
#include "picker/Shell/ShellTestSupport.h"
#include "picker/Shell/ZNLShortcutController.h"
#include "picker/Shell/CommandBindingView.h"
#include "picker/Shell/CloudPairing.h"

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

TEST_F(Preferences, TheTimeFieldStoresABoundedNumberAndShowsWhatTheNoticeUses) {
    app->showPreferences();
    EXPECT_EQ(pane()->timeField.lock()->stringValue(), "3");  // the default
    const std::pair<const char*, const char*> cases[] = {
        {"6", "6"}, {"0.1", "0.5"}, {"100", "30"}, {"abc", "30"}, {"-2", "30"}, {"1.5", "1.5"}, {"nan", "1.5"},
    };
    for (const auto& [typed, shown] : cases) {
        ui->typeIntoField(*pane()->timeField.lock(), typed);
        EXPECT_EQ(pane()->timeField.lock()->stringValue(), shown) << typed;
        EXPECT_EQ(AppDelegate::noticeTime(), std::strtod(shown, nullptr)) << typed;
    }
    EXPECT_EQ(defaults().objectForKey("infoDisplayTime"), Foundation::Value(1.5));
    app->showPreferences();
    EXPECT_EQ(pane()->timeField.lock()->stringValue(), "1.5");
    // A stored value out of bounds (an older version, a hand edit) is bounded when read.
    defaults().set("infoDisplayTime", 1000.0);
    EXPECT_EQ(AppDelegate::noticeTime(), AppDelegate::kLongestNotice);
}

TEST_F(Preferences, TheNoticeStaysForTheTimeSet) {
    for (const double seconds : {6.0, 0.5, 30.0}) {
        defaults().set("infoDisplayTime", seconds);
        app->showFloatingColor("notice", nullptr, true, 400, 400);
        ASSERT_TRUE(app->floatingWindow);
        // Hiding starts the fade: a new fade timer.
        const auto before = app->floatingWindow->fade();
        ui->advance(seconds - 0.1);
        EXPECT_EQ(app->floatingWindow->fade(), before) << seconds;
        ui->advance(0.2);
        EXPECT_NE(app->floatingWindow->fade(), before) << seconds;
        ui->advance(5);  // faded out
        EXPECT_FALSE(app->floatingWindow->isVisible());
    }
}

TEST_F(Preferences, TheWindowIsTitledPreferencesAndLooksAsItsPicture) {
    app->showPreferences();
    auto window = app->preferences->window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title, "Preferences");
    EXPECT_EQ(pane()->preferenceTitle(), "General");
    // Syncing goes through the user's own server; the box says when none is paired.
    EXPECT_EQ(pane()->useCloudCheckBox->title(), "Sync colours through your cloud server (none paired yet)");
    ui->advance(5.0);  // the ready notice has gone
    // The focus ring on the first field Tab reaches is part of the picture.
    ui->pressKey(kVK_Tab, "\t");
    EXPECT_TRUE(
        TestSupport::matchesSnapshot(ui->renderScreen(window->frame()), "picker/Picker/snapshots/preferences.png"));
    // At 1.5 (Xft.dpi 144) the renderer scales its drawing: the same layout, text drawn at its size.
    EXPECT_TRUE(TestSupport::matchesSnapshot(ui->renderScreen(window->frame(), 1.5),
                                             "picker/Picker/snapshots/preferences-1.5.png"));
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

// Pairing from the window against a daemon on the loopback: the request runs
// off the main thread, errors are said in the window, a pairing says who the
// device is; a server that later refuses the device says so there and once in an alert.
TEST_F(Preferences, PairingFromTheWindowSaysHowItWentAndARefusedDeviceIsTold) {
    ::setenv("VEXIL_SECRET_STORE", "none", 1);
    CloudPairing::shared()->resetForTests();
    auto accounts = std::make_shared<CloudKit::SQLiteAccountStore>(":memory:");
    CloudKit::CloudDaemon daemon(std::make_shared<CloudKit::CloudServer>(),
                                 CloudKit::CloudDaemon::Options{accounts, {}, {}});
    ASSERT_GT(daemon.bind("127.0.0.1", 0), 0);
    daemon.start();

    app->showPreferences();
    auto p = pane();
    ASSERT_TRUE(p);
    auto url = p->serverURLField.lock(), code = p->pairingCodeField.lock(), status = p->pairingStatusLabel.lock();
    auto button = p->pairButton.lock();
    ASSERT_TRUE(url && code && status && button);
    EXPECT_NE(status->stringValue().find("Not paired"), std::string::npos) << status->stringValue();
    auto pairWith = [&](const std::string& u, const std::string& c) {
        ui->typeIntoField(*url, u);
        ui->typeIntoField(*code, c);
        ui->clickView(*button);
    };
    auto settled = [&] {
        return ui->executor().runUntil([] { return CloudPairing::shared()->phase() != CloudPairing::Phase::pairing; },
                                       30);
    };

    // Errors in words, in the window.
    pairWith(daemon.url(), "");
    EXPECT_EQ(status->stringValue(), "Cannot pair: enter the pairing code the server's admin gave you.");
    pairWith(daemon.url(), "WRONG-CODE1");
    ASSERT_TRUE(settled());
    EXPECT_EQ(CloudPairing::shared()->phase(), CloudPairing::Phase::failed);
    EXPECT_NE(status->stringValue().find("Cannot pair: "), std::string::npos) << status->stringValue();
    EXPECT_NE(status->stringValue().find("unknown, used or expired"), std::string::npos) << status->stringValue();
    pairWith("http://127.0.0.1:1", "ABCD-EFGH");
    ASSERT_TRUE(settled());
    EXPECT_NE(status->stringValue().find("cannot reach http://127.0.0.1:1"), std::string::npos)
        << status->stringValue();
    EXPECT_FALSE(CloudKit::loadCloudAccount());

    // The request is on its way while the window goes on: the button waits for it.
    pairWith(daemon.url(), accounts->addUser("fay"));
    EXPECT_EQ(CloudPairing::shared()->phase(), CloudPairing::Phase::pairing);
    EXPECT_FALSE(button->isEnabled());
    ASSERT_TRUE(settled());
    ASSERT_EQ(CloudPairing::shared()->phase(), CloudPairing::Phase::paired) << status->stringValue();
    EXPECT_TRUE(button->isEnabled());
    auto account = CloudKit::loadCloudAccount();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->user, "fay");
    EXPECT_EQ(status->stringValue().rfind("Paired as fay (device " + account->device + ") with " + daemon.url(), 0), 0u)
        << status->stringValue();
    EXPECT_EQ(code->stringValue(), "");  // a code works once
    EXPECT_TRUE(ui->alerts().shown().empty());

    // Revoked: what the device's next requests hear is said in the window, and once in an alert.
    ASSERT_TRUE(accounts->revoke("fay", account->device));
    CloudKit::HTTPTransport device(account->url, account->user, account->device,
                                   CloudKit::HTTPTransport::Options{account->token, {}});
    for (int i = 0; i < 2; ++i) {
        device.send("accountStatus", CloudKit::wire::Json::object());
        ASSERT_TRUE(ui->executor().runUntil(
            [] { return CloudPairing::shared()->phase() == CloudPairing::Phase::refused; }, 30));
        ui->drain();
    }
    EXPECT_NE(status->stringValue().find("does not accept this device"), std::string::npos) << status->stringValue();
    ASSERT_EQ(ui->alerts().shown().size(), 1u);
    EXPECT_EQ(ui->alerts().shown()[0].messageText, "The cloud server does not accept this device");
    EXPECT_NE(ui->alerts().shown()[0].informativeText.find(daemon.url()), std::string::npos);

    // Paired again: a late answer to a request that still carried the old token changes nothing.
    pairWith(daemon.url(), accounts->addUser("fay"));
    ASSERT_TRUE(settled());
    ASSERT_EQ(CloudPairing::shared()->phase(), CloudPairing::Phase::paired) << status->stringValue();
    device.send("accountStatus", CloudKit::wire::Json::object());
    ui->drain();
    EXPECT_EQ(CloudPairing::shared()->phase(), CloudPairing::Phase::paired) << status->stringValue();
    EXPECT_EQ(ui->alerts().shown().size(), 1u);

    CloudPairing::shared()->resetForTests();
    ::unsetenv("VEXIL_SECRET_STORE");
}

// With sync on, a pairing from the window moves sync to the new account at once.
TEST_F(Preferences, APairingWithSyncOnStartsTheEngineAgainOnTheNewAccount) {
    ::setenv("VEXIL_SECRET_STORE", "none", 1);
    CloudPairing::shared()->resetForTests();
    auto accounts = std::make_shared<CloudKit::SQLiteAccountStore>(":memory:");
    auto server = std::make_shared<CloudKit::CloudServer>();
    CloudKit::CloudDaemon daemon(server, CloudKit::CloudDaemon::Options{accounts, {}, {}});
    ASSERT_GT(daemon.bind("127.0.0.1", 0), 0);
    daemon.start();

    app->showPreferences();
    auto p = pane();
    ASSERT_TRUE(p);
    p->useCloudCheckBox->setState(NSControlStateValueOn);
    p->useCloudCheckBox->sendAction();
    auto before = app->syncEngine;
    ASSERT_TRUE(before);
    ui->typeIntoField(*p->serverURLField.lock(), daemon.url());
    ui->typeIntoField(*p->pairingCodeField.lock(), accounts->addUser("gil"));
    ui->clickView(*p->pairButton.lock());
    ASSERT_TRUE(
        ui->executor().runUntil([] { return CloudPairing::shared()->phase() != CloudPairing::Phase::pairing; }, 30));
    ASSERT_EQ(CloudPairing::shared()->phase(), CloudPairing::Phase::paired) << CloudPairing::shared()->status();
    ASSERT_TRUE(app->syncEngine);
    EXPECT_NE(app->syncEngine, before);
    // The new engine asks the paired server, as the paired device.
    const auto device = CloudKit::loadCloudAccount()->device;
    EXPECT_TRUE(ui->executor().runUntil([&] { return !server->requestLog().empty(); }, 30));
    const auto log = server->requestLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().deviceId, "gil/" + device);

    app->syncEngine.reset();
    CloudKit::CKContainer::setDefaultContainer(nullptr);
    CloudPairing::shared()->resetForTests();
    ::unsetenv("VEXIL_SECRET_STORE");
}
