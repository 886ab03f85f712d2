/*
 * Exercises the simulated CloudKit stack end to end. Each CloudFixture test creates device
 * containers and drives operations through fixture helpers such as createZones, modify and
 * fetchZone, then checks the operation's results and the server's stored records. Queued
 * operations and callbacks only run when exec->drain() is called, so callback-based checks drain
 * before they assert. The server object is also where faults are set up: batch limits, expired
 * tokens, injected errors, offline devices, held pushes and dropped replies. One plain TEST
 * archives a token and sends malformed raw requests to a standalone CloudServer without the
 * fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/CloudKit/CloudFixture.h"
#include "Platform/CloudKit/Wire.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/KeyedArchiver.h"

using namespace cloudtest;

namespace {

// Collects record names in input order, so a test can compare a whole fetch or save result,
// including its order, with a single vector equality.
std::vector<std::string> names(const std::vector<CKRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.recordID().recordName);
    return out;
}

// Same as the overload above, for deletion lists that carry only IDs.
std::vector<std::string> names(const std::vector<CKRecordID>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) out.push_back(id.recordName);
    return out;
}

}  // namespace

// --- change logs and tokens ---------------------------------------------------------

TEST_F(CloudFixture, ZoneFetchGivesLiveRecordsThenChangesSinceTheToken) {
    auto a = device("A");
    ASSERT_FALSE(createZones(a, {"ZNLColorItemsZone"}));
    ASSERT_FALSE(
        modify(a, {colourRecord("c1", "#111111"), colourRecord("c2", "#222222"), colourRecord("c3", "#333333")}).error);
    // Deleting c2 before the first fetch shows that a token-less fetch leaves it out entirely
    // instead of reporting it as deleted.
    ASSERT_FALSE(modify(a, {}, {CKRecordID("c2", CKRecordZoneID("ZNLColorItemsZone"))}).error);

    // A null token reads the zone from the start, and the token it returns marks where later
    // fetches continue.
    auto first = fetchZone(a, "ZNLColorItemsZone", nullptr);
    ASSERT_TRUE(first.completed);
    EXPECT_FALSE(first.error);
    EXPECT_EQ(names(first.records), (std::vector<std::string>{"c1", "c3"}));
    EXPECT_TRUE(first.deleted.empty());  // no token: live records only

    CKRecord changed = colourRecord("c1", "#abcdef");
    ASSERT_FALSE(modify(a, {changed}, {CKRecordID("c3", CKRecordZoneID("ZNLColorItemsZone"))}).error);
    // From first.token only later changes appear: c1 with its new value and c3 as a deletion,
    // while the older deletion of c2 is not repeated.
    auto second = fetchZone(a, "ZNLColorItemsZone", first.token);
    EXPECT_EQ(names(second.records), (std::vector<std::string>{"c1"}));
    EXPECT_EQ(second.records[0].objectForKey("color"), Value("#abcdef"));
    EXPECT_EQ(names(second.deleted), (std::vector<std::string>{"c3"}));

    // Nothing was written after second.token, so an empty result shows that the token moved past
    // the last change.
    auto third = fetchZone(a, "ZNLColorItemsZone", second.token);
    EXPECT_TRUE(third.records.empty());
    EXPECT_TRUE(third.deleted.empty());
}

TEST_F(CloudFixture, BatchesCarryMoreComingAndResumeWhereTheyStopped) {
    // With at most two records per batch, five records need three batches: 2 + 2 + 1.
    server->setBatchLimit(2);
    auto a = device("A");
    ASSERT_FALSE(createZones(a, {"ZNLColorItemsZone"}));
    std::vector<CKRecord> five;
    for (int i = 0; i < 5; ++i) five.push_back(colourRecord("c" + std::to_string(i), "#000000"));
    ASSERT_FALSE(modify(a, five).error);

    // fetchAll keeps fetching inside one operation until the server stops reporting more coming.
    auto all = fetchZone(a, "ZNLColorItemsZone", nullptr, /*fetchAll*/ true);
    EXPECT_EQ(all.records.size(), 5u);
    EXPECT_EQ(all.tokenUpdates, 2);  // after the first two batches of three

    // Without fetchAllChanges each operation brings one batch.
    CKServerChangeTokenPtr token;
    std::vector<std::string> seen;
    // Three one-batch fetches, each continuing from the previous token, must cover all five
    // records in order with no repeats: 2, then 2, then 1.
    for (int i = 0; i < 3; ++i) {
        auto part = fetchZone(a, "ZNLColorItemsZone", token, /*fetchAll*/ false);
        for (const auto& n : names(part.records)) seen.push_back(n);
        token = part.token;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4"}));
}

TEST_F(CloudFixture, ExpiredAndForeignTokensFailWithChangeTokenExpired) {
    auto a = device("A");
    ASSERT_FALSE(createZones(a, {"ZNLColorItemsZone", "ZNLColorFoldersZone"}));
    ASSERT_FALSE(modify(a, {colourRecord("c1", "#111111")}).error);
    auto items = fetchZone(a, "ZNLColorItemsZone", nullptr);
    auto folders = fetchZone(a, "ZNLColorFoldersZone", nullptr);

    // Another zone's token, an unreadable one.
    EXPECT_EQ(fetchZone(a, "ZNLColorItemsZone", folders.token).error->code, CKErrorChangeTokenExpired);
    // A token that does not parse fails with the same code as one from another zone, so refetching
    // from a null token, shown below, recovers from both.
    EXPECT_EQ(fetchZone(a, "ZNLColorItemsZone", std::make_shared<CKServerChangeToken>("junk")).error->code,
              CKErrorChangeTokenExpired);

    // Expiry is per user and per zone: only the items zone's tokens stop working, and the folders
    // check below confirms this.
    server->expireZoneTokens("user", "ZNLColorItemsZone");
    EXPECT_EQ(fetchZone(a, "ZNLColorItemsZone", items.token).error->code, CKErrorChangeTokenExpired);
    EXPECT_FALSE(fetchZone(a, "ZNLColorFoldersZone", folders.token).error);  // other zone untouched
    // After expiry a fetch from a null token starts over, and the new token it returns is accepted
    // again.
    auto fresh = fetchZone(a, "ZNLColorItemsZone", nullptr);
    EXPECT_EQ(fresh.records.size(), 1u);
    EXPECT_FALSE(fetchZone(a, "ZNLColorItemsZone", fresh.token).error);

    // An unknown zone fails with ZoneNotFound, not a token error, even when no token is passed.
    EXPECT_EQ(fetchZone(a, "NoSuchZone", nullptr).error->code, CKErrorZoneNotFound);
}

TEST_F(CloudFixture, DatabaseLogListsChangedZonesAndExpires) {
    auto a = device("A");
    // Runs one database-changes operation and returns the changed zone names, the new token and
    // any error; drain() is what executes the queued operation, so the captured locals are filled
    // before the tuple is built.
    auto fetchDb = [&](CKServerChangeTokenPtr token) {
        auto op = std::make_shared<CKFetchDatabaseChangesOperation>(token);
        std::vector<std::string> changed;
        CKServerChangeTokenPtr newToken;
        OptionalError error;
        op->recordZoneWithIDChangedBlock = [&](const CKRecordZoneID& z) { changed.push_back(z.zoneName); };
        op->fetchDatabaseChangesCompletionBlock = [&](const CKServerChangeTokenPtr& t, bool, const OptionalError& e) {
            newToken = t;
            error = e;
        };
        a->privateCloudDatabase()->add(op);
        exec->drain();
        return std::make_tuple(changed, newToken, error);
    };
    ASSERT_FALSE(createZones(a, {"ZNLColorFoldersZone", "ZNLColorItemsZone"}));
    // From no token every existing zone is listed, here both created zones.
    auto [all, token, err] = fetchDb(nullptr);
    EXPECT_FALSE(err);
    EXPECT_EQ(all.size(), 2u);
    ASSERT_FALSE(modify(a, {colourRecord("c1", "#111111")}).error);
    // Saving into the items zone lists only that zone since the previous token, because the
    // folders zone did not change.
    auto [changed, token2, err2] = fetchDb(token);
    EXPECT_EQ(changed, (std::vector<std::string>{"ZNLColorItemsZone"}));
    // Expiring the user's database tokens makes token2 fail; the zone list and token returned on
    // that path are not checked.
    server->expireDatabaseTokens("user");
    auto [none, token3, err3] = fetchDb(token2);
    ASSERT_TRUE(err3);
    EXPECT_EQ(err3->code, CKErrorChangeTokenExpired);
}

// --- modify requests ----------------------------------------------------------------

TEST_F(CloudFixture, ModifyLimitAndAtomicityApplyNothingOnFailure) {
    auto a = device("A");
    ASSERT_FALSE(createZones(a, {"ZNLColorItemsZone"}));
    std::vector<CKRecord> many;
    // 401 records, one more than the per-request limit checked next.
    for (int i = 0; i < 401; ++i) many.push_back(colourRecord("c" + std::to_string(i), "#000000"));
    auto tooMany = modify(a, many);
    ASSERT_TRUE(tooMany.error);
    EXPECT_EQ(tooMany.error->code, CKErrorLimitExceeded);
    // Dropping one leaves exactly 400, the largest batch the server accepts.
    many.pop_back();
    EXPECT_FALSE(modify(a, many).error);  // 400 is allowed
    EXPECT_EQ(server->records("user", "ZNLColorItemsZone").size(), 400u);

    // A record in a zone that was never created, so one item of an otherwise valid request fails.
    CKRecord stray("ZNLColorItem", CKRecordID("x", CKRecordZoneID("MissingZone")));
    // With the default atomic push, one bad record fails the whole request: the bad item gets its
    // own error, the good one gets BatchRequestFailed, and nothing is stored.
    auto atomic = modify(a, {colourRecord("new1", "#123456"), stray});
    ASSERT_TRUE(atomic.error);
    EXPECT_EQ(atomic.error->code, CKErrorPartialFailure);
    auto items = partialErrors(*atomic.error);
    EXPECT_EQ(items.at(stray.recordID()).code, CKErrorZoneNotFound);
    EXPECT_EQ(items.at(colourRecord("new1", "").recordID()).code, CKErrorBatchRequestFailed);
    EXPECT_FALSE(server->record("user", colourRecord("new1", "").recordID()));

    // Non-atomic: the good record is saved, and only the stray record appears in the partial
    // errors.
    auto loose = modify(a, {colourRecord("new1", "#123456"), stray}, {}, CKSavePolicy::changedKeys, /*atomic*/ false);
    ASSERT_TRUE(loose.error);
    EXPECT_EQ(partialErrors(*loose.error).size(), 1u);
    EXPECT_EQ(names(loose.saved), (std::vector<std::string>{"new1"}));
    EXPECT_TRUE(server->record("user", colourRecord("new1", "").recordID()));
}

// A record the client cannot write (text that is not UTF-8) is refused alone,
// as the server refuses a bad record: the rest goes unless the push is atomic.
TEST_F(CloudFixture, ARecordThatCannotBeWrittenIsRefusedAlone) {
    auto a = device("A");
    ASSERT_FALSE(createZones(a, {"ZNLColorItemsZone"}));
    ASSERT_FALSE(modify(a, {colourRecord("old", "#000000")}).error);
    CKRecord bad = colourRecord("bad", "#111111");
    // A string field the client cannot encode makes this record unsendable.
    bad.setObject("colorName", std::string("red \xc0\xaf"));
    // A deletion ID whose name cannot be encoded either, so deletions are checked the same way as
    // saves.
    const CKRecordID badID("gone \xff", CKRecordZoneID("ZNLColorItemsZone"));
    const CKRecordID old = colourRecord("old", "").recordID();

    // An atomic push containing an unwritable record fails as a whole with InvalidArguments rather
    // than PartialFailure, and neither the save of c1 nor the deletion of old takes place.
    auto atomic = modify(a, {colourRecord("c1", "#222222"), bad}, {old});
    ASSERT_TRUE(atomic.error);
    EXPECT_EQ(atomic.error->code, CKErrorInvalidArguments);
    EXPECT_FALSE(server->record("user", colourRecord("c1", "").recordID()));
    EXPECT_TRUE(server->record("user", old));

    // Non-atomic: the two unwritable items are reported one by one, while c1, c2 and the deletion
    // of old still go through.
    auto loose = modify(a, {colourRecord("c1", "#222222"), bad, colourRecord("c2", "#333333")}, {badID, old},
                        CKSavePolicy::changedKeys, /*atomic*/ false);
    ASSERT_TRUE(loose.error);
    EXPECT_EQ(loose.error->code, CKErrorPartialFailure);
    auto items = partialErrors(*loose.error);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items.at(bad.recordID()).code, CKErrorInvalidArguments);
    EXPECT_EQ(items.at(badID).code, CKErrorInvalidArguments);
    EXPECT_EQ(names(loose.saved), (std::vector<std::string>{"c1", "c2"}));
    ASSERT_EQ(loose.deleted.size(), 1u);
    EXPECT_FALSE(server->record("user", old));
    EXPECT_FALSE(server->record("user", bad.recordID()));

    // Nothing left to send: no request at all.
    const std::size_t requests = server->requestCount("modifyRecords");
    // Its only item is refused on the client, so the operation reports that item's error and sends
    // no request.
    auto none = modify(a, {bad}, {}, CKSavePolicy::changedKeys, /*atomic*/ false);
    ASSERT_TRUE(none.error);
    EXPECT_EQ(partialErrors(*none.error).at(bad.recordID()).code, CKErrorInvalidArguments);
    EXPECT_EQ(server->requestCount("modifyRecords"), requests);
}

TEST_F(CloudFixture, SavePoliciesDecideBetweenLastWriterAndVersionCheck) {
    auto a = device("A");
    ASSERT_FALSE(createZones(a, {"ZNLColorItemsZone"}));
    CKRecord r = colourRecord("c1", "#111111");
    r.setObject("colorName", "Sky");
    auto first = modify(a, {r});
    ASSERT_FALSE(first.error);
    // The saved copy carries the server's change tag, which the stale-tag check below relies on.
    ASSERT_TRUE(first.saved[0].recordChangeTag());

    // changedKeys: only the changed keys are written; a key set to no value is removed.
    CKRecord partial("ZNLColorItem", r.recordID());
    partial.setObject("colorName", Value());
    ASSERT_FALSE(modify(a, {partial}).error);
    // color survives because changedKeys writes only the keys set on partial.
    auto stored = server->record("user", r.recordID());
    EXPECT_EQ(stored->objectForKey("color"), Value("#111111"));
    EXPECT_TRUE(stored->objectForKey("colorName").isNull());

    // ifServerRecordUnchanged: a stale tag or a new record over an existing one conflicts.
    auto stale = modify(a, {first.saved[0]}, {}, CKSavePolicy::ifServerRecordUnchanged, false);
    ASSERT_TRUE(stale.error);
    EXPECT_EQ(partialErrors(*stale.error).begin()->second.code, CKErrorServerRecordChanged);
    // The server's current copy carries its current tag, so the same policy accepts an edit of it.
    auto current = *server->record("user", r.recordID());
    current.setObject("color", "#222222");
    EXPECT_FALSE(modify(a, {current}, {}, CKSavePolicy::ifServerRecordUnchanged).error);

    // allKeys replaces the record.
    CKRecord whole("ZNLColorItem", r.recordID());
    whole.setObject("order", 3);
    ASSERT_FALSE(modify(a, {whole}, {}, CKSavePolicy::allKeys).error);
    EXPECT_EQ(server->record("user", r.recordID())->allKeys(), (std::vector<std::string>{"order"}));
}

// --- values on the wire ----------------------------------------------------------------

TEST_F(CloudFixture, EveryFieldKindSurvivesTheRoundTrip) {
    auto a = device("A");
    ASSERT_FALSE(createZones(a, {"ZNLColorItemsZone"}));
    std::string assetPath = Foundation::temporaryDirectory() + "/asset.bin";
    {
        std::ofstream out(assetPath, std::ios::binary);
        // Streaming a C string stops at the first NUL, so the file holds just "bytes", which is
        // what the content check below expects.
        out << "bytes\0more";
    }
    CKRecord r = colourRecord("c1", "#111111");
    r.setObject("flag", true);
    r.setObject("count", 42);
    r.setObject("ratio", 0.25);
    // NaN never compares equal, which is why it is checked with isnan below instead of EXPECT_EQ.
    r.setObject("odd", std::nan(""));
    r.setObject("when", Foundation::Date{1'700'000'123.5});
    r.setObject("blob", Foundation::Data{0, 1, 2, 255});
    r.setObject("list", Foundation::Array{Value(1), Value("two")});
    r.setObject("owner", CKReference::make(CKRecordID("f1", CKRecordZoneID("ZNLColorFoldersZone"))));
    r.setObject("photo", CKAsset::make(assetPath));
    ASSERT_FALSE(modify(a, {r}).error);

    // A second device reads the record, so every value comes back through the server and not from
    // A's own objects.
    auto back = fetchZone(device("B"), "ZNLColorItemsZone", nullptr).records.at(0);
    EXPECT_EQ(back.objectForKey("flag"), Value(1));  // Booleans are numbers
    EXPECT_EQ(back.objectForKey("count"), Value(42));
    EXPECT_EQ(back.objectForKey("ratio"), Value(0.25));
    EXPECT_TRUE(std::isnan(back.objectForKey("odd").asDouble()));
    EXPECT_EQ(back.objectForKey("when"), Value(Foundation::Date{1'700'000'123.5}));
    EXPECT_EQ(back.objectForKey("blob"), Value(Foundation::Data{0, 1, 2, 255}));
    EXPECT_TRUE(fieldValuesEqual(back.objectForKey("list"), Value(Foundation::Array{Value(1), Value("two")})));
    auto ref = CKReference::from(back.objectForKey("owner"));
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->recordID(), CKRecordID("f1", CKRecordZoneID("ZNLColorFoldersZone")));
    auto asset = CKAsset::from(back.objectForKey("photo"));
    ASSERT_TRUE(asset);
    std::ifstream in(asset->fileURL(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "bytes");
    EXPECT_NE(asset->fileURL(), assetPath);  // a local copy of the server's bytes

    // An asset whose file is gone cannot be sent.
    CKRecord missing = colourRecord("c2", "#000000");
    missing.setObject("photo", CKAsset::make(assetPath + ".gone"));
    EXPECT_EQ(modify(a, {missing}).error->code, CKErrorAssetFileNotFound);
}

TEST(CloudKitValues, ChangeTokensArchiveAndMalformedRequestsAreRejected) {
    // Called before archiving so that the token class can be encoded and decoded by the keyed
    // archiver.
    CKServerChangeToken::registerCoding();
    auto token = std::make_shared<CKServerChangeToken>("abc:z:1:2:Zone");
    // Round-trips the token through the keyed archiver as a generic Object value, then compares it
    // with the original.
    auto data = Foundation::KeyedArchiver::archivedData(Value(std::shared_ptr<Foundation::Object>(token)));
    ASSERT_TRUE(data);
    auto back = Foundation::KeyedUnarchiver::unarchivedObject<CKServerChangeToken>(*data);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *token);

    // A standalone server driven through handle() with raw JSON, so the server's own validation is
    // tested without the client's checks.
    CloudServer server;
    // A save entry that has only a type field is malformed and is refused with InvalidArguments.
    auto reply =
        server.handle("u", "d", "modifyRecords", wire::Json{{"save", wire::Json::array({wire::Json{{"type", 3}}})}});
    EXPECT_EQ(reply["error"]["code"], CKErrorInvalidArguments);
    reply = server.handle("u", "d", "noSuchMethod", wire::Json::object());
    EXPECT_EQ(reply["error"]["code"], CKErrorServerRejectedRequest);
    // Device d was first used by user u above, so a request from another user on that device is
    // refused.
    reply = server.handle("other", "d", "accountStatus", wire::Json::object());
    EXPECT_EQ(reply["error"]["code"], CKErrorPermissionFailure);  // the device is the first user's
}

// --- devices, faults and pushes ------------------------------------------------------------

TEST_F(CloudFixture, FaultHooksFailRequestsBeforeAnythingIsApplied) {
    auto a = device("A");
    ASSERT_FALSE(createZones(a, {"ZNLColorItemsZone"}));
    // The injected fault fails the next two modifyRecords requests with a 2.5 second retry-after,
    // before they touch any data.
    server->injectError({"modifyRecords", CKErrorRequestRateLimited, 2.5, 2});
    for (int i = 0; i < 2; ++i) {
        auto r = modify(a, {colourRecord("c1", "#111111")});
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code, CKErrorRequestRateLimited);
        EXPECT_EQ(retryAfterSeconds(*r.error), 2.5);
    }
    EXPECT_FALSE(server->record("user", colourRecord("c1", "").recordID()));
    EXPECT_FALSE(modify(a, {colourRecord("c1", "#111111")}).error);  // used up

    // Offline applies to device A only and fails requests with NetworkUnavailable; it is switched
    // back before the account check.
    server->setOffline("A", true);
    EXPECT_EQ(modify(a, {colourRecord("c2", "#111111")}).error->code, CKErrorNetworkUnavailable);
    server->setOffline("A", false);

    server->setAccountStatus("A", CKAccountStatus::noAccount);
    CKAccountStatus status = CKAccountStatus::available;
    bool onCloudQueue = false;
    // The callback keeps the status and checks that it runs on the container's cloud queue and not
    // on the main thread; it runs only once drain() executes the queued work.
    a->accountStatus([&](CKAccountStatus s, const OptionalError&) {
        status = s;
        onCloudQueue = a->cloudQueue()->isCurrent() && !Foundation::DispatchQueue::isMainThread();
    });
    exec->drain();
    EXPECT_EQ(status, CKAccountStatus::noAccount);
    EXPECT_TRUE(onCloudQueue);
    // With no account, saving fails with NotAuthenticated.
    EXPECT_EQ(modify(a, {colourRecord("c2", "#111111")}).error->code, CKErrorNotAuthenticated);
}

TEST_F(CloudFixture, PushesReachOtherDevicesOfTheUserOnce) {
    // S belongs to another user, while A, B and C share the default user.
    auto a = device("A"), b = device("B"), c = device("C"), stranger = device("S", "someone-else");
    std::map<std::string, std::vector<std::string>> received;
    for (auto& [name, container] : std::vector<std::pair<std::string, std::shared_ptr<CKContainer>>>{
             {"A", a}, {"B", b}, {"C", c}, {"S", stranger}}) {
        // Each device's handler records which subscription woke it, or ? when the dictionary does
        // not parse as a notification, and checks that it runs on the main thread.
        container->registerForRemoteNotifications([&received, name = name](const Dictionary& info) {
            EXPECT_TRUE(Foundation::DispatchQueue::isMainThread());
            auto n = CKNotification::fromRemoteNotificationDictionary(info);
            received[name].push_back(n ? n->subscriptionID : "?");
        });
    }
    // Drains so that all registrations are in place before any commit.
    exec->drain();
    ASSERT_FALSE(createZones(a, {"ZNLColorItemsZone"}));  // no subscription yet: no push
    // A database subscription saved from A; commits only push once it exists.
    auto sub = std::make_shared<CKModifySubscriptionsOperation>(
        std::vector<CKDatabaseSubscription>{CKDatabaseSubscription("private_changes")}, std::vector<std::string>{});
    a->privateCloudDatabase()->add(sub);
    exec->drain();
    EXPECT_TRUE(received.empty());

    ASSERT_FALSE(modify(a, {colourRecord("c1", "#111111")}).error);
    EXPECT_EQ(received["B"], (std::vector<std::string>{"private_changes"}));
    EXPECT_EQ(received["C"].size(), 1u);
    EXPECT_TRUE(received["A"].empty());  // not the writer
    EXPECT_TRUE(received["S"].empty());  // not another user

    // Held: nothing goes out; two commits coalesce into one push.
    received.clear();
    // Held pushes wait on the server, and C is also offline, so its push must wait until C comes
    // back.
    server->holdPushes();
    server->setOffline("C", true);
    ASSERT_FALSE(modify(a, {colourRecord("c2", "#111111")}).error);
    ASSERT_FALSE(modify(a, {colourRecord("c3", "#111111")}).error);
    EXPECT_TRUE(received.empty());
    // The two commits coalesce, so B gets a single push after release.
    server->releasePushes();
    exec->drain();
    EXPECT_EQ(received["B"].size(), 1u);
    EXPECT_TRUE(received["C"].empty());  // offline
    // Bringing C back online delivers its pending push.
    server->setOffline("C", false);
    exec->drain();
    EXPECT_EQ(received["C"].size(), 1u);
    // A request that changes nothing pushes nothing.
    received.clear();
    // Creating an existing zone again changes nothing, so no push follows.
    ASSERT_FALSE(createZones(a, {"ZNLColorItemsZone"}));
    EXPECT_TRUE(received.empty());
}

TEST_F(CloudFixture, LongLivedOperationsOutliveALostReply) {
    auto a = device("A");
    ASSERT_FALSE(createZones(a, {"ZNLColorItemsZone"}));
    // The next modifyRecords reply is lost after the server has applied the request, so the
    // completion block never fires.
    server->dropReplies("modifyRecords", 1);
    auto op = std::make_shared<CKModifyRecordsOperation>(std::vector<CKRecord>{colourRecord("c1", "#111111")},
                                                         std::vector<CKRecordID>{});
    // longLived keeps the operation on record so that a later container for the same device can
    // find and resume it.
    op->configuration.longLived = true;
    bool called = false;
    op->modifyRecordsCompletionBlock = [&](const auto&, const auto&, const auto&) { called = true; };
    a->privateCloudDatabase()->add(op);
    exec->drain();
    EXPECT_FALSE(called);
    EXPECT_TRUE(server->record("user", colourRecord("c1", "").recordID()));  // it ran

    // The next launch finds it, and running it again gives the remembered reply.
    auto relaunched = device("A");
    std::vector<std::string> ids;
    relaunched->fetchAllLongLivedOperationIDs(
        [&](auto& list, auto&) { ids = list.value_or(std::vector<std::string>{}); });
    exec->drain();
    ASSERT_EQ(ids, (std::vector<std::string>{op->operationID()}));
    std::shared_ptr<CKOperation> resumed;
    relaunched->fetchLongLivedOperation(ids[0], [&](std::shared_ptr<CKOperation> o, auto&) { resumed = o; });
    exec->drain();
    auto modifyOp = std::dynamic_pointer_cast<CKModifyRecordsOperation>(resumed);
    ASSERT_TRUE(modifyOp);
    EXPECT_EQ(modifyOp->recordsToSave.size(), 1u);
    std::vector<CKRecord> saved;
    modifyOp->modifyRecordsCompletionBlock = [&](const auto& s, const auto&, const auto&) { saved = s; };
    // Adding the resumed operation replays the server's remembered reply: the saved record comes
    // back while the request count stays at one.
    relaunched->add(modifyOp);
    exec->drain();
    EXPECT_EQ(names(saved), (std::vector<std::string>{"c1"}));
    EXPECT_EQ(server->requestCount("modifyRecords"), 1u);  // not applied twice
    // Once its reply is delivered, the operation is no longer listed for device A.
    EXPECT_TRUE(server->longLivedOperationIDs("A").empty());
}
