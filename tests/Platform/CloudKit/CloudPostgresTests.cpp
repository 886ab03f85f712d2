// Cloud servers on a shared PostgreSQL database (a server of the test's own):
// what they acknowledge survives them, two of them act on one database as
// one, and a lost connection fails requests instead of answering from a
// picture that may be stale.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/CloudKit/Server.h"
#include "Platform/CloudKit/Storage.h"
#include "TestPostgres.h"

using namespace CloudKit;
using vexil::test::TestPostgres;
using wire::Json;

namespace {

// A zone ID in wire form: the zone name plus the default owner name.
Json zoneID(const std::string& name = "Z") { return Json{{"zone", name}, {"owner", CKCurrentUserDefaultName}}; }

// A wire-form record of type T in zone Z with one string field, color, marked as changed; passing
// tag attaches a change tag for the server to check against the stored one.
Json record(const std::string& name, const std::string& colour, std::optional<std::string> tag = std::nullopt) {
    Json r{{"type", "T"},
           {"id", {{"name", name}, {"zone", "Z"}, {"owner", CKCurrentUserDefaultName}}},
           {"fields", Json::array({Json::array({"color", {{"string", colour}}})})},
           {"changed", Json::array({"color"})}};
    if (tag) r["tag"] = *tag;
    return r;
}

// Returns the reply's error code, or 0 when the reply has no error or the error has no code.
long errorCode(const Json& reply) { return reply.contains("error") ? reply["error"].value("code", 0L) : 0; }

// Decodes the reply's error and returns the code of the first per-item error, or 0 when there is
// none.
long itemCode(const Json& reply) {
    auto items = partialErrors(wire::decodeError(reply["error"]));
    return items.empty() ? 0 : items.begin()->second.code;
}

// Calls one server as user u from one device and builds the request bodies the tests repeat.
struct Raw {
    CloudServer& server;
    std::string device = "d";
    Json operator()(const std::string& method, const Json& body) { return server.handle("u", device, method, body); }
    // Saves non-atomically with the given policy, so a bad record shows up as a per-item error.
    Json save(const Json& records, int policy = 0) {
        return (*this)("modifyRecords", Json{{"policy", policy}, {"atomic", false}, {"save", records}});
    }
    // Fetches zone Z's changes after token; the default null token starts from the beginning.
    Json fetch(const Json& token = nullptr) {
        return (*this)("fetchZoneChanges", Json{{"zone", zoneID()}, {"token", token}});
    }
    // Creates zone Z and subscription s; the subscription is what makes later commits push to
    // other devices.
    void setUp() {
        ASSERT_EQ(errorCode((*this)("modifyZones", Json{{"save", Json::array({zoneID()})}})), 0);
        ASSERT_EQ(errorCode((*this)("modifySubscriptions",
                                    Json{{"save", Json::array({Json{{"id", "s"}, {"contentAvailable", true}}})}})),
                  0);
    }
};

// Pushes a device of a server receives, waited for with a bound.
struct PushCounter {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    // Registers the device for pushes and installs a sink that counts each push and wakes waiters;
    // the sink captures this, so the counter must outlive the server.
    void attach(CloudServer& server, const std::string& device) {
        Raw{server, device}("registerForPushes", Json::object());
        server.setPushSink(device, [this](const Dictionary&) {
            std::lock_guard lock(mutex);
            ++count;
            cv.notify_all();
        });
    }
    // Waits until at least n pushes have arrived or seconds pass, and returns false on timeout.
    bool waitFor(int n, double seconds = 20) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return count >= n; });
    }
    // Reads the count under the lock, since the sink may run on another thread.
    int now() {
        std::lock_guard lock(mutex);
        return count;
    }
};

// Shares one PostgreSQL instance across the suite and gives each test a new database, so no test
// sees another's data.
class CloudPostgres : public ::testing::Test {
protected:
    // Without PostgreSQL binaries pg_ stays null and every test skips; a start failure is kept so
    // that each test fails with the reason.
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
    // Each call makes an independent server on the same database, which is how tests stand in a
    // restart or two cooperating servers.
    std::unique_ptr<CloudServer> server() {
        return std::make_unique<CloudServer>(std::make_unique<PostgresStorage>(uri_));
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
        raw.save(Json::array({record("a", "#111111"), record("b", "#222222")}));
        // Deletes b, so the zone keeps a and c.
        raw("modifyRecords", Json{{"delete", Json::array({record("b", "")["id"]})}});
        // A long-lived save of c under the ID op; the server keeps its reply for a later
        // runLongLived.
        raw("modifyRecords", Json{{"policy", 2}, {"longLivedID", "op"}, {"save", Json::array({record("c", "#3")})}});
        Json fetched = raw.fetch();
        ASSERT_EQ(errorCode(fetched), 0) << fetched.dump();
        zoneToken = fetched["token"];
        dbToken = raw("fetchDatabaseChanges", Json{{"token", nullptr}})["token"];
        // The database identity, which must stay the same across the restart.
        identity = fetched["database"];
        EXPECT_FALSE(identity.empty());
    }
    auto server = this->server();
    Raw raw{*server};
    EXPECT_EQ(server->databaseIdentity("u"), identity);
    EXPECT_EQ(server->records("u", "Z").size(), 2u);
    EXPECT_EQ(server->subscriptionIDs("u"), std::vector<std::string>{"s"});
    EXPECT_EQ(server->longLivedOperationIDs("d"), std::vector<std::string>{"op"});
    // The token from before the restart is still accepted, and nothing changed after it.
    Json next = raw.fetch(zoneToken);
    EXPECT_EQ(errorCode(next), 0) << next.dump();
    EXPECT_TRUE(next["records"].empty());
    EXPECT_EQ(errorCode(raw("fetchDatabaseChanges", Json{{"token", dbToken}})), 0);
    // The deletion is still told to a reader from before it.
    Json all = raw("fetchZoneChanges", Json{{"zone", zoneID()}, {"token", nullptr}});
    // A fetch from no token returns the two live records, a and c.
    EXPECT_EQ(all["records"].size(), 2u);
    // A long-lived operation's reply came back with it.
    Json again = raw("runLongLived", Json{{"id", "op"}});
    EXPECT_EQ(errorCode(again), 0);
    EXPECT_EQ(again["saved"].size(), 1u);
    // A name PostgreSQL cannot hold whole is refused, never cut short onto "a".
    Json nul = raw.save(Json::array({record(std::string("a\0b", 3), "#999999")}));
    // The save fails with ServiceUnavailable, and the checks below show two records with a still
    // holding its first colour.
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
    // Device A talks to the first server and B to the second, both as user u.
    Raw a{*first, "A"}, b{*second, "B"};
    a.setUp();
    // B's pushes come through the second server even though the commit is made on the first.
    pushes.attach(*second, "B");

    // A pick through the first reaches the device served by the second.
    const auto sent = std::chrono::steady_clock::now();
    Json saved = a.save(Json::array({record("x", "#111111")}));
    ASSERT_EQ(errorCode(saved), 0) << saved.dump();
    ASSERT_TRUE(pushes.waitFor(1)) << "no push through the other server";
    // Time from sending the save to B's push, recorded as a test property and bounded at five
    // seconds.
    const double latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    RecordProperty("push_latency_ms", static_cast<int>(latency * 1000));
    EXPECT_LT(latency, 5.0);

    // ...and its fetch sees the pick.
    Json fetched = b.fetch();
    ASSERT_EQ(errorCode(fetched), 0) << fetched.dump();
    ASSERT_EQ(fetched["records"].size(), 1u);
    // Both servers report the same database identity.
    EXPECT_EQ(fetched["database"], saved["database"]);
    const std::string tag = saved["saved"][0]["tag"];

    // Each server acts on the other's newest state: a save on a tag the other
    // server replaced is refused, not written over.
    Json changed = b.save(Json::array({record("x", "#222222", tag)}));
    // A save on the current tag succeeds through the second server and returns a new tag.
    ASSERT_EQ(errorCode(changed), 0) << changed.dump();
    const std::string newer = changed["saved"][0]["tag"];
    EXPECT_NE(newer, tag);
    // A save through the first server on the old tag is refused, which shows it sees the second
    // server's write.
    EXPECT_EQ(itemCode(a.save(Json::array({record("x", "#333333", tag)}))), CKErrorServerRecordChanged);
    EXPECT_EQ(errorCode(a.save(Json::array({record("x", "#444444", newer)}))), 0);
    EXPECT_EQ(first->records("u", "Z").at(0).objectForKey("color"), Value(std::string("#444444")));

    // A fetch continuing from the other server's token reads what changed after it.
    Json later = b.fetch(fetched["token"]);
    ASSERT_EQ(errorCode(later), 0) << later.dump();
    // Only x changed after that token, so exactly one record comes back.
    EXPECT_EQ(later["records"].size(), 1u);

    // The writer's own device gets no push; a subscription alone pushes
    // nothing; a change pushes once per subscription.
    own.attach(*first, "A");
    // Counts from the current total, since B already received pushes above.
    const int before = pushes.now();
    a("modifySubscriptions", Json{{"save", Json::array({Json{{"id", "s2"}}})}});
    a.save(Json::array({record("y", "#555555")}));
    // With two subscriptions, one save gives B two pushes, while A, the writer, gets none.
    ASSERT_TRUE(pushes.waitFor(before + 2));
    EXPECT_EQ(own.now(), 0);
    EXPECT_EQ(second->subscriptionIDs("u").size(), 2u);
}

TEST_F(CloudPostgres, ConcurrentWritesThroughBothNeverLoseAChangeNorReuseATag) {
    auto first = server();
    auto second = server();
    Raw{*first, "A"}.setUp();
    // Each writer saves 40 times with two records per save.
    constexpr int kEach = 40;
    std::mutex mutex;
    std::vector<std::string> tags;
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};

    // Each save writes a record of its own plus shared; a failed reply counts as a failure and
    // adds no tags.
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
            // writing is read before the fetch, so the loop only ends after a fetch that began
            // once both writers had finished, or continues while moreComing is set.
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
    // Set only after both writers have joined, so the reader's final pass follows every write.
    writing = false;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    // Two records per save, 40 saves each, two writers: 160 tags.
    ASSERT_EQ(tags.size(), 4u * kEach);
    // Every tag must be distinct, including the 80 given to shared.
    EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()).size(), tags.size()) << "a change tag was reused";
    for (auto* server : {first.get(), second.get()}) {
        Json all = Raw{*server, "C"}.fetch();
        ASSERT_EQ(errorCode(all), 0);
        // 40 own records per writer plus shared: 81.
        EXPECT_EQ(all["records"].size(), 2u * kEach + 1) << "a change was lost";
    }
    EXPECT_EQ(seen.size(), 2u * kEach + 1) << "the reader skipped a change";
}

TEST_F(CloudPostgres, ALostConnectionAnswersServiceUnavailableAndRecovers) {
    PushCounter pushes;  // outlives the servers
    auto first = server();
    auto second = server();
    Raw a{*first, "A"};
    a.setUp();
    pushes.attach(*second, "B");
    ASSERT_EQ(errorCode(a.save(Json::array({record("x", "#111111")}))), 0);
    ASSERT_TRUE(pushes.waitFor(1));

    // Stops PostgreSQL while both servers are still running.
    ASSERT_TRUE(pg_->stopServer()) << pg_->error();
    // Both a save and a fetch fail with ServiceUnavailable and carry a retry-after hint.
    for (const Json& reply : {a.save(Json::array({record("lost", "#222222")})), a.fetch()}) {
        EXPECT_EQ(errorCode(reply), CKErrorServiceUnavailable) << reply.dump();
        EXPECT_TRUE(retryAfterSeconds(wire::decodeError(reply["error"])).has_value());
    }
    // Restarts the database; the next requests must succeed through the same CloudServer objects.
    ASSERT_TRUE(pg_->startServer()) << pg_->error();

    // Served again, with nothing of the refused save.
    Json fetched = a.fetch();
    ASSERT_EQ(errorCode(fetched), 0) << fetched.dump();
    // Only x: the save refused during the outage left nothing behind.
    ASSERT_EQ(fetched["records"].size(), 1u);
    EXPECT_EQ(fetched["records"][0]["id"]["name"], "x");
    // The other server listens again and its device hears of the next pick.
    ASSERT_EQ(errorCode(a.save(Json::array({record("y", "#333333")}))), 0);
    // A second push reaching B shows the second server receives commits again after the outage.
    EXPECT_TRUE(pushes.waitFor(2)) << "no push after the database came back";
    Raw b{*second, "B"};
    // Reading through the second server sees both x and y.
    EXPECT_EQ(b.fetch()["records"].size(), 2u);
}

TEST_F(CloudPostgres, AnUnreachableDatabaseFailsAtStart) {
    std::string bad = uri_;
    // Replaces everything from port= onward with a port and user that the test expects no database
    // to answer on.
    bad.replace(bad.find("port="), std::string::npos, "port=1&user=vexil");
    try {
        // Construction connects right away, so an unreachable database throws StorageError here
        // instead of on a first request.
        PostgresStorage storage(bad);
        FAIL() << "opened " << bad;
    } catch (const StorageError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot reach the PostgreSQL database"), std::string::npos) << e.what();
    }
}

}  // namespace
