#include <algorithm>
#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "CloudServer/detail/ServerState.h"
#include "Platform/Foundation/Text.h"

// The users' pictures: read from the storage, caught up with what other
// daemons wrote, and written back once a request changed them.

namespace CloudKit {

using namespace detail;

// Every batch of an unshared storage carries the counters.
std::uint64_t CloudServer::State::newEpoch() {
    if (shared) return storage->newEpoch();
    return nextEpoch++;
}

std::uint64_t CloudServer::State::newTag() {
    if (shared) return storage->newTag();
    return ++tagCounter;
}

// The user's slot, made when new; the caller holds `mutex`.
CloudServer::State::UserSlot& CloudServer::State::slot(const std::string& userId) {
    auto& p = users[userId];
    if (!p) p = std::make_unique<UserSlot>();
    return *p;
}
CloudServer::State::UserSlot& CloudServer::State::slotOf(const std::string& userId) {
    std::lock_guard lock(mutex);
    return slot(userId);
}
CloudServer::State::UserSlot* CloudServer::State::findSlot(const std::string& userId) const {
    std::lock_guard lock(mutex);
    auto it = users.find(userId);
    return it == users.end() ? nullptr : it->second.get();
}

// Reads every database back. `held`: the slot whose lock the caller
// holds already. True for a new, empty storage.
bool CloudServer::State::loadFromStorage(UserSlot* held) {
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
void CloudServer::State::applyRows(StorageSnapshot& snap, std::map<std::string, UserDatabase>& into,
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
void CloudServer::State::install(const std::string& userId, UserSlot& slot, UserDatabase db, LongLivedByDevice* ops) {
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
void CloudServer::State::catchUp(UserTransaction& tx, const std::string& userId, UserSlot& slot) {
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
void CloudServer::State::openUser(Request& rq, const std::string& userId, UserSlot& slot) {
    rq.tx = storage->lockUser(userId);
    catchUp(*rq.tx, userId, slot);
}

bool CloudServer::State::readsOnly(const std::string& m) {
    return m == method::fetchDatabaseChanges || m == method::fetchZoneChanges || m == method::accountStatus ||
           m == method::longLivedIDs || m == method::longLivedOperation || m == method::registerForPushes;
}

// Shared storage: a request that only reads is served from a picture
// caught up outside any transaction, so it never waits for another
// daemon's request of the user; false when it must take the writing path
// (a picture never read, or stale). Throws StorageError.
bool CloudServer::State::readWithoutLock(const std::string& userId, UserSlot& slot) {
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
bool CloudServer::State::commitUser(Request& rq, const std::string& userId, UserSlot& slot, const std::string& writer) {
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

void CloudServer::State::abandonUser(Request& rq, const std::string& userId, UserSlot& slot) {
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
void CloudServer::State::remoteChange(const StorageNotice& notice, Deliveries& out) {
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
const UserDatabase* CloudServer::State::pictureOf(const std::string& userId) const {
    const UserSlot* slot = findSlot(userId);
    return slot ? &slot->db : nullptr;
}

StorageBatch CloudServer::State::batchOfDirty(const Request& rq) const {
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
            b.records.push_back(rows::Record{user, zoneName, name, r->second.seq, false, r->second.record.recordType(),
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
bool CloudServer::State::commitDirty(Request& rq, UserSlot* held) {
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

// The user's picture; the caller holds the user's lock.
UserDatabase& CloudServer::State::database(const std::string& userId) { return slotOf(userId).db; }

// The same, made when the user has none yet (every request makes it
// before its method runs).
UserDatabase& CloudServer::State::ensureDatabase(Request& rq, const std::string& userId) {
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

}  // namespace CloudKit
