/*
 * Keeps the cloud server's rows (users, zones, deleted zones, records, commits, long-lived
 * operations) in a PostgreSQL database that several daemons share. A write goes through
 * PgUserTransaction: it locks the user's row in user_versions, raises its version by one, stamps
 * every row it writes with that number and sends pg_notify in the same transaction. Each daemon's
 * listener thread turns the other daemons' notices into StorageNotice values for its watcher,
 * which can then read only the rows whose version is past its picture. Connections come from a
 * small pool as leases, and change tags come from a shared sequence in blocks.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "CloudServer/Postgres.h"
#include "CloudServer/Storage.h"

namespace CloudKit {

namespace {

// 2: rows carry the user's change number they were written at.
constexpr int kSchemaVersion = 2;
// commit notifies on this channel and listen LISTENs on it, so daemons that share a database meet
// only through this name.
constexpr const char* kChannel = "vexil_changes";
// Change tags are taken from the tags sequence in blocks of this many: one
// round trip per block, and no two daemons ever hand out the same tag.
constexpr std::uint64_t kTagBlock = 64;
// Blocks taken in one round trip when the daemon's run out.
constexpr int kTagBlocksAtOnce = 16;
// A NOTIFY payload must stay under 8000 bytes.
constexpr std::size_t kMaxNoticeBytes = 7000;
// Rows per INSERT: one statement per table and request (a modify holds at
// most 400 records), well below libpq's 65535 parameters.
constexpr std::size_t kRowsPerStatement = 1000;
// Connections kept open between requests (more are opened while needed).
constexpr std::size_t kIdleConnections = 8;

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
    // Schema 2: each row keeps the user's change number it was written at
    // (`created`: the number that made the zone), and the user's row the
    // number at which any of its long-lived operations last changed, so a
    // daemon reads only what changed since its picture. Rows of schema 1
    // have 0: a daemon has them from its first full read.
    "ALTER TABLE users ADD COLUMN IF NOT EXISTS version BIGINT NOT NULL DEFAULT 0",
    "ALTER TABLE zones ADD COLUMN IF NOT EXISTS version BIGINT NOT NULL DEFAULT 0",
    "ALTER TABLE zones ADD COLUMN IF NOT EXISTS created BIGINT NOT NULL DEFAULT 0",
    "ALTER TABLE deleted_zones ADD COLUMN IF NOT EXISTS version BIGINT NOT NULL DEFAULT 0",
    "ALTER TABLE records ADD COLUMN IF NOT EXISTS version BIGINT NOT NULL DEFAULT 0",
    "CREATE INDEX IF NOT EXISTS records_by_version ON records(user_name, version)",
    "ALTER TABLE commits ADD COLUMN IF NOT EXISTS version BIGINT NOT NULL DEFAULT 0",
    "ALTER TABLE user_versions ADD COLUMN IF NOT EXISTS long_lived_at BIGINT NOT NULL DEFAULT 0",
};

using pg::Params;
using pg::Result;

// Sixteen lowercase hex digits of one 64-bit draw, from a generator seeded with two random_device
// words; used as this daemon's notice origin and as a new database's serverId.
std::string randomHex() {
    std::random_device rd;
    std::mt19937_64 gen((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    char id[24];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(gen()));
    return id;
}

// One INSERT of many rows: `head` names the table and columns, `tail` says
// what a conflict does; `fill` adds row i's `columns` parameters.
template <typename Fill>
void insertRows(pg::Connection& db, const std::string& head, const std::string& tail, std::size_t count, int columns,
                Fill fill) {
    // Rows go in chunks of kRowsPerStatement, each chunk its own statement with placeholders
    // numbered from $1 again: 2500 records of 8 columns make statements of 1000, 1000 and 500
    // rows, the first using $1 to $8000. A count of 0 sends nothing.
    for (std::size_t first = 0; first < count; first += kRowsPerStatement) {
        const std::size_t last = std::min(count, first + kRowsPerStatement);
        std::string sql = head + " VALUES";
        Params p;
        int n = 0;
        for (std::size_t i = first; i < last; ++i) {
            sql += i == first ? "(" : ",(";
            // For 2 rows of 3 columns the text grows to VALUES($1,$2,$3),($4,$5,$6); fill must add
            // exactly `columns` parameters per row, in column order.
            for (int c = 0; c < columns; ++c) sql += (c ? ",$" : "$") + std::to_string(++n);
            sql += ")";
            fill(p, i);
        }
        sql += " " + tail;
        db.exec(sql.c_str(), p);
    }
}

// Reads the rows of every user (none) or of one, all of them (since 0) or
// those written after a change number.
void readRows(pg::Connection& db, StorageSnapshot& s, const std::string* user, std::uint64_t since) {
    // `only` holds $1 = user and $2 = since, matching the placeholders of the statement that
    // `where` picks; with no user, the unfiltered statements take no parameter.
    Params only;
    if (user) only.text(*user);
    if (since) only.number(since);
    // Picks per table: no user gives every row; a user with since 0 gives all of that user's rows;
    // a user with since above 0 gives only rows whose version is above since, that is rows written
    // by a later commit.
    auto where = [&](const char* all, const char* one, const char* changed) {
        return !user ? all : since ? changed : one;
    };
    {
        auto r = db.exec(where("SELECT user_name, identity, epoch, seq, subscriptions FROM users",
                               "SELECT user_name, identity, epoch, seq, subscriptions FROM users WHERE user_name = $1",
                               "SELECT user_name, identity, epoch, seq, subscriptions FROM users "
                               "WHERE user_name = $1 AND version > $2"),
                         only);
        for (int i = 0; i < r->rows(); ++i)
            s.users.push_back({r->text(i, 0), r->text(i, 1), r->number(i, 2), r->number(i, 3), r->text(i, 4)});
    }
    {
        auto r =
            db.exec(where("SELECT user_name, zone, epoch, seq, changed_at, created FROM zones",
                          "SELECT user_name, zone, epoch, seq, changed_at, created FROM zones WHERE user_name = $1",
                          "SELECT user_name, zone, epoch, seq, changed_at, created FROM zones "
                          "WHERE user_name = $1 AND version > $2"),
                    only);
        for (int i = 0; i < r->rows(); ++i)
            s.zones.push_back(
                {r->text(i, 0), r->text(i, 1), r->number(i, 2), r->number(i, 3), r->number(i, 4), r->number(i, 5)});
    }
    {
        auto r = db.exec(where("SELECT user_name, zone, seq FROM deleted_zones",
                               "SELECT user_name, zone, seq FROM deleted_zones WHERE user_name = $1",
                               "SELECT user_name, zone, seq FROM deleted_zones WHERE user_name = $1 AND version > $2"),
                         only);
        for (int i = 0; i < r->rows(); ++i) s.deletedZones.push_back({r->text(i, 0), r->text(i, 1), r->number(i, 2)});
    }
    {
        // Records come sorted by zone and then seq, so each zone's records are in change order.
        auto r = db.exec(where("SELECT user_name, zone, name, seq, deleted, type, body FROM records "
                               "ORDER BY user_name, zone, seq",
                               "SELECT user_name, zone, name, seq, deleted, type, body FROM records "
                               "WHERE user_name = $1 ORDER BY zone, seq",
                               "SELECT user_name, zone, name, seq, deleted, type, body FROM records "
                               "WHERE user_name = $1 AND version > $2 ORDER BY zone, seq"),
                         only);
        // The boolean arrives in PostgreSQL's text form, "t" or "f".
        for (int i = 0; i < r->rows(); ++i)
            s.records.push_back({r->text(i, 0), r->text(i, 1), r->text(i, 2), r->number(i, 3), r->text(i, 4) == "t",
                                 r->text(i, 5), r->text(i, 6)});
    }
    {
        auto r =
            db.exec(where("SELECT user_name, zone, first_seq, id FROM commits",
                          "SELECT user_name, zone, first_seq, id FROM commits WHERE user_name = $1",
                          "SELECT user_name, zone, first_seq, id FROM commits WHERE user_name = $1 AND version > $2"),
                    only);
        for (int i = 0; i < r->rows(); ++i)
            s.commits.push_back({r->text(i, 0), r->text(i, 1), r->number(i, 2), r->number(i, 3)});
    }
    // Long-lived operations have no version column: they are read in full, and only when
    // longLivedChanged is set on the snapshot (rows() sets it from the user's long_lived_at).
    if (s.longLivedChanged) {
        Params byUser;
        if (user) byUser.text(*user);
        auto r = db.exec(user ? "SELECT device, user_name, id, position, created, request, reply FROM long_lived "
                                "WHERE user_name = $1 ORDER BY position"
                              : "SELECT device, user_name, id, position, created, request, reply FROM long_lived "
                                "ORDER BY position",
                         byUser);
        for (int i = 0; i < r->rows(); ++i) {
            rows::LongLived op{r->text(i, 0), r->text(i, 1), r->text(i, 2), r->number(i, 3),
                               r->real(i, 4), r->text(i, 5), std::nullopt};
            // A NULL reply column leaves reply as nullopt.
            if (!r->null(i, 6)) op.reply = r->text(i, 6);
            s.longLived.push_back(std::move(op));
        }
    }
}

// A batch's rows, each marked with the user's change number `version`.
void writeRows(pg::Connection& db, const StorageBatch& b, std::uint64_t version) {
    // Every row written gets `v` in its version column, so readRows with a lower since finds it;
    // long_lived rows have no such column and are marked through long_lived_at in commit instead.
    const std::string v = std::to_string(version);
    for (const auto& u : b.users)
        db.exec(
            "INSERT INTO users(user_name, identity, epoch, seq, subscriptions, version) VALUES($1,$2,$3,$4,$5,$6) "
            "ON CONFLICT(user_name) DO UPDATE SET identity = EXCLUDED.identity, epoch = EXCLUDED.epoch, "
            "seq = EXCLUDED.seq, subscriptions = EXCLUDED.subscriptions, version = EXCLUDED.version",
            Params().text(u.userId).text(u.identity).number(u.epoch).number(u.seq).text(u.subscriptions).text(v));
    // Dropping a zone removes its zone row, records and commits before the batch's zones are
    // inserted, so a zone dropped and made again in one batch comes back with only the new rows.
    for (const auto& [user, zone] : b.droppedZones) {
        db.exec("DELETE FROM zones WHERE user_name = $1 AND zone = $2", Params().text(user).text(zone));
        db.exec("DELETE FROM records WHERE user_name = $1 AND zone = $2", Params().text(user).text(zone));
        db.exec("DELETE FROM commits WHERE user_name = $1 AND zone = $2", Params().text(user).text(zone));
    }
    // A zone made again after it was dropped gets a new `created`.
    insertRows(db, "INSERT INTO zones(user_name, zone, epoch, seq, changed_at, version, created)",
               "ON CONFLICT(user_name, zone) DO UPDATE SET epoch = EXCLUDED.epoch, seq = EXCLUDED.seq, "
               "changed_at = EXCLUDED.changed_at, version = EXCLUDED.version",
               b.zones.size(), 7, [&](Params& p, std::size_t i) {
                   const auto& z = b.zones[i];
                   // `v` goes in twice, as version and as created; the conflict update leaves
                   // created alone, so only a newly inserted zone row takes this change number as
                   // created.
                   p.text(z.userId).text(z.zoneName).number(z.epoch).number(z.seq).number(z.changedAt).text(v).text(v);
               });
    insertRows(db, "INSERT INTO deleted_zones(user_name, zone, seq, version)",
               "ON CONFLICT(user_name, zone) DO UPDATE SET seq = EXCLUDED.seq, version = EXCLUDED.version",
               b.deletedZones.size(), 4, [&](Params& p, std::size_t i) {
                   const auto& z = b.deletedZones[i];
                   p.text(z.userId).text(z.zoneName).number(z.seq).text(v);
               });
    // Runs after the deleted_zones insert, so a zone both deleted and revived in one batch ends up
    // with no deleted_zones row.
    for (const auto& [user, zone] : b.revivedZones)
        db.exec("DELETE FROM deleted_zones WHERE user_name = $1 AND zone = $2", Params().text(user).text(zone));
    insertRows(
        db, "INSERT INTO records(user_name, zone, name, seq, deleted, type, body, version)",
        "ON CONFLICT(user_name, zone, name) DO UPDATE SET seq = EXCLUDED.seq, deleted = EXCLUDED.deleted, "
        "type = EXCLUDED.type, body = EXCLUDED.body, version = EXCLUDED.version",
        b.records.size(), 8, [&](Params& p, std::size_t i) {
            const auto& r = b.records[i];
            p.text(r.userId).text(r.zoneName).text(r.recordName).number(r.seq).flag(r.deleted).text(r.recordType);
            // A deleted record keeps its row with a NULL body; the upsert also clears any body
            // left from before.
            if (r.deleted) {
                p.null();
            } else {
                p.text(r.body);
            }
            p.text(v);
        });
    insertRows(db, "INSERT INTO commits(user_name, zone, first_seq, id, version)",
               "ON CONFLICT(user_name, zone, first_seq) DO UPDATE SET id = EXCLUDED.id, version = EXCLUDED.version",
               b.commits.size(), 5, [&](Params& p, std::size_t i) {
                   const auto& c = b.commits[i];
                   p.text(c.userId).text(c.zoneName).number(c.first).number(c.id).text(v);
               });
    // A rewritten device loses all its stored operations first, so operations missing from the
    // batch are gone; the insert below then adds the batch's ones.
    for (const auto& device : b.devicesRewritten)
        db.exec("DELETE FROM long_lived WHERE device = $1", Params().text(device));
    insertRows(db, "INSERT INTO long_lived(device, user_name, id, position, created, request, reply)",
               "ON CONFLICT(device, id) DO UPDATE SET user_name = EXCLUDED.user_name, "
               "position = EXCLUDED.position, created = EXCLUDED.created, request = EXCLUDED.request, "
               "reply = EXCLUDED.reply",
               b.longLived.size(), 7, [&](Params& p, std::size_t i) {
                   const auto& op = b.longLived[i];
                   p.text(op.deviceId).text(op.userId).text(op.operationId).number(op.position).real(op.created);
                   p.text(op.request);
                   if (op.reply) {
                       p.text(*op.reply);
                   } else {
                       p.null();
                   }
               });
}

}  // namespace

// Shared state of one PostgresStorage: the connection pool, the tag blocks and the listener, each
// guarded by its own mutex.
struct PostgresStorage::Impl {
    std::string conninfo;
    std::string description = "a PostgreSQL database";
    std::string origin = randomHex();  // this daemon's notices come back to it: skipped

    // Connections for requests: each transaction has one to itself.
    std::mutex poolMutex;
    std::vector<std::unique_ptr<pg::Connection>> idle;

    std::mutex tagMutex;
    // Sequence values fetched but not yet used, kept in reverse so back() is the next one;
    // tagNext..tagEnd is the block being handed out, and the block is used up when the two are
    // equal.
    std::vector<std::uint64_t> tagBlocks;  // taken, not begun
    std::uint64_t tagNext = 0, tagEnd = 0;

    // The listening connection and its thread.
    std::mutex watchMutex;
    Watcher watcher;
    // Runs listen() while joinable; watch and stopListening use joinable to tell whether a
    // listener runs.
    std::thread listener;
    // The eventfd that stopListening writes to in order to break the listener's poll; -1 while no
    // listener runs.
    int wake = -1;
    // Set by stopListening and read by the listener thread between waits.
    std::atomic<bool> stopping{false};

    explicit Impl(const std::string& info) : conninfo(info) {}
    ~Impl() { stopListening(); }

    // A connection of the pool for as long as it lives; given back idle.
    class Lease {
    public:
        // Takes the most recently returned idle connection or, when the pool is empty, a new one
        // that is not yet connected; the pool lock is held only for the pop.
        explicit Lease(Impl& impl) : impl_(impl) {
            {
                std::lock_guard lock(impl_.poolMutex);
                if (!impl_.idle.empty()) {
                    conn_ = std::move(impl_.idle.back());
                    impl_.idle.pop_back();
                }
            }
            if (!conn_) conn_ = std::make_unique<pg::Connection>(impl_.conninfo);
        }
        ~Lease() {
            // Rolls back whatever transaction the holder left open, so a connection never returns
            // to the pool mid-transaction; beyond kIdleConnections it is dropped, and its
            // destructor closes it.
            conn_->rollback();
            // A connection found broken is opened again by its next user.
            std::lock_guard lock(impl_.poolMutex);
            if (impl_.idle.size() < kIdleConnections) impl_.idle.push_back(std::move(conn_));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        pg::Connection& operator*() { return *conn_; }
        pg::Connection* operator->() { return conn_.get(); }

    private:
        Impl& impl_;
        std::unique_ptr<pg::Connection> conn_;
    };

    // --- listening ---------------------------------------------------------------

    void startListening() {
        // Called only when no listener runs (watch checks joinable). A failed first connection or
        // LISTEN is not an error: the thread starts without a connection and keeps trying.
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) throw StorageError("cannot make an event descriptor");
        // Reset so that a listener started again after stopListening keeps running.
        stopping = false;
        // The first LISTEN is in place before the server serves: no notice of
        // a change made after it is missed.
        PGconn* first = pg::connect(conninfo);
        if (PQstatus(first) == CONNECTION_OK) {
            PGresult* r = PQexec(first, (std::string("LISTEN ") + kChannel).c_str());
            if (PQresultStatus(r) != PGRES_COMMAND_OK) {
                PQfinish(first);
                first = nullptr;
            }
            PQclear(r);
        } else {
            PQfinish(first);
            first = nullptr;
        }
        // From here the thread owns `first` and closes it when it stops.
        listener = std::thread([this, first] { listen(first); });
    }

    // Does nothing when no thread runs; stopping is set before the write, so the woken listener
    // sees it, and join waits until it has closed its connection.
    void stopListening() {
        if (!listener.joinable()) return;
        stopping = true;
        std::uint64_t one = 1;
        // Adding 1 to the eventfd counter makes it readable, which wakes a poll that may be
        // waiting without limit.
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
        listener.join();
        ::close(wake);
        wake = -1;
    }

    // Waits for the wake descriptor (stop) or the connection's socket, up to
    // `ms` (-1: no limit); false when stopping.
    bool waitFor(int socket, int ms) {
        // With socket -1 only the wake descriptor is polled, so the call is a sleep of `ms` that a
        // stop cuts short, as used after a failed connect.
        pollfd fds[2] = {{wake, POLLIN, 0}, {socket, POLLIN, 0}};
        ::poll(fds, socket >= 0 ? 2 : 1, ms);
        return !stopping;
    }

    void deliver(const StorageNotice& notice) {
        // The watcher runs on the listener thread under watchMutex, so a watch() call that
        // replaces it waits for any delivery in progress.
        std::lock_guard lock(watchMutex);
        if (watcher) watcher(notice);
    }

    void listen(PGconn* listening) {
        // Until stopped: connects and LISTENs (retrying each second), then waits on the socket and
        // delivers each notice that is a JSON object from another daemon.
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
                    // Waits a second before the next attempt; a stop during the wait ends the
                    // loop.
                    if (!waitFor(-1, 1000)) break;
                    continue;
                }
                // Listening again: what changed while nobody listened is unknown.
                deliver(StorageNotice{});
            }
            if (!waitFor(PQsocket(listening), -1)) break;
            // A closed or broken socket drops the connection; the next pass connects again and
            // delivers the empty notice.
            if (!PQconsumeInput(listening) || PQstatus(listening) != CONNECTION_OK) {
                PQfinish(listening);
                listening = nullptr;
                continue;
            }
            while (PGnotify* n = PQnotifies(listening)) {
                // A parse failure gives a discarded value instead of an exception and is skipped
                // like any non-object, as are notices carrying this daemon's origin; missing
                // fields take the defaults, so the shortened payload from commit arrives with
                // version 0, writer "" and changed true.
                nlohmann::json j = nlohmann::json::parse(n->extra, nullptr, false);
                PQfreemem(n);
                if (!j.is_object() || j.value("origin", "") == origin) continue;
                StorageNotice notice;
                notice.user = j.value("user", "");
                notice.writer = j.value("writer", "");
                notice.version = j.value("version", std::uint64_t{0});
                notice.changed = j.value("changed", false);
                deliver(notice);
            }
        }
        if (listening) PQfinish(listening);
    }
};

bool PostgresStorage::isDatabaseURI(const std::string& text) {
    // rfind starting at position 0 can match only there, so this is a starts-with test for either
    // scheme.
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

PostgresStorage::PostgresStorage(const std::string& conninfo) : impl_(std::make_unique<Impl>(conninfo)) {
    // Connects at once, so an unusable connection text fails here; the description names the
    // database and, when libpq reports one, its host.
    Impl::Lease db(*impl_);
    db->ensureConnected();
    if (PGconn* c = db->raw(); c && PQdb(c)) {
        std::string host = PQhost(c) ? PQhost(c) : "";
        impl_->description = "the PostgreSQL database " + std::string(PQdb(c)) + (host.empty() ? "" : " on " + host);
    }
    try {
        // Daemons starting together make the tables one after the other.
        db->begin();
        // The transaction-scoped advisory lock, with the same number the accounts store takes, is
        // released by the commit; a second daemon waits here until the first has made the tables.
        db->exec("SELECT pg_advisory_xact_lock(7461546)");
        for (const char* sql : kSchema) db->exec(sql);
        // Epochs start somewhere new for each database, as the SQLite file's do.
        std::string start = std::to_string((std::random_device{}() % 1000000) * 1000 + 1);
        db->exec(("CREATE SEQUENCE IF NOT EXISTS epochs START WITH " + start).c_str());
        auto stored = db->exec("SELECT value FROM meta WHERE key = 'schema'");
        // A stored schema above kSchemaVersion stops this daemon; an equal or lower one is
        // overwritten, after the ALTERs above have added the schema 2 columns.
        if (stored->rows() && std::stoi(stored->text(0, 0)) > kSchemaVersion)
            throw StorageError("made by a newer vexil-cloud-daemon (schema " + stored->text(0, 0) + ")");
        db->exec("INSERT INTO meta(key, value) VALUES('schema', $1) ON CONFLICT(key) DO UPDATE SET value = $1",
                 Params().text(std::to_string(kSchemaVersion)));
        // DO NOTHING keeps the serverId of the daemon that first made the database.
        db->exec("INSERT INTO meta(key, value) VALUES('serverId', $1) ON CONFLICT(key) DO NOTHING",
                 Params().text(randomHex()));
        db->commit();
    } catch (const StorageError& e) {
        // Any StorageError during setup is rethrown with the database's description; the lease's
        // end rolls back the open transaction.
        throw StorageError("cannot use " + describe() + ": " + e.what());
    }
}

PostgresStorage::~PostgresStorage() = default;

std::string PostgresStorage::describe() const { return impl_->description; }

StorageSnapshot PostgresStorage::load() {
    Impl::Lease db(*impl_);
    StorageSnapshot s;
    // One consistent picture of every user, with their change numbers.
    db->begin("ISOLATION LEVEL REPEATABLE READ READ ONLY");
    auto meta = db->exec("SELECT value FROM meta WHERE key = 'serverId'");
    // Only the server id comes from the database; the two other Meta fields are set to 0 here.
    if (meta->rows()) s.meta = rows::Meta{meta->text(0, 0), 0, 0};
    readRows(*db, s, nullptr, 0);
    // Users without a user_versions row are absent from s.versions.
    auto r = db->exec("SELECT user_name, version FROM user_versions");
    for (int i = 0; i < r->rows(); ++i) s.versions[r->text(i, 0)] = r->number(i, 1);
    db->commit();
    return s;
}

// Whole-store batches are refused; writes go through lockUser's per-user transactions instead.
void PostgresStorage::commit(const StorageBatch&) { throw StorageError("a PostgreSQL database is written per user"); }

std::uint64_t PostgresStorage::userVersion(const std::string& user) {
    Impl::Lease db(*impl_);
    auto r = db->repeatable("SELECT version FROM user_versions WHERE user_name = $1", Params().text(user));
    // 0 for a user with no row, the same number a new row starts at.
    return r->rows() ? r->number(0, 0) : 0;
}

namespace {

// A transaction of one user on a connection of the pool; rolled back unless
// committed when it ends (the lease's end).
template <typename Impl>
class PgUserTransaction : public UserTransaction {
public:
    PgUserTransaction(Impl& impl, std::string user, bool writes)
        : db_(impl), user_(std::move(user)), writes_(writes), origin_(impl.origin) {}

    // Begins it: locking the user's row (made when missing) or reading in one snapshot.
    void begin() {
        // A read takes a snapshot and no lock; a user with no row reads as version 0, and nothing
        // is created.
        if (!writes_) {
            db_->begin("ISOLATION LEVEL REPEATABLE READ READ ONLY");
            read(db_->exec("SELECT version, long_lived_at FROM user_versions WHERE user_name = $1",
                           Params().text(user_)));
            return;
        }
        db_->begin();
        const char* select = "SELECT version, long_lived_at FROM user_versions WHERE user_name = $1 FOR UPDATE";
        auto r = db_->exec(select, Params().text(user_));
        // On a user's first write the row is made (DO NOTHING if another daemon made it meanwhile)
        // and selected FOR UPDATE again, which then waits for that daemon's transaction.
        if (!r->rows()) {
            db_->exec("INSERT INTO user_versions(user_name, version) VALUES($1, 0) ON CONFLICT DO NOTHING",
                      Params().text(user_));
            r = db_->exec(select, Params().text(user_));
            if (!r->rows()) throw StorageError("the user's row cannot be locked");
        }
        read(std::move(r));
    }

    std::uint64_t version() const override { return version_; }

    StorageSnapshot rows(std::uint64_t since) override {
        StorageSnapshot s;
        s.since = since;
        // Example: since 5 with long_lived_at 7 reads the operations again, while long_lived_at 5
        // skips them; since 0 always reads them.
        s.longLivedChanged = since == 0 || longLivedAt_ > since;
        readRows(*db_, s, &user_, since);
        return s;
    }

    std::uint64_t commit(const StorageBatch& batch, const StorageNotice& notice) override {
        if (!writes_) throw StorageError("a read writes nothing");
        std::uint64_t version = version_;
        // An empty batch bumps nothing and notifies no one; the transaction still commits, and the
        // current version is returned.
        if (!batch.empty()) {
            // In SET, `version + 1` uses the old value both times: version 7 makes both version
            // and long_lived_at 8.
            auto r = db_->exec(batch.devicesRewritten.empty()
                                   ? "UPDATE user_versions SET version = version + 1 WHERE user_name = $1 "
                                     "RETURNING version"
                                   : "UPDATE user_versions SET version = version + 1, long_lived_at = version + 1 "
                                     "WHERE user_name = $1 RETURNING version",
                               Params().text(user_));
            if (!r->rows()) throw StorageError("the user's row is missing");
            version = r->number(0, 0);
            // Rows are stamped with the new number in the same transaction that raised it, so a
            // reader's snapshot sees both or neither.
            writeRows(*db_, batch, version);
            nlohmann::json payload{{"origin", origin_},
                                   {"user", notice.user},
                                   {"writer", notice.writer},
                                   {"version", version},
                                   {"changed", notice.changed}};
            // error_handler_t::replace turns invalid UTF-8 in names into replacement characters
            // instead of throwing.
            std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            // Names too long for a notice: the others look at every user.
            if (text.size() > kMaxNoticeBytes)
                text = nlohmann::json{{"origin", origin_}, {"user", ""}, {"changed", true}}.dump();
            // PostgreSQL delivers a pg_notify only when its transaction commits, and never on
            // rollback.
            db_->exec("SELECT pg_notify($1, $2)", Params().text(kChannel).text(text));
        }
        // Committing releases the user's row lock and sends the notice.
        db_->commit();
        return version;
    }

private:
    void read(std::unique_ptr<pg::Result> r) {
        // A missing row leaves both numbers at 0.
        if (!r->rows()) return;
        version_ = r->number(0, 0);
        longLivedAt_ = r->number(0, 1);
    }

    typename Impl::Lease db_;
    std::string user_;
    bool writes_;
    const std::string& origin_;
    std::uint64_t version_ = 0, longLivedAt_ = 0;
};

}  // namespace

std::unique_ptr<UserTransaction> PostgresStorage::lockUser(const std::string& user) {
    // Returns with the user's row locked until the transaction commits or is destroyed; if begin
    // throws, the lease's end rolls back.
    auto tx = std::make_unique<PgUserTransaction<Impl>>(*impl_, user, true);
    tx->begin();
    return tx;
}

std::unique_ptr<UserTransaction> PostgresStorage::readUser(const std::string& user) {
    auto tx = std::make_unique<PgUserTransaction<Impl>>(*impl_, user, false);
    tx->begin();
    return tx;
}

std::uint64_t PostgresStorage::newEpoch() {
    Impl::Lease db(*impl_);
    // Each call draws from the shared epochs sequence, so no two daemons hand out the same epoch.
    return db->repeatable("SELECT nextval('epochs')")->number(0, 0);
}

std::uint64_t PostgresStorage::newTag() {
    // Each sequence value n owns the tags n*64 to n*64+63, so daemons never overlap. One round
    // trip takes 16 values, e.g. 5 to 20, stored as 20 down to 5 so that 5 is used first: tags 320
    // to 383, then 384 onward from 6. The mutex is held through the round trip, so concurrent
    // callers wait for a single fetch.
    std::lock_guard lock(impl_->tagMutex);
    if (impl_->tagNext == impl_->tagEnd) {
        if (impl_->tagBlocks.empty()) {
            Impl::Lease db(*impl_);
            auto r =
                db->repeatable("SELECT nextval('tags') FROM generate_series(1, $1)", Params().number(kTagBlocksAtOnce));
            for (int i = r->rows() - 1; i >= 0; --i) impl_->tagBlocks.push_back(r->number(i, 0));
        }
        if (impl_->tagBlocks.empty()) throw StorageError("no change tags");
        impl_->tagNext = impl_->tagBlocks.back() * kTagBlock;
        impl_->tagBlocks.pop_back();
        impl_->tagEnd = impl_->tagNext + kTagBlock;
    }
    // Returns tagNext and then advances it; once it reaches tagEnd, the next call starts a new
    // block.
    return impl_->tagNext++;
}

void PostgresStorage::watch(Watcher watcher) {
    // An empty watcher stops the thread before clearing the watcher, so no delivery runs after the
    // call returns; a new watcher replaces the old under watchMutex and starts the listener only
    // when none runs.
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
    if (!impl_->listener.joinable()) impl_->startListening();
}

}  // namespace CloudKit
