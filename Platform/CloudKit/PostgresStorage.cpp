/*
 * Implements the storage interface on a PostgreSQL database shared by several daemons. Writes are
 * made per user: lockUser opens a transaction and row-locks the user's user_versions row, loadUser
 * reads that user's rows inside the transaction, and then either commitUser writes a batch, bumps
 * the version and sends a notice within the same transaction, or abandonUser rolls it back. The
 * whole-store commit refuses. A second connection, owned by a listener thread, LISTENs on one
 * channel and hands other daemons' notices to the watcher. One mutex guards the main connection
 * and its tag block, another the watcher.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/CloudKit/Postgres.h"
#include "Platform/CloudKit/Storage.h"

namespace CloudKit {

namespace {

// A database whose stored schema number is above this is refused at start; otherwise this number
// is written back.
constexpr int kSchemaVersion = 1;
constexpr const char* kChannel = "vexil_changes";
// Change tags are taken from the tags sequence in blocks of this many: one
// round trip per block, and no two daemons ever hand out the same tag.
constexpr std::uint64_t kTagBlock = 64;
// A NOTIFY payload must stay under 8000 bytes.
constexpr std::size_t kMaxNoticeBytes = 7000;

// BIGINT columns hold the server's unsigned numbers (far below 2^63).
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS users(user_name TEXT PRIMARY KEY, identity TEXT NOT NULL, epoch BIGINT NOT NULL, "
    "seq BIGINT NOT NULL, subscriptions TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS zones(user_name TEXT NOT NULL, zone TEXT NOT NULL, epoch BIGINT NOT NULL, "
    "seq BIGINT NOT NULL, changed_at BIGINT NOT NULL, PRIMARY KEY(user_name, zone))",
    "CREATE TABLE IF NOT EXISTS deleted_zones(user_name TEXT NOT NULL, zone TEXT NOT NULL, seq BIGINT NOT NULL, "
    "PRIMARY KEY(user_name, zone))",
    "CREATE TABLE IF NOT EXISTS records(user_name TEXT NOT NULL, zone TEXT NOT NULL, name TEXT NOT NULL, "
    "seq BIGINT NOT NULL, deleted BOOLEAN NOT NULL, type TEXT NOT NULL, body TEXT, "
    "PRIMARY KEY(user_name, zone, name))",
    "CREATE INDEX IF NOT EXISTS records_by_change ON records(user_name, zone, seq)",
    "CREATE TABLE IF NOT EXISTS commits(user_name TEXT NOT NULL, zone TEXT NOT NULL, first_seq BIGINT NOT NULL, "
    "id BIGINT NOT NULL, PRIMARY KEY(user_name, zone, first_seq))",
    "CREATE TABLE IF NOT EXISTS long_lived(device TEXT NOT NULL, user_name TEXT NOT NULL, id TEXT NOT NULL, "
    "position BIGINT NOT NULL, created DOUBLE PRECISION NOT NULL, request TEXT NOT NULL, reply TEXT, "
    "PRIMARY KEY(device, id))",
    "CREATE INDEX IF NOT EXISTS long_lived_by_user ON long_lived(user_name)",
    // The row every request of a user locks; its version moves on with each
    // change of the user's rows.
    "CREATE TABLE IF NOT EXISTS user_versions(user_name TEXT PRIMARY KEY, version BIGINT NOT NULL)",
    "CREATE SEQUENCE IF NOT EXISTS tags",
};

using pg::Params;
using pg::Result;

// Sixteen hex digits from a 64-bit generator seeded by two random_device draws; 16 digits plus the
// terminator fit the 24-byte buffer.
std::string randomHex() {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    char id[24];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(gen()));
    return id;
}

}  // namespace

// Holds the main connection used by every request and, separately, the listening connection owned
// by the listener thread.
struct PostgresStorage::Impl {
    std::string conninfo;
    std::string origin = randomHex();  // this daemon's notices come back to it: skipped
    std::mutex mutex;                  // the main connection
    pg::Connection db;
    // The half-open range of tags left from the current block; equal ends mean none is left, which
    // is also the starting state.
    std::uint64_t tagNext = 0, tagEnd = 0;

    // The listening connection and its thread.
    std::mutex watchMutex;
    Watcher watcher;
    std::thread listener;
    // Event descriptor the stop path writes to wake the listener's poll; -1 while no listener
    // runs.
    int wake = -1;
    std::atomic<bool> stopping{false};

    explicit Impl(const std::string& info) : conninfo(info), db(info) {}
    // Joins the listener before the members it uses are destroyed.
    ~Impl() { stopListening(); }

    std::unique_ptr<Result> exec(const char* sql, const Params& params = {}) { return db.exec(sql, params); }

    // With a null user reads every user's rows, otherwise only that user's through $1; the empty
    // Params then fits the unparameterised queries. It issues separate SELECTs, so a consistent
    // picture comes from the caller's transaction.
    void readRows(StorageSnapshot& s, const std::string* user) {
        Params only;
        if (user) only.text(*user);
        auto where = [&](const char* all, const char* one) { return user ? one : all; };
        {
            auto r =
                exec(where("SELECT user_name, identity, epoch, seq, subscriptions FROM users",
                           "SELECT user_name, identity, epoch, seq, subscriptions FROM users WHERE user_name = $1"),
                     only);
            for (int i = 0; i < r->rows(); ++i)
                s.users.push_back({r->text(i, 0), r->text(i, 1), r->number(i, 2), r->number(i, 3), r->text(i, 4)});
        }
        {
            auto r = exec(where("SELECT user_name, zone, epoch, seq, changed_at FROM zones",
                                "SELECT user_name, zone, epoch, seq, changed_at FROM zones WHERE user_name = $1"),
                          only);
            for (int i = 0; i < r->rows(); ++i)
                s.zones.push_back({r->text(i, 0), r->text(i, 1), r->number(i, 2), r->number(i, 3), r->number(i, 4)});
        }
        {
            auto r = exec(where("SELECT user_name, zone, seq FROM deleted_zones",
                                "SELECT user_name, zone, seq FROM deleted_zones WHERE user_name = $1"),
                          only);
            for (int i = 0; i < r->rows(); ++i)
                s.deletedZones.push_back({r->text(i, 0), r->text(i, 1), r->number(i, 2)});
        }
        {
            // Ordered by zone and change number, so each zone's records reach the snapshot in
            // change order.
            auto r = exec(where("SELECT user_name, zone, name, seq, deleted, type, body FROM records "
                                "ORDER BY user_name, zone, seq",
                                "SELECT user_name, zone, name, seq, deleted, type, body FROM records "
                                "WHERE user_name = $1 ORDER BY zone, seq"),
                          only);
            for (int i = 0; i < r->rows(); ++i)
                s.records.push_back({r->text(i, 0), r->text(i, 1), r->text(i, 2), r->number(i, 3), r->text(i, 4) == "t",
                                     r->text(i, 5), r->text(i, 6)});
        }
        {
            auto r = exec(where("SELECT user_name, zone, first_seq, id FROM commits",
                                "SELECT user_name, zone, first_seq, id FROM commits WHERE user_name = $1"),
                          only);
            for (int i = 0; i < r->rows(); ++i)
                s.commits.push_back({r->text(i, 0), r->text(i, 1), r->number(i, 2), r->number(i, 3)});
        }
        {
            auto r = exec(where("SELECT device, user_name, id, position, created, request, reply FROM long_lived "
                                "ORDER BY position",
                                "SELECT device, user_name, id, position, created, request, reply FROM long_lived "
                                "WHERE user_name = $1 ORDER BY position"),
                          only);
            for (int i = 0; i < r->rows(); ++i) {
                rows::LongLived op{r->text(i, 0), r->text(i, 1), r->text(i, 2), r->number(i, 3),
                                   r->real(i, 4), r->text(i, 5), std::nullopt};
                // A NULL reply stays nullopt, kept apart from an empty reply.
                if (!r->null(i, 6)) op.reply = r->text(i, 6);
                s.longLived.push_back(std::move(op));
            }
        }
        {
            auto r = exec(where("SELECT user_name, version FROM user_versions",
                                "SELECT user_name, version FROM user_versions WHERE user_name = $1"),
                          only);
            for (int i = 0; i < r->rows(); ++i) s.versions[r->text(i, 0)] = r->number(i, 1);
        }
    }

    // Applies a batch inside the caller's transaction. Dropped zones lose their zone, record and
    // commit rows before zones are upserted, so a zone dropped and saved in one batch ends with
    // its new row; deleted-zone marks are written before revived zones are unmarked, so a zone in
    // both lists ends unmarked; a rewritten device's long-lived rows are cleared before the
    // batch's rows are inserted, so its list becomes exactly the batch's.
    void writeRows(const StorageBatch& b) {
        for (const auto& u : b.users)
            exec(
                "INSERT INTO users(user_name, identity, epoch, seq, subscriptions) VALUES($1,$2,$3,$4,$5) "
                "ON CONFLICT(user_name) DO UPDATE SET identity = EXCLUDED.identity, epoch = EXCLUDED.epoch, "
                "seq = EXCLUDED.seq, subscriptions = EXCLUDED.subscriptions",
                Params().text(u.userId).text(u.identity).number(u.epoch).number(u.seq).text(u.subscriptions));
        for (const auto& [user, zone] : b.droppedZones) {
            exec("DELETE FROM zones WHERE user_name = $1 AND zone = $2", Params().text(user).text(zone));
            exec("DELETE FROM records WHERE user_name = $1 AND zone = $2", Params().text(user).text(zone));
            exec("DELETE FROM commits WHERE user_name = $1 AND zone = $2", Params().text(user).text(zone));
        }
        for (const auto& z : b.zones)
            exec(
                "INSERT INTO zones(user_name, zone, epoch, seq, changed_at) VALUES($1,$2,$3,$4,$5) "
                "ON CONFLICT(user_name, zone) DO UPDATE SET epoch = EXCLUDED.epoch, seq = EXCLUDED.seq, "
                "changed_at = EXCLUDED.changed_at",
                Params().text(z.userId).text(z.zoneName).number(z.epoch).number(z.seq).number(z.changedAt));
        for (const auto& z : b.deletedZones)
            exec(
                "INSERT INTO deleted_zones(user_name, zone, seq) VALUES($1,$2,$3) "
                "ON CONFLICT(user_name, zone) DO UPDATE SET seq = EXCLUDED.seq",
                Params().text(z.userId).text(z.zoneName).number(z.seq));
        for (const auto& [user, zone] : b.revivedZones)
            exec("DELETE FROM deleted_zones WHERE user_name = $1 AND zone = $2", Params().text(user).text(zone));
        for (const auto& r : b.records) {
            Params p;
            p.text(r.userId).text(r.zoneName).text(r.recordName).number(r.seq).flag(r.deleted).text(r.recordType);
            // A deleted record keeps its row as a tombstone with a NULL body.
            if (r.deleted) {
                p.null();
            } else {
                p.text(r.body);
            }
            exec(
                "INSERT INTO records(user_name, zone, name, seq, deleted, type, body) VALUES($1,$2,$3,$4,$5,$6,$7) "
                "ON CONFLICT(user_name, zone, name) DO UPDATE SET seq = EXCLUDED.seq, deleted = EXCLUDED.deleted, "
                "type = EXCLUDED.type, body = EXCLUDED.body",
                p);
        }
        for (const auto& c : b.commits)
            exec(
                "INSERT INTO commits(user_name, zone, first_seq, id) VALUES($1,$2,$3,$4) "
                "ON CONFLICT(user_name, zone, first_seq) DO UPDATE SET id = EXCLUDED.id",
                Params().text(c.userId).text(c.zoneName).number(c.first).number(c.id));
        for (const auto& device : b.devicesRewritten)
            exec("DELETE FROM long_lived WHERE device = $1", Params().text(device));
        for (const auto& op : b.longLived) {
            Params p;
            p.text(op.deviceId).text(op.userId).text(op.operationId).number(op.position).real(op.created);
            p.text(op.request);
            // No reply is stored as NULL, which readRows turns back into nullopt.
            if (op.reply) {
                p.text(*op.reply);
            } else {
                p.null();
            }
            exec(
                "INSERT INTO long_lived(device, user_name, id, position, created, request, reply) "
                "VALUES($1,$2,$3,$4,$5,$6,$7) ON CONFLICT(device, id) DO UPDATE SET user_name = EXCLUDED.user_name, "
                "position = EXCLUDED.position, created = EXCLUDED.created, request = EXCLUDED.request, "
                "reply = EXCLUDED.reply",
                p);
        }
    }

    // --- listening ---------------------------------------------------------------

    void startListening() {
        // Non-blocking and close-on-exec; written once by stopListening to end the thread's poll.
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) throw StorageError("cannot make an event descriptor");
        stopping = false;
        // The first LISTEN is in place before the server serves: no notice of
        // a change made after it is missed.
        PGconn* first = pg::connect(conninfo);
        if (PQstatus(first) == CONNECTION_OK) {
            PGresult* r = PQexec(first, (std::string("LISTEN ") + kChannel).c_str());
            // On failure the thread starts with no connection and makes its own attempts, one a
            // second.
            if (PQresultStatus(r) != PGRES_COMMAND_OK) {
                PQfinish(first);
                first = nullptr;
            }
            PQclear(r);
        } else {
            PQfinish(first);
            first = nullptr;
        }
        // The thread takes over the first connection and finishes it when it ends.
        listener = std::thread([this, first] { listen(first); });
    }

    void stopListening() {
        // Nothing to do when no listener runs.
        if (!listener.joinable()) return;
        // Set before the wake-up so the woken thread sees it when waitFor returns.
        stopping = true;
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
        listener.join();
        ::close(wake);
        wake = -1;
    }

    // Waits for the wake descriptor (stop) or the connection's socket, up to
    // `ms` (-1: no limit); false when stopping.
    bool waitFor(int socket, int ms) {
        pollfd fds[2] = {{wake, POLLIN, 0}, {socket, POLLIN, 0}};
        ::poll(fds, socket >= 0 ? 2 : 1, ms);
        return !stopping;
    }

    void deliver(const StorageNotice& notice) {
        // The watcher runs under watchMutex, so watch() cannot swap or clear it mid-call; a
        // watcher must therefore not call watch() itself.
        std::lock_guard lock(watchMutex);
        if (watcher) watcher(notice);
    }

    // Runs on the listener thread until stopping, reconnecting whenever the connection is missing
    // or broken.
    void listen(PGconn* listening) {
        while (!stopping) {
            if (!listening) {
                listening = pg::connect(conninfo);
                bool ok = PQstatus(listening) == CONNECTION_OK;
                if (ok) {
                    PGresult* r = PQexec(listening, (std::string("LISTEN ") + kChannel).c_str());
                    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
                    PQclear(r);
                }
                if (!ok) {
                    PQfinish(listening);
                    listening = nullptr;
                    // One second between attempts; a stop during the wait ends the loop.
                    if (!waitFor(-1, 1000)) break;
                    continue;
                }
                // Listening again: what changed while nobody listened is unknown.
                deliver(StorageNotice{});
            }
            // Blocks until the socket has data or a stop is signalled.
            if (!waitFor(PQsocket(listening), -1)) break;
            // A lost connection is finished and remade on the next pass, which then sends the
            // empty notice.
            if (!PQconsumeInput(listening) || PQstatus(listening) != CONNECTION_OK) {
                PQfinish(listening);
                listening = nullptr;
                continue;
            }
            // Drains every notice that arrived with this read.
            while (PGnotify* n = PQnotifies(listening)) {
                // Parses without exceptions; a malformed payload gives a discarded value, skipped
                // by the object check.
                nlohmann::json j = nlohmann::json::parse(n->extra, nullptr, false);
                PQfreemem(n);
                // This daemon's own notices come back on the channel and are skipped by origin.
                if (!j.is_object() || j.value("origin", "") == origin) continue;
                StorageNotice notice;
                notice.user = j.value("user", "");
                notice.writer = j.value("writer", "");
                // Missing fields default to empty text, version 0 and changed false, as in the
                // oversized-notice payload.
                notice.version = j.value("version", std::uint64_t{0});
                notice.changed = j.value("changed", false);
                deliver(notice);
            }
        }
        if (listening) PQfinish(listening);
    }
};

bool PostgresStorage::isDatabaseURI(const std::string& text) {
    // Only the two URI prefixes count; anything else is not taken as a PostgreSQL address.
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

PostgresStorage::PostgresStorage(const std::string& conninfo) : impl_(std::make_unique<Impl>(conninfo)) {
    // Connects before anything else, so failing to connect is not rewrapped by the catch below.
    impl_->db.ensureConnected();
    try {
        // Daemons starting together make the tables one after the other.
        impl_->exec("BEGIN");
        // Transaction-level advisory lock, released at COMMIT, so concurrent daemons create the
        // schema one at a time.
        impl_->exec("SELECT pg_advisory_xact_lock(7461546)");
        for (const char* sql : kSchema) impl_->exec(sql);
        // Epochs start somewhere new for each database, as the SQLite file's do.
        std::string start = std::to_string((std::random_device{}() % 1000000) * 1000 + 1);
        impl_->exec(("CREATE SEQUENCE IF NOT EXISTS epochs START WITH " + start).c_str());
        auto stored = impl_->exec("SELECT value FROM meta WHERE key = 'schema'");
        if (stored->rows() && std::stoi(stored->text(0, 0)) > kSchemaVersion)
            throw StorageError("made by a newer vexil-cloud-daemon (schema " + stored->text(0, 0) + ")");
        // The stored schema number is raised to this version when it is lower or absent.
        impl_->exec("INSERT INTO meta(key, value) VALUES('schema', $1) ON CONFLICT(key) DO UPDATE SET value = $1",
                    Params().text(std::to_string(kSchemaVersion)));
        // DO NOTHING keeps the first daemon's server id for all later daemons.
        impl_->exec("INSERT INTO meta(key, value) VALUES('serverId', $1) ON CONFLICT(key) DO NOTHING",
                    Params().text(randomHex()));
        impl_->exec("COMMIT");
    } catch (const StorageError& e) {
        // Storage errors are rethrown naming the database.
        throw StorageError("cannot use " + describe() + ": " + e.what());
    }
}

PostgresStorage::~PostgresStorage() = default;

// Read from the live connection; without one, or with no database name, it falls back to a general
// description.
std::string PostgresStorage::describe() const {
    PGconn* c = impl_->db.raw();
    if (!c || !PQdb(c)) return "a PostgreSQL database";
    std::string host = PQhost(c) ? PQhost(c) : "";
    return "the PostgreSQL database " + std::string(PQdb(c)) + (host.empty() ? "" : " on " + host);
}

StorageSnapshot PostgresStorage::load() {
    std::lock_guard lock(impl_->mutex);
    StorageSnapshot s;
    try {
        // One consistent picture of every user, with their change numbers.
        impl_->db.begin("ISOLATION LEVEL REPEATABLE READ READ ONLY");
        auto meta = impl_->exec("SELECT value FROM meta WHERE key = 'serverId'");
        // Only the server id comes from the database; the other two fields stay zero.
        if (meta->rows()) s.meta = rows::Meta{meta->text(0, 0), 0, 0};
        impl_->readRows(s, nullptr);
        impl_->db.commit();
    } catch (const StorageError&) {
        impl_->db.rollback();
        throw;
    }
    return s;
}

// Writes go only through lockUser and commitUser.
void PostgresStorage::commit(const StorageBatch&) { throw StorageError("a PostgreSQL database is written per user"); }

std::uint64_t PostgresStorage::userVersion(const std::string& user) {
    std::lock_guard lock(impl_->mutex);
    auto r = impl_->db.repeatable("SELECT version FROM user_versions WHERE user_name = $1", Params().text(user));
    // 0 for a user with no version row.
    return r->rows() ? r->number(0, 0) : 0;
}

// Opens the transaction that loadUser and commitUser require and holds the user's row lock until
// commitUser or abandonUser; on success the transaction is left open. Returns the user's version,
// 0 for a new user.
std::uint64_t PostgresStorage::lockUser(const std::string& user) {
    std::lock_guard lock(impl_->mutex);
    // Drops any transaction left open on this connection, so a new lock never joins an earlier
    // one.
    impl_->db.rollback();
    impl_->db.begin();
    try {
        const char* select = "SELECT version FROM user_versions WHERE user_name = $1 FOR UPDATE";
        auto r = impl_->exec(select, Params().text(user));
        if (r->rows()) return r->number(0, 0);
        // A first-time user gets a version row; ON CONFLICT covers another daemon inserting it at
        // the same moment, and the repeated SELECT then waits for that daemon's lock.
        impl_->exec("INSERT INTO user_versions(user_name, version) VALUES($1, 0) ON CONFLICT DO NOTHING",
                    Params().text(user));
        r = impl_->exec(select, Params().text(user));
        if (!r->rows()) throw StorageError("the user's row cannot be locked");
        return r->number(0, 0);
    } catch (const StorageError&) {
        // Rolling back also releases the row lock.
        impl_->db.rollback();
        throw;
    }
}

StorageSnapshot PostgresStorage::loadUser(const std::string& user) {
    std::lock_guard lock(impl_->mutex);
    // Must follow lockUser; reading inside its transaction shows the user's rows as of the lock.
    if (!impl_->db.inTransaction()) throw StorageError("no user is locked");
    StorageSnapshot s;
    try {
        auto meta = impl_->exec("SELECT value FROM meta WHERE key = 'serverId'");
        if (meta->rows()) s.meta = rows::Meta{meta->text(0, 0), 0, 0};
        impl_->readRows(s, &user);
    } catch (const StorageError&) {
        impl_->db.rollback();
        throw;
    }
    return s;
}

std::uint64_t PostgresStorage::commitUser(const StorageBatch& batch, const StorageNotice& notice) {
    std::lock_guard lock(impl_->mutex);
    // Must follow lockUser; both paths end the transaction and release the user's row lock.
    if (!impl_->db.inTransaction()) throw StorageError("no user is locked");
    try {
        std::uint64_t version = 0;
        // An empty batch writes nothing, sends no notice and returns the current version
        // unchanged.
        if (!batch.empty()) {
            impl_->writeRows(batch);
            auto r =
                impl_->exec("UPDATE user_versions SET version = version + 1 WHERE user_name = $1 RETURNING version",
                            Params().text(notice.user));
            if (!r->rows()) throw StorageError("the user's row is missing");
            version = r->number(0, 0);
            nlohmann::json payload{{"origin", impl_->origin},
                                   {"user", notice.user},
                                   {"writer", notice.writer},
                                   {"version", version},
                                   {"changed", notice.changed}};
            // Invalid UTF-8 in names becomes replacement characters instead of throwing.
            std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            // Names too long for a notice: the others look at every user.
            if (text.size() > kMaxNoticeBytes)
                text = nlohmann::json{{"origin", impl_->origin}, {"user", ""}, {"changed", true}}.dump();
            // PostgreSQL delivers the notice only when the transaction commits, so listeners never
            // hear of a rolled-back batch.
            impl_->exec("SELECT pg_notify($1, $2)", Params().text(kChannel).text(text));
        } else {
            auto r = impl_->exec("SELECT version FROM user_versions WHERE user_name = $1", Params().text(notice.user));
            if (r->rows()) version = r->number(0, 0);
        }
        impl_->db.commit();
        return version;
    } catch (const StorageError&) {
        impl_->db.rollback();
        throw;
    }
}

// Ends the open transaction, releasing the user's row lock without writing.
void PostgresStorage::abandonUser() {
    std::lock_guard lock(impl_->mutex);
    impl_->db.rollback();
}

// Drawn from the shared sequence, so daemons on one database never hand out the same epoch.
std::uint64_t PostgresStorage::newEpoch() {
    std::lock_guard lock(impl_->mutex);
    impl_->db.ensureConnected();
    return impl_->exec("SELECT nextval('epochs')")->number(0, 0);
}

std::uint64_t PostgresStorage::newTag() {
    std::lock_guard lock(impl_->mutex);
    // When the block is used up, one nextval reserves the next 64 tags: a value of 3 gives tags
    // 192 to 255. The sequence starts at 1, so the first tag handed out is 64.
    if (impl_->tagNext == impl_->tagEnd) {
        impl_->db.ensureConnected();
        std::uint64_t block = impl_->exec("SELECT nextval('tags')")->number(0, 0);
        impl_->tagNext = block * kTagBlock;
        impl_->tagEnd = impl_->tagNext + kTagBlock;
    }
    return impl_->tagNext++;
}

void PostgresStorage::watch(Watcher watcher) {
    // An empty watcher stops the listener first, then clears the callback, so no notice is
    // delivered after this returns.
    if (!watcher) {
        impl_->stopListening();
        std::lock_guard lock(impl_->watchMutex);
        impl_->watcher = nullptr;
        return;
    }
    {
        std::lock_guard lock(impl_->watchMutex);
        impl_->watcher = std::move(watcher);
    }
    // Replacing a watcher keeps the running thread; a thread is started only when none runs.
    if (!impl_->listener.joinable()) impl_->startListening();
}

}  // namespace CloudKit
