#pragma once
// The PostgreSQL plumbing the daemon's storage and its accounts share: one
// connection through libpq with the daemon's settings, statements sent with
// text parameters, and the rules for a connection lost while idle. Only the
// library's own sources include it (libpq is private to it).

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace CloudKit::pg {

struct Result {
    PGresult* r = nullptr;
    explicit Result(PGresult* result) : r(result) {}
    ~Result() { PQclear(r); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    int rows() const { return PQntuples(r); }
    std::string text(int row, int col) const {
        return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
    }
    bool null(int row, int col) const { return PQgetisnull(r, row, col) != 0; }
    std::uint64_t number(int row, int col) const { return std::stoull(text(row, col)); }
    double real(int row, int col) const { return std::stod(text(row, col)); }
};

// Parameters of one statement, all sent as text (a null pointer: NULL).
class Params {
public:
    // Throws StorageError for a text holding a NUL.
    Params& text(std::string v);
    Params& number(std::uint64_t v) { return text(std::to_string(v)); }
    Params& real(double v);
    Params& flag(bool v) { return text(v ? "true" : "false"); }
    Params& null();
    std::vector<const char*> pointers() const;
    int size() const { return static_cast<int>(values_.size()); }

private:
    std::vector<std::string> values_;
    std::vector<bool> nulls_;
};

// The connection's last error, without its trailing newline.
std::string errorOf(PGconn* conn);

// A new connection with the daemon's settings (timeouts, keepalives, its
// name); the caller's text overrides any of them. Check PQstatus.
PGconn* connect(const std::string& conninfo);

// One connection, opened again when it was lost. Not thread-safe: callers
// hold it one at a time. Every failure throws StorageError with the
// server's words.
class Connection {
public:
    explicit Connection(std::string conninfo) : conninfo_(std::move(conninfo)) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    PGconn* raw() const { return conn_; }
    bool inTransaction() const { return inTransaction_; }

    void ensureConnected();
    PGresult* run(const char* sql, const Params& params = {});
    // A statement that must succeed.
    std::unique_ptr<Result> exec(const char* sql, const Params& params = {});
    // A statement outside a transaction that is safe to send twice (a read,
    // or a change that is the same when repeated): a connection that died
    // while idle gets one more try on a new one.
    std::unique_ptr<Result> repeatable(const char* sql, const Params& params = {});
    // BEGIN (with `how`, e.g. "ISOLATION LEVEL ..."), retried on a new
    // connection when the old one died while idle: nothing was done in it.
    void begin(const char* how = nullptr);
    void rollback();
    // Throws when the transaction did not commit (an earlier failure in it
    // makes COMMIT a ROLLBACK).
    void commit();

private:
    std::string conninfo_;
    PGconn* conn_ = nullptr;
    bool inTransaction_ = false;
};

}  // namespace CloudKit::pg
