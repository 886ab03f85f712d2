// The cloud server restarted on its data, or replaced by an empty one: no
// device loses a colour, nothing deleted comes back, and a new device gets
// everything.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include "Nimbus/SyncFixture.h"
#include "Platform/CloudKit/Transport.h"
#include "Platform/CloudKit/Wire.h"
#include "picker/Library/ZNLColorsLibrary.h"

using namespace synctest;

namespace {

std::set<std::string> colours(Device& device) {
    std::set<std::string> out;
    for (const auto& i : device.realm->objects<ZNLColorItem>().filter("isDeleted == false").objects())
        out.insert(i->id());
    return out;
}

class CloudReset : public ::testing::Test {
protected:
    std::unique_ptr<Foundation::TestExecutor> exec = Foundation::TestExecutor::install();
    std::string dir = Foundation::temporaryDirectory();
    std::shared_ptr<CloudServer> server = open();
    Device a{"A", server};
    Device b{"B", server};

    std::shared_ptr<CloudServer> open() {
        return std::make_shared<CloudServer>(std::make_unique<SQLiteStorage>(dir + "/cloud.sqlite"));
    }

    void settle() { synctest::settle(*exec); }

    // Both devices quit, the server goes (as after kill -9: what it
    // acknowledged is already stored), `replace` runs, and both relaunch on
    // the new server.
    template <class F>
    void restartServer(F&& replace) {
        a.quit();
        b.quit();
        exec->drain();
        a.server.reset();
        b.server.reset();
        server.reset();
        replace();
        a.server = b.server = server;
        a.launch();
        b.launch();
        settle();
    }

    // The server and everything it stored gone, an empty one in its place;
    // the devices are not relaunched.
    void replaceWithEmptyServer() {
        a.server.reset();
        b.server.reset();
        server.reset();
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        server = open();
        a.server = b.server = server;
    }

    // Ten colours, five from each device, and one of A's deleted.
    std::set<std::string> syncTenThenDeleteOne(std::string& deleted) {
        a.launch();
        b.launch();
        settle();
        std::vector<std::shared_ptr<ZNLColorItem>> made;
        for (int i = 0; i < 5; ++i) {
            made.push_back(a.addColour("#1000" + std::to_string(i) + "0"));
            made.push_back(b.addColour("#2000" + std::to_string(i) + "0"));
        }
        settle();
        deleted = made[0]->id();
        a.write([&](auto&) { made[0]->setIsDeleted(true); });
        settle();
        std::set<std::string> expected;
        for (std::size_t i = 1; i < made.size(); ++i) expected.insert(made[i]->id());
        EXPECT_EQ(colours(a), expected);
        EXPECT_EQ(colours(b), expected);
        return expected;
    }

    void TearDown() override {
        a.quit();
        b.quit();
        exec->drain();
    }
};

TEST_F(CloudReset, ARestartOnTheSameDataLosesNothingAndBringsNothingBack) {
    std::string deleted;
    const auto expected = syncTenThenDeleteOne(deleted);
    const std::string identity = server->databaseIdentity("user");
    restartServer([&] { server = open(); });
    EXPECT_EQ(server->databaseIdentity("user"), identity);
    EXPECT_EQ(colours(a), expected);
    EXPECT_EQ(colours(b), expected);
    EXPECT_EQ(server->records("user", "ZNLColorItemsZone").size(), expected.size());

    Device c{"C", server};
    c.launch();
    settle();
    EXPECT_EQ(colours(c), expected);
    EXPECT_FALSE(c.colour(deleted) && !c.colour(deleted)->isDeleted());
    c.quit();
}

TEST_F(CloudReset, AnEmptyNewServerGetsEverythingBackFromEveryDevice) {
    std::string deleted;
    const auto expected = syncTenThenDeleteOne(deleted);
    const std::string identity = server->databaseIdentity("user");
    restartServer([&] {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        server = open();
    });
    EXPECT_NE(server->databaseIdentity("user"), identity);
    EXPECT_EQ(colours(a), expected);
    EXPECT_EQ(colours(b), expected);

    Device c{"C", server};
    c.launch();
    settle();
    EXPECT_EQ(colours(c), expected);
    c.quit();
}

// A copy without zone tokens (its last full fetch was cut short) meets an
// empty new server: only the database identity tells it that the server's
// missing records were lost, not deleted.
TEST_F(CloudReset, ANewDatabaseIdentityAloneKeepsAFullFetchFromRemovingAnything) {
    std::string deleted;
    const auto expected = syncTenThenDeleteOne(deleted);
    restartServer([&] {
        for (Device* d : {&a, &b}) {
            d->defaults->removeObjectForKey("ZNLColorItemnimbus.keys.zoneChangesTokenKey");
            d->defaults->removeObjectForKey("ZNLColorFoldernimbus.keys.zoneChangesTokenKey");
            d->defaults->removeObjectForKey(Nimbus::value(Nimbus::NimbusKey::databaseChangesTokenKey));
        }
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        server = open();
    });
    EXPECT_EQ(colours(a), expected);
    EXPECT_EQ(colours(b), expected);
    EXPECT_EQ(server->records("user", "ZNLColorItemsZone").size(), expected.size());
}

// A server restored from an older copy: same identity, but the devices'
// tokens are ahead of its log. What it lost goes up again; nothing is removed,
// and an edit made after the backup is not undone by the backup's record.
TEST_F(CloudReset, AServerBehindTheDevicesTokensLosesNothing) {
    a.launch();
    b.launch();
    settle();
    auto early = a.addColour("#010101");
    settle();
    a.quit();
    b.quit();
    exec->drain();
    a.server.reset();
    b.server.reset();
    server.reset();
    std::filesystem::copy_file(dir + "/cloud.sqlite", dir + "/backup.sqlite");
    server = open();
    a.server = b.server = server;
    a.launch();
    b.launch();
    settle();
    auto late = b.addColour("#020202");
    b.write([&](auto&) { b.colour(early->id())->setColorName("After the backup"); });
    settle();
    ASSERT_TRUE(a.colour(late->id()));
    ASSERT_EQ(a.colour(early->id())->colorName(), "After the backup");
    restartServer([&] {
        std::filesystem::remove(dir + "/cloud.sqlite-wal");
        std::filesystem::remove(dir + "/cloud.sqlite-shm");
        std::filesystem::rename(dir + "/backup.sqlite", dir + "/cloud.sqlite");
        server = open();
    });
    const std::set<std::string> both{early->id(), late->id()};
    EXPECT_EQ(colours(a), both);
    EXPECT_EQ(colours(b), both);
    Device c{"C", server};
    c.launch();
    settle();
    EXPECT_EQ(colours(c), both);
    for (Device* d : {&a, &b, &c}) EXPECT_EQ(d->colour(early->id())->colorName(), "After the backup") << d->name;
    c.quit();
}

// A zone the server no longer has: the copies make it again and fill it,
// and a fetch that finds it missing does not retry for ever.
TEST_F(CloudReset, AMissingZoneIsMadeAgainAndFilledWithoutLosingAColour) {
    std::string deleted;
    const auto expected = syncTenThenDeleteOne(deleted);
    const std::size_t fetchesBefore = a.requests("fetchZoneChanges");
    server->handle("user", "admin", "modifyZones",
                   wire::Json{{"delete", wire::Json::array({wire::Json{{"zone", "ZNLColorItemsZone"},
                                                                       {"owner", CKCurrentUserDefaultName}}})}});
    ASSERT_TRUE(server->records("user", "ZNLColorItemsZone").empty());
    settle();
    EXPECT_EQ(colours(a), expected);
    EXPECT_EQ(colours(b), expected);
    EXPECT_EQ(server->records("user", "ZNLColorItemsZone").size(), expected.size());
    EXPECT_LT(a.requests("fetchZoneChanges") - fetchesBefore, 40u);
}

// A transport whose server can be taken away and replaced while the
// application runs (the daemon killed and started again): without a server
// every request fails as an unreachable one does.
class SwappableTransport : public CKTransport {
public:
    SwappableTransport(std::shared_ptr<CloudServer> server, std::string device)
        : server_(std::move(server)), device_(std::move(device)) {}
    ~SwappableTransport() override { swap(nullptr); }
    wire::Json send(const std::string& methodName, wire::Json body) override {
        std::shared_ptr<CloudServer> server;
        {
            std::lock_guard lock(mutex_);
            server = server_;
        }
        if (!server) return wire::Json{{"error", wire::encodeError(makeCKError(CKErrorNetworkFailure, "no server"))}};
        wire::Json reply = server->handle("user", device_, methodName, std::move(body));
        if (earlierServer && methodName == "modifyRecords" && reply.is_object()) reply.erase("tokens");
        return reply;
    }
    // Replies as a server of an earlier version: a modify names no tokens.
    std::atomic<bool> earlierServer{false};
    void setPushSink(PushSink sink) override {
        std::lock_guard lock(mutex_);
        sink_ = sink;
        if (server_) server_->setPushSink(device_, std::move(sink));
    }
    const std::string& deviceId() const override { return device_; }
    void swap(std::shared_ptr<CloudServer> next) {
        std::lock_guard lock(mutex_);
        if (server_) server_->setPushSink(device_, {});
        server_ = std::move(next);
        if (server_ && sink_) server_->setPushSink(device_, sink_);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<CloudServer> server_;
    std::string device_;
    PushSink sink_;
};

// The server goes and comes back while both copies run: first on the same
// data, then empty. The copies keep every colour and fill the new server.
TEST_F(CloudReset, RunningCopiesLoseNothingWhileTheServerRestartsOrIsReplaced) {
    auto ta = std::make_shared<SwappableTransport>(server, "A");
    auto tb = std::make_shared<SwappableTransport>(server, "B");
    a.makeTransport = [ta] { return ta; };
    b.makeTransport = [tb] { return tb; };
    std::string deleted;
    const auto expected = syncTenThenDeleteOne(deleted);

    auto replace = [&](bool empty) {
        ta->swap(nullptr);
        tb->swap(nullptr);
        a.server.reset();
        b.server.reset();
        server.reset();
        settle();  // requests fail meanwhile
        if (empty) {
            std::filesystem::remove_all(dir);
            std::filesystem::create_directories(dir);
        }
        server = open();
        ta->swap(server);
        tb->swap(server);
        a.server = b.server = server;
        settle();
    };
    replace(false);
    EXPECT_EQ(colours(a), expected);
    EXPECT_EQ(colours(b), expected);
    auto more = a.addColour("#abcdef");
    settle();
    EXPECT_TRUE(b.colour(more->id()));

    replace(true);
    std::set<std::string> all = expected;
    all.insert(more->id());
    EXPECT_EQ(colours(a), all);
    EXPECT_EQ(colours(b), all);
    EXPECT_EQ(server->records("user", "ZNLColorItemsZone").size(), all.size());
    Device c{"C", server};
    c.launch();
    settle();
    EXPECT_EQ(colours(c), all);
    c.quit();
}

// The server's file copied, picks synced after the copy, the copy put back
// while both copies run, and picks made at once on the restored server, before
// anyone fetched: its log took the numbers the copies' tokens name again.
// Nothing is lost on either copy, on the server or for a new device.
TEST_F(CloudReset, ACopyPutBackUnderRunningCopiesThatPickAtOnceLosesNothing) {
    auto ta = std::make_shared<SwappableTransport>(server, "A");
    auto tb = std::make_shared<SwappableTransport>(server, "B");
    a.makeTransport = [ta] { return ta; };
    b.makeTransport = [tb] { return tb; };
    auto stop = [&] {
        ta->swap(nullptr);
        tb->swap(nullptr);
        a.server.reset();
        b.server.reset();
        server.reset();
    };
    auto start = [&] {
        server = open();
        ta->swap(server);
        tb->swap(server);
        a.server = b.server = server;
    };
    a.launch();
    b.launch();
    settle();
    std::set<std::string> all;
    for (int i = 0; i < 3; ++i) {
        all.insert(a.addColour("#1000" + std::to_string(i) + "0")->id());
        all.insert(b.addColour("#2000" + std::to_string(i) + "0")->id());
    }
    settle();
    ASSERT_EQ(colours(b), all);
    stop();
    std::filesystem::copy_file(dir + "/cloud.sqlite", dir + "/backup.sqlite");
    start();
    settle();
    for (int i = 0; i < 3; ++i) all.insert(b.addColour("#3000" + std::to_string(i) + "0")->id());
    settle();
    ASSERT_EQ(colours(a), all);
    stop();
    std::filesystem::remove(dir + "/cloud.sqlite");
    std::filesystem::rename(dir + "/backup.sqlite", dir + "/cloud.sqlite");
    start();
    for (int i = 0; i < 8; ++i) all.insert(a.addColour("#4000" + std::to_string(i) + "0")->id());
    settle();
    EXPECT_EQ(colours(a), all);
    EXPECT_EQ(colours(b), all);
    std::set<std::string> stored;
    for (const auto& r : server->records("user", "ZNLColorItemsZone")) stored.insert(r.recordID().recordName);
    EXPECT_EQ(stored.size(), all.size());
    Device c{"C", server};
    c.launch();
    settle();
    EXPECT_EQ(colours(c), all);
    c.quit();
}

// A copy put back after B's picks reached the server and before anyone else
// fetched them (A was not running): B's own fetch after its push moved its
// token past them, so the put-back server refuses it and B sends them again.
TEST_F(CloudReset, PicksNoOtherDeviceFetchedSurviveACopyPutBack) {
    auto tb = std::make_shared<SwappableTransport>(server, "B");
    b.makeTransport = [tb] { return tb; };
    a.launch();
    b.launch();
    settle();
    std::set<std::string> all;
    for (int i = 0; i < 3; ++i) {
        all.insert(a.addColour("#1000" + std::to_string(i) + "0")->id());
        all.insert(b.addColour("#3000" + std::to_string(i) + "0")->id());
    }
    settle();
    ASSERT_EQ(colours(b), all);
    a.quit();
    exec->drain();
    auto stop = [&] {
        tb->swap(nullptr);
        a.server.reset();
        b.server.reset();
        server.reset();
    };
    auto start = [&] {
        server = open();
        tb->swap(server);
        a.server = b.server = server;
    };
    stop();
    std::filesystem::copy_file(dir + "/cloud.sqlite", dir + "/backup.sqlite");
    start();
    settle();
    for (int i = 0; i < 3; ++i) all.insert(b.addColour("#2000" + std::to_string(i) + "0")->id());
    exec->drain();  // pushed and acknowledged; well before any idle fetch
    ASSERT_EQ(server->records("user", "ZNLColorItemsZone").size(), all.size());
    stop();
    std::filesystem::remove(dir + "/cloud.sqlite");
    std::filesystem::rename(dir + "/backup.sqlite", dir + "/cloud.sqlite");
    start();
    server->handle("user", "B", "registerForPushes", wire::Json::object());  // its poll returns
    settle();
    a.launch();
    settle();
    EXPECT_EQ(colours(a), all);
    EXPECT_EQ(colours(b), all);
    EXPECT_EQ(server->records("user", "ZNLColorItemsZone").size(), all.size());
}

// Picks acknowledged, a copy of the server taken just before them, B
// killed, and the copy put back while no copy runs. B's change token is one
// the copy still holds, but B's store kept the server's token of its last
// push with the acknowledgements: the put-back server refuses it at B's next
// launch, and B sends the picks again. A server of an earlier version names
// no token in its reply: B then fetches after each push, which moves its
// change token past the picks instead.
class PicksBeforeAKill : public CloudReset {
protected:
    // `picksBefore`: B's picks between its launch and the copy, each
    // acknowledged on its own.
    void run(bool earlierServer, int picksBefore = 0);
};

void PicksBeforeAKill::run(bool earlierServer, int picksBefore) {
    auto tb = std::make_shared<SwappableTransport>(server, "B");
    tb->earlierServer = earlierServer;
    b.makeTransport = [tb] { return tb; };
    a.launch();
    b.launch();
    settle();
    std::set<std::string> all;
    for (int i = 0; i < 3; ++i) all.insert(a.addColour("#1000" + std::to_string(i) + "0")->id());
    all.insert(b.addColour("#30000")->id());  // B's first push of the run fetches after it
    settle();
    for (int i = 0; i < picksBefore; ++i) {
        all.insert(b.addColour("#4" + std::to_string(10000 + i))->id());
        exec->drain();
    }
    ASSERT_EQ(colours(b), all);
    a.quit();
    exec->drain();
    {
        // Copied while the server runs, as a backup tool does.
        sqlite3 *from = nullptr, *to = nullptr;
        ASSERT_EQ(sqlite3_open((dir + "/cloud.sqlite").c_str(), &from), SQLITE_OK);
        ASSERT_EQ(sqlite3_open((dir + "/backup.sqlite").c_str(), &to), SQLITE_OK);
        sqlite3_backup* copy = sqlite3_backup_init(to, "main", from, "main");
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(sqlite3_backup_step(copy, -1), SQLITE_DONE);
        sqlite3_backup_finish(copy);
        sqlite3_close(to);
        sqlite3_close(from);
    }
    const std::size_t fetchesBefore = b.requests("fetchZoneChanges");
    for (int i = 0; i < 3; ++i) {
        all.insert(b.addColour("#2000" + std::to_string(i) + "0")->id());
        exec->drain();  // pushed and acknowledged, each on its own
    }
    ASSERT_EQ(server->records("user", "ZNLColorItemsZone").size(), all.size());
    if (earlierServer)
        EXPECT_GE(b.requests("fetchZoneChanges"), fetchesBefore + 3) << "a fetch after each push";
    else
        EXPECT_EQ(b.requests("fetchZoneChanges"), fetchesBefore) << "a pick costs no fetch";
    b.crash();
    exec->drain();
    tb->swap(nullptr);
    a.server.reset();
    b.server.reset();
    server.reset();
    std::filesystem::remove(dir + "/cloud.sqlite");
    std::filesystem::remove(dir + "/cloud.sqlite-wal");
    std::filesystem::remove(dir + "/cloud.sqlite-shm");
    std::filesystem::rename(dir + "/backup.sqlite", dir + "/cloud.sqlite");
    server = open();
    tb->swap(server);
    a.server = b.server = server;
    b.launch();
    settle();
    EXPECT_EQ(server->records("user", "ZNLColorItemsZone").size(), all.size());
    a.launch();
    settle();
    EXPECT_EQ(colours(a), all);
    EXPECT_EQ(colours(b), all);
}

TEST_F(PicksBeforeAKill, SurviveACopyPutBack) { run(false); }
TEST_F(PicksBeforeAKill, SurviveACopyPutBackOnAServerOfAnEarlierVersion) { run(true); }
// Past the number of acknowledgements kept in the states alone.
TEST_F(PicksBeforeAKill, SurviveACopyPutBackAfterAHundredPicks) { run(false, 105); }

// The server restarts on a file that lost the colours' zone while both
// copies run and nobody picks.
class LostZone : public CloudReset {
protected:
    std::shared_ptr<SwappableTransport> ta = std::make_shared<SwappableTransport>(server, "A");
    std::shared_ptr<SwappableTransport> tb = std::make_shared<SwappableTransport>(server, "B");
    std::set<std::string> expected;

    void SetUp() override {
        a.makeTransport = [t = ta] { return t; };
        b.makeTransport = [t = tb] { return t; };
        std::string deleted;
        expected = syncTenThenDeleteOne(deleted);
        ta->swap(nullptr);
        tb->swap(nullptr);
        a.server.reset();
        b.server.reset();
        server.reset();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir + "/cloud.sqlite").c_str(), &db), SQLITE_OK);
        for (const char* table : {"zones", "records", "commits"})
            EXPECT_EQ(
                sqlite3_exec(db, ("DELETE FROM " + std::string(table) + " WHERE zone = 'ZNLColorItemsZone'").c_str(),
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
        sqlite3_close(db);
        server = open();
        ta->swap(server);
        tb->swap(server);
        a.server = b.server = server;
    }

    // The copies' push polls reach the server again (a long poll registers).
    void pollsReturn() {
        for (const char* device : {"A", "B"}) server->handle("user", device, "registerForPushes", wire::Json::object());
    }

    // Well short of the copies' own idle fetch (60 s).
    void run(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            exec->drain();
            exec->advance(1);
        }
        exec->drain();
    }

    void expectEverythingEverywhere() {
        EXPECT_EQ(colours(a), expected);
        EXPECT_EQ(colours(b), expected);
        EXPECT_EQ(server->records("user", "ZNLColorItemsZone").size(), expected.size());
        Device d{"D", server};
        d.launch();
        settle();
        EXPECT_EQ(colours(d), expected);
        d.quit();
    }
};

// The server tells the copies at their first poll: they fill it at once.
TEST_F(LostZone, TheRunningCopiesAreToldAtTheirFirstPollAndFillIt) {
    pollsReturn();
    run(20);
    EXPECT_EQ(server->records("user", "ZNLColorItemsZone").size(), expected.size());
    expectEverythingEverywhere();
}

// A device paired before the copies fetch makes the zone again: the copies'
// tokens are of the zone that is gone, so they send everything again and
// remove nothing (taken for a plain expiry, their full fetch of the new,
// empty zone would remove every colour).
TEST_F(LostZone, ADevicePairedFirstMakesItAgainAndTheCopiesKeepEverything) {
    Device c{"C", server};
    c.launch();
    run(1);
    pollsReturn();
    run(20);
    EXPECT_EQ(colours(c), expected);
    c.quit();
    expectEverythingEverywhere();
}

}  // namespace

namespace {

// B's edit reached the old server and A never fetched it; A also changed
// another field while away. Whichever fills the empty new server first, both
// edits survive: B's newer copy is not undone by A's older one, and A's own
// change is not undone by B's copy.
class CloudRefill : public CloudReset {
protected:
    void refill(bool olderCopyFirst) {
        a.launch();
        b.launch();
        settle();
        auto item = a.addColour("#101010");
        settle();
        ASSERT_TRUE(b.colour(item->id()));
        a.quit();
        exec->drain();
        b.write([&](auto&) {
            auto mine = b.colour(item->id());
            mine->setColorName("Newer");
            mine->setColor("#202020");
        });
        settle();
        b.quit();
        exec->drain();
        a.write([&](auto&) { a.colour(item->id())->setOrder(7); });
        replaceWithEmptyServer();
        Device& first = olderCopyFirst ? a : b;
        Device& second = olderCopyFirst ? b : a;
        first.launch();
        settle();
        second.launch();
        settle();
        first.quit();
        first.launch();
        settle();
        for (Device* d : {&a, &b}) {
            auto c = d->colour(item->id());
            ASSERT_TRUE(c) << d->name;
            EXPECT_EQ(c->colorName(), "Newer") << d->name;
            EXPECT_EQ(c->color(), "#202020") << d->name;
            EXPECT_EQ(c->order(), 7) << d->name;
        }
        auto records = server->records("user", "ZNLColorItemsZone");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].objectForKey("colorName"), Foundation::Value("Newer"));
        EXPECT_EQ(records[0].objectForKey("order"), Foundation::Value(7));
    }
};

TEST_F(CloudRefill, TheOlderCopyFirst) { refill(true); }
TEST_F(CloudRefill, TheNewerCopyFirst) { refill(false); }

}  // namespace

namespace {

// History has one id on every device. A renamed it and the rename reached the
// server; B either knew History from before the rename or made its own and
// never sent it, and may have renamed it since, offline. The server is then
// replaced by an empty one and both fill it again, in either order: B's
// default name never replaces A's rename, and a rename on either device
// afterwards wins everywhere.
struct HistoryRefillCase {
    bool bKnewHistory;
    bool bFirst;
    std::string bRenamedTo;  // empty: B never renamed it
    std::string expected;
};

class HistoryRefill : public CloudReset, public ::testing::WithParamInterface<HistoryRefillCase> {
protected:
    static void makeHistory(Device& d) {
        d.write([](ObjectStore::Realm& r) { ASSERT_TRUE(ZNLColorsLibrary::historyFolderIn(r, true)); });
        ASSERT_TRUE(d.folder(kHistoryFolderID));
    }
    static void rename(Device& d, const std::string& name) {
        d.write([&](auto&) { d.folder(kHistoryFolderID)->setFolderName(name); });
    }
    void expectNamedEverywhere(const std::string& name) {
        for (Device* d : {&a, &b}) {
            auto history = d->folder(kHistoryFolderID);
            ASSERT_TRUE(history) << d->name;
            EXPECT_FALSE(history->isDeleted()) << d->name;
            EXPECT_EQ(history->folderName(), name) << d->name;
        }
        bool onServer = false;
        for (const auto& r : server->records("user", "ZNLColorFoldersZone"))
            if (r.recordID().recordName == kHistoryFolderID) {
                onServer = true;
                EXPECT_EQ(r.objectForKey("folderName"), Foundation::Value(name));
            }
        EXPECT_TRUE(onServer);
    }
};

TEST_P(HistoryRefill, ADefaultHistoryNeverUndoesARenameAndLaterRenamesWin) {
    const auto& c = GetParam();
    a.launch();
    makeHistory(a);
    if (c.bKnewHistory) b.launch();
    settle();
    if (c.bKnewHistory) {
        ASSERT_EQ(b.folder(kHistoryFolderID)->folderName(), "History");
        b.quit();
    }
    rename(a, "Ink 961");
    settle();
    a.quit();
    exec->drain();
    if (!c.bKnewHistory) makeHistory(b);
    exec->advance(5);
    if (!c.bRenamedTo.empty()) rename(b, c.bRenamedTo);

    replaceWithEmptyServer();
    Device& first = c.bFirst ? b : a;
    Device& second = c.bFirst ? a : b;
    first.launch();
    settle();
    second.launch();
    settle();
    expectNamedEverywhere(c.expected);

    for (auto [d, name] : {std::pair{&b, "Dusk 5"}, std::pair{&a, "History"}, std::pair{&b, "Plum 3"}}) {
        rename(*d, name);
        settle();
        expectNamedEverywhere(name);
    }
}

// Two renames neither device can order (B's of a History it never sent): the
// one the new server has first stays.
INSTANTIATE_TEST_SUITE_P(Cases, HistoryRefill,
                         ::testing::Values(HistoryRefillCase{false, true, "", "Ink 961"},
                                           HistoryRefillCase{false, false, "", "Ink 961"},
                                           HistoryRefillCase{true, true, "", "Ink 961"},
                                           HistoryRefillCase{true, false, "", "Ink 961"},
                                           HistoryRefillCase{false, true, "Moss 2", "Moss 2"},
                                           HistoryRefillCase{false, false, "Moss 2", "Ink 961"},
                                           HistoryRefillCase{true, true, "Moss 2", "Moss 2"},
                                           HistoryRefillCase{true, false, "Moss 2", "Moss 2"}));

}  // namespace
