// Saving logs: encoding, the one transaction per save with the journal's
// mark, and eviction when the store is full.

#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorage.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "DerAvedur/DerAvedur/Shared/Model/DAVCommonSchemaLog.h"
#include "DerAvedur/DerAvedur/Internals/Storage/DAVDBStatement.h"
#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorageInternal.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "Platform/Foundation/KeyedArchiver.h"
#include "Platform/Foundation/Text.h"

namespace {

using DAVLogDBStorageInternal::bindText;
using DAVLogDBStorageInternal::kTag;
using DAVLogDBStorageInternal::quoted;

// Returns the log's keyed archive as base64 text, or nothing when the log does not implement
// Foundation::Coding (which is logged) or when archiving yields no data.
std::optional<std::string> archiveInBase64(const std::shared_ptr<DAVLog>& log) {
    auto object = std::dynamic_pointer_cast<Foundation::Coding>(log);
    if (!object) {
        DAVLogError(kTag, "Log of type '%s' cannot be archived.", log->type().value_or("").c_str());
        return std::nullopt;
    }
    auto archive = DAVUtility::archiveKeyedData(Foundation::Value(object));
    if (!archive) return std::nullopt;
    return Foundation::base64Encode(*archive);
}

}  // namespace

// A null log is refused at once; otherwise the log goes through the batch path as a one-element
// batch with no eviction list, so the result's single element is this log's outcome.
bool DAVLogDBStorage::saveLog(const std::shared_ptr<DAVLog>& log, const std::string& groupId, DAVFlags flags) {
    if (!log) return false;
    return saveLogs({{log, flags}}, groupId, nullptr).front();
}

// Builds one row for the insert; the row stays invalid, and is later skipped, when the log is
// null, cannot be archived, or its target token cannot be encrypted. An archive already present on
// the entry is encoded as is instead of archiving the log again.
DAVLogDBStorage::EncodedLog DAVLogDBStorage::encode(const DAVLogToStore& entry) {
    EncodedLog row;
    const auto& log = entry.log;
    if (!log) return row;
    auto base64 =
        entry.archive ? std::optional<std::string>(Foundation::base64Encode(*entry.archive)) : archiveInBase64(log);
    if (!base64) return row;
    row.base64 = std::move(*base64);
    // Only the persistence bits of the flags become the stored priority, the value eviction
    // compares against.
    row.priority = static_cast<std::int64_t>(entry.flags & DAVFlagsPersistenceMask);
    if (std::dynamic_pointer_cast<DAVCommonSchemaLog>(log)) {
        // Only common schema logs carry a target token, and only the first one in the set's order
        // is stored: with tokens {"b", "a"} the row gets "a".
        std::set<std::string> tokens = log->transmissionTargetTokens();
        if (!tokens.empty()) {
            const std::string& token = *tokens.begin();
            // Never store the token in plain text: without a cipher the log is not stored.
            row.encryptedToken = targetTokenEncrypter_.encryptString(token);
            if (!row.encryptedToken) {
                DAVLogError(kTag, "Failed to encrypt the target token; the log is not stored.");
                return row;
            }
            // The key is derived from the plain token and stored beside its encrypted form.
            row.targetKey = DAVUtility::targetKeyFromTargetToken(token);
        }
    }
    row.valid = true;
    return row;
}

// Same result as encode, built from a journal record: no archiving or log class check, and the
// token comes from the record itself.
DAVLogDBStorage::EncodedLog DAVLogDBStorage::encodeArchived(const DAVLogJournal::Record& record) {
    EncodedLog row;
    if (!record.archive) return row;
    row.base64 = Foundation::base64Encode(*record.archive);
    row.priority = static_cast<std::int64_t>(record.flags & DAVFlagsPersistenceMask);
    if (record.token) {
        row.encryptedToken = targetTokenEncrypter_.encryptString(*record.token);
        if (!row.encryptedToken) {
            DAVLogError(kTag, "Failed to encrypt the target token; the log is not stored.");
            return row;
        }
        row.targetKey = DAVUtility::targetKeyFromTargetToken(*record.token);
    }
    row.valid = true;
    return row;
}

// Works in passes: each pass fetches the lowest-priority, then oldest, ids whose priority does not
// exceed the new log's. It deletes them one at a time, retrying the insert after each deletion,
// until the insert stops reporting SQLITE_FULL or the transaction has ended.
int DAVLogDBStorage::evictAndInsert(sqlite3* db, std::int64_t priority, const std::function<int()>& insert,
                                    std::vector<DAVEvictedLog>& evicted, long& evictedCount) {
    // Logs in flight are about to be deleted by their answer: evicting them
    // would report them failed and then sent.
    const std::set<std::int64_t> inFlight = handedOutIds(std::nullopt);
    const std::string candidatesQuery = "SELECT " + quoted(kIdColumnName) + " FROM " + quoted(kTableName) + " WHERE " +
                                        quoted(kPriorityColumnName) + " <= ? ORDER BY " + quoted(kPriorityColumnName) +
                                        " ASC, " + quoted(kIdColumnName) + " ASC LIMIT ?";
    const std::string rowQuery = "SELECT " + quoted(kGroupIdColumnName) + ", " + quoted(kLogColumnName) + ", " +
                                 quoted(kTargetTokenColumnName) + " FROM " + quoted(kTableName) + " WHERE " +
                                 quoted(kIdColumnName) + " = ?";
    const std::string deleteQuery = "DELETE FROM " + quoted(kTableName) + " WHERE " + quoted(kIdColumnName) + " = ?";
    for (;;) {
        DAVStorageBindableArray candidateValues;
        candidateValues.addNumber(priority);
        // The limit leaves room for the in-flight ids that get skipped: with 3 in flight it is 11,
        // so up to 8 deletable rows still come back if that many exist.
        candidateValues.addNumber(static_cast<std::int64_t>(inFlight.size() + 8));
        int code = SQLITE_OK;
        std::vector<DAVDBRow> candidates = executeSelectionQuery(candidatesQuery, db, &candidateValues, &code);
        if (code != SQLITE_OK) return code;
        bool deletedAny = false;
        for (const DAVDBRow& candidate : candidates) {
            const std::int64_t id = candidate.front().integerValue().value_or(0);
            if (inFlight.count(id)) continue;
            DAVStorageBindableArray idValue;
            idValue.addNumber(id);
            // The row is read before its delete so that the evicted log and its group can be
            // reported to the caller afterwards.
            std::vector<DAVDBRow> rows = executeSelectionQuery(rowQuery, db, &idValue, &code);
            if (code != SQLITE_OK) return code;
            code = executeNonSelectionQuery(deleteQuery, db, &idValue);
            if (code != SQLITE_OK) return code;
            deletedAny = true;
            ++evictedCount;
            DAVLogDebug(kTag, "Deleted a log with id %lld to store a new log.", static_cast<long long>(id));
            if (!rows.empty() && rows.front().size() >= 3) {
                const DAVDBRow& row = rows.front();
                std::shared_ptr<DAVLog> log = logForRow(id, row[1].stringOrNull(), row[2].stringOrNull());
                // The in-memory copy kept for this id is dropped, so a later row reusing the id is
                // not matched to it.
                forgetKeptLogs({Foundation::Value(id)}, kIdColumnName);
                if (log)
                    evicted.push_back({row[0].stringOrNull() ? *row[0].stringOrNull() : std::string(), std::move(log)});
            }
            code = insert();
            // A nonzero autocommit means SQLite has already ended the transaction; the code is
            // returned so that save sees the transaction as lost rather than inserting outside it.
            if (code != SQLITE_FULL || sqlite3_get_autocommit(db)) return code;
        }
        // A pass that deleted nothing (no candidates, or every one in flight) ends the search;
        // re-querying would return the same rows.
        if (!deletedAny) break;
    }
    DAVStoreError("Storage is full and no logs with equal or lower priority exist; discarding the log.");
    return SQLITE_FULL;
}

// Collects the row ids of every batch handed out, from all groups when no group is given, else
// only from that group's batches.
std::set<std::int64_t> DAVLogDBStorage::handedOutIds(const std::optional<std::string>& groupId) const {
    std::set<std::int64_t> ids;
    for (const auto& [key, batch] : batches_)
        if (!groupId || key.first == *groupId) ids.insert(batch.begin(), batch.end());
    return ids;
}

std::vector<bool> DAVLogDBStorage::saveLogs(const std::vector<DAVLogToStore>& logs, const std::string& groupId,
                                            std::vector<DAVEvictedLog>* evicted) {
    return save(logs, groupId, evicted, std::nullopt, nullptr);
}

std::vector<bool> DAVLogDBStorage::saveJournaledLogs(const std::vector<DAVLogToStore>& logs, const std::string& groupId,
                                                     std::vector<DAVEvictedLog>* evicted, std::uint64_t journalSequence,
                                                     bool* folded) {
    return save(logs, groupId, evicted, journalSequence, folded);
}

// Encodes every log before touching the database, then in one immediate transaction writes the
// journal mark (if any), inserts each valid row, and commits. The returned flags match the input
// by index and are true only for rows in a committed transaction. In-memory state (kept logs,
// folded sequences, the caller's eviction list) is updated only after a successful commit.
std::vector<bool> DAVLogDBStorage::save(const std::vector<DAVLogToStore>& logs, const std::string& groupId,
                                        std::vector<DAVEvictedLog>* evicted,
                                        std::optional<std::uint64_t> journalSequence, bool* folded) {
    // Cleared first so that no failure path leaves it set.
    if (folded) *folded = false;
    std::vector<EncodedLog> rows;
    rows.reserve(logs.size());
    for (const auto& entry : logs) rows.push_back(encode(entry));
    std::vector<bool> stored(logs.size(), false);

    // The form with SELECT runs under a statement journal: a full store then
    // undoes only this insert, where a plain VALUES insert would lose the
    // whole transaction.
    const std::string insertQuery = "INSERT INTO " + quoted(kTableName) + " (" + quoted(kGroupIdColumnName) + ", " +
                                    quoted(kLogColumnName) + ", " + quoted(kTargetTokenColumnName) + ", " +
                                    quoted(kTargetKeyColumnName) + ", " + quoted(kPriorityColumnName) +
                                    ") SELECT ?, ?, ?, ?, ?";
    // A damaged file is set aside and salvaged by the first failing attempt,
    // and a transaction SQLite gave up on is started again: one more try each.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Fresh per attempt, so evictions and row ids from a rolled-back attempt are never
        // reported.
        std::vector<DAVEvictedLog> evictedNow;
        long evictedCount = 0;
        bool transactionLost = false;
        bool committedSequence = false;
        std::vector<std::pair<std::size_t, std::int64_t>> inserted;  // log, row id
        std::fill(stored.begin(), stored.end(), false);
        int result = executeQueryUsingBlock([&](sqlite3* db) {
            // IMMEDIATE takes the write lock when the transaction starts, so the inserts cannot
            // later fail to upgrade a read lock.
            int code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (code != SQLITE_OK) {
                DAVStoreResultError(code, sqlite3_errmsg(db), "Could not begin a transaction, result=%d\n\t%s", code,
                                    sqlite3_errmsg(db));
                return code;
            }
            // The journal's records are folded in with the logs, in the same
            // commit, and marked first: a full store makes room for the mark
            // as for a log, and logs committed without their records marked
            // folded would be stored again from the journal.
            bool sequenceWritten = false;
            if (journalSequence) {
                std::int64_t top = 0;
                // The mark may evict logs up to the batch's highest priority: with rows of
                // priorities 1 and 3 it may delete a log of priority 3. Invalid rows count with
                // priority 0.
                for (const EncodedLog& row : rows) top = std::max(top, row.priority);
                auto mark = [&] {
                    int marked = createJournalTable(db);
                    if (marked != SQLITE_OK) return marked;
                    DAVStorageBindableArray values;
                    values.addString(groupId);
                    values.addNumber(static_cast<std::int64_t>(*journalSequence));
                    // The upsert keeps the larger sequence, so an older journal sequence never
                    // lowers the mark. The WHERE clause keeps SQLite from reading ON CONFLICT as
                    // part of the SELECT.
                    return executeNonSelectionQuery(
                        "INSERT INTO " + quoted(kJournalTableName) +
                            " (\"groupId\", \"sequence\") SELECT ?, ? WHERE 1 ON CONFLICT(\"groupId\") DO UPDATE "
                            "SET \"sequence\" = max(\"sequence\", excluded.\"sequence\")",
                        db, &values);
                };
                code = mark();
                // Eviction only makes sense while the transaction is still open; a SQLITE_FULL
                // that ended it falls through to the lost-transaction check.
                if (code == SQLITE_FULL && !sqlite3_get_autocommit(db))
                    code = evictAndInsert(db, top, mark, evictedNow, evictedCount);
                // Corruption aborts the attempt at once; the outer loop retries it after the file
                // has been salvaged.
                if (isCorruption(code)) return code;
                if (sqlite3_get_autocommit(db)) {
                    transactionLost = true;
                    return code;
                }
                if (code != SQLITE_OK) return code;
                sequenceWritten = true;
            }
            // Prepared once for the life of the transaction.
            DAVDBStatement statement(db, insertQuery);
            if (statement.prepared() != SQLITE_OK) {
                DAVStoreResultError(statement.prepared(), sqlite3_errmsg(db),
                                    "Failed to prepare SQLite statement, result=%d\n\t%s", statement.prepared(),
                                    sqlite3_errmsg(db));
                return statement.prepared();
            }
            const std::int64_t maxSize = maxSizeInBytes();
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const EncodedLog& row = rows[i];
                if (!row.valid) continue;
                // A row at least as large as the whole store can never fit, so it is skipped
                // without evicting anything and stays false.
                if (static_cast<std::int64_t>(row.base64.size()) >= maxSize) {
                    DAVLogError(kTag,
                                "Log is too large (%zu bytes) to store in database. Current maximum database size is "
                                "%lld bytes.",
                                row.base64.size(), static_cast<long long>(maxSize));
                    continue;
                }
                auto insert = [&] {
                    sqlite3_stmt* prepared = statement.get();
                    bindText(prepared, 1, &groupId);
                    bindText(prepared, 2, &row.base64);
                    bindText(prepared, 3, row.encryptedToken ? &*row.encryptedToken : nullptr);
                    bindText(prepared, 4, row.targetKey ? &*row.targetKey : nullptr);
                    sqlite3_bind_int64(prepared, 5, row.priority);
                    return statement.run();
                };
                code = insert();
                if (code == SQLITE_FULL && !sqlite3_get_autocommit(db))
                    code = evictAndInsert(db, row.priority, insert, evictedNow, evictedCount);
                if (code == SQLITE_OK) {
                    stored[i] = true;
                    // The row id is recorded now but used only after the commit, to keep the log
                    // in memory under its id.
                    inserted.emplace_back(i, sqlite3_last_insert_rowid(db));
                    DAVLogVerbose(kTag, "Log is stored with id: '%lld'",
                                  static_cast<long long>(inserted.back().second));
                    continue;
                }
                // Any other error with the transaction still open leaves only this row false; the
                // remaining rows are still inserted and committed.
                if (isCorruption(code)) return code;
                if (sqlite3_get_autocommit(db)) {
                    transactionLost = true;
                    return code;
                }
            }
            code = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            if (code != SQLITE_OK)
                DAVStoreResultError(code, sqlite3_errmsg(db), "Could not commit the stored logs, result=%d\n\t%s", code,
                                    sqlite3_errmsg(db));
            else
                committedSequence = sequenceWritten;
            return code;
        });
        if (result == SQLITE_OK) {
            causesCleared();
            // Logs are cached by row id only after the commit, so ids of rolled-back inserts never
            // enter the cache.
            for (const auto& [index, id] : inserted) keepStoredLog(id, groupId, logs[index].log, rows[index]);
            if (committedSequence) {
                {
                    // The mirror is read from other threads, hence the lock; taking the maximum
                    // means it never moves backwards.
                    std::lock_guard<std::mutex> guard(foldedLock_);
                    std::uint64_t& known = foldedSequences_[groupId];
                    known = std::max(known, *journalSequence);
                }
                if (folded) *folded = true;
            }
            if (evictedCount > 0)
                DAVLogWarning(kTag,
                              "Log storage was over capacity, %ld oldest log(s) with equal or lower priority deleted.",
                              evictedCount);
            // Evicted logs are appended after any entries the caller's vector already holds.
            if (evicted) evicted->insert(evicted->end(), evictedNow.begin(), evictedNow.end());
            return stored;
        }
        // Rows inserted before a rollback were undone, so every flag goes back to false.
        std::fill(stored.begin(), stored.end(), false);
        // Only corruption or a transaction SQLite abandoned earns the single retry; any other
        // failure ends the loop with every flag false.
        if (!isCorruption(result) && !transactionLost) break;
    }
    return stored;
}
