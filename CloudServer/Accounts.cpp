/*
 * Keeps the daemon's users, one-time pairing codes and paired devices in one SQLite file, storing
 * only SHA-256 hashes of codes and tokens. addUser makes sure a user row exists and issues a code
 * whose normalised hash is stored with an expiry time. pair finds an unexpired code, deletes it
 * and writes the device's new token hash, all in one transaction. authenticate, revoke, devices
 * and hasUser are single statements. Stmt wraps one prepared statement and exec runs raw SQL text,
 * and both turn SQLite failures into AccountError.
 */
#include "CloudServer/Accounts.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include "CloudServer/DataFolder.h"

#include <cctype>
#include <chrono>

namespace CloudKit {

namespace {

// The devices table is keyed on (user, device), so pairing the same device id again replaces its
// row, and each token hash may appear only once.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS account_users(name TEXT PRIMARY KEY, created REAL NOT NULL);
CREATE TABLE IF NOT EXISTS pairing_codes(code_hash TEXT PRIMARY KEY, user TEXT NOT NULL, expires REAL NOT NULL);
CREATE TABLE IF NOT EXISTS devices(user TEXT NOT NULL, device TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE,
  paired REAL NOT NULL, PRIMARY KEY(user, device));
)";

// Wall-clock seconds, so the expiry times stored in the file still compare correctly after a
// restart.
double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Maps each random byte onto the alphabet by remainder. With 32 or 16 letters, 256 divides evenly,
// so every letter is equally likely.
std::string randomText(std::size_t bytes, const char* alphabet, std::size_t alphabetSize) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        throw AccountError("no random numbers");
    std::string out;
    for (unsigned char c : raw) out += alphabet[c % alphabetSize];
    return out;
}

// Owns one prepared statement and finalises it when destroyed. A temporary Stmt can bind, step and
// vanish within a single expression.
struct Stmt {
    sqlite3* db;
    sqlite3_stmt* stmt = nullptr;
    Stmt(sqlite3* d, const char* sql) : db(d) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            throw AccountError(std::string("account store: ") + sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(stmt); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt& text(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary such as the result of
        // sha256() may die right after binding.
        sqlite3_bind_text(stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& real(int i, double v) {
        sqlite3_bind_double(stmt, i, v);
        return *this;
    }
    // True while there is a row.
    bool step() {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) return true;
        // Any result other than a row or done throws, carrying the connection's error text.
        if (rc != SQLITE_DONE) throw AccountError(std::string("account store: ") + sqlite3_errmsg(db));
        return false;
    }
    std::string column(int i) const {
        auto* p = sqlite3_column_text(stmt, i);
        // A NULL column reads as an empty string.
        return p ? reinterpret_cast<const char*>(p) : "";
    }
};

// Runs SQL that may hold several statements, such as the schema, and frees SQLite's error text
// before throwing.
void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "error";
        sqlite3_free(message);
        throw AccountError("account store: " + text);
    }
}

}  // namespace

struct SQLiteAccountStore::Impl {
    sqlite3* db = nullptr;
};

SQLiteAccountStore::SQLiteAccountStore(const std::string& path) : impl_(new Impl) {
    // The token hashes are for this account's eyes only.
    try {
        preparePrivateDatabase(path);
    } catch (const DataFolderError& e) {
        // A constructor that throws runs no destructor, so impl_ is freed here by hand.
        delete impl_;
        throw AccountError(e.what());
    }
    // FULLMUTEX serialises the threads that share this one connection.
    int rc = sqlite3_open_v2(path.c_str(), &impl_->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    try {
        if (rc != SQLITE_OK)
            throw AccountError("cannot open " + path + ": " +
                               (impl_->db ? sqlite3_errmsg(impl_->db) : "out of memory"));
        // The daemon and an admin command share the file.
        sqlite3_busy_timeout(impl_->db, 5000);
        // WAL lets readers carry on while a writer commits.
        exec(impl_->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
        exec(impl_->db, kSchema);
    } catch (...) {
        // Also needed after a failed open, which can still leave a handle that must be closed.
        sqlite3_close(impl_->db);
        delete impl_;
        throw;
    }
}

SQLiteAccountStore::~SQLiteAccountStore() {
    sqlite3_close(impl_->db);
    delete impl_;
}

bool AccountStore::validUserName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@')) return false;
    return true;
}

bool AccountStore::validDeviceId(const std::string& id) {
    if (id.empty() || id.size() > 128) return false;
    for (unsigned char c : id)
        if (c < 0x21 || c > 0x7e || c == '/') return false;
    return true;
}

std::string AccountStore::sha256(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // For SHA-256, size becomes 32, so the result is 64 hex characters.
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw AccountError("cannot hash");
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High nibble first: a byte 0xa7 becomes "a7".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

void AccountStore::checkUserName(const std::string& name) {
    if (!validUserName(name))
        throw AccountError("invalid user name '" + name + "' (letters, digits, '.', '_', '-', '@'; at most 64)");
}

std::string AccountStore::newPairingCode() {
    // Easy to type: no 0/O or 1/I; 10 characters of 32 are 50 bits.
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string code = randomText(10, alphabet, 32);
    // Ten characters "ABCDEFGHJK" are shown as "ABCDE-FGHJK".
    return code.substr(0, 5) + "-" + code.substr(5);
}

std::string AccountStore::normalCode(const std::string& typed) {
    std::string normal;
    // For example, "abcde-fghjk" becomes "ABCDEFGHJK", which matches the form that was hashed when
    // the code was made.
    for (char c : typed)
        if (c != '-' && c != ' ') normal += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return normal;
}

std::string AccountStore::newToken() {
    static const char alphabet[] = "0123456789abcdef";
    // Two 32-character hex strings give 64 hex digits, which is 256 bits.
    return randomText(32, alphabet, 16) + randomText(32, alphabet, 16);
}

std::string SQLiteAccountStore::addUser(const std::string& name, double lifetimeSeconds) {
    checkUserName(name);
    std::string code = newPairingCode();
    // IMMEDIATE takes the write lock at the start, so two writers wait on the busy timeout instead
    // of failing when a read lock is upgraded.
    exec(impl_->db, "BEGIN IMMEDIATE");
    try {
        // OR IGNORE keeps an existing user's original creation time.
        Stmt(impl_->db, "INSERT OR IGNORE INTO account_users(name, created) VALUES(?, ?)")
            .text(1, name)
            .real(2, now())
            .step();
        // Expired codes are purged each time a new code is issued.
        Stmt(impl_->db, "DELETE FROM pairing_codes WHERE expires < ?").real(1, now()).step();
        Stmt(impl_->db, "INSERT INTO pairing_codes(code_hash, user, expires) VALUES(?, ?, ?)")
            .text(1, sha256(normalCode(code)))
            .text(2, name)
            .real(3, now() + lifetimeSeconds)
            .step();
        exec(impl_->db, "COMMIT");
    } catch (...) {
        sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return code;
}

std::optional<AccountStore::Paired> SQLiteAccountStore::pair(const std::string& code, const std::string& deviceId) {
    // A malformed device id returns the same none as an unknown code and never touches the
    // database.
    if (!validDeviceId(deviceId)) return std::nullopt;
    const std::string normal = normalCode(code);
    Paired paired;
    paired.device = deviceId;
    // The token is drawn before the transaction, so the write lock is not held while it is
    // generated.
    paired.token = newToken();
    exec(impl_->db, "BEGIN IMMEDIATE");
    try {
        Stmt find(impl_->db, "SELECT user FROM pairing_codes WHERE code_hash = ? AND expires >= ?");
        find.text(1, sha256(normal)).real(2, now());
        if (!find.step()) {
            exec(impl_->db, "ROLLBACK");
            return std::nullopt;
        }
        paired.user = find.column(0);
        // Spent in the same transaction that pairs: a code works once.
        Stmt(impl_->db, "DELETE FROM pairing_codes WHERE code_hash = ?").text(1, sha256(normal)).step();
        // OR REPLACE overwrites an earlier pairing of this (user, device) with the new token hash,
        // so the old token no longer authenticates.
        Stmt(impl_->db, "INSERT OR REPLACE INTO devices(user, device, token_hash, paired) VALUES(?, ?, ?, ?)")
            .text(1, paired.user)
            .text(2, deviceId)
            .text(3, sha256(paired.token))
            .real(4, now())
            .step();
        exec(impl_->db, "COMMIT");
    } catch (...) {
        sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return paired;
}

std::optional<AccountStore::Device> SQLiteAccountStore::authenticate(const std::string& token) const {
    // An empty token is refused without querying the database.
    if (token.empty()) return std::nullopt;
    Stmt find(impl_->db, "SELECT user, device FROM devices WHERE token_hash = ?");
    find.text(1, sha256(token));
    if (!find.step()) return std::nullopt;
    return Device{find.column(0), find.column(1)};
}

bool SQLiteAccountStore::revoke(const std::string& user, const std::string& device) {
    Stmt(impl_->db, "DELETE FROM devices WHERE user = ? AND device = ?").text(1, user).text(2, device).step();
    // sqlite3_changes reports the rows deleted by the statement just run: 0 when the device was
    // not paired.
    return sqlite3_changes(impl_->db) > 0;
}

std::vector<AccountStore::Device> SQLiteAccountStore::devices(const std::string& user) const {
    // An empty user lists every device, ordered by user and then by device.
    Stmt list(impl_->db, user.empty() ? "SELECT user, device FROM devices ORDER BY user, device"
                                      : "SELECT user, device FROM devices WHERE user = ? ORDER BY device");
    if (!user.empty()) list.text(1, user);
    std::vector<Device> out;
    while (list.step()) out.push_back({list.column(0), list.column(1)});
    return out;
}

bool SQLiteAccountStore::hasUser(const std::string& name) const {
    Stmt find(impl_->db, "SELECT 1 FROM account_users WHERE name = ?");
    find.text(1, name);
    return find.step();
}

}  // namespace CloudKit
