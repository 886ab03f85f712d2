/*
 * Brings the sync engine up once an account is available and keeps it going. checkAccount retries
 * with growing delays until the status is available, then runStartSequence installs the database
 * identity handler, fetches, resumes earlier pushes, creates zones and subscribes.
 * createZonesThenPush creates each zone not yet marked created, and only after that succeeds does
 * it start observing local changes, set ready_ and push everything pending. noteDatabaseIdentity
 * compares the reported database identity with each object's stored one and, when it differs,
 * forgets acknowledgements so records go up again. noteFailure and noteSuccess share failing_, so
 * the first success after failures starts a fetch.
 */
#include "Nimbus/SyncEngineInternal.h"

#include <algorithm>
#include <cmath>

namespace Nimbus {

// --- start-up ----------------------------------------------------------------------------

void SyncEngine::start() { checkAccount(); }

// Without an account nothing starts; the status is asked again later, so
// changes made meanwhile go up once the account is there.
void SyncEngine::checkAccount() {
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    defaultContainer_->accountStatus([weak](CKAccountStatus status, const OptionalError&) {
        auto self = weak.lock();
        if (!self) return;
        if (status != CKAccountStatus::available) {
            debugLog("Easy, my boy. You haven't logged into iCloud account on your device/simulator yet.");
            // Without a configured cloud no account can appear: no check later.
            if (!self->defaultContainer_->reachesCloud()) return;
            // The hop to the main queue means accountChecks_ is read and changed on the main
            // queue, not on the thread that delivered the status.
            self->environment_.mainQueue->async([weak] {
                auto engine = weak.lock();
                if (!engine) return;
                // Delay is 15 seconds doubled per earlier check, with the exponent capped at 16
                // and the result capped at kLongestAccountCheckDelay: with 0 checks it is 15 s,
                // with 3 checks 15 × 8 = 120 s.
                double delay =
                    std::min(kLongestAccountCheckDelay, 15.0 * std::pow(2.0, std::min(engine->accountChecks_, 16)));
                ++engine->accountChecks_;
                engine->environment_.mainQueue->after(delay, [weak] {
                    if (auto later = weak.lock()) later->checkAccount();
                });
            });
            return;
        }
        self->runStartSequence();
    });
}

// Returns false if the object's forgetting throws; the zone token is cleared only after the
// forgetting succeeded, so a failure leaves both the tags and the token as they were.
bool SyncEngine::forgetAcknowledgements(Syncable& object) {
    try {
        object.forgetAcknowledgements();
    } catch (const std::exception& e) {
        debugLog("Forgetting what the cloud acknowledged failed: ", std::string(e.what()));
        return false;
    }
    object.setZoneChangesToken(nullptr);
    return true;
}

void SyncEngine::noteDatabaseIdentity(const std::string& identity) {
    bool reset = false, changed = false;
    for (const auto& o : syncObjects_) {
        const std::string known = o->acknowledgingDatabase();
        if (known == identity) continue;
        changed = true;
        // The identity is stored only once no change tag of the old database
        // is left, so every tag in the store always belongs to the stored one.
        if (!forgetAcknowledgements(*o)) {
            // Clearing identitySeen_ lets the handler's duplicate check pass the same identity
            // again, so this whole comparison is retried on the next reply.
            std::lock_guard lock(identityMutex_);
            identitySeen_.clear();  // the next reply tries again
            return;
        }
        o->setAcknowledgingDatabase(identity);
        // An empty stored identity means first contact, which is not a reset: no zones are
        // recreated for it.
        if (known.empty()) continue;  // first contact: the zones and the fetch are on their way
        o->setHasCustomZoneCreated(false);
        reset = true;
    }
    if (!changed) return;
    requestFullScans();
    // Only first-contact objects changed, so zones and tokens stay; full scans make the push send
    // everything that is unacknowledged.
    if (!reset) {
        pushPendingChanges();
        return;
    }
    debugLog("The cloud database was reset or replaced: sending every record again");
    // Clearing the database token makes the next fetch start from scratch; the fetch runs as the
    // then step, before the push that createZonesThenPush starts.
    setDatabaseChangeToken(nullptr);
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    createZonesThenPush([weak] {
        if (auto self = weak.lock()) self->fetchDatabaseChanges();
    });
}

void SyncEngine::recoverMissingZone(const std::shared_ptr<Syncable>& object, Completion completion) {
    // Nothing the server acknowledged in that zone is left: everything goes
    // again into a new zone, and nothing local is removed.
    if (++zoneRecoveries_ > 3 || !forgetAcknowledgements(*object)) {
        retryFetchLater();
        return;
    }
    object->setHasCustomZoneCreated(false);
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    createZonesThenPush([weak, completion] {
        if (auto self = weak.lock()) self->fetchZoneChanges(completion);
    });
}

void SyncEngine::runStartSequence() {
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    {
        auto mainQueue = environment_.mainQueue;
        // The handler can run on any thread: identitySeen_, guarded by identityMutex_, drops
        // repeats of the same identity before anything is queued to the main queue.
        defaultContainer_->setDatabaseIdentityHandler([weak, mainQueue](const std::string& identity) {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->identityMutex_);
                if (self->identitySeen_ == identity) return;
                self->identitySeen_ = identity;
            }
            mainQueue->async([weak, identity] {
                if (auto later = weak.lock()) later->noteDatabaseIdentity(identity);
            });
        });
    }
    // Order matters: the fetch starts first, and the push after zone creation waits for
    // fetchedOnce_ or kPushReplyTimeout, so others' changes are usually merged before local ones
    // go up.
    fetchDatabaseChanges();
    resumeLongLivedOperations();
    createZonesThenPush();
    observeRemoteChangeNotice();
    // Notices sent while the channel was down are lost: fetch what they told.
    defaultContainer_->setPushChannelConnectedHandler([weak] {
        if (auto self = weak.lock()) self->fetchDatabaseChanges();
    });
    scheduleBackstopFetch();
    addObserver(kApplicationWillTerminateNotification, [weak](const Foundation::Notification&) {
        if (auto self = weak.lock()) self->cleanUp();
    });
    if (!isSubscriptionCached()) subscribeToDatabase();
}

void SyncEngine::scheduleBackstopFetch() {
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    // Seconds left until kBackstopFetchInterval has passed since the last fetch began, at least 1:
    // with an interval of 600, a fetch at uptime 1000 and now 1300, the timer fires in 300 s.
    const double due = lastFetchStart_.load() + kBackstopFetchInterval - Foundation::clock().uptime();
    environment_.mainQueue->after(std::max(1.0, due), [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Checked again when the timer fires, since another fetch may have started meanwhile;
        // either way the timer schedules itself again for as long as the engine lives.
        if (Foundation::clock().uptime() - self->lastFetchStart_.load() >= kBackstopFetchInterval)
            self->fetchDatabaseChanges();
        self->scheduleBackstopFetch();
    });
}

void SyncEngine::noteFailure() { failing_ = true; }

void SyncEngine::noteSuccess() {
    if (!failing_) return;
    failing_ = false;
    // Notices may have gone unheard while requests failed.
    fetchDatabaseChanges();
}

void SyncEngine::createZonesThenPush(Completion then) {
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    createMissingZones([weak, then](const OptionalError& error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            // Without zones nothing can be pushed: ask again later.
            self->noteFailure();
            // Uses pushFailures_, the same counter as push retries, so repeated zone and push
            // failures lengthen one shared backoff.
            self->environment_.mainQueue->after(self->nextRetryDelay(self->pushFailures_++), [weak, then] {
                if (auto later = weak.lock()) later->createZonesThenPush(then);
            });
            return;
        }
        if (then) then();
        // pushPendingChanges returns early until ready_ is set, so nothing is pushed and local
        // changes are not observed before zones exist; the check makes observation start once
        // only.
        if (!self->ready_) {
            for (const auto& o : self->syncObjects_) o->observeLocalChanges();
            self->ready_ = true;
        }
        // Whatever the server has not acknowledged, whenever it was made: once
        // the first fetch has brought what others changed (fewer refusals), or
        // in any case after a while.
        if (self->fetchedOnce_) {
            self->pushEverythingPending();
        } else {
            self->environment_.mainQueue->after(kPushReplyTimeout, [weak] {
                if (auto later = weak.lock()) later->pushEverythingPending();
            });
        }
    });
}

void SyncEngine::observeRemoteChangeNotice() {
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    addObserver(name(Notifications::cloudKitDataDidChangeRemotely), [weak](const Foundation::Notification&) {
        auto self = weak.lock();
        if (!self) return;
        Foundation::DispatchQueue::global()->async([self] { self->fetchDatabaseChanges(); });
    });
}

// --- zones and subscription ------------------------------------------------------------------

void SyncEngine::createMissingZones(ErrorCompletion completion) {
    // On a retry the list is rebuilt from the current flags; an empty list still sends an
    // operation.
    std::vector<CKRecordZone> zones;
    for (const auto& o : syncObjects_)
        if (!o->hasCustomZoneCreated()) zones.emplace_back(o->zoneID());
    auto op = std::make_shared<CKModifyRecordZonesOperation>(zones, std::vector<CKRecordZoneID>{});
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    op->modifyRecordZonesCompletionBlock = [weak, completion](const auto&, const auto&, const OptionalError& error) {
        auto self = weak.lock();
        if (!self) return;
        auto result = self->errorHandler_.classify(error);
        auto mainQueue = self->environment_.mainQueue;
        if (result.kind == Kind::success) {
            // Success marks every object's zone as created, including those whose zone was not in
            // this request.
            for (const auto& o : self->syncObjects_) o->setHasCustomZoneCreated(true);
            mainQueue->async([completion] {
                if (completion) completion(std::nullopt);
            });
        } else if (result.kind == Kind::retry) {
            self->errorHandler_.scheduleRetry(
                result.afterSeconds, [self, completion] { self->createMissingZones(completion); }, mainQueue);
        } else {
            mainQueue->async([completion, error] {
                if (completion) completion(error);
            });
        }
    };
    privateDatabase_->add(op);
}

void SyncEngine::subscribeToDatabase() {
    CKDatabaseSubscription subscription(NimbusConstant::subscriptionID);
    subscription.notificationInfo.shouldSendContentAvailable = true;
    auto op = std::make_shared<CKModifySubscriptionsOperation>(std::vector<CKDatabaseSubscription>{subscription},
                                                               std::vector<std::string>{});
    op->qualityOfService = 17;
    auto defaults = environment_.defaults;
    op->modifySubscriptionsCompletionBlock = [defaults](const auto&, const auto&, const OptionalError& error) {
        // The cached flag is set only when the subscription was saved without error;
        // runStartSequence and successful pushes check it and subscribe again while it is unset.
        if (!error) defaults->set(value(NimbusKey::subscriptionIsLocallyCachedKey), true);
    };
    privateDatabase_->add(op);
}

void SyncEngine::resumeLongLivedOperations() {
    auto container = defaultContainer_;
    container->fetchAllLongLivedOperationIDs(
        [container](const std::optional<std::vector<std::string>>& ids, const OptionalError& error) {
            // A failed listing is dropped without retry; the records of those operations stay as
            // pending locally as they were.
            if (error || !ids) return;
            for (const auto& id : *ids) {
                container->fetchLongLivedOperation(
                    id, [container](std::shared_ptr<CKOperation> op, const OptionalError& e) {
                        auto modify = std::dynamic_pointer_cast<CKModifyRecordsOperation>(op);
                        if (e || !modify) return;
                        // A push that did not check change tags would overwrite newer
                        // changes; what it held is still pending locally and goes again.
                        if (modify->savePolicy != CKSavePolicy::ifServerRecordUnchanged) return;
                        // The replacement completion only logs, so what the resumed push saved is
                        // not acknowledged here.
                        modify->modifyRecordsCompletionBlock = [](const auto&, const auto&, const OptionalError&) {
                            debugLog("Resume modify records success!");
                        };
                        container->add(modify);
                    });
            }
        });
}

}  // namespace Nimbus
