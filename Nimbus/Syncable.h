#pragma once
// What the sync engine drives for each synchronised type, and the
// surroundings both run in (defaults, notification centre, main queue).

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/CloudKit/Types.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/ObjectStore/Realm.h"

namespace Nimbus {

// The application has one of each; a test gives each simulated device its own
// defaults and notification centre.
struct SyncEnvironment {
    std::shared_ptr<Foundation::UserDefaults> defaults;
    std::shared_ptr<Foundation::NotificationCenter> notificationCenter;
    std::shared_ptr<Foundation::DispatchQueue> mainQueue;

    // The standard defaults, the default centre and the main queue.
    static SyncEnvironment standard();
};

// A change token kept in the user defaults under one key, with the archive
// last read or written and its token: every fetch reads the tokens and a
// fetch saves each twice (as it moves and as it ends), so decoding them each
// time and rewriting the preferences file for a token it already holds were
// a third of a pick. The defaults stay the truth: a value someone else put
// there (or removed) is read anew. Any thread.
class StoredChangeToken {
public:
    // `now`: the file is written as the token is saved; `withNextWrite`: with
    // the defaults' next write, for a token a crash may take back to an
    // earlier one (the changes since are fetched again).
    enum class Write { now, withNextWrite };
    explicit StoredChangeToken(Write write = Write::now) : write_(write) {}
    CloudKit::CKServerChangeTokenPtr get(const Foundation::UserDefaults& defaults, const std::string& key) const;
    void set(Foundation::UserDefaults& defaults, const std::string& key, const CloudKit::CKServerChangeTokenPtr& token);

private:
    const Write write_;
    mutable std::mutex mutex_;
    mutable Foundation::Value stored_;  // the archive, as the defaults held it
    mutable CloudKit::CKServerChangeTokenPtr token_;
};

// What the server has not acknowledged yet.
struct PendingChanges {
    std::vector<CloudKit::CKRecord> recordsToSave;
    std::vector<CloudKit::CKRecordID> recordIDsToDelete;
    bool empty() const { return recordsToSave.empty() && recordIDsToDelete.empty(); }
};

class Syncable {
public:
    using Pipe = std::function<void(std::vector<CloudKit::CKRecord> recordsToSave,
                                    std::vector<CloudKit::CKRecordID> recordIDsToDelete)>;

    virtual ~Syncable() = default;

    virtual std::string recordType() const = 0;
    virtual CloudKit::CKRecordZoneID zoneID() const = 0;
    virtual CloudKit::CKServerChangeTokenPtr zoneChangesToken() const = 0;
    virtual void setZoneChangesToken(CloudKit::CKServerChangeTokenPtr token) = 0;
    virtual bool hasCustomZoneCreated() const = 0;
    virtual void setHasCustomZoneCreated(bool created) = 0;
    virtual std::shared_ptr<ObjectStore::Realm> realm() const = 0;
    virtual void setRealm(std::shared_ptr<ObjectStore::Realm> realm) = 0;

    virtual void observeLocalChanges() = 0;
    virtual void cleanUp() = 0;
    virtual void addRecord(const CloudKit::CKRecord& record) = 0;
    virtual void deleteRecord(const CloudKit::CKRecordID& recordID) = 0;
    virtual void pushAllLocalObjects() = 0;

    virtual Pipe pipeToEngine() const = 0;
    virtual void setPipeToEngine(Pipe pipe) = 0;

    // --- additions of ours ---
    // False: the pipe is only told that something changed, with no records
    // made for it (the engine pushes what the store holds, not the lists of
    // one change).
    virtual void setPipeTakesRecords(bool takes) = 0;
    // The token of the running observation (skipped by this type's own writes).
    virtual ObjectStore::NotificationTokenRef notificationToken() const = 0;
    // The tokens every write that applies cloud changes skips: the engine hands
    // each type all of them, so linking a waiting colour to its folder does not
    // echo either type back to the cloud.
    virtual void setSkipTokens(std::function<std::vector<ObjectStore::NotificationTokenRef>()> tokens) = 0;
    // Main queue: saves a zone token reported after records that this type
    // has already applied (they were queued on the main queue before it),
    // unless applying one of them failed since the zone's last fetch ended;
    // then the token is not saved, so the next fetch brings those records again.
    virtual void saveZoneChangesTokenAfterApplying(CloudKit::CKServerChangeTokenPtr token, bool fetchEnded) = 0;

    // Main thread. Every local change the server has not acknowledged, made
    // whenever (also before this run): saves built on the last acknowledged
    // record (its change tag, only the changed fields), and deletions.
    virtual PendingChanges pendingChanges() = 0;
    // Main thread, for a push: the same changes, found by looking only at the
    // objects that may hold some (those changed since they were last found in
    // step with the server), unless a full scan is due. By default a full scan.
    virtual PendingChanges changesToPush() { return pendingChanges(); }
    // Main thread: the next changesToPush() looks at every object (after a
    // write the observation does not hear, and after failures).
    virtual void requestFullScan() {}
    // Main thread: called as this type writes to the store past every
    // observation (an applied record and the rules run beside it, objects
    // removed): such a write may have changed objects of any type, so the
    // engine has every type look at all its objects. A fetch that writes
    // nothing (the echo of our own push) asks for no such scan.
    virtual void setUnheardWriteHandler(std::function<void()>) {}
    // Main thread, before a push: new records are remembered as first sent,
    // so that when the reply is lost and the server turns out to hold the
    // record, changes made since are told from what the server has.
    virtual void markSent(const std::vector<CloudKit::CKRecord>& records) = 0;
    // Main thread. The server saved these records (as sent: `sent`; as the
    // server now holds them: `saved`) and deleted these IDs; `zoneToken` is
    // the zone's token as of that commit, kept in the same write. False when
    // something of this type was recorded without such a token: only a
    // fetch past it then shows the server a token that covers it.
    virtual bool acknowledge(const std::vector<CloudKit::CKRecord>& sent, const std::vector<CloudKit::CKRecord>& saved,
                             const std::vector<CloudKit::CKRecordID>& deleted,
                             const CloudKit::CKServerChangeTokenPtr& zoneToken = nullptr) = 0;
    // Any thread: the token last kept by acknowledge(), sent with every
    // fetch of the zone (nullptr: none).
    virtual CloudKit::CKServerChangeTokenPtr acknowledgedZoneToken() const { return nullptr; }
    // Main thread, after the records of a fetch from no token were applied:
    // acknowledged objects the server no longer has, and that carry no
    // pending change, are removed.
    virtual void reconcileAfterFullFetch(const std::set<std::string>& recordNames) = 0;

    // The identity of the server database that acknowledged this type's
    // records (empty: none known). Every change tag held in the store was
    // given by that database, so only a full fetch from it may remove an
    // acknowledged object.
    virtual std::string acknowledgingDatabase() const { return {}; }
    virtual void setAcknowledgingDatabase(const std::string&) {}
    // Main thread: the server lost what it acknowledged (a new database, a
    // missing zone, a log that no longer reaches our token). Every object
    // counts as never acknowledged and goes again; nothing is removed.
    virtual void forgetAcknowledgements() {}
};

}  // namespace Nimbus
