/*
 * Applies a request's zone and subscription changes to the user's picture, whose lock the caller
 * holds. modifyZones decodes and checks every zone ID, enforces the per-user zone limit, then
 * makes new zones and drops deleted ones, each taking a number in the database's change log. Each
 * change is marked in the request's dirty sets, from which the batch of rows to store is built at
 * commit. modifySubscriptions replaces, adds and removes subscriptions by ID and copies the list
 * to the slot under the state mutex.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "CloudServer/detail/ServerState.h"

// The database's own changes: zones made and deleted, subscriptions saved and
// deleted.

namespace CloudKit {

using namespace detail;

void CloudServer::State::checkZoneID(const CKRecordZoneID& id) {
    if (id.zoneName.empty() || id.ownerName != CKCurrentUserDefaultName) fail(CKErrorInvalidArguments, "bad zone ID");
}

Json CloudServer::State::modifyZones(Request& rq, const std::string& userId, const Json& body) {
    std::vector<CKRecordZoneID> saves, deletes;
    if (body.contains("save"))
        for (const auto& z : body["save"]) saves.push_back(wire::decodeZoneID(z));
    if (body.contains("delete"))
        for (const auto& z : body["delete"]) deletes.push_back(wire::decodeZoneID(z));
    // Every ID is checked before anything changes, so one bad ID leaves the picture untouched.
    for (const auto& z : saves) checkZoneID(z);
    for (const auto& z : deletes) checkZoneID(z);
    UserDatabase& db = database(userId);
    if (rq.limits.zonesPerUser) {
        std::set<std::string> after;
        for (const auto& [name, zone] : db.zones) after.insert(name);
        for (const auto& z : saves) after.insert(z.zoneName);
        for (const auto& z : deletes) after.erase(z.zoneName);
        // Only a result that is over the limit and larger than now is refused: with a limit of 3
        // and 5 zones, saving one new zone and deleting two leaves 4, which passes.
        if (after.size() > rq.limits.zonesPerUser && after.size() > db.zones.size())
            fail(CKErrorQuotaExceeded, "too many zones");
    }
    bool changed = false;
    Json saved = Json::array(), deleted = Json::array();
    for (const auto& z : saves) {
        // Saving a zone that exists changes nothing, yet it is still listed as saved.
        if (!db.zones.count(z.zoneName)) {
            Zone zone;
            zone.epoch = newEpoch();
            // The zone's creation takes a database change number, kept as its changedAt.
            zone.changedAt = takeNumber(rq, userId, {}, db.seq, db.commits);
            // Marked from its start, so even a token of an empty zone
            // tells this zone from one of the same name made before.
            zone.commits[0] = currentCommit(rq);
            rq.dirty.commits.insert({userId, z.zoneName, 0});
            db.zones.emplace(z.zoneName, std::move(zone));
            db.deletedZones.erase(z.zoneName);
            rq.dirty.zones.insert({userId, z.zoneName});
            // Marked so the batch finds the name out of deletedZones and stores the zone as
            // revived.
            rq.dirty.deletedZones.insert({userId, z.zoneName});
            rq.dirty.users.insert(userId);
            changed = true;
        }
        saved.push_back(wire::encodeZoneID(z));
    }
    for (const auto& z : deletes) {
        if (db.zones.erase(z.zoneName)) {
            db.deletedZones[z.zoneName] = takeNumber(rq, userId, {}, db.seq, db.commits);
            rq.dirty.dropped.insert({userId, z.zoneName});
            // A zone made and dropped in the same request leaves no zone row to write.
            rq.dirty.zones.erase({userId, z.zoneName});
            rq.dirty.deletedZones.insert({userId, z.zoneName});
            rq.dirty.users.insert(userId);
            changed = true;
        }
        deleted.push_back(wire::encodeZoneID(z));
    }
    // Set only when a zone was actually made or dropped; subscription changes never set it.
    if (changed) rq.databaseChanged = true;
    return Json{{"saved", std::move(saved)}, {"deleted", std::move(deleted)}};
}

Json CloudServer::State::modifySubscriptions(Request& rq, const std::string& userId, const Json& body) {
    UserDatabase& db = database(userId);
    std::vector<CKDatabaseSubscription> saves;
    std::vector<std::string> deletes;
    if (body.contains("save")) {
        for (const auto& s : body["save"]) {
            CKDatabaseSubscription sub(wire::stringMember(s, "id"));
            if (sub.subscriptionID.empty()) fail(CKErrorInvalidArguments, "empty subscription ID");
            sub.notificationInfo.shouldSendContentAvailable = s.value("contentAvailable", false);
            saves.push_back(std::move(sub));
        }
    }
    if (body.contains("delete")) {
        for (const auto& s : body["delete"]) {
            if (!s.is_string()) throw wire::MalformedError("subscription ID");
            deletes.push_back(s.get<std::string>());
        }
    }
    Json saved = Json::array(), deleted = Json::array();
    for (auto& sub : saves) {
        auto it = std::find_if(db.subscriptions.begin(), db.subscriptions.end(),
                               [&](const auto& s) { return s.subscriptionID == sub.subscriptionID; });
        // A save with a known ID replaces it in place, keeping the list's order.
        if (it != db.subscriptions.end()) {
            *it = sub;
        } else {
            db.subscriptions.push_back(sub);
        }
        saved.push_back(
            Json{{"id", sub.subscriptionID}, {"contentAvailable", sub.notificationInfo.shouldSendContentAvailable}});
    }
    for (const auto& id : deletes) {
        // An ID that matches nothing is still listed as deleted.
        std::erase_if(db.subscriptions, [&](const auto& s) { return s.subscriptionID == id; });
        deleted.push_back(id);
    }
    UserSlot& slot = slotOf(userId);
    {
        // The slot's copy is written under the state mutex, as install does.
        std::lock_guard lock(mutex);
        slot.subscriptions = db.subscriptions;
    }
    // The user row carries the subscriptions, so it is written again.
    rq.dirty.users.insert(userId);
    return Json{{"saved", std::move(saved)}, {"deleted", std::move(deleted)}};
}

}  // namespace CloudKit
