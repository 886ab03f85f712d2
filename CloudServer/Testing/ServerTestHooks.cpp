/*
 * Gives tests control of a running server: request faults and dropped replies kept in a rule set
 * built on first use, account and connectivity states, held pushes, forced epoch changes that
 * expire tokens, and read-only views of a user's stored database. Server-wide state changes take
 * the server mutex, while user data is read and changed under that user's slot mutex. Pushes are
 * delivered only after the server mutex is released. Token expiry goes through the same open,
 * commit or abandon steps a request uses, so the new epochs are stored.
 */
#include <algorithm>
#include <deque>

#include "CloudServer/detail/ServerState.h"

// The tests' hooks, linked by the tests and the tools that drive faults
// (CloudServerTesting), never by the daemon: faults, account states,
// connectivity, held pushes, expired tokens, and the inspection of what the
// server holds.

namespace CloudKit {

using namespace detail;

namespace {

// One reply drop for a method, used `times` times; an empty deviceId matches any device.
struct DropRule {
    std::string method;
    int times = 0;
    std::string deviceId;
};

struct TestFaultRules final : FaultRules {
    std::deque<CloudServer::Fault> faults;
    std::vector<DropRule> drops;

    // Takes the first queued fault whose method matches and whose device and zone, when set, match
    // too; an empty filter matches anything. The error is built before the entry is erased, since
    // erasing invalidates `it`. A fault added with times 2 fails two calls and is then gone.
    void check(const std::string& method, const std::string& deviceId, const std::string& zoneName) override {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->method != method) continue;
            if (!it->deviceId.empty() && it->deviceId != deviceId) continue;
            if (!it->zoneName.empty() && it->zoneName != zoneName) continue;
            CKError error = makeCKError(it->code, {}, it->retryAfter);
            if (--it->times <= 0) faults.erase(it);
            throw RequestFailure{error};
        }
    }

    // Uses the same counting as check on the first matching drop rule. A true result tells the
    // caller to drop this reply.
    bool dropsReply(const std::string& method, const std::string& deviceId) override {
        for (auto d = drops.begin(); d != drops.end(); ++d) {
            if (d->method != method || (!d->deviceId.empty() && d->deviceId != deviceId)) continue;
            if (--d->times <= 0) drops.erase(d);
            return true;
        }
        return false;
    }
};

// The server's rules, made on first use; the caller holds the server's `mutex`.
TestFaultRules& faultRulesOf(std::unique_ptr<FaultRules>& owner, std::atomic<FaultRules*>& published) {
    // The pointer is published with release ordering only after the rules are fully built. Here
    // the rule set is made only once and owner keeps it alive.
    if (!owner) {
        owner = std::make_unique<TestFaultRules>();
        published.store(owner.get(), std::memory_order_release);
    }
    return static_cast<TestFaultRules&>(*owner);
}

}  // namespace

void CloudServer::injectError(Fault fault) {
    std::lock_guard lock(s_->mutex);
    // A fault with no uses is ignored, so no rule set is built for it.
    if (fault.times > 0) faultRulesOf(s_->faultRules, s_->faults).faults.push_back(std::move(fault));
}

void CloudServer::dropReplies(const std::string& methodName, int times, const std::string& deviceId) {
    std::lock_guard lock(s_->mutex);
    if (times > 0) faultRulesOf(s_->faultRules, s_->faults).drops.push_back(DropRule{methodName, times, deviceId});
}

void CloudServer::clearFaults() {
    std::lock_guard lock(s_->mutex);
    // When no rule was ever added there is nothing to clear, and returning here keeps the rule set
    // from being built.
    if (!s_->faultRules) return;
    TestFaultRules& rules = faultRulesOf(s_->faultRules, s_->faults);
    rules.faults.clear();
    rules.drops.clear();
}

void CloudServer::setAccountStatus(const std::string& deviceId, CKAccountStatus status) {
    std::lock_guard lock(s_->mutex);
    // An unknown device id gets a new entry through operator[].
    s_->devices[deviceId].status = status;
}

void CloudServer::setOffline(const std::string& deviceId, bool offline) {
    State::Deliveries deliveries;
    {
        std::lock_guard lock(s_->mutex);
        Device& device = s_->devices[deviceId];
        device.offline = offline;
        // flush collects under the lock any pushes that are now due; they are sent once the lock
        // is released.
        s_->flush(device, deliveries);
    }
    deliveries.deliver();
}

void CloudServer::holdPushes() {
    std::lock_guard lock(s_->mutex);
    s_->held = true;
}

void CloudServer::releasePushes() {
    State::Deliveries deliveries;
    {
        std::lock_guard lock(s_->mutex);
        s_->held = false;
        // The held pushes of every device are collected while the mutex is held, then delivered
        // outside it.
        for (auto& [id, device] : s_->devices) s_->flush(device, deliveries);
    }
    deliveries.deliver();
}

void CloudServer::expireZoneTokens(const std::string& userId, const std::string& zoneName) {
    // A non-shared server serializes writes with the writer mutex; a shared one calls openUser on
    // the user instead.
    std::unique_lock writer(s_->writer, std::defer_lock);
    if (!s_->shared) writer.lock();
    State::UserSlot& slot = s_->slotOf(userId);
    std::lock_guard userLock(slot.mutex);
    State::Request rq;
    try {
        if (s_->shared) s_->openUser(rq, userId, slot);
        // An empty zoneName gives every zone of the user a new epoch. Each changed zone is marked
        // dirty so its row is written.
        for (auto& [name, zone] : s_->ensureDatabase(rq, userId).zones)
            if (zoneName.empty() || name == zoneName) {
                zone.epoch = s_->newEpoch();
                rq.dirty.zones.insert({userId, name});
            }
    } catch (const StorageError&) {
        s_->abandonUser(rq, userId, slot);
        return;
    }
    // Shared storage commits through the user's transaction; otherwise the dirty rows are
    // committed through the local storage.
    if (s_->shared) {
        s_->commitUser(rq, userId, slot, {});
    } else {
        s_->commitDirty(rq, &slot);
    }
}

void CloudServer::expireDatabaseTokens(const std::string& userId) {
    std::unique_lock writer(s_->writer, std::defer_lock);
    if (!s_->shared) writer.lock();
    State::UserSlot& slot = s_->slotOf(userId);
    std::lock_guard userLock(slot.mutex);
    State::Request rq;
    try {
        if (s_->shared) s_->openUser(rq, userId, slot);
        // Gives the whole database a new epoch and marks the user row dirty so that it is written.
        s_->ensureDatabase(rq, userId).epoch = s_->newEpoch();
        rq.dirty.users.insert(userId);
    } catch (const StorageError&) {
        s_->abandonUser(rq, userId, slot);
        return;
    }
    if (s_->shared) {
        s_->commitUser(rq, userId, slot, {});
    } else {
        s_->commitDirty(rq, &slot);
    }
}

std::string CloudServer::databaseIdentity(const std::string& userId) const {
    State::UserSlot* slot = s_->findSlot(userId);
    // An unknown user gives an empty identity.
    if (!slot) return {};
    std::lock_guard lock(slot->mutex);
    return slot->db.identity;
}

std::vector<std::string> CloudServer::zoneNames(const std::string& userId) const {
    std::vector<std::string> names;
    State::UserSlot* slot = s_->findSlot(userId);
    if (!slot) return names;
    std::lock_guard lock(slot->mutex);
    for (const auto& [name, zone] : slot->db.zones) names.push_back(name);
    return names;
}

std::vector<CKRecord> CloudServer::records(const std::string& userId, const std::string& zoneName) const {
    State::UserSlot* slot = s_->findSlot(userId);
    if (!slot) return {};
    std::lock_guard lock(slot->mutex);
    std::vector<const StoredRecord*> stored;
    if (auto z = slot->db.zones.find(zoneName); z != slot->db.zones.end())
        for (const auto& [name, rec] : z->second.records) stored.push_back(&rec);
    // Records come back in ascending change number, not name order.
    std::sort(stored.begin(), stored.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
    std::vector<CKRecord> result;
    for (auto* rec : stored) result.push_back(rec->record);
    return result;
}

std::optional<CKRecord> CloudServer::record(const std::string& userId, const CKRecordID& id) const {
    State::UserSlot* slot = s_->findSlot(userId);
    if (!slot) return std::nullopt;
    std::lock_guard lock(slot->mutex);
    auto z = slot->db.zones.find(id.zoneID.zoneName);
    if (z == slot->db.zones.end()) return std::nullopt;
    auto r = z->second.records.find(id.recordName);
    if (r == z->second.records.end()) return std::nullopt;
    return r->second.record;
}

std::vector<std::string> CloudServer::subscriptionIDs(const std::string& userId) const {
    std::vector<std::string> ids;
    State::UserSlot* slot = s_->findSlot(userId);
    if (!slot) return ids;
    std::lock_guard lock(slot->mutex);
    for (const auto& sub : slot->db.subscriptions) ids.push_back(sub.subscriptionID);
    return ids;
}

std::vector<std::string> CloudServer::longLivedOperationIDs(const std::string& deviceId) const {
    std::vector<std::string> ids;
    const Device* device = nullptr;
    std::string userId;
    {
        std::lock_guard lock(s_->mutex);
        auto d = s_->devices.find(deviceId);
        // An unknown device gives an empty list; the pointer kept here is read later under the
        // slot mutex.
        if (d == s_->devices.end()) return ids;
        device = &d->second;
        userId = device->userId;
    }
    // A device's operations are its user's: under that user's lock.
    State::UserSlot* slot = userId.empty() ? nullptr : s_->findSlot(userId);
    // A device with no user, or whose user has no slot, also gives an empty list.
    if (!slot) return ids;
    std::lock_guard lock(slot->mutex);
    for (const auto& op : device->longLived) ids.push_back(op.id);
    return ids;
}

std::size_t CloudServer::pushesDelivered(const std::string& deviceId) const {
    std::lock_guard lock(s_->mutex);
    auto d = s_->devices.find(deviceId);
    // Zero for a device the server has no entry for.
    return d == s_->devices.end() ? 0 : d->second.delivered;
}

}  // namespace CloudKit
