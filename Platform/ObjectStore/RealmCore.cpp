// The store instance: refreshing from the file and write transactions with an
// undo log. The file's format, its schema and opening it are in
// RealmCoreFile.cpp, migration in RealmCoreMigration.cpp, change notifications
// in RealmCoreNotifications.cpp.

#include <algorithm>
#include <atomic>

#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/RealmFile.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore {

namespace {
// Count of commits still to fail, set by testing::failNextCommits and used up one per commit in
// commitWrite.
std::atomic<int> gFailCommits{0};
// Numbers write transactions across all instances, so a record's undo slot
// can never be taken for one of another transaction.
std::atomic<std::uint64_t> gWriteNumbers{0};
}  // namespace

void testing::failNextCommits(int count) { gFailCommits = count; }

namespace detail {

// --- refresh -----------------------------------------------------------------------

// Must run inside a transaction of this connection.
bool RealmCore::reloadIfChanged() {
    // An unchanged data version means no other connection committed, so nothing is read.
    std::int64_t dv = readDataVersion();
    if (dv == dataVersion_) return false;
    FileState state = readFileState(db_, path_);
    // The file's schema version must still equal the configured one, or the reload stops with
    // schemaMismatch before any row changes.
    if (state.version != configuration_.schemaVersion)
        fail(ErrorCode::schemaMismatch, "The store '" + path_ + "' was changed by another program (schema version " +
                                            std::to_string(state.version) + ").");
    ChangeSet changes;
    changes.reloaded = true;
    for (auto& cls : schema_) {
        Table& t = *table(cls->className);
        auto rows = readRows(db_, *cls);
        // `fresh` points into `rows`, which must not be resized while the map is used.
        std::unordered_map<std::int64_t, LoadedRow*> fresh;
        for (auto& row : rows) fresh.emplace(row.key, &row);
        // First pass: records whose keys the file no longer has are invalidated and dropped.
        for (auto it = t.rows.begin(); it != t.rows.end();) {
            if (!fresh.count(it->first)) {
                it->second->invalidated = true;
                it = t.rows.erase(it);
            } else {
                ++it;
            }
        }
        // Second pass: existing records are reassigned and reported as modified only when a value
        // differs. New keys get new records.
        for (auto& row : rows) {
            auto it = t.rows.find(row.key);
            if (it != t.rows.end()) {
                // A record still reading a load's columns compares them
                // value by value, and keeps them when nothing changed.
                if (!sameValues(*it->second, row.values)) {
                    it->second->assign(std::move(row.values));
                    changes.classes[cls->className].modified.push_back(row.key);
                }
            } else {
                auto r = std::allocate_shared<Record>(SmallAllocator<Record>());
                r->schema = cls;
                r->graph = this;
                r->key = row.key;
                r->assign(std::move(row.values));
                t.rows.emplace(r->key, r);
            }
        }
        // The primary-key index is dropped rather than patched, since any row's key may have
        // changed.
        t.dropPrimaryKeyIndex();
        resetObservers(&t);
        // nextKey only grows. For example, memory 10, file 42 and last key 50 give 51.
        t.nextKey = std::max(t.nextKey, state.nextKeys[cls->className]);
        if (!t.rows.empty()) t.nextKey = std::max(t.nextKey, t.rows.lastKey() + 1);
    }
    // The data version is recorded only after every class has loaded, so a throw leaves the old
    // one and the next call reads again.
    dataVersion_ = dv;
    bumpVersion();
    markChanged(changes, {});
    return true;
}

bool RealmCore::refresh() {
    // During a write the connection's own transaction holds the file, and beginWrite has already
    // reloaded.
    if (inWrite_) return false;
    try {
        // The reload runs in one transaction, so every table is read from the same snapshot.
        exec(db_, "BEGIN");
        bool changed = reloadIfChanged();
        exec(db_, "COMMIT");
        return changed;
    } catch (const std::exception& e) {
        // Any failure rolls back. An error that is not a RealmError becomes invalidDatabase. Each
        // live notifier gets it on its own queue through a weak pointer, so a notifier freed
        // meanwhile is skipped. Then the error is thrown.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        Foundation::Error error;
        if (auto* re = dynamic_cast<const RealmError*>(&e))
            error = re->error();
        else
            error = Foundation::Error{ErrorDomain, static_cast<long>(ErrorCode::invalidDatabase), notAStore(path_), {}};
        for (const auto& n : notifiers_.snapshot())
            if (!n->dead) {
                std::weak_ptr<Notifier> wn = n;
                n->queue->async([wn, error] {
                    if (auto s = wn.lock()) s->deliverError(error);
                });
            }
        throw RealmError(error);
    }
}

// --- write transactions ----------------------------------------------------------------

void RealmCore::requireThread() const {
    if (std::this_thread::get_id() != thread_) fail(ErrorCode::wrongThread, "The store was opened on another thread.");
}

void RealmCore::beginWrite() {
    requireThread();
    if (inWrite_) fail(ErrorCode::alreadyInWriteTransaction, "The store is already in a write transaction.");
    if (readOnly_)
        fail(ErrorCode::fileAccess, "The store '" + path_ + "' cannot be written (it was opened read-only).");
    // Pending updates first, so that the commit's skip list hides only its own changes.
    for (int round = 0; round < 8; ++round) {
        bool any = false;
        for (const auto& n : notifiers_.snapshot())
            if (!n->dead && n->dirty && n->initialDelivered && !n->delivering && deliverableHere(*n)) {
                any = true;
                n->deliverUpdate();
            }
        if (!any) break;
    }
    // Checked again because a delivered callback may have begun a write.
    if (inWrite_) fail(ErrorCode::alreadyInWriteTransaction, "The store is already in a write transaction.");
    try {
        // IMMEDIATE takes the write lock now, so a busy or unwritable file fails here as
        // fileAccess.
        exec(db_, "BEGIN IMMEDIATE");
    } catch (const SqlError& e) {
        fail(ErrorCode::fileAccess, "The store '" + path_ + "' cannot be written: " + e.what());
    }
    try {
        // Reloads under the lock, so the write starts from the newest commit. On failure it rolls
        // back so the lock is not kept.
        reloadIfChanged();
    } catch (const SqlError& e) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        fail(codeForSql(e.code()), "The store '" + path_ + "' cannot be read: " + e.what());
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    inWrite_ = true;
    undo_.clear();
    // Write numbers are unique across instances, so an undo slot stamped by another write is never
    // taken as this one's.
    writeNumber_ = ++gWriteNumbers;
    nextKeysAtBegin_.clear();
    // Snapshot of every class's next key, restored by rollbackMemory and compared by writeChanges.
    for (auto& name : order_) nextKeysAtBegin_[name] = tables_.at(name).nextKey;
}

// One Undo per record and write: the record keeps the write number and its slot's position in
// undo_.
RealmCore::Undo& RealmCore::undoFor(const std::shared_ptr<Record>& record) {
    if (Undo* u = existingUndo(*record)) return *u;
    record->undoWrite = static_cast<std::uint32_t>(writeNumber_);
    record->undoSlot = static_cast<std::uint32_t>(undo_.size());
    undo_.emplace_back().record = record;
    return undo_.back();
}

void RealmCore::checkWritable() {
    if (!inWrite_) fail(ErrorCode::notInWriteTransaction, "Cannot change the store outside of a write transaction.");
}

void RealmCore::willModify(Record& record) {
    checkWritable();
    Undo* u = nullptr;
    if (Undo* found = existingUndo(record)) {
        u = found;
    } else {
        auto shared = lookup(record.schema->className, record.key);
        // A record that is not the table's current one for its key gets no undo entry and is left
        // untracked.
        if (!shared || shared.get() != &record) return;
        u = &undoFor(shared);
    }
    // Old values are taken once, at the first change. An inserted record needs none, since
    // rollback removes it.
    if (!u->inserted && !u->oldValues)
        u->oldValues = std::make_unique<std::vector<Value>>(record.values().begin(), record.values().end());
}

void RealmCore::didInsert(const std::shared_ptr<Record>& record) { undoFor(record).inserted = true; }

void RealmCore::willRemove(const std::shared_ptr<Record>& record) {
    Undo& u = undoFor(record);
    if (!u.inserted && !u.oldValues)
        u.oldValues = std::make_unique<std::vector<Value>>(record->values().begin(), record->values().end());
    u.removed = true;
}

void RealmCore::writeChanges() {
    auto writer = [&](const Record& r) -> RowWriter& {
        auto& w = writers_[r.schema.get()];
        if (!w.writer) w = {r.schema, std::make_unique<RowWriter>(db_, *r.schema)};
        return *w.writer;
    };
    for (const Undo& u : undo_) {
        const Record& r = *u.record;
        // Added and removed in the same write: nothing reaches the file.
        if (u.inserted && u.removed) continue;
        if (u.removed)
            writer(r).erase(r.key);
        else if (u.inserted)
            writer(r).write(r, nullptr);
        else if (u.oldValues && !sameValues(r, *u.oldValues))
            writer(r).write(r, &*u.oldValues);
    }
    // The stored next key only has to stay above every key given out, so it
    // is written a block of keys ahead and most commits that add objects
    // leave it alone: written each time, it was a page of the log (and of
    // its sync) per class, a third of what a pick wrote. A store opened
    // later gives out keys from the end of the block on.
    reservedInCommit_.clear();
    for (auto& name : order_) {
        const std::int64_t k = tables_.at(name).nextKey;
        if (k == nextKeysAtBegin_[name]) continue;
        auto stored = storedNextKeys_.find(name);
        if (stored == storedNextKeys_.end()) {
            // The stored next key is read once per class and cached; a missing row reads as 0.
            if (!readNextKeyStatement_)
                readNextKeyStatement_ =
                    std::make_unique<Statement>(db_, "SELECT nextKey FROM _vexil_class WHERE name=?");
            readNextKeyStatement_->bind(1, name);
            const std::int64_t value = readNextKeyStatement_->step() ? readNextKeyStatement_->integer(0) : 0;
            readNextKeyStatement_->reset();
            stored = storedNextKeys_.emplace(name, value).first;
        }
        // Keys still inside the block already reserved need no write. Past it, the file gets k +
        // kKeysReservedAhead.
        if (k <= stored->second) continue;
        const std::int64_t reserved = k + kKeysReservedAhead;
        if (!nextKeyStatement_)
            nextKeyStatement_ =
                std::make_unique<Statement>(db_, "UPDATE _vexil_class SET nextKey=max(nextKey, ?) WHERE name=?");
        nextKeyStatement_->bind(1, static_cast<sqlite3_int64>(reserved));
        nextKeyStatement_->bind(2, name);
        nextKeyStatement_->run();
        reservedInCommit_.emplace_back(name, reserved);
    }
}

void RealmCore::commitWrite(const std::vector<NotificationTokenRef>& skip) {
    requireThread();
    if (!inWrite_) fail(ErrorCode::notInWriteTransaction, "There is no write transaction to commit.");
    try {
        // A simulated full disk takes the same rollback path as a real failure.
        if (gFailCommits > 0) {
            --gFailCommits;
            throw SqlError(SQLITE_FULL, "database or disk is full");
        }
        writeChanges();
        exec(db_, "COMMIT");
        // The cache takes the reserved values only after COMMIT succeeds, so a failed commit
        // leaves it matching the file.
        for (const auto& [name, reserved] : reservedInCommit_) storedNextKeys_[name] = reserved;
    } catch (const SqlError& e) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        // A statement that failed halfway is not used again.
        writers_.clear();
        nextKeyStatement_.reset();
        readNextKeyStatement_.reset();
        rollbackMemory();
        fail(ErrorCode::commitFailed, "The store '" + path_ + "' could not be written: " + e.what() + ".");
    }
    // Our own commit leaves data_version as it is for this connection.
    ChangeSet changes;
    // Builds the notification from the undo log. A record touched but left with equal values still
    // counts as modified.
    for (const Undo& u : undo_) {
        if (u.inserted && u.removed) continue;
        if (!u.inserted && !u.removed && !u.oldValues) continue;
        ClassChanges& c = changes.classes[u.record->schema->className];
        (u.inserted ? c.inserted : u.removed ? c.removed : c.modified).push_back(u.record->key);
    }
    inWrite_ = false;
    undo_.clear();
    writeNumber_ = 0;
    markChanged(changes, skip);
}

void RealmCore::cancelWrite() {
    requireThread();
    if (!inWrite_) fail(ErrorCode::notInWriteTransaction, "There is no write transaction to cancel.");
    // The file rolls back first; then memory is restored from the undo log.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    rollbackMemory();
}

void RealmCore::rollbackMemory() {
    // Newest undo entry first.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
        Undo& u = *it;
        Record& r = *u.record;
        Table& t = *table(r.schema->className);
        int pk = r.schema->primaryKeyIndex();
        // Old values come back before the index is touched, so primaryKeyText reads the record's
        // original key.
        if (u.oldValues) r.assign(*u.oldValues);
        if (u.inserted) {
            t.rows.erase(r.key);
            if (pk >= 0 && t.hasPrimaryKeyIndex())
                t.byPrimaryKey().erase(primaryKeyText(r.value(static_cast<std::size_t>(pk))), &r);
            r.invalidated = true;
        } else if (u.removed) {
            t.rows.emplace(r.key, u.record);
            if (pk >= 0 && t.hasPrimaryKeyIndex()) {
                auto& index = t.byPrimaryKey();
                const std::string text = primaryKeyText(r.value(static_cast<std::size_t>(pk)));
                if (Record* taken = index.insert(text, &r); taken != &r) {
                    index.erase(text, taken);
                    index.insert(text, &r);
                }
            }
            r.invalidated = false;
        }
    }
    // Restores next keys, so keys given out in the cancelled write are given out again.
    for (auto& [name, key] : nextKeysAtBegin_)
        if (Table* t = table(name)) t->nextKey = key;
    undo_.clear();
    writeNumber_ = 0;
    inWrite_ = false;
    // Observers are reset because any object may have changed at once.
    resetObservers();
    bumpVersion();
}

}  // namespace detail
}  // namespace ObjectStore
