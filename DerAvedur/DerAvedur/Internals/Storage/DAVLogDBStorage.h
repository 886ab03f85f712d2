#pragma once
// The log store: the table "logs" of "Logs.sqlite" (user_version 5) in the
// SDK's directory. Logs saved together are written in one transaction; a
// batch is read through the index on (groupId, priority DESC, id), so its
// cost does not grow with the backlog.
//
// One store file has one owner at a time: an exclusive flock on
// "<file>.lock" held for the life of the object. A second program (or a
// second store object) on the same folder takes the next free store of its
// own, "Logs-2.sqlite", "Logs-3.sqlite"... with journals of its own, so no
// one ever folds or empties another's journal. Whoever opens a store takes
// over, in one transaction, the rows and journal records of every other
// store in the folder that nobody holds (a program that ended or was
// killed), then removes those files.

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "DerAvedur/DerAvedur/Internals/Storage/DAVDBStorage.h"
#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogJournal.h"
#include "DerAvedur/DerAvedur/Internals/Storage/DAVStorage.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVEncrypter.h"

class DAVLogDBStorage : public DAVDBStorage, public DAVStorage {
public:
    static constexpr unsigned kSchemaVersion = 5;
    static constexpr const char* kFileName = "Logs.sqlite";
    static constexpr const char* kTableName = "logs";
    static constexpr const char* kIdColumnName = "id";
    static constexpr const char* kGroupIdColumnName = "groupId";
    static constexpr const char* kLogColumnName = "log";
    static constexpr const char* kTargetTokenColumnName = "targetToken";
    static constexpr const char* kTargetKeyColumnName = "targetKey";
    static constexpr const char* kPriorityColumnName = "priority";

    // `filename` other than "Logs.sqlite" serves tests and benchmarks.
    explicit DAVLogDBStorage(const std::string& filename = kFileName);
    ~DAVLogDBStorage() override;

    // Stores one folder can hold for programs running at once; beyond that
    // a program keeps no logs (and says so once).
    static constexpr int kMaxStoresPerFolder = 8;
    // The file of store `slot` (1: `filename` itself; n: "<stem>-n<extension>").
    static std::string storeFileName(const std::string& filename, int slot);
    // Which store this object holds (1 for the folder's first); 0: none.
    int storeSlot() const { return slot_; }
    // Logs taken over from stores nobody held, when this one was opened.
    std::size_t adoptedLogs() const { return adoptedLogs_; }

    static constexpr const char* kBatchIndexName = "ix_logs_groupId_priority_id";

    bool saveLog(const std::shared_ptr<DAVLog>& log, const std::string& groupId, DAVFlags flags) override;
    std::vector<bool> saveLogs(const std::vector<DAVLogToStore>& logs, const std::string& groupId,
                               std::vector<DAVEvictedLog>* evicted) override;
    // "<store file>.pending-<group id, percent-encoded>"
    std::optional<std::string> journalPathForGroupId(const std::string& groupId) override;
    std::uint64_t foldedJournalSequence(const std::string& groupId) override;
    std::vector<bool> saveJournaledLogs(const std::vector<DAVLogToStore>& logs, const std::string& groupId,
                                        std::vector<DAVEvictedLog>* evicted, std::uint64_t journalSequence,
                                        bool* folded) override;
    // Per group, the highest journal sequence folded in: table "journal", beside "logs".
    static constexpr const char* kJournalTableName = "journal";
    bool loadLogsWithGroupId(const std::string& groupId, std::size_t limit,
                             const std::optional<std::vector<std::string>>& excludedTargetKeys,
                             const DAVLoadDataCompletionHandler& completionHandler) override;
    void deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) override;
    void releaseLogsWithBatchId(const std::string& batchId, const std::string& groupId) override;
    std::vector<std::shared_ptr<DAVLog>> deleteLogsWithGroupId(const std::string& groupId) override;
    std::size_t countLogs() override;
    std::size_t countLogsWithGroupId(const std::string& groupId) override;
    void setMaxStorageSize(std::int64_t sizeInBytes,
                           const std::function<void(bool success)>& completionHandler) override {
        DAVDBStorage::setMaxStorageSize(sizeInBytes, completionHandler);
    }

    static DAVDBSchema logsSchema();

    // Batches handed out and not yet deleted: (group id, batch id) -> row ids.
    const std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>>& batches() const { return batches_; }

protected:
    void customizeDatabase(sqlite3* db) override;
    // Its write-ahead log or a journal of its own is not empty.
    bool emptyFileWasInUse(const std::string& path) override;
    void migrateDatabase(sqlite3* db, unsigned fromVersion) override;
    int prepareDatabase(sqlite3* db) override;
    std::size_t salvageDatabase(sqlite3* damaged, sqlite3* fresh, std::size_t* unreadable) override;
    std::size_t salvagePages(const DAVDBPageReader& pages, sqlite3* fresh) override;

private:
    struct StoreClaim {
        std::string base;      // the name asked for
        std::string filename;  // the store taken
        int slot = 0;
        int lockFd = -1;
        bool usedBefore = false;  // its lock file was there already
    };
    static StoreClaim claimStore(const std::string& filename);
    explicit DAVLogDBStorage(StoreClaim claim);
    // Takes over the stores of this folder nobody holds.
    void adoptUnheldStores();
    // One store: its rows and unfolded journal records, in one transaction.
    bool adoptStore(const std::string& path, std::size_t* adopted);

    struct LoadedLog {
        std::int64_t id;
        std::shared_ptr<DAVLog> log;
    };
    // A log ready for its insert.
    struct EncodedLog {
        bool valid = false;
        std::string base64;
        std::optional<std::string> encryptedToken;
        std::optional<std::string> targetKey;
        std::int64_t priority = 0;
    };

    EncodedLog encode(const DAVLogToStore& entry);
    // A journal record kept as its archive (its log class unknown here).
    EncodedLog encodeArchived(const DAVLogJournal::Record& record);
    std::vector<bool> save(const std::vector<DAVLogToStore>& logs, const std::string& groupId,
                           std::vector<DAVEvictedLog>* evicted, std::optional<std::uint64_t> journalSequence,
                           bool* folded);
    void loadFoldedSequences(sqlite3* db);
    static int createJournalTable(sqlite3* db);
    // Inside the open transaction, after an insert found the store full:
    // deletes logs of equal or lower priority (lowest, then oldest first;
    // never one in flight), retrying the insert after each.
    int evictAndInsert(sqlite3* db, std::int64_t priority, const std::function<int()>& insert,
                       std::vector<DAVEvictedLog>& evicted, long& evictedCount);
    std::shared_ptr<DAVLog> decodeLog(std::int64_t id, const std::string* text, const std::string* token);
    // The log of a row read back: the one this object stored, while it is
    // kept and the row still holds its archive, else decoded.
    std::shared_ptr<DAVLog> logForRow(std::int64_t id, const std::string* text, const std::string* token);
    void keepStoredLog(std::int64_t id, const std::string& groupId, const std::shared_ptr<DAVLog>& log,
                       const EncodedLog& row);
    void forgetKeptLogs(const std::vector<Foundation::Value>& values, const std::string& columnName);
    void forgetAllKeptLogs();
    std::set<std::int64_t> handedOutIds(const std::optional<std::string>& groupId) const;

    std::vector<std::shared_ptr<DAVLog>> logsFromDBWithGroupId(const std::string& groupId);
    // Rows matching the condition, decoded; rows whose id is in `skippedIds`
    // are left out before decoding, and at most `maxCount` logs are returned.
    std::vector<LoadedLog> logsWithCondition(const std::string& condition, const DAVStorageBindableArray& values,
                                             const std::set<std::int64_t>* skippedIds = nullptr,
                                             std::size_t maxCount = SIZE_MAX);
    void deleteLogFromDBWithId(std::int64_t id);
    void deleteLogsFromDBWithColumnValue(const Foundation::Value& value, const std::string& columnName);
    void deleteLogsFromDBWithColumnValues(const std::vector<Foundation::Value>& values, const std::string& columnName);
    int deleteLogsFromDBWithColumnValues(const std::vector<Foundation::Value>& values, const std::string& columnName,
                                         sqlite3* db);
    static std::string buildKeyFormatWithCount(std::size_t count);
    static int createPriorityIndex(sqlite3* db);

    std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> batches_;
    // Logs stored by this object, by row id, so that a batch of them is sent
    // without decoding each archive again (logs stored by an earlier run, or
    // beyond the budget, are decoded). The row's archive and token are
    // checked by size and hash before its kept log stands for it.
    struct KeptLog {
        std::shared_ptr<DAVLog> log;
        std::string groupId;
        std::size_t textSize = 0;
        std::size_t digest = 0;
    };
    static constexpr std::size_t kMaxKeptArchiveBytes = 4u << 20;
    std::mutex keptLock_;
    std::unordered_map<std::int64_t, KeptLog> kept_;
    std::size_t keptBytes_ = 0;
    std::size_t idColumnIndex_ = 0;
    std::size_t groupIdColumnIndex_ = 1;
    std::size_t logColumnIndex_ = 2;
    std::size_t targetTokenColumnIndex_ = 3;
    DAVEncrypter targetTokenEncrypter_;
    // Mirror of table "journal", read by channel units on any thread.
    mutable std::mutex foldedLock_;
    std::map<std::string, std::uint64_t> foldedSequences_;
    // The store file's path as configured; journals are named after it.
    std::string journalBase_;
    std::string baseFilename_;
    int slot_ = 0;
    int lockFd_ = -1;
    bool usedBefore_ = false;
    std::size_t adoptedLogs_ = 0;
};
