#include <algorithm>

#include <nlohmann/json.hpp>

#include "CloudServer/detail/ServerState.h"

// The fetches: a database's zone changes and a zone's record changes, in
// batches, from a change token on.

namespace CloudKit {

using namespace detail;

Json CloudServer::State::fetchDatabaseChanges(const std::string& userId, const Json& body) {
    UserDatabase& db = database(userId);
    struct Item {
        std::uint64_t seq;
        std::string zone;
        bool deleted;
    };
    std::vector<Item> items;
    const Json& tokenJson = body.contains("token") ? body["token"] : Json();
    if (tokenJson.is_null()) {
        for (const auto& [name, zone] : db.zones) items.push_back({zone.changedAt, name, false});
    } else {
        auto token = tokenJson.is_string() ? parseToken(tokenJson.get<std::string>()) : std::nullopt;
        if (!token || token->kind != "db" || token->epoch > db.epoch || token->seq > db.seq ||
            !sameCommit(*token, db.commits))
            failLost();
        if (token->epoch != db.epoch) fail(CKErrorChangeTokenExpired);
        for (const auto& [name, zone] : db.zones)
            if (zone.changedAt > token->seq) items.push_back({zone.changedAt, name, false});
        for (const auto& [name, seq] : db.deletedZones)
            if (seq > token->seq) items.push_back({seq, name, true});
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.seq < b.seq; });
    bool more = items.size() > batchLimit;
    if (more) items.resize(batchLimit);
    Json changed = Json::array(), deleted = Json::array();
    for (const auto& item : items)
        (item.deleted ? deleted : changed).push_back(wire::encodeZoneID(CKRecordZoneID(item.zone)));
    std::uint64_t position = more ? items.back().seq : db.seq;
    return Json{{"changed", std::move(changed)},
                {"deleted", std::move(deleted)},
                {"token", makeToken("db", db.epoch, position, db.commits)},
                {"moreComing", more}};
}

Json CloudServer::State::fetchZoneChanges(const std::string& userId, const CKRecordZoneID& zoneID, const Json& body) {
    UserDatabase& db = database(userId);
    checkZoneID(zoneID);
    auto zit = db.zones.find(zoneID.zoneName);
    if (zit == db.zones.end()) fail(CKErrorZoneNotFound);
    Zone& zone = zit->second;
    struct Item {
        std::uint64_t seq;
        const std::string* name;
        const StoredRecord* record;
        const Tombstone* tomb;
    };
    std::vector<Item> items;
    // The log must still hold a token's change, whatever its epoch: a
    // token of a zone made again since is of a log that is gone, and
    // answering it "expired" would have the device's full fetch take
    // the new zone's emptiness for deletions.
    auto held = [&](const Json& json) {
        auto token = json.is_string() ? parseToken(json.get<std::string>()) : std::nullopt;
        if (!token || token->kind != "z" || token->zoneName != zoneID.zoneName || token->epoch > zone.epoch ||
            token->seq > zone.seq || !sameCommit(*token, zone.commits))
            failLost();
        return *token;
    };
    // The token of the device's last acknowledged modify here: a log that no
    // longer holds it lost records the device counts as stored. Expired
    // (an older epoch of the same log) it still covers them.
    if (auto acknowledged = body.find("acknowledged"); acknowledged != body.end() && !acknowledged->is_null())
        held(*acknowledged);
    const Json& tokenJson = body.contains("token") ? body["token"] : Json();
    const bool full = tokenJson.is_null();
    std::uint64_t after = 0;
    if (!full) {
        const Token token = held(tokenJson);
        if (token.epoch != zone.epoch) fail(CKErrorChangeTokenExpired);
        after = token.seq;
    }
    // The log in change order, from the token on: one more item than a
    // batch tells whether more are coming.
    bool more = false;
    for (auto it = zone.changes.upper_bound(after); it != zone.changes.end(); ++it) {
        const StoredRecord* rec = nullptr;
        const Tombstone* tomb = nullptr;
        if (auto r = zone.records.find(it->second); r != zone.records.end()) {
            rec = &r->second;
        } else if (auto t = zone.tombstones.find(it->second); t != zone.tombstones.end()) {
            tomb = &t->second;
        }
        if (!rec && !(tomb && !full)) continue;
        if (items.size() == batchLimit) {
            more = true;
            break;
        }
        items.push_back({it->first, &it->second, rec, tomb});
    }
    Json records = Json::array(), deleted = Json::array();
    for (const auto& item : items) {
        if (item.record) {
            records.push_back(wire::encodeRecord(item.record->record));
        } else {
            deleted.push_back(
                Json{{"id", wire::encodeRecordID(CKRecordID(*item.name, zoneID))}, {"type", item.tomb->recordType}});
        }
    }
    std::uint64_t position = more ? items.back().seq : zone.seq;
    return Json{{"records", std::move(records)},
                {"deleted", std::move(deleted)},
                {"token", makeToken("z", zone.epoch, position, zone.commits, zoneID.zoneName)},
                {"moreComing", more}};
}

}  // namespace CloudKit
