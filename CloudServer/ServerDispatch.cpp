/*
 * Routes one request by its method name and answers the device's account and long-lived
 * bookkeeping itself. Configured fault rules are checked first; then the device's status and
 * offline flag are copied under `mutex`, and the account checks run in a fixed order: bookkeeping
 * first, then the offline check, then push registration, then the account-available check. The
 * data methods go to the fetch and modify code. A modify that carries a `longLivedID` is
 * remembered on the device with its request and reply, so a repeat or a later `runLongLived`
 * returns the stored reply without writing again.
 */
#include <nlohmann/json.hpp>

#include "CloudServer/detail/ServerState.h"
#include "Platform/Foundation/Dispatch.h"

// A request routed to its method; the device's own bookkeeping (account
// status, long-lived operations) answered here.

namespace CloudKit {

using namespace detail;

// A lifetime of zero or less keeps every operation. For example, with a lifetime of 60 and an
// operation created at 100, a call at 170 drops it because 70 > 60. The device is marked dirty
// only when something was erased.
void CloudServer::State::dropExpiredLongLived(Request& rq, const std::string& deviceId, Device& d) {
    const double lifetime = rq.limits.longLivedLifetime;
    if (lifetime <= 0) return;
    const double now = Foundation::clock().now();
    auto n = std::erase_if(d.longLived, [&](const LongLived& op) { return now - op.created > lifetime; });
    if (n) rq.dirty.devices.insert(deviceId);
}

// The returned pointer points into `d.longLived`. Any push_back or erase on that vector can leave
// it dangling, so callers look the operation up again after such changes.
LongLived* CloudServer::State::findLongLived(Device& d, const std::string& id) {
    for (auto& op : d.longLived)
        if (op.id == id) return &op;
    return nullptr;
}

// `owned`: the body itself when the caller gave it up (kept by a
// long-lived operation without a copy); nothing reads `body` after that.
// The caller holds the user's lock: the device's long-lived operations
// are the user's; its other state is under `mutex`.
Json CloudServer::State::dispatch(Request& rq, const std::string& userId, const std::string& deviceId, Device& device,
                                  const std::string& m, const Json& body, Json* owned, RequestLogEntry& entry) {
    // The zone is known only for fetchZoneChanges with an object `zone` member; every other method
    // logs and matches faults with an empty zone name.
    std::string zoneName;
    if (m == method::fetchZoneChanges && body.contains("zone") && body["zone"].is_object())
        zoneName = body["zone"].value("zone", "");
    entry.zoneName = zoneName;
    // The rules are loaded with acquire ordering and checked under `mutex` against the method,
    // device and zone.
    if (FaultRules* rules = faults.load(std::memory_order_acquire)) {
        std::lock_guard lock(mutex);
        rules->check(m, deviceId, zoneName);
    }
    CKAccountStatus status;
    bool offline;
    {
        // One locked snapshot of status and offline; the checks below use these copies without
        // holding `mutex`.
        std::lock_guard lock(mutex);
        status = device.status;
        offline = device.offline;
    }

    // These four methods come before the offline and account checks, so they are answered even for
    // an offline device or an unavailable account.
    if (m == method::accountStatus) return Json{{"status", static_cast<int>(status)}};
    if (m == method::longLivedIDs) {
        Json ids = Json::array();
        for (const auto& op : device.longLived) ids.push_back(op.id);
        return Json{{"ids", std::move(ids)}};
    }
    if (m == method::longLivedOperation) {
        LongLived* op = findLongLived(device, wire::stringMember(body, "id"));
        if (!op) fail(CKErrorUnknownItem, "no such long-lived operation");
        return Json{{"request", op->request}};
    }
    if (m == method::finishLongLived) {
        std::string id = wire::stringMember(body, "id");
        // Finishing an unknown id still answers an empty object; the device is marked dirty only
        // when something was removed.
        if (std::erase_if(device.longLived, [&](const LongLived& op) { return op.id == id; }))
            rq.dirty.devices.insert(deviceId);
        return Json::object();
    }

    if (offline) fail(CKErrorNetworkUnavailable);
    if (m == method::registerForPushes) {
        std::lock_guard lock(mutex);
        registerDevice(userId, device);
        flush(device, rq.out);
        return Json::object();
    }
    // Push registration comes before this check, so a device whose account is unavailable can
    // still register.
    if (status != CKAccountStatus::available) fail(CKErrorNotAuthenticated);

    if (m == method::fetchDatabaseChanges) return fetchDatabaseChanges(userId, body);
    if (m == method::fetchZoneChanges)
        return fetchZoneChanges(userId, wire::decodeZoneID(wire::member(body, "zone")), body);
    if (m == method::modifyZones) return modifyZones(rq, userId, body);
    if (m == method::modifySubscriptions) return modifySubscriptions(rq, userId, body);
    if (m == method::modifyRecords) {
        std::string longLivedID = body.value("longLivedID", "");
        if (!longLivedID.empty()) {
            // A replay of an operation that already has a reply returns that reply and writes
            // nothing.
            if (LongLived* op = findLongLived(device, longLivedID); op && op->reply) return *op->reply;
            // The quota counts only a new id, and a limit of 0 means no limit. With a limit of 2
            // and two operations held, a third id fails, while a held id without a reply passes.
            if (!findLongLived(device, longLivedID) && rq.limits.longLivedPerDevice &&
                device.longLived.size() >= rq.limits.longLivedPerDevice)
                fail(CKErrorQuotaExceeded, "too many unfinished long-lived operations");
        }
        // runModify turns a request failure into an error reply, so a failed modify is stored as
        // the operation's reply as well.
        Json reply = runModify(rq, userId, body, entry);
        if (!longLivedID.empty()) {
            if (LongLived* op = findLongLived(device, longLivedID)) {
                op->reply = reply;
            } else {
                // The request body is moved in when the caller handed it over in `owned`;
                // otherwise it is copied. `longLivedPosition` gives each new operation the next
                // number.
                device.longLived.push_back(LongLived{longLivedID, owned ? std::move(*owned) : body, reply,
                                                     Foundation::clock().now(), ++longLivedPosition});
            }
            rq.dirty.devices.insert(deviceId);
        }
        return reply;
    }
    if (m == method::runLongLived) {
        LongLived* op = findLongLived(device, wire::stringMember(body, "id"));
        if (!op) fail(CKErrorUnknownItem, "no such long-lived operation");
        // The stored request runs at most once; every later call returns the remembered reply. The
        // request is copied so the modify reads its own Json rather than one inside the vector,
        // and the operation is found again before the reply is stored.
        if (!op->reply) {
            Json request = op->request;
            Json reply = runModify(rq, userId, request, entry);
            op = findLongLived(device, wire::stringMember(body, "id"));
            if (op) op->reply = reply;
            rq.dirty.devices.insert(deviceId);
            return reply;
        }
        return *op->reply;
    }
    // Any method name not matched above is rejected.
    fail(CKErrorServerRejectedRequest, "unknown method " + m);
}

// A modify request's failure is part of its reply, so long-lived
// operations remember it too.
Json CloudServer::State::runModify(Request& rq, const std::string& userId, const Json& body, RequestLogEntry& entry) {
    // Only RequestFailure becomes a reply; any other exception propagates to the caller.
    try {
        return modifyRecords(rq, userId, body, entry);
    } catch (const RequestFailure& f) {
        return errorReply(f.error);
    }
}

}  // namespace CloudKit
