/*
 * Keeps the cloud server's rows in one SQLite file. Opening locks the path, switches the file to
 * WAL with full sync and, inside one write transaction, creates any missing tables and stamps the
 * schema version, refusing a file stamped with a newer one. load reads every table back into a
 * snapshot, and commit writes one batch in a single immediate transaction that is rolled back when
 * a statement fails. A small Statement wrapper prepares, binds, steps and finalizes each query,
 * while exec runs whole scripts. The shared-storage calls of CloudStorage throw unless a backend
 * overrides them.
 */
#include "CloudServer/Storage.h"

#include <sqlite3.h>

#include "CloudServer/DataFolder.h"

#include <map>

namespace CloudKit {

namespace {

// Kept in the file's user_version. The constructor refuses a file whose number is above this and
// stamps any lower one with it; a new file reads 0.
constexpr int kSchemaVersion = 1;

// Runs as one script through exec, so the statements execute in order. IF NOT EXISTS lets it run
// on every open without touching existing tables. The index's columns match the order load reads
// records in.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users(user TEXT PRIMARY KEY, identity TEXT NOT NULL, epoch INTEGER NOT NULL,
  seq INTEGER NOT NULL, subscriptions TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS zones(user TEXT NOT NULL, zone TEXT NOT NULL, epoch INTEGER NOT NULL,
  seq INTEGER NOT NULL, changed_at INTEGER NOT NULL, PRIMARY KEY(user, zone));
CREATE TABLE IF NOT EXISTS deleted_zones(user TEXT NOT NULL, zone TEXT NOT NULL, seq INTEGER NOT NULL,
  PRIMARY KEY(user, zone));
CREATE TABLE IF NOT EXISTS records(user TEXT NOT NULL, zone TEXT NOT NULL, name TEXT NOT NULL,
  seq INTEGER NOT NULL, deleted INTEGER NOT NULL, type TEXT NOT NULL, body TEXT,
  PRIMARY KEY(user, zone, name));
CREATE INDEX IF NOT EXISTS records_by_change ON records(user, zone, seq);
CREATE TABLE IF NOT EXISTS commits(user TEXT NOT NULL, zone TEXT NOT NULL, first_seq INTEGER NOT NULL,
  id INTEGER NOT NULL, PRIMARY KEY(user, zone, first_seq));
CREATE TABLE IF NOT EXISTS long_lived(device TEXT NOT NULL, user TEXT NOT NULL, id TEXT NOT NULL,
  position INTEGER NOT NULL, created REAL NOT NULL, request TEXT NOT NULL, reply TEXT,
  PRIMARY KEY(device, id));
)";

// Owns one prepared statement for its lifetime. The setters return the statement so binds chain.
// Parameter indexes start at 1, as in SQLite, while column indexes start at 0.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    // On failure SQLite leaves stmt null, and the throw means no destructor runs for this object.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            throw StorageError(std::string("cannot prepare: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt); }
    // Copying is deleted so only one object finalizes the handle.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& text(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as the std::to_string
        // results in commit can be bound and destroyed before the step. The explicit size keeps
        // embedded zero bytes.
        sqlite3_bind_text(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& number(int i, std::uint64_t v) {
        // Unsigned values above the signed 64-bit range are stored as negative integers and come
        // back unchanged through columnNumber's cast: 2^63 is stored as -2^63 and read back as
        // 2^63.
        sqlite3_bind_int64(stmt, i, static_cast<sqlite3_int64>(v));
        return *this;
    }
    Statement& real(int i, double v) {
        sqlite3_bind_double(stmt, i, v);
        return *this;
    }
    Statement& null(int i) {
        sqlite3_bind_null(stmt, i);
        return *this;
    }
    // One step of a statement that returns no rows, then ready again.
    void run(sqlite3* db) {
        // The step's code is saved before the reset, so the error reported is the step's own.
        // Resetting and clearing the bindings on success and failure alike lets commit reuse one
        // statement for every row of a loop.
        int rc = sqlite3_step(stmt);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (rc != SQLITE_DONE) throw StorageError(sqlite3_errmsg(db));
    }
    // Unlike run, this never resets: load steps each query once to SQLITE_DONE and lets the
    // destructor finalize it. It returns true for each row and false at the end, and any other
    // code throws with the connection's message.
    bool row(sqlite3* db) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) throw StorageError(sqlite3_errmsg(db));
        return false;
    }
    std::string columnText(int i) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // A NULL column gives a null pointer and so an empty string; this is how a tombstone's
        // NULL body reads back. columnNull tells the two apart where that matters.
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
    }
    bool columnNull(int i) const { return sqlite3_column_type(stmt, i) == SQLITE_NULL; }
    std::uint64_t columnNumber(int i) const { return static_cast<std::uint64_t>(sqlite3_column_int64(stmt, i)); }
    double columnReal(int i) const { return sqlite3_column_double(stmt, i); }
};

void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw StorageError(text);
    }
}

}  // namespace

// The destructor body closes the connection before the members are destroyed, which is why the
// lock goes only after the close.
struct SQLiteStorage::Impl {
    // Released after the database closes.
    std::unique_ptr<DatabaseLock> lock;
    sqlite3* db = nullptr;
    ~Impl() {
        if (db) sqlite3_close(db);
    }
};

// If a later step throws, impl_ is already built, so its destructor closes any half-opened
// connection and drops the lock.
SQLiteStorage::SQLiteStorage(const std::string& path) : path_(path), impl_(std::make_unique<Impl>()) {
    // One writer: a second daemon on the same folder fails at once instead
    // of forking the database. The database itself is locked only per
    // transaction, so a backup reads it while the daemon serves.
    try {
        // The lock is taken before the open, so a second process fails here without touching the
        // file. A DataFolderError from either call becomes a StorageError.
        impl_->lock = std::make_unique<DatabaseLock>(path);
        preparePrivateDatabase(path);
    } catch (const DataFolderError& e) {
        throw StorageError(e.what());
    }
    // NOMUTEX turns off SQLite's per-connection serialization, so this connection must not be used
    // from two threads at once.
    if (sqlite3_open_v2(path.c_str(), &impl_->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open can still return a handle that carries the error message; a null handle
        // means SQLite could not allocate one.
        std::string why = impl_->db ? sqlite3_errmsg(impl_->db) : "out of memory";
        throw StorageError("cannot open " + path + ": " + why);
    }
    sqlite3* db = impl_->db;
    try {
        // WAL lets readers run beside the one writer, and FULL syncs at each commit, so a commit
        // that has returned is durable.
        exec(db, "PRAGMA journal_mode=WAL");
        exec(db, "PRAGMA synchronous=FULL");
        // IMMEDIATE takes the write lock at once, so creating the tables, checking the version and
        // stamping it happen as one step that no other connection interleaves.
        exec(db, "BEGIN IMMEDIATE");
        exec(db, kSchema);
        Statement version(db, "PRAGMA user_version");
        int stored = version.row(db) ? static_cast<int>(version.columnNumber(0)) : 0;
        // Example: a file stamped 2 is rolled back untouched and refused, while one stamped 0 or 1
        // is stamped 1.
        if (stored > kSchemaVersion) {
            exec(db, "ROLLBACK");
            throw StorageError("made by a newer vexil-cloud-daemon (schema " + std::to_string(stored) + ")");
        }
        exec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
        exec(db, "COMMIT");
    } catch (const StorageError& e) {
        std::string what = e.what();
        throw StorageError("cannot use " + path + ": " + what);
    }
}

SQLiteStorage::~SQLiteStorage() = default;

// Reads each table with its own query. The shared-storage fields versions, since and
// longLivedChanged keep their defaults.
StorageSnapshot SQLiteStorage::load() {
    sqlite3* db = impl_->db;
    StorageSnapshot s;
    {
        Statement q(db, "SELECT key, value FROM meta");
        std::map<std::string, std::string> meta;
        while (q.row(db)) meta[q.columnText(0)] = q.columnText(1);
        // With no serverId row, meta stays empty, which marks a new storage. Otherwise the three
        // keys that commit writes together are parsed back from decimal text.
        if (meta.count("serverId")) {
            rows::Meta m;
            m.serverId = meta["serverId"];
            m.nextEpoch = std::stoull(meta["nextEpoch"]);
            m.tagCounter = std::stoull(meta["tagCounter"]);
            s.meta = m;
        }
    }
    {
        Statement q(db, "SELECT user, identity, epoch, seq, subscriptions FROM users");
        while (q.row(db))
            s.users.push_back(
                {q.columnText(0), q.columnText(1), q.columnNumber(2), q.columnNumber(3), q.columnText(4)});
    }
    {
        Statement q(db, "SELECT user, zone, epoch, seq, changed_at FROM zones");
        while (q.row(db))
            s.zones.push_back(
                {q.columnText(0), q.columnText(1), q.columnNumber(2), q.columnNumber(3), q.columnNumber(4)});
    }
    {
        Statement q(db, "SELECT user, zone, seq FROM deleted_zones");
        while (q.row(db)) s.deletedZones.push_back({q.columnText(0), q.columnText(1), q.columnNumber(2)});
    }
    {
        // Records come back grouped by user and zone, in ascending change number within each zone.
        Statement q(db, "SELECT user, zone, name, seq, deleted, type, body FROM records ORDER BY user, zone, seq");
        while (q.row(db))
            s.records.push_back({q.columnText(0), q.columnText(1), q.columnText(2), q.columnNumber(3),
                                 q.columnNumber(4) != 0, q.columnText(5), q.columnText(6)});
    }
    {
        Statement q(db, "SELECT user, zone, first_seq, id FROM commits");
        while (q.row(db)) s.commits.push_back({q.columnText(0), q.columnText(1), q.columnNumber(2), q.columnNumber(3)});
    }
    {
        // Position order restores arrival order across all devices.
        Statement q(db, "SELECT device, user, id, position, created, request, reply FROM long_lived ORDER BY position");
        while (q.row(db)) {
            rows::LongLived op{q.columnText(0), q.columnText(1), q.columnText(2), q.columnNumber(3),
                               q.columnReal(4), q.columnText(5), std::nullopt};
            // A NULL reply stays nullopt, so an operation without a reply differs from one whose
            // reply is empty.
            if (!q.columnNull(6)) op.reply = q.columnText(6);
            s.longLived.push_back(std::move(op));
        }
    }
    return s;
}

// Writes the whole batch in one immediate transaction. The meta rows are written on every call;
// the other tables are touched only when their lists are non-empty.
void SQLiteStorage::commit(const StorageBatch& b) {
    sqlite3* db = impl_->db;
    try {
        exec(db, "BEGIN IMMEDIATE");
        {
            // Meta is stored as three key rows, with its numbers as decimal text.
            Statement q(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
            q.text(1, "serverId").text(2, b.meta.serverId).run(db);
            q.text(1, "nextEpoch").text(2, std::to_string(b.meta.nextEpoch)).run(db);
            q.text(1, "tagCounter").text(2, std::to_string(b.meta.tagCounter)).run(db);
        }
        if (!b.users.empty()) {
            Statement q(db,
                        "INSERT OR REPLACE INTO users(user, identity, epoch, seq, subscriptions) VALUES(?,?,?,?,?)");
            for (const auto& u : b.users)
                q.text(1, u.userId)
                    .text(2, u.identity)
                    .number(3, u.epoch)
                    .number(4, u.seq)
                    .text(5, u.subscriptions)
                    .run(db);
        }
        // Drops run before the zone inserts, so a zone dropped and made again in one batch ends
        // with its new row and none of its old records or commits.
        if (!b.droppedZones.empty()) {
            Statement z(db, "DELETE FROM zones WHERE user = ? AND zone = ?");
            Statement r(db, "DELETE FROM records WHERE user = ? AND zone = ?");
            Statement c(db, "DELETE FROM commits WHERE user = ? AND zone = ?");
            for (const auto& [user, zone] : b.droppedZones) {
                z.text(1, user).text(2, zone).run(db);
                r.text(1, user).text(2, zone).run(db);
                c.text(1, user).text(2, zone).run(db);
            }
        }
        if (!b.zones.empty()) {
            Statement q(db, "INSERT OR REPLACE INTO zones(user, zone, epoch, seq, changed_at) VALUES(?,?,?,?,?)");
            for (const auto& z : b.zones)
                q.text(1, z.userId)
                    .text(2, z.zoneName)
                    .number(3, z.epoch)
                    .number(4, z.seq)
                    .number(5, z.changedAt)
                    .run(db);
        }
        if (!b.deletedZones.empty()) {
            Statement q(db, "INSERT OR REPLACE INTO deleted_zones(user, zone, seq) VALUES(?,?,?)");
            for (const auto& z : b.deletedZones) q.text(1, z.userId).text(2, z.zoneName).number(3, z.seq).run(db);
        }
        // Revivals run after the deleted-zone inserts, so a pair that appears in both lists ends
        // with no deleted_zones row.
        if (!b.revivedZones.empty()) {
            Statement q(db, "DELETE FROM deleted_zones WHERE user = ? AND zone = ?");
            for (const auto& [user, zone] : b.revivedZones) q.text(1, user).text(2, zone).run(db);
        }
        if (!b.records.empty()) {
            Statement q(db,
                        "INSERT OR REPLACE INTO records(user, zone, name, seq, deleted, type, body) "
                        "VALUES(?,?,?,?,?,?,?)");
            for (const auto& r : b.records) {
                q.text(1, r.userId).text(2, r.zoneName).text(3, r.recordName).number(4, r.seq);
                q.number(5, r.deleted ? 1 : 0).text(6, r.recordType);
                // A tombstone's body is stored as NULL, whatever r.body holds.
                if (r.deleted) {
                    q.null(7);
                } else {
                    q.text(7, r.body);
                }
                q.run(db);
            }
        }
        if (!b.commits.empty()) {
            Statement q(db, "INSERT OR REPLACE INTO commits(user, zone, first_seq, id) VALUES(?,?,?,?)");
            for (const auto& c : b.commits)
                q.text(1, c.userId).text(2, c.zoneName).number(3, c.first).number(4, c.id).run(db);
        }
        // Each listed device first loses all its stored operations, then every row of b.longLived
        // is inserted. Both steps sit inside this branch, so long-lived rows are written only when
        // some device is rewritten.
        if (!b.devicesRewritten.empty()) {
            Statement d(db, "DELETE FROM long_lived WHERE device = ?");
            for (const auto& device : b.devicesRewritten) d.text(1, device).run(db);
            Statement q(db,
                        "INSERT OR REPLACE INTO long_lived(device, user, id, position, created, request, reply) "
                        "VALUES(?,?,?,?,?,?,?)");
            for (const auto& op : b.longLived) {
                q.text(1, op.deviceId).text(2, op.userId).text(3, op.operationId).number(4, op.position);
                q.real(5, op.created).text(6, op.request);
                if (op.reply) {
                    q.text(7, *op.reply);
                } else {
                    q.null(7);
                }
                q.run(db);
            }
        }
        exec(db, "COMMIT");
    } catch (const StorageError&) {
        // sqlite3_get_autocommit is zero only while a transaction is open, so ROLLBACK runs only
        // when one is still open. The original error is then rethrown.
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Each of these shared-only calls fails with the storage's description for any backend that does
// not override it.
std::uint64_t CloudStorage::userVersion(const std::string&) { throw StorageError(describe() + " is not shared"); }
std::unique_ptr<UserTransaction> CloudStorage::lockUser(const std::string&) {
    throw StorageError(describe() + " is not shared");
}
std::unique_ptr<UserTransaction> CloudStorage::readUser(const std::string&) {
    throw StorageError(describe() + " is not shared");
}
std::uint64_t CloudStorage::newEpoch() { throw StorageError(describe() + " is not shared"); }
std::uint64_t CloudStorage::newTag() { throw StorageError(describe() + " is not shared"); }

}  // namespace CloudKit
