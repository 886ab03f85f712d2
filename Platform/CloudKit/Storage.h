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
//   MemoryStorage   keeps nothing (tests, and the daemon's --memory option)
//   SQLiteStorage   one SQLite file: WAL, synchronous=FULL, one writer

#include <cstdint>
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
    std::vector<rows::LongLived> longLived;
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
    std::vector<std::string> devicesRewritten;  // their long-lived operations are replaced by...
    std::vector<rows::LongLived> longLived;     // ...these
    bool empty() const {
        return users.empty() && zones.empty() && droppedZones.empty() && deletedZones.empty() && revivedZones.empty() &&
               records.empty() && devicesRewritten.empty();
    }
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
};

class MemoryStorage : public CloudStorage {
public:
    StorageSnapshot load() override { return {}; }
    void commit(const StorageBatch&) override {}
    std::string describe() const override { return "memory"; }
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

}  // namespace CloudKit
