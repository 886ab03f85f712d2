#include "CloudServer/Postgres.h"

#include <cstdio>
#include <cstring>

#include "CloudServer/Storage.h"

namespace CloudKit::pg {

Params& Params::text(std::string v) {
    // Text goes as a C string: a NUL would cut a name short and merge it
    // with another, so it is refused instead.
    if (v.find('\0') != std::string::npos) throw StorageError("a name holds a NUL character");
    values_.push_back(std::move(v));
    nulls_.push_back(false);
    return *this;
}

Params& Params::real(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return text(buffer);
}

Params& Params::null() {
    values_.emplace_back();
    nulls_.push_back(true);
    return *this;
}

std::vector<const char*> Params::pointers() const {
    std::vector<const char*> p;
    for (std::size_t i = 0; i < values_.size(); ++i) p.push_back(nulls_[i] ? nullptr : values_[i].c_str());
    return p;
}

std::string errorOf(PGconn* conn) {
    std::string message = conn ? PQerrorMessage(conn) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return message.empty() ? "unknown error" : message;
}

namespace {
void ignoreNotice(void*, const char*) {}
}  // namespace

// Our settings first: the caller's connection text, expanded after them,
// overrides any of them.
PGconn* connect(const std::string& conninfo) {
    const char* keys[] = {"application_name",
                          "connect_timeout",
                          "keepalives",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "options",
                          "dbname",
                          nullptr};
    // A daemon stopped in the middle of a request must not hold a user's
    // rows for ever: its lock wait and idle transaction are bounded.
    const char* values[] = {"vexil-cloud-daemon",
                            "10",
                            "1",
                            "30",
                            "10",
                            "3",
                            "-c lock_timeout=10s -c idle_in_transaction_session_timeout=60s",
                            conninfo.c_str(),
                            nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    // The server's notices ("already exists, skipping") are not for the
    // daemon's readers; its errors reach them through StorageError.
    if (conn) PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
    return conn;
}

Connection::~Connection() {
    if (conn_) PQfinish(conn_);
}

void Connection::ensureConnected() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return;
    inTransaction_ = false;
    if (conn_) {
        PQreset(conn_);
    } else {
        conn_ = connect(conninfo_);
    }
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK)
        throw StorageError("cannot reach the PostgreSQL database: " + errorOf(conn_));
}

PGresult* Connection::run(const char* sql, const Params& params) {
    auto p = params.pointers();
    return PQexecParams(conn_, sql, params.size(), nullptr, p.data(), nullptr, nullptr, 0);
}

std::unique_ptr<Result> Connection::exec(const char* sql, const Params& params) {
    auto result = std::make_unique<Result>(run(sql, params));
    ExecStatusType status = PQresultStatus(result->r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw StorageError(errorOf(conn_));
    return result;
}

std::unique_ptr<Result> Connection::repeatable(const char* sql, const Params& params) {
    rollback();
    ensureConnected();
    auto result = std::make_unique<Result>(run(sql, params));
    ExecStatusType status = PQresultStatus(result->r);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    // A connection that died while idle is only noticed here.
    if (PQstatus(conn_) != CONNECTION_BAD) throw StorageError(errorOf(conn_));
    ensureConnected();
    return exec(sql, params);
}

void Connection::begin(const char* how) {
    ensureConnected();
    const std::string sql = how ? std::string("BEGIN ") + how : std::string("BEGIN");
    Result r(PQexec(conn_, sql.c_str()));
    if (PQresultStatus(r.r) != PGRES_COMMAND_OK) {
        // A connection that died while idle is only noticed here: nothing
        // was done in it, so one more try on a new one is safe.
        if (PQstatus(conn_) != CONNECTION_BAD) throw StorageError(errorOf(conn_));
        ensureConnected();
        exec(sql.c_str());
    }
    inTransaction_ = true;
}

void Connection::rollback() {
    if (!inTransaction_) return;
    inTransaction_ = false;
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, "ROLLBACK"));
}

void Connection::commit() {
    Result r(PQexec(conn_, "COMMIT"));
    inTransaction_ = false;
    // A transaction that failed earlier "commits" as ROLLBACK.
    if (PQresultStatus(r.r) != PGRES_COMMAND_OK || std::strcmp(PQcmdStatus(r.r), "COMMIT") != 0)
        throw StorageError("the commit failed: " + errorOf(conn_));
}

}  // namespace CloudKit::pg
