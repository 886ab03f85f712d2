// Cloud servers on a shared PostgreSQL database (a server of the test's own):
// what they acknowledge survives them, two of them act on one database as
// one, and a lost connection fails requests instead of answering from a
// picture that may be stale. Their accounts live in the same database: a
// device paired through one daemon is known to all, a code pairs once, a
// revoke holds everywhere at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include <curl/curl.h>
#include <libpq-fe.h>

#include "CloudServer/Accounts.h"
#include "CloudServer/Daemon.h"
#include "Platform/CloudKit/Pairing.h"
#include "CloudServer/Server.h"
#include "Platform/CloudKit/Transport.h"
#include "CloudServer/Storage.h"
#include "TestPostgres.h"
#include "tests/CloudServer/RawRequests.h"

using namespace CloudKit;
using vexil::test::TestPostgres;
using wire::Json;

extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libmicrohttpd.so\n"; }

namespace {

using namespace rawrequests;

// Pushes a device of a server receives, waited for with a bound.
struct PushCounter {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    void attach(CloudServer& server, const std::string& device) {
        Raw{server, device}("registerForPushes", Json::object());
        server.setPushSink(device, [this](const Dictionary&) {
            std::lock_guard lock(mutex);
            ++count;
            cv.notify_all();
        });
    }
    bool waitFor(int n, double seconds = 20) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count >= n; });
    }
    int now() {
        std::lock_guard lock(mutex);
        return count;
    }
};

// What a server reads of the shared database, and a hold on one user's
// reads: a catch-up of that user waits at the hold until it is released.
struct ReadProbe {
    std::mutex mutex;
    std::condition_variable cv;
    std::string heldUser;
    bool holding = false;                                      // a read waits at the hold
    std::vector<std::pair<std::string, std::uint64_t>> reads;  // user, since
    std::size_t recordsRead = 0;

    void hold(const std::string& user) {
        std::lock_guard lock(mutex);
        heldUser = user;
    }
    void release() {
        std::lock_guard lock(mutex);
        heldUser.clear();
        cv.notify_all();
    }
    bool waitHolding(double seconds = 20) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return holding; });
    }
    bool isHolding() {
        std::lock_guard lock(mutex);
        return holding;
    }
    void clear() {
        std::lock_guard lock(mutex);
        reads.clear();
        recordsRead = 0;
    }
    // Held reads are released after a bound, so a failing test never hangs.
    void reading(const std::string& user, std::uint64_t since) {
        std::unique_lock lock(mutex);
        reads.emplace_back(user, since);
        if (user != heldUser) return;
        holding = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return heldUser != user; });
        holding = false;
    }
};

// The test's database seen through a ReadProbe.
class ProbedStorage : public CloudStorage {
public:
    ProbedStorage(const std::string& uri, std::shared_ptr<ReadProbe> probe)
        : inner_(std::make_unique<PostgresStorage>(uri)), probe_(std::move(probe)) {}
    StorageSnapshot load() override { return inner_->load(); }
    void commit(const StorageBatch& batch) override { inner_->commit(batch); }
    std::string describe() const override { return inner_->describe(); }
    bool shared() const override { return true; }
    std::uint64_t userVersion(const std::string& user) override { return inner_->userVersion(user); }
    std::unique_ptr<UserTransaction> lockUser(const std::string& user) override {
        return std::make_unique<Transaction>(inner_->lockUser(user), user, probe_);
    }
    std::unique_ptr<UserTransaction> readUser(const std::string& user) override {
        return std::make_unique<Transaction>(inner_->readUser(user), user, probe_);
    }
    std::uint64_t newEpoch() override { return inner_->newEpoch(); }
    std::uint64_t newTag() override { return inner_->newTag(); }
    void watch(Watcher watcher) override { inner_->watch(std::move(watcher)); }

private:
    struct Transaction : UserTransaction {
        Transaction(std::unique_ptr<UserTransaction> tx, std::string user, std::shared_ptr<ReadProbe> probe)
            : inner(std::move(tx)), user(std::move(user)), probe(std::move(probe)) {}
        std::uint64_t version() const override { return inner->version(); }
        StorageSnapshot rows(std::uint64_t since) override {
            probe->reading(user, since);
            StorageSnapshot snap = inner->rows(since);
            std::lock_guard lock(probe->mutex);
            probe->recordsRead += snap.records.size();
            return snap;
        }
        std::uint64_t commit(const StorageBatch& batch, const StorageNotice& notice) override {
            return inner->commit(batch, notice);
        }
        std::unique_ptr<UserTransaction> inner;
        std::string user;
        std::shared_ptr<ReadProbe> probe;
    };
    std::unique_ptr<PostgresStorage> inner_;
    std::shared_ptr<ReadProbe> probe_;
};

class CloudPostgres : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (TestPostgres::binaries().empty()) return;
        pg_ = new TestPostgres;
        if (!pg_->start()) failure_ = pg_->error();
    }
    static void TearDownTestSuite() {
        delete pg_;
        pg_ = nullptr;
    }
    void SetUp() override {
        if (!pg_)
            GTEST_SKIP() << "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb): "
                            "tools/install-deps test installs it";
        ASSERT_TRUE(failure_.empty()) << "cannot start PostgreSQL: " << failure_;
        uri_ = pg_->createDatabase();
        ASSERT_FALSE(uri_.empty()) << pg_->error();
    }
    std::unique_ptr<CloudServer> server() {
        return std::make_unique<CloudServer>(std::make_unique<PostgresStorage>(uri_));
    }
    std::unique_ptr<CloudServer> probedServer(std::shared_ptr<ReadProbe> probe) {
        return std::make_unique<CloudServer>(std::make_unique<ProbedStorage>(uri_, std::move(probe)));
    }

    static TestPostgres* pg_;
    static std::string failure_;
    std::string uri_;
};

TestPostgres* CloudPostgres::pg_ = nullptr;
std::string CloudPostgres::failure_;

TEST_F(CloudPostgres, EverythingAcknowledgedSurvivesARestartAndTokensStayValid) {
    Json zoneToken, dbToken;
    std::string identity;
    {
        auto server = this->server();
        Raw raw{*server};
        raw.setUp();
        raw.save(Json::array({record("a", "#111111"), record("b", "#222222")}), 0);
        raw("modifyRecords", Json{{"delete", Json::array({record("b", "")["id"]})}});
        raw("modifyRecords", Json{{"policy", 2}, {"longLivedID", "op"}, {"save", Json::array({record("c", "#3")})}});
        Json fetched = raw.fetch();
        ASSERT_EQ(errorCode(fetched), 0) << fetched.dump();
        zoneToken = fetched["token"];
        dbToken = raw("fetchDatabaseChanges", Json{{"token", nullptr}})["token"];
        identity = fetched["database"];
        EXPECT_FALSE(identity.empty());
    }
    auto server = this->server();
    Raw raw{*server};
    EXPECT_EQ(server->databaseIdentity("u"), identity);
    EXPECT_EQ(server->records("u", "Z").size(), 2u);
    EXPECT_EQ(server->subscriptionIDs("u"), std::vector<std::string>{"s"});
    EXPECT_EQ(server->longLivedOperationIDs("d"), std::vector<std::string>{"op"});
    Json next = raw.fetch(zoneToken);
    EXPECT_EQ(errorCode(next), 0) << next.dump();
    EXPECT_TRUE(next["records"].empty());
    EXPECT_EQ(errorCode(raw("fetchDatabaseChanges", Json{{"token", dbToken}})), 0);
    // The deletion is still told to a reader from before it.
    Json all = raw("fetchZoneChanges", Json{{"zone", zoneID()}, {"token", nullptr}});
    EXPECT_EQ(all["records"].size(), 2u);
    // A long-lived operation's reply came back with it.
    Json again = raw("runLongLived", Json{{"id", "op"}});
    EXPECT_EQ(errorCode(again), 0);
    EXPECT_EQ(again["saved"].size(), 1u);
    // A name PostgreSQL cannot hold whole is refused, never cut short onto "a".
    Json nul = raw.save(Json::array({record(std::string("a\0b", 3), "#999999")}), 0);
    EXPECT_EQ(errorCode(nul), CKErrorServiceUnavailable) << nul.dump();
    Json after = raw.fetch();
    ASSERT_EQ(errorCode(after), 0) << after.dump();
    EXPECT_EQ(after["records"].size(), 2u);
    EXPECT_EQ(server->record("u", CKRecordID("a", CKRecordZoneID("Z")))->objectForKey("color"),
              Value(std::string("#111111")));
}

TEST_F(CloudPostgres, TwoServersActAsOneAndPushToEachOthersDevices) {
    PushCounter pushes, own;  // outlive the servers that call them
    auto first = server();
    auto second = server();
    Raw a{*first, "A"}, b{*second, "B"};
    a.setUp();
    pushes.attach(*second, "B");

    // A pick through the first reaches the device served by the second.
    const auto sent = std::chrono::steady_clock::now();
    Json saved = a.save(Json::array({record("x", "#111111")}), 0);
    ASSERT_EQ(errorCode(saved), 0) << saved.dump();
    ASSERT_TRUE(pushes.waitFor(1)) << "no push through the other server";
    const double latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    RecordProperty("push_latency_ms", static_cast<int>(latency * 1000));
    EXPECT_LT(latency, 5.0);

    // ...and its fetch sees the pick.
    Json fetched = b.fetch();
    ASSERT_EQ(errorCode(fetched), 0) << fetched.dump();
    ASSERT_EQ(fetched["records"].size(), 1u);
    EXPECT_EQ(fetched["database"], saved["database"]);
    const std::string tag = saved["saved"][0]["tag"];

    // Each server acts on the other's newest state: a save on a tag the other
    // server replaced is refused, not written over.
    Json changed = b.save(Json::array({record("x", "#222222", tag)}), 0);
    ASSERT_EQ(errorCode(changed), 0) << changed.dump();
    const std::string newer = changed["saved"][0]["tag"];
    EXPECT_NE(newer, tag);
    EXPECT_EQ(itemCode(a.save(Json::array({record("x", "#333333", tag)}), 0)), CKErrorServerRecordChanged);
    EXPECT_EQ(errorCode(a.save(Json::array({record("x", "#444444", newer)}), 0)), 0);
    EXPECT_EQ(first->records("u", "Z").at(0).objectForKey("color"), Value(std::string("#444444")));

    // A fetch continuing from the other server's token reads what changed after it.
    Json later = b.fetch(fetched["token"]);
    ASSERT_EQ(errorCode(later), 0) << later.dump();
    EXPECT_EQ(later["records"].size(), 1u);

    // The writer's own device gets no push; a subscription alone pushes
    // nothing; a change pushes once per subscription.
    own.attach(*first, "A");
    const int before = pushes.now();
    a("modifySubscriptions", Json{{"save", Json::array({Json{{"id", "s2"}}})}});
    a.save(Json::array({record("y", "#555555")}), 0);
    ASSERT_TRUE(pushes.waitFor(before + 2));
    EXPECT_EQ(own.now(), 0);
    EXPECT_EQ(second->subscriptionIDs("u").size(), 2u);
}

TEST_F(CloudPostgres, ConcurrentWritesThroughBothNeverLoseAChangeNorReuseATag) {
    auto first = server();
    auto second = server();
    Raw{*first, "A"}.setUp();
    constexpr int kEach = 40;
    std::mutex mutex;
    std::vector<std::string> tags;
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};

    auto writer = [&](CloudServer& server, const std::string& device, const std::string& prefix) {
        Raw raw{server, device};
        for (int i = 0; i < kEach; ++i) {
            // Its own records, and one both change (the last writer wins).
            Json reply = raw.save(Json::array({record(prefix + std::to_string(i), "#0000" + std::to_string(i % 10)),
                                               record("shared", prefix)}),
                                  1);
            if (errorCode(reply) != 0) {
                ++failures;
                continue;
            }
            std::lock_guard lock(mutex);
            for (const auto& r : reply["saved"]) tags.push_back(r["tag"]);
        }
    };
    // A reader following the zone's changes from its token while both write.
    std::set<std::string> seen;
    std::thread reader([&] {
        Raw raw{*second, "R"};
        Json token = nullptr;
        bool last = false;
        while (!last) {
            last = !writing;
            Json reply = raw.fetch(token);
            if (errorCode(reply) != 0) {
                ++failures;
                return;
            }
            for (const auto& r : reply["records"]) seen.insert(r["id"]["name"].get<std::string>());
            token = reply["token"];
            if (reply["moreComing"]) last = false;
        }
    });
    std::thread one(writer, std::ref(*first), "A", "a");
    std::thread two(writer, std::ref(*second), "B", "b");
    one.join();
    two.join();
    writing = false;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(tags.size(), 4u * kEach);
    EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()).size(), tags.size()) << "a change tag was reused";
    for (auto* server : {first.get(), second.get()}) {
        Json all = Raw{*server, "C"}.fetch();
        ASSERT_EQ(errorCode(all), 0);
        EXPECT_EQ(all["records"].size(), 2u * kEach + 1) << "a change was lost";
    }
    EXPECT_EQ(seen.size(), 2u * kEach + 1) << "the reader skipped a change";
}

// Zones made, dropped and made again, records changed and deleted, a
// subscription and a long-lived operation, all through the first server: the
// second reads only those rows, and serves exactly what the first would.
TEST_F(CloudPostgres, TheOtherServerCatchesUpOnlyWhatChanged) {
    auto probe = std::make_shared<ReadProbe>();
    auto first = server();
    auto second = probedServer(probe);
    Raw a{*first, "A"}, b{*second, "B"};
    a.setUp();
    Json batch = Json::array();
    for (int i = 0; i < 20; ++i) batch.push_back(record("r" + std::to_string(i), "#000000"));
    ASSERT_EQ(errorCode(a.save(batch)), 0);
    for (const char* zone : {"Y", "Old"}) {
        ASSERT_EQ(errorCode(a("modifyZones", Json{{"save", Json::array({zoneID(zone)})}})), 0);
        ASSERT_EQ(errorCode(a.save(Json::array({record("in-" + std::string(zone), "#111111", {}, zone)}))), 0);
    }
    // The second server's picture, and a reader's tokens.
    Json zoneToken = b.fetch()["token"];
    Json databaseToken = b("fetchDatabaseChanges", Json{{"token", nullptr}})["token"];
    ASSERT_EQ(second->records("u", "Z").size(), 20u);

    ASSERT_EQ(errorCode(a.save(Json::array({record("r1", "#ffffff"), record("r20", "#222222")}))), 0);
    ASSERT_EQ(errorCode(a("modifyRecords", Json{{"delete", Json::array({record("r2", "")["id"]})}})), 0);
    ASSERT_EQ(errorCode(a("modifyZones", Json{{"delete", Json::array({zoneID("Old"), zoneID("Y")})}})), 0);
    ASSERT_EQ(errorCode(a("modifyZones", Json{{"save", Json::array({zoneID("Y")})}})), 0);
    ASSERT_EQ(errorCode(a.save(Json::array({record("again", "#333333", {}, "Y")}))), 0);
    ASSERT_EQ(errorCode(a("modifySubscriptions", Json{{"save", Json::array({Json{{"id", "s2"}}})}})), 0);
    // The second server's device's operation, sent through the first.
    ASSERT_EQ(errorCode(Raw{*first, "B"}(
                  "modifyRecords",
                  Json{{"policy", 2}, {"longLivedID", "op"}, {"save", Json::array({record("long", "#4")})}})),
              0);
    probe->clear();

    Json changes = b.fetch(zoneToken);
    ASSERT_EQ(errorCode(changes), 0) << changes.dump();
    std::set<std::string> changed, deleted;
    for (const auto& r : changes["records"]) changed.insert(r["id"]["name"].get<std::string>());
    for (const auto& d : changes["deleted"]) deleted.insert(d["id"]["name"].get<std::string>());
    EXPECT_EQ(changed, (std::set<std::string>{"r1", "r20", "long"}));
    EXPECT_EQ(deleted, std::set<std::string>{"r2"});
    EXPECT_EQ(second->record("u", CKRecordID("r1", CKRecordZoneID("Z")))->objectForKey("color"),
              Value(std::string("#ffffff")));
    Json zones = b("fetchDatabaseChanges", Json{{"token", databaseToken}});
    ASSERT_EQ(errorCode(zones), 0) << zones.dump();
    EXPECT_EQ(zones["deleted"], Json::array({zoneID("Old")})) << zones.dump();
    EXPECT_EQ(second->zoneNames("u"), (std::vector<std::string>{"Y", "Z"}));
    // The zone made again holds only its new record.
    ASSERT_EQ(second->records("u", "Y").size(), 1u);
    EXPECT_EQ(second->records("u", "Y")[0].recordID().recordName, "again");
    EXPECT_EQ(second->subscriptionIDs("u"), (std::vector<std::string>{"s", "s2"}));
    EXPECT_EQ(second->longLivedOperationIDs("B"), std::vector<std::string>{"op"});
    EXPECT_EQ(errorCode(b("runLongLived", Json{{"id", "op"}})), 0);

    // Read: only the changed rows, never the whole user again.
    {
        std::lock_guard lock(probe->mutex);
        ASSERT_FALSE(probe->reads.empty());
        for (const auto& [user, since] : probe->reads) EXPECT_GT(since, 0u) << "the whole user was read again";
        EXPECT_EQ(probe->recordsRead, 5u) << "r1, r2, r20, long and again";
    }

    // New epochs keep the records: an old token expires, everything is there.
    first->expireZoneTokens("u", "Z");
    EXPECT_EQ(errorCode(b.fetch(zoneToken)), CKErrorChangeTokenExpired);
    EXPECT_EQ(b.fetch()["records"].size(), 21u);
}

// A token names the commit that took its number: a server catching up reads
// the other's commit marks with the rows, or the tokens the other hands out
// after its own changes look like those of a database put back from a copy
// (lost changes: every device would send everything again).
TEST_F(CloudPostgres, TokensOfOneServerAfterItsChangesAreTakenByTheOther) {
    auto first = server();
    auto second = server();
    Raw a{*first, "A"}, b{*second, "B"};
    a.setUp();
    ASSERT_EQ(errorCode(a.save(Json::array({record("x", "#111111")}))), 0);
    // The second server has a picture of the user: it catches up from here.
    ASSERT_EQ(errorCode(b.fetch()), 0);
    for (int round = 0; round < 2; ++round) {
        const std::string n = std::to_string(round);
        Raw& writer = round == 0 ? a : b;
        Raw& reader = round == 0 ? b : a;
        Json saved = writer.save(Json::array({record("y" + n, "#222222")}));
        ASSERT_EQ(errorCode(saved), 0);
        ASSERT_EQ(errorCode(writer("modifyZones", Json{{"save", Json::array({zoneID("New" + n)})}})), 0);
        Json zoneToken = writer.fetch()["token"];
        Json newZoneToken = writer("fetchZoneChanges", Json{{"zone", zoneID("New" + n)}, {"token", nullptr}})["token"];
        Json databaseToken = writer("fetchDatabaseChanges", Json{{"token", nullptr}})["token"];

        Json zone = reader.fetch(zoneToken);
        ASSERT_EQ(errorCode(zone), 0) << "round " << round << ": " << zone.dump();
        EXPECT_TRUE(zone["records"].empty()) << zone.dump();
        Json acknowledged = reader(
            "fetchZoneChanges", Json{{"zone", zoneID()}, {"token", zoneToken}, {"acknowledged", saved["tokens"]["Z"]}});
        EXPECT_EQ(errorCode(acknowledged), 0) << "round " << round << ": " << acknowledged.dump();
        Json made = reader("fetchZoneChanges", Json{{"zone", zoneID("New" + n)}, {"token", newZoneToken}});
        EXPECT_EQ(errorCode(made), 0) << "round " << round << ": " << made.dump();
        Json database = reader("fetchDatabaseChanges", Json{{"token", databaseToken}});
        ASSERT_EQ(errorCode(database), 0) << "round " << round << ": " << database.dump();
        EXPECT_TRUE(database["changed"].empty()) << database.dump();
    }
}

// Two users on one server: while the large user's catch-up is held (its
// rows being read), the small user's requests are answered all the same.
TEST_F(CloudPostgres, ASmallUsersRequestNeverWaitsForALargeUsersCatchUp) {
    auto probe = std::make_shared<ReadProbe>();
    auto first = server();
    auto second = probedServer(probe);
    Raw largeOne{*first, "L1", "large"}, largeTwo{*second, "L2", "large"}, small{*second, "S", "small"};
    largeOne.setUp();
    small.setUp();
    Json batch = Json::array();
    for (int i = 0; i < 400; ++i) batch.push_back(record("r" + std::to_string(i), "#000000"));
    ASSERT_EQ(errorCode(largeOne.save(batch)), 0);
    Json token = nullptr;
    do {
        Json reply = largeTwo.fetch(token);
        ASSERT_EQ(errorCode(reply), 0) << reply.dump();
        token = reply["token"];
        if (!reply["moreComing"]) break;
    } while (true);
    ASSERT_EQ(errorCode(largeOne.save(Json::array({record("r7", "#777777")}))), 0);

    probe->hold("large");
    auto large = std::async(std::launch::async, [&] { return largeTwo.fetch(token); });
    ASSERT_TRUE(probe->waitHolding()) << "the large user's catch-up never began";
    auto other = std::async(std::launch::async, [&] {
        Json saved = small.save(Json::array({record("mine", "#123456")}));
        return std::make_pair(saved, small.fetch());
    });
    const bool answered = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const bool stillHeld = probe->isHolding();
    probe->release();
    EXPECT_TRUE(answered) << "the small user's request waited for the large user's catch-up";
    EXPECT_TRUE(stillHeld);
    auto [saved, fetched] = other.get();
    EXPECT_EQ(errorCode(saved), 0) << saved.dump();
    EXPECT_EQ(fetched["records"].size(), 1u) << fetched.dump();
    Json caughtUp = large.get();
    ASSERT_EQ(errorCode(caughtUp), 0) << caughtUp.dump();
    ASSERT_EQ(caughtUp["records"].size(), 1u);
    EXPECT_EQ(caughtUp["records"][0]["id"]["name"], "r7");
}

// The same through a daemon, with more of the large user's requests waiting
// than the daemon has workers: they wait in the user's queue, not on them.
TEST_F(CloudPostgres, ADaemonServesASmallUserWhileALargeUsersRequestsWait) {
    auto probe = std::make_shared<ReadProbe>();
    auto first = server();
    std::shared_ptr<CloudServer> second = probedServer(probe);
    CloudDaemon daemon(second, CloudDaemon::Options{nullptr, {}, {}});
    ASSERT_GT(daemon.bind("127.0.0.1", 0), 0);
    daemon.start();
    Raw largeOne{*first, "L1", "large"};
    largeOne.setUp();
    Raw{*second, "S", "small"}.setUp();
    ASSERT_EQ(errorCode(Raw{*second, "L2", "large"}.fetch()), 0);
    ASSERT_EQ(errorCode(largeOne.save(Json::array({record("changed", "#777777")}))), 0);

    probe->hold("large");
    const Json fetch{{"zone", zoneID()}, {"token", nullptr}};
    std::vector<std::future<Json>> large;
    for (int i = 0; i < 6; ++i)
        large.push_back(std::async(std::launch::async, [&, i] {
            return HTTPTransport(daemon.url(), "large", "L" + std::to_string(i)).send("fetchZoneChanges", fetch);
        }));
    ASSERT_TRUE(probe->waitHolding()) << "the large user's catch-up never began";
    auto small = std::async(std::launch::async,
                            [&] { return HTTPTransport(daemon.url(), "small", "S").send("fetchZoneChanges", fetch); });
    const bool answered = small.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    probe->release();
    EXPECT_TRUE(answered) << "the small user's request waited for the large user's";
    EXPECT_EQ(errorCode(small.get()), 0);
    for (auto& reply : large) {
        Json r = reply.get();
        EXPECT_EQ(errorCode(r), 0) << r.dump();
        EXPECT_EQ(r["records"].size(), 1u) << r.dump();
    }
    daemon.stop();
}

TEST_F(CloudPostgres, ALostConnectionAnswersServiceUnavailableAndRecovers) {
    PushCounter pushes;  // outlives the servers
    auto first = server();
    auto second = server();
    Raw a{*first, "A"};
    a.setUp();
    pushes.attach(*second, "B");
    ASSERT_EQ(errorCode(a.save(Json::array({record("x", "#111111")}), 0)), 0);
    ASSERT_TRUE(pushes.waitFor(1));

    ASSERT_TRUE(pg_->stopServer()) << pg_->error();
    for (const Json& reply : {a.save(Json::array({record("lost", "#222222")}), 0), a.fetch()}) {
        EXPECT_EQ(errorCode(reply), CKErrorServiceUnavailable) << reply.dump();
        EXPECT_TRUE(retryAfterSeconds(wire::decodeError(reply["error"])).has_value());
    }
    ASSERT_TRUE(pg_->startServer()) << pg_->error();

    // Served again, with nothing of the refused save.
    Json fetched = a.fetch();
    ASSERT_EQ(errorCode(fetched), 0) << fetched.dump();
    ASSERT_EQ(fetched["records"].size(), 1u);
    EXPECT_EQ(fetched["records"][0]["id"]["name"], "x");
    // The other server listens again and its device hears of the next pick.
    ASSERT_EQ(errorCode(a.save(Json::array({record("y", "#333333")}), 0)), 0);
    EXPECT_TRUE(pushes.waitFor(2)) << "no push after the database came back";
    Raw b{*second, "B"};
    EXPECT_EQ(b.fetch()["records"].size(), 2u);
}

TEST_F(CloudPostgres, AnUnreachableDatabaseFailsAtStart) {
    std::string bad = uri_;
    bad.replace(bad.find("port="), std::string::npos, "port=1&user=vexil");
    try {
        PostgresStorage storage(bad);
        FAIL() << "opened " << bad;
    } catch (const StorageError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot reach the PostgreSQL database"), std::string::npos) << e.what();
    }
}

// --- accounts -------------------------------------------------------------------

// A daemon of its own on the test's database: colours and accounts there.
struct PgDaemon {
    std::shared_ptr<CloudServer> server;
    std::shared_ptr<PostgresAccountStore> accounts;
    std::unique_ptr<CloudDaemon> daemon;
    explicit PgDaemon(const std::string& uri, std::shared_ptr<DaemonLog> log = nullptr)
        : server(std::make_shared<CloudServer>(std::make_unique<PostgresStorage>(uri))),
          accounts(std::make_shared<PostgresAccountStore>(uri)) {
        daemon = std::make_unique<CloudDaemon>(server, CloudDaemon::Options{accounts, {}, {}});
        daemon->setLog(std::move(log));
        EXPECT_GT(daemon->bind("127.0.0.1", 0), 0);
        daemon->start();
    }
    ~PgDaemon() { daemon->stop(); }
    HTTPTransport device(const std::string& user, const std::string& id, const std::string& token) {
        return HTTPTransport(daemon->url(), user, id, HTTPTransport::Options{token, {}});
    }
};

const Json kSaveZone{{"save", Json::array({zoneID()})}};

// The HTTP status a daemon answers a device's fetch with (the client takes
// any failure for a network one).
long fetchStatus(const std::string& url, const std::string& token) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    const std::string body = Json{{"zone", zoneID()}}.dump();
    const std::string address = url + "/v1/fetchZoneChanges";
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

TEST_F(CloudPostgres, ADevicePairedThroughOneDaemonIsKnownToTheOtherUntilRevoked) {
    PgDaemon one(uri_), two(uri_);
    std::string error;
    auto phone = pairWithServer(one.daemon->url(), one.accounts->addUser("ann"), "phone", error);
    ASSERT_TRUE(phone) << error;
    EXPECT_TRUE(two.accounts->hasUser("ann"));
    ASSERT_EQ(two.accounts->devices("ann").size(), 1u);
    EXPECT_EQ(two.accounts->devices()[0].device, "phone");

    auto throughTwo = two.device("ann", "phone", phone->token);
    ASSERT_EQ(errorCode(throughTwo.send("modifyZones", kSaveZone)), 0);
    auto throughOne = one.device("ann", "phone", phone->token);
    EXPECT_EQ(errorCode(throughOne.send("fetchZoneChanges", Json{{"zone", zoneID()}})), 0);

    // Paired again through two: the old token is refused by one.
    auto again = pairWithServer(two.daemon->url(), two.accounts->addUser("ann"), "phone", error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(errorCode(throughOne.send("fetchZoneChanges", Json{{"zone", zoneID()}})), CKErrorNotAuthenticated);
    auto renewed = one.device("ann", "phone", again->token);
    EXPECT_EQ(errorCode(renewed.send("fetchZoneChanges", Json{{"zone", zoneID()}})), 0);

    // Revoked through two (as the admin command does, with a store of its
    // own): one refuses the device's very next request.
    PostgresAccountStore admin(uri_);
    EXPECT_TRUE(admin.revoke("ann", "phone"));
    EXPECT_EQ(errorCode(renewed.send("fetchZoneChanges", Json{{"zone", zoneID()}})), CKErrorNotAuthenticated);
    auto renewedTwo = two.device("ann", "phone", again->token);
    EXPECT_EQ(errorCode(renewedTwo.send("fetchZoneChanges", Json{{"zone", zoneID()}})), CKErrorNotAuthenticated);
    EXPECT_FALSE(one.accounts->revoke("ann", "phone"));
    EXPECT_TRUE(one.accounts->devices().empty());
}

TEST_F(CloudPostgres, APairingCodeTakenByTwoStoresAtOncePairsOneDevice) {
    constexpr int kCodes = 40;
    PostgresAccountStore a(uri_), b(uri_);
    std::vector<std::string> codes;
    for (int i = 0; i < kCodes; ++i) codes.push_back(a.addUser("u" + std::to_string(i % 4)));
    std::mutex mutex;
    std::condition_variable cv;
    int ready = 0;
    std::vector<int> paired(kCodes, 0);
    auto take = [&](PostgresAccountStore& store, const std::string& prefix) {
        {
            std::unique_lock lock(mutex);
            ++ready;
            cv.notify_all();
            cv.wait(lock, [&] { return ready == 2; });
        }
        for (int i = 0; i < kCodes; ++i) {
            auto p = store.pair(codes[static_cast<std::size_t>(i)], prefix + std::to_string(i));
            std::lock_guard lock(mutex);
            if (p) ++paired[static_cast<std::size_t>(i)];
        }
    };
    std::thread first(take, std::ref(a), "a"), second(take, std::ref(b), "b");
    first.join();
    second.join();
    for (int i = 0; i < kCodes; ++i) EXPECT_EQ(paired[static_cast<std::size_t>(i)], 1) << "code " << i;
    EXPECT_EQ(a.devices().size(), static_cast<std::size_t>(kCodes));
}

// The rules of the SQLite accounts, held by the database's.
TEST_F(CloudPostgres, AccountRulesHoldAndOnlyHashesAreStored) {
    PostgresAccountStore store(uri_);
    EXPECT_THROW(store.addUser("no spaces"), AccountError);
    EXPECT_FALSE(store.pair(store.addUser("eve", -1), "late")) << "an expired code paired";
    std::string code = store.addUser("eve");
    EXPECT_FALSE(store.pair(code, "bad/id"));
    // Typed in lower case with spaces for the dash: the same code, spent once.
    std::string typed = code;
    for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto eve = store.pair(typed, "A");
    ASSERT_TRUE(eve);
    EXPECT_EQ(eve->user, "eve");
    EXPECT_FALSE(store.pair(code, "B")) << "a code paired twice";
    // Device ids are per user.
    auto frank = store.pair(store.addUser("frank"), "A");
    ASSERT_TRUE(frank);
    ASSERT_TRUE(store.authenticate(eve->token));
    EXPECT_EQ(store.authenticate(eve->token)->user, "eve");
    EXPECT_EQ(store.authenticate(frank->token)->user, "frank");
    EXPECT_FALSE(store.authenticate(""));
    EXPECT_FALSE(store.authenticate(std::string("x\0y", 3)));

    // Neither the token nor any code is in the database as text.
    std::string unspent = store.addUser("gus");
    PGconn* conn = PQconnectdb(uri_.c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    PGresult* r = PQexec(conn,
                         "SELECT string_agg(t::text, ' ') FROM (SELECT row_to_json(d) AS t FROM account_devices d "
                         "UNION ALL SELECT row_to_json(c) FROM account_pairing_codes c) rows");
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(conn);
    const std::string stored = PQgetvalue(r, 0, 0);
    PQclear(r);
    PQfinish(conn);
    EXPECT_NE(stored.find(AccountStore::sha256(eve->token)), std::string::npos) << stored;
    for (const std::string& secret :
         {eve->token, frank->token, unspent.substr(0, 5), unspent.substr(6), unspent.substr(0, 5) + unspent.substr(6)})
        EXPECT_EQ(stored.find(secret), std::string::npos) << secret << " stored as text";
}

TEST_F(CloudPostgres, AccountsWithoutTheDatabaseAnswerServiceUnavailableAndRecover) {
    std::mutex logged;
    std::vector<std::string> lines;
    PgDaemon d(uri_, std::make_shared<DaemonLog>(DaemonLog::Level::normal, 60, [&](const std::string& line) {
                   std::lock_guard lock(logged);
                   lines.push_back(line);
               }));
    std::string error;
    auto phone = pairWithServer(d.daemon->url(), d.accounts->addUser("ann"), "phone", error);
    ASSERT_TRUE(phone) << error;
    std::string code = d.accounts->addUser("ann");
    auto device = d.device("ann", "phone", phone->token);
    ASSERT_EQ(errorCode(device.send("modifyZones", kSaveZone)), 0);

    ASSERT_TRUE(pg_->stopServer()) << pg_->error();
    EXPECT_EQ(fetchStatus(d.daemon->url(), phone->token), 503);
    EXPECT_FALSE(pairWithServer(d.daemon->url(), code, "laptop", error));
    EXPECT_THROW(d.accounts->authenticate(phone->token), AccountError);
    EXPECT_THROW(d.accounts->addUser("bob"), AccountError);
    EXPECT_THROW(d.accounts->revoke("ann", "phone"), AccountError);
    {
        // The outage is in the operator's log, once for the two 503s.
        std::lock_guard lock(logged);
        const auto failures = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("database failure: 127.0.0.1 POST /v1/") != std::string::npos;
        });
        EXPECT_EQ(failures, 1) << ::testing::PrintToString(lines);
    }
    ASSERT_TRUE(pg_->startServer()) << pg_->error();

    // Nothing was stored, and the same token and code work again.
    EXPECT_FALSE(d.accounts->hasUser("bob"));
    EXPECT_EQ(fetchStatus(d.daemon->url(), phone->token), 200);
    EXPECT_EQ(errorCode(device.send("fetchZoneChanges", Json{{"zone", zoneID()}})), 0);
    auto laptop = pairWithServer(d.daemon->url(), code, "laptop", error);
    EXPECT_TRUE(laptop) << error;
    EXPECT_EQ(d.accounts->devices("ann").size(), 2u);

    std::string bad = uri_;
    bad.replace(bad.find("port="), std::string::npos, "port=1&user=vexil");
    EXPECT_THROW(PostgresAccountStore{bad}, AccountError);
}

}  // namespace
