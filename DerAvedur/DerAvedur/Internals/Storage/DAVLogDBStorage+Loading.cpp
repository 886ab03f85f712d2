// Loading batches of logs, the logs kept in memory for reading back, and
// deleting.

#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorage.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorageInternal.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "Platform/Foundation/KeyedArchiver.h"
#include "Platform/Foundation/Text.h"

namespace {

using DAVLogDBStorageInternal::kTag;
using DAVLogDBStorageInternal::quoted;

// Above this many handed-out ids the exclusion is done in memory, so that the
// statement stays well within SQLite's limit on bound parameters.
constexpr std::size_t kMaxBoundExcludedIds = 10000;
// Deletions bind at most this many values per statement.
constexpr std::size_t kDeleteChunkSize = 500;

// Builds the trace text of a deletion. Strings go in as they are and integers in decimal; any
// other value adds only its separator. For example {1, 2} with "','" gives "1','2".
std::string joined(const std::vector<Foundation::Value>& values, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) text += separator;
        if (const std::string* s = values[i].stringOrNull())
            text += *s;
        else if (auto n = values[i].integerValue())
            text += std::to_string(*n);
    }
    return text;
}

// The row's archive and target token, as one hash.
std::size_t rowDigest(const std::string& text, const std::string* token) {
    // A missing token hashes to a fixed constant. The shifted mix makes the same archive with
    // another token give another digest.
    const std::hash<std::string_view> hash;
    const std::size_t tokenHash = token ? hash(*token) : 0x9e3779b97f4a7c15u;
    return hash(text) ^ (tokenHash + 0x9e3779b97f4a7c15u + (tokenHash << 6) + (tokenHash >> 2));
}

}  // namespace

// A kept log is reused only when the row's archive has the same size and digest as when it was
// kept. An entry that no longer matches is dropped, with its bytes, and the row is decoded afresh.
// A row with no text never touches the cache.
std::shared_ptr<DAVLog> DAVLogDBStorage::logForRow(std::int64_t id, const std::string* text, const std::string* token) {
    if (text) {
        std::lock_guard<std::mutex> guard(keptLock_);
        auto found = kept_.find(id);
        if (found != kept_.end()) {
            if (found->second.textSize == text->size() && found->second.digest == rowDigest(*text, token))
                return found->second.log;
            keptBytes_ -= found->second.textSize;
            kept_.erase(found);
        }
    }
    return decodeLog(id, text, token);
}

// Only a log that reads back as it is: no tag, and no target token beyond
// the one its row keeps. The channel unit owns a log once it is enqueued.
void DAVLogDBStorage::keepStoredLog(std::int64_t id, const std::string& groupId, const std::shared_ptr<DAVLog>& log,
                                    const EncodedLog& row) {
    if (!log || log->tag()) return;
    const std::size_t tokens = log->transmissionTargetTokens().size();
    // A row keeps at most one token, so a log that carries more would read back without them and
    // is not kept.
    if (tokens > (row.encryptedToken ? 1u : 0u)) return;
    std::lock_guard<std::mutex> guard(keptLock_);
    // Kept archives stay within kMaxKeptArchiveBytes by refusing new entries; nothing already kept
    // is evicted.
    if (keptBytes_ + row.base64.size() > kMaxKeptArchiveBytes) return;
    // Replacing an entry takes its old size off first, so keptBytes_ always equals the sum of the
    // kept textSize values.
    auto [entry, added] = kept_.try_emplace(id);
    if (!added) keptBytes_ -= entry->second.textSize;
    entry->second = {log, groupId, row.base64.size(),
                     rowDigest(row.base64, row.encryptedToken ? &*row.encryptedToken : nullptr)};
    keptBytes_ += row.base64.size();
}

// Deleting by id drops exactly those kept ids; a value with no integer is looked up as 0. Deleting
// by group drops that group's kept logs, and deleting by any other column drops every kept log.
void DAVLogDBStorage::forgetKeptLogs(const std::vector<Foundation::Value>& values, const std::string& columnName) {
    std::lock_guard<std::mutex> guard(keptLock_);
    if (kept_.empty()) return;
    if (columnName == kIdColumnName) {
        for (const Foundation::Value& value : values) {
            auto found = kept_.find(value.integerValue().value_or(0));
            if (found == kept_.end()) continue;
            keptBytes_ -= found->second.textSize;
            kept_.erase(found);
        }
        return;
    }
    std::set<std::string> groups;
    for (const Foundation::Value& value : values)
        if (const std::string* text = value.stringOrNull()) groups.insert(*text);
    for (auto it = kept_.begin(); it != kept_.end();) {
        // Deleted by any other column: every kept log of the group (or all) goes.
        if (columnName != kGroupIdColumnName || groups.count(it->second.groupId)) {
            keptBytes_ -= it->second.textSize;
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
}

void DAVLogDBStorage::forgetAllKeptLogs() {
    std::lock_guard<std::mutex> guard(keptLock_);
    kept_.clear();
    keptBytes_ = 0;
}

// The text is read as lenient base64, then as a keyed archive that must hold a DAVLog; anything
// else gives nullptr.
std::shared_ptr<DAVLog> DAVLogDBStorage::decodeLog(std::int64_t id, const std::string* text, const std::string* token) {
    std::shared_ptr<DAVLog> log;
    if (text) {
        if (auto data = Foundation::base64DecodeLenient(*text)) {
            Foundation::Value object = DAVUtility::unarchiveKeyedData(*data);
            if (object.isObject()) log = std::dynamic_pointer_cast<DAVLog>(object.asObject());
        }
    }
    if (!log) return nullptr;
    // An empty or undecryptable token is logged, and the log is still returned without that token.
    if (token) {
        if (token->empty()) {
            DAVLogError(kTag, "Unexpected empty target token for log with Id %lld.", static_cast<long long>(id));
        } else if (auto decrypted = targetTokenEncrypter_.decryptString(*token)) {
            log->addTransmissionTargetToken(*decrypted);
        } else {
            DAVLogError(kTag, "Failed to decrypt the target token for log with Id %lld.", static_cast<long long>(id));
        }
    }
    return log;
}

bool DAVLogDBStorage::loadLogsWithGroupId(const std::string& groupId, std::size_t limit,
                                          const std::optional<std::vector<std::string>>& excludedTargetKeys,
                                          const DAVLoadDataCompletionHandler& completionHandler) {
    // Logs of batches in flight of this very group (never of another group
    // whose id merely begins the same way).
    const std::set<std::int64_t> handedOut = handedOutIds(groupId);

    // The group is the first bound value; excluded target keys follow, then handed-out ids, then
    // the limit, in the order their placeholders appear.
    DAVStorageBindableArray values;
    std::string condition = quoted(kGroupIdColumnName) + " = ?";
    values.addString(groupId);
    if (excludedTargetKeys && !excludedTargetKeys->empty()) {
        condition +=
            " AND " + quoted(kTargetKeyColumnName) + " NOT IN " + buildKeyFormatWithCount(excludedTargetKeys->size());
        for (const std::string& key : *excludedTargetKeys) values.addString(key);
    }
    // With no handed-out ids, or more than kMaxBoundExcludedIds, the ids are not bound. In the
    // second case they are filtered in memory by logsWithCondition.
    const bool bindIds = !handedOut.empty() && handedOut.size() <= kMaxBoundExcludedIds;
    if (bindIds) {
        condition += " AND " + quoted(kIdColumnName) + " NOT IN " + buildKeyFormatWithCount(handedOut.size());
        for (std::int64_t id : handedOut) values.addNumber(id);
    }
    // Higher priority goes first, and the oldest id first within a priority.
    condition += " ORDER BY " + quoted(kPriorityColumnName) + " DESC, " + quoted(kIdColumnName) + " ASC";
    // One more than asked tells whether more are waiting; the largest limits
    // are clamped to what SQLite accepts.
    constexpr std::uint64_t kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 1;
    // For example, limit 50 asks for 51 rows. If 51 come back, 50 are handed out and more is true.
    std::uint64_t wanted = std::min<std::uint64_t>(limit, kMaxLimit) + 1;
    // Without bound ids the filtered rows still count against LIMIT, so it is raised by their
    // number. For example, 20000 handed out and limit 50 give LIMIT 20051, and reading stops at 51
    // kept logs.
    std::uint64_t sqlLimit = bindIds ? wanted : std::min<std::uint64_t>(wanted + handedOut.size(), kMaxLimit + 1);
    condition += " LIMIT ?";
    values.addNumber(static_cast<std::int64_t>(sqlLimit));

    // More set-aside files after the query mean damage was found and the store replaced during it;
    // the query then runs once more.
    const std::size_t setAside = setAsideFiles().size();
    std::vector<LoadedLog> loaded =
        logsWithCondition(condition, values, bindIds ? nullptr : &handedOut, static_cast<std::size_t>(wanted));
    // Damage found on the way: the salvaged store (same ids) is read again.
    if (setAsideFiles().size() != setAside)
        loaded = logsWithCondition(condition, values, bindIds ? nullptr : &handedOut, static_cast<std::size_t>(wanted));
    bool more = false;
    if (loaded.size() > limit) {
        loaded.resize(limit);
        more = true;
    }
    std::vector<std::shared_ptr<DAVLog>> logs;
    std::optional<std::string> batchId;
    if (!loaded.empty()) {
        // Each non-empty load gets a new batch id. Its log ids are remembered under (group, batch)
        // until the batch is deleted or released.
        batchId = Foundation::makeUUIDString();
        std::vector<std::int64_t> ids;
        std::string idsText;
        for (const LoadedLog& entry : loaded) {
            ids.push_back(entry.id);
            logs.push_back(entry.log);
            // Ids are joined by "','" for the verbose line, which wraps them in quotes.
            idsText += (idsText.empty() ? "" : "','") + std::to_string(entry.id);
        }
        batches_[{groupId, *batchId}] = std::move(ids);
        DAVLogVerbose(kTag, "Load log(s) with id(s) '%s' as batch Id:%s", idsText.c_str(), batchId->c_str());
    }
    // The handler is called even when nothing was loaded, with no logs and no batch id.
    if (completionHandler) completionHandler(logs, batchId);
    return more;
}

std::vector<DAVLogDBStorage::LoadedLog> DAVLogDBStorage::logsWithCondition(const std::string& condition,
                                                                           const DAVStorageBindableArray& values,
                                                                           const std::set<std::int64_t>* skippedIds,
                                                                           std::size_t maxCount) {
    // Columns are read by the stored column indexes, not by name.
    std::string query = "SELECT * FROM " + quoted(kTableName);
    if (!condition.empty()) query += " WHERE " + condition;
    std::vector<DAVDBRow> rows = executeSelectionQuery(query, &values);
    std::vector<LoadedLog> logs;
    for (const DAVDBRow& row : rows) {
        // Stops once maxCount logs are gathered; rows skipped or dropped below do not count.
        if (logs.size() >= maxCount) break;
        // A row too short to hold the id, log and token columns is skipped.
        if (row.size() <= std::max({idColumnIndex_, logColumnIndex_, targetTokenColumnIndex_})) continue;
        const std::int64_t id = row[idColumnIndex_].integerValue().value_or(0);
        if (skippedIds && skippedIds->count(id)) continue;

        std::shared_ptr<DAVLog> log =
            logForRow(id, row[logColumnIndex_].stringOrNull(), row[targetTokenColumnIndex_].stringOrNull());
        // A row that does not decode is deleted, so later loads do not meet it again.
        if (!log) {
            DAVLogError(kTag, "Deserialization failed for log with Id %lld", static_cast<long long>(id));
            deleteLogFromDBWithId(id);
            continue;
        }
        logs.push_back({id, std::move(log)});
    }
    return logs;
}

std::vector<std::shared_ptr<DAVLog>> DAVLogDBStorage::logsFromDBWithGroupId(const std::string& groupId) {
    DAVStorageBindableArray values;
    values.addString(groupId);
    std::vector<std::shared_ptr<DAVLog>> logs;
    for (LoadedLog& entry : logsWithCondition(quoted(kGroupIdColumnName) + " = ?", values))
        logs.push_back(std::move(entry.log));
    return logs;
}

// An unknown batch id (already deleted or released) does nothing.
void DAVLogDBStorage::deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) {
    auto batch = batches_.find({groupId, batchId});
    if (batch == batches_.end()) return;
    std::vector<Foundation::Value> ids(batch->second.begin(), batch->second.end());
    // The batch is answered: its deletion is written at once (a kill of the
    // process keeps it) but not synced, since a power cut that undid it would
    // only send the logs again. The next batch waits for this, not for a sync.
    executeQueryUsingBlock([&](sqlite3* db) {
        // In SQLite, synchronous above 1 is FULL or EXTRA. It is lowered to NORMAL only when both
        // reading and setting it succeed, and the old level is set back after the delete.
        int level = SQLITE_OK;
        const std::int64_t synchronous = querySingleValue("PRAGMA synchronous", db, &level);
        const bool relaxed = level == SQLITE_OK && synchronous > 1 &&
                             sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK;
        const int result = deleteLogsFromDBWithColumnValues(ids, kIdColumnName, db);
        if (relaxed)
            sqlite3_exec(db, ("PRAGMA synchronous = " + std::to_string(synchronous)).c_str(), nullptr, nullptr,
                         nullptr);
        return result;
    });
    // The batch is forgotten whatever the deletion returned.
    batches_.erase(batch);
}

// The group's logs are read before they are deleted, and every batch of the group is forgotten
// with them.
std::vector<std::shared_ptr<DAVLog>> DAVLogDBStorage::deleteLogsWithGroupId(const std::string& groupId) {
    std::vector<std::shared_ptr<DAVLog>> logs = logsFromDBWithGroupId(groupId);
    deleteLogsFromDBWithColumnValue(Foundation::Value(groupId), kGroupIdColumnName);
    for (auto it = batches_.begin(); it != batches_.end();) {
        if (it->first.first == groupId)
            it = batches_.erase(it);
        else
            ++it;
    }
    return logs;
}

std::size_t DAVLogDBStorage::countLogs() { return countEntriesForTable(kTableName, std::nullopt); }

std::size_t DAVLogDBStorage::countLogsWithGroupId(const std::string& groupId) {
    DAVStorageBindableArray values;
    values.addString(groupId);
    return countEntriesForTable(kTableName, quoted(kGroupIdColumnName) + " = ?", &values);
}

// Only the batch record goes; its logs stay stored and can be loaded into a later batch.
void DAVLogDBStorage::releaseLogsWithBatchId(const std::string& batchId, const std::string& groupId) {
    batches_.erase({groupId, batchId});
}

void DAVLogDBStorage::deleteLogFromDBWithId(std::int64_t id) {
    deleteLogsFromDBWithColumnValue(Foundation::Value(id), kIdColumnName);
}

void DAVLogDBStorage::deleteLogsFromDBWithColumnValue(const Foundation::Value& value, const std::string& columnName) {
    deleteLogsFromDBWithColumnValues({value}, columnName);
}

void DAVLogDBStorage::deleteLogsFromDBWithColumnValues(const std::vector<Foundation::Value>& values,
                                                       const std::string& columnName) {
    executeQueryUsingBlock([&](sqlite3* db) { return deleteLogsFromDBWithColumnValues(values, columnName, db); });
}

int DAVLogDBStorage::deleteLogsFromDBWithColumnValues(const std::vector<Foundation::Value>& values,
                                                      const std::string& columnName, sqlite3* db) {
    // With no values nothing is deleted and the kept logs stay.
    if (values.empty()) return SQLITE_OK;
    // Kept logs are dropped before the delete runs, so a failed delete leaves the rows stored but
    // not kept.
    forgetKeptLogs(values, columnName);
    const std::string trace = "Deletion of log(s) by " + columnName + " with value(s) '" + joined(values, "','") + "'";
    int result = SQLITE_OK;
    // The values are bound, never written into the statement.
    for (std::size_t start = 0; start < values.size() && result == SQLITE_OK; start += kDeleteChunkSize) {
        const std::size_t count = std::min(kDeleteChunkSize, values.size() - start);
        DAVStorageBindableArray bound;
        for (std::size_t i = start; i < start + count; ++i) {
            // Strings bind as text; any other value binds as its integer, or 0.
            if (const std::string* text = values[i].stringOrNull())
                bound.addString(*text);
            else
                bound.addNumber(values[i].integerValue().value_or(0));
        }
        result = executeNonSelectionQuery("DELETE FROM " + quoted(kTableName) + " WHERE " + quoted(columnName) +
                                              " IN " + buildKeyFormatWithCount(count),
                                          db, &bound);
    }
    if (result == SQLITE_OK)
        DAVLogVerbose(kTag, "%s succeeded.", trace.c_str());
    else
        DAVLogError(kTag, "%s failed.", trace.c_str());
    return result;
}
