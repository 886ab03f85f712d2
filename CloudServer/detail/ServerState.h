#pragma once
// The cloud server's inner state, shared by the sources that make up
// CloudServer (Server.cpp and its Server*.cpp parts): the users' pictures and
// their storage, devices and pushes, tokens and the request handlers.
// Nothing outside CloudServer includes it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "CloudServer/Server.h"
#include "CloudServer/Storage.h"

namespace CloudKit {
namespace detail {

using wire::Json;

struct StoredRecord {
    CKRecord record;
    std::uint64_t seq = 0;
};

struct Tombstone {
    std::uint64_t seq = 0;
    std::string recordType;
};

// A change log's commits: the first change number each took -> its id. A
// token names the id of the commit its position belongs to, so a log whose
// numbers were taken again (a copy put back) refuses the tokens of the
// numbers it forgot.
using Commits = std::map<std::uint64_t, std::uint64_t>;

struct Zone {
    std::uint64_t epoch = 0;
    std::uint64_t seq = 0;        // last change number of the zone's log
    std::uint64_t changedAt = 0;  // database log number of the zone's last change
    // By name; their order is the log's.
    std::unordered_map<std::string, StoredRecord> records;
    std::unordered_map<std::string, Tombstone> tombstones;
    // The log: change number -> record name (live or tombstone), so a fetch
    // with a token reads only what changed after it.
    std::map<std::uint64_t, std::string> changes;
    Commits commits;

    void noteChange(const std::string& name, std::uint64_t oldSeq, std::uint64_t newSeq) {
        if (oldSeq) changes.erase(oldSeq);
        changes[newSeq] = name;
    }
};

struct UserDatabase {
    std::string identity;
    std::uint64_t epoch = 0;
    std::uint64_t seq = 0;
    std::map<std::string, Zone> zones;
    std::map<std::string, std::uint64_t> deletedZones;
    std::vector<CKDatabaseSubscription> subscriptions;
    Commits commits;  // of the database log
};

struct LongLived {
    std::string id;
    Json request;
    std::optional<Json> reply;
    double created = 0;  // seconds since 1970
    std::uint64_t position = 0;
};

struct Device {
    std::string userId;
    CKAccountStatus status = CKAccountStatus::available;
    bool offline = false;
    bool registered = false;
    bool toldOfStart = false;  // see registerDevice
    std::vector<Dictionary> pending;
    CloudServer::PushSink sink;
    std::vector<LongLived> longLived;
    std::size_t delivered = 0;
    std::uint64_t polls = 0;  // long polls begun; only the newest takes pushes
    // The newest poll when it waits without a thread (waitForPushes).
    CloudServer::PushWaiter waiter;
    std::uint64_t waiterTicket = 0;
    // Request rate: a bucket of `burst` requests refilled at the allowed rate.
    double allowance = -1;  // -1: full
    std::chrono::steady_clock::time_point lastRequest{};
};

// Thrown inside a request: answered as {"error": ...}.
struct RequestFailure {
    CKError error;
};

[[noreturn]] inline void fail(long code, std::string description = {}) {
    throw RequestFailure{makeCKError(code, std::move(description))};
}

// A token the log no longer reaches (ahead of it, or of another server):
// the server lost what it acknowledged after it.
[[noreturn]] inline void failLost() {
    CKError error = makeCKError(CKErrorChangeTokenExpired);
    error.userInfo.set(kServerLostChangesKey, true);
    throw RequestFailure{error};
}

using ZoneKey = std::pair<std::string, std::string>;
using RecordKey = std::tuple<std::string, std::string, std::string>;

// What a request changed, written before its reply goes.
struct Dirty {
    bool meta = false;
    std::set<std::string> users;
    std::set<ZoneKey> zones, dropped, deletedZones;
    std::set<RecordKey> records;
    std::set<std::tuple<std::string, std::string, std::uint64_t>> commits;  // user, zone ("": database), first
    std::set<std::string> devices;
    bool any() const {
        return meta || !users.empty() || !zones.empty() || !dropped.empty() || !deletedZones.empty() ||
               !records.empty() || !commits.empty() || !devices.empty();
    }
};

// The tests' faults (CloudServerTesting sets them; the daemon has none).
// Called under the server's `mutex`.
struct FaultRules {
    virtual ~FaultRules() = default;
    // Before the request applies anything: throws RequestFailure to fail it.
    virtual void check(const std::string& method, const std::string& deviceId, const std::string& zoneName) = 0;
    // Once the request is answered: whether its reply is to be lost.
    virtual bool dropsReply(const std::string& method, const std::string& deviceId) = 0;
};

inline Json errorReply(const CKError& error) { return Json{{"error", wire::encodeError(error)}}; }

struct Token {
    std::string kind;  // "z" or "db"
    std::uint64_t epoch = 0;
    std::uint64_t seq = 0;
    // The id of the commit that took `seq`; none in a token of a version
    // before commits were marked.
    std::optional<std::uint64_t> commit;
    std::string zoneName;
};

}  // namespace detail

struct CloudServer::State {
    using StoredRecord = detail::StoredRecord;
    using Tombstone = detail::Tombstone;
    using Commits = detail::Commits;
    using Zone = detail::Zone;
    using UserDatabase = detail::UserDatabase;
    using LongLived = detail::LongLived;
    using Device = detail::Device;
    using Dirty = detail::Dirty;
    using Token = detail::Token;

    // Pushes handed out under the lock and delivered after it is released.
    struct Deliveries {
        std::vector<std::pair<PushSink, std::vector<Dictionary>>> sinks;
        std::vector<std::pair<PushWaiter, std::vector<Dictionary>>> waiters;
        void deliver();
    };

    // Shared storage: the change number of the user's rows a picture holds;
    // kStale when it must be read again.
    static constexpr std::uint64_t kStale = ~std::uint64_t{0};

    // One user's picture. Each request of the user holds its lock from start
    // to reply, storage included, so requests of different users never wait
    // for each other. Lock order: `writer`, then a user's lock, then `mutex`.
    struct UserSlot {
        std::mutex mutex;
        UserDatabase db;
        std::atomic<std::uint64_t> version{0};  // shared storage
        // A copy of db.subscriptions under `mutex`, for the polls, which
        // never take a user's lock.
        std::vector<CKDatabaseSubscription> subscriptions;
    };

    // One request's own state, under its user's lock.
    struct Request {
        Dirty dirty;
        bool databaseChanged = false;  // zones or records changed: pushes once stored
        Limits limits;
        std::unique_ptr<UserTransaction> tx;  // shared storage: holds the user's rows
        std::uint64_t commitId = 0;           // see currentCommit; 0: none drawn yet
        Deliveries out;                       // pushes the request hands out
        std::optional<std::string> failure;   // why the storage failed: logged once the locks are let go
    };

    // Devices, pushes, faults, the log, limits and the map of users (not
    // their pictures): held briefly, never across storage.
    mutable std::mutex mutex;
    // A storage that is not shared has one writer (its batches carry the
    // server's counters): one request at a time.
    std::mutex writer;
    std::condition_variable pushReady;
    std::map<std::string, std::unique_ptr<UserSlot>> users;  // never erased
    std::map<std::string, Device> devices;                   // never erased
    // Set once, by the first fault hook a test calls; read by every request
    // without the lock.
    std::unique_ptr<detail::FaultRules> faultRules;
    std::atomic<detail::FaultRules*> faults{nullptr};
    bool held = false;
    bool stopWaiting = false;
    std::uint64_t lastTicket = 0;
    std::map<std::uint64_t, std::string> waitingDevices;  // ticket -> device
    std::atomic<std::size_t> batchLimit{200};
    std::uint64_t nextEpoch = 1;   // unshared storage, under `writer`
    std::uint64_t tagCounter = 0;  // likewise
    std::atomic<std::uint64_t> longLivedPosition{0};
    std::string serverId;
    std::deque<RequestLogEntry> log;
    Limits limits;
    std::unique_ptr<CloudStorage> storage;
    // The storage could be read back neither: nothing is served until the
    // daemon starts again, rather than a picture that may be incomplete.
    std::atomic<bool> broken{false};
    bool shared = false;  // several daemons on one storage
    // Told why the storage failed (the operator's log); set before serving.
    // Called with no lock held: it writes to standard error.
    std::function<void(const std::string&)> failureLog;
    void storageFailed(const std::string& reason);
    std::set<std::string> usersAtStart;  // read from the storage at start; under `mutex`

    // --- the users' pictures and their storage (ServerState.cpp) ---------------

    std::uint64_t newEpoch();
    std::uint64_t newTag();
    UserSlot& slot(const std::string& userId);
    UserSlot& slotOf(const std::string& userId);
    UserSlot* findSlot(const std::string& userId) const;
    using LongLivedByDevice = std::map<std::string, std::vector<LongLived>>;
    bool loadFromStorage(UserSlot* held = nullptr);
    static void applyRows(StorageSnapshot& snap, std::map<std::string, UserDatabase>& into,
                          std::map<std::string, LongLivedByDevice>& ops);
    void install(const std::string& userId, UserSlot& slot, UserDatabase db, LongLivedByDevice* ops);
    void catchUp(UserTransaction& tx, const std::string& userId, UserSlot& slot);
    void openUser(Request& rq, const std::string& userId, UserSlot& slot);
    static bool readsOnly(const std::string& m);
    bool readWithoutLock(const std::string& userId, UserSlot& slot);
    bool commitUser(Request& rq, const std::string& userId, UserSlot& slot, const std::string& writer);
    void abandonUser(Request& rq, const std::string& userId, UserSlot& slot);
    void remoteChange(const StorageNotice& notice, Deliveries& out);
    const UserDatabase* pictureOf(const std::string& userId) const;
    StorageBatch batchOfDirty(const Request& rq) const;
    bool commitDirty(Request& rq, UserSlot* held);
    UserDatabase& database(const std::string& userId);
    UserDatabase& ensureDatabase(Request& rq, const std::string& userId);

    // --- change numbers and tokens (ServerTokens.cpp) ---------------------------

    static std::uint64_t currentCommit(Request& rq);
    static std::uint64_t takeNumber(Request& rq, const std::string& userId, const std::string& zoneName,
                                    std::uint64_t& seq, Commits& commits);
    std::string makeToken(const char* kind, std::uint64_t epoch, std::uint64_t seq, const Commits& commits,
                          const std::string& zone = {}) const;
    static bool sameCommit(const Token& token, const Commits& commits);
    std::optional<Token> parseToken(const std::string& text) const;

    // --- limits (Server.cpp) ----------------------------------------------------

    bool overRate(Device& d);

    // --- pushes and waiting polls (ServerPushes.cpp) ----------------------------

    void endWaiter(Device& d, std::vector<Dictionary> pushes, Deliveries& out);
    bool deliverable(const Device& d) const { return !held && !d.offline; }
    void flush(Device& d, Deliveries& out);
    static void queueNotices(Device& device, const std::vector<CKDatabaseSubscription>& subs);
    void notifyChange(const std::string& userId, const std::string& writer, Deliveries& out);
    void registerDevice(const std::string& userId, Device& d);

    // --- the methods ------------------------------------------------------------

    // ServerDispatch.cpp: the router and the long-lived operations.
    void dropExpiredLongLived(Request& rq, const std::string& deviceId, Device& d);
    LongLived* findLongLived(Device& d, const std::string& id);
    Json dispatch(Request& rq, const std::string& userId, const std::string& deviceId, Device& device,
                  const std::string& m, const Json& body, Json* owned, RequestLogEntry& entry);
    Json runModify(Request& rq, const std::string& userId, const Json& body, RequestLogEntry& entry);
    // ServerFetches.cpp
    Json fetchDatabaseChanges(const std::string& userId, const Json& body);
    Json fetchZoneChanges(const std::string& userId, const CKRecordZoneID& zoneID, const Json& body);
    // ServerZones.cpp: zones and subscriptions.
    static void checkZoneID(const CKRecordZoneID& id);
    Json modifyZones(Request& rq, const std::string& userId, const Json& body);
    Json modifySubscriptions(Request& rq, const std::string& userId, const Json& body);
    // ServerRecords.cpp
    Json modifyRecords(Request& rq, const std::string& userId, const Json& body, RequestLogEntry& entry);
};

}  // namespace CloudKit
