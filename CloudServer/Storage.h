#pragma once
// Where the cloud server keeps its databases. The server works on its own
// picture of every database and hands the storage, after each request that
// changed something and before the reply goes, the rows that changed: the
// reply is an acknowledgement only once they are stored. At start it reads
// them all back.
//
// Rows, not objects, so that another backend (a database server) can take
// this place: every row names its user, and nothing here assumes one process.
//
//   MemoryStorage     keeps nothing (tests, and the daemon's --memory option)
//   SQLiteStorage     one SQLite file: WAL, synchronous=FULL, one writer
//   PostgresStorage   a PostgreSQL database shared by several daemons
//
// A shared storage (shared() true) has other daemons writing it. Each request
// of a user U that may write runs in one transaction that holds U's rows
// (lockUser): it answers U's stored change number, and a server whose picture
// of U is older reads only the rows written since its own number before
// acting on it; the transaction's commit writes the rows, moves the number on
// and tells the other daemons, and destroying it uncommitted writes nothing.
// A request that only reads catches up the same way in a read that holds
// nothing (readUser). Transactions of different users run at once, each on a
// connection of its own. Epochs and change tags come from the storage, so they
// are unique across daemons.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CloudKit {

// Storage that cannot be opened, read or written.
struct StorageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace rows {

struct Meta {
    std::string serverId;  // tokens of another server (or of a lost data folder) are refused
    std::uint64_t nextEpoch = 1;
    std::uint64_t tagCounter = 0;
};

struct User {
    std::string userId;
    std::string identity;  // the database's identity, in every reply
    std::uint64_t epoch = 0;
    std::uint64_t seq = 0;
    std::string subscriptions;  // JSON array of {"id", "contentAvailable"}
};

struct Zone {
    std::string userId, zoneName;
    std::uint64_t epoch = 0, seq = 0, changedAt = 0;
    // Shared storage, when read: the user's change number that made the zone,
    // so a reader that knew an older zone of that name drops its records.
    std::uint64_t created = 0;
};

struct DeletedZone {
    std::string userId, zoneName;
    std::uint64_t seq = 0;
};

// A live record (body: its wire JSON) or a tombstone (deleted, no body).
struct Record {
    std::string userId, zoneName, recordName;
    std::uint64_t seq = 0;
    bool deleted = false;
    std::string recordType;
    std::string body;
};

// A commit's mark in a change log: the first change number it took there
// and its random id. A token names the mark of its position, so a log put
// back from an older copy, whose numbers were taken again, is recognised.
// An empty zone name: the user's database log.
struct Commit {
    std::string userId, zoneName;
    std::uint64_t first = 0;
    std::uint64_t id = 0;
};

struct LongLived {
    std::string deviceId, userId, operationId;
    std::uint64_t position = 0;  // arrival order
    double created = 0;          // seconds since 1970
    std::string request;         // JSON
    std::optional<std::string> reply;
};

}  // namespace rows

struct StorageSnapshot {
    std::optional<rows::Meta> meta;  // none: a new, empty storage
    std::vector<rows::User> users;
    std::vector<rows::Zone> zones;
    std::vector<rows::DeletedZone> deletedZones;
    std::vector<rows::Record> records;
    std::vector<rows::Commit> commits;
    std::vector<rows::LongLived> longLived;
    std::map<std::string, std::uint64_t> versions;  // shared storage: each user's change number
    // A user's rows read by UserTransaction::rows: with `since` above 0 only
    // the rows written after that change number (deleted zones included), and
    // `longLived` holds every operation of the user's devices only when
    // `longLivedChanged` (none of them changed otherwise).
    std::uint64_t since = 0;
    bool longLivedChanged = true;
};

// One request's changes: written all together or not at all.
struct StorageBatch {
    rows::Meta meta;
    std::vector<rows::User> users;
    std::vector<rows::Zone> zones;
    std::vector<std::pair<std::string, std::string>> droppedZones;  // (user, zone): the zone and its records go
    std::vector<rows::DeletedZone> deletedZones;
    std::vector<std::pair<std::string, std::string>> revivedZones;  // (user, zone): no longer deleted
    std::vector<rows::Record> records;
    std::vector<rows::Commit> commits;          // a dropped zone's go with it
    std::vector<std::string> devicesRewritten;  // their long-lived operations are replaced by...
    std::vector<rows::LongLived> longLived;     // ...these
    bool empty() const {
        return users.empty() && zones.empty() && droppedZones.empty() && deletedZones.empty() && revivedZones.empty() &&
               records.empty() && commits.empty() && devicesRewritten.empty();
    }
};

// A user's rows changed through another daemon. `user` empty: notices may
// have been missed (the listening connection was lost), any user may have
// changed.
struct StorageNotice {
    std::string user;
    std::string writer;         // the device that wrote: it gets no push
    std::uint64_t version = 0;  // the user's change number after the change
    bool changed = false;       // zones or records changed: pushes are due
};

// A transaction on one user's rows in a shared storage. Destroyed without a
// commit, it ends writing nothing. Used by one thread at a time.
class UserTransaction {
public:
    virtual ~UserTransaction() = default;
    // The user's stored change number.
    virtual std::uint64_t version() const = 0;
    // The user's rows and its devices' long-lived operations: all of them
    // (since 0), or only those written after change number `since`.
    virtual StorageSnapshot rows(std::uint64_t since) = 0;
    // Writes the batch, moves the change number on when it holds anything and
    // tells the other daemons; commits. The user's change number after it.
    // Only a transaction of lockUser writes.
    virtual std::uint64_t commit(const StorageBatch& batch, const StorageNotice& notice) = 0;
};

class CloudStorage {
public:
    virtual ~CloudStorage() = default;
    virtual StorageSnapshot load() = 0;
    // Durable when it returns; throws StorageError and changes nothing when
    // it cannot write.
    virtual void commit(const StorageBatch& batch) = 0;
    // A short description for messages ("memory", the file's path).
    virtual std::string describe() const = 0;
    // False for a storage that keeps nothing: its batches need not be made.
    virtual bool keeps() const { return true; }

    // --- shared storage (see above); the others never call these -------------
    // These may be called from several threads at once.
    virtual bool shared() const { return false; }
    // The user's stored change number, read outside any transaction: a
    // request that only reads is served from a picture that still has it.
    virtual std::uint64_t userVersion(const std::string& user);
    // Begins the transaction holding the user's rows (another daemon's
    // transaction on the user waits for its end). Throws StorageError.
    virtual std::unique_ptr<UserTransaction> lockUser(const std::string& user);
    // A consistent read of the user's rows that holds nothing and waits for
    // nobody. Throws StorageError.
    virtual std::unique_ptr<UserTransaction> readUser(const std::string& user);
    virtual std::uint64_t newEpoch();
    virtual std::uint64_t newTag();
    // Notices of the other daemons' changes, called on a thread of the
    // storage; an empty function stops them (it returns once no call runs).
    using Watcher = std::function<void(const StorageNotice&)>;
    virtual void watch(Watcher) {}
};

class MemoryStorage : public CloudStorage {
public:
    StorageSnapshot load() override { return {}; }
    void commit(const StorageBatch&) override {}
    std::string describe() const override { return "memory"; }
    bool keeps() const override { return false; }
};

class SQLiteStorage : public CloudStorage {
public:
    // Opens (creating when missing) the database file; throws StorageError.
    explicit SQLiteStorage(const std::string& path);
    ~SQLiteStorage() override;
    SQLiteStorage(const SQLiteStorage&) = delete;
    SQLiteStorage& operator=(const SQLiteStorage&) = delete;
    StorageSnapshot load() override;
    void commit(const StorageBatch& batch) override;
    std::string describe() const override { return path_; }

private:
    struct Impl;
    std::string path_;
    std::unique_ptr<Impl> impl_;
};

// Several daemons in front of one PostgreSQL database (through libpq). Per
// request of a user one transaction on a connection of its own (a few kept
// open between requests): the user's row in user_versions is locked (FOR
// UPDATE), so two daemons never act on one user at once, while requests of
// other users go on beside it. Every row carries the user's change number it
// was written at, so a daemon catches up by reading only what changed. The
// commit sends NOTIFY vexil_changes with the user, which the other daemons
// LISTEN for on a connection of their own. A connection that is lost is
// opened again on the next request; until then requests fail (the server
// answers them "service unavailable"). Tables are made when missing.
class PostgresStorage : public CloudStorage {
public:
    // `conninfo`: a libpq connection URI (postgresql://...) or key=value text.
    // Throws StorageError when the database cannot be reached or set up.
    explicit PostgresStorage(const std::string& conninfo);
    ~PostgresStorage() override;
    PostgresStorage(const PostgresStorage&) = delete;
    PostgresStorage& operator=(const PostgresStorage&) = delete;
    StorageSnapshot load() override;
    // Not used: a shared storage is written through its transactions.
    void commit(const StorageBatch& batch) override;
    std::string describe() const override;

    bool shared() const override { return true; }
    std::uint64_t userVersion(const std::string& user) override;
    std::unique_ptr<UserTransaction> lockUser(const std::string& user) override;
    std::unique_ptr<UserTransaction> readUser(const std::string& user) override;
    std::uint64_t newEpoch() override;
    std::uint64_t newTag() override;
    void watch(Watcher watcher) override;

    // Whether text names a PostgreSQL database (postgresql:// or postgres://).
    static bool isDatabaseURI(const std::string& text);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace CloudKit
