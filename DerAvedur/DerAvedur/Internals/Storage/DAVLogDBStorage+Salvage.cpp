// Salvaging the rows of a damaged store file into a new one.

#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorage.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include "DerAvedur/DerAvedur/Internals/Storage/DAVDBPageReader.h"
#include "DerAvedur/DerAvedur/Internals/Storage/DAVDBStatement.h"
#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorageInternal.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "Platform/Foundation/KeyedArchiver.h"
#include "Platform/Foundation/SQLitePageReader.h"
#include "Platform/Foundation/SQLiteSalvage.h"
#include "Platform/Foundation/Text.h"

namespace {

using DAVLogDBStorageInternal::bindText;
using DAVLogDBStorageInternal::quoted;

}  // namespace

// Reads the damaged table in id order, past the parts that cannot be read.
// Ids are kept, so batches handed out before the damage still name the same
// logs.
std::size_t DAVLogDBStorage::salvageDatabase(sqlite3* damaged, sqlite3* fresh, std::size_t* unreadable) {
    std::size_t lost = 0;
    std::size_t salvaged = 0;
    const std::string columns = quoted(kIdColumnName) + ", " + quoted(kGroupIdColumnName) + ", " +
                                quoted(kLogColumnName) + ", " + quoted(kTargetTokenColumnName) + ", " +
                                quoted(kTargetKeyColumnName) + ", " + quoted(kPriorityColumnName);
    // The lower bound on the id is a parameter, so reading can begin at a chosen id; the call
    // below starts at 0.
    const std::string select = "SELECT " + columns + " FROM " + quoted(kTableName) + " WHERE " + quoted(kIdColumnName) +
                               " >= ? ORDER BY " + quoted(kIdColumnName);
    // OR IGNORE keeps the first row stored under an id when the same id comes again.
    const std::string insertQuery =
        "INSERT OR IGNORE INTO " + quoted(kTableName) + " (" + columns + ") VALUES (?, ?, ?, ?, ?, ?)";
    DAVDBStatement readStatement(damaged, select);
    // A table that cannot even be prepared counts as one unreadable part, and nothing is salvaged.
    if (readStatement.prepared() != SQLITE_OK) {
        if (unreadable) *unreadable = 1;
        return 0;
    }
    DAVDBStatement writeStatement(fresh, insertQuery);
    if (writeStatement.prepared() != SQLITE_OK) {
        if (unreadable) *unreadable = 1;
        return 0;
    }
    sqlite3_stmt* writer = writeStatement.get();
    // All salvaged rows go into the fresh store in a single transaction.
    sqlite3_exec(fresh, "BEGIN", nullptr, nullptr, nullptr);
    bool full = false;
    const std::size_t stretches = Foundation::readRowsPastDamage(readStatement.get(), 0, [&](sqlite3_stmt* reader) {
        const unsigned char* group = sqlite3_column_text(reader, 1);
        const unsigned char* text = sqlite3_column_text(reader, 2);
        if (!group || !text) {
            ++lost;  // the row is there, its content is not
            return;
        }
        // After the first failed write no further rows are written. Such rows count neither as
        // salvaged nor as lost.
        if (full) return;
        // Each column's SQLite value is bound as it is, so the id, the texts and the priority keep
        // their types.
        for (int column = 0; column < 6; ++column)
            sqlite3_bind_value(writer, column + 1, sqlite3_column_value(reader, column));
        const int written = sqlite3_step(writer);
        sqlite3_reset(writer);
        if (written == SQLITE_DONE)
            ++salvaged;
        else
            full = true;
    });
    // Each stretch that could not be read adds one to the lost count, however many rows it held.
    lost += stretches;
    readStatement.finalize();
    writeStatement.finalize();
    sqlite3_exec(fresh, "COMMIT", nullptr, nullptr, nullptr);
    if (unreadable) *unreadable = lost;
    // The journal sequences folded in go along, so that no journal record is
    // stored a second time by the next launch.
    if (tableExists(kJournalTableName, damaged)) {
        int code = SQLITE_OK;
        const std::vector<DAVDBRow> rows = executeSelectionQuery(
            "SELECT \"groupId\", \"sequence\" FROM " + quoted(kJournalTableName), damaged, nullptr, &code);
        {
            // The damaged store's sequences are merged into foldedSequences_, keeping the larger
            // value per group, before loadFoldedSequences runs on the fresh store.
            std::lock_guard<std::mutex> guard(foldedLock_);
            for (const DAVDBRow& row : rows) {
                if (row.size() < 2 || !row[0].stringOrNull()) continue;
                std::uint64_t& known = foldedSequences_[*row[0].stringOrNull()];
                known = std::max(known, static_cast<std::uint64_t>(row[1].integerValue().value_or(0)));
            }
        }
        loadFoldedSequences(fresh);
    }
    return salvaged;
}

// Rows of "logs" are told from the other tables' by their shape (six
// columns: the id kept in the row id, group, archive, token, key, priority)
// and kept only when their archive reads as a log.
std::size_t DAVLogDBStorage::salvagePages(const DAVDBPageReader& pages, sqlite3* fresh) {
    // Rows are read straight from the file's pages, past any damage to the table structure, and
    // written under their row id.
    const std::string insertQuery = "INSERT OR IGNORE INTO " + quoted(kTableName) + " (" + quoted(kIdColumnName) +
                                    ", " + quoted(kGroupIdColumnName) + ", " + quoted(kLogColumnName) + ", " +
                                    quoted(kTargetTokenColumnName) + ", " + quoted(kTargetKeyColumnName) + ", " +
                                    quoted(kPriorityColumnName) + ") VALUES (?, ?, ?, ?, ?, ?)";
    DAVDBStatement statement(fresh, insertQuery);
    if (statement.prepared() != SQLITE_OK) return 0;
    auto textOrNull = [](const Foundation::Value& value) { return value.isNull() || value.stringOrNull(); };
    std::size_t added = 0;
    sqlite3_exec(fresh, "BEGIN", nullptr, nullptr, nullptr);
    pages.forEachRow([&](const DAVDBPageRow& row) {
        const std::vector<Foundation::Value>& columns = row.columns;
        // An integer primary key is stored as NULL in the record, its value being the row id. So a
        // "logs" row has six columns, a NULL first column and a positive row id.
        if (columns.size() != 6 || row.rowId <= 0 || !columns[0].isNull()) return;
        const std::string* group = columns[1].stringOrNull();
        const std::string* text = columns[2].stringOrNull();
        // The group must be non-empty text and the archive text; the token and target key must be
        // text or NULL.
        if (!group || group->empty() || !text || !textOrNull(columns[3]) || !textOrNull(columns[4])) return;
        // The priority must be an integer or NULL.
        if (!columns[5].isNull() && !columns[5].isInt()) return;
        const auto data = Foundation::base64DecodeLenient(*text);
        if (!data) return;
        const Foundation::Value object = DAVUtility::unarchiveKeyedData(*data);
        // Only rows whose archive decodes to a DAVLog are kept; any other row with the same shape
        // is passed over.
        if (!object.isObject() || !std::dynamic_pointer_cast<DAVLog>(object.asObject())) return;
        sqlite3_stmt* insert = statement.get();
        sqlite3_reset(insert);
        sqlite3_bind_int64(insert, 1, row.rowId);
        bindText(insert, 2, group);
        bindText(insert, 3, text);
        bindText(insert, 4, columns[3].stringOrNull());
        bindText(insert, 5, columns[4].stringOrNull());
        if (auto priority = columns[5].integerValue())
            sqlite3_bind_int64(insert, 6, *priority);
        else
            sqlite3_bind_null(insert, 6);
        // A row ignored for an id already present changes nothing and is not counted.
        if (sqlite3_step(insert) == SQLITE_DONE && sqlite3_changes(fresh) > 0) ++added;
    });
    statement.finalize();
    sqlite3_exec(fresh, "COMMIT", nullptr, nullptr, nullptr);
    return added;
}
