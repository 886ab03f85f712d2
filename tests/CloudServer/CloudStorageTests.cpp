// The server's storage, identity, lost-token answers and limits, driven with
// raw requests as the daemon hands them over.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "CloudServer/Server.h"
#include "CloudServer/Storage.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/Dispatch.h"
#include "tests/CloudServer/RawRequests.h"

using namespace CloudKit;
using wire::Json;

namespace {

using namespace rawrequests;

TEST(CloudStorage, EverythingAcknowledgedSurvivesARestartAndTokensStayValid) {
    auto exec = Foundation::TestExecutor::install();
    const std::string path = Foundation::temporaryDirectory() + "/cloud.sqlite";
    Json zoneToken, dbToken;
    std::string identity;
    {
        CloudServer server(std::make_unique<SQLiteStorage>(path));
        Raw raw{server};
        raw("modifyZones", Json{{"save", Json::array({zoneID()})}});
        raw("modifySubscriptions", Json{{"save", Json::array({Json{{"id", "s"}, {"contentAvailable", true}}})}});
        Raw{server, "listener"}("registerForPushes", Json::object());
        raw.save(Json::array({record("a", "#111111"), record("b", "#222222")}));
        raw("modifyRecords", Json{{"delete", Json::array({record("b", "")["id"]})}});
        raw("modifyRecords", Json{{"policy", 2}, {"longLivedID", "op"}, {"save", Json::array({record("c", "#3")})}});
        Json fetched = raw.fetch();
        zoneToken = fetched["token"];
        dbToken = raw("fetchDatabaseChanges", Json{{"token", nullptr}})["token"];
        identity = fetched["database"];
        EXPECT_FALSE(identity.empty());
        // One writer: a second server on the same file is refused.
        EXPECT_THROW(SQLiteStorage second(path), StorageError);
    }
    CloudServer server(std::make_unique<SQLiteStorage>(path));
    Raw raw{server};
    EXPECT_EQ(server.databaseIdentity("u"), identity);
    EXPECT_EQ(server.records("u", "Z").size(), 2u);
    EXPECT_EQ(server.subscriptionIDs("u"), std::vector<std::string>{"s"});
    EXPECT_EQ(server.longLivedOperationIDs("d"), std::vector<std::string>{"op"});
    // Old tokens still read only what changed after them.
    Json next = raw.fetch(zoneToken);
    EXPECT_EQ(errorCode(next), 0);
    EXPECT_TRUE(next["records"].empty());
    // A device that only long-polls (it registered before the restart) is
    // told at its first poll, as the server cannot know what it may have
    // lost (the device's fetch finds out), once, then of the next change.
    EXPECT_EQ(server.takePushes("u", "listener", 0).size(), 1u);
    EXPECT_TRUE(server.takePushes("u", "listener", 0).empty());
    raw.save(Json::array({record("a", "#999999")}));
    EXPECT_EQ(server.takePushes("u", "listener", 0).size(), 1u);
    next = raw.fetch(zoneToken);
    ASSERT_EQ(next["records"].size(), 1u);
    EXPECT_EQ(next["records"][0]["fields"][0][1]["string"], "#999999");
    EXPECT_EQ(errorCode(raw("fetchDatabaseChanges", Json{{"token", dbToken}})), 0);
    // A fresh fetch gives the live records only, in change order.
    Json all = raw.fetch();
    ASSERT_EQ(all["records"].size(), 2u);
    EXPECT_EQ(all["records"][0]["id"]["name"], "c");
    EXPECT_TRUE(all["deleted"].empty());
}

// A storage that refuses to write while told to: nothing of the request is
// kept or served.
struct FailingStorage : CloudStorage {
    SQLiteStorage real{Foundation::temporaryDirectory() + "/cloud.sqlite"};
    bool fail = false;
    StorageSnapshot load() override { return real.load(); }
    void commit(const StorageBatch& batch) override {
        if (fail) throw StorageError("disk full");
        real.commit(batch);
    }
    std::string describe() const override { return "failing"; }
};

TEST(CloudStorage, AWriteThatFailsIsNotAcknowledgedNorServed) {
    auto exec = Foundation::TestExecutor::install();
    auto storage = std::make_unique<FailingStorage>();
    FailingStorage* s = storage.get();
    CloudServer server(std::move(storage));
    Raw raw{server};
    raw("modifyZones", Json{{"save", Json::array({zoneID()})}});
    s->fail = true;
    Json reply = raw.save(Json::array({record("a", "#111111")}));
    EXPECT_EQ(errorCode(reply), CKErrorServiceUnavailable);
    EXPECT_TRUE(reply["error"]["userInfo"].dump().find(CKErrorRetryAfterKey) != std::string::npos);
    EXPECT_TRUE(server.records("u", "Z").empty());
    s->fail = false;
    EXPECT_EQ(errorCode(raw.save(Json::array({record("a", "#111111")}))), 0);
    EXPECT_EQ(server.records("u", "Z").size(), 1u);
}

TEST(CloudStorage, TokensTheLogNoLongerReachesSayTheServerLostChanges) {
    auto exec = Foundation::TestExecutor::install();
    CloudServer server;
    Raw raw{server};
    raw("modifyZones", Json{{"save", Json::array({zoneID()})}});
    const Json acknowledged = raw.save(Json::array({record("a", "#1")}))["tokens"]["Z"];
    std::string token = raw.fetch()["token"];
    auto lost = [](const Json& reply) {
        return wire::decodeError(reply["error"]).userInfo[kServerLostChangesKey] == Foundation::Value(true);
    };
    // Ahead of the log (a server put back from an older copy).
    std::string ahead = token.substr(0, token.rfind(':', token.size() - 3)) + ":99:Z";
    Json reply = raw.fetch(ahead);
    EXPECT_EQ(errorCode(reply), CKErrorChangeTokenExpired);
    EXPECT_TRUE(lost(reply));
    // Another server's token.
    reply = raw.fetch("0000000000000000" + token.substr(token.find(':')));
    EXPECT_TRUE(lost(reply));
    // Expired by the server: the log still reaches it; nothing was lost.
    server.expireZoneTokens("u");
    reply = raw.fetch(token);
    EXPECT_EQ(errorCode(reply), CKErrorChangeTokenExpired);
    EXPECT_FALSE(lost(reply));
    // Nor is anything the device's last modify wrote: its full fetch goes on.
    reply = raw("fetchZoneChanges", Json{{"zone", zoneID()}, {"token", nullptr}, {"acknowledged", acknowledged}});
    EXPECT_EQ(errorCode(reply), 0) << reply.dump();
}

bool saysLost(const Json& reply) {
    return errorCode(reply) == CKErrorChangeTokenExpired &&
           wire::decodeError(reply["error"]).userInfo[kServerLostChangesKey] == Foundation::Value(true);
}

// A token as an earlier version wrote it: no commit after the change number.
std::string withoutCommit(std::string token) {
    const auto dot = token.find('.');
    const auto colon = token.find(':', dot);
    return token.erase(dot, colon - dot);
}

// The file put back from a copy made before the last changes, and changes
// made on it since: they took the numbers the devices' tokens name again.
TEST(CloudStorage, ACopyPutBackRefusesTheTokensOfWhatItForgotEvenOnceItsLogHasGrownPastThem) {
    auto exec = Foundation::TestExecutor::install();
    const std::string dir = Foundation::temporaryDirectory();
    const std::string path = dir + "/cloud.sqlite";
    std::string kept, keptDb, forgotten, forgottenDb, midBatch;
    Json keptAck, forgottenAck;
    {
        CloudServer server(std::make_unique<SQLiteStorage>(path));
        Raw raw{server};
        raw("modifyZones", Json{{"save", Json::array({zoneID()})}});
        // A modify's reply names, for each zone it wrote, the token a fetch
        // right after it gets.
        Json saved = raw.save(Json::array({record("a", "#1"), record("b", "#2")}));
        keptAck = saved["tokens"]["Z"];
        kept = raw.fetch()["token"];
        EXPECT_EQ(keptAck, kept) << saved.dump();
        EXPECT_EQ(saved["tokens"].size(), 1u) << saved.dump();
        keptDb = raw("fetchDatabaseChanges", Json{{"token", nullptr}})["token"];
    }
    std::filesystem::copy_file(path, dir + "/backup.sqlite");
    {
        CloudServer server(std::make_unique<SQLiteStorage>(path));
        Raw raw{server};
        raw.save(Json::array({record("c", "#3")}));
        forgottenAck = raw.save(Json::array({record("d", "#4")}))["tokens"]["Z"];
        forgotten = raw.fetch()["token"];
        forgottenDb = raw("fetchDatabaseChanges", Json{{"token", keptDb}})["token"];
        server.setBatchLimit(1);
        midBatch = raw.fetch(kept)["token"];  // after c, more coming
    }
    std::filesystem::remove(path);
    std::filesystem::rename(dir + "/backup.sqlite", path);
    CloudServer server(std::make_unique<SQLiteStorage>(path));
    Raw raw{server};
    // Numbers 3 and 4 again, for other changes (and more).
    raw.save(Json::array({record("e", "#5")}));
    raw.save(Json::array({record("f", "#6"), record("g", "#7")}));
    for (const auto& token : {forgotten, midBatch}) EXPECT_TRUE(saysLost(raw.fetch(token))) << token;
    EXPECT_TRUE(saysLost(raw("fetchDatabaseChanges", Json{{"token", forgottenDb}})));
    // So do the same tokens as an earlier version wrote them.
    EXPECT_TRUE(saysLost(raw.fetch(withoutCommit(forgotten))));
    // A device shows the token of its last acknowledged modify beside its
    // change token, which the copy may still hold: a forgotten one is
    // refused whatever the change token, from a full fetch too.
    auto fetchAcknowledged = [&](const Json& token, const Json& acknowledged) {
        return raw("fetchZoneChanges", Json{{"zone", zoneID()}, {"token", token}, {"acknowledged", acknowledged}});
    };
    for (const Json& token : {Json(kept), Json()}) {
        EXPECT_TRUE(saysLost(fetchAcknowledged(token, forgottenAck))) << token;
        EXPECT_EQ(errorCode(fetchAcknowledged(token, keptAck)), 0) << token;
    }
    EXPECT_TRUE(saysLost(fetchAcknowledged(kept, 7))) << "not a token";
    EXPECT_TRUE(saysLost(fetchAcknowledged(kept, keptDb))) << "the database's token";
    // What the copy still holds stays valid, and reads what came after it.
    Json after = raw.fetch(kept);
    EXPECT_EQ(errorCode(after), 0);
    EXPECT_EQ(after["records"].size(), 3u);
    EXPECT_EQ(errorCode(raw.fetch(after["token"])), 0);
    EXPECT_EQ(errorCode(raw("fetchDatabaseChanges", Json{{"token", keptDb}})), 0);
}

// Tokens an earlier version gave (no commit in them) on the file it wrote
// (no commits stored) still read only what changed after them.
TEST(CloudStorage, TokensOfAnEarlierVersionStillWork) {
    auto exec = Foundation::TestExecutor::install();
    const std::string path = Foundation::temporaryDirectory() + "/cloud.sqlite";
    std::string token, dbToken;
    {
        CloudServer server(std::make_unique<SQLiteStorage>(path));
        Raw raw{server};
        raw("modifyZones", Json{{"save", Json::array({zoneID()})}});
        raw.save(Json::array({record("a", "#1"), record("b", "#2")}));
        token = withoutCommit(raw.fetch()["token"]);
        dbToken = withoutCommit(raw("fetchDatabaseChanges", Json{{"token", nullptr}})["token"]);
    }
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "DROP TABLE commits", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    CloudServer server(std::make_unique<SQLiteStorage>(path));
    Raw raw{server};
    Json none = raw.fetch(token);
    EXPECT_EQ(errorCode(none), 0) << none.dump();
    EXPECT_TRUE(none["records"].empty());
    raw.save(Json::array({record("c", "#3")}));
    Json next = raw.fetch(token);
    ASSERT_EQ(errorCode(next), 0);
    ASSERT_EQ(next["records"].size(), 1u);
    EXPECT_EQ(next["records"][0]["id"]["name"], "c");
    EXPECT_EQ(errorCode(raw.fetch(next["token"])), 0);
    Json db = raw("fetchDatabaseChanges", Json{{"token", dbToken}});
    EXPECT_EQ(errorCode(db), 0);
    EXPECT_EQ(db["changed"].size(), 1u);
}

TEST(CloudStorage, ATagOfARecordTheServerLostSavesItAgainButADeletionStands) {
    auto exec = Foundation::TestExecutor::install();
    CloudServer server;
    Raw raw{server};
    raw("modifyZones", Json{{"save", Json::array({zoneID()})}});
    Json first = raw.save(Json::array({record("lost", "#1", "7f")}), 0);
    EXPECT_EQ(errorCode(first), 0) << first.dump();
    EXPECT_EQ(server.records("u", "Z").size(), 1u);
    raw("modifyRecords", Json{{"delete", Json::array({record("lost", "")["id"]})}});
    Json reply = raw.save(Json::array({record("lost", "#1", "7f")}), 0);
    EXPECT_EQ(itemCode(reply), CKErrorUnknownItem);
}

TEST(CloudLimits, RatesAndQuotasAreAnsweredWithErrorsTheClientRetries) {
    auto exec = Foundation::TestExecutor::install();
    CloudServer server;
    CloudServer::Limits limits;
    limits.zonesPerUser = 2;
    limits.recordsPerZone = 3;
    limits.longLivedPerDevice = 1;
    limits.longLivedLifetime = 60;
    limits.requestLogLimit = 5;
    server.setLimits(limits);
    Raw raw{server};
    raw("modifyZones", Json{{"save", Json::array({zoneID(), zoneID("Y")})}});
    EXPECT_EQ(errorCode(raw("modifyZones", Json{{"save", Json::array({zoneID("X")})}})), CKErrorQuotaExceeded);

    // Three names per zone, tombstones included; saving a known one is fine.
    raw.save(Json::array({record("a", "#1"), record("b", "#2")}));
    raw("modifyRecords", Json{{"delete", Json::array({record("b", "")["id"]})}});
    Json reply = raw.save(Json::array({record("c", "#3"), record("d", "#4")}));
    EXPECT_EQ(itemCode(reply), CKErrorQuotaExceeded);
    EXPECT_EQ(server.records("u", "Z").size(), 2u);
    EXPECT_EQ(errorCode(raw.save(Json::array({record("a", "#5")}))), 0);

    // One unfinished long-lived operation per device, forgotten after its lifetime.
    auto longLived = [&](const std::string& id) {
        return raw("modifyRecords",
                   Json{{"policy", 2}, {"longLivedID", id}, {"save", Json::array({record("a", "#6")})}});
    };
    EXPECT_EQ(errorCode(longLived("op1")), 0);
    EXPECT_EQ(errorCode(longLived("op2")), CKErrorQuotaExceeded);
    exec->advance(61);
    EXPECT_EQ(errorCode(longLived("op2")), 0);
    EXPECT_EQ(server.longLivedOperationIDs("d"), std::vector<std::string>{"op2"});
    EXPECT_LE(server.requestLog().size(), 5u);

    // A device over its rate gets the retry-after error; another device does not.
    limits.requestsPerSecond = 1;
    limits.requestBurst = 3;
    server.setLimits(limits);
    long limited = 0;
    for (int i = 0; i < 10; ++i)
        if (errorCode(raw("accountStatus", Json::object())) == CKErrorRequestRateLimited) ++limited;
    EXPECT_GE(limited, 6);
    Raw other{server, "e"};
    EXPECT_EQ(errorCode(other("accountStatus", Json::object())), 0);
    Json rated = raw("accountStatus", Json::object());
    ASSERT_EQ(errorCode(rated), CKErrorRequestRateLimited);
    EXPECT_TRUE(wire::decodeError(rated["error"]).userInfo.contains(CKErrorRetryAfterKey));
}

TEST(CloudLimits, DeepValuesAreRefusedWithoutRecursingWithoutBound) {
    std::string deep(100000, '[');
    EXPECT_FALSE(wire::jsonDepthWithin(deep));
    EXPECT_TRUE(wire::parseBounded(deep).is_discarded());
    EXPECT_TRUE(wire::jsonDepthWithin(
        R"({"a": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));
    EXPECT_TRUE(wire::parseBounded("not json").is_discarded());

    // A value deeper than values may be, in JSON shallow enough to parse.
    Json value{{"int", 1}};
    for (std::size_t i = 0; i < wire::kMaxValueDepth + 2; ++i) value = Json{{"list", Json::array({value})}};
    EXPECT_THROW(wire::decodeValue(value), wire::MalformedError);
    Value nested = std::int64_t{1};
    for (std::size_t i = 0; i < wire::kMaxValueDepth + 2; ++i) nested = Foundation::Array{nested};
    EXPECT_THROW(wire::encodeValue(nested), wire::UnsendableError);

    auto exec = Foundation::TestExecutor::install();
    CloudServer server;
    Raw raw{server};
    raw("modifyZones", Json{{"save", Json::array({zoneID()})}});
    Json r = record("a", "#1");
    r["fields"] = Json::array({Json::array({"color", value})});
    EXPECT_EQ(errorCode(raw.save(Json::array({r}))), CKErrorInvalidArguments);
    EXPECT_EQ(errorCode(raw.save(Json::array({record("a", "#1")}))), 0);
}

}  // namespace

// The daemon's long poll waits in the server without a thread: its callback
// ends it exactly once, with the pushes or empty-handed.
TEST(CloudServerPolls, AWaitWithoutAThreadEndsOnceWithItsPushesOrEmpty) {
    auto exec = Foundation::TestExecutor::install();
    CloudServer server;
    Raw writer{server, "w"};
    writer("modifyZones", Json{{"save", Json::array({zoneID()})}});
    writer("modifySubscriptions", Json{{"save", Json::array({Json{{"id", "s"}}})}});
    int colour = 0;
    auto change = [&] { writer.save(Json::array({record("r", "#" + std::to_string(++colour))})); };
    // Every wait's endings: the number of pushes each time it was called.
    std::vector<std::vector<std::size_t>> ends;
    auto wait = [&](const std::string& device) {
        ends.emplace_back();
        std::size_t index = ends.size() - 1;
        return server.waitForPushes(
            "u", device, [&ends, index](std::vector<Dictionary> pushes) { ends[index].push_back(pushes.size()); });
    };
    using Ends = std::vector<std::size_t>;

    // A change after the wait began ends it with the push; the poll registered
    // the device, and the writer hears nothing of its own change.
    auto first = wait("a");
    wait("w");
    change();
    EXPECT_EQ(ends[0], Ends{1});
    EXPECT_EQ(ends[1], Ends{});
    server.endPushWait(first);  // ended already: nothing more
    EXPECT_EQ(ends[0], Ends{1});
    EXPECT_EQ(server.pushesDelivered("a"), 1u);

    // A push that came between two polls is answered within the call.
    change();
    wait("a");
    EXPECT_EQ(ends[2], Ends{1});

    // A newer poll of the device ends the older one empty-handed, whether
    // it waits without a thread or blocks; the newest takes the next push.
    wait("a");
    wait("a");
    EXPECT_EQ(ends[3], Ends{0});
    EXPECT_TRUE(server.takePushes("u", "a", 0).empty());
    EXPECT_EQ(ends[4], Ends{0});

    // Its time up, a wait ends empty; a change meanwhile waits for the next poll.
    auto timedOut = wait("a");
    server.endPushWait(timedOut);
    server.endPushWait(timedOut);
    EXPECT_EQ(ends[5], Ends{0});
    change();
    wait("a");
    EXPECT_EQ(ends[6], Ends{1});

    // Held pushes reach a waiting poll when they are released.
    server.holdPushes();
    wait("a");
    change();
    EXPECT_EQ(ends[7], Ends{});
    server.releasePushes();
    EXPECT_EQ(ends[7], Ends{1});

    // Another user's poll with this device id is refused at once.
    ends.emplace_back();
    server.waitForPushes("someone else", "a", [&](std::vector<Dictionary> p) { ends[8].push_back(p.size()); });
    EXPECT_EQ(ends[8], Ends{0});

    // Stopping ends every wait, and any that comes later at once.
    wait("a");
    wait("b");
    server.stopWaiting();
    EXPECT_EQ(ends[9], Ends{0});
    EXPECT_EQ(ends[10], Ends{0});
    wait("a");
    EXPECT_EQ(ends[11], Ends{0});
}
