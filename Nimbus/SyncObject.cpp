/*
 * Keeps one object class of a local store in step with a server zone: it finds local changes to
 * push, records what the server acknowledged, and applies fetched records and deletions. Each
 * record name has a NimbusRecordState holding the acknowledged record (the base), a tombstone and
 * a delete-pending flag. Pending changes are the fields where an object differs from its base, and
 * fetched records are merged over local changes against that same base. An observation tracks
 * changed names so a push can skip the full scan; writes made here skip that observation, so each
 * calls wroteUnheard to force one.
 */
#include "Nimbus/SyncObject.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "Nimbus/Keys.h"
#include "Nimbus/Nimbus.h"
#include "Nimbus/NimbusAsset.h"
#include "Nimbus/RecordState.h"
#include "Platform/CloudKit/Wire.h"
#include "Platform/Foundation/HashContainers.h"
#include "Platform/Foundation/KeyedArchiver.h"

namespace Nimbus {

using CloudKit::CKRecord;
using CloudKit::CKRecordID;
using CloudKit::CKServerChangeToken;
using CloudKit::CKServerChangeTokenPtr;
using Foundation::Value;

// Fills each member from the process-wide instances; the constructor uses it only for members a
// caller left empty.
SyncEnvironment SyncEnvironment::standard() {
    SyncEnvironment env;
    // Non-owning: the standard instances live for the process.
    env.defaults =
        std::shared_ptr<Foundation::UserDefaults>(std::shared_ptr<void>(), &Foundation::UserDefaults::standard());
    env.notificationCenter = std::shared_ptr<Foundation::NotificationCenter>(
        std::shared_ptr<void>(), &Foundation::NotificationCenter::defaultCenter());
    env.mainQueue = Foundation::DispatchQueue::main();
    return env;
}

// A null token gives no data, so a caller can tell an absent token from an archived one. The token
// is copied from its opaque bytes into a fresh object, and the coding is registered before each
// archive and unarchive.
std::optional<Foundation::Data> archiveChangeToken(const CKServerChangeTokenPtr& token) {
    if (!token) return std::nullopt;
    CKServerChangeToken::registerCoding();
    auto copy = std::make_shared<CKServerChangeToken>(token->opaque());
    return Foundation::KeyedArchiver::archivedData(Value(std::shared_ptr<Foundation::Object>(copy)));
}

// Anything but data, including an absent key, reads as no token.
CKServerChangeTokenPtr unarchiveChangeToken(const Value& stored) {
    if (!stored.isData()) return nullptr;
    CKServerChangeToken::registerCoding();
    return Foundation::KeyedUnarchiver::unarchivedObject<CKServerChangeToken>(stored.asData());
}

// Caches by stored value: the defaults are read on each call, and the value is unarchived again
// only when it differs from the one last seen, so a token written to the defaults elsewhere is
// still picked up. Decoding runs outside the lock; if two threads race, both decode and the last
// to lock sets the cache.
CKServerChangeTokenPtr StoredChangeToken::get(const Foundation::UserDefaults& defaults, const std::string& key) const {
    Value stored = defaults.objectForKey(key);
    {
        std::lock_guard lock(mutex_);
        if (stored == stored_) return token_;
    }
    auto token = unarchiveChangeToken(stored);
    std::lock_guard lock(mutex_);
    stored_ = std::move(stored);
    token_ = token;
    return token;
}

// A null token, or one that fails to archive, removes the key and empties the cache. An equal
// token is skipped only while the defaults still hold the cached archive, so a key changed
// elsewhere is written again.
void StoredChangeToken::set(Foundation::UserDefaults& defaults, const std::string& key,
                            const CKServerChangeTokenPtr& token) {
    if (token) {
        Value stored = defaults.objectForKey(key);
        {
            std::lock_guard lock(mutex_);
            if (token_ && *token_ == *token && stored == stored_) return;  // already there
        }
        if (auto data = archiveChangeToken(token)) {
            Value archive(std::move(*data));
            // The write mode chooses between an immediate set and setWithNextWrite; the cache
            // takes the new archive in both cases.
            if (write_ == Write::now)
                defaults.set(key, archive);
            else
                defaults.setWithNextWrite(key, archive);
            std::lock_guard lock(mutex_);
            stored_ = std::move(archive);
            token_ = token;
            return;
        }
    }
    defaults.removeObjectForKey(key);
    std::lock_guard lock(mutex_);
    stored_ = Value();
    token_ = nullptr;
}

// --- the book of owners that have not arrived yet -----------------------------------
//
// Entries {"sourceClass", "sourceKey", "property", "targetClass", "targetKey"}
// in the user defaults, so that a colour whose folder comes in a later fetch,
// or after a relaunch, is still linked to it. Main thread only.

namespace {

// Wraps the waiting-link list in the defaults: an absent list reads as empty, and storing an empty
// list deletes the key, so no empty array stays stored.
struct LinkBook {
    Foundation::UserDefaults& defaults;

    Foundation::Array entries() const {
        auto stored = defaults.arrayForKey(kUnresolvedLinksKey);
        return stored ? *stored : Foundation::Array{};
    }
    void store(const Foundation::Array& list) {
        if (list.empty()) {
            defaults.removeObjectForKey(kUnresolvedLinksKey);
        } else {
            defaults.set(kUnresolvedLinksKey, list);
        }
    }
};

// True when the entry's class field equals className and its key field equals key, e.g. entryIs(e,
// "targetClass", "targetKey", "Folder", k) matches entries waiting for that folder.
bool entryIs(const Value& e, const char* classKey, const char* keyKey, const std::string& className, const Value& key) {
    return e[classKey] == Value(className) && e[keyKey] == key;
}

// A reference whose target is not in the store: a local link that reads as
// none there has not been changed, it is waiting for its target.
bool referencesMissingObject(ObjectStore::Realm& realm, const Value& value) {
    // Only references into zones named after a class are checked: the zone name must end in
    // "sZone" with something before it, and the part before it is the class, so "FoldersZone"
    // gives "Folder". Any other value or zone is not missing. A class without a schema, a record
    // name that gives no primary key, or a key with no object all count as missing.
    auto reference = CloudKit::CKReference::from(value);
    if (!reference) return false;
    std::string zone = reference->recordID().zoneID.zoneName;
    const std::string suffix = "sZone";
    if (zone.size() <= suffix.size() || zone.compare(zone.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    auto schema = realm.objectSchema(zone.substr(0, zone.size() - suffix.size()));
    if (!schema) return true;
    auto key = primaryKeyFromRecordName(reference->recordID(), *schema);
    return !key || !realm.object(schema->className, *key);
}

// The keys of either record, each once.
std::vector<std::string> keysOfBoth(const CKRecord& a, const CKRecord& b) {
    // Each key once: a's keys in their order, then those only b has.
    std::vector<std::string> keys = a.allKeys();
    for (const auto& k : b.allKeys())
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    return keys;
}

// The fields in which the local record differs from the acknowledged one.
std::vector<std::string> changedFields(const CKRecord& local, const CKRecord& base, ObjectStore::Realm& realm) {
    std::vector<std::string> changed;
    for (const auto& k : keysOfBoth(local, base)) {
        // Restore fields describe a resend, not the object, so they never count as a change.
        if (isRestoreField(k)) continue;
        const Value mine = local.objectForKey(k);
        const Value acknowledged = base.objectForKey(k);
        if (CloudKit::fieldValuesEqual(mine, acknowledged)) continue;
        // Without this, a link still waiting in the link book would be pushed as a change of the
        // field to none.
        if (mine.isNull() && referencesMissingObject(realm, acknowledged)) continue;
        changed.push_back(k);
    }
    return changed;
}

// A base whose change tag was dropped because its database was lost: it
// still holds the date that database last modified it.
bool fromLostDatabase(const CKRecord& base) { return !base.recordChangeTag() && base.modificationDate(); }

// The fields in which `base`, a copy of the record from a lost database, is
// newer than `server`, the server's record: when the server's record is
// older (a restored backup's), or was sent again from another device's older
// copy and not saved since, the fields that differ, but for that device's
// own changes. Nothing when the server's record is as new or newer.
std::vector<std::string> newerThanServer(const CKRecord& base, const CKRecord& server) {
    // Only a base without a tag but with a modification date qualifies; for any other base the
    // server's record is taken as it is.
    if (!fromLostDatabase(base)) return {};
    std::optional<Foundation::Date> since = server.modificationDate();
    std::set<std::string> edited;
    const Value from = server.objectForKey(kRestoredFromField);
    // A server record never modified since its creation and carrying a restored-from date was
    // itself sent again from an older copy: its age becomes that copy's date, and the fields that
    // device listed as its own edits stay the server's.
    if (from.isDate() && server.creationDate() && server.creationDate() == server.modificationDate()) {
        since = from.asDate();
        if (const auto* list = server.objectForKey(kRestoredEditsField).arrayOrNull())
            for (const auto& e : *list)
                if (e.isString()) edited.insert(e.asString());
    }
    // With no date to compare, or a server age at or after the base's, the server wins every
    // field. Example: a base modified at time T and a server record resent from a copy dated
    // before T give every differing field except the listed edits.
    if (!since || !(*since < *base.modificationDate())) return {};
    std::vector<std::string> newer;
    for (const auto& k : keysOfBoth(base, server))
        if (!isRestoreField(k) && !edited.count(k) &&
            !CloudKit::fieldValuesEqual(base.objectForKey(k), server.objectForKey(k)))
            newer.push_back(k);
    return newer;
}

}  // namespace

// Members the caller left null are taken from the standard environment; then the acknowledged
// token is read from the store.
SyncObjectBase::SyncObjectBase(std::string className, std::shared_ptr<ObjectStore::Realm> realm,
                               SyncEnvironment environment)
    : className_(std::move(className)), realm_(std::move(realm)), environment_(std::move(environment)) {
    if (!environment_.defaults || !environment_.notificationCenter || !environment_.mainQueue) {
        SyncEnvironment standard = SyncEnvironment::standard();
        if (!environment_.defaults) environment_.defaults = standard.defaults;
        if (!environment_.notificationCenter) environment_.notificationCenter = standard.notificationCenter;
        if (!environment_.mainQueue) environment_.mainQueue = standard.mainQueue;
    }
    readAcknowledgedToken();
}

SyncObjectBase::~SyncObjectBase() = default;

// Swapping the store drops the states written for unsent objects, which belong to the old store,
// and reloads the acknowledged token from the new one.
void SyncObjectBase::setRealm(std::shared_ptr<ObjectStore::Realm> realm) {
    realm_ = std::move(realm);
    writtenUnsent_.clear();
    readAcknowledgedToken();
}

// A read failure or a null store leaves the token null and the number 0. The counter only rises,
// so numbers handed out are not reused after a reload; setting sinceCheckpoint_ to the limit makes
// the next acknowledgement write a zone row and a checkpoint.
void SyncObjectBase::readAcknowledgedToken() {
    CKServerChangeTokenPtr token;
    std::uint64_t number = 0;
    try {
        if (realm_) {
            auto newest = newestAcknowledgement();
            if (newest) {
                number = newest->number;
                if (!newest->token.empty()) token = std::make_shared<CKServerChangeToken>(newest->token);
            }
        }
    } catch (const std::exception& e) {
        // Unread, none is shown until the next acknowledgement keeps one.
        debugLog("Reading the acknowledged zone token failed: ", std::string(e.what()));
    }
    acknowledgements_ = std::max(acknowledgements_, number);
    sinceCheckpoint_ = kAcknowledgementsPerCheckpoint;
    std::lock_guard lock(acknowledgedTokenMutex_);
    acknowledgedToken_ = std::move(token);
}

// Finds the newest acknowledged token: the zone row, numbered by the checkpoint, or a record state
// holding a higher-numbered acknowledgement written since that checkpoint.
std::optional<Acknowledgement> SyncObjectBase::newestAcknowledgement() {
    const std::string zone = zoneID().zoneName;
    auto row = ::Nimbus::acknowledgedZoneToken(*realm_, zone);
    auto checkpoint = acknowledgementCheckpoint(*realm_, zone);
    std::optional<Acknowledgement> newest;
    // A row without a checkpoint gets number 0.
    if (row) newest = Acknowledgement{checkpoint ? checkpoint->acknowledgement.number : 0, row->opaque()};
    if (!checkpoint) return newest;  // no acknowledgement went into the states alone
    const std::string stateClass = NimbusRecordState::objectSchema()->className;
    std::uint64_t highest = checkpoint->acknowledgement.number;
    std::optional<Acknowledgement> inStates;
    auto consider = [&](const NimbusRecordState& state) {
        // Only this class's states and only numbers above the checkpoint's count, so the state
        // with the highest number wins.
        if (state.recordType() != className_) return;
        auto found = NimbusRecordState::acknowledgementIn(state.recordText());
        if (found && found->number > highest) {
            highest = found->number;
            inStates = std::move(found);
        }
    };
    std::optional<std::vector<std::int64_t>> keys;
    // A non-negative mark lets the store list only the states changed since the checkpoint; a mark
    // of -1, or a store that cannot answer, reads every state.
    if (checkpoint->mark >= 0) keys = realm_->changedSince(stateClass, checkpoint->mark);
    if (keys) {
        for (std::int64_t key : *keys)
            if (auto state = std::dynamic_pointer_cast<NimbusRecordState>(realm_->objectWithKey(stateClass, key)))
                consider(*state);
    } else {
        for (const auto& state : realm_->objects<NimbusRecordState>().objects()) consider(*state);
    }
    // A zone row other than the checkpoint's was written after it by a
    // version that keeps every token there: newer than any state's.
    if (!row || row->opaque() != checkpoint->acknowledgement.token) {
        // The row's token is kept with the highest number seen. With no row, a number from the
        // states alone gives an acknowledgement without a token, which readAcknowledgedToken turns
        // into no token but a raised counter.
        if (newest)
            newest->number = highest;
        else if (highest)
            newest = Acknowledgement{highest, {}};
        return newest;
    }
    // When the row is the checkpoint's own, a newer state's acknowledgement replaces it.
    return inStates ? inStates : newest;
}

// Read under its own mutex, as acknowledge and forgetAcknowledgements replace it.
CKServerChangeTokenPtr SyncObjectBase::acknowledgedZoneToken() const {
    std::lock_guard lock(acknowledgedTokenMutex_);
    return acknowledgedToken_;
}

// Both keys are the class name followed by a fixed suffix, so each class keeps its own entries in
// the shared defaults.
std::string SyncObjectBase::zoneChangesTokenKey() const { return className_ + value(NimbusKey::zoneChangesTokenKey); }
std::string SyncObjectBase::hasCustomZoneCreatedKey() const {
    return className_ + value(NimbusKey::hasCustomZoneCreatedKey);
}

CKServerChangeTokenPtr SyncObjectBase::zoneChangesToken() const {
    return zoneToken_.get(*environment_.defaults, zoneChangesTokenKey());
}

void SyncObjectBase::setZoneChangesToken(CKServerChangeTokenPtr token) {
    zoneToken_.set(*environment_.defaults, zoneChangesTokenKey(), token);
}

// Only a stored true counts; an absent or non-boolean value reads as false.
bool SyncObjectBase::hasCustomZoneCreated() const {
    Value v = environment_.defaults->objectForKey(hasCustomZoneCreatedKey());
    return v.isBool() && v.asBool();
}

void SyncObjectBase::setHasCustomZoneCreated(bool created) {
    environment_.defaults->set(hasCustomZoneCreatedKey(), created);
}

// Once applying a record or deletion fails, no token is saved for the rest of that fetch, so the
// next fetch starts before the failed change and brings it again. The flag clears only when the
// fetch ends.
void SyncObjectBase::saveZoneChangesTokenAfterApplying(CKServerChangeTokenPtr token, bool fetchEnded) {
    if (!applyFailed_) setZoneChangesToken(std::move(token));
    if (fetchEnded) applyFailed_ = false;
}

// The tokens passed to each commit here: the caller's plus this object's own observation, each
// once. Observers skipped this way do not hear the write, which is why writes here are paired with
// wroteUnheard.
std::vector<ObjectStore::NotificationTokenRef> SyncObjectBase::tokensToSkip() const {
    std::vector<ObjectStore::NotificationTokenRef> tokens;
    if (skipTokens_) tokens = skipTokens_();
    if (notificationToken_ && std::find(tokens.begin(), tokens.end(), notificationToken_) == tokens.end())
        tokens.push_back(notificationToken_);
    // Drops every null, including ones the callback returned.
    std::erase(tokens, nullptr);
    return tokens;
}

// --- local changes --------------------------------------------------------------

void SyncObjectBase::observeLocalChanges() {
    // observing_ stays false until the observation's initial delivery, so pushes in between scan
    // fully. The callbacks hold only a weak pointer: once this object is destroyed they do
    // nothing.
    if (!realm_) return;
    std::weak_ptr<SyncObjectBase> weak = weak_from_this();
    observing_ = false;
    notificationToken_ = realm_->objects(className_)
                             .observe(
                                 [weak](const ObjectStore::AnyCollectionChange& change) {
                                     if (auto self = weak.lock()) self->localChangeHandler(change);
                                 },
                                 environment_.mainQueue);
    // With statesWithObjects_, the store hands writeStatesOfAdded the keys of newly added objects
    // of this class.
    if (statesWithObjects_) {
        realm_->setAddedObjectsHook(className_, "Nimbus.states." + className_,
                                    [weak](const std::vector<std::int64_t>& keys) {
                                        if (auto self = weak.lock()) self->writeStatesOfAdded(keys);
                                    });
    }
}

// Gives each newly added object a state holding its full stored text, so its first push needs no
// decoding; writtenUnsent_ keeps the same text and record to recognise that state later. Once
// writtenUnsent_ holds kWrittenStates entries, no more are written.
void SyncObjectBase::writeStatesOfAdded(const std::vector<std::int64_t>& keys) {
    if (!realm_) return;
    for (std::int64_t key : keys) {
        if (writtenUnsent_.size() >= kWrittenStates) return;
        auto object = realm_->objectWithKey(className_, key);
        // Already-flagged objects get no state.
        if (!object || isDeletedObject(*object)) continue;
        CKRecord record = recordOf(*object);
        const std::string name = record.recordID().recordName;
        // A fetched record's state, or one kept from an earlier life of the name.
        if (recordState(*realm_, className_, name)) continue;
        std::string text;
        try {
            text = CloudKit::wire::storedRecordText(record);
        } catch (const CloudKit::wire::UnsendableError&) {
            continue;  // refused when pushed: no state
        }
        auto state = std::make_shared<NimbusRecordState>();
        state->setId(NimbusRecordState::keyFor(className_, name));
        state->setRecordType(className_);
        state->setRecordName(name);
        state->setRecordText(text);
        realm_->add(state);
        writtenUnsent_.insert_or_assign(name, WrittenState{std::move(text), std::move(record)});
    }
}

// A name already tracked keeps its place and number; a new one gets the next number, the same in
// the map and the order list. Example: tracking a, b, a gives the order (1,a), (2,b).
void SyncObjectBase::track(std::string recordName) {
    if (tracked_.try_emplace(recordName, trackedNumber_ + 1).second)
        trackedOrder_.emplace_back(++trackedNumber_, std::move(recordName));
}

// The order list is compacted only when the untrack count exceeds the names still tracked; until
// then stale entries stay and readers skip them by number. An entry is stale when its name is gone
// or was tracked again under a newer number: track a (1), untrack a, track a (2) leaves (1,a)
// stale.
void SyncObjectBase::untrack(const std::string& recordName) {
    if (!tracked_.erase(recordName)) return;
    if (++untracked_ <= tracked_.size()) return;
    std::erase_if(trackedOrder_, [&](const auto& entry) {
        auto it = tracked_.find(entry.second);
        return it == tracked_.end() || it->second != entry.first;
    });
    untracked_ = 0;
}

void SyncObjectBase::clearTracked() {
    trackedOrder_.clear();
    Foundation::clearReleasingBuckets(tracked_);
    untracked_ = 0;
}

// sentUnchanged_ is emptied too, so no later acknowledgement treats an object as unchanged since
// its send.
void SyncObjectBase::requestFullScan() {
    fullScanDue_ = true;
    sentUnchanged_.clear();
}

// Counts the write, forces the next push to scan fully, then calls the optional callback.
void SyncObjectBase::wroteUnheard() {
    ++unheardWrites_;
    requestFullScan();
    if (unheardWrite_) unheardWrite_();
}

// Turns observed insertions and modifications into tracked names and, when a pipe is set, hands
// them on at once.
void SyncObjectBase::localChangeHandler(const ObjectStore::AnyCollectionChange& change) {
    using Kind = ObjectStore::AnyCollectionChange::Kind;
    // After an error observing_ stays false, so changesToPush always takes the full scan.
    if (change.kind == Kind::Error) {
        observing_ = false;  // nothing more is heard: every push scans
        return;
    }
    if (change.kind == Kind::Initial) {
        // Changes from before this delivery are not reported.
        observing_ = true;
        fullScanDue_ = true;
        return;
    }
    if (!change.results) return;
    const auto& results = *change.results;
    const std::size_t count = results.count();
    std::vector<CKRecord> toSave;
    std::vector<CKRecordID> toDelete;
    bool saves = false;
    auto visit = [&](const std::vector<std::size_t>& indexes, bool modified) {
        for (std::size_t i : indexes) {
            // An index past the results or a vanished object cannot be read; the next push scans
            // fully instead.
            auto object = i < count ? results.at(i) : nullptr;
            if (!object) {
                fullScanDue_ = true;
                continue;
            }
            CKRecordID id = recordIDOf(*object);
            // Changed after its send: an acknowledgement of the older send must not untrack it.
            sentUnchanged_.erase(id.recordName);
            track(id.recordName);
            // Live objects go as whole records only when pipeTakesRecords_; otherwise saves is
            // still set and the pipe is called with no records. A flagged object is sent as a
            // deletion only when modified; a flagged insertion is only tracked.
            if (!isDeletedObject(*object)) {
                saves = true;
                if (pipeTakesRecords_) toSave.push_back(recordOf(*object));
            } else if (modified) {
                toDelete.push_back(std::move(id));
            }
        }
    };
    visit(change.insertions, false);
    visit(change.modifications, true);
    // Nothing to save or delete: the pipe is not called.
    if (!saves && toDelete.empty()) return;
    if (pipe_) pipe_(std::move(toSave), std::move(toDelete));
}

// Only what the server has not acknowledged: the whole library would
// overwrite what other devices changed meanwhile.
void SyncObjectBase::pushAllLocalObjects() {
    // A full scan, which also resets the tracked names to what it finds pending.
    PendingChanges pending = pendingChanges();
    if (pipe_) pipe_(std::move(pending.recordsToSave), std::move(pending.recordIDsToDelete));
}

// Removes flagged objects whose deletion the server acknowledged, that is whose state is a
// tombstone no longer pending. wroteUnheard comes before the write because the commit skips this
// class's observation.
void SyncObjectBase::cleanUp() {
    if (!realm_) return;
    try {
        // A flagged object stays until the server has acknowledged its deletion.
        std::vector<std::shared_ptr<ObjectStore::Object>> done;
        for (const auto& object : realm_->objects(className_).filter("isDeleted == true").objects()) {
            auto state = recordState(*realm_, className_, recordIDOf(*object).recordName);
            if (state && state->tombstone() && !state->deletePending()) done.push_back(object);
        }
        if (done.empty()) return;
        wroteUnheard();
        realm_->beginWrite();
        for (const auto& object : done) realm_->remove(object);
        realm_->commitWrite(tokensToSkip());
    } catch (const std::exception&) {
        // The flagged objects stay for the next run.
        if (realm_->isInWriteTransaction()) realm_->cancelWrite();
    }
}

// --- pending changes ------------------------------------------------------------

std::shared_ptr<const CKRecord> SyncObjectBase::acknowledgedRecord(const std::string& stateId,
                                                                   const std::string& text) {
    // Cached by state id and checked against the text, so a changed text is decoded again. A
    // failed decode caches null, and the same text is not decoded again. The mutex guards
    // decoded_, which pendingChanges also prunes.
    std::lock_guard lock(decodedMutex_);
    auto [it, added] = decoded_.try_emplace(stateId);
    if (added || it->second.first != text) {
        auto record = NimbusRecordState::decodeRecord(text);
        it->second = {text, record ? std::make_shared<const CKRecord>(std::move(*record)) : nullptr};
    }
    return it->second.second;
}

// Adds what one object needs sent to out and returns whether it is pending. A tombstone on an
// unflagged object means the server deleted a live local copy, which goes to deletedElsewhere; a
// tombstone no longer pending needs nothing sent. A flagged object or a pending tombstone is
// otherwise sent as a deletion.
bool SyncObjectBase::addPendingChange(const std::shared_ptr<ObjectStore::Object>& object, const CKRecordID& id,
                                      const std::shared_ptr<NimbusRecordState>& state, PendingChanges& out,
                                      std::vector<std::shared_ptr<ObjectStore::Object>>& deletedElsewhere) {
    const bool tombstone = state && state->tombstone();
    const bool flagged = isDeletedObject(*object);
    if (flagged || tombstone) {
        if (tombstone && !flagged) deletedElsewhere.push_back(object);
        if (tombstone && !state->deletePending()) return false;
        out.recordIDsToDelete.push_back(id);
        return true;
    }
    CKRecord local = recordOf(*object);
    if (state) {
        // Written with the object and not sent yet: all of it, without decoding the state.
        auto written = writtenUnsent_.find(id.recordName);
        // Matching text means the state is still the one writeStatesOfAdded wrote, so the whole
        // local record goes.
        if (written != writtenUnsent_.end() && state->recordText() == written->second.text) {
            out.recordsToSave.push_back(std::move(local));
            return true;
        }
    }
    auto base = state ? acknowledgedRecord(state->id(), state->recordText()) : nullptr;
    // Without an acknowledged base the whole record goes.
    if (!base || !base->recordChangeTag()) {  // never acknowledged: all of it
        if (base && fromLostDatabase(*base)) {
            // Sent again after the server lost it: how old this copy is, and
            // what changed since, so a device with a newer copy keeps it.
            Foundation::Array edits;
            for (auto& k : changedFields(local, *base, *realm_)) edits.push_back(Value(std::move(k)));
            // Example: a base last modified at time T whose fields a and b now differ locally is
            // sent with restored-from date T and the edits list [a, b]; newerThanServer on another
            // device reads both to keep its newer fields except a and b.
            local.setObject(kRestoredFromField, Value(*base->modificationDate()));
            local.setObject(kRestoredEditsField, Value(std::move(edits)));
        }
        out.recordsToSave.push_back(std::move(local));
        return true;
    }
    // Example: base {title: x, color: red} with tag t and local title y give one save of the base
    // under tag t with only title changed, to y.
    auto keys = changedFields(local, *base, *realm_);
    if (keys.empty()) return false;
    CKRecord save = *base;
    save.clearChangedKeys();
    for (const auto& k : keys) save.setObject(k, local.objectForKey(k));
    out.recordsToSave.push_back(std::move(save));
    return true;
}

// wroteUnheard precedes the write because the commit skips the observation; a failure leaves the
// objects in place and requests a full scan.
void SyncObjectBase::removeDeletedElsewhere(const std::vector<std::shared_ptr<ObjectStore::Object>>& objects) {
    if (objects.empty()) return;
    // A deletion the server reported wins over a live local copy.
    wroteUnheard();
    try {
        realm_->beginWrite();
        for (const auto& object : objects) realm_->remove(object);
        realm_->commitWrite(tokensToSkip());
    } catch (const std::exception&) {
        if (realm_->isInWriteTransaction()) realm_->cancelWrite();
        fullScanDue_ = true;
    }
}

// The full scan: every object of the class, then every delete-pending state of the class whose
// object is gone. Tracking is reset to exactly what was found pending.
PendingChanges SyncObjectBase::pendingChanges() {
    PendingChanges out;
    if (!realm_) return out;
    ++fullScans_;
    std::vector<std::shared_ptr<ObjectStore::Object>> deletedElsewhere;
    std::set<std::string> seen;
    std::unordered_set<std::string> looked;
    std::vector<std::string> pendingNames;
    for (const auto& object : realm_->objects(className_).objects()) {
        CKRecordID id = recordIDOf(*object);
        seen.insert(id.recordName);
        auto state = recordState(*realm_, className_, id.recordName);
        if (state) looked.insert(state->id());
        if (addPendingChange(object, id, state, out, deletedElsewhere)) pendingNames.push_back(id.recordName);
    }
    {
        // Decodings of states no object needs any more go.
        std::lock_guard lock(decodedMutex_);
        // Keeps only the cached decodings of states some object still has.
        std::erase_if(decoded_, [&](const auto& entry) { return !looked.count(entry.first); });
    }
    for (const auto& state :
         realm_->objects<NimbusRecordState>()
             .filter(ObjectStore::Predicate("recordType == %@ AND deletePending == true", {className_}))
             .objects()) {
        // Names that have an object were handled above.
        if (seen.count(state->recordName())) continue;
        out.recordIDsToDelete.emplace_back(state->recordName(), zoneID());
        pendingNames.push_back(state->recordName());
    }
    // What was found pending is what later pushes look at, with what the
    // observation reports from now on.
    clearTracked();
    for (auto& name : pendingNames) track(std::move(name));
    // A full scan clears the due flag only while observing; removing deletions made elsewhere
    // calls wroteUnheard, which sets it again.
    if (observing_) fullScanDue_ = false;
    removeDeletedElsewhere(deletedElsewhere);
    return out;
}

// The short path: only tracked names, in tracking order. A due scan, a missing observation or a
// missing schema falls back to pendingChanges.
PendingChanges SyncObjectBase::changesToPush() {
    if (!realm_) return {};
    auto schema = realm_->objectSchema(className_);
    if (fullScanDue_ || !observing_ || !schema) return pendingChanges();
    PendingChanges out;
    std::vector<std::shared_ptr<ObjectStore::Object>> deletedElsewhere;
    std::vector<std::string> stillPending;
    for (const auto& [number, name] : trackedOrder_) {
        // Skips stale order entries left by untrack.
        if (auto it = tracked_.find(name); it == tracked_.end() || it->second != number) continue;
        CKRecordID id(name, zoneID());
        auto key = primaryKeyFromRecordName(id, *schema);
        auto object = key ? realm_->object(className_, *key) : nullptr;
        auto state = recordState(*realm_, className_, name);
        bool pending = false;
        if (object) {
            pending = addPendingChange(object, id, state, out, deletedElsewhere);
        } else if (state && state->deletePending()) {
            out.recordIDsToDelete.push_back(id);
            pending = true;
        }
        if (pending) stillPending.push_back(name);
    }
    // Names found not pending drop out of tracking; the observation adds them back when they
    // change.
    clearTracked();
    for (auto& name : stillPending) track(std::move(name));
    removeDeletedElsewhere(deletedElsewhere);
    return out;
}

// Records what a push sent: each record of this class goes into sentUnchanged_ and leaves
// writtenUnsent_. For a record never acknowledged, the sent record becomes its state when no state
// holds a record yet, or when the state written with the object no longer matches what was sent.
void SyncObjectBase::markSent(const std::vector<CKRecord>& records) {
    if (!realm_) return;
    std::vector<const CKRecord*> first;
    for (const auto& record : records) {
        if (record.recordType() != className_) continue;
        const std::string& name = record.recordID().recordName;
        sentUnchanged_.insert_or_assign(name, record);
        auto written = writtenUnsent_.extract(name);
        // A record with a tag was built on its state, which stays as it is.
        if (record.recordChangeTag()) continue;
        auto state = recordState(*realm_, className_, name);
        if (state && written && state->recordText() == written.mapped().text) {
            // Written with the object: kept unless the object changed before this push.
            if (!CloudKit::sameContent(written.mapped().record, record)) first.push_back(&record);
            continue;
        }
        if (!state || (!state->tombstone() && !state->record())) first.push_back(&record);
    }
    // Nothing to write: no transaction is opened.
    if (first.empty()) return;
    try {
        realm_->beginWrite();
        for (const auto* record : first) {
            try {
                makeRecordState(*realm_, className_, record->recordID().recordName)->setRecord(*record);
            } catch (const CloudKit::wire::UnsendableError&) {
                // Not sent either (the push refuses it alone): no state yet.
            }
        }
        realm_->commitWrite(tokensToSkip());
    } catch (const std::exception&) {
        if (realm_->isInWriteTransaction()) realm_->cancelWrite();
        fullScanDue_ = true;
    }
}

// Records a push result and returns whether zoneToken is now recorded as acknowledged. With no
// store, or nothing saved of this class and nothing deleted in its zone, it writes nothing and
// returns true.
bool SyncObjectBase::acknowledge(const std::vector<CKRecord>& sent, const std::vector<CKRecord>& saved,
                                 const std::vector<CKRecordID>& deleted, const CKServerChangeTokenPtr& zoneToken) {
    if (!realm_) return true;
    auto mine = [&](const CKRecord& r) { return r.recordType() == className_; };
    const CKRecordZoneID zone = zoneID();
    if (std::none_of(saved.begin(), saved.end(), mine) &&
        std::none_of(deleted.begin(), deleted.end(), [&](const CKRecordID& id) { return id.zoneID == zone; }))
        return true;  // nothing of this type: no write
    std::vector<std::string> inStep;
    bool covered = false;
    try {
        realm_->beginWrite();
        std::optional<Acknowledgement> acknowledgement;
        // An empty or absent token gives no acknowledgement: states are still updated but no token
        // is recorded.
        if (zoneToken && !zoneToken->opaque().empty())
            acknowledgement = Acknowledgement{acknowledgements_ + 1, zoneToken->opaque()};
        bool inStates = false;
        for (const auto& record : saved) {
            if (record.recordType() != className_) continue;
            const std::string& name = record.recordID().recordName;
            auto state = makeRecordState(*realm_, className_, name);
            // The server's record may hold other devices' changes this store has
            // not applied yet: the acknowledged state is what was sent, under
            // the server's new tag, so those changes are neither taken for local
            // ones nor skipped when the record is fetched.
            const CKRecord* sentRecord = nullptr;
            for (const auto& s : sent)
                if (s.recordID() == record.recordID()) {
                    sentRecord = &s;
                    break;
                }
            if (sentRecord) {
                // Unchanged since sending: observed changes erase the sentUnchanged_ entry, so a
                // remaining entry with the same tag and content is this very send.
                auto it = sentUnchanged_.find(name);
                if (it != sentUnchanged_.end() && it->second.recordChangeTag() == sentRecord->recordChangeTag() &&
                    CloudKit::sameContent(it->second, *sentRecord))
                    inStep.push_back(name);
                state->setAcknowledgedRecord(*sentRecord, record, acknowledgement ? &*acknowledgement : nullptr);
            } else if (acknowledgement) {
                state->setSavedRecord(record, *acknowledgement);
            } else {
                state->setRecord(record);
            }
            inStates = true;
            state->setTombstone(false);
            state->setDeletePending(false);
        }
        // Deletions in this zone become tombstones no longer pending, and any state text kept for
        // the unsent object is forgotten.
        for (const auto& id : deleted) {
            if (id.zoneID != zone) continue;
            writtenUnsent_.erase(id.recordName);
            auto state = makeRecordState(*realm_, className_, id.recordName);
            state->setRecord(std::nullopt);
            state->setTombstone(true);
            state->setDeletePending(false);
        }
        bool checkpointed = false, inStatesAlone = false;
        if (acknowledgement) {
            // Only an acknowledgement carried by saved states can skip the zone row, and only
            // while the count since the last checkpoint stays under the limit. With a limit of 4:
            // after a checkpoint the count goes 1, 2, 3 in states alone, and the next writes the
            // row and a new checkpoint. Deletions alone always write the row.
            if (inStates && sinceCheckpoint_ + 1 < kAcknowledgementsPerCheckpoint) {
                covered = inStatesAlone = true;
            } else if ((covered = setAcknowledgedZoneToken(*realm_, zone.zoneName, zoneToken))) {
                // Where the log cannot vouch for the states changed since, the checkpoint has
                // no mark (a start reads every state) but keeps the number: numbers that
                // started again would let an older state's pass for the newest.
                auto mark = realm_->changeMark();
                setAcknowledgementCheckpoint(*realm_, zone.zoneName,
                                             AcknowledgementCheckpoint{mark.value_or(-1), *acknowledgement});
                checkpointed = mark.has_value();
            }
        }
        // Counters and the cached token change only after the commit succeeds.
        realm_->commitWrite(tokensToSkip());
        if (acknowledgement) {
            acknowledgements_ = acknowledgement->number;
            // A row written without a mark leaves the count at the limit, so the next
            // acknowledgement writes a checkpoint again.
            sinceCheckpoint_ = checkpointed ? 0 : inStatesAlone ? sinceCheckpoint_ + 1 : kAcknowledgementsPerCheckpoint;
        }
        if (covered) {
            std::lock_guard lock(acknowledgedTokenMutex_);
            acknowledgedToken_ = zoneToken;
        }
        // Sent as they are and acknowledged: nothing left to look at.
        for (const auto& name : inStep) {
            sentUnchanged_.erase(name);
            // Untracked, so the next short push skips them.
            untrack(name);
        }
    } catch (const std::exception& e) {
        // Unrecorded, the changes count as pending and go again; the server's
        // change tags make that harmless.
        if (realm_->isInWriteTransaction()) realm_->cancelWrite();
        fullScanDue_ = true;
        // A false result tells the caller the token was not recorded.
        covered = false;
        debugLog("Recording a push failed: ", std::string(e.what()));
    }
    return covered;
}

// Kept per class; an absent or non-string value reads as the empty string.
std::string SyncObjectBase::acknowledgingDatabase() const {
    Value v = environment_.defaults->objectForKey(className_ + kAcknowledgingDatabaseKey);
    return v.isString() ? v.asString() : std::string();
}

void SyncObjectBase::setAcknowledgingDatabase(const std::string& identity) {
    environment_.defaults->set(className_ + kAcknowledgingDatabaseKey, identity);
}

// Makes the store forget every server acknowledgement of this class: tagged state records lose
// their tag but keep their dates, which fromLostDatabase recognises when a modification date
// remains, and the zone row and checkpoint go. A failed write is rethrown with the cached token
// and counters unchanged. acknowledgements_ is not lowered, so later numbers keep rising.
void SyncObjectBase::forgetAcknowledgements() {
    if (!realm_) return;
    requestFullScan();
    // The record stays as the base of later merges, without the tag: a save
    // of it creates the record again, or meets the copy another device sent.
    try {
        realm_->beginWrite();
        for (const auto& state : realm_->objects<NimbusRecordState>()
                                     .filter(ObjectStore::Predicate("recordType == %@", {className_}))
                                     .objects()) {
            auto record = state->record();
            if (!record || !record->recordChangeTag()) continue;
            record->setServerState(std::nullopt, record->creationDate(), record->modificationDate());
            state->setRecord(*record);
        }
        // The server no longer holds it: shown again, it would refuse every fetch.
        setAcknowledgedZoneToken(*realm_, zoneID().zoneName, nullptr);
        setAcknowledgementCheckpoint(*realm_, zoneID().zoneName, std::nullopt);
        realm_->commitWrite(tokensToSkip());
    } catch (const std::exception& e) {
        if (realm_->isInWriteTransaction()) realm_->cancelWrite();
        debugLog("Forgetting acknowledgements failed: ", std::string(e.what()));
        throw;
    }
    sinceCheckpoint_ = kAcknowledgementsPerCheckpoint;
    std::lock_guard lock(acknowledgedTokenMutex_);
    acknowledgedToken_ = nullptr;
}

// After a fetch of the whole zone, removes local objects the server no longer has: a name missing
// from recordNames whose object is live, was acknowledged and has no local changes is deleted with
// its files and tombstoned. Unacknowledged or locally changed objects stay for the push.
void SyncObjectBase::reconcileAfterFullFetch(const std::set<std::string>& recordNames) {
    if (!realm_) return;
    requestFullScan();
    std::vector<std::pair<std::shared_ptr<ObjectStore::Object>, std::shared_ptr<NimbusRecordState>>> gone;
    for (const auto& object : realm_->objects(className_).objects()) {
        const std::string name = recordIDOf(*object).recordName;
        if (recordNames.count(name) || isDeletedObject(*object)) continue;
        auto state = recordState(*realm_, className_, name);
        auto base = state ? state->record() : std::nullopt;
        if (!base || !base->recordChangeTag()) continue;  // never acknowledged: still to be sent
        if (!changedFields(recordOf(*object), *base, *realm_).empty()) continue;  // the push settles it
        gone.emplace_back(object, state);
    }
    if (gone.empty()) return;
    wroteUnheard();
    try {
        realm_->beginWrite();
        for (auto& [object, state] : gone) {
            // Asset files are deleted inside the write, before it commits.
            NimbusAsset::deleteFilesOfObject(state->recordName());
            realm_->remove(object);
            state->setRecord(std::nullopt);
            state->setTombstone(true);
            state->setDeletePending(false);
        }
        realm_->commitWrite(tokensToSkip());
    } catch (const std::exception& e) {
        if (realm_->isInWriteTransaction()) realm_->cancelWrite();
        debugLog("Removing objects the cloud no longer has failed: ", std::string(e.what()));
    }
}

// --- remote changes -----------------------------------------------------------------

void SyncObjectBase::addRecord(const CKRecord& record) {
    // Applied later on the main queue; the captured shared pointer keeps this object alive until
    // then. shared_from_this requires this object to be owned by a shared_ptr.
    auto self = shared_from_this();
    environment_.mainQueue->async([self, record] { self->applyRemoteRecord(record); });
}

void SyncObjectBase::deleteRecord(const CKRecordID& recordID) {
    auto self = shared_from_this();
    environment_.mainQueue->async([self, recordID] { self->applyRemoteDeletion(recordID); });
}

// Applies one fetched record: a tombstoned name is never revived, a flagged local object keeps its
// deletion, and the echo of the acknowledged record is skipped. Otherwise the server's record,
// with newer fields from a lost-database base and then the unacknowledged local fields laid over
// it, becomes the object. The state takes the server's record unmerged, so those local fields
// still read as changes for the next push.
void SyncObjectBase::applyRemoteRecord(const CKRecord& record) {
    if (!realm_) return;
    const std::string& name = record.recordID().recordName;
    auto state = recordState(*realm_, className_, name);
    if (state && state->tombstone()) {
        // Brought back by a stale push: deleted again, never applied.
        if (!state->deletePending()) {
            wroteUnheard();  // the deletion to send again
            try {
                realm_->write([&] { state->setDeletePending(true); }, tokensToSkip());
            } catch (const std::exception&) {
                if (realm_->isInWriteTransaction()) realm_->cancelWrite();
            }
        }
        return;
    }
    auto schema = realm_->objectSchema(className_);
    auto key = schema ? primaryKeyFromRecordName(record.recordID(), *schema) : std::nullopt;
    auto existing = key ? realm_->object(className_, *key) : nullptr;
    if (existing && isDeletedObject(*existing)) return;  // the local deletion goes up and wins
    auto base = state ? state->record() : std::nullopt;
    // Same tag and same content as the base: nothing new to apply.
    if (existing && base && base->recordChangeTag() && base->recordChangeTag() == record.recordChangeTag() &&
        CloudKit::sameContent(*base, record))
        return;

    // Local changes the server has not acknowledged stay on top of the
    // server's record; they are pushed next, based on it.
    CKRecord merged = record;
    std::optional<CKRecord> previous;
    if (existing) previous = recordOf(*existing);
    if (existing && base) {
        CKRecord local = *previous;
        // Order matters: lost-database fields first, then local changes, so a field in both takes
        // the local value.
        for (const auto& k : newerThanServer(*base, record)) merged.setObject(k, base->objectForKey(k));
        for (const auto& k : changedFields(local, *base, *realm_)) merged.setObject(k, local.objectForKey(k));
    }
    std::vector<UnresolvedLink> unresolved;
    // unresolved receives the links whose targets objectFromRecord could not find.
    auto object = objectFromRecord(className_, merged, realm_, &unresolved);
    if (!object) {
        debugLog("There is something wrong with the converson from cloud record to local object");
        return;
    }
    LinkBook book{*environment_.defaults};
    // The observations do not hear this write, nor what the applied-record
    // rule changes beside it (in any type). A record that changes nothing,
    // such as the echo of our own push, returned above without a write.
    wroteUnheard();
    try {
        realm_->beginWrite();
        realm_->add(object, ObjectStore::UpdatePolicy::modified);
        auto newState = makeRecordState(*realm_, className_, name);
        newState->setRecord(record);
        newState->setTombstone(false);
        newState->setDeletePending(false);
        // The hook gets the stored object when one exists under the key, the local record from
        // before the apply, the old base and the server's record.
        if (appliedHook_) {
            auto stored = key ? realm_->object(className_, *key) : nullptr;
            appliedHook_(*realm_, stored ? stored : object, previous, base, record);
        }
        const auto* keyProperty = object->objectSchema().primaryKeyProperty();
        const Value key = keyProperty ? object->value(keyProperty->name) : Value();

        // Objects that waited for this one get their link now (when nothing
        // has linked them elsewhere meanwhile).
        Foundation::Array remaining;
        for (const auto& e : book.entries()) {
            // Entries waiting for other objects stay, except this object's own earlier waits;
            // entries waiting for this object are consumed whether or not they set a link.
            if (!keyProperty || !entryIs(e, "targetClass", "targetKey", className_, key)) {
                // This object's own earlier waits are replaced by the ones below.
                if (!(keyProperty && entryIs(e, "sourceClass", "sourceKey", className_, key))) remaining.push_back(e);
                continue;
            }
            const auto* sourceClass = e["sourceClass"].stringOrNull();
            const auto* property = e["property"].stringOrNull();
            if (!sourceClass || !property) continue;
            auto source = realm_->object(*sourceClass, e["sourceKey"]);
            // Only a link that is still empty is set, so one made meanwhile stays.
            if (source && source->value(*property).isNull()) source->setValue(*property, Value(object));
        }
        // Without a primary key no entry could find this object again, so its unresolved links are
        // not recorded.
        if (keyProperty) {
            for (const auto& link : unresolved) {
                remaining.push_back(Foundation::Dictionary{{"sourceClass", className_},
                                                           {"sourceKey", key},
                                                           {"property", link.property},
                                                           {"targetClass", link.targetClass},
                                                           {"targetKey", link.targetKey}});
            }
        }
        realm_->commitWrite(tokensToSkip());
        // The book is stored only after a successful commit, so a failed apply leaves it untouched
        // for the retry.
        book.store(remaining);
    } catch (const std::exception& e) {
        // Not saving the zone's token makes the next fetch bring the record again.
        if (realm_->isInWriteTransaction()) realm_->cancelWrite();
        applyFailed_ = true;
        debugLog("Applying a cloud record failed: ", std::string(e.what()));
    }
}

// Applies one fetched deletion: the object and its files go, and the state becomes a tombstone no
// longer pending, whatever local changes or pending deletion it had. A name already tombstoned and
// not pending, with no object left, needs no write.
void SyncObjectBase::applyRemoteDeletion(const CKRecordID& recordID) {
    if (!realm_) return;
    auto schema = realm_->objectSchema(className_);
    if (!schema) return;
    auto key = primaryKeyFromRecordName(recordID, *schema);
    if (!key) return;
    auto object = realm_->object(className_, *key);
    auto state = recordState(*realm_, className_, recordID.recordName);
    if (state && state->tombstone() && !state->deletePending() && !object) return;
    // A deletion wins over local changes: the tombstone keeps it deleted.
    if (object) NimbusAsset::deleteFilesOfObject(recordID.recordName);
    wroteUnheard();
    try {
        realm_->beginWrite();
        if (object) realm_->remove(object);
        auto tomb = makeRecordState(*realm_, className_, recordID.recordName);
        tomb->setRecord(std::nullopt);
        tomb->setTombstone(true);
        tomb->setDeletePending(false);
        realm_->commitWrite(tokensToSkip());
    } catch (const std::exception& e) {
        if (realm_->isInWriteTransaction()) realm_->cancelWrite();
        applyFailed_ = true;
        debugLog("Applying a cloud deletion failed: ", std::string(e.what()));
        return;
    }
    // Runs only after the commit succeeded: link-book entries from or to this object are dropped.
    LinkBook book{*environment_.defaults};
    Foundation::Array remaining;
    for (const auto& e : book.entries()) {
        if (entryIs(e, "sourceClass", "sourceKey", className_, *key) ||
            entryIs(e, "targetClass", "targetKey", className_, *key))
            continue;
        remaining.push_back(e);
    }
    book.store(remaining);
}

}  // namespace Nimbus
