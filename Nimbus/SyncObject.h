#pragma once
// The sync of one persistent type: watches the type's local objects and hands
// changed ones to the engine as records to save or IDs to delete; applies
// fetched records and deletions to the store on the main queue without
// echoing them back; keeps the type's zone token and zone flag in the user
// defaults under "<class name>nimbus.keys.zoneChangesTokenKey" and
// "<class name>nimbus.keys.hasCustomZoneCreatedKey".

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Nimbus/RecordMapping.h"
#include "Nimbus/RecordState.h"
#include "Nimbus/Syncable.h"

namespace Nimbus {

// Everything but the type itself; SyncObject<T> names the class.
class SyncObjectBase : public Syncable, public std::enable_shared_from_this<SyncObjectBase> {
public:
    SyncObjectBase(std::string className, std::shared_ptr<ObjectStore::Realm> realm, SyncEnvironment environment);
    ~SyncObjectBase() override;

    std::string recordType() const override { return className_; }
    CloudKit::CKRecordZoneID zoneID() const override { return zoneIDForRecordType(className_); }
    CloudKit::CKServerChangeTokenPtr zoneChangesToken() const override;
    void setZoneChangesToken(CloudKit::CKServerChangeTokenPtr token) override;
    bool hasCustomZoneCreated() const override;
    void setHasCustomZoneCreated(bool created) override;
    std::shared_ptr<ObjectStore::Realm> realm() const override { return realm_; }
    void setRealm(std::shared_ptr<ObjectStore::Realm> realm) override;

    void observeLocalChanges() override;
    void cleanUp() override;
    void addRecord(const CloudKit::CKRecord& record) override;
    void deleteRecord(const CloudKit::CKRecordID& recordID) override;
    void pushAllLocalObjects() override;

    Pipe pipeToEngine() const override { return pipe_; }
    void setPipeToEngine(Pipe pipe) override { pipe_ = std::move(pipe); }
    void setPipeTakesRecords(bool takes) override { pipeTakesRecords_ = takes; }

    ObjectStore::NotificationTokenRef notificationToken() const override { return notificationToken_; }
    void setSkipTokens(std::function<std::vector<ObjectStore::NotificationTokenRef>()> tokens) override {
        skipTokens_ = std::move(tokens);
    }
    void saveZoneChangesTokenAfterApplying(CloudKit::CKServerChangeTokenPtr token, bool fetchEnded) override;
    // Every object, and the states of deletions still to send; it also
    // starts the set of objects changesToPush() looks at afresh.
    PendingChanges pendingChanges() override;
    PendingChanges changesToPush() override;
    void requestFullScan() override;
    void setUnheardWriteHandler(std::function<void()> handler) override { unheardWrite_ = std::move(handler); }
    // How many times pending changes were looked for in every object (test
    // hook: a pick must not cost a look at the whole library).
    std::uint64_t fullScanCount() const { return fullScans_; }
    // How many writes past the observations this type has made (applied
    // records and deletions, its own removals): what followed a fetch that
    // changed nothing here need not be done again.
    std::uint64_t unheardWriteCount() const { return unheardWrites_; }
    void markSent(const std::vector<CloudKit::CKRecord>& records) override;
    bool acknowledge(const std::vector<CloudKit::CKRecord>& sent, const std::vector<CloudKit::CKRecord>& saved,
                     const std::vector<CloudKit::CKRecordID>& deleted,
                     const CloudKit::CKServerChangeTokenPtr& zoneToken = nullptr) override;
    CloudKit::CKServerChangeTokenPtr acknowledgedZoneToken() const override;
    void reconcileAfterFullFetch(const std::set<std::string>& recordNames) override;
    std::string acknowledgingDatabase() const override;
    void setAcknowledgingDatabase(const std::string& identity) override;
    void forgetAcknowledgements() override;

    // Runs inside the write that applies a fetched record, after the object
    // was stored, with the record of the object as it was before (none for a
    // new one). The application keeps its own rules there, such as unique
    // folder numbers; changes it makes count as local changes to push.
    // `acknowledged` is what this store knew of the record before (none:
    // never sent; without a change tag: never acknowledged, or acknowledged
    // by a database since lost); `arrived` is the server's record.
    using AppliedRecordHook =
        std::function<void(ObjectStore::Realm&, const std::shared_ptr<ObjectStore::Object>&,
                           const std::optional<CloudKit::CKRecord>& previous,
                           const std::optional<CloudKit::CKRecord>& acknowledged, const CloudKit::CKRecord& arrived)>;
    void setAppliedRecordHook(AppliedRecordHook hook) { appliedHook_ = std::move(hook); }

    // A new object's state written in the write that adds it, as the record
    // its first push sends: that push then needs no commit of its own to keep
    // what it sent (it writes one only when the object changed in between).
    // Only for a type whose record names are new when its objects are made,
    // never met on the server before this device sends them: the state then
    // describes no server copy but the one this device sends. From the next
    // observeLocalChanges on.
    void setStatesWrittenWithObjects(bool written) { statesWithObjects_ = written; }

    const SyncEnvironment& environment() const { return environment_; }
    std::string zoneChangesTokenKey() const;
    std::string hasCustomZoneCreatedKey() const;

    // Main queue bodies of addRecord and deleteRecord.
    void applyRemoteRecord(const CloudKit::CKRecord& record);
    void applyRemoteDeletion(const CloudKit::CKRecordID& recordID);
    void localChangeHandler(const ObjectStore::AnyCollectionChange& change);

private:
    void readAcknowledgedToken();
    // The newest acknowledgement the store keeps for the zone: the
    // checkpoint's, or a newer one in a state changed since (every state of
    // the type when the file's log cannot tell which).
    std::optional<Acknowledgement> newestAcknowledgement();
    // Inside the write that adds them: the states of new objects (see
    // setStatesWrittenWithObjects).
    void writeStatesOfAdded(const std::vector<std::int64_t>& keys);
    std::vector<ObjectStore::NotificationTokenRef> tokensToSkip() const;
    // The object's change the server has not acknowledged, added to `out`
    // (none when it is in step); true when there is one. A live object the
    // server reported deleted goes to `deletedElsewhere` instead.
    bool addPendingChange(const std::shared_ptr<ObjectStore::Object>& object, const CloudKit::CKRecordID& id,
                          const std::shared_ptr<NimbusRecordState>& state, PendingChanges& out,
                          std::vector<std::shared_ptr<ObjectStore::Object>>& deletedElsewhere);
    void removeDeletedElsewhere(const std::vector<std::shared_ptr<ObjectStore::Object>>& objects);
    void track(std::string recordName);
    void untrack(const std::string& recordName);
    void clearTracked();
    // After a write past the observations: this type and, through the
    // engine, every other type look at all their objects next.
    void wroteUnheard();
    // The acknowledged record of a state, decoded once per stored text: a push
    // looks at every object, and decoding every state each time cost more
    // than the commit that started it.
    // Null when never acknowledged (or unreadable).
    std::shared_ptr<const CloudKit::CKRecord> acknowledgedRecord(const std::string& stateId, const std::string& text);

    std::string className_;
    ObjectStore::NotificationTokenRef notificationToken_;
    Pipe pipe_;
    bool pipeTakesRecords_ = true;
    std::shared_ptr<ObjectStore::Realm> realm_;
    SyncEnvironment environment_;
    std::function<std::vector<ObjectStore::NotificationTokenRef>()> skipTokens_;
    bool applyFailed_ = false;  // main thread only
    StoredChangeToken zoneToken_;
    // The store's acknowledged token of the zone, read once at construction
    // (a fetch asks for it on the cloud queue) and kept as written.
    mutable std::mutex acknowledgedTokenMutex_;
    CloudKit::CKServerChangeTokenPtr acknowledgedToken_;
    // Main thread. The last acknowledgement's number, and how many went into
    // the states alone since the zone's checkpoint was written (the first of
    // each run writes one). Without the file's log of changed rows, every
    // acknowledgement writes it.
    static constexpr std::size_t kAcknowledgementsPerCheckpoint = 100;
    std::uint64_t acknowledgements_ = 0;
    std::size_t sinceCheckpoint_ = kAcknowledgementsPerCheckpoint;

    // Main thread. The record names that may hold unacknowledged changes, in
    // the order first noted: every object with such changes is here unless a
    // full scan is due. A name leaves once the object is found in step.
    // Writes the observation does not hear (fetched records, their rules,
    // this object's own bookkeeping) and failures make a full scan due; so
    // does the time before the observation's first delivery, since only
    // changes after it are reported, and an observation that failed.
    // A name leaves `tracked_` at once; its entry in `trackedOrder_` stays
    // (passed over: its number no longer matches) until such entries are as
    // many as the live ones, so acknowledging many records is not quadratic.
    std::vector<std::pair<std::uint64_t, std::string>> trackedOrder_;
    std::unordered_map<std::string, std::uint64_t> tracked_;
    std::uint64_t trackedNumber_ = 0;
    std::size_t untracked_ = 0;  // passed-over entries in trackedOrder_
    bool fullScanDue_ = true;
    bool observing_ = false;
    std::uint64_t fullScans_ = 0;
    std::uint64_t unheardWrites_ = 0;
    std::function<void()> unheardWrite_;
    // Main thread. Records sent whose objects have not been reported changed
    // since: once the server acknowledges exactly that record, the object is
    // in step and leaves the tracked names without being looked at again.
    std::unordered_map<std::string, CloudKit::CKRecord> sentUnchanged_;
    AppliedRecordHook appliedHook_;
    // Main thread. States written with their objects in this process and not
    // sent since: the text stored and the record it holds. Bounded: past
    // that, new objects' states are written when first sent.
    struct WrittenState {
        std::string text;
        CloudKit::CKRecord record;
    };
    static constexpr std::size_t kWrittenStates = 1024;
    std::unordered_map<std::string, WrittenState> writtenUnsent_;
    bool statesWithObjects_ = false;
    std::mutex decodedMutex_;
    std::unordered_map<std::string, std::pair<std::string, std::shared_ptr<const CloudKit::CKRecord>>> decoded_;
};

template <class T>
class SyncObject : public SyncObjectBase {
public:
    explicit SyncObject(std::shared_ptr<ObjectStore::Realm> realm,
                        SyncEnvironment environment = SyncEnvironment::standard())
        : SyncObjectBase(CKRecordConvertible<T>::recordType(), std::move(realm), std::move(environment)) {}

    static std::shared_ptr<SyncObject> make(std::shared_ptr<ObjectStore::Realm> realm,
                                            SyncEnvironment environment = SyncEnvironment::standard()) {
        return std::make_shared<SyncObject>(std::move(realm), std::move(environment));
    }
};

// Change tokens as keyed archives in the user defaults.
std::optional<Foundation::Data> archiveChangeToken(const CloudKit::CKServerChangeTokenPtr& token);
// Nothing unless the data is a keyed archive of a change token.
CloudKit::CKServerChangeTokenPtr unarchiveChangeToken(const Foundation::Value& stored);

}  // namespace Nimbus
