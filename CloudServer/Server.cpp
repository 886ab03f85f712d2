#include "CloudServer/Server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Text.h"

namespace CloudKit {

using wire::Json;

namespace {

struct StoredRecord {
    CKRecord record;
    std::uint64_t seq = 0;
};

struct Tombstone {
    std::uint64_t seq = 0;
    std::string recordType;
};

// A change log's commits: the first change number each took -> its id. A
// token names the id of the commit its position belongs to, so a log whose
// numbers were taken again (a copy put back) refuses the tokens of the
// numbers it forgot.
using Commits = std::map<std::uint64_t, std::uint64_t>;

// The id of the commit that took `seq`; 0 when none is known (a number taken
// before commits were marked, or none taken yet).
std::uint64_t commitAt(const Commits& commits, std::uint64_t seq) {
    auto it = commits.upper_bound(seq);
    return it == commits.begin() ? 0 : std::prev(it)->second;
}

struct Zone {
    std::uint64_t epoch = 0;
    std::uint64_t seq = 0;        // last change number of the zone's log
    std::uint64_t changedAt = 0;  // database log number of the zone's last change
    // By name; their order is the log's.
    std::unordered_map<std::string, StoredRecord> records;
    std::unordered_map<std::string, Tombstone> tombstones;
    // The log: change number -> record name (live or tombstone), so a fetch
    // with a token reads only what changed after it.
    std::map<std::uint64_t, std::string> changes;
    Commits commits;

    void noteChange(const std::string& name, std::uint64_t oldSeq, std::uint64_t newSeq) {
        if (oldSeq) changes.erase(oldSeq);
        changes[newSeq] = name;
    }
};

struct UserDatabase {
    std::string identity;
    std::uint64_t epoch = 0;
    std::uint64_t seq = 0;
    std::map<std::string, Zone> zones;
    std::map<std::string, std::uint64_t> deletedZones;
    std::vector<CKDatabaseSubscription> subscriptions;
    Commits commits;  // of the database log
};

struct LongLived {
    std::string id;
    Json request;
    std::optional<Json> reply;
    double created = 0;  // seconds since 1970
    std::uint64_t position = 0;
};

struct Device {
    std::string userId;
    CKAccountStatus status = CKAccountStatus::available;
    bool offline = false;
    bool registered = false;
    bool toldOfStart = false;  // see registerDevice
    std::vector<Dictionary> pending;
    CloudServer::PushSink sink;
    std::vector<LongLived> longLived;
    std::size_t delivered = 0;
    std::uint64_t polls = 0;  // long polls begun; only the newest takes pushes
    // The newest poll when it waits without a thread (waitForPushes).
    CloudServer::PushWaiter waiter;
    std::uint64_t waiterTicket = 0;
    // Request rate: a bucket of `burst` requests refilled at the allowed rate.
    double allowance = -1;  // -1: full
    std::chrono::steady_clock::time_point lastRequest{};
};

struct DropRule {
    std::string method;
    int times = 0;
    std::string deviceId;
};

// Thrown inside a request: answered as {"error": ...}.
struct RequestFailure {
    CKError error;
};

[[noreturn]] void fail(long code, std::string description = {}) {
    throw RequestFailure{makeCKError(code, std::move(description))};
}

// A token the log no longer reaches (ahead of it, or of another server):
// the server lost what it acknowledged after it.
[[noreturn]] void failLost() {
    CKError error = makeCKError(CKErrorChangeTokenExpired);
    error.userInfo.set(kServerLostChangesKey, true);
    throw RequestFailure{error};
}

using ZoneKey = std::pair<std::string, std::string>;
using RecordKey = std::tuple<std::string, std::string, std::string>;

// What a request changed, written before its reply goes.
struct Dirty {
    bool meta = false;
    std::set<std::string> users;
    std::set<ZoneKey> zones, dropped, deletedZones;
    std::set<RecordKey> records;
    std::set<std::tuple<std::string, std::string, std::uint64_t>> commits;  // user, zone ("": database), first
    std::set<std::string> devices;
    bool any() const {
        return meta || !users.empty() || !zones.empty() || !dropped.empty() || !deletedZones.empty() ||
               !records.empty() || !commits.empty() || !devices.empty();
    }
};

Json errorReply(const CKError& error) { return Json{{"error", wire::encodeError(error)}}; }

struct Token {
    std::string kind;  // "z" or "db"
    std::uint64_t epoch = 0;
    std::uint64_t seq = 0;
    // The id of the commit that took `seq`; none in a token of a version
    // before commits were marked.
    std::optional<std::uint64_t> commit;
    std::string zoneName;
};

std::optional<std::uint64_t> parseNumber(const std::string& text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::optional<std::uint64_t> parseHex(const std::string& text) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        n = n * 16 + static_cast<std::uint64_t>(digit);
    }
    return n;
}

}  // namespace

struct CloudServer::State {
    // Pushes handed out under the lock and delivered after it is released.
    struct Deliveries {
        std::vector<std::pair<PushSink, std::vector<Dictionary>>> sinks;
        std::vector<std::pair<PushWaiter, std::vector<Dictionary>>> waiters;
        void deliver() {
            for (auto& [sink, pushes] : sinks)
                for (const auto& push : pushes) sink(push);
            for (auto& [waiter, pushes] : waiters) waiter(std::move(pushes));
        }
    };

    // Shared storage: the change number of the user's rows a picture holds;
    // kStale when it must be read again.
    static constexpr std::uint64_t kStale = ~std::uint64_t{0};

    // One user's picture. Each request of the user holds its lock from start
    // to reply, storage included, so requests of different users never wait
    // for each other. Lock order: `writer`, then a user's lock, then `mutex`.
    struct UserSlot {
        std::mutex mutex;
        UserDatabase db;
        std::atomic<std::uint64_t> version{0};  // shared storage
        // A copy of db.subscriptions under `mutex`, for the polls, which
        // never take a user's lock.
        std::vector<CKDatabaseSubscription> subscriptions;
    };

    // One request's own state, under its user's lock.
    struct Request {
        Dirty dirty;
        bool databaseChanged = false;  // zones or records changed: pushes once stored
        Limits limits;
        std::unique_ptr<UserTransaction> tx;  // shared storage: holds the user's rows
        std::uint64_t commitId = 0;           // see currentCommit; 0: none drawn yet
        Deliveries out;                       // pushes the request hands out
        std::optional<std::string> failure;   // why the storage failed: logged once the locks are let go
    };

    // Devices, pushes, faults, the log, limits and the map of users (not
    // their pictures): held briefly, never across storage.
    mutable std::mutex mutex;
    // A storage that is not shared has one writer (its batches carry the
    // server's counters): one request at a time.
    std::mutex writer;
    std::condition_variable pushReady;
    std::map<std::string, std::unique_ptr<UserSlot>> users;  // never erased
    std::map<std::string, Device> devices;                   // never erased
    std::deque<Fault> faults;
    std::vector<DropRule> drops;
    bool held = false;
    bool stopWaiting = false;
    std::uint64_t lastTicket = 0;
    std::map<std::uint64_t, std::string> waitingDevices;  // ticket -> device
    std::atomic<std::size_t> batchLimit{200};
    std::uint64_t nextEpoch = 1;   // unshared storage, under `writer`
    std::uint64_t tagCounter = 0;  // likewise
    std::atomic<std::uint64_t> longLivedPosition{0};
    std::string serverId;
    std::deque<RequestLogEntry> log;
    Limits limits;
    std::unique_ptr<CloudStorage> storage;
    // The storage could be read back neither: nothing is served until the
    // daemon starts again, rather than a picture that may be incomplete.
    std::atomic<bool> broken{false};
    bool shared = false;  // several daemons on one storage
    // Told why the storage failed (the operator's log); set before serving.
    // Called with no lock held: it writes to standard error.
    std::function<void(const std::string&)> failureLog;
    void storageFailed(const std::string& reason) {
        std::function<void(const std::string&)> log;
        {
            std::lock_guard lock(mutex);
            log = failureLog;
        }
        if (log) log(reason);
    }
    std::set<std::string> usersAtStart;  // read from the storage at start; under `mutex`

    // The id of the request's commit, drawn at its first change number (ids
    // below 2^53, so every storage's signed 64-bit column holds them).
    static std::uint64_t currentCommit(Request& rq) {
        thread_local std::mt19937_64 random{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                            std::random_device{}()};
        while (!rq.commitId) rq.commitId = random() >> 11;
        return rq.commitId;
    }

    // The next change number of a log (a zone's, or with an empty zone name
    // the database's), marking the request's commit at its first number there.
    static std::uint64_t takeNumber(Request& rq, const std::string& userId, const std::string& zoneName,
                                    std::uint64_t& seq, Commits& commits) {
        ++seq;
        const std::uint64_t id = currentCommit(rq);
        if (commits.empty() || commits.rbegin()->second != id) {
            commits[seq] = id;
            rq.dirty.commits.insert({userId, zoneName, seq});
        }
        return seq;
    }

    // Every batch of an unshared storage carries the counters.
    std::uint64_t newEpoch() {
        if (shared) return storage->newEpoch();
        return nextEpoch++;
    }

    std::uint64_t newTag() {
        if (shared) return storage->newTag();
        return ++tagCounter;
    }

    // The user's slot, made when new; the caller holds `mutex`.
    UserSlot& slot(const std::string& userId) {
        auto& p = users[userId];
        if (!p) p = std::make_unique<UserSlot>();
        return *p;
    }
    UserSlot& slotOf(const std::string& userId) {
        std::lock_guard lock(mutex);
        return slot(userId);
    }
    UserSlot* findSlot(const std::string& userId) const {
        std::lock_guard lock(mutex);
        auto it = users.find(userId);
        return it == users.end() ? nullptr : it->second.get();
    }

    // --- storage ---------------------------------------------------------------

    using LongLivedByDevice = std::map<std::string, std::vector<LongLived>>;

    // Reads every database back. `held`: the slot whose lock the caller
    // holds already. True for a new, empty storage.
    bool loadFromStorage(UserSlot* held = nullptr) {
        StorageSnapshot snap = storage->load();
        std::map<std::string, UserDatabase> fresh;
        std::map<std::string, LongLivedByDevice> ops;
        const bool empty = !snap.meta;
        if (empty) {
            std::random_device rd;
            std::mt19937_64 gen(rd());
            char id[24];
            std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(gen()));
            serverId = id;
            nextEpoch = (gen() % 1000000) * 1000 + 1;
            tagCounter = 0;
        } else {
            serverId = snap.meta->serverId;
            nextEpoch = snap.meta->nextEpoch;
            tagCounter = snap.meta->tagCounter;
            applyRows(snap, fresh, ops);
        }
        std::vector<std::pair<std::string, UserSlot*>> all;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, db] : fresh) slot(id);
            for (const auto& [id, v] : snap.versions) slot(id);
            for (auto& [id, p] : users) all.emplace_back(id, p.get());
            for (const auto& u : snap.users) usersAtStart.insert(u.userId);
        }
        for (auto& [id, slot] : all) {
            std::unique_lock lock(slot->mutex, std::defer_lock);
            if (slot != held) lock.lock();
            auto db = fresh.find(id);
            install(id, *slot, db == fresh.end() ? UserDatabase{} : std::move(db->second), &ops[id]);
            auto v = snap.versions.find(id);
            slot->version = v == snap.versions.end() ? 0 : v->second;
        }
        return empty;
    }

    // Rows into pictures: into empty ones, or (a snapshot with `since`) over
    // pictures at that change number. Long-lived operations are gathered by
    // user and device.
    static void applyRows(StorageSnapshot& snap, std::map<std::string, UserDatabase>& into,
                          std::map<std::string, LongLivedByDevice>& ops) {
        for (auto& u : snap.users) {
            UserDatabase& db = into[u.userId];
            db.identity = u.identity;
            db.epoch = u.epoch;
            db.seq = u.seq;
            db.subscriptions.clear();
            Json subs = Json::parse(u.subscriptions, nullptr, false);
            if (subs.is_array())
                for (const auto& j : subs) {
                    if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) continue;
                    CKDatabaseSubscription sub(j["id"].get<std::string>());
                    sub.notificationInfo.shouldSendContentAvailable = j.value("contentAvailable", false);
                    db.subscriptions.push_back(std::move(sub));
                }
        }
        for (auto& z : snap.deletedZones) {
            UserDatabase& db = into[z.userId];
            db.zones.erase(z.zoneName);
            db.deletedZones[z.zoneName] = z.seq;
        }
        for (auto& z : snap.zones) {
            UserDatabase& db = into[z.userId];
            auto [it, made] = db.zones.try_emplace(z.zoneName);
            // Dropped and made again since: the records read are all it holds.
            if (!made && z.created > snap.since) it->second = Zone{};
            db.deletedZones.erase(z.zoneName);
            it->second.epoch = z.epoch;
            it->second.seq = z.seq;
            it->second.changedAt = z.changedAt;
        }
        for (auto& r : snap.records) {
            auto u = into.find(r.userId);
            if (u == into.end()) continue;
            auto zit = u->second.zones.find(r.zoneName);
            if (zit == u->second.zones.end()) continue;
            Zone& zone = zit->second;
            // A record read again leaves its place in the log.
            if (auto old = zone.records.find(r.recordName); old != zone.records.end()) {
                zone.changes.erase(old->second.seq);
                zone.records.erase(old);
            } else if (auto t = zone.tombstones.find(r.recordName); t != zone.tombstones.end()) {
                zone.changes.erase(t->second.seq);
                zone.tombstones.erase(t);
            }
            if (r.deleted) {
                zone.tombstones[r.recordName] = Tombstone{r.seq, r.recordType};
            } else {
                Json body = Json::parse(r.body, nullptr, false);
                if (body.is_discarded()) throw StorageError("a stored record cannot be read: " + r.recordName);
                zone.records[r.recordName] = StoredRecord{wire::decodeRecord(body), r.seq};
            }
            zone.changes[r.seq] = r.recordName;
        }
        // Marks after the zones: a zone made again since starts without the
        // old one's.
        for (auto& c : snap.commits) {
            auto u = into.find(c.userId);
            if (u == into.end()) continue;
            if (c.zoneName.empty()) {
                u->second.commits[c.first] = c.id;
            } else if (auto zit = u->second.zones.find(c.zoneName); zit != u->second.zones.end()) {
                zit->second.commits[c.first] = c.id;
            }
        }
        for (auto& op : snap.longLived) {
            Json request = Json::parse(op.request, nullptr, false);
            std::optional<Json> reply;
            if (op.reply) reply = Json::parse(*op.reply, nullptr, false);
            ops[op.userId][op.deviceId].push_back(LongLived{op.operationId, request, reply, op.created, op.position});
        }
    }

    // Puts a user's picture in place; the caller holds the slot's lock. With
    // `ops`, the long-lived operations of the user's devices are replaced too.
    void install(const std::string& userId, UserSlot& slot, UserDatabase db, LongLivedByDevice* ops) {
        slot.db = std::move(db);
        if (!ops) {
            std::lock_guard lock(mutex);
            slot.subscriptions = slot.db.subscriptions;
            return;
        }
        std::uint64_t top = 0;
        {
            std::lock_guard lock(mutex);
            slot.subscriptions = slot.db.subscriptions;
            for (auto& [id, d] : devices)
                if (d.userId == userId) d.longLived.clear();
            for (auto& [deviceId, list] : *ops) {
                Device& d = devices[deviceId];
                if (d.userId.empty()) d.userId = userId;
                if (d.userId != userId) continue;
                for (const auto& op : list) top = std::max(top, op.position);
                d.longLived = std::move(list);
            }
        }
        std::uint64_t known = longLivedPosition.load();
        while (known < top && !longLivedPosition.compare_exchange_weak(known, top)) {}
    }

    // Shared storage: brings the user's picture to the transaction's change
    // number, reading only the rows written since the picture's (all of them
    // for a picture that is stale, new, or ahead of the storage). The caller
    // holds the slot's lock. A read that fails leaves the picture as it was;
    // rows that cannot be applied leave it stale.
    void catchUp(UserTransaction& tx, const std::string& userId, UserSlot& slot) {
        const std::uint64_t stored = tx.version();
        const std::uint64_t had = slot.version;
        if (stored == had) return;
        const std::uint64_t since = had == kStale || had > stored ? 0 : had;
        StorageSnapshot snap = tx.rows(since);
        slot.version = kStale;
        std::map<std::string, UserDatabase> one;
        std::map<std::string, LongLivedByDevice> ops;
        if (since) one[userId] = std::move(slot.db);
        applyRows(snap, one, ops);
        install(userId, slot, std::move(one[userId]), snap.longLivedChanged ? &ops[userId] : nullptr);
        slot.version = stored;
    }

    // Shared storage: holds the user's rows for this request, its picture
    // brought up to date. Throws StorageError.
    void openUser(Request& rq, const std::string& userId, UserSlot& slot) {
        rq.tx = storage->lockUser(userId);
        catchUp(*rq.tx, userId, slot);
    }

    static bool readsOnly(const std::string& m) {
        return m == method::fetchDatabaseChanges || m == method::fetchZoneChanges || m == method::accountStatus ||
               m == method::longLivedIDs || m == method::longLivedOperation || m == method::registerForPushes;
    }

    // Shared storage: a request that only reads is served from a picture
    // caught up outside any transaction, so it never waits for another
    // daemon's request of the user; false when it must take the writing path
    // (a picture never read, or stale). Throws StorageError.
    bool readWithoutLock(const std::string& userId, UserSlot& slot) {
        const std::uint64_t known = slot.version;
        if (slot.db.identity.empty() || known == kStale) return false;
        if (storage->userVersion(userId) == known) return true;
        auto tx = storage->readUser(userId);
        catchUp(*tx, userId, slot);
        return !slot.db.identity.empty();
    }

    // Shared storage: writes what the request changed and ends its
    // transaction. When that fails nothing of it is kept: the user's picture
    // is read again by its next request.
    bool commitUser(Request& rq, const std::string& userId, UserSlot& slot, const std::string& writer) {
        try {
            StorageBatch batch = batchOfDirty(rq);
            rq.dirty = Dirty{};
            slot.version = rq.tx->commit(batch, StorageNotice{userId, writer, 0, rq.databaseChanged});
            rq.tx.reset();
            return true;
        } catch (const std::exception& e) {
            rq.failure = e.what();
            abandonUser(rq, userId, slot);
            return false;
        }
    }

    void abandonUser(Request& rq, const std::string& userId, UserSlot& slot) {
        rq.tx.reset();
        rq.dirty = Dirty{};
        // Nothing unstored stays in the picture, even for the inspection
        // calls; the user's next request reads it again.
        LongLivedByDevice none;
        install(userId, slot, UserDatabase{}, &none);
        slot.version = kStale;
    }

    // Another daemon changed a user's rows: the picture of a user with
    // devices here follows (only what changed is read), and those devices get
    // their pushes as for a local write. Users without devices here are
    // caught up by their next request. Runs on the storage's thread.
    void remoteChange(const StorageNotice& notice, Deliveries& out) {
        std::set<std::string> targets;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, d] : devices)
                if (d.registered && !d.userId.empty() && (notice.user.empty() || d.userId == notice.user))
                    targets.insert(d.userId);
        }
        for (const auto& userId : targets) {
            UserSlot& slot = slotOf(userId);
            std::lock_guard userLock(slot.mutex);
            const std::uint64_t had = slot.version;
            bool moved = true;
            if (notice.user.empty() || had == kStale || notice.version > had) {
                try {
                    auto tx = storage->readUser(userId);
                    catchUp(*tx, userId, slot);
                    moved = slot.version != had;
                } catch (const std::exception&) {
                    // Caught up by the user's next request.
                }
            }
            if (notice.user.empty() ? moved : notice.changed) {
                std::lock_guard lock(mutex);
                notifyChange(userId, notice.writer, out);
            }
        }
    }

    // A request's changes are all of its own user, whose lock the caller holds.
    const UserDatabase* pictureOf(const std::string& userId) const {
        const UserSlot* slot = findSlot(userId);
        return slot ? &slot->db : nullptr;
    }

    StorageBatch batchOfDirty(const Request& rq) const {
        const Dirty& dirty = rq.dirty;
        StorageBatch b;
        b.meta = rows::Meta{serverId, nextEpoch, tagCounter};
        for (const auto& id : dirty.users) {
            const UserDatabase* u = pictureOf(id);
            if (!u) continue;
            Json subs = Json::array();
            for (const auto& sub : u->subscriptions)
                subs.push_back(Json{{"id", sub.subscriptionID},
                                    {"contentAvailable", sub.notificationInfo.shouldSendContentAvailable}});
            b.users.push_back(rows::User{id, u->identity, u->epoch, u->seq, subs.dump()});
        }
        for (const auto& [user, zone] : dirty.dropped) b.droppedZones.emplace_back(user, zone);
        for (const auto& [user, name] : dirty.zones) {
            const UserDatabase* u = pictureOf(user);
            if (!u) continue;
            auto z = u->zones.find(name);
            if (z == u->zones.end()) continue;
            b.zones.push_back(rows::Zone{user, name, z->second.epoch, z->second.seq, z->second.changedAt});
        }
        for (const auto& [user, name] : dirty.deletedZones) {
            const UserDatabase* u = pictureOf(user);
            if (!u) continue;
            if (auto d = u->deletedZones.find(name); d != u->deletedZones.end()) {
                b.deletedZones.push_back(rows::DeletedZone{user, name, d->second});
            } else {
                b.revivedZones.emplace_back(user, name);
            }
        }
        for (const auto& [user, zoneName, name] : dirty.records) {
            const UserDatabase* u = pictureOf(user);
            if (!u) continue;
            auto z = u->zones.find(zoneName);
            if (z == u->zones.end()) continue;
            if (auto r = z->second.records.find(name); r != z->second.records.end()) {
                b.records.push_back(rows::Record{user, zoneName, name, r->second.seq, false,
                                                 r->second.record.recordType(),
                                                 wire::encodeRecord(r->second.record).dump()});
            } else if (auto t = z->second.tombstones.find(name); t != z->second.tombstones.end()) {
                b.records.push_back(
                    rows::Record{user, zoneName, name, t->second.seq, true, t->second.recordType, std::string()});
            }
        }
        for (const auto& [user, zoneName, first] : dirty.commits) {
            const UserDatabase* u = pictureOf(user);
            if (!u) continue;
            const Commits* commits = &u->commits;
            if (!zoneName.empty()) {
                auto z = u->zones.find(zoneName);
                if (z == u->zones.end()) continue;  // dropped since
                commits = &z->second.commits;
            }
            if (auto c = commits->find(first); c != commits->end())
                b.commits.push_back(rows::Commit{user, zoneName, first, c->second});
        }
        std::lock_guard lock(mutex);
        for (const auto& id : dirty.devices) {
            b.devicesRewritten.push_back(id);
            auto d = devices.find(id);
            if (d == devices.end()) continue;
            for (const auto& op : d->second.longLived)
                b.longLived.push_back(
                    rows::LongLived{id, d->second.userId, op.id, op.position, op.created, op.request.dump(),
                                    op.reply ? std::optional<std::string>(op.reply->dump()) : std::nullopt});
        }
        return b;
    }

    // Unshared storage (under `writer`): writes what changed. When the
    // storage refuses, the pictures go back to what is stored, so nothing
    // unwritten is ever served.
    bool commitDirty(Request& rq, UserSlot* held) {
        if (!rq.dirty.any()) return true;
        if (!storage->keeps()) {
            rq.dirty = Dirty{};
            return true;
        }
        try {
            storage->commit(batchOfDirty(rq));
            rq.dirty = Dirty{};
            return true;
        } catch (const std::exception& e) {
            rq.failure = e.what();
            try {
                loadFromStorage(held);
            } catch (const std::exception&) {
                broken = true;
            }
            rq.dirty = Dirty{};
            return false;
        }
    }

    // --- limits ------------------------------------------------------------------

    bool overRate(Device& d) {
        if (limits.requestsPerSecond <= 0) return false;
        auto now = std::chrono::steady_clock::now();
        const double burst = std::max(1.0, limits.requestBurst);
        if (d.allowance < 0) {
            d.allowance = burst;
        } else {
            double elapsed = std::chrono::duration<double>(now - d.lastRequest).count();
            d.allowance = std::min(burst, d.allowance + elapsed * limits.requestsPerSecond);
        }
        d.lastRequest = now;
        if (d.allowance < 1) return true;
        d.allowance -= 1;
        return false;
    }

    void dropExpiredLongLived(Request& rq, const std::string& deviceId, Device& d) {
        const double lifetime = rq.limits.longLivedLifetime;
        if (lifetime <= 0) return;
        const double now = Foundation::clock().now();
        auto n = std::erase_if(d.longLived, [&](const LongLived& op) { return now - op.created > lifetime; });
        if (n) rq.dirty.devices.insert(deviceId);
    }

    // Ends the device's waiting poll, if any, handing it `pushes`.
    void endWaiter(Device& d, std::vector<Dictionary> pushes, Deliveries& out) {
        if (!d.waiter) return;
        waitingDevices.erase(d.waiterTicket);
        out.waiters.emplace_back(std::move(d.waiter), std::move(pushes));
        d.waiter = nullptr;
        d.waiterTicket = 0;
    }

    // "server:kind:epoch:seq.commit:zone"; tokens of an earlier version have
    // no ".commit".
    std::string makeToken(const char* kind, std::uint64_t epoch, std::uint64_t seq, const Commits& commits,
                          const std::string& zone = {}) const {
        char commit[24];
        std::snprintf(commit, sizeof commit, ".%llx", static_cast<unsigned long long>(commitAt(commits, seq)));
        return serverId + ":" + kind + ":" + std::to_string(epoch) + ":" + std::to_string(seq) + commit + ":" + zone;
    }

    // Whether the log still holds the change the token was issued at: the
    // same commit took its number. A copy put back takes the numbers it
    // forgot again, for other changes. A token without a commit (an earlier
    // version's) is taken while its number is from before commits were
    // marked, as then.
    static bool sameCommit(const Token& token, const Commits& commits) {
        const std::uint64_t at = commitAt(commits, token.seq);
        return token.commit ? *token.commit == at : at == 0;
    }

    std::optional<Token> parseToken(const std::string& text) const {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (int i = 0; i < 4; ++i) {
            auto colon = text.find(':', start);
            if (colon == std::string::npos) return std::nullopt;
            parts.push_back(text.substr(start, colon - start));
            start = colon + 1;
        }
        if (parts[0] != serverId) return std::nullopt;
        auto epoch = parseNumber(parts[2]);
        std::optional<std::uint64_t> commit;
        if (auto dot = parts[3].find('.'); dot != std::string::npos) {
            commit = parseHex(parts[3].substr(dot + 1));
            if (!commit) return std::nullopt;
            parts[3].resize(dot);
        }
        auto seq = parseNumber(parts[3]);
        if (!epoch || !seq) return std::nullopt;
        return Token{parts[1], *epoch, *seq, commit, text.substr(start)};
    }

    // The user's picture; the caller holds the user's lock.
    UserDatabase& database(const std::string& userId) { return slotOf(userId).db; }

    // The same, made when the user has none yet (every request makes it
    // before its method runs).
    UserDatabase& ensureDatabase(Request& rq, const std::string& userId) {
        UserDatabase& db = database(userId);
        if (db.identity.empty()) {
            // Stored with the database: a server that lost its data (or
            // another one) answers with another identity.
            db.identity = Foundation::makeUUIDString();
            db.epoch = newEpoch();
            rq.dirty.users.insert(userId);
        }
        return db;
    }

    bool deliverable(const Device& d) const { return !held && !d.offline; }

    // Moves a device's deliverable pushes to a sink, or wakes its long poll.
    void flush(Device& d, Deliveries& out) {
        if (d.pending.empty() || !deliverable(d)) return;
        if (d.sink) {
            d.delivered += d.pending.size();
            out.sinks.emplace_back(d.sink, std::move(d.pending));
            d.pending.clear();
        } else if (d.waiter) {
            d.delivered += d.pending.size();
            std::vector<Dictionary> pushes = std::move(d.pending);
            d.pending.clear();
            endWaiter(d, std::move(pushes), out);
        } else {
            pushReady.notify_all();
        }
    }

    // One notice per subscription of the user, unless one waits already.
    static void queueNotices(Device& device, const std::vector<CKDatabaseSubscription>& subs) {
        for (const auto& sub : subs) {
            bool waiting = std::any_of(device.pending.begin(), device.pending.end(), [&](const Dictionary& p) {
                auto n = CKNotification::fromRemoteNotificationDictionary(p);
                return n && n->subscriptionID == sub.subscriptionID;
            });
            if (waiting) continue;
            CKNotification n;
            n.subscriptionID = sub.subscriptionID;
            n.notificationID = Foundation::makeUUIDString();
            n.containerIdentifier = kContainerIdentifier;
            device.pending.push_back(n.remoteNotificationDictionary());
        }
    }

    // The caller holds the user's lock and `mutex`.
    void notifyChange(const std::string& userId, const std::string& writer, Deliveries& out) {
        auto user = users.find(userId);
        if (user == users.end() || user->second->db.subscriptions.empty()) return;
        const auto& subs = user->second->db.subscriptions;
        for (auto& [id, device] : devices) {
            if (id == writer || device.userId != userId || !device.registered) continue;
            queueNotices(device, subs);
            flush(device, out);
        }
    }

    // A device registers for pushes (a poll, or the request). Its first
    // registration since this server started on its user's stored data gets
    // a notice at once: the data may have been put back from a copy or have
    // lost a zone, which only the device's fetch finds out (and repairs by
    // sending again what the server lacks); waiting for the next change
    // would leave the server without it, and a device paired meanwhile
    // empty.
    // The caller holds `mutex`.
    void registerDevice(const std::string& userId, Device& d) {
        d.registered = true;
        if (d.toldOfStart || !usersAtStart.count(userId)) return;
        d.toldOfStart = true;
        if (auto user = users.find(userId); user != users.end()) queueNotices(d, user->second->subscriptions);
    }

    void checkFault(const std::string& method, const std::string& deviceId, const std::string& zoneName) {
        std::lock_guard lock(mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->method != method) continue;
            if (!it->deviceId.empty() && it->deviceId != deviceId) continue;
            if (!it->zoneName.empty() && it->zoneName != zoneName) continue;
            CKError error = makeCKError(it->code, {}, it->retryAfter);
            if (--it->times <= 0) faults.erase(it);
            throw RequestFailure{error};
        }
    }

    static void checkZoneID(const CKRecordZoneID& id) {
        if (id.zoneName.empty() || id.ownerName != CKCurrentUserDefaultName)
            fail(CKErrorInvalidArguments, "bad zone ID");
    }

    // --- methods -------------------------------------------------------------

    Json fetchDatabaseChanges(const std::string& userId, const Json& body) {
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

    Json fetchZoneChanges(const std::string& userId, const CKRecordZoneID& zoneID, const Json& body) {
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
        const Json& tokenJson = body.contains("token") ? body["token"] : Json();
        const bool full = tokenJson.is_null();
        std::uint64_t after = 0;
        if (!full) {
            auto token = tokenJson.is_string() ? parseToken(tokenJson.get<std::string>()) : std::nullopt;
            // The log must still hold the token's change, whatever its epoch: a
            // token of a zone made again since is of a log that is gone, and
            // answering it "expired" would have the device's full fetch take
            // the new zone's emptiness for deletions.
            if (!token || token->kind != "z" || token->zoneName != zoneID.zoneName || token->epoch > zone.epoch ||
                token->seq > zone.seq || !sameCommit(*token, zone.commits))
                failLost();
            if (token->epoch != zone.epoch) fail(CKErrorChangeTokenExpired);
            after = token->seq;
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
                deleted.push_back(Json{{"id", wire::encodeRecordID(CKRecordID(*item.name, zoneID))},
                                       {"type", item.tomb->recordType}});
            }
        }
        std::uint64_t position = more ? items.back().seq : zone.seq;
        return Json{{"records", std::move(records)},
                    {"deleted", std::move(deleted)},
                    {"token", makeToken("z", zone.epoch, position, zone.commits, zoneID.zoneName)},
                    {"moreComing", more}};
    }

    Json modifyZones(Request& rq, const std::string& userId, const Json& body) {
        std::vector<CKRecordZoneID> saves, deletes;
        if (body.contains("save"))
            for (const auto& z : body["save"]) saves.push_back(wire::decodeZoneID(z));
        if (body.contains("delete"))
            for (const auto& z : body["delete"]) deletes.push_back(wire::decodeZoneID(z));
        for (const auto& z : saves) checkZoneID(z);
        for (const auto& z : deletes) checkZoneID(z);
        UserDatabase& db = database(userId);
        if (rq.limits.zonesPerUser) {
            std::set<std::string> after;
            for (const auto& [name, zone] : db.zones) after.insert(name);
            for (const auto& z : saves) after.insert(z.zoneName);
            for (const auto& z : deletes) after.erase(z.zoneName);
            if (after.size() > rq.limits.zonesPerUser && after.size() > db.zones.size())
                fail(CKErrorQuotaExceeded, "too many zones");
        }
        bool changed = false;
        Json saved = Json::array(), deleted = Json::array();
        for (const auto& z : saves) {
            if (!db.zones.count(z.zoneName)) {
                Zone zone;
                zone.epoch = newEpoch();
                zone.changedAt = takeNumber(rq, userId, {}, db.seq, db.commits);
                // Marked from its start, so even a token of an empty zone
                // tells this zone from one of the same name made before.
                zone.commits[0] = currentCommit(rq);
                rq.dirty.commits.insert({userId, z.zoneName, 0});
                db.zones.emplace(z.zoneName, std::move(zone));
                db.deletedZones.erase(z.zoneName);
                rq.dirty.zones.insert({userId, z.zoneName});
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
                rq.dirty.zones.erase({userId, z.zoneName});
                rq.dirty.deletedZones.insert({userId, z.zoneName});
                rq.dirty.users.insert(userId);
                changed = true;
            }
            deleted.push_back(wire::encodeZoneID(z));
        }
        if (changed) rq.databaseChanged = true;
        return Json{{"saved", std::move(saved)}, {"deleted", std::move(deleted)}};
    }

    Json modifySubscriptions(Request& rq, const std::string& userId, const Json& body) {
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
            if (it != db.subscriptions.end()) {
                *it = sub;
            } else {
                db.subscriptions.push_back(sub);
            }
            saved.push_back(Json{{"id", sub.subscriptionID},
                                 {"contentAvailable", sub.notificationInfo.shouldSendContentAvailable}});
        }
        for (const auto& id : deletes) {
            std::erase_if(db.subscriptions, [&](const auto& s) { return s.subscriptionID == id; });
            deleted.push_back(id);
        }
        UserSlot& slot = slotOf(userId);
        {
            std::lock_guard lock(mutex);
            slot.subscriptions = db.subscriptions;
        }
        rq.dirty.users.insert(userId);
        return Json{{"saved", std::move(saved)}, {"deleted", std::move(deleted)}};
    }

    Json modifyRecords(Request& rq, const std::string& userId, const Json& body, RequestLogEntry& entry) {
        std::vector<CKRecord> saves;
        std::vector<CKRecordID> deletes;
        if (body.contains("save"))
            for (const auto& r : body["save"]) saves.push_back(wire::decodeRecord(r));
        if (body.contains("delete"))
            for (const auto& r : body["delete"]) deletes.push_back(wire::decodeRecordID(r));
        entry.saves = saves.size();
        entry.deletes = deletes.size();
        int policyNumber = body.value("policy", static_cast<int>(CKSavePolicy::ifServerRecordUnchanged));
        if (policyNumber < 0 || policyNumber > 2) fail(CKErrorInvalidArguments, "bad save policy");
        auto policy = static_cast<CKSavePolicy>(policyNumber);
        bool atomic = body.value("atomic", true);

        if (saves.size() + deletes.size() > kModifyItemLimit) fail(CKErrorLimitExceeded);
        auto byID = [](const CKRecordID* a, const CKRecordID* b) { return *a < *b; };
        std::set<const CKRecordID*, decltype(byID)> seen(byID);
        for (const auto& r : saves)
            if (!seen.insert(&r.recordID()).second) fail(CKErrorInvalidArguments, "a record is named twice");
        for (const auto& id : deletes)
            if (!seen.insert(&id).second) fail(CKErrorInvalidArguments, "a record is named twice");

        UserDatabase& db = database(userId);
        std::map<CKRecordID, CKError> itemErrors;
        std::map<std::string, std::size_t> newNames;  // per zone
        auto zoneOf = [&](const CKRecordID& id) -> Zone* {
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
            if (itemErrors.count(r.recordID())) continue;
            auto it = zone->records.find(r.recordID().recordName);
            const bool known = it != zone->records.end() || zone->tombstones.count(r.recordID().recordName);
            if (it != zone->records.end() && it->second.record.recordType() != r.recordType()) {
                itemErrors[r.recordID()] = makeCKError(CKErrorInvalidArguments, "record type cannot change");
            } else if (!known && rq.limits.recordsPerZone &&
                       zone->records.size() + zone->tombstones.size() + newNames[r.recordID().zoneID.zoneName] >=
                           rq.limits.recordsPerZone) {
                itemErrors[r.recordID()] = makeCKError(CKErrorQuotaExceeded, "too many records in the zone");
            } else if (policy == CKSavePolicy::ifServerRecordUnchanged) {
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
        for (const auto& id : deletes)
            if (!zoneOf(id)) itemErrors[id] = makeCKError(CKErrorZoneNotFound);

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
            if (!existed || policy == CKSavePolicy::allKeys) {
                if (existed) created = stored.record.creationDate();
                stored.record = std::move(r);
            } else {
                created = stored.record.creationDate();
                for (const auto& key : r.changedKeys()) stored.record.setObject(key, r.objectForKey(key));
            }
            stored.record.clearChangedKeys();
            char tag[32];
            std::snprintf(tag, sizeof tag, "%llx", static_cast<unsigned long long>(newTag()));
            stored.record.setServerState(std::string(tag), created, now);
            stored.seq = seq;
            saved.push_back(wire::encodeRecord(stored.record));
        }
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
        for (const auto& name : touched) {
            db.zones[name].changedAt = takeNumber(rq, userId, {}, db.seq, db.commits);
            rq.dirty.zones.insert({userId, name});
            rq.dirty.users.insert(userId);
        }
        if (!touched.empty()) rq.databaseChanged = true;
        Json reply{{"saved", std::move(saved)}, {"deleted", std::move(deleted)}};
        if (!itemErrors.empty()) reply["error"] = wire::encodeError(makePartialFailure(itemErrors));
        return reply;
    }

    LongLived* findLongLived(Device& d, const std::string& id) {
        for (auto& op : d.longLived)
            if (op.id == id) return &op;
        return nullptr;
    }

    // `owned`: the body itself when the caller gave it up (kept by a
    // long-lived operation without a copy); nothing reads `body` after that.
    // The caller holds the user's lock: the device's long-lived operations
    // are the user's; its other state is under `mutex`.
    Json dispatch(Request& rq, const std::string& userId, const std::string& deviceId, Device& device,
                  const std::string& m, const Json& body, Json* owned, RequestLogEntry& entry) {
        std::string zoneName;
        if (m == method::fetchZoneChanges && body.contains("zone") && body["zone"].is_object())
            zoneName = body["zone"].value("zone", "");
        entry.zoneName = zoneName;
        checkFault(m, deviceId, zoneName);
        CKAccountStatus status;
        bool offline;
        {
            std::lock_guard lock(mutex);
            status = device.status;
            offline = device.offline;
        }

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
        if (status != CKAccountStatus::available) fail(CKErrorNotAuthenticated);

        if (m == method::fetchDatabaseChanges) return fetchDatabaseChanges(userId, body);
        if (m == method::fetchZoneChanges)
            return fetchZoneChanges(userId, wire::decodeZoneID(wire::member(body, "zone")), body);
        if (m == method::modifyZones) return modifyZones(rq, userId, body);
        if (m == method::modifySubscriptions) return modifySubscriptions(rq, userId, body);
        if (m == method::modifyRecords) {
            std::string longLivedID = body.value("longLivedID", "");
            if (!longLivedID.empty()) {
                if (LongLived* op = findLongLived(device, longLivedID); op && op->reply) return *op->reply;
                if (!findLongLived(device, longLivedID) && rq.limits.longLivedPerDevice &&
                    device.longLived.size() >= rq.limits.longLivedPerDevice)
                    fail(CKErrorQuotaExceeded, "too many unfinished long-lived operations");
            }
            Json reply = runModify(rq, userId, body, entry);
            if (!longLivedID.empty()) {
                if (LongLived* op = findLongLived(device, longLivedID)) {
                    op->reply = reply;
                } else {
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
        fail(CKErrorServerRejectedRequest, "unknown method " + m);
    }

    // A modify request's failure is part of its reply, so long-lived
    // operations remember it too.
    Json runModify(Request& rq, const std::string& userId, const Json& body, RequestLogEntry& entry) {
        try {
            return modifyRecords(rq, userId, body, entry);
        } catch (const RequestFailure& f) {
            return errorReply(f.error);
        }
    }
};

CloudServer::CloudServer() : CloudServer(std::make_unique<MemoryStorage>()) {}

CloudServer::CloudServer(std::unique_ptr<CloudStorage> storage) : s_(std::make_unique<State>()) {
    s_->storage = std::move(storage);
    bool empty = false;
    try {
        empty = s_->loadFromStorage();
    } catch (const StorageError&) {
        throw;
    } catch (const std::exception& e) {
        throw StorageError(std::string("the stored database cannot be read: ") + e.what());
    }
    s_->shared = s_->storage->shared();
    if (s_->shared) {
        // Other daemons' changes: followed here, pushed to this daemon's devices.
        State* state = s_.get();
        s_->storage->watch([state](const StorageNotice& notice) {
            State::Deliveries deliveries;
            state->remoteChange(notice, deliveries);
            deliveries.deliver();
        });
        return;
    }
    // A new storage gets its server identity written at once.
    State::Request rq;
    rq.dirty.meta = empty;
    if (!s_->commitDirty(rq, nullptr)) throw StorageError("cannot write to " + s_->storage->describe());
}

CloudServer::~CloudServer() {
    // No notice may arrive while the server goes.
    if (s_->shared) s_->storage->watch(nullptr);
}

wire::Json CloudServer::handle(const std::string& userId, const std::string& deviceId, const std::string& methodName,
                               const Json& body) {
    return handle(userId, deviceId, methodName, body, nullptr);
}

wire::Json CloudServer::handle(const std::string& userId, const std::string& deviceId, const std::string& methodName,
                               Json&& body) {
    return handle(userId, deviceId, methodName, body, &body);
}

wire::Json CloudServer::handle(const std::string& userId, const std::string& deviceId, const std::string& methodName,
                               const Json& body, Json* owned) {
    State::Deliveries deliveries;
    Json reply;
    RequestLogEntry entry;
    entry.userId = userId;
    entry.deviceId = deviceId;
    entry.method = methodName;
    State::Request rq;
    std::unique_lock writer(s_->writer, std::defer_lock);
    if (!s_->shared) writer.lock();
    Device* device = nullptr;
    State::UserSlot* slot = nullptr;
    {
        std::lock_guard lock(s_->mutex);
        device = &s_->devices[deviceId];
        if (device->userId.empty()) device->userId = userId;
        rq.limits = s_->limits;
        try {
            if (s_->broken)
                throw RequestFailure{makeCKError(CKErrorServiceUnavailable, "the database cannot be read", 30.0)};
            if (device->userId != userId) fail(CKErrorPermissionFailure, "device belongs to another user");
            // A fetch that continues from a token reads only what changed and
            // is not counted: a large library's first fetch (hundreds of
            // batches, started over when interrupted) must always finish.
            const bool continuing =
                (methodName == method::fetchZoneChanges || methodName == method::fetchDatabaseChanges) &&
                body.is_object() && body.contains("token") && !body["token"].is_null();
            if (!continuing && s_->overRate(*device)) {
                const double rate = s_->limits.requestsPerSecond;
                throw RequestFailure{
                    makeCKError(CKErrorRequestRateLimited, "too many requests", std::max(1.0, std::ceil(1.0 / rate)))};
            }
            slot = &s_->slot(userId);
        } catch (const RequestFailure& f) {
            reply = errorReply(f.error);
        }
    }
    if (slot) {
        // The rest under the user's lock only: other users' requests go on.
        std::lock_guard userLock(slot->mutex);
        std::string identity;
        bool opened = false, unreachable = false, readOnly = false, began = false;
        try {
            if (s_->shared) {
                readOnly = State::readsOnly(methodName) && s_->readWithoutLock(userId, *slot);
                if (!readOnly) {
                    s_->openUser(rq, userId, *slot);
                    opened = true;
                }
            }
            began = true;
            // Forgetting expired operations is a write: left to the next one.
            if (!readOnly) s_->dropExpiredLongLived(rq, deviceId, *device);
            identity = s_->ensureDatabase(rq, userId).identity;
            reply = s_->dispatch(rq, userId, deviceId, *device, methodName, body, owned, entry);
        } catch (const StorageError& e) {
            // The shared database cannot be reached (or failed midway).
            rq.failure = e.what();
            unreachable = true;
        } catch (const RequestFailure& f) {
            reply = errorReply(f.error);
        } catch (const wire::UnsendableError& e) {
            reply = errorReply(makeCKError(e.code, e.what()));
        } catch (const wire::MalformedError& e) {
            reply = errorReply(makeCKError(CKErrorInvalidArguments, e.what()));
        } catch (const nlohmann::json::exception& e) {
            reply = errorReply(makeCKError(CKErrorInvalidArguments, e.what()));
        }
        bool stored = true;
        if (unreachable) {
            // A picture the request never touched stays as it was read.
            if (s_->shared && began) {
                s_->abandonUser(rq, userId, *slot);
            } else {
                rq.tx.reset();
            }
            stored = false;
        } else if (readOnly) {
            // Nothing to store; a picture changed without a transaction would
            // be unstored, so it is read again instead.
            if (rq.dirty.any()) {
                s_->abandonUser(rq, userId, *slot);
                stored = false;
            }
        } else if (s_->shared) {
            stored = !opened || s_->commitUser(rq, userId, *slot, deviceId);
        } else {
            stored = s_->commitDirty(rq, slot);
        }
        if (!stored) {
            // Nothing of the request is kept: the client sends it again.
            reply = errorReply(makeCKError(CKErrorServiceUnavailable, "the database cannot be written", 5.0));
        } else if (rq.databaseChanged) {
            // Pushes go out once the change is stored.
            std::lock_guard lock(s_->mutex);
            s_->notifyChange(userId, deviceId, deliveries);
        }
        if (!identity.empty() && reply.is_object()) reply["database"] = identity;
    }
    if (reply.is_object() && reply.contains("error") && reply["error"].is_object())
        entry.errorCode = reply["error"].value("code", 0L);
    {
        std::lock_guard lock(s_->mutex);
        if (s_->limits.requestLogLimit) {
            s_->log.push_back(entry);
            while (s_->log.size() > s_->limits.requestLogLimit) s_->log.pop_front();
        }
        for (auto d = s_->drops.begin(); d != s_->drops.end(); ++d) {
            if (d->method != methodName || (!d->deviceId.empty() && d->deviceId != deviceId)) continue;
            if (--d->times <= 0) s_->drops.erase(d);
            reply = Json{{"dropped", true}};
            break;
        }
    }
    if (writer.owns_lock()) writer.unlock();
    deliveries.deliver();
    rq.out.deliver();
    if (rq.failure) s_->storageFailed(*rq.failure);
    return reply;
}

void CloudServer::setPushSink(const std::string& deviceId, PushSink sink) {
    State::Deliveries deliveries;
    {
        std::lock_guard lock(s_->mutex);
        Device& device = s_->devices[deviceId];
        device.sink = std::move(sink);
        s_->flush(device, deliveries);
    }
    deliveries.deliver();
}

std::vector<Dictionary> CloudServer::takePushes(const std::string& userId, const std::string& deviceId,
                                                double waitSeconds) {
    std::unique_lock lock(s_->mutex);
    {
        // A device that polls wants its notices: the poll registers it again,
        // as the registration is not kept when the server restarts.
        Device& d = s_->devices[deviceId];
        if (d.userId.empty()) d.userId = userId;
        if (d.userId != userId) return {};
        s_->registerDevice(userId, d);
    }
    // A poll of a copy that has gone (killed, relaunched) may still wait here:
    // a newer poll of the device ends it, so it never takes pushes nobody reads.
    const std::uint64_t poll = ++s_->devices[deviceId].polls;
    s_->pushReady.notify_all();
    if (s_->devices[deviceId].waiter) {
        State::Deliveries superseded;
        s_->endWaiter(s_->devices[deviceId], {}, superseded);
        lock.unlock();
        superseded.deliver();
        lock.lock();
    }
    auto newest = [&] { return s_->devices[deviceId].polls == poll; };
    auto ready = [&] {
        const Device& d = s_->devices[deviceId];
        return !d.pending.empty() && s_->deliverable(d);
    };
    s_->pushReady.wait_for(lock, std::chrono::duration<double>(std::max(0.0, waitSeconds)),
                           [&] { return s_->stopWaiting || !newest() || ready(); });
    if (!newest() || !ready()) return {};
    Device& d = s_->devices[deviceId];
    std::vector<Dictionary> pushes = std::move(d.pending);
    d.pending.clear();
    d.delivered += pushes.size();
    return pushes;
}

std::uint64_t CloudServer::waitForPushes(const std::string& userId, const std::string& deviceId, PushWaiter done) {
    State::Deliveries deliveries;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(s_->mutex);
        ticket = ++s_->lastTicket;
        Device& d = s_->devices[deviceId];
        if (d.userId.empty()) d.userId = userId;
        if (d.userId != userId || s_->stopWaiting) {
            deliveries.waiters.emplace_back(std::move(done), std::vector<Dictionary>());
        } else {
            // As takePushes: the poll registers the device, and ends the
            // device's older poll, blocking or not.
            s_->registerDevice(userId, d);
            ++d.polls;
            s_->pushReady.notify_all();
            s_->endWaiter(d, {}, deliveries);
            d.waiter = std::move(done);
            d.waiterTicket = ticket;
            s_->waitingDevices[ticket] = deviceId;
            s_->flush(d, deliveries);
        }
    }
    deliveries.deliver();
    return ticket;
}

void CloudServer::endPushWait(std::uint64_t ticket) {
    State::Deliveries deliveries;
    {
        std::lock_guard lock(s_->mutex);
        auto waiting = s_->waitingDevices.find(ticket);
        if (waiting == s_->waitingDevices.end()) return;
        auto d = s_->devices.find(waiting->second);
        if (d == s_->devices.end() || d->second.waiterTicket != ticket) {
            s_->waitingDevices.erase(waiting);
            return;
        }
        s_->endWaiter(d->second, {}, deliveries);
    }
    deliveries.deliver();
}

void CloudServer::stopWaiting() {
    State::Deliveries deliveries;
    {
        std::lock_guard lock(s_->mutex);
        s_->stopWaiting = true;
        s_->pushReady.notify_all();
        for (auto& [id, device] : s_->devices) s_->endWaiter(device, {}, deliveries);
    }
    deliveries.deliver();
}

void CloudServer::injectError(Fault fault) {
    std::lock_guard lock(s_->mutex);
    if (fault.times > 0) s_->faults.push_back(std::move(fault));
}

void CloudServer::dropReplies(const std::string& methodName, int times, const std::string& deviceId) {
    std::lock_guard lock(s_->mutex);
    if (times > 0) s_->drops.push_back(DropRule{methodName, times, deviceId});
}

void CloudServer::clearFaults() {
    std::lock_guard lock(s_->mutex);
    s_->faults.clear();
    s_->drops.clear();
}

void CloudServer::setAccountStatus(const std::string& deviceId, CKAccountStatus status) {
    std::lock_guard lock(s_->mutex);
    s_->devices[deviceId].status = status;
}

void CloudServer::setOffline(const std::string& deviceId, bool offline) {
    State::Deliveries deliveries;
    {
        std::lock_guard lock(s_->mutex);
        Device& device = s_->devices[deviceId];
        device.offline = offline;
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
        for (auto& [id, device] : s_->devices) s_->flush(device, deliveries);
    }
    deliveries.deliver();
}

void CloudServer::expireZoneTokens(const std::string& userId, const std::string& zoneName) {
    std::unique_lock writer(s_->writer, std::defer_lock);
    if (!s_->shared) writer.lock();
    State::UserSlot& slot = s_->slotOf(userId);
    std::lock_guard userLock(slot.mutex);
    State::Request rq;
    try {
        if (s_->shared) s_->openUser(rq, userId, slot);
        for (auto& [name, zone] : s_->ensureDatabase(rq, userId).zones)
            if (zoneName.empty() || name == zoneName) {
                zone.epoch = s_->newEpoch();
                rq.dirty.zones.insert({userId, name});
            }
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

void CloudServer::expireDatabaseTokens(const std::string& userId) {
    std::unique_lock writer(s_->writer, std::defer_lock);
    if (!s_->shared) writer.lock();
    State::UserSlot& slot = s_->slotOf(userId);
    std::lock_guard userLock(slot.mutex);
    State::Request rq;
    try {
        if (s_->shared) s_->openUser(rq, userId, slot);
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

void CloudServer::setFailureLog(std::function<void(const std::string& reason)> log) {
    std::lock_guard lock(s_->mutex);
    s_->failureLog = std::move(log);
}

void CloudServer::setLimits(const Limits& limits) {
    std::lock_guard lock(s_->mutex);
    s_->limits = limits;
}

std::string CloudServer::databaseIdentity(const std::string& userId) const {
    State::UserSlot* slot = s_->findSlot(userId);
    if (!slot) return {};
    std::lock_guard lock(slot->mutex);
    return slot->db.identity;
}

void CloudServer::setBatchLimit(std::size_t limit) { s_->batchLimit = std::max<std::size_t>(1, limit); }

std::vector<CloudServer::RequestLogEntry> CloudServer::requestLog() const {
    std::lock_guard lock(s_->mutex);
    return {s_->log.begin(), s_->log.end()};
}

std::size_t CloudServer::requestCount(const std::string& methodName, const std::string& deviceId) const {
    std::lock_guard lock(s_->mutex);
    return static_cast<std::size_t>(std::count_if(s_->log.begin(), s_->log.end(), [&](const RequestLogEntry& e) {
        return e.method == methodName && (deviceId.empty() || e.deviceId == deviceId);
    }));
}

void CloudServer::clearRequestLog() {
    std::lock_guard lock(s_->mutex);
    s_->log.clear();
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
        if (d == s_->devices.end()) return ids;
        device = &d->second;
        userId = device->userId;
    }
    // A device's operations are its user's: under that user's lock.
    State::UserSlot* slot = userId.empty() ? nullptr : s_->findSlot(userId);
    if (!slot) return ids;
    std::lock_guard lock(slot->mutex);
    for (const auto& op : device->longLived) ids.push_back(op.id);
    return ids;
}

std::size_t CloudServer::pushesDelivered(const std::string& deviceId) const {
    std::lock_guard lock(s_->mutex);
    auto d = s_->devices.find(deviceId);
    return d == s_->devices.end() ? 0 : d->second.delivered;
}

}  // namespace CloudKit
