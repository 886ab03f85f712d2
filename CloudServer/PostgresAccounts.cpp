/*
 * Keeps accounts in PostgreSQL: user names, pairing codes and paired devices, with codes and
 * tokens stored only as SHA-256 hashes. Each call borrows a connection from a small pool through
 * Impl::with, which turns database failures into AccountError and hands the connection back with
 * no transaction open. The constructor makes the tables under an advisory lock and records the
 * schema number; the other calls rely on those tables. Pairing spends a code and stores the
 * device's token hash in one statement, so a code pairs at most one device.
 */
#include <cstdlib>
#include <mutex>
#include <utility>

#include "CloudServer/Accounts.h"
#include "CloudServer/Postgres.h"
#include "CloudServer/Storage.h"

namespace CloudKit {

namespace {

// A stored number above this makes the constructor refuse the database; an equal or lower one is
// overwritten with this one.
constexpr int kAccountsSchemaVersion = 1;
// Connections kept for the next request; more are opened while more
// threads ask at once (the daemon's workers, an admin command).
constexpr std::size_t kIdleConnections = 8;

// Names apart from the colours' tables of the same database. Times are the
// database's: daemons on several machines agree on a code's expiry.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS account_users(name TEXT PRIMARY KEY, created TIMESTAMPTZ NOT NULL DEFAULT now())",
    "CREATE TABLE IF NOT EXISTS account_pairing_codes(code_hash TEXT PRIMARY KEY, "
    "user_name TEXT NOT NULL REFERENCES account_users(name), expires TIMESTAMPTZ NOT NULL)",
    "CREATE TABLE IF NOT EXISTS account_devices(user_name TEXT NOT NULL REFERENCES account_users(name), "
    "device TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE, paired TIMESTAMPTZ NOT NULL DEFAULT now(), "
    "PRIMARY KEY(user_name, device))",
};

using pg::Params;

}  // namespace

struct PostgresAccountStore::Impl {
    std::string conninfo;
    // Guards only `idle`; a connection taken out is used by one thread until it is given back.
    std::mutex mutex;
    std::vector<std::unique_ptr<pg::Connection>> idle;

    std::unique_ptr<pg::Connection> take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                auto c = std::move(idle.back());
                idle.pop_back();
                return c;
            }
        }
        // A new Connection opens nothing yet: the work's first begin or repeatable connects it,
        // outside the pool lock.
        return std::make_unique<pg::Connection>(conninfo);
    }
    void give(std::unique_ptr<pg::Connection> c) {
        // Ends any transaction that a throwing work left open; beyond kIdleConnections the
        // connection is dropped, and its destructor closes it.
        c->rollback();
        std::lock_guard lock(mutex);
        if (idle.size() < kIdleConnections) idle.push_back(std::move(c));
    }

    // Runs `work` on a connection of its own; the database's failures come
    // out as AccountError, and no transaction is left open.
    template <typename Work>
    auto with(Work work) -> decltype(work(std::declval<pg::Connection&>())) {
        auto c = take();
        try {
            auto result = work(*c);
            give(std::move(c));
            return result;
        } catch (const StorageError& e) {
            // The connection goes back before the throw in every path; an AccountError thrown by
            // the work itself falls to the last catch and passes through unchanged.
            give(std::move(c));
            throw AccountError(std::string("accounts: ") + e.what());
        } catch (...) {
            give(std::move(c));
            throw;
        }
    }
};

PostgresAccountStore::PostgresAccountStore(const std::string& conninfo) : impl_(std::make_unique<Impl>()) {
    impl_->conninfo = conninfo;
    // The lambda returns 0 only because with() needs a result type.
    impl_->with([](pg::Connection& db) {
        db.begin();
        // Daemons and admin commands starting together make the tables one
        // after the other (the colours' storage takes the same lock).
        db.exec("SELECT pg_advisory_xact_lock(7461546)");
        // IF NOT EXISTS lets every start run the whole list; an existing table is left as it is.
        for (const char* sql : kSchema) db.exec(sql);
        auto stored = db.exec("SELECT value FROM meta WHERE key = 'accountsSchema'");
        if (stored->rows() && std::atoi(stored->text(0, 0).c_str()) > kAccountsSchemaVersion)
            throw AccountError("the accounts were made by a newer vexil-cloud-daemon (schema " + stored->text(0, 0) +
                               ")");
        db.exec("INSERT INTO meta(key, value) VALUES('accountsSchema', $1) ON CONFLICT(key) DO UPDATE SET value = $1",
                Params().text(std::to_string(kAccountsSchemaVersion)));
        db.commit();
        return 0;
    });
}

PostgresAccountStore::~PostgresAccountStore() = default;

std::string PostgresAccountStore::addUser(const std::string& name, double lifetimeSeconds) {
    checkUserName(name);
    // The code is drawn before the database is touched; only the hash of normalCode's result is
    // stored, and the plain code is what the caller gets back.
    const std::string code = newPairingCode();
    return impl_->with([&](pg::Connection& db) {
        db.begin();
        // Adding an existing user keeps the first row and only issues another code.
        db.exec("INSERT INTO account_users(name) VALUES($1) ON CONFLICT DO NOTHING", Params().text(name));
        // Expired codes of every user are swept on each addUser.
        db.exec("DELETE FROM account_pairing_codes WHERE expires < now()");
        // expires is now() plus lifetimeSeconds seconds, e.g. 600 gives ten minutes; the number is
        // sent as %.17g text.
        db.exec(
            "INSERT INTO account_pairing_codes(code_hash, user_name, expires) "
            "VALUES($1, $2, now() + $3::double precision * interval '1 second')",
            Params().text(sha256(normalCode(code))).text(name).real(lifetimeSeconds));
        db.commit();
        return code;
    });
}

std::optional<AccountStore::Paired> PostgresAccountStore::pair(const std::string& code, const std::string& deviceId) {
    // An invalid device id is refused before any database work; the token is drawn up front, so
    // only its hash enters the statement.
    if (!validDeviceId(deviceId)) return std::nullopt;
    Paired paired;
    paired.device = deviceId;
    paired.token = newToken();
    // A device already paired to that user gets the new token hash, so its old token stops
    // authenticating.
    return impl_->with([&](pg::Connection& db) -> std::optional<Paired> {
        db.begin();
        // The code is spent by the statement that pairs: of two daemons
        // taking it at once, the second waits on the row and then finds it
        // gone, pairing nothing.
        auto r = db.exec(
            "WITH spent AS (DELETE FROM account_pairing_codes WHERE code_hash = $1 AND expires >= now() "
            "RETURNING user_name) "
            "INSERT INTO account_devices(user_name, device, token_hash, paired) "
            "SELECT user_name, $2, $3, now() FROM spent "
            "ON CONFLICT(user_name, device) DO UPDATE SET token_hash = EXCLUDED.token_hash, paired = EXCLUDED.paired "
            "RETURNING user_name",
            Params().text(sha256(normalCode(code))).text(deviceId).text(sha256(paired.token)));
        // The token goes out only once its hash is stored.
        db.commit();
        // No row means the code was unknown, expired or already spent; the commit above then
        // changed nothing.
        if (!r->rows()) return std::nullopt;
        paired.user = r->text(0, 0);
        return paired;
    });
}

std::optional<AccountStore::Device> PostgresAccountStore::authenticate(const std::string& token) const {
    // An empty token is refused without a query.
    if (token.empty()) return std::nullopt;
    return impl_->with([&](pg::Connection& db) -> std::optional<Device> {
        // repeatable retries once on a new connection when the idle one had died; token_hash is
        // UNIQUE, so at most one row comes back.
        auto r = db.repeatable("SELECT user_name, device FROM account_devices WHERE token_hash = $1",
                               Params().text(sha256(token)));
        if (!r->rows()) return std::nullopt;
        return Device{r->text(0, 0), r->text(0, 1)};
    });
}

bool PostgresAccountStore::revoke(const std::string& user, const std::string& device) {
    return impl_->with([&](pg::Connection& db) {
        auto r = db.repeatable("DELETE FROM account_devices WHERE user_name = $1 AND device = $2",
                               Params().text(user).text(device));
        // PQcmdTuples gives the deleted row count as text; the result is true only when that
        // device was paired.
        return std::atoi(PQcmdTuples(r->r)) > 0;
    });
}

std::vector<AccountStore::Device> PostgresAccountStore::devices(const std::string& user) const {
    return impl_->with([&](pg::Connection& db) {
        Params only;
        // No parameter is added when listing everyone, matching the statement that has no $1.
        if (!user.empty()) only.text(user);
        // COLLATE "C" sorts by bytes, whatever the database's locale.
        auto r = db.repeatable(
            user.empty()
                ? "SELECT user_name, device FROM account_devices ORDER BY user_name COLLATE \"C\", device COLLATE \"C\""
                : "SELECT user_name, device FROM account_devices WHERE user_name = $1 "
                  "ORDER BY device COLLATE \"C\"",
            only);
        std::vector<Device> out;
        for (int i = 0; i < r->rows(); ++i) out.push_back({r->text(i, 0), r->text(i, 1)});
        return out;
    });
}

bool PostgresAccountStore::hasUser(const std::string& name) const {
    return impl_->with([&](pg::Connection& db) {
        // True for an added user even before any device has paired.
        return db.repeatable("SELECT 1 FROM account_users WHERE name = $1", Params().text(name))->rows() > 0;
    });
}

}  // namespace CloudKit
