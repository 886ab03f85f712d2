#pragma once
// Internal: the store file's format as the store instance's opening,
// migration, refresh and writes share it: table names, reading the file's
// state and rows, writing rows and class tables. Defined in FileFormat.cpp,
// but for the row comparisons (RowDifferences.cpp), the change log
// (ChangeLog.cpp) and the list rows (ListRows.cpp).
// Not for use outside Platform/ObjectStore.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore::detail {

// The "format" the meta table names a store file of ours by.
inline constexpr const char* kFormat = "vexil-objectstore";

std::string tableName(const std::string& cls);
std::string listTableName(const std::string& cls, const std::string& prop);

void bindValue(Statement& st, int i, const Property& p, const Value& v);
std::vector<const Property*> singleColumns(const ObjectSchema& s);

// The meta and schema tables of a new file, with its format and version.
void createMetaTables(sqlite3* db);
void setSchemaVersion(sqlite3* db, std::uint64_t version);
void createClassTables(sqlite3* db, const ObjectSchema& s);
void dropClassTables(sqlite3* db, const ObjectSchema& s);
void writeClassSchema(sqlite3* db, const ObjectSchema& s, std::int64_t nextKey);

struct FileState {
    std::uint64_t version = 0;
    Schema schema;
    std::unordered_map<std::string, std::int64_t> nextKeys;
};

std::string notAStore(const std::string& path);
// Fails for a format version later than this program's.
void refuseNewerFormat(const Value& formatVersion, const std::string& path);
FileState readFileState(sqlite3* db, const std::string& path);

struct LoadedRow {
    std::int64_t key = 0;
    std::vector<Value> values;
};

// Rows of a class in key order, values aligned with the schema's properties.
std::vector<LoadedRow> readRows(sqlite3* db, const ObjectSchema& s);
// The same, each row read straight into the storage `row` gives for its key:
// one default-constructed value per property.
void readRowsInto(sqlite3* db, const ObjectSchema& s, const std::function<Value*(std::int64_t key)>& row);
// At least as many rows as the class's table has (from its key range and
// the file's size), without reading them.
std::size_t rowBound(sqlite3* db, const ObjectSchema& s);
// A stored column's value as the property holds it (null for SQL NULL).
Value readStoredColumn(const Statement& st, int col, const Property& p);
bool hasTable(sqlite3* db, const std::string& name);

// What differs between two versions of a class's rows: keys added, removed
// and (when `values` is set) changed, and the newer version's keys.
struct RowDifferences {
    std::vector<std::int64_t> inserted, removed, modified;
    KeyVector keys;
};
RowDifferences compareRows(sqlite3* older, sqlite3* newer, const ObjectSchema& s, bool values);

// The file's log of changed rows: triggers on every class table note each
// row written or removed (by any program, of any version, that writes the
// table) with a number that grows with every change. A reader that knows
// the number its version had reads what changed since as those rows alone.
// Made for every class of `schema` (what is missing only); when anything was
// missing, the log's floor moves to its newest number, so that no version
// from before counts as covered.
void createChangeLog(sqlite3* db, const Schema& schema);
struct ChangeLogState {
    bool complete = false;  // the log and every class's triggers are there
    std::int64_t newest = 0, floor = 0;
};
ChangeLogState readChangeLog(sqlite3* db, const Schema& schema);
// The rows changed after `since`, by class, each key once (ascending).
std::unordered_map<std::string, std::vector<std::int64_t>> readChangedKeys(sqlite3* db, std::int64_t since);
// Forgets entries up to `upTo` (the floor moves there).
void trimChangeLog(sqlite3* db, std::int64_t upTo);
// The log keeps at least this many entries behind its newest; a reader
// further behind compares the tables whole.
constexpr std::int64_t kKeptChanges = 20000;
// Trims the log to kKeptChanges once it holds twice that.
void trimChangeLogIfLong(sqlite3* db);
// compareRows for the rows of `touched` alone (every other row is the same
// in both versions): `keys` holds those of them the newer version has.
RowDifferences compareKeys(sqlite3* older, sqlite3* newer, const ObjectSchema& s, bool values,
                           const std::vector<std::int64_t>& touched);

// Writes one list property's rows (`list_<Class>_<property>`), positions
// kept 0..n-1 per owner as every reader expects. A change writes what
// differs: an append is one row; an insert or removal deletes and inserts
// the changed stretch and moves the positions after it in two statements.
// Defined in ListRows.cpp.
class ListRows {
public:
    ListRows(sqlite3* db, const ObjectSchema& s, const Property& p);
    ~ListRows();
    // The owner's list went from `before` to `after` (nullptr: no list).
    void update(std::int64_t owner, const Foundation::Array* before, const Foundation::Array* after);
    // The elements from `from` on (to `to`), as rows at their positions.
    void write(std::int64_t owner, const Foundation::Array* values, std::size_t from);
    void write(std::int64_t owner, const Foundation::Array* values, std::size_t from, std::size_t to);
    void clear(std::int64_t owner);

private:
    Statement& prepared(std::unique_ptr<Statement>& st, const char* sql);
    // The owner's rows stand at 0..count-1, as the list was read.
    bool contiguous(std::int64_t owner, std::size_t count);

    sqlite3* db_;
    const Property& property_;
    std::string table_;
    std::unique_ptr<Statement> insert_, clear_, bounds_, erase_, lift_, settle_;
};

// Writes rows of one class; statements prepared once.
class RowWriter {
public:
    RowWriter(sqlite3* db, const ObjectSchema& s) : db_(db), schema_(s), cols_(singleColumns(s)) {
        std::string sql = "INSERT OR REPLACE INTO " + tableName(s.className) + "(_key";
        std::string marks = "?";
        for (auto* p : cols_) {
            sql += ", " + quoted(p->name);
            marks += ", ?";
        }
        upsert_ = std::make_unique<Statement>(db, sql + ") VALUES (" + marks + ")");
        lists_.resize(s.properties.size());
    }

    void write(const Record& r, const std::vector<Value>* before) {
        const ValueRow& values = r.values();
        upsert_->bind(1, static_cast<sqlite3_int64>(r.key));
        for (std::size_t c = 0; c < cols_.size(); ++c) {
            auto i = static_cast<std::size_t>(cols_[c] - schema_.properties.data());
            bindValue(*upsert_, static_cast<int>(c) + 2, *cols_[c], values[i]);
        }
        upsert_->run();
        for (std::size_t i = 0; i < schema_.properties.size(); ++i) {
            const Property& p = schema_.properties[i];
            if (!p.isStored() || !p.isArray) continue;
            if (before)
                list(i).update(r.key, (*before)[i].arrayOrNull(), values[i].arrayOrNull());
            else {
                list(i).clear(r.key);
                list(i).write(r.key, values[i].arrayOrNull(), 0);
            }
        }
    }

    void erase(std::int64_t key) {
        if (!delete_)
            delete_ = std::make_unique<Statement>(db_, "DELETE FROM " + tableName(schema_.className) + " WHERE _key=?");
        delete_->bind(1, static_cast<sqlite3_int64>(key));
        delete_->run();
        for (std::size_t i = 0; i < schema_.properties.size(); ++i)
            if (schema_.properties[i].isStored() && schema_.properties[i].isArray) list(i).clear(key);
    }

private:
    ListRows& list(std::size_t property) {
        auto& l = lists_[property];
        if (!l) l = std::make_unique<ListRows>(db_, schema_, schema_.properties[property]);
        return *l;
    }

    sqlite3* db_;
    const ObjectSchema& schema_;
    std::vector<const Property*> cols_;
    std::unique_ptr<Statement> upsert_, delete_;
    std::vector<std::unique_ptr<ListRows>> lists_;  // by property
};

ErrorCode codeForSql(int rc);

}  // namespace ObjectStore::detail
