/*
 * Gives each shell test a clean application and a way to drive it. Before each test the fixture
 * deletes and resets the standard user defaults, fixes the computer name and review prompts, and
 * builds a new interface harness; after the test it releases them in reverse order. TestDelegate
 * wraps the real delegate: it records each launch step as it enters and then runs the real step,
 * while the picker actions are only recorded and never run. A test calls launch() to create the
 * delegate, point it at a store file in the per-test directory and start it on the harness. The
 * menu, status-item and history helpers dereference the delegate, so they work only after
 * launch().
 */
#pragma once
// The application delegate on the interface harness: fresh user defaults and
// a fresh store file per test, a fixed computer name, sync off unless a test
// turns it on, and a trace of the launch steps in the order they ran.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/AppKit/NSHost.h"
#include "Platform/AppKit/NSPasteboard.h"
#include "Platform/CloudKit/Container.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Harness/Harness.h"
#include "Platform/ObjectStore/Realm.h"
#include "Platform/StoreKit/SKStoreReviewController.h"
#include "picker/Colors/NSColorAdditions.h"
#include "picker/Library/LibraryStore.h"
#include "picker/Library/ZNLColorsLibrary.h"
#include "picker/Shell/AppDelegate.h"
#include "picker/Shell/MainInterface.h"

namespace shelltest {

class TestDelegate : public AppDelegate {
public:
    // Each name is pushed before the base step runs, so a step reached from inside another one is
    // listed after the step that called it.
    std::vector<std::string> trace;
    // Left empty until launch() fills it in; configureLibraryStore copies it into the default
    // store configuration.
    std::string storePath;
    std::vector<std::string> picks;  // hex of each colour handed to didPickColor

// Every generated override records the step's name and then calls the AppDelegate version, so
// launch behaves as in the application and only gains a trace.
#define VEXIL_TRACE_STEP(name)  \
    void name() override {      \
        trace.push_back(#name); \
        AppDelegate::name();    \
    }
    VEXIL_TRACE_STEP(resetCloudSyncFlags)
    VEXIL_TRACE_STEP(registerSettingsDefaults)
    VEXIL_TRACE_STEP(becomeStatusMenuDelegate)
    VEXIL_TRACE_STEP(repairItemOwners)
    VEXIL_TRACE_STEP(registerBundleDefaults)
    VEXIL_TRACE_STEP(registerFixedDefaults)
    VEXIL_TRACE_STEP(startTelemetry)
    VEXIL_TRACE_STEP(createDefaultFolder)
    VEXIL_TRACE_STEP(setUpStatusItem)
    VEXIL_TRACE_STEP(setUpShortcuts)
    VEXIL_TRACE_STEP(buildFormatsMenu)
    VEXIL_TRACE_STEP(scheduleReadyNotice)
    VEXIL_TRACE_STEP(setUpClipboardMonitor)
    VEXIL_TRACE_STEP(setUpCloudKit)
    VEXIL_TRACE_STEP(observeStore)
#undef VEXIL_TRACE_STEP

    // The store file of the test instead of the application-support one.
    void configureLibraryStore() override {
        trace.push_back("configureLibraryStore");
        ::configureLibraryStore();
        auto c = ObjectStore::Configuration::defaultConfiguration();
        c.path = storePath;
        ObjectStore::Configuration::setDefaultConfiguration(c);
        // The check runs only after the default configuration points at the test file, so it opens
        // that file and not the application-support store.
        checkLibraryStore();
    }
    void buildRecentItems(AppKit::NSMenu& menu) override {
        trace.push_back("buildRecentItems");
        AppDelegate::buildRecentItems(menu);
    }
    // The picker work's seams, recorded.
    std::vector<std::string> actions;
    // These overrides do not call the base class, so a test sees which action was asked for
    // without any window or panel opening.
    void showMagnifier() override { actions.push_back("showMagnifier"); }
    void toggleLibrary() override { actions.push_back("toggleLibrary"); }
    void addNewColor() override { actions.push_back("addNewColor"); }
    void newPalette() override { actions.push_back("newPalette"); }
    void showPreferences() override { actions.push_back("showPreferences"); }
    void getFeedback() override { actions.push_back("getFeedback"); }
    void gotoCommunity() override { actions.push_back("gotoCommunity"); }

    void didPickColor(const AppKit::NSColorRef& color) override {
        picks.push_back(color ? hexRGB(*color) : "<none>");
        AppDelegate::didPickColor(color);
    }
};

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = Foundation::temporaryDirectory();
        std::error_code ec;
        // The error code absorbs a missing file, so the first test of a run does not throw.
        std::filesystem::remove(Foundation::UserDefaults::standard().path(), ec);
        Foundation::UserDefaults::resetStandard();
        // Set after the reset so that it lands in the fresh defaults; a test that wants sync must
        // set it to true again before launch().
        defaults().set("useCloudKit", false);
        AppKit::NSHost::setLocalizedName("Test Mac");
        StoreKit::SKStoreReviewController::resetForTests();
        // Created last, after every global has been reset, so the harness starts from the cleaned
        // state.
        ui = std::make_unique<Harness::UIHarness>();
    }

    void TearDown() override {
        // The delegate is released before the harness that launched it, and the global container
        // and computer name are cleared only after both are gone.
        app.reset();
        ui.reset();
        CloudKit::CKContainer::setDefaultContainer(nullptr);
        AppKit::NSHost::resetLocalizedName();
        std::error_code ec;
        // remove_all with an error code removes the store file and anything else the test wrote,
        // and does not throw if the directory is already gone.
        std::filesystem::remove_all(dir, ec);
    }

    static Foundation::UserDefaults& defaults() { return Foundation::UserDefaults::standard(); }

    void launch() {
        app = makeAppDelegate<TestDelegate>();
        // Set before ui->launch so the path is already there when the launch steps configure the
        // store.
        app->storePath = dir + "/default.realm";
        ui->launch(app);
    }

    // A colour in "History" as a pick would add it, one second after the last.
    std::shared_ptr<ZNLColorItem> addToHistory(const std::string& hex) {
        // The clock moves one second before each add, so three calls give items one, two and three
        // seconds after the starting time.
        ui->advance(1.0);
        return ZNLColorsLibrary::shared().addColor(hex, ZNLColorsLibrary::historyFolder());
    }

    // statusMenu is a weak reference; lock() yields null if the menu has been destroyed, and
    // menuTitles uses the result without checking it.
    std::shared_ptr<AppKit::NSMenu> menu() const { return app->statusMenu.lock(); }
    std::vector<std::string> menuTitles() const {
        std::vector<std::string> out;
        // Separators come out as "-", so a menu of two items split by a line reads {"A", "-",
        // "B"}.
        for (auto& item : menu()->itemArray()) out.push_back(item->isSeparatorItem() ? "-" : item->title);
        return out;
    }
    std::size_t countLines(const std::string& line) const {
        auto lines = ui->outputLines();
        // Only whole lines that equal the argument are counted, not lines that merely contain it.
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
    static std::string clipboard() {
        return AppKit::NSPasteboard::generalPasteboard()
            ->stringForType(AppKit::NSPasteboardTypeString)
            .value_or("<none>");
    }
    AppKit::CGPoint statusOrigin() const { return app->statusItem->button()->window()->frame().origin; }

    std::string dir;
    std::unique_ptr<Harness::UIHarness> ui;
    std::shared_ptr<TestDelegate> app;
};

}  // namespace shelltest
