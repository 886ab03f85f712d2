// Launch: the order of the steps, the defaults, the ready notice, pushes, the
// refresh after launch and a store that cannot be opened.

#include <fstream>
#include <thread>

#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "Nimbus/Keys.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "ShellTestSupport.h"
#include "picker/Library/StoreFixtures.h"

namespace shelltest {
namespace {

TEST_F(ShellTest, LaunchRunsItsStepsInOrder) {
    launch();
    EXPECT_EQ(app->trace,
              (std::vector<std::string>{"resetCloudSyncFlags", "registerSettingsDefaults", "becomeStatusMenuDelegate",
                                        "configureLibraryStore", "repairItemOwners", "registerBundleDefaults",
                                        "registerFixedDefaults", "startTelemetry", "createDefaultFolder",
                                        "setUpStatusItem", "setUpShortcuts", "buildRecentItems", "buildFormatsMenu",
                                        "scheduleReadyNotice", "setUpClipboardMonitor", "setUpCloudKit", "observeStore",
                                        // the store observation's first delivery refreshes the section
                                        "buildRecentItems"}));
    // What the steps leave behind.
    EXPECT_EQ(ui->statusItem(), app->statusItem);
    EXPECT_EQ(app->statusItem->menu, menu());
    EXPECT_EQ(menu()->delegate.lock(), app);
    EXPECT_TRUE(ZNLColorsLibrary::shared().folderNamed("Test Mac"));
    EXPECT_TRUE(app->token);
    EXPECT_FALSE(app->syncEngine);
}

TEST_F(ShellTest, LaunchClearsTheCloudFlagsAndRegistersWithoutOverwritingStoredChoices) {
    defaults().set("nimbus.keys.subscriptionIsLocallyCachedKey", true);
    defaults().set("ZNLColorFoldernimbus.keys.hasCustomZoneCreatedKey", true);
    defaults().set("ZNLColorItemnimbus.keys.hasCustomZoneCreatedKey", true);
    defaults().removeObjectForKey("useCloudKit");
    defaults().set("hexWithHashtag", false);
    CloudKit::CKContainer::setDefaultContainer(nullptr);
    launch();
    EXPECT_TRUE(defaults().objectForKey("nimbus.keys.subscriptionIsLocallyCachedKey").isNull());
    EXPECT_FALSE(defaults().boolForKey("ZNLColorFoldernimbus.keys.hasCustomZoneCreatedKey"));
    EXPECT_FALSE(defaults().boolForKey("ZNLColorItemnimbus.keys.hasCustomZoneCreatedKey"));
    // "useCloudKit" without a value becomes a stored true, so sync starts.
    EXPECT_TRUE(defaults().persistentDomain()["useCloudKit"].isBool());
    EXPECT_TRUE(defaults().boolForKey("useCloudKit"));
    EXPECT_TRUE(app->syncEngine);
    EXPECT_EQ(ui->app().registeredRemoteNotificationTypes(), 7u);
    // A stored false survives the registration of true; the others answer true.
    EXPECT_FALSE(defaults().boolForKey("hexWithHashtag"));
    EXPECT_TRUE(defaults().boolForKey("capitalizedHex"));
    EXPECT_TRUE(defaults().boolForKey("NSApplicationCrashOnExceptions"));
    EXPECT_TRUE(defaults().persistentDomain()["capitalizedHex"].isNull());
    // The bundle's defaults are registered too.
    EXPECT_FALSE(defaults().objectForKey("monitorClipboard").isNull());
}

TEST_F(ShellTest, StoredFalseForCloudSyncStartsNoEngineAndNoObserver) {
    launch();
    EXPECT_FALSE(app->syncEngine);
    EXPECT_EQ(ui->app().registeredRemoteNotificationTypes(), 0u);
    ui->clearOutput();
    Foundation::NotificationCenter::defaultCenter().post(Nimbus::name(Nimbus::Notifications::cloudKitNewData));
    ui->drain();
    EXPECT_EQ(countLines("Update menu"), 0u);
}

TEST_F(ShellTest, ReadyNoticeAppearsOneSecondAfterLaunchUnderTheStatusItem) {
    launch();
    ui->advance(0.999);
    EXPECT_FALSE(app->floatingWindow);
    ui->advance(0.001);
    ASSERT_TRUE(app->floatingWindow);
    auto& notice = *app->floatingWindow;
    EXPECT_TRUE(notice.isVisible());
    EXPECT_EQ(notice.infoView()->stringValue(), "Vexil is ready to use");
    EXPECT_TRUE(notice.colorView()->isHidden());
    // Under the item; the item sits at the right end of the bar, so the
    // notice is kept on the screen rather than centred on it.
    const auto origin = statusOrigin();
    const auto frame = notice.frame();
    EXPECT_DOUBLE_EQ(frame.origin.y, origin.y - 25.0);
    EXPECT_DOUBLE_EQ(frame.maxX(), 1440);
    EXPECT_LT(frame.origin.x, origin.x);
    ui->advance(0.25);  // the window animates to its alpha
    EXPECT_NEAR(notice.alphaValue(), 0.95, 1e-6);
}

TEST_F(ShellTest, ReadyNoticeIsSkippedWithoutAStatusItemWindow) {
    launch();
    app->statusItem.reset();
    ui->advance(1.0);
    EXPECT_FALSE(app->floatingWindow);
}

TEST_F(ShellTest, LaunchRefreshesTheRecentColoursExactlyOnce) {
    launch();
    ui->advance(10);
    EXPECT_EQ(countLines("Update menu"), 1u);
    EXPECT_EQ(countLines("Update menu done"), 1u);
    // Later changes to colours do not rebuild through the observation.
    ui->clearOutput();
    addToHistory("#112233");
    ui->drain();
    EXPECT_EQ(countLines("Update menu"), 0u);
}

TEST_F(ShellTest, LaunchMakesOneStoreInstanceAndReadsHistorysListOnce) {
    // A History whose colours are also in its list, as an older version kept
    // them: each launch step used to open the store anew, and the owner
    // repair mapped the whole list for every index.
    {
        ::configureLibraryStore();
        auto config = ObjectStore::Configuration::defaultConfiguration();
        config.path = dir + "/default.realm";
        auto realm = ObjectStore::Realm::open(config);
        realm->write([&] {
            auto history = ZNLColorsLibrary::historyFolderIn(*realm, true);
            Foundation::Array list;
            for (int i = 0; i < 40; ++i) {
                auto item = std::make_shared<ZNLColorItem>();
                item->setColor("#" + std::to_string(100000 + i));
                item->setCreated(Foundation::Date{1000.0 + i});
                item->setOwner(i % 2 ? history : nullptr);  // half of them to repair
                realm->add(item);
                list.emplace_back(std::static_pointer_cast<ObjectStore::Object>(item));
            }
            history->setValue("items", std::move(list));
        });
        ui->drain();
    }
    const auto instances = ObjectStore::testing::instancesMade();
    const auto scans = ObjectStore::testing::listScans();
    launch();
    EXPECT_EQ(ObjectStore::testing::instancesMade() - instances, 1u);
    EXPECT_LE(ObjectStore::testing::listScans() - scans, 2u);
    auto history = ZNLColorsLibrary::existingHistoryFolder();
    ASSERT_TRUE(history);
    EXPECT_EQ(history->objects().count(), 40u);
    ASSERT_EQ(app->recentItems.size(), 11u);
    EXPECT_NE(app->recentItems[1]->title.find("100039"), std::string::npos) << app->recentItems[1]->title;
}

// Launch reads what it shows (the folders, History's newest colours), not
// the library: the keys of a file larger than its share of the row cache
// are read on first need, the newest colours come from the file's index,
// and the store observation's first delivery copies no keys. A library
// four times as large reads no more rows.
TEST_F(ShellTest, LaunchReadsNoRowPerColour) {
    ObjectStore::testing::limitRowCache(16, 0);  // every file is "large"
    struct CacheSizesBack {
        ~CacheSizesBack() { ObjectStore::testing::limitRowCache(); }
    } back;
    std::vector<std::uint64_t> reads;
    for (const int n : {250, 1000}) {
        SCOPED_TRACE(n);
        app.reset();
        ui.reset();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ui = std::make_unique<Harness::UIHarness>();
        {
            ::configureLibraryStore();
            auto config = ObjectStore::Configuration::defaultConfiguration();
            config.path = dir + "/default.realm";
            auto realm = ObjectStore::Realm::open(config);
            realm->write([&] {
                auto history = ZNLColorsLibrary::historyFolderIn(*realm, true);
                Foundation::Array list;
                for (int i = 0; i < n; ++i) {
                    auto item = std::make_shared<ZNLColorItem>();
                    item->setColor("#" + std::to_string(100000 + i));
                    item->setCreated(Foundation::Date{1000.0 + i});
                    item->setIsDeleted(i % 10 == 9);
                    item->setOrder(i);
                    item->setOwner(history);
                    realm->add(item);
                    list.emplace_back(std::static_pointer_cast<ObjectStore::Object>(item));
                }
                history->setValue("items", std::move(list));
            });
            ui->drain();
        }
        // The first launch repairs the owners once and marks the file.
        launch();
        app.reset();
        ui.reset();
        ui = std::make_unique<Harness::UIHarness>();
        const auto instances = ObjectStore::testing::instancesMade();
        const auto before = ObjectStore::testing::rowsRead();
        launch();
        ui->drain();
        reads.push_back(ObjectStore::testing::rowsRead() - before);
        EXPECT_EQ(ObjectStore::testing::instancesMade() - instances, 1u);
        // The newest live colour first (the last one is flagged).
        ASSERT_EQ(app->recentItems.size(), 11u);
        EXPECT_NE(app->recentItems[1]->title.find(std::to_string(100000 + n - 2)), std::string::npos)
            << app->recentItems[1]->title;
    }
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_LT(reads[0], 250u);
    EXPECT_LE(reads[1], reads[0] + 4) << reads[0];
}

TEST_F(ShellTest, PushesOfTheLibrarySubscriptionAreRepostedWithTheirUserInfo) {
    launch();
    std::vector<Foundation::Dictionary> reposted;
    auto token = Foundation::NotificationCenter::defaultCenter().addObserver(
        Nimbus::name(Nimbus::Notifications::cloudKitDataDidChangeRemotely),
        [&](const Foundation::Notification& n) { reposted.push_back(n.userInfo); });
    CloudKit::CKNotification ours;
    ours.subscriptionID = "private_changes";
    ours.notificationID = "n-1";
    CloudKit::CKNotification other = ours;
    other.subscriptionID = "someone_else";
    ui->deliverPush(other.remoteNotificationDictionary());
    ui->deliverPush(Foundation::Dictionary{{"aps", Foundation::Dictionary{{"alert", "hello"}}}});
    EXPECT_TRUE(reposted.empty());
    const auto dictionary = ours.remoteNotificationDictionary();
    ui->deliverPush(dictionary);
    ASSERT_EQ(reposted.size(), 1u);
    EXPECT_EQ(reposted[0], dictionary);
    Foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(ShellTest, NewDataFromAnotherThreadRefreshesOnTheMainQueue) {
    defaults().set("useCloudKit", true);
    launch();
    ui->advance(1);
    ui->clearOutput();
    std::thread cloud([] {
        Foundation::NotificationCenter::defaultCenter().post(Nimbus::name(Nimbus::Notifications::cloudKitNewData));
    });
    cloud.join();
    EXPECT_EQ(countLines("Update menu"), 0u);  // handed over, not run on the cloud thread
    ui->drain();
    EXPECT_EQ(countLines("Update menu"), 1u);
    EXPECT_EQ(countLines("Update menu done"), 1u);
}

TEST_F(ShellTest, AStoreThatCannotBeOpenedSkipsSyncAndObservationWithOneAlert) {
    defaults().set("useCloudKit", true);
    app = makeAppDelegate<TestDelegate>();
    app->storePath = dir + "/missing/default.realm";
    ui->launch(app);
    ui->advance(2);
    EXPECT_FALSE(app->isStoreAvailable());
    ASSERT_EQ(ui->alerts().shown().size(), 1u);
    EXPECT_NE(ui->alerts().shown()[0].messageText.find("colour library cannot be opened"), std::string::npos);
    EXPECT_GT(ui->alerts().shown()[0].messageText.size(),
              std::string("The colour library cannot be opened").size() + 60);
    EXPECT_FALSE(app->syncEngine);
    EXPECT_FALSE(app->token);
    // The rest of the application is there.
    EXPECT_TRUE(app->statusItem);
    EXPECT_TRUE(app->floatingWindow);
    EXPECT_EQ(menuTitles().size(), std::size(kStatusMenuTitles));
}

TEST_F(ShellTest, HideAndUnhideAreAnnouncedToTheTelemetry) {
    launch();
    std::vector<std::string> seen;
    auto token = Foundation::NotificationCenter::defaultCenter().addObserver(
        "", [&](const Foundation::Notification& n) { seen.push_back(n.name); });
    app->AppDelegate::startTelemetry();  // no secret in the bundle: only the state hook
    ui->app().hide();
    EXPECT_EQ(DAVUtility::applicationState(), 2);
    ui->app().unhide();
    EXPECT_EQ(DAVUtility::applicationState(), 0);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"NSApplicationDidHideNotification", "NSApplicationWillUnhideNotification"}));
    Foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(ShellTest, QuitTerminatesAndRemovesTheClickMonitor) {
    launch();
    // Launch installed the outside-click monitor.
    EXPECT_EQ(AppKit::NSEvent::globalMonitorCount(), 1u);
    ui->app().terminationHandler = [] {};
    ui->chooseStatusMenuItem({"Quit Vexil"});
    EXPECT_TRUE(ui->app().isTerminated());
    EXPECT_EQ(AppKit::NSEvent::globalMonitorCount(), 0u);
}

}  // namespace
}  // namespace shelltest

namespace shelltest {

// Ended while the store's alert is up: launch goes no further (no sync, no
// status item, no watcher started after the application's end ran).
TEST_F(ShellTest, AnEndWhileTheStoreAlertIsUpStopsTheLaunch) {
    defaults().set("useCloudKit", true);
    app = makeAppDelegate<TestDelegate>();
    app->storePath = dir + "/missing/default.realm";
    ui->app().terminationHandler = [] {};
    int shown = 0;
    AppKit::NSAlert::setPresenter([&](const AppKit::NSAlert&) {
        ++shown;
        ui->app().terminate();
        return AppKit::NSAlertFirstButtonReturn;
    });
    ui->launch(app);
    ui->drain();
    AppKit::NSAlert::setPresenter(nullptr);
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(ui->app().isTerminated());
    EXPECT_EQ(app->trace.back(), "configureLibraryStore");
    EXPECT_FALSE(app->syncEngine);
    EXPECT_FALSE(app->statusItem);
    EXPECT_FALSE(app->token);
}

// A damaged library at launch: salvaged, one alert saying what came back.
TEST_F(ShellTest, ADamagedStoreIsSalvagedAtLaunchWithOneAlert) {
    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir + "/default.realm", std::ios::binary);
        out << std::string(8192, '\x5a');
    }
    launch();
    ui->advance(2);
    EXPECT_TRUE(app->isStoreAvailable());
    ASSERT_EQ(ui->alerts().shown().size(), 1u);
    EXPECT_NE(ui->alerts().shown()[0].messageText.find("0 colours and 0 folders came back"), std::string::npos);
    EXPECT_NE(ui->alerts().shown()[0].messageText.find(dir + "/default.realm.damaged-"), std::string::npos);
    EXPECT_TRUE(app->token);
}

// Whatever the library file holds, the application starts: a damaged one
// (keys out of order made the reader throw) is salvaged, a newer format is
// left as it is; one alert each.
TEST_F(ShellTest, NoLibraryFileEndsTheLaunch) {
    using namespace storefixtures;
    struct Case {
        const char* name;
        bool available;
        const char* told;
    };
    for (const Case& c : {Case{"keys out of order", true, "290 colours and 1 folder came back"},
                          Case{"a newer format", false, "format version 2, newer than the version 1"}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name + "/default.realm";
        std::filesystem::create_directories(dir + "/" + c.name);
        ::configureLibraryStore();
        putColours(path, "mine", 300);
        if (std::string(c.name) == "keys out of order")
            putKeysOutOfOrder(path);
        else
            putNewerFormat(path);
        const std::string bytes = readFile(path);
        app.reset();
        ui.reset();
        ui = std::make_unique<Harness::UIHarness>();
        app = makeAppDelegate<TestDelegate>();
        app->storePath = path;
        ui->launch(app);
        ui->advance(2);
        EXPECT_EQ(app->isStoreAvailable(), c.available);
        ASSERT_EQ(ui->alerts().shown().size(), 1u);
        EXPECT_NE(ui->alerts().shown()[0].messageText.find(c.told), std::string::npos)
            << ui->alerts().shown()[0].messageText;
        EXPECT_TRUE(app->statusItem);
        if (!c.available) {
            EXPECT_TRUE(readFile(path) == bytes);
        }
    }
}

}  // namespace shelltest
