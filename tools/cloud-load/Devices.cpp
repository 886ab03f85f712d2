/*
 * Simulated devices load the cloud service while a shared Ledger records each pick's fate. A
 * device saves a pick as a record; Ledger::sent lists which devices should receive it, saveEnded
 * records the save result, and received, called from a device's change fetch, removes that device
 * from the waiting set and records the latency. Fetches start when the push channel connects and
 * on each remote notification, and they are coalesced so each device runs one at a time with at
 * most one more queued. prepareUser must create the zone and subscription before a device listens,
 * and fill pre-populates records through raw modifyRecords requests.
 */
#include "tools/cloud-load/Load.h"

#include <algorithm>
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "Platform/CloudKit/Transport.h"

namespace cloudload {

// --- picks and their deliveries -------------------------------------------------

void Ledger::sent(const std::string& name, std::set<int> receivers, bool filled) {
    // The ledger is written from many devices' completion threads, so every member is guarded by
    // mutex.
    std::lock_guard lock(mutex);
    // Every receiver adds to deliveriesExpected; sending the same name again replaces the pick but
    // still adds its receivers to the count.
    deliveriesExpected += static_cast<long>(receivers.size());
    picks[name] = Pick{Clock::now(), std::move(receivers), false, false, filled};
}

void Ledger::saveEnded(const std::string& name, const OptionalError& error) {
    std::lock_guard lock(mutex);
    // operator[] creates an entry with no receivers if the save result comes in for a name that
    // was never sent.
    auto& pick = picks[name];
    pick.saved = !error;
    // A failed pick is left out of deliveriesMissing, since no device can receive it.
    pick.failed = error.has_value();
    if (error) ++saveErrors[error->code];
}

void Ledger::received(const std::string& name, int device) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    auto p = picks.find(name);
    // A record whose name matches no sent pick is only counted as unexpected.
    if (p == picks.end()) {
        ++unexpected;
        return;
    }
    // erase returns 1 only the first time a device sees a pick, so refetching the same record or a
    // device that was not a receiver adds no latency.
    if (p->second.waitingFor.erase(device)) {
        const double latency = std::chrono::duration<double>(now - p->second.sent).count();
        latencies.push_back(latency);
        (p->second.filled ? filledLatencies : otherLatencies).push_back(latency);
    }
}

long Ledger::deliveriesMissing() {
    std::lock_guard lock(mutex);
    long missing = 0;
    // Picks still being saved count as missing, just like picks whose delivery never came.
    for (const auto& [name, pick] : picks)
        if (!pick.failed) missing += static_cast<long>(pick.waitingFor.size());
    return missing;
}

Device::Device(int index, std::string user, const CloudAccount& account, const std::string& url, int history,
               Ledger& ledger)
    : index_(index), user_(std::move(user)), history_(history), ledger_(ledger) {
    // Each device has its own transport carrying its account's user, device and token.
    auto transport =
        std::make_shared<HTTPTransport>(url, account.user, account.device, HTTPTransport::Options{account.token, {}});
    container_ = CKContainer::make(transport);
}

void Device::listen(std::atomic<int>& connected) {
    // The shared connected counter rises once per device; every connection, including reconnects,
    // also starts a fetch.
    container_->setPushChannelConnectedHandler([this, &connected] {
        if (!connected_.exchange(true)) ++connected;
        fetch();
    });
    container_->registerForRemoteNotifications([this](const Dictionary&) { fetch(); });
}

// For example device 3, sequence 12 gives "3-12"; this name is the key the Ledger matches receipts
// against.
std::string Device::pickName(int device, int sequence) {
    return std::to_string(device) + "-" + std::to_string(sequence);
}

void Device::pick(int sequence) {
    const std::string name = pickName(index_, sequence);
    // With history 5, sequence 12 uses slot 2, so record "pick-3-2" is overwritten in turn; with
    // no history every pick gets its own record.
    const int slot = history_ > 0 ? sequence % history_ : sequence;
    CKRecord record("ZNLColorItem",
                    CKRecordID("pick-" + std::to_string(index_) + "-" + std::to_string(slot), CKRecordZoneID(kZone)));
    char colour[8];
    // Masked to 24 bits, so "#%06x" writes seven characters plus the terminator; device 0,
    // sequence 1 gives "#019919".
    std::snprintf(colour, sizeof colour, "#%06x", (index_ * 7919 + sequence * 104729) & 0xffffff);
    record.setObject("color", std::string(colour));
    record.setObject("pickedBy", "device-" + std::to_string(index_));
    // Record IDs repeat under history, so the pick's ledger name travels in this field.
    record.setObject("pick", name);
    auto save = std::make_shared<CKModifyRecordsOperation>(std::vector<CKRecord>{record}, std::vector<CKRecordID>{});
    save->savePolicy = CKSavePolicy::changedKeys;
    Ledger* ledger = &ledger_;
    save->modifyRecordsCompletionBlock = [ledger, name](const auto&, const auto&, const OptionalError& error) {
        ledger->saveEnded(name, error);
    };
    container_->privateCloudDatabase()->add(save);
}

void Device::fetch() {
    {
        // A request that arrives during a fetch only sets again_, so any number of notifications
        // during one fetch collapse into a single follow-up.
        std::lock_guard lock(mutex_);
        if (fetching_) {
            again_ = true;
            return;
        }
        fetching_ = true;
        again_ = false;
    }
    ++fetches_;
    // Continues from the database token of the last successful fetch.
    auto databaseChanges = std::make_shared<CKFetchDatabaseChangesOperation>(databaseToken_);
    auto zones = std::make_shared<std::vector<CKRecordZoneID>>();
    databaseChanges->recordZoneWithIDChangedBlock = [zones](const CKRecordZoneID& z) { zones->push_back(z); };
    databaseChanges->fetchDatabaseChangesCompletionBlock = [this, zones](const CKServerChangeTokenPtr& token, bool,
                                                                         const OptionalError& error) {
        // On error the token is not advanced, so the next fetch starts again from the same point.
        if (error) return finished();
        databaseToken_ = token;
        if (zones->empty()) return finished();
        std::map<CKRecordZoneID, CKFetchRecordZoneChangesOptions> options;
        // Zone tokens are keyed by zone name; a zone seen for the first time gets a
        // default-constructed token from operator[].
        for (const auto& z : *zones) options[z].previousServerChangeToken = zoneTokens_[z.zoneName];
        auto recordChanges = std::make_shared<CKFetchRecordZoneChangesOperation>(*zones, options);
        recordChanges->recordChangedBlock = [this](const CKRecord& r) {
            const Value value = r.objectForKey("pick");
            const std::string* pick = value.stringOrNull();
            // --fill's records are no picks.
            if (!pick && r.recordID().recordName.rfind("fill-", 0) == 0) return;
            ledger_.received(pick ? *pick : r.recordID().recordName, index_);
        };
        auto keep = [this](const CKRecordZoneID& z, const CKServerChangeTokenPtr& t) {
            // Empty tokens are ignored so a stored token is never lost.
            if (t) zoneTokens_[z.zoneName] = t;
        };
        recordChanges->recordZoneChangeTokensUpdatedBlock = [keep](const CKRecordZoneID& z,
                                                                   const CKServerChangeTokenPtr& t,
                                                                   const std::optional<Data>&) { keep(z, t); };
        recordChanges->recordZoneFetchCompletionBlock = [keep](const CKRecordZoneID& z, const CKServerChangeTokenPtr& t,
                                                               const std::optional<Data>&, bool,
                                                               const OptionalError& e) {
            // Only a zone fetched without error moves its token forward; a failed zone is fetched
            // again from its old token.
            if (!e) keep(z, t);
        };
        // finished runs whatever the error, so fetching_ is cleared; without it this device would
        // never fetch again.
        recordChanges->fetchRecordZoneChangesCompletionBlock = [this](const OptionalError&) { finished(); };
        container_->privateCloudDatabase()->add(recordChanges);
    };
    container_->privateCloudDatabase()->add(databaseChanges);
}

void Device::finished() {
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        fetching_ = false;
        // again_ is read under the same lock that clears fetching_, so a request that arrives just
        // after is either seen here or starts its own fetch.
        again = again_;
    }
    ++fetchesDone_;
    if (again) fetch();
}

bool prepareUser(Device& device) {
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
    bool ok = true;
    // Both completion blocks call end once; ok stays true only if neither reports an error.
    auto end = [&](const OptionalError& error) {
        std::lock_guard lock(mutex);
        ok = ok && !error;
        ++finished;
        done.notify_all();
    };
    auto zones = std::make_shared<CKModifyRecordZonesOperation>(
        std::vector<CKRecordZone>{CKRecordZone(CKRecordZoneID(kZone))}, std::vector<CKRecordZoneID>{});
    zones->modifyRecordZonesCompletionBlock = [&](auto&, auto&, const OptionalError& e) { end(e); };
    auto subscription = std::make_shared<CKModifySubscriptionsOperation>(
        std::vector<CKDatabaseSubscription>{CKDatabaseSubscription("private_changes")}, std::vector<std::string>{});
    subscription->modifySubscriptionsCompletionBlock = [&](auto&, auto&, const OptionalError& e) { end(e); };
    device.container().privateCloudDatabase()->add(zones);
    device.container().privateCloudDatabase()->add(subscription);
    std::unique_lock lock(mutex);
    // Returns false if either operation failed or both have not finished within 60 seconds.
    return done.wait_for(lock, std::chrono::seconds(60), [&] { return finished == 2; }) && ok;
}

bool fill(const std::string& url, const std::string& code, int count) {
    // Records go out in batches: 1000 records are sent as 400, 400 and 200.
    constexpr int kPerRequest = 400;
    std::string error;
    auto account = pairWithServer(url, code, "filler", error);
    if (!account) {
        std::fprintf(stderr, "%s: the filling device did not pair: %s\n", kName, error.c_str());
        return false;
    }
    HTTPTransport transport(url, account->user, account->device, HTTPTransport::Options{account->token, {}});
    const wire::Json owner = CKCurrentUserDefaultName;
    for (int start = 0; start < count; start += kPerRequest) {
        wire::Json save = wire::Json::array();
        for (int i = start; i < std::min(count, start + kPerRequest); ++i) {
            char colour[8];
            // The same formula as a device's pick colour, so record i matches the colour of device
            // 0's pick i.
            std::snprintf(colour, sizeof colour, "#%06x", (i * 104729) & 0xffffff);
            save.push_back(wire::Json{
                {"type", "ZNLColorItem"},
                {"id", {{"name", "fill-" + std::to_string(i)}, {"zone", kZone}, {"owner", owner}}},
                {"fields", wire::Json::array({wire::Json::array({"color", {{"string", colour}}}),
                                              wire::Json::array({"colorName", {{"string", "a filled colour"}}})})},
                {"changed", wire::Json::array({"color", "colorName"})}});
        }
        const wire::Json body{{"policy", 2}, {"atomic", false}, {"save", save}};
        for (int attempt = 0;; ++attempt) {
            wire::Json reply = transport.send("modifyRecords", body);
            // The error code comes from the reply's "error" object, or 0 when there is none.
            const long code = reply.contains("error") ? reply["error"].value("code", 0L) : 0;
            if (code == 0) break;
            // Rate-limited or unavailable replies are retried every 200 ms up to 100 times, about
            // 20 seconds; any other error, or running out of retries, stops the whole fill.
            if (attempt < 100 && (code == CKErrorRequestRateLimited || code == CKErrorServiceUnavailable)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            std::fprintf(stderr, "%s: filling failed: %s\n", kName, reply.dump().c_str());
            return false;
        }
    }
    return true;
}

}  // namespace cloudload
