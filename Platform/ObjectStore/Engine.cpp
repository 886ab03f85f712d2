// The store instance: refreshing from the file and write transactions with an
// undo log. The file's format, its schema and opening it are in
// FileFormat.cpp, migration in Migration.cpp, change notifications
// in Notifications.cpp.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/FileFormat.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore {

namespace {
std::atomic<int> gFailCommits{0};
// Numbers write transactions across all instances, so a record's undo slot
// can never be taken for one of another transaction.
std::atomic<std::uint64_t> gWriteNumbers{0};
std::mutex gAfterCommitMutex;
std::function<void()> gAfterCommit;
std::atomic<bool> gAfterCommitSet{false};

void runAfterCommit() {
    if (!gAfterCommitSet.load(std::memory_order_relaxed)) return;
    std::function<void()> action;
    {
        std::lock_guard lock(gAfterCommitMutex);
        action = std::exchange(gAfterCommit, nullptr);
        gAfterCommitSet = false;
    }
    if (action) action();
}
}  // namespace

void testing::failNextCommits(int count) { gFailCommits = count; }
void testing::afterNextCommit(std::function<void()> action) {
    std::lock_guard lock(gAfterCommitMutex);
    gAfterCommit = std::move(action);
    gAfterCommitSet = gAfterCommit != nullptr;
}

namespace detail {

namespace {
// Begins a read transaction's version (a deferred BEGIN reads nothing).
constexpr const char* kTouch = "SELECT count(*) FROM sqlite_master";
}  // namespace

// --- refresh -----------------------------------------------------------------------

void RealmCore::reloadFrom(Connection* from, Connection& to, const ChangeSet* own) {
    if (!settling_.empty()) settleReload(true);
    // Baselines left to be read are read while the reader has their version.
    if (from)
        for (const auto& n : notifiers_.snapshot())
            if (!n->dead) n->settleBaseline();
    FileState state = readFileState(to.db, path_);
    if (state.version != configuration_.schemaVersion)
        fail(ErrorCode::schemaMismatch, "The store '" + path_ + "' was changed by another program (schema version " +
                                            std::to_string(state.version) + ").");
    // Where the file's log of changed rows covers every commit since the
    // reader's version, only the rows it names are compared; else (a log
    // trimmed since, a program that wrote without its triggers) every row.
    const ChangeLogState log = readChangeLog(to.db, schema_);
    const bool byKey = from && logKnown_ && log.complete && log.floor <= logSeq_ && log.newest >= logSeq_;
    std::unordered_map<std::string, std::vector<std::int64_t>> touched;
    if (byKey) touched = readChangedKeys(to.db, logSeq_);
    // Rows are compared value by value only where an observer can tell.
    std::set<std::string> observed;
    for (const auto& n : notifiers_.snapshot())
        if (!n->dead && n->initialDelivered) observed.insert(n->reads.begin(), n->reads.end());
    std::vector<std::pair<Table*, RowDifferences>> differences;
    for (auto& cls : schema_) {
        Table* t = table(cls->className);
        if (from) {
            const bool values = observed.count(cls->className) != 0;
            RowDifferences d = byKey ? compareKeys(from->db, to.db, *cls, values, touched[cls->className])
                                     : compareRows(from->db, to.db, *cls, values);
            // Rows this instance committed since the version `from` holds
            // differ there by its own change: they count as changed only
            // when `to` holds other values than the ones committed.
            if (values && t->reader && t->reader->committedRows()) {
                const auto committed = t->reader->committedKeys();
                std::vector<std::int64_t> modified = t->reader->committedChangedIn(to.db);
                std::set_difference(d.modified.begin(), d.modified.end(), committed.begin(), committed.end(),
                                    std::back_inserter(modified));
                std::sort(modified.begin(), modified.end());
                d.modified = std::move(modified);
            }
            differences.emplace_back(t, std::move(d));
            continue;
        }
        // Without the version before, keys tell what came and went, and
        // every row kept counts as changed.
        RowDifferences d;
        if (!readOnly_ || hasTable(to.db, "class_" + cls->className)) d.keys = t->reader->readAll(0, false);
        std::set_intersection(d.keys.begin(), d.keys.end(), t->keys.begin(), t->keys.end(),
                              std::back_inserter(d.modified));
        differences.emplace_back(t, std::move(d));
    }
    ChangeSet changes;
    changes.reloaded = true;
    for (auto& difference : differences) {
        // Not a structured binding: clang 14 cannot capture one in a lambda.
        Table* const t = difference.first;
        RowDifferences& d = difference.second;
        const std::string& name = t->schema->className;
        // What came and went is told against the rows the instance holds:
        // after its own commit these are the version before it with the
        // commit's changes, which are not reported again.
        std::vector<std::int64_t> inserted, removed, mine;
        const std::vector<std::int64_t>* rows = byKey ? &touched[name] : nullptr;
        if (rows) {
            // Only the rows named can differ from those the instance holds.
            for (std::int64_t key : *rows) {
                const bool there = std::binary_search(d.keys.begin(), d.keys.end(), key);
                const bool held = t->keys.contains(key);
                if (there && !held) inserted.push_back(key);
                if (!there && held) removed.push_back(key);
            }
        } else {
            std::set_difference(d.keys.begin(), d.keys.end(), t->keys.begin(), t->keys.end(),
                                std::back_inserter(inserted));
            std::set_difference(t->keys.begin(), t->keys.end(), d.keys.begin(), d.keys.end(),
                                std::back_inserter(removed));
        }
        if (own)
            if (auto it = own->classes.find(name); it != own->classes.end()) {
                mine = it->second.modified;
                mine.insert(mine.end(), it->second.inserted.begin(), it->second.inserted.end());
                std::sort(mine.begin(), mine.end());
            }
        auto settle = [&](Record& record) {
            if (std::binary_search(removed.begin(), removed.end(), record.key)) {
                // Gone: it keeps the values it had, read while they can be.
                if (from) record.values();
                t->release(record);
                record.invalidated = true;
            } else {
                record.dropValues();
            }
        };
        if (rows) {
            // What observers and the primary key index hold of the named
            // rows goes now, read while the reader has it; what comes in
            // is read once the reader has the new version (settleReload).
            const int pk = t->schema->primaryKeyIndex();
            const bool indexed = pk >= 0 && t->hasPrimaryKeyIndex();
            if (indexed || !t->observers.empty()) {
                // Listed first: a failed read from here on has them start
                // again from the rows.
                settling_.emplace_back(t, std::vector<std::int64_t>(d.keys.begin(), d.keys.end()));
                for (std::int64_t key : *rows) {
                    if (!t->keys.contains(key)) continue;
                    for (auto& [observer, o] : t->observers) o->willChange(StoredValues(*t, key), -1);
                    if (indexed)
                        t->byPrimaryKey().erase(primaryKeyText(RowRef(*t, key).value(static_cast<std::size_t>(pk))),
                                                key);
                }
            }
            for (std::int64_t key : *rows)
                if (auto record = t->liveRecord(key)) settle(*record);
        } else {
            for (auto& record : t->liveRecords()) settle(*record);
        }
        ClassChanges& c = changes.classes[name];
        c.inserted = std::move(inserted);
        c.removed = std::move(removed);
        for (std::int64_t key : d.modified)
            if (!std::binary_search(mine.begin(), mine.end(), key) &&
                !std::binary_search(c.inserted.begin(), c.inserted.end(), key))
                c.modified.push_back(key);
        if (rows) {
            // Keys not read yet are the reader's, which moves on to these.
            if (t->keys.loaded()) {
                for (std::int64_t key : c.removed) t->keys.erase(key);
                for (std::int64_t key : c.inserted) t->keys.insert(key);
            }
            if (!c.inserted.empty())
                t->nextKey = std::max(t->nextKey, *std::max_element(c.inserted.begin(), c.inserted.end()) + 1);
            for (std::int64_t key : *rows) {
                t->reader->forget(key);
                bumpVersion(*t, key);
            }
        } else {
            t->keys.assign(std::move(d.keys));
            t->reader->forget();
            t->dropPrimaryKeyIndex();
            resetObservers(t);
        }
        t->reader->clearCommitted();
        t->nextKey = std::max(t->nextKey, state.nextKeys[name]);
        if (t->keys.loaded() && !t->keys.empty()) t->nextKey = std::max(t->nextKey, t->keys.lastKey() + 1);
    }
    if (!byKey) bumpVersion();
    logKnown_ = log.complete;
    logSeq_ = log.newest;
    markChanged(changes, {});
}

void RealmCore::settleReload(bool abandon) {
    auto pending = std::exchange(settling_, {});
    for (auto& [t, keys] : pending) {
        if (abandon) {
            t->dropPrimaryKeyIndex();
            resetObservers(t);
            continue;
        }
        const int pk = t->schema->primaryKeyIndex();
        const bool indexed = pk >= 0 && t->hasPrimaryKeyIndex();
        for (std::int64_t key : keys) {
            if (!t->keys.contains(key)) continue;
            if (indexed && t->hasPrimaryKeyIndex()) {
                const std::string text = primaryKeyText(RowRef(*t, key).value(static_cast<std::size_t>(pk)));
                // Two rows under one key: the index is made again from the rows.
                if (t->byPrimaryKey().insert(text, key) != key) t->dropPrimaryKeyIndex();
            }
            for (auto& [observer, o] : t->observers) o->didChange(StoredValues(*t, key), -1);
        }
    }
}

bool RealmCore::refresh() {
    if (inWrite_) return false;
    try {
        if (!fileMayHaveChanged()) return false;
        advance(nullptr);
        return true;
    } catch (const std::exception& e) {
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

bool RealmCore::fileMayHaveChanged() {
    // The writer's own data version, which its commits leave as they are,
    // changes with every commit of another connection.
    if (writerVersionKnown_ && spare_) return dataVersion(*spare_) != writerVersion_;
    return !baselineKnown_ || checkerVersion() != checkerBaseline_;
}

void RealmCore::advance(const ChangeSet* own) {
    Connection& fresh = spare();
    const std::int64_t checked = checkerVersion();
    fresh.run(fresh.begin, "BEGIN");
    try {
        fresh.run(fresh.touch, kTouch);
        // Another connection committed since the instance's version (and its
        // own commits since): compared with the reader's version, row by row.
        const bool others = writerVersionKnown_
                                ? dataVersion(fresh) != writerVersion_
                                : !baselineKnown_ || checked != checkerBaseline_ || checkerVersion() != checked;
        if (others) reloadFrom(reader_.get(), fresh, own);
        for (auto& cls : schema_) table(cls->className)->reader->clearCommitted();
        const std::int64_t freshVersion = dataVersion(fresh);
        reader_->run(reader_->commit, "COMMIT");
        // The log into the file, now that no version of ours before the
        // newest holds it back: a version begun then reads the file alone,
        // so it keeps no later write from starting the log over. Due after
        // our own commits filled it, and after other connections' commits
        // once the log has been long (their checkpoints our version held
        // back; copying nothing, it costs no sync).
        if (logPages_ >= kCheckpointPages || (others && logIsLong())) {
            sqlite3_wal_checkpoint_v2(reader_->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            logPages_ = 0;
        }
        // The reader begins again: the same version as the fresh one when
        // the checker has seen nothing since; else the two trade places.
        reader_->run(reader_->begin, "BEGIN");
        reader_->run(reader_->touch, kTouch);
        if (checkerVersion() == checked) {
            fresh.run(fresh.commit, "COMMIT");
            writerVersion_ = freshVersion;
            writerVersionKnown_ = true;
            checkerBaseline_ = checked;
            baselineKnown_ = true;
        } else {
            reader_->run(reader_->commit, "COMMIT");
            std::swap(reader_, spare_);
            rows_.setConnection(reader_->db);
            writerVersionKnown_ = false;
            baselineKnown_ = false;
        }
        settleReload();
    } catch (...) {
        sqlite3_exec(fresh.db, "ROLLBACK", nullptr, nullptr, nullptr);
        settleReload(true);
        throw;
    }
}

// --- write transactions ----------------------------------------------------------------

void RealmCore::requireThread() const {
    if (std::this_thread::get_id() != thread_) fail(ErrorCode::wrongThread, "The store was opened on another thread.");
}

void RealmCore::setAddedObjectsHook(const std::string& className, const std::string& name,
                                    std::function<void(const std::vector<std::int64_t>&)> hook) {
    requireThread();
    Table* t = table(className);
    if (!t) fail(ErrorCode::invalidObject, "Class '" + className + "' is not in the store's schema.");
    std::erase_if(t->addedHooks, [&](const auto& entry) { return entry.first == name; });
    if (hook) t->addedHooks.emplace_back(name, std::move(hook));
    addedHooks_ = false;
    for (auto& cls : schema_)
        if (Table* other = table(cls->className); other && !other->addedHooks.empty()) addedHooks_ = true;
}

void RealmCore::runAddedObjectsHooks() {
    if (!addedHooks_) return;
    std::vector<std::pair<Table*, std::vector<std::int64_t>>> added;
    for (const Undo& u : undo_) {
        Table* t = u.record->table;
        if (!u.inserted || u.removed || !t || t->addedHooks.empty()) continue;
        auto it = std::find_if(added.begin(), added.end(), [&](const auto& entry) { return entry.first == t; });
        if (it == added.end()) it = added.insert(added.end(), {t, {}});
        it->second.push_back(u.record->key);
    }
    for (auto& [t, keys] : added) {
        // A hook may add or drop hooks as it runs.
        const auto hooks = t->addedHooks;
        for (const auto& [name, hook] : hooks) {
            try {
                hook(keys);
            } catch (const std::exception&) {
                // The caller's rows matter more than what a hook adds to them.
            }
        }
    }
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
    if (inWrite_) fail(ErrorCode::alreadyInWriteTransaction, "The store is already in a write transaction.");
    // The write goes through the spare connection; the reader keeps the
    // version it starts from (rows the write has not changed are read there).
    Connection& writer = [&]() -> Connection& {
        try {
            Connection& w = spare();
            w.run(w.beginImmediate, "BEGIN IMMEDIATE");
            return w;
        } catch (const SqlError& e) {
            fail(ErrorCode::fileAccess, "The store '" + path_ + "' cannot be written: " + e.what());
        }
    }();
    try {
        // Nothing can be committed while the write lock is ours: the
        // writer's data version (or the checker's) tells whether another
        // connection committed since the instance's version.
        const bool others = writerVersionKnown_ ? dataVersion(writer) != writerVersion_
                                                : !baselineKnown_ || checkerVersion() != checkerBaseline_;
        if (others) {
            reloadFrom(reader_.get(), writer);
            for (auto& cls : schema_) table(cls->className)->reader->clearCommitted();
            reader_->run(reader_->commit, "COMMIT");
            reader_->run(reader_->begin, "BEGIN");
            reader_->run(reader_->touch, kTouch);
            settleReload();
        }
        writerVersion_ = dataVersion(writer);
        writerVersionKnown_ = true;
        baselineKnown_ = false;
    } catch (const SqlError& e) {
        sqlite3_exec(writer.db, "ROLLBACK", nullptr, nullptr, nullptr);
        settleReload(true);
        fail(codeForSql(e.code()), "The store '" + path_ + "' cannot be read: " + e.what());
    } catch (...) {
        sqlite3_exec(writer.db, "ROLLBACK", nullptr, nullptr, nullptr);
        settleReload(true);
        throw;
    }
    inWrite_ = true;
    undo_.clear();
    writeNumber_ = ++gWriteNumbers;
    nextKeysAtBegin_.clear();
    for (auto& name : order_) nextKeysAtBegin_[name] = tables_.at(name).nextKey;
}

RealmCore::Undo& RealmCore::undoFor(const std::shared_ptr<Record>& record) {
    if (Undo* u = existingUndo(*record)) return *u;
    record->undoWrite = static_cast<std::uint32_t>(writeNumber_);
    record->undoSlot = static_cast<std::uint32_t>(undo_.size());
    undo_.emplace_back().record = record;
    // Its values are memory's alone now: reads of its row look for it.
    if (record->table) ++record->table->changed;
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
        if (!record.table || !record.table->keys.contains(record.key)) return;
        auto shared = record.table->record(record.key);
        if (shared.get() != &record) return;
        u = &undoFor(shared);
    }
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

void RealmCore::writeChanges(Connection& connection) {
    auto writer = [&](const Record& r) -> RowWriter& {
        auto& w = connection.writers[r.schema.get()];
        if (!w.writer) w = {r.schema, std::make_unique<RowWriter>(connection.db, *r.schema)};
        return *w.writer;
    };
    for (const Undo& u : undo_) {
        const Record& r = *u.record;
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
            if (!connection.readNextKeyStatement)
                connection.readNextKeyStatement =
                    std::make_unique<Statement>(connection.db, "SELECT nextKey FROM _vexil_class WHERE name=?");
            Statement& read = *connection.readNextKeyStatement;
            read.bind(1, name);
            const std::int64_t value = read.step() ? read.integer(0) : 0;
            read.reset();
            stored = storedNextKeys_.emplace(name, value).first;
        }
        if (k <= stored->second) continue;
        const std::int64_t reserved = k + kKeysReservedAhead;
        if (!connection.nextKeyStatement)
            connection.nextKeyStatement = std::make_unique<Statement>(
                connection.db, "UPDATE _vexil_class SET nextKey=max(nextKey, ?) WHERE name=?");
        connection.nextKeyStatement->bind(1, static_cast<sqlite3_int64>(reserved));
        connection.nextKeyStatement->bind(2, name);
        connection.nextKeyStatement->run();
        reservedInCommit_.emplace_back(name, reserved);
    }
}

// --- the caller's marks in the file -------------------------------------------------

namespace {
// The caller's keys stand apart from the store's own in the meta table.
std::string fileValueKey(const std::string& key) { return "app." + key; }
}  // namespace

std::optional<std::int64_t> RealmCore::changeMark() const {
    requireThread();
    if (inWrite_) {
        // The write holds the file's lock, and the instance has every commit.
        const ChangeLogState log = readChangeLog(spare_->db, schema_);
        if (!log.complete) return std::nullopt;
        return log.newest;
    }
    if (!logKnown_) return std::nullopt;
    return logSeq_;
}

std::optional<std::vector<std::int64_t>> RealmCore::changedSince(const std::string& className, std::int64_t mark) {
    requireThread();
    // Asked of the file's newest version (the checker reads outside any
    // transaction): the instance's own commits count too.
    sqlite3* db = checker_->db;
    const ChangeLogState log = readChangeLog(db, schema_);
    if (!log.complete || log.floor > mark || log.newest < mark) return std::nullopt;
    Statement st(db, "SELECT DISTINCT key FROM _vexil_changes WHERE seq > ? AND class = ? ORDER BY key");
    st.bind(1, static_cast<sqlite3_int64>(mark));
    st.bind(2, className);
    std::vector<std::int64_t> keys;
    while (st.step()) keys.push_back(st.integer(0));
    return keys;
}

std::optional<std::string> RealmCore::fileValue(const std::string& key) {
    requireThread();
    if (auto it = pendingFileValues_.find(key); it != pendingFileValues_.end()) return it->second;
    Statement st(checker_->db, "SELECT value FROM _vexil_meta WHERE key = ?");
    st.bind(1, fileValueKey(key));
    if (!st.step() || st.type(0) == SQLITE_NULL) return std::nullopt;
    return st.text(0);
}

void RealmCore::setFileValue(const std::string& key, std::string value) {
    requireThread();
    checkWritable();
    pendingFileValues_[key] = std::move(value);
}

void RealmCore::writeFileValues(Connection& connection) {
    if (pendingFileValues_.empty()) return;
    Statement st(connection.db, "INSERT OR REPLACE INTO _vexil_meta(key, value) VALUES (?, ?)");
    for (const auto& [key, value] : pendingFileValues_) {
        st.bind(1, fileValueKey(key));
        st.bind(2, value);
        st.run();
    }
}

void RealmCore::commitWrite(const std::vector<NotificationTokenRef>& skip) {
    requireThread();
    if (!inWrite_) fail(ErrorCode::notInWriteTransaction, "There is no write transaction to commit.");
    Connection& writer = *spare_;
    try {
        if (gFailCommits > 0) {
            --gFailCommits;
            throw SqlError(SQLITE_FULL, "database or disk is full");
        }
        runAddedObjectsHooks();
        writeChanges(writer);
        writeFileValues(writer);
        // The log grows by every row written; each writer keeps it short
        // now and then, inside a commit of its own.
        rowsSinceLogTrim_ += undo_.size();
        if (logKnown_ && rowsSinceLogTrim_ >= static_cast<std::size_t>(kKeptChanges / 4)) {
            rowsSinceLogTrim_ = 0;
            // Housekeeping never costs the rows: a trim that fails (a full
            // disk as it writes its pages) is undone alone, and the commit
            // goes on unless SQLite gave up the whole transaction.
            try {
                trimChangeLogIfLong(writer.db);
            } catch (const SqlError&) {
                if (sqlite3_get_autocommit(writer.db)) throw;
            }
        }
        writer.run(writer.commit, "COMMIT");
    } catch (const SqlError& e) {
        // Nothing was committed, and the reader still holds the version the
        // write started from.
        sqlite3_exec(writer.db, "ROLLBACK", nullptr, nullptr, nullptr);
        // A statement that failed halfway is not used again.
        writer.writers.clear();
        writer.nextKeyStatement.reset();
        writer.readNextKeyStatement.reset();
        rollbackMemory();
        fail(ErrorCode::commitFailed, "The store '" + path_ + "' could not be written: " + e.what() + ".");
    }
    for (const auto& [name, reserved] : reservedInCommit_) storedNextKeys_[name] = reserved;
    tellWatchersOfCommit();
    runAfterCommit();
    ChangeSet changes;
    std::size_t rows = 0;
    for (const Undo& u : undo_) {
        if (u.inserted && u.removed) continue;
        if (!u.inserted && !u.removed && !u.oldValues) continue;
        ClassChanges& c = changes.classes[u.record->schema->className];
        (u.inserted ? c.inserted : u.removed ? c.removed : c.modified).push_back(u.record->key);
        ++rows;
    }
    // The reader keeps the version before the commit: the rows the commit
    // wrote are kept with their values until it moves on (and what was read
    // of them takes those values). A large commit is not kept: the reader
    // moves on at once.
    const bool keep = rows <= kCommittedRows;
    std::size_t kept = 0;
    for (const Undo& u : undo_) {
        Table* t = u.record->table;
        if (!t || !t->reader || (u.inserted && u.removed)) continue;
        if (u.removed)
            t->reader->erase(u.record->key);
        else if (u.inserted || u.oldValues)
            t->reader->update(u.record, keep);
    }
    for (auto& name : order_)
        if (Table* t = table(name); t && t->reader) kept += t->reader->committedRows();
    endWrite();
    markChanged(changes, skip);
    if (keep && kept <= kCommittedRows && logPages_ < kCheckpointPages) return;
    try {
        advance(keep ? nullptr : &changes);
    } catch (const std::exception&) {
        // The commit stands; the instance starts again from the newest
        // version, each row it kept counting as changed.
        sqlite3_exec(reader_->db, "ROLLBACK", nullptr, nullptr, nullptr);
        rows_.setConnection(reader_->db);
        writerVersionKnown_ = false;
        beginSnapshot(*reader_);
        reloadFrom(nullptr, *reader_, &changes);
        for (auto& cls : schema_) table(cls->className)->reader->clearCommitted();
    }
}

std::optional<std::vector<std::int64_t>> RealmCore::keysFromFile(const Realm::FileQuery& query) {
    requireThread();
    Table* t = table(query.className);
    // The reader's version is the instance's only without changes of the
    // class in memory alone.
    if (!t || !t->reader || inWrite_ || t->changed || t->reader->committedRows() || !settling_.empty())
        return std::nullopt;
    const auto& properties = t->schema->properties;
    auto property = [&](const std::string& name) -> const Property* {
        for (const auto& p : properties)
            if (p.name == name && p.isStored() && !p.isArray) return &p;
        return nullptr;
    };
    std::string sql = "SELECT _key FROM " + quoted("class_" + query.className);
    for (std::size_t i = 0; i < query.equal.size(); ++i) {
        const Property* p = property(query.equal[i].first);
        if (!p) return std::nullopt;
        // A null a property cannot hold reads as its default (0, false).
        const bool defaulted = !p->isNullable() && (p->type == PropertyType::Int || p->type == PropertyType::Bool);
        const std::string column = quoted(p->name);
        sql += (i ? " AND " : " WHERE ") + (defaulted ? "ifnull(" + column + ", 0)" : column) + " = ?";
    }
    if (!query.sortedBy.empty()) {
        if (!property(query.sortedBy)) return std::nullopt;
        sql += " ORDER BY " + quoted(query.sortedBy) + (query.descending ? " DESC" : "") + ", _key";
    } else {
        sql += " ORDER BY _key";
    }
    sql += " LIMIT " + std::to_string(query.limit);
    std::vector<std::int64_t> keys;
    try {
        Statement st(rows_.connection(), sql);
        for (std::size_t i = 0; i < query.equal.size(); ++i) {
            const Value& v = query.equal[i].second;
            const int at = static_cast<int>(i) + 1;
            if (v.isBool())
                st.bind(at, sqlite3_int64{v.asBool() ? 1 : 0});
            else if (v.isInt())
                st.bind(at, static_cast<sqlite3_int64>(v.asInt()));
            else if (v.isString())
                st.bind(at, v.asString());
            else
                return std::nullopt;
        }
        while (st.step()) keys.push_back(st.integer(0));
    } catch (const SqlError&) {
        return std::nullopt;
    }
    // A row the instance removed is still in the reader's version until it
    // moves on (a removal reads the keys, so they are in memory then).
    if (t->keys.loaded())
        for (std::int64_t key : keys)
            if (!t->keys.contains(key)) return std::nullopt;
    return keys;
}

void RealmCore::cancelWrite() {
    requireThread();
    if (!inWrite_) fail(ErrorCode::notInWriteTransaction, "There is no write transaction to cancel.");
    sqlite3_exec(spare_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    rollbackMemory();
}

void RealmCore::endWrite() {
    for (auto& name : order_) tables_.at(name).changed = 0;
    inWrite_ = false;
    undo_.clear();
    pendingFileValues_.clear();
    writeNumber_ = 0;
}

void RealmCore::rollbackMemory() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
        Undo& u = *it;
        Record& r = *u.record;
        Table& t = *table(r.schema->className);
        int pk = r.schema->primaryKeyIndex();
        if (u.oldValues) r.assign(*u.oldValues);
        if (t.reader) t.reader->rolledBack(r.key);
        if (u.inserted) {
            if (pk >= 0 && t.hasPrimaryKeyIndex())
                t.byPrimaryKey().erase(primaryKeyText(r.value(static_cast<std::size_t>(pk))), r.key);
            t.keys.erase(r.key);
            t.release(r);
            r.invalidated = true;
        } else if (u.removed) {
            t.keys.insert(r.key);
            t.adopt(u.record);
            if (pk >= 0 && t.hasPrimaryKeyIndex()) {
                auto& index = t.byPrimaryKey();
                const std::string text = primaryKeyText(r.value(static_cast<std::size_t>(pk)));
                if (std::int64_t taken = index.insert(text, r.key); taken != r.key) {
                    index.erase(text, taken);
                    index.insert(text, r.key);
                }
            }
            r.invalidated = false;
        }
    }
    for (auto& [name, key] : nextKeysAtBegin_)
        if (Table* t = table(name)) t->nextKey = key;
    endWrite();
    resetObservers();
    bumpVersion();
}

}  // namespace detail
}  // namespace ObjectStore
