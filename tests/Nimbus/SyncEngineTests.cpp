/*
 * Drives two simulated devices against one in-process cloud server on a manual clock, and checks
 * what the sync engine sends and applies. It covers zone and subscription set-up, propagation of
 * saves and deletions, conflict merging, retry timing, recovery from expired tokens, push
 * splitting, account loss, late parents, token order, lost replies and engine release. Each test
 * acts on A or B, runs queued work with exec->drain() or moves time with exec->advance(), then
 * inspects the stores, the server's records and the per-device request log. A change that has not
 * been drained has not yet reached the server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "CloudServer/InProcessTransport.h"
#include "Nimbus/SyncFixture.h"
#include "Platform/ObjectStore/Realm.h"

using namespace synctest;

namespace {

// Reduces the log to the number of saved records per request, in log order, so a run of pushes
// compares against one literal such as {650, 300, 300, 50}.
std::vector<std::size_t> saveCounts(const std::vector<CloudServer::RequestLogEntry>& log) {
    std::vector<std::size_t> out;
    for (const auto& e : log) out.push_back(e.saves);
    return out;
}

// Same reduction for each request's error code; the comparisons below treat 0 as a request that
// succeeded.
std::vector<long> errorCodes(const std::vector<CloudServer::RequestLogEntry>& log) {
    std::vector<long> out;
    for (const auto& e : log) out.push_back(e.errorCode);
    return out;
}

// Saves records as another writer would, whole and without change tags.
void rawSave(const std::shared_ptr<CloudServer>& server, std::vector<CKRecord> records,
             std::vector<CKRecordID> deletions = {}) {
    // Uses device id "C", so these writes never count in a.requests() or b.requests(), which
    // filter the shared log by device name.
    auto container = CKContainer::make(std::make_shared<InProcessTransport>(server, "user", "C"));
    auto op = std::make_shared<CKModifyRecordsOperation>(std::move(records), std::move(deletions));
    // allKeys makes the server take every field as given, so a record with no change tag is
    // written without a conflict.
    op->savePolicy = CKSavePolicy::allKeys;
    container->privateCloudDatabase()->add(op);
}

}  // namespace

TEST_F(TwoDevices, AFolderWithThreeColoursAppearsOnTheOtherDevice) {
    launchBoth();
    // Both custom zones and the single subscription must exist right after launch, before anything
    // is written.
    EXPECT_EQ(server->zoneNames("user"), (std::vector<std::string>{"ZNLColorFoldersZone", "ZNLColorItemsZone"}));
    EXPECT_EQ(server->subscriptionIDs("user"), (std::vector<std::string>{"private_changes"}));

    // What B's store holds each time it hears "cloudKitNewData".
    std::vector<std::pair<std::size_t, std::size_t>> seen;  // folders, colours
    // Counts are taken at notification time, so each entry shows what B had committed when that
    // zone's changes were announced.
    b.center->addObserver("cloudKitNewData", [&](const Foundation::Notification&) {
        EXPECT_TRUE(Foundation::DispatchQueue::isMainThread());
        seen.emplace_back(b.realm->objects<ZNLColorFolder>().count(), b.colourCount());
    });

    // With pushes held, B learns of the folder and all three colours in one round after release,
    // not one per write; the drain lets A finish uploading first.
    server->holdPushes();  // one push for the whole change
    auto folder = a.addFolder("Web");
    std::vector<std::string> ids;
    for (const char* hex : {"#ff0000", "#00ff00", "#0000ff"}) ids.push_back(a.addColour(hex, folder)->id());
    exec->drain();
    server->releasePushes();
    exec->drain();

    // ASSERT stops the test before a missing object is dereferenced below.
    ASSERT_TRUE(b.folder(folder->id()));
    EXPECT_EQ(b.folder(folder->id())->folderName(), "Web");
    for (const auto& id : ids) {
        auto colour = b.colour(id);
        ASSERT_TRUE(colour) << id;
        ASSERT_TRUE(colour->owner());
        EXPECT_EQ(colour->owner()->id(), folder->id());
    }
    // Once per zone, each after that zone's writes: folders first, then colours.
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}, {1, 3}}));
    EXPECT_EQ(b.requests("modifyRecords"), 0u);  // applying does not echo
}

TEST_F(TwoDevices, ADeletionReachesTheOtherDeviceAndTheFlaggedObjectStaysUntilCleanUp) {
    launchBoth();
    auto colour = a.addColour("#123456");
    exec->drain();
    ASSERT_TRUE(b.colour(colour->id()));

    // Setting isDeleted is a soft delete: A keeps the object but pushes a deletion, and B removes
    // its copy outright.
    a.write([&](auto&) { colour->setIsDeleted(true); });
    exec->drain();
    EXPECT_FALSE(b.colour(colour->id()));
    ASSERT_TRUE(a.colour(colour->id()));
    EXPECT_TRUE(a.colour(colour->id())->isDeleted());
    // A's last modifyRecords carries only the deletion, not a save of the flagged record.
    auto deletes = a.log("modifyRecords").back();
    EXPECT_EQ(deletes.saves, 0u);
    EXPECT_EQ(deletes.deletes, 1u);

    // The count is taken before termination so the clean-up it triggers can be shown to add no
    // request.
    const std::size_t pushes = a.requests("modifyRecords");
    a.center->post(Nimbus::kApplicationWillTerminateNotification);
    exec->drain();
    // Termination removes the flagged object locally, since the server already has its deletion.
    EXPECT_FALSE(a.colour(colour->id()));
    EXPECT_EQ(a.requests("modifyRecords"), pushes);  // the clean-up is not pushed
}

TEST_F(TwoDevices, AConflictConvergesOnTheLastWriterWithoutEcho) {
    launchBoth();
    auto colour = a.addColour("#123456");
    exec->drain();
    auto onB = b.colour(colour->id());
    ASSERT_TRUE(onB);
    // Clearing the log limits the request count below to the two conflicting edits.
    server->clearRequestLog();

    // While pushes are held, B does not fetch A's rename before making its own, so B's save
    // carries the change tag from before A's.
    server->holdPushes();
    a.write([&](auto&) { colour->setColorName("Dawn"); });
    exec->drain();
    b.write([&](auto&) { onB->setColorName("Dusk"); });
    exec->drain();
    server->releasePushes();
    exec->drain();

    // Dusk wins because B's resend was the last write the server accepted.
    EXPECT_EQ(a.colour(colour->id())->colorName(), "Dusk");
    EXPECT_EQ(b.colour(colour->id())->colorName(), "Dusk");
    EXPECT_EQ(server->record("user", CKRecordID(colour->id(), CKRecordZoneID("ZNLColorItemsZone")))
                  ->objectForKey("colorName"),
              Value("Dusk"));
    // One each, nothing echoed; B's save, based on the record before A's,
    // was refused, merged with A's and sent again.
    EXPECT_EQ(server->requestCount("modifyRecords"), 3u);
    // B's first request fails as a partial failure and its resend succeeds; with A's single
    // request that makes the three counted above.
    EXPECT_EQ(errorCodes(b.log("modifyRecords")), (std::vector<long>{CKErrorPartialFailure, 0}));
}

TEST_F(TwoDevices, RetryAfterTwoSecondsRetriesAtTwoSecondsAndNotBefore) {
    launchBoth();
    // The next modifyRecords is refused as rate-limited, with a retry-after of 2.0 seconds.
    server->injectError({"modifyRecords", CKErrorRequestRateLimited, 2.0});
    auto colour = a.addColour("#abcdef");
    exec->drain();
    EXPECT_EQ(a.requests("modifyRecords"), 1u);
    // 1.999 s is just short of the delay; the further 0.001 s reaches exactly 2.0, when the retry
    // must go.
    exec->advance(1.999);
    EXPECT_EQ(a.requests("modifyRecords"), 1u);
    exec->advance(0.001);
    EXPECT_EQ(a.requests("modifyRecords"), 2u);
    EXPECT_TRUE(b.colour(colour->id()));

    // Without a delay the change stays pending and goes again after a while.
    server->injectError({"modifyRecords", CKErrorRequestRateLimited});
    auto second = a.addColour("#000001");
    exec->drain();
    EXPECT_EQ(a.requests("modifyRecords"), 3u);
    // With no delay from the server, the engine waits on its own; 60 seconds is enough, and the
    // exact interval is not asserted.
    exec->advance(60);
    EXPECT_EQ(a.requests("modifyRecords"), 4u);
    EXPECT_TRUE(b.colour(second->id()));
}

TEST_F(TwoDevices, ExpiredZoneAndDatabaseTokensRecover) {
    launchBoth();
    a.addColour("#111111");
    exec->drain();
    ASSERT_EQ(b.colourCount(), 1u);

    // Invalidates the items-zone token B holds, so B's next zone fetch fails with
    // CKErrorChangeTokenExpired and must recover.
    server->expireZoneTokens("user", "ZNLColorItemsZone");
    auto second = a.addColour("#222222");
    exec->drain();
    EXPECT_TRUE(b.colour(second->id()));
    auto zoneFetches = b.log("fetchZoneChanges");
    ASSERT_GE(zoneFetches.size(), 2u);
    auto codes = errorCodes(zoneFetches);
    // Exactly one expired reply, and the last fetch succeeded, so recovery did not repeat the
    // failure.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), CKErrorChangeTokenExpired), 1);
    EXPECT_EQ(zoneFetches.back().errorCode, 0);

    server->expireDatabaseTokens("user");
    auto third = a.addColour("#333333");
    exec->drain();
    EXPECT_TRUE(b.colour(third->id()));
    auto dbFetches = b.log("fetchDatabaseChanges");
    // The second-to-last database fetch is the refused one; the fetch after it, with recovery
    // done, succeeded.
    EXPECT_EQ(dbFetches[dbFetches.size() - 2].errorCode, CKErrorChangeTokenExpired);
    EXPECT_EQ(dbFetches.back().errorCode, 0);

    // The tokens stored after recovering are good ones.
    server->clearRequestLog();
    auto fourth = a.addColour("#444444");
    exec->drain();
    EXPECT_TRUE(b.colour(fourth->id()));
    // Every request now succeeds, which would not hold if an expired token had been stored again.
    for (const auto& e : server->requestLog()) EXPECT_EQ(e.errorCode, 0) << e.method;
    // Four colours, none doubled by the re-fetch after expiry.
    EXPECT_EQ(b.colourCount(), 4u);
}

TEST_F(TwoDevices, OversizedPushesAreSplitUntilTheyFit) {
    launchBoth();
    std::vector<std::shared_ptr<ZNLColorItem>> colours;
    a.write([&](ObjectStore::Realm& r) {
        // Far more records than the per-request item limit, so the first push must be split.
        for (int i = 0; i < 650; ++i) {
            auto item = std::make_shared<ZNLColorItem>();
            r.add(item);
            colours.push_back(item);
        }
    });
    exec->drain();
    auto pushes = a.log("modifyRecords");
    // The first push of all 650 fails with CKErrorLimitExceeded; the pieces of 300, 300 and 50
    // then succeed.
    EXPECT_EQ(saveCounts(pushes), (std::vector<std::size_t>{650, 300, 300, 50}));
    EXPECT_EQ(pushes[0].errorCode, CKErrorLimitExceeded);
    EXPECT_EQ(server->records("user", "ZNLColorItemsZone").size(), 650u);
    EXPECT_EQ(b.colourCount(), 650u);

    // Deletions only: halved, not dropped.
    a.write([&](auto&) {
        // Flags the first 450 colours, leaving 200.
        for (int i = 0; i < 450; ++i) colours[static_cast<std::size_t>(i)]->setIsDeleted(true);
    });
    exec->drain();
    pushes = a.log("modifyRecords");
    std::vector<std::size_t> deletes;
    // Starts at index 4 to skip the four save requests logged above.
    for (std::size_t i = 4; i < pushes.size(); ++i) deletes.push_back(pushes[i].deletes);
    // The full 450 is tried first, then sent as two halves of 225.
    EXPECT_EQ(deletes, (std::vector<std::size_t>{450, 225, 225}));
    EXPECT_EQ(server->records("user", "ZNLColorItemsZone").size(), 200u);
    EXPECT_EQ(b.colourCount(), 200u);
}

// Replays the engine's split loop against splitOversizedPush alone: a piece within
// kModifyItemLimit counts as sent, and a larger one is replaced by its pieces.
TEST(PushSplitting, EveryPieceFitsAndSplittingEnds) {
    // Names are distinct ("c0", "c1", ...), so the size of the set of names that arrive counts
    // every save that got through.
    auto records = [](std::size_t n) {
        std::vector<CKRecord> out;
        for (std::size_t i = 0; i < n; ++i)
            out.emplace_back("ZNLColorItem", CKRecordID("c" + std::to_string(i), CKRecordZoneID("ZNLColorItemsZone")));
        return out;
    };
    auto ids = [](std::size_t n) {
        std::vector<CKRecordID> out;
        for (std::size_t i = 0; i < n; ++i)
            out.emplace_back("d" + std::to_string(i), CKRecordZoneID("ZNLColorItemsZone"));
        return out;
    };
    struct Case {
        std::size_t saves, deletes;
    };
    // Cases cover saves over the limit, a mix, deletions only, and the smallest input.
    for (const auto& c : {Case{650, 0}, Case{650, 399}, Case{300, 200}, Case{0, 1000}, Case{301, 400}, Case{1, 1}}) {
        SCOPED_TRACE(std::to_string(c.saves) + " saves, " + std::to_string(c.deletes) + " deletions");
        // What the engine does: send; a piece over the limit is split again.
        std::vector<Nimbus::PushPiece> pending{{records(c.saves), ids(c.deletes)}};
        std::set<std::string> saved, deleted;
        int rounds = 0;
        while (!pending.empty()) {
            // A cap on rounds turns a split that never shrinks into a failure instead of a hang.
            ASSERT_LT(++rounds, 100000);
            // Taken from the back, so pieces are handled depth-first; only totals are checked, so
            // order does not matter.
            auto piece = pending.back();
            pending.pop_back();
            if (piece.recordsToSave.size() + piece.recordIDsToDelete.size() <= kModifyItemLimit) {
                for (const auto& r : piece.recordsToSave) saved.insert(r.recordID().recordName);
                for (const auto& id : piece.recordIDsToDelete) deleted.insert(id.recordName);
                continue;
            }
            for (auto& p : Nimbus::splitOversizedPush(piece.recordsToSave, piece.recordIDsToDelete))
                pending.push_back(p);
        }
        // Sets drop duplicates, so a deletion repeated in several pieces counts once, and equal
        // sizes show every name arrived.
        EXPECT_EQ(saved.size(), c.saves);  // nothing dropped
        EXPECT_EQ(deleted.size(), c.deletes);
    }
    // 650 saves and 3 deletions give three pieces, the last holding the remaining 50 saves.
    auto pieces = Nimbus::splitOversizedPush(records(650), ids(3));
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2].recordsToSave.size(), 50u);
    EXPECT_EQ(pieces[2].recordIDsToDelete.size(), 3u);  // each piece carries every deletion
    // A push already within the limit yields no pieces.
    EXPECT_TRUE(Nimbus::splitOversizedPush(records(1), {}).empty());
}

TEST_F(TwoDevices, NoAccountMeansNoFetchZoneSubscriptionOrObservation) {
    // Set before launch, so A's first account check finds no account.
    server->setAccountStatus("A", CKAccountStatus::noAccount);
    a.launch();
    exec->drain();
    // Only the account check and push registration go out; no zone, subscription or record request
    // is made.
    for (const auto& e : server->requestLog())
        EXPECT_TRUE(e.method == "accountStatus" || e.method == "registerForPushes") << e.method;
    EXPECT_TRUE(server->zoneNames("user").empty());
    EXPECT_TRUE(server->subscriptionIDs("user").empty());

    auto colour = a.addColour("#123456");
    exec->drain();
    EXPECT_EQ(a.requests("modifyRecords"), 0u);  // local changes are not observed
    // Even an explicit pushAll sends nothing while no account is available.
    a.engine->pushAll();
    exec->drain();
    EXPECT_EQ(a.requests("modifyRecords"), 0u);

    // The account comes back: what was made meanwhile goes up.
    server->setAccountStatus("A", CKAccountStatus::available);
    // After 15 seconds the engine has asked again, made the zones and pushed the colour created
    // offline in one request.
    exec->advance(15);
    exec->drain();
    EXPECT_EQ(server->zoneNames("user"), (std::vector<std::string>{"ZNLColorFoldersZone", "ZNLColorItemsZone"}));
    EXPECT_EQ(a.requests("modifyRecords"), 1u);
    b.launch();
    exec->drain();
    EXPECT_TRUE(b.colour(colour->id()));
}

// No cloud configured: the account can never appear nor a push come, so
// nothing is left scheduled to ask again (an idle program stays asleep).
TEST_F(TwoDevices, WithoutACloudNothingIsAskedAgainLater) {
    // A transport with no cloud behind it; the engine is built by hand from A's store and
    // environment, bypassing launch().
    auto container = CKContainer::make(std::make_shared<NoCloudTransport>());
    auto objects = librarysync::makeSyncObjects(a.realm, a.environment());
    auto engine = SyncEngine::make({objects.folders, objects.items}, container, a.realm, a.environment());
    container->registerForRemoteNotifications([](const Dictionary&) {});
    engine->start();
    exec->drain();
    // nextDueIn() being empty means no timer is pending on the manual clock.
    EXPECT_EQ(exec->nextDueIn(), std::nullopt);
    a.addColour("#123456");
    exec->drain();
    EXPECT_EQ(exec->nextDueIn(), std::nullopt);
    // Released here, before TearDown quits A, whose own engine was never launched.
    engine.reset();
    container.reset();
}

TEST_F(TwoDevices, AColourThatArrivesBeforeItsFolderIsLinkedWhenTheFolderComes) {
    launchBoth();
    // Another writer (an older version, say) sends the colour before its folder.
    auto folder = std::make_shared<ZNLColorFolder>();
    folder->setFolderName("Late");
    auto colour = std::make_shared<ZNLColorItem>();
    colour->setColor("#badbad");
    colour->setOwner(folder);
    // The colour's record references a folder the server does not hold yet.
    rawSave(server, {Nimbus::recordOf(*colour)});
    exec->drain();
    ASSERT_TRUE(b.colour(colour->id()));
    // The colour is stored without an owner, and no folder is made up for it.
    EXPECT_FALSE(b.colour(colour->id())->owner());
    EXPECT_FALSE(b.folder(folder->id()));

    // B quits and comes back before the folder arrives; the wait is remembered.
    b.quit();
    exec->drain();
    b.launch();
    exec->drain();
    EXPECT_EQ(b.requests("modifyRecords"), 0u);  // a waiting link is no local change

    rawSave(server, {Nimbus::recordOf(*folder)});
    exec->drain();
    ASSERT_TRUE(b.folder(folder->id()));
    auto linked = b.colour(colour->id());
    ASSERT_TRUE(linked->owner());
    EXPECT_EQ(linked->owner()->id(), folder->id());
    EXPECT_EQ(b.requests("modifyRecords"), 0u);  // linking is not echoed
    // Once the link is made, its entry under kUnresolvedLinksKey is gone.
    EXPECT_FALSE(b.defaults->objectForKey(Nimbus::kUnresolvedLinksKey).isArray());
}

TEST_F(TwoDevices, AZoneTokenIsSavedOnlyAfterItsRecordsAreApplied) {
    launchBoth();
    // Two records per fetch splits five colours into batches of 2, 2 and 1.
    server->setBatchLimit(2);
    std::vector<std::size_t> storedWhenTokenSaved;
    // Fires on each write of the items-zone token and records how many colours B had committed at
    // that moment.
    b.defaults->addObserver("ZNLColorItemnimbus.keys.zoneChangesTokenKey",
                            [&](const Value&, const Value&) { storedWhenTokenSaved.push_back(b.colourCount()); });
    a.write([&](ObjectStore::Realm& r) {
        for (int i = 0; i < 5; ++i) r.add(std::make_shared<ZNLColorItem>());
    });
    exec->drain();
    // 2, 4, 5 shows each token is written after its batch is in the store; saving it first would
    // give 0, 2, 4.
    EXPECT_EQ(storedWhenTokenSaved, (std::vector<std::size_t>{2, 4, 5}));
}

TEST_F(TwoDevices, AFailedApplyKeepsTheOldTokenSoTheRecordComesAgain) {
    launchBoth();
    auto before = b.items->zoneChangesToken();
    server->holdPushes();
    auto colour = a.addColour("#0a0a0a");
    exec->drain();
    // Fails one commit, which after release is B's write of the fetched colour.
    ObjectStore::testing::failNextCommits(1);  // B's write of the colour
    server->releasePushes();
    exec->drain();
    EXPECT_FALSE(b.colour(colour->id()));
    ASSERT_TRUE(b.items->zoneChangesToken());
    // The stored token is unchanged, so the next pull starts from the same point and gets the
    // colour again.
    EXPECT_EQ(*b.items->zoneChangesToken(), *before);

    b.engine->pull();
    exec->drain();
    EXPECT_TRUE(b.colour(colour->id()));
}

TEST_F(TwoDevices, ZonesAndSubscriptionAreRequestedAtEveryLaunch) {
    launchBoth();
    a.quit();
    exec->drain();
    server->clearRequestLog();
    a.launch();
    exec->drain();
    // Because the flags were cleared, modifyZones goes again even though the zones already exist.
    auto zones = a.log("modifyZones");
    ASSERT_EQ(zones.size(), 1u);
    EXPECT_EQ(a.requests("modifySubscriptions"), 1u);

    // With every zone flagged as made, the request still goes (empty) and observation starts.
    a.quit();
    exec->drain();
    server->clearRequestLog();
    // false keeps the zone and subscription flags from the last launch.
    a.launch(/*clearFlags*/ false);
    exec->drain();
    EXPECT_EQ(a.requests("modifyZones"), 1u);
    EXPECT_EQ(a.requests("modifySubscriptions"), 0u);  // still cached
    auto colour = a.addColour("#999999");
    exec->drain();
    // A colour reaching B shows sync works end to end even when no zone needed making.
    EXPECT_TRUE(b.colour(colour->id()));
}

TEST_F(TwoDevices, APushWhoseReplyWasLostIsResumedAtTheNextLaunch) {
    launchBoth();
    // The server applies A's next modifyRecords but drops its reply, so the long-lived operation
    // stays unfinished on A's side.
    server->dropReplies("modifyRecords", 1, "A");
    auto colour = a.addColour("#c0ffee");
    exec->drain();
    EXPECT_EQ(server->longLivedOperationIDs("A").size(), 1u);
    // B already has the colour because the server applied the save.
    EXPECT_TRUE(b.colour(colour->id()));

    a.quit();
    exec->drain();
    a.launch();
    exec->drain();
    EXPECT_TRUE(server->longLivedOperationIDs("A").empty());
    // Still one request in A's log: completing the operation after relaunch added no new
    // modifyRecords.
    EXPECT_EQ(a.requests("modifyRecords"), 1u);  // resumed, not sent again
}

TEST_F(TwoDevices, AnEngineLetGoHoldsNothingAndHearsNothing) {
    launchBoth();
    std::weak_ptr<SyncEngine> engine = a.engine;
    std::weak_ptr<Nimbus::SyncObjectBase> items = a.items;
    a.quit();
    // After quit nothing else holds the engine or the items object, so both are destroyed.
    EXPECT_TRUE(engine.expired());
    EXPECT_TRUE(items.expired());

    server->clearRequestLog();
    // Notices, termination and a local write afterwards must find no observer left behind.
    a.center->post("cloudKitDataDidChangeRemotely");
    a.center->post(Nimbus::kApplicationWillTerminateNotification);
    a.addColour("#010101");
    exec->drain();
    EXPECT_TRUE(server->requestLog().empty());

    // Let go while its start is still in flight.
    a.launch();
    a.quit();
    exec->drain();
    for (const auto& e : server->requestLog())
        EXPECT_TRUE(e.method == "accountStatus" || e.method == "registerForPushes");
}
