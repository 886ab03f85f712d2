/*
 * Builds simulated devices for the sync tests and a two-device fixture around them. A Device opens
 * its store with the library's schema and migration; launch() then builds container, sync objects
 * and engine in that order, registers the push handler and calls start(), and quit() releases them
 * in reverse. TwoDevices installs the manual clock before creating A and B, and its TearDown quits
 * both and drains, so queued work of a test ends with it.
 */
#pragma once
// Simulated devices of one user sharing one in-process cloud server on the
// manual clock. Each device has its own store file, user defaults and
// notification centre, launches its engine as the application does (zone and
// subscription flags cleared first) and re-posts its pushes as
// "cloudKitDataDidChangeRemotely".

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CloudServer/InProcessTransport.h"
#include "Nimbus/Keys.h"
#include "Nimbus/SyncEngine.h"
#include "Nimbus/SyncObject.h"
#include "Platform/CloudKit/Container.h"
#include "Platform/Foundation/Directories.h"
#include "picker/Library/LibraryStore.h"
#include "picker/Library/ZNLColorFolder.h"
#include "picker/Library/ZNLColorItem.h"
#include "picker/LibrarySync/LibrarySync.h"

namespace synctest {

using namespace CloudKit;
using Nimbus::SyncEngine;
using Nimbus::SyncObject;

// container, folders, items and engine stay null until launch() and become null again after quit()
// or crash().
struct Device {
    std::string name;
    std::shared_ptr<CloudServer> server;
    std::shared_ptr<Foundation::UserDefaults> defaults;
    std::shared_ptr<Foundation::NotificationCenter> center = std::make_shared<Foundation::NotificationCenter>();
    std::shared_ptr<ObjectStore::Realm> realm;
    std::shared_ptr<CKContainer> container;
    std::shared_ptr<SyncObject<ZNLColorFolder>> folders;
    std::shared_ptr<SyncObject<ZNLColorItem>> items;
    std::shared_ptr<SyncEngine> engine;
    // While set, this device's pushes arrive but are not heard (a missed notice).
    std::shared_ptr<bool> deaf = std::make_shared<bool>(false);
    // When set, what launch() reaches the server through.
    std::function<std::shared_ptr<CKTransport>()> makeTransport;

    Device(std::string deviceName, std::shared_ptr<CloudServer> cloud)
        : name(std::move(deviceName)), server(std::move(cloud)) {
        const std::string dir = Foundation::temporaryDirectory();
        defaults = std::make_shared<Foundation::UserDefaults>(dir + "/preferences.plist");
        ObjectStore::Configuration config;
        config.path = dir + "/default.realm";
        // The library's schema version and migration, so the store opens as the application's
        // would.
        config.schemaVersion = kLibrarySchemaVersion;
        config.migrationBlock = libraryMigration;
        realm = ObjectStore::Realm::open(config);
    }

    Nimbus::SyncEnvironment environment() const {
        // Every sync object and the engine get these same defaults, centre and main queue.
        return Nimbus::SyncEnvironment{defaults, center, Foundation::DispatchQueue::main()};
    }

    // As the application's start-up does it.
    void launch(bool clearFlags = true) {
        // Without clearing, the engine would trust flags from an earlier launch and skip requests,
        // as ZonesAndSubscriptionAreRequestedAtEveryLaunch checks with false.
        if (clearFlags) {
            defaults->removeObjectForKey(Nimbus::value(Nimbus::NimbusKey::subscriptionIsLocallyCachedKey));
            defaults->set("ZNLColorFoldernimbus.keys.hasCustomZoneCreatedKey", false);
            defaults->set("ZNLColorItemnimbus.keys.hasCustomZoneCreatedKey", false);
        }
        // Unless makeTransport is set, requests reach the shared server as this device's name
        // under user "user".
        container = CKContainer::make(makeTransport ? makeTransport()
                                                    : std::make_shared<InProcessTransport>(server, "user", name));
        auto objects = librarysync::makeSyncObjects(realm, environment());
        folders = objects.folders;
        items = objects.items;
        engine = SyncEngine::make({folders, items}, container, realm, environment());
        auto poster = center;
        // The handler copies the centre and flag instead of capturing this; only pushes for the
        // Nimbus subscription are re-posted.
        container->registerForRemoteNotifications([poster, deaf = deaf](const Dictionary& userInfo) {
            if (*deaf) return;
            auto n = CKNotification::fromRemoteNotificationDictionary(userInfo);
            if (n && n->subscriptionID == Nimbus::NimbusConstant::subscriptionID)
                poster->post(Nimbus::name(Nimbus::Notifications::cloudKitDataDidChangeRemotely));
        });
        // start() comes after registration, so a push during start-up already has a handler.
        engine->start();
    }

    void quit() {
        // Engine first, then sync objects and container; with no other holders each is destroyed
        // here.
        engine.reset();
        folders.reset();
        items.reset();
        container.reset();
    }

    // As kill -9: preferences not yet written are lost; the store keeps
    // every commit.
    void crash() {
        // A new UserDefaults read from the same path keeps only what was saved to disk; the old
        // in-memory one dies at the end of this call.
        auto written = std::make_shared<Foundation::UserDefaults>(defaults->path());
        std::swap(defaults, written);
        quit();
    }

    template <class F>
    void write(F&& change) {
        // Each change runs in one store write, so observers see it as a single commit.
        realm->write([&] { change(*realm); });
    }

    std::shared_ptr<ZNLColorFolder> addFolder(const std::string& folderName) {
        auto folder = std::make_shared<ZNLColorFolder>();
        folder->setFolderName(folderName);
        write([&](ObjectStore::Realm& r) { r.add(folder); });
        return folder;
    }

    std::shared_ptr<ZNLColorItem> addColour(const std::string& hex,
                                            const std::shared_ptr<ZNLColorFolder>& folder = nullptr) {
        auto item = std::make_shared<ZNLColorItem>();
        item->setColor(hex);
        item->setOwner(folder);
        write([&](ObjectStore::Realm& r) { r.add(item); });
        return item;
    }

    // These return null when no object with that id exists.
    std::shared_ptr<ZNLColorItem> colour(const std::string& id) const { return realm->object<ZNLColorItem>(id); }
    std::shared_ptr<ZNLColorFolder> folder(const std::string& id) const { return realm->object<ZNLColorFolder>(id); }
    std::size_t colourCount() const { return realm->objects<ZNLColorItem>().count(); }

    std::size_t requests(const std::string& method) const { return server->requestCount(method, name); }
    // Keeps the server's order, limited to this device and method.
    std::vector<CloudServer::RequestLogEntry> log(const std::string& method) const {
        std::vector<CloudServer::RequestLogEntry> out;
        for (const auto& e : server->requestLog())
            if (e.deviceId == name && e.method == method) out.push_back(e);
        return out;
    }
};

// Long enough for every retry to have run.
inline void settle(Foundation::TestExecutor& exec) {
    // Eight rounds of draining and waiting the longest retry delay cover retry chains up to that
    // depth.
    for (int i = 0; i < 8; ++i) {
        exec.drain();
        exec.advance(SyncEngine::kLongestRetryDelay);
    }
    exec.drain();
}

class TwoDevices : public ::testing::Test {
protected:
    // Declared first so the manual clock is installed before either device is created.
    std::unique_ptr<Foundation::TestExecutor> exec = Foundation::TestExecutor::install();
    std::shared_ptr<CloudServer> server = std::make_shared<CloudServer>();
    Device a{"A", server};
    Device b{"B", server};

    // Quitting both and draining leaves no queued work of this test to run in the next.
    void TearDown() override {
        a.quit();
        b.quit();
        exec->drain();
    }

    void launchBoth() {
        a.launch();
        exec->drain();
        b.launch();
        exec->drain();
    }
    void settle() { synctest::settle(*exec); }
};

}  // namespace synctest
