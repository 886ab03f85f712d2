/*
 * Wraps the SQLite C interface in small RAII pieces. A Statement owns one prepared statement from
 * its construction to its destruction, turns each failing return code into an SqlError that
 * carries the code and the connection's message, and counts every row it steps in gRowsStepped.
 * exec runs SQL text that needs no binding, and quoted wraps a name for use as an identifier. A
 * statement is stepped until step returns false, then reset before it is bound and stepped again.
 */
#pragma once
// Internal: small RAII helpers over the SQLite C interface.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ObjectStore::detail {

// Rows the store's statements have stepped through (for tests that count
// what a step of the store reads).
inline std::atomic<std::uint64_t> gRowsStepped{0};

// Keeps SQLite's result code next to the message, so callers can tell one failure from another by
// number.
class SqlError : public std::runtime_error {
public:
    SqlError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class Statement {
public:
    // The SQL's byte length goes to prepare_v2. On failure the constructor throws, so no half-made
    // Statement exists.
    Statement(sqlite3* db, const std::string& sql) : db_(db) {
        int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (rc != SQLITE_OK) throw SqlError(rc, sqlite3_errmsg(db));
    }
    // Each Statement finalises its own handle, which is why copying is deleted: two copies would
    // finalise it twice.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // True for a row, false when done.
    bool step() {
        // Only SQLITE_ROW and SQLITE_DONE are normal results; every other code, such as a busy or
        // corrupt database, becomes an SqlError.
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            // Relaxed ordering is enough, since the counter is only a tally and orders no other
            // memory.
            gRowsStepped.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        if (rc == SQLITE_DONE) return false;
        throw SqlError(rc, sqlite3_errmsg(db_));
    }
    // For statements run once for their effect: one step, whose row result is not looked at, then
    // a reset so the statement can be bound again.
    void run() {
        step();
        reset();
    }
    void reset() {
        sqlite3_reset(stmt_);
        // Reset alone keeps the old bindings, so they are cleared too; a parameter left unbound
        // reads as NULL.
        sqlite3_clear_bindings(stmt_);
    }
    void bind(int i, sqlite3_int64 v) { check(sqlite3_bind_int64(stmt_, i, v)); }
    void bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so `v` may change or go away once bind
        // returns.
        check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    // The text must stay unchanged until the statement is reset.
    void bindStatic(int i, const std::string& v) {
        check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
    }
    void bindDouble(int i, double v) { check(sqlite3_bind_double(stmt_, i, v)); }
    void bindBlob(int i, const void* data, std::size_t size) {
        // A null data pointer would bind NULL, so an empty blob passes a non-null empty string and
        // binds a zero-length blob.
        check(sqlite3_bind_blob(stmt_, i, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT));
    }
    void bindNull(int i) { check(sqlite3_bind_null(stmt_, i)); }

    int type(int col) const { return sqlite3_column_type(stmt_, col); }
    sqlite3_int64 integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    double real(int col) const { return sqlite3_column_double(stmt_, col); }
    std::string text(int col) const {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        // A NULL column gives a null pointer and reads as an empty string, so NULL and "" look the
        // same here.
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    // The text of a column as UTF-8, valid until the next step; bytes() gives its length.
    const char* textData(int col) const { return reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col)); }
    const void* blob(int col) const { return sqlite3_column_blob(stmt_, col); }
    int bytes(int col) const { return sqlite3_column_bytes(stmt_, col); }
    sqlite3_stmt* handle() const { return stmt_; }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw SqlError(rc, sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// On failure the message is SQLite's own text when it gave one, else the generic text for the
// code; the text is freed before the throw.
inline void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string message = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw SqlError(rc, message);
    }
}

// Wraps the name in double quotes so SQL reads it as an identifier, even when the name is also a
// keyword.
inline std::string quoted(const std::string& identifier) { return "\"" + identifier + "\""; }

}  // namespace ObjectStore::detail
