/*
 * Applies a request's record saves and deletes to one user's database. The whole request is
 * checked first (policy, item count, no record named twice), then each item gets its own error if
 * it fails. If the request is atomic and any item failed, nothing is written and every other item
 * is reported as failed with the batch. Otherwise each accepted save and delete takes a new zone
 * sequence number, moves its name in the zone's change log and marks rows dirty. Each zone touched
 * then takes one database sequence number. The reply lists what was saved and deleted, the new
 * token of each touched zone, and a partial-failure error when some items failed.
 */
#include <cstdio>

#include <nlohmann/json.hpp>

#include "CloudServer/detail/ServerState.h"
#include "Platform/Foundation/Dispatch.h"

// Records saved and deleted: save policies, change tags, atomic and
// partial requests.

namespace CloudKit {

using namespace detail;

Json CloudServer::State::modifyRecords(Request& rq, const std::string& userId, const Json& body,
                                       RequestLogEntry& entry) {
    std::vector<CKRecord> saves;
    std::vector<CKRecordID> deletes;
    // A missing `save` or `delete` member means no items of that kind.
    if (body.contains("save"))
        for (const auto& r : body["save"]) saves.push_back(wire::decodeRecord(r));
    if (body.contains("delete"))
        for (const auto& r : body["delete"]) deletes.push_back(wire::decodeRecordID(r));
    entry.saves = saves.size();
    entry.deletes = deletes.size();
    int policyNumber = body.value("policy", static_cast<int>(CKSavePolicy::ifServerRecordUnchanged));
    // Only policy numbers 0 to 2 are accepted; without a `policy` member the policy is
    // ifServerRecordUnchanged.
    if (policyNumber < 0 || policyNumber > 2) fail(CKErrorInvalidArguments, "bad save policy");
    auto policy = static_cast<CKSavePolicy>(policyNumber);
    bool atomic = body.value("atomic", true);

    // The limit applies to saves and deletes together.
    if (saves.size() + deletes.size() > kModifyItemLimit) fail(CKErrorLimitExceeded);
    // The set compares the pointed-to IDs, so a record that is both saved and deleted also counts
    // as named twice. The pointers stay valid because neither vector changes before the set's last
    // use.
    auto byID = [](const CKRecordID* a, const CKRecordID* b) { return *a < *b; };
    std::set<const CKRecordID*, decltype(byID)> seen(byID);
    for (const auto& r : saves)
        if (!seen.insert(&r.recordID()).second) fail(CKErrorInvalidArguments, "a record is named twice");
    for (const auto& id : deletes)
        if (!seen.insert(&id).second) fail(CKErrorInvalidArguments, "a record is named twice");

    UserDatabase& db = database(userId);
    std::map<CKRecordID, CKError> itemErrors;
    // Counts the names new to each zone that were accepted so far in this request, so the zone
    // quota includes them before they are stored. For example, with a limit of 10, 8 records, 1
    // tombstone and one new name accepted, 8 + 1 + 1 = 10 >= 10, so the next new name fails.
    std::map<std::string, std::size_t> newNames;  // per zone
    auto zoneOf = [&](const CKRecordID& id) -> Zone* {
        // A record in a zone of another owner is treated like one in a zone that does not exist.
        if (id.zoneID.ownerName != CKCurrentUserDefaultName) return nullptr;
        auto it = db.zones.find(id.zoneID.zoneName);
        return it == db.zones.end() ? nullptr : &it->second;
    };
    for (const auto& r : saves) {
        Zone* zone = zoneOf(r.recordID());
        if (r.recordID().recordName.empty() || r.recordType().empty()) {
            itemErrors[r.recordID()] = makeCKError(CKErrorInvalidArguments, "a record needs a name and a type");
        } else if (!zone) {
            itemErrors[r.recordID()] = makeCKError(CKErrorZoneNotFound);
        }
        // An item with an error gets no further checks.
        if (itemErrors.count(r.recordID())) continue;
        auto it = zone->records.find(r.recordID().recordName);
        // Tombstoned names count as known, so saving one again does not count against the quota;
        // its tombstone is already included in the zone's count.
        const bool known = it != zone->records.end() || zone->tombstones.count(r.recordID().recordName);
        if (it != zone->records.end() && it->second.record.recordType() != r.recordType()) {
            itemErrors[r.recordID()] = makeCKError(CKErrorInvalidArguments, "record type cannot change");
        } else if (!known && rq.limits.recordsPerZone &&
                   zone->records.size() + zone->tombstones.size() + newNames[r.recordID().zoneID.zoneName] >=
                       rq.limits.recordsPerZone) {
            itemErrors[r.recordID()] = makeCKError(CKErrorQuotaExceeded, "too many records in the zone");
        } else if (policy == CKSavePolicy::ifServerRecordUnchanged) {
            // Only this policy compares change tags; the other two policies overwrite without
            // checking.
            if (it != zone->records.end() && it->second.record.recordChangeTag() != r.recordChangeTag()) {
                itemErrors[r.recordID()] = makeCKError(CKErrorServerRecordChanged);
            } else if (it == zone->records.end() && r.recordChangeTag() && known) {
                // Deleted since. A tag the server never gave (it lost the
                // record) saves the record anew.
                itemErrors[r.recordID()] = makeCKError(CKErrorUnknownItem);
            }
        }
        if (rq.limits.recordsPerZone && !known && !itemErrors.count(r.recordID()))
            ++newNames[r.recordID().zoneID.zoneName];
    }
    // Deleting a missing record in an existing zone is not an error; it is still listed as deleted
    // below.
    for (const auto& id : deletes)
        if (!zoneOf(id)) itemErrors[id] = makeCKError(CKErrorZoneNotFound);

    // try_emplace keeps each item's own error, and every other item is reported with
    // BatchRequestFailed.
    if (!itemErrors.empty() && atomic) {
        for (const auto& r : saves) itemErrors.try_emplace(r.recordID(), makeCKError(CKErrorBatchRequestFailed));
        for (const auto& id : deletes) itemErrors.try_emplace(id, makeCKError(CKErrorBatchRequestFailed));
        return Json{{"saved", Json::array()},
                    {"deleted", Json::array()},
                    {"error", wire::encodeError(makePartialFailure(itemErrors))}};
    }

    const Date now{Foundation::clock().now()};
    std::set<std::string> touched;
    Json saved = Json::array(), deleted = Json::array();
    for (auto& r : saves) {
        if (itemErrors.count(r.recordID())) continue;
        Zone& zone = *zoneOf(r.recordID());
        const std::string& name = r.recordID().recordName;
        auto it = zone.records.find(name);
        const bool existed = it != zone.records.end();
        // Each save takes its own sequence number. The old number, from the live record or a
        // tombstone that the save removes, lets noteChange move the name to its new place in the
        // change log.
        std::uint64_t seq = takeNumber(rq, userId, r.recordID().zoneID.zoneName, zone.seq, zone.commits);
        std::uint64_t oldSeq = existed ? it->second.seq : 0;
        if (auto t = zone.tombstones.find(name); t != zone.tombstones.end()) {
            oldSeq = t->second.seq;
            zone.tombstones.erase(t);
        }
        zone.noteChange(name, oldSeq, seq);
        touched.insert(r.recordID().zoneID.zoneName);
        // A storage that keeps nothing is handed no rows.
        if (storage->keeps()) rq.dirty.records.insert({userId, r.recordID().zoneID.zoneName, name});
        // The stored record is updated in place; a new one (or every
        // field replaced) is the record as sent, whose decoding stored
        // its fields as setObject does.
        StoredRecord& stored = existed ? it->second : zone.records[name];
        std::optional<Date> created = now;
        // A new record, or any save under allKeys, is replaced by the sent record, keeping the old
        // creation date if it existed. Otherwise only the sent record's changed keys are merged
        // in.
        if (!existed || policy == CKSavePolicy::allKeys) {
            if (existed) created = stored.record.creationDate();
            stored.record = std::move(r);
        } else {
            created = stored.record.creationDate();
            for (const auto& key : r.changedKeys()) stored.record.setObject(key, r.objectForKey(key));
        }
        stored.record.clearChangedKeys();
        char tag[32];
        // The new change tag is newTag() in hexadecimal.
        std::snprintf(tag, sizeof tag, "%llx", static_cast<unsigned long long>(newTag()));
        stored.record.setServerState(std::string(tag), created, now);
        stored.seq = seq;
        saved.push_back(wire::encodeRecord(stored.record));
    }
    // A deleted record leaves a tombstone with its type and a new sequence number, which a fetch
    // from a token reports.
    for (const auto& id : deletes) {
        if (itemErrors.count(id)) continue;
        Zone& zone = *zoneOf(id);
        auto it = zone.records.find(id.recordName);
        if (it != zone.records.end()) {
            std::string type = it->second.record.recordType();
            std::uint64_t oldSeq = it->second.seq;
            zone.records.erase(it);
            zone.tombstones[id.recordName] =
                Tombstone{takeNumber(rq, userId, id.zoneID.zoneName, zone.seq, zone.commits), std::move(type)};
            zone.noteChange(id.recordName, oldSeq, zone.seq);
            touched.insert(id.zoneID.zoneName);
            rq.dirty.records.insert({userId, id.zoneID.zoneName, id.recordName});
        }
        deleted.push_back(wire::encodeRecordID(id));
    }
    // Each zone takes one database sequence number however many of its records changed, so a
    // database fetch reports it once.
    for (const auto& name : touched) {
        db.zones[name].changedAt = takeNumber(rq, userId, {}, db.seq, db.commits);
        rq.dirty.zones.insert({userId, name});
        rq.dirty.users.insert(userId);
    }
    if (!touched.empty()) rq.databaseChanged = true;
    Json reply{{"saved", std::move(saved)}, {"deleted", std::move(deleted)}};
    // Each zone written, as a fetch right after this commit would leave its
    // token: the device keeps it with the acknowledgement and shows it at
    // its fetches, so a log put back from before this commit is found
    // without a fetch after every push.
    if (!touched.empty()) {
        Json tokens = Json::object();
        for (const auto& name : touched) {
            const Zone& zone = db.zones[name];
            tokens[name] = makeToken("z", zone.epoch, zone.seq, zone.commits, name);
        }
        reply["tokens"] = std::move(tokens);
    }
    // Reached with item errors only for a request that is not atomic, since an atomic one returned
    // above.
    if (!itemErrors.empty()) reply["error"] = wire::encodeError(makePartialFailure(itemErrors));
    return reply;
}

}  // namespace CloudKit
