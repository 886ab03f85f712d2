// The log store: its schema, opening and preparing the file, and the
// journal sequences folded in.

#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorage.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorageInternal.h"
#include "DerAvedur/DerAvedur/Internals/Storage/DAVDBStatement.h"

namespace {

using DAVLogDBStorageInternal::kTag;
using DAVLogDBStorageInternal::quoted;

}  // namespace

DAVDBSchema DAVLogDBStorage::logsSchema() {
    return {{kTableName,
             {{kIdColumnName, {"INTEGER", "PRIMARY", "KEY", "AUTOINCREMENT"}},
              {kGroupIdColumnName, {"TEXT", "NOT", "NULL"}},
              {kLogColumnName, {"TEXT", "NOT", "NULL"}},
              {kTargetTokenColumnName, {"TEXT"}},
              {kTargetKeyColumnName, {"TEXT"}},
              {kPriorityColumnName, {"INTEGER"}}}}};
}

DAVLogDBStorage::DAVLogDBStorage(const std::string& filename) : DAVLogDBStorage(claimStore(filename)) {}

DAVLogDBStorage::DAVLogDBStorage(StoreClaim claim)
    : DAVDBStorage(logsSchema(), kSchemaVersion, claim.filename, false),
      baseFilename_(claim.base),
      slot_(claim.slot),
      lockFd_(claim.lockFd),
      usedBefore_(claim.usedBefore) {
    auto indexes = columnsIndexes(logsSchema())[kTableName];
    idColumnIndex_ = indexes[kIdColumnName];
    groupIdColumnIndex_ = indexes[kGroupIdColumnName];
    logColumnIndex_ = indexes[kLogColumnName];
    targetTokenColumnIndex_ = indexes[kTargetTokenColumnName];
    if (slot_ == 0) return;  // every store of the folder is held: no logs are kept
    initializeDatabase();
    journalBase_ = dbFileURL();
    adoptUnheldStores();
}

DAVLogDBStorage::~DAVLogDBStorage() {
    // The last checkpoint is written while the store is still ours.
    closeStore();
    if (lockFd_ >= 0) ::close(lockFd_);
}

void DAVLogDBStorage::customizeDatabase(sqlite3* db) { createPriorityIndex(db); }

bool DAVLogDBStorage::emptyFileWasInUse(const std::string& path) {
    // A store is made and written at once under its lock: an empty one
    // whose lock an earlier run left was emptied since.
    if (usedBefore_ || DAVDBStorage::emptyFileWasInUse(path)) return true;
    const std::string prefix = std::filesystem::path(path).filename().string() + ".pending-";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path(), error)) {
        std::error_code sizeError;
        if (entry.path().filename().string().rfind(prefix, 0) == 0 && entry.file_size(sizeError) > 0) return true;
    }
    return false;
}

// Older layouts are not converted: their logs are dropped with the table.
void DAVLogDBStorage::migrateDatabase(sqlite3* db, unsigned) {
    executeNonSelectionQuery("DROP TABLE IF EXISTS " + quoted(kTableName) + ";", db);
    createTablesWithSchema(schema(), db);
    createPriorityIndex(db);
}

int DAVLogDBStorage::createPriorityIndex(sqlite3* db) {
    return executeNonSelectionQuery(std::string("CREATE INDEX \"ix_") + kTableName + "_" + kPriorityColumnName +
                                        "\" ON " + quoted(kTableName) + " (" + quoted(kPriorityColumnName) + ")",
                                    db);
}

std::string DAVLogDBStorage::buildKeyFormatWithCount(std::size_t count) {
    std::string list = "(";
    for (std::size_t i = 0; i < count; ++i) list += i ? ",?" : "?";
    return list + ")";
}

int DAVLogDBStorage::prepareDatabase(sqlite3* db) {
    // A new or rebuilt file numbers its rows afresh.
    forgetAllKeptLogs();
    // A commit writes (and syncs) the write-ahead log only: one sync instead
    // of the rollback journal's several, so a group of logs is durable
    // sooner. The mode is kept in the file; any SQLite since 3.7 reads it.
    int result = SQLITE_OK;
    std::vector<DAVDBRow> mode = executeSelectionQuery("PRAGMA journal_mode = WAL", db, nullptr, &result);
    if (isCorruption(result)) return result;
    if (mode.empty() || mode.front().empty() || mode.front().front().stringOrNull() == nullptr ||
        *mode.front().front().stringOrNull() != "wal")
        DAVLogWarning(kTag, "The log store keeps its rollback journal: the write-ahead log is not available.");
    // Deleted rows leave no bytes behind, so that reading a damaged file
    // page by page never brings a sent log back.
    executeSelectionQuery("PRAGMA secure_delete = ON", db);
    loadFoldedSequences(db);
    // Files of the earlier layout gain the index here; it changes nothing
    // they need to be read by an earlier version.
    return executeNonSelectionQuery(std::string("CREATE INDEX IF NOT EXISTS \"") + kBatchIndexName + "\" ON " +
                                        quoted(kTableName) + " (" + quoted(kGroupIdColumnName) + ", " +
                                        quoted(kPriorityColumnName) + " DESC, " + quoted(kIdColumnName) + ")",
                                    db);
}

std::optional<std::string> DAVLogDBStorage::journalPathForGroupId(const std::string& groupId) {
    if (journalBase_.empty()) return std::nullopt;
    static const char* hex = "0123456789ABCDEF";
    std::string name;
    for (unsigned char c : groupId) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            name.push_back(static_cast<char>(c));
        } else {
            name.push_back('%');
            name.push_back(hex[c >> 4]);
            name.push_back(hex[c & 0xF]);
        }
    }
    return journalBase_ + ".pending-" + name;
}

std::uint64_t DAVLogDBStorage::foldedJournalSequence(const std::string& groupId) {
    std::lock_guard<std::mutex> guard(foldedLock_);
    auto found = foldedSequences_.find(groupId);
    return found == foldedSequences_.end() ? 0 : found->second;
}

// Reads the table into the mirror and writes back what the mirror knows
// beyond it (a store rebuilt after damage starts with an empty table).
// The table is made by the first journalled save, so a store used without
// journals keeps its earlier layout page for page.
void DAVLogDBStorage::loadFoldedSequences(sqlite3* db) {
    if (!tableExists(kJournalTableName, db)) {
        std::lock_guard<std::mutex> guard(foldedLock_);
        if (foldedSequences_.empty()) return;
    }
    createJournalTable(db);
    int code = SQLITE_OK;
    std::vector<DAVDBRow> rows =
        executeSelectionQuery("SELECT \"groupId\", \"sequence\" FROM " + quoted(kJournalTableName), db, nullptr, &code);
    std::lock_guard<std::mutex> guard(foldedLock_);
    for (const DAVDBRow& row : rows) {
        if (row.size() < 2 || !row[0].stringOrNull()) continue;
        const auto sequence = static_cast<std::uint64_t>(row[1].integerValue().value_or(0));
        std::uint64_t& known = foldedSequences_[*row[0].stringOrNull()];
        known = std::max(known, sequence);
    }
    for (const auto& [group, sequence] : foldedSequences_) {
        DAVStorageBindableArray values;
        values.addString(group);
        values.addNumber(static_cast<std::int64_t>(sequence));
        executeNonSelectionQuery(
            "INSERT INTO " + quoted(kJournalTableName) +
                " (\"groupId\", \"sequence\") VALUES (?, ?) ON CONFLICT(\"groupId\") DO UPDATE SET "
                "\"sequence\" = max(\"sequence\", excluded.\"sequence\")",
            db, &values);
    }
}

int DAVLogDBStorage::createJournalTable(sqlite3* db) {
    return executeNonSelectionQuery(std::string("CREATE TABLE IF NOT EXISTS ") + quoted(kJournalTableName) +
                                        " (\"groupId\" TEXT PRIMARY KEY, \"sequence\" INTEGER NOT NULL) WITHOUT ROWID",
                                    db);
}
