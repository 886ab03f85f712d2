#pragma once
// What the server last acknowledged of each synced record, kept in the
// library store beside the objects (so applying a fetched record and its
// state is one commit). A local object differs from its state exactly where
// it holds changes the server has not acknowledged; those are what a push
// sends, built on the acknowledged record so the server can refuse a save
// based on an outdated one.
//
// An object whose state has no record has never been acknowledged (a new
// object, or a library from before this bookkeeping): all of it is pending.
// A record without a change tag is a new record as first sent, not yet
// acknowledged: still all pending, but when the server turns out to hold it
// (the reply was lost), changes made since are told from what it holds.
// A tombstone is a record known to be deleted: it is never applied again,
// and when it comes back from a stale push it is deleted again.

#include <memory>
#include <optional>
#include <string>

#include "Platform/CloudKit/Types.h"
#include "Platform/ObjectStore/Object.h"
#include "Platform/ObjectStore/Realm.h"

namespace Nimbus {

// One acknowledgement of a zone's records: its number (ascending per zone
// on this device) and the server's zone token as of it. Kept in the
// acknowledged states' own text, so an acknowledgement costs no other row;
// every fetch shows the newest (see newestAcknowledgement).
struct Acknowledgement {
    std::uint64_t number = 0;
    std::string token;
};

class NimbusRecordState : public ObjectStore::Object {
public:
    static ObjectStore::SchemaRef objectSchema();
    NimbusRecordState();
    explicit NimbusRecordState(ObjectStore::Binding binding);

    // "<record type>/<record name>".
    static std::string keyFor(const std::string& recordType, const std::string& recordName);

    std::string id() const;
    void setId(const std::string& id);
    std::string recordType() const;
    void setRecordType(const std::string& type);
    std::string recordName() const;
    void setRecordName(const std::string& name);
    // The acknowledged record with its change tag; none when never acknowledged
    // or deleted.
    std::optional<CloudKit::CKRecord> record() const;
    // The acknowledged record as stored (empty for none), and its decoding.
    std::string recordText() const;
    static std::optional<CloudKit::CKRecord> decodeRecord(const std::string& text);
    void setRecord(const std::optional<CloudKit::CKRecord>& record);
    // A record already stored as text (CloudKit::wire::storedRecordText).
    void setRecordText(const std::string& text);
    // The record as sent, under the change tag and dates of the server's
    // record that acknowledged it.
    void setAcknowledgedRecord(const CloudKit::CKRecord& sent, const CloudKit::CKRecord& saved,
                               const Acknowledgement* acknowledgement = nullptr);
    // The record as the server saved it, with the acknowledgement.
    void setSavedRecord(const CloudKit::CKRecord& saved, const Acknowledgement& acknowledgement);
    // The acknowledgement kept in a state's text, if any.
    static std::optional<Acknowledgement> acknowledgementIn(const std::string& text);
    bool tombstone() const;
    void setTombstone(bool deleted);
    // The deletion still has to reach the server.
    bool deletePending() const;
    void setDeletePending(bool pending);
};

// Per zone, the server's token as of the last modify of this device it
// acknowledged there (class "NimbusZoneState", key the zone's name). It is
// written in the acknowledgement's own commit, so no stored acknowledgement
// is newer than the token every fetch shows the server: a log put back from
// before it refuses the fetch, and what it lost goes again.
class NimbusZoneState : public ObjectStore::Object {
public:
    static ObjectStore::SchemaRef objectSchema();
    NimbusZoneState();
    explicit NimbusZoneState(ObjectStore::Binding binding);

    std::string zone() const;
    void setZone(const std::string& zone);
    // The token's opaque text; empty for none.
    std::string acknowledgedToken() const;
    void setAcknowledgedToken(const std::string& token);
};

// The zone's acknowledged token, or nullptr (none stored, or a store
// without the class).
CloudKit::CKServerChangeTokenPtr acknowledgedZoneToken(ObjectStore::Realm& realm, const std::string& zoneName);
// Inside a write: stores the token (nullptr clears it). False when the
// store has no such class.
bool setAcknowledgedZoneToken(ObjectStore::Realm& realm, const std::string& zoneName,
                              const CloudKit::CKServerChangeTokenPtr& token);

// Now and then (and whenever a state cannot hold it) the zone's newest
// acknowledgement is also kept apart: its token in the zone's row (which
// earlier versions read), and with it, as a value of the file, its number
// and the file's change mark then. Newer acknowledgements are found among
// the states changed since that mark.
struct AcknowledgementCheckpoint {
    // Negative when the file's log could not vouch: every state is read.
    std::int64_t mark = 0;
    Acknowledgement acknowledgement;
};
std::optional<AcknowledgementCheckpoint> acknowledgementCheckpoint(const ObjectStore::Realm& realm,
                                                                   const std::string& zoneName);
// Inside a write; nothing clears it.
void setAcknowledgementCheckpoint(ObjectStore::Realm& realm, const std::string& zoneName,
                                  const std::optional<AcknowledgementCheckpoint>& checkpoint);

// The state of a record, or nullptr.
std::shared_ptr<NimbusRecordState> recordState(ObjectStore::Realm& realm, const std::string& recordType,
                                               const std::string& recordName);
// Inside a write: the state of a record, made when missing.
std::shared_ptr<NimbusRecordState> makeRecordState(ObjectStore::Realm& realm, const std::string& recordType,
                                                   const std::string& recordName);

}  // namespace Nimbus
