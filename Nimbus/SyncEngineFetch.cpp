/*
 * Pulls remote changes in two steps: a database changes fetch that updates the database token,
 * then a zone changes fetch over every sync object's zone that hands records and deletions to the
 * objects and saves each zone's token on the main queue behind its records. Each reply is
 * classified by ErrorHandler: success continues, retry kinds are rescheduled, an expired token is
 * dropped and the fetch restarted, and everything else goes through retryFetchLater, which notes a
 * failure, pushes, and keeps at most one fetch retry scheduled. Zones without a token are full
 * fetches whose record names drive reconciliation. afterOperation treats an operation whose
 * completion never ran as a failure.
 */
#include "Nimbus/SyncEngineInternal.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

namespace Nimbus {

// --- pulls ----------------------------------------------------------------------------------

void SyncEngine::pull() { fetchDatabaseChanges(); }

void SyncEngine::fetchDatabaseChanges(Completion completion) {
    // Written from the main queue and from cloud-queue callbacks (the expired-token restart),
    // hence atomic.
    lastFetchStart_ = Foundation::clock().uptime();
    auto op = std::make_shared<CKFetchDatabaseChangesOperation>(databaseChangeToken());
    op->fetchAllChanges = true;
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    op->changeTokenUpdatedBlock = [weak](const CKServerChangeTokenPtr& token) {
        if (auto self = weak.lock()) self->setDatabaseChangeToken(token);
    };
    // Shared by the completion block and the afterOperation check, so a completion that never ran
    // can be told apart.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    op->fetchDatabaseChangesCompletionBlock = [weak, completion, answered](const CKServerChangeTokenPtr& token, bool,
                                                                           const OptionalError& error) {
        answered->store(true);
        auto self = weak.lock();
        if (!self) return;
        auto result = self->errorHandler_.classify(error);
        switch (result.kind) {
            case Kind::success:
                // The final token is stored before the zone fetch starts.
                self->setDatabaseChangeToken(token);
                self->fetchZoneChanges(completion);
                break;
            case Kind::retry:
                // The retry runs on the main queue and reruns the whole fetch with the same
                // completion.
                self->errorHandler_.scheduleRetry(
                    result.afterSeconds, [self, completion] { self->fetchDatabaseChanges(completion); },
                    self->environment_.mainQueue);
                break;
            case Kind::recoverableError:
                if (result.reason == Reason::changeTokenExpired) {
                    // Dropping the stored token makes the immediate rerun fetch from no token.
                    self->environment_.defaults->removeObjectForKey(value(NimbusKey::databaseChangesTokenKey));
                    self->fetchDatabaseChanges(completion);
                } else {
                    self->retryFetchLater();
                }
                break;
            default:
                // Offline, or a failure without a delay: others' changes would
                // otherwise wait for their next push notice.
                self->retryFetchLater();
                break;
        }
    };
    privateDatabase_->add(op);
    // Runs once the operations added so far have ended; if this fetch's completion has not run by
    // then, its reply counts as lost.
    afterOperation([weak, answered] {
        if (answered->load()) return;
        if (auto self = weak.lock()) self->retryFetchLater();  // the reply was lost
    });
}

// Every call notes a failure and pushes, but a fetch retry is scheduled only when none is pending.
// The delay uses the failure count before incrementing: the first retry gets nextRetryDelay(0),
// the next nextRetryDelay(1), and so on until a zone succeeds and resets fetchFailures_.
void SyncEngine::retryFetchLater() {
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    environment_.mainQueue->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->noteFailure();
        self->pushEverythingPending();  // a push may go through where the fetch did not
        if (self->fetchRetryScheduled_) return;
        self->fetchRetryScheduled_ = true;
        self->environment_.mainQueue->after(self->nextRetryDelay(self->fetchFailures_++), [weak] {
            auto later = weak.lock();
            if (!later) return;
            // The flag is cleared before fetching, so a failure of this fetch can schedule the
            // next retry.
            later->fetchRetryScheduled_ = false;
            later->fetchDatabaseChanges();
        });
    });
}

void SyncEngine::fetchZoneChanges(Completion completion) {
    std::vector<CKRecordZoneID> zoneIDs;
    std::map<CKRecordZoneID, CKFetchRecordZoneChangesOptions> options;
    // Zones fetched from no token: what they bring is all the server has, so
    // objects it did not bring were deleted meanwhile. Their tokens are saved
    // only at the end, so an interrupted full fetch starts over.
    struct FullFetch {
        std::mutex mutex;
        std::map<CKRecordZoneID, std::set<std::string>> names;
    };
    auto full = std::make_shared<FullFetch>();
    for (const auto& o : syncObjects_) {
        zoneIDs.push_back(o->zoneID());
        auto token = o->zoneChangesToken();
        options[o->zoneID()].previousServerChangeToken = token;
        options[o->zoneID()].acknowledgedChangeToken = o->acknowledgedZoneToken();
        // operator[] inserts an empty name set, which marks this zone as a full fetch for every
        // block below.
        if (!token) full->names[o->zoneID()];
    }
    auto op = std::make_shared<CKFetchRecordZoneChangesOperation>(zoneIDs, options);
    op->fetchAllChanges = true;
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    auto mainQueue = environment_.mainQueue;

    op->recordZoneChangeTokensUpdatedBlock = [weak, mainQueue, full](const CKRecordZoneID& zoneID,
                                                                     const CKServerChangeTokenPtr& token, const auto&) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(full->mutex);
            // A full fetch's intermediate tokens are dropped so its token is saved only when the
            // zone completes.
            if (full->names.count(zoneID)) return;
        }
        // Saved on the main queue behind the records of this batch, so the
        // token never runs ahead of what the store holds.
        if (auto object = self->objectForZone(zoneID))
            mainQueue->async([object, token] { object->saveZoneChangesTokenAfterApplying(token, false); });
    };
    // Names are collected under the mutex because the zone completion block moves the set out of
    // the map.
    op->recordChangedBlock = [weak, full](const CKRecord& record) {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(full->mutex);
            if (auto it = full->names.find(record.recordID().zoneID); it != full->names.end())
                it->second.insert(record.recordID().recordName);
        }
        // Records go to the object of their record type; a type no object handles is skipped.
        if (auto object = self->objectForRecordType(record.recordType())) object->addRecord(record);
    };
    op->recordWithIDWasDeletedBlock = [weak](const CKRecordID& recordID, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        // Deletions are routed by zone, since only the record ID is known.
        if (auto object = self->objectForZone(recordID.zoneID)) object->deleteRecord(recordID);
    };
    // Once every zone is applied: merged or renumbered records, deletions to
    // repeat, and at start whatever was made before. The records applied
    // asked for the full scans they need; a fetch that applied nothing (one
    // bringing back our own records) asks for none.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The error is ignored: whatever the zones' outcome, the main queue marks the first fetch done
    // and pushes.
    op->fetchRecordZoneChangesCompletionBlock = [weak, mainQueue, answered](const OptionalError&) {
        answered->store(true);
        mainQueue->async([weak] {
            auto self = weak.lock();
            if (!self) return;
            self->fetchedOnce_ = true;
            self->pushPendingChanges();
        });
    };
    op->recordZoneFetchCompletionBlock = [weak, mainQueue, completion, full](
                                             const CKRecordZoneID& zoneID, const CKServerChangeTokenPtr& token,
                                             const auto&, bool, const OptionalError& error) {
        auto self = weak.lock();
        if (!self) return;
        // A missing or user-deleted zone with a known object goes to recoverMissingZone with the
        // completion; an unknown zone falls through to ordinary classification.
        if (error && (error->code == CKErrorZoneNotFound || error->code == CKErrorUserDeletedZone)) {
            if (auto object = self->objectForZone(zoneID)) {
                mainQueue->async([self, object, completion] { self->recoverMissingZone(object, completion); });
                return;
            }
        }
        auto result = self->errorHandler_.classify(error);
        switch (result.kind) {
            case Kind::success: {
                auto object = self->objectForZone(zoneID);
                if (!object) break;
                // Posted from the main queue once this zone's writes have run.
                auto center = self->environment_.notificationCenter;
                std::optional<std::set<std::string>> fetched;
                {
                    std::lock_guard lock(full->mutex);
                    // The set is moved out but its entry stays in the map, so late token callbacks
                    // for this zone are still skipped.
                    if (auto it = full->names.find(zoneID); it != full->names.end()) fetched = std::move(it->second);
                }
                std::weak_ptr<SyncEngine> engine = self;
                mainQueue->async([engine, object, token, completion, center, zoneID, fetched] {
                    if (auto self = engine.lock()) self->zoneRecoveries_ = 0;
                    if (fetched) {
                        // All the server has: every type is looked at anew.
                        object->reconcileAfterFullFetch(*fetched);
                        if (auto self = engine.lock()) self->requestFullScans();
                    }
                    object->saveZoneChangesTokenAfterApplying(token, true);
                    // The completion runs once for each zone that succeeds, so with three zones it
                    // runs three times.
                    if (completion) completion();
                    debugLog("Sync successfully: " + zoneID.description() + ")");
                    center->post(name(Notifications::cloudKitNewData));
                    if (auto self = engine.lock()) {
                        // A success resets the fetch failure count, so the next failure retries
                        // after the shortest delay.
                        self->fetchFailures_ = 0;
                        self->noteSuccess();
                    }
                });
                break;
            }
            case Kind::retry:
                self->errorHandler_.scheduleRetry(
                    result.afterSeconds, [self, completion] { self->fetchZoneChanges(completion); }, mainQueue);
                break;
            case Kind::recoverableError:
                if (result.reason == Reason::changeTokenExpired) {
                    if (auto object = self->objectForZone(zoneID)) {
                        // Set only when the error's user info holds true under the
                        // server-lost-changes key.
                        const bool lost = error && error->userInfo[kServerLostChangesKey] == Foundation::Value(true);
                        // Behind the writes still queued, which would otherwise
                        // save the expired token again.
                        mainQueue->async([self, object, completion, lost] {
                            // When the acknowledgements cannot be forgotten, the zone keeps its
                            // token and the fetch is retried later instead of restarting.
                            if (lost && !self->forgetAcknowledgements(*object)) {
                                self->retryFetchLater();
                                return;
                            }
                            // With no token the rerun treats this zone as a full fetch.
                            object->setZoneChangesToken(nullptr);
                            self->fetchZoneChanges(completion);
                        });
                    }
                } else {
                    self->retryFetchLater();
                }
                break;
            default:
                self->retryFetchLater();
                break;
        }
    };
    privateDatabase_->add(op);
    // Same lost-reply check as the database fetch: a zone fetch whose completion never ran is
    // retried.
    afterOperation([weak, answered] {
        if (answered->load()) return;
        if (auto self = weak.lock()) self->retryFetchLater();  // the reply was lost
    });
}

}  // namespace Nimbus
