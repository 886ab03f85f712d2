/*
 * Builds the engine and wires each sync object back to it, fills environment services the caller
 * left unset with the standard ones, and reads and writes the database change token and the
 * subscription flag in the defaults store. Every hook given to a sync object captures the engine
 * weakly, so the objects never keep it alive and a hook firing after destruction does nothing.
 * Notification observers are registered through addObserver and removed when the engine is
 * destroyed.
 */
#include "Nimbus/SyncEngineInternal.h"

#include <memory>
#include <utility>

namespace Nimbus {

std::shared_ptr<SyncEngine> SyncEngine::make(std::vector<std::shared_ptr<Syncable>> objects,
                                             std::shared_ptr<CKContainer> container,
                                             std::shared_ptr<ObjectStore::Realm> realm, SyncEnvironment environment) {
    // The constructor is private, so make uses new instead of make_shared; the hooks below need
    // the weak pointer, which exists only once a shared owner does.
    std::shared_ptr<SyncEngine> engine(
        new SyncEngine(std::move(objects), std::move(container), std::move(environment)));
    std::weak_ptr<SyncEngine> weak = engine;
    for (const auto& object : engine->syncObjects_) {
        object->setRealm(realm);
        // The engine pushes what the store holds unacknowledged, not the lists
        // of one change: a change that failed or came before observation
        // started goes too.
        object->setPipeToEngine([weak](std::vector<CKRecord>, std::vector<CKRecordID>) {
            // The change lists are ignored: the push reads what the store holds unacknowledged.
            if (auto self = weak.lock()) self->schedulePush();
        });
        object->setPipeTakesRecords(false);
        // A write past the observations (an applied record, the rules run
        // beside it) may touch any type: every type then looks at all its
        // objects. Only then: a pick's push must not scan the library.
        object->setUnheardWriteHandler([weak] {
            if (auto self = weak.lock()) self->requestFullScans();
        });
        // Gathers every sync object's notification token at call time; after the engine is gone
        // the list is empty.
        object->setSkipTokens([weak] {
            std::vector<ObjectStore::NotificationTokenRef> tokens;
            if (auto self = weak.lock()) {
                for (const auto& o : self->syncObjects_)
                    if (auto token = o->notificationToken()) tokens.push_back(token);
            }
            return tokens;
        });
    }
    return engine;
}

SyncEngine::SyncEngine(std::vector<std::shared_ptr<Syncable>> objects, std::shared_ptr<CKContainer> container,
                       SyncEnvironment environment)
    : defaultContainer_(std::move(container)),
      privateDatabase_(defaultContainer_->privateCloudDatabase()),
      syncObjects_(std::move(objects)),
      environment_(std::move(environment)) {
    // Only services left null are taken from the standard environment; ones the caller supplied
    // are kept.
    SyncEnvironment standard = SyncEnvironment::standard();
    if (!environment_.defaults) environment_.defaults = standard.defaults;
    if (!environment_.notificationCenter) environment_.notificationCenter = standard.notificationCenter;
    if (!environment_.mainQueue) environment_.mainQueue = standard.mainQueue;
}

SyncEngine::~SyncEngine() {
    // The same mutex guards addObserver's appends, so removal never races a registration.
    std::lock_guard lock(observersMutex_);
    for (auto token : observers_) environment_.notificationCenter->removeObserver(token);
}

void SyncEngine::addObserver(const std::string& name, Foundation::NotificationCenter::Block block) {
    // Registration with the center happens before the lock is taken, so the center is never called
    // while observersMutex_ is held.
    auto token = environment_.notificationCenter->addObserver(name, std::move(block));
    std::lock_guard lock(observersMutex_);
    observers_.push_back(token);
}

std::shared_ptr<Syncable> SyncEngine::objectForZone(const CKRecordZoneID& zoneID) const {
    // Linear search returning the first object with that zone; nullptr when none matches.
    for (const auto& o : syncObjects_)
        if (o->zoneID() == zoneID) return o;
    return nullptr;
}

std::shared_ptr<Syncable> SyncEngine::objectForRecordType(const std::string& recordType) const {
    for (const auto& o : syncObjects_)
        if (o->recordType() == recordType) return o;
    return nullptr;
}

// --- persistent state ------------------------------------------------------------------

CKServerChangeTokenPtr SyncEngine::databaseChangeToken() const {
    // Read through the stored token helper under the database changes key of the defaults store.
    return databaseToken_.get(*environment_.defaults, value(NimbusKey::databaseChangesTokenKey));
}

void SyncEngine::setDatabaseChangeToken(const CKServerChangeTokenPtr& token) {
    databaseToken_.set(*environment_.defaults, value(NimbusKey::databaseChangesTokenKey), token);
}

bool SyncEngine::isSubscriptionCached() const {
    Foundation::Value v = environment_.defaults->objectForKey(value(NimbusKey::subscriptionIsLocallyCachedKey));
    // Only a stored true boolean counts; a missing value or one of another type reads as false.
    return v.isBool() && v.asBool();
}

}  // namespace Nimbus
