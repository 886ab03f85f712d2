// Salvaging a damaged store file: the file is kept as found, a new store is
// made at its path, and every row that can still be read goes into it:
// first through SQLite (stepping past the parts it refuses), then page by
// page, for the rows no readable tree reaches any more.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/SQLitePageReader.h"
#include "Platform/Foundation/SQLiteSalvage.h"
#include "Platform/ObjectStore/Realm.h"
#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/FileFormat.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore {

namespace {

using detail::quoted;

// A column of a damaged table: its name and declared type.
struct Column {
    std::string name;
    std::string type;
};

// The damaged table's columns in their stored order, as its catalogue says;
// nothing when that cannot be read.
std::vector<Column> columnsOf(sqlite3* db, const std::string& table) {
    std::vector<Column> out;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "PRAGMA table_info(" + quoted(table) + ")";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return {};
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        auto text = [&](int c) {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
            return p ? std::string(p) : std::string();
        };
        out.push_back({text(1), text(2)});
    }
    sqlite3_finalize(st);
    return out;
}

// Whether a value read from a page can be a value of a column of that declared type.
bool fits(const Foundation::Value& v, const std::string& type) {
    if (v.isNull()) return true;
    if (type == "INTEGER") return v.isInt();
    if (type == "TEXT" || type == "BLOB") return v.isString();
    if (type == "REAL") return v.isInt() || v.isDouble();
    return false;
}

void bindValue(sqlite3_stmt* st, int i, const Foundation::Value& v, const std::string& type) {
    if (v.isInt())
        sqlite3_bind_int64(st, i, v.asInt());
    else if (v.isDouble())
        sqlite3_bind_double(st, i, v.asDouble());
    else if (v.isString() && type == "BLOB")
        sqlite3_bind_blob(st, i, v.asString().data(), static_cast<int>(v.asString().size()), SQLITE_TRANSIENT);
    else if (v.isString())
        sqlite3_bind_text(st, i, v.asString().data(), static_cast<int>(v.asString().size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(st, i);
}

// One class: where its rows come from in the damaged file and go in the new one.
struct ClassCopy {
    SchemaRef schema;
    std::vector<Column> damaged;      // the damaged table's columns (the key first)
    std::vector<std::string> common;  // stored in both, the key left out
    std::set<std::int64_t> keys;      // rows in the new store
    std::int64_t nextKey = 1;
};

// Copies the rows SQLite can read, in key order, past the parts it cannot.
void copyReadableRows(sqlite3* damaged, sqlite3* fresh, ClassCopy& c) {
    std::string columns = "_key";
    for (const auto& name : c.common) columns += ", " + quoted(name);
    const std::string table = detail::tableName(c.schema->className);
    sqlite3_stmt* reader = nullptr;
    sqlite3_stmt* writer = nullptr;
    std::string placeholders = "?";
    for (std::size_t i = 0; i < c.common.size(); ++i) placeholders += ", ?";
    const std::string select = "SELECT " + columns + " FROM " + table + " WHERE _key >= ? ORDER BY _key";
    const std::string insert = "INSERT OR IGNORE INTO " + table + "(" + columns + ") VALUES (" + placeholders + ")";
    if (sqlite3_prepare_v2(damaged, select.c_str(), -1, &reader, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(fresh, insert.c_str(), -1, &writer, nullptr) != SQLITE_OK) {
        sqlite3_finalize(reader);
        sqlite3_finalize(writer);
        return;
    }
    Foundation::readRowsPastDamage(reader, std::numeric_limits<std::int64_t>::min(), [&](sqlite3_stmt* row) {
        sqlite3_reset(writer);
        for (int i = 0; i <= static_cast<int>(c.common.size()); ++i)
            sqlite3_bind_value(writer, i + 1, sqlite3_column_value(row, i));
        if (sqlite3_step(writer) == SQLITE_DONE) c.keys.insert(sqlite3_column_int64(row, 0));
    });
    sqlite3_finalize(reader);
    sqlite3_finalize(writer);
}

void copyListRows(sqlite3* damaged, sqlite3* fresh, const ObjectSchema& s) {
    for (const auto& p : s.properties) {
        if (!p.isStored() || !p.isArray) continue;
        const std::string table = detail::listTableName(s.className, p.name);
        sqlite3_stmt* reader = nullptr;
        sqlite3_stmt* writer = nullptr;
        const std::string select = "SELECT owner, position, value FROM " + table;
        const std::string insert = "INSERT OR IGNORE INTO " + table + "(owner, position, value) VALUES (?, ?, ?)";
        if (sqlite3_prepare_v2(damaged, select.c_str(), -1, &reader, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(fresh, insert.c_str(), -1, &writer, nullptr) == SQLITE_OK) {
            while (sqlite3_step(reader) == SQLITE_ROW) {
                sqlite3_reset(writer);
                for (int i = 0; i < 3; ++i) sqlite3_bind_value(writer, i + 1, sqlite3_column_value(reader, i));
                sqlite3_step(writer);
            }
        }
        sqlite3_finalize(reader);
        sqlite3_finalize(writer);
    }
}

// Rows found on table leaf pages that no readable tree reached: a row is
// taken for a class only when its shape fits that class's table and no
// other's, and when neither its key nor its primary key is taken already.
void copyPageRows(const Foundation::SQLitePageReader& pages, sqlite3* fresh, std::vector<ClassCopy>& classes) {
    pages.forEachRow([&](const Foundation::SQLitePageRow& row) {
        if (row.rowId <= 0) return;
        ClassCopy* match = nullptr;
        for (auto& c : classes) {
            if (c.damaged.empty() || row.columns.size() != c.damaged.size() || !row.columns[0].isNull()) continue;
            bool ok = true;
            for (std::size_t i = 1; i < c.damaged.size() && ok; ++i) ok = fits(row.columns[i], c.damaged[i].type);
            if (!ok) continue;
            if (match) return;  // two classes fit: taken for neither
            match = &c;
        }
        if (!match || match->keys.count(row.rowId)) return;
        ClassCopy& c = *match;
        // The primary key must be there and be new.
        const std::string& pk = c.schema->primaryKey;
        std::size_t pkAt = 0;
        for (std::size_t i = 1; i < c.damaged.size(); ++i)
            if (c.damaged[i].name == pk) pkAt = i;
        const std::string table = detail::tableName(c.schema->className);
        if (!pk.empty()) {
            if (!pkAt || row.columns[pkAt].isNull() ||
                (row.columns[pkAt].isString() && row.columns[pkAt].asString().empty()))
                return;
            sqlite3_stmt* taken = nullptr;
            const std::string sql = "SELECT 1 FROM " + table + " WHERE " + quoted(pk) + " = ?";
            if (sqlite3_prepare_v2(fresh, sql.c_str(), -1, &taken, nullptr) != SQLITE_OK) {
                sqlite3_finalize(taken);
                return;
            }
            bindValue(taken, 1, row.columns[pkAt], c.damaged[pkAt].type);
            const bool exists = sqlite3_step(taken) == SQLITE_ROW;
            sqlite3_finalize(taken);
            if (exists) return;
        }
        std::string columns = "_key", placeholders = "?";
        std::vector<std::size_t> from;
        for (const auto& name : c.common)
            for (std::size_t i = 1; i < c.damaged.size(); ++i)
                if (c.damaged[i].name == name) {
                    columns += ", " + quoted(name);
                    placeholders += ", ?";
                    from.push_back(i);
                }
        sqlite3_stmt* writer = nullptr;
        const std::string insert = "INSERT OR IGNORE INTO " + table + "(" + columns + ") VALUES (" + placeholders + ")";
        if (sqlite3_prepare_v2(fresh, insert.c_str(), -1, &writer, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(writer, 1, row.rowId);
            for (std::size_t i = 0; i < from.size(); ++i)
                bindValue(writer, static_cast<int>(i) + 2, row.columns[from[i]], c.damaged[from[i]].type);
            if (sqlite3_step(writer) == SQLITE_DONE && sqlite3_changes(fresh) > 0) c.keys.insert(row.rowId);
        }
        sqlite3_finalize(writer);
    });
}

std::int64_t readNextKey(sqlite3* db, const std::string& className) {
    sqlite3_stmt* st = nullptr;
    std::int64_t next = 1;
    if (sqlite3_prepare_v2(db, "SELECT nextKey FROM _vexil_class WHERE name = ?", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, className.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) next = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return next;
}

}  // namespace

SalvageResult salvageStore(const Configuration& configuration) {
    namespace fs = std::filesystem;
    const std::string path = configuration.resolvedPath();
    SalvageResult result;
    // Only a log left of the store: an empty file stands for the one it
    // belongs to, so that the log is set aside beside it.
    std::error_code missing;
    if (!fs::exists(path, missing) && !missing && fs::exists(path + "-wal", missing))
        std::ofstream(path, std::ios::binary | std::ios::app);
    auto aside = Foundation::setFileAside(path, {"-wal", "-shm", "-journal"});
    if (!aside) detail::fail(ErrorCode::fileAccess, "The store '" + path + "' could not be set aside.");
    result.setAsidePath = *aside;

    // The new store, made as any first launch makes it.
    Schema schema;
    {
        auto realm = Realm::open(configuration);
        schema = realm->schema();
    }
    sqlite3* fresh = nullptr;
    if (sqlite3_open_v2(path.c_str(), &fresh, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(fresh);
        detail::fail(ErrorCode::fileAccess, "The new store '" + path + "' cannot be written.");
    }
    sqlite3_busy_timeout(fresh, 5000);

    std::vector<ClassCopy> classes;
    bool described = false;
    // Where each class's rows are in the damaged file (`damaged` null: it cannot be opened).
    auto describe = [&](sqlite3* damaged) {
        described = true;
        for (const auto& cls : schema) {
            ClassCopy c;
            c.schema = cls;
            if (damaged) c.damaged = columnsOf(damaged, "class_" + cls->className);
            // A catalogue that cannot be read: the rows are looked for in this
            // program's own layout.
            if (c.damaged.empty()) {
                c.damaged.push_back({"_key", "INTEGER"});
                for (const auto* p : detail::singleColumns(*cls)) {
                    std::string type = "INTEGER";
                    switch (p->type) {
                        case PropertyType::String:
                            type = "TEXT";
                            break;
                        case PropertyType::Data:
                            type = "BLOB";
                            break;
                        case PropertyType::Date:
                        case PropertyType::Float:
                        case PropertyType::Double:
                            type = "REAL";
                            break;
                        default:
                            break;
                    }
                    c.damaged.push_back({p->name, type});
                }
            }
            std::set<std::string> stored;
            for (const auto* p : detail::singleColumns(*cls)) stored.insert(p->name);
            for (std::size_t i = 1; i < c.damaged.size(); ++i)
                if (stored.count(c.damaged[i].name)) c.common.push_back(c.damaged[i].name);
            if (damaged) c.nextKey = readNextKey(damaged, cls->className);
            classes.push_back(std::move(c));
        }
    };

    sqlite3_exec(fresh, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // The kept file is never written: a copy of it (with its log) is read.
    // The log's committed pages are laid into the copy, not played back by
    // SQLite, which drops a log beside an empty file; the page-by-page
    // reading then sees them too.
    Foundation::SQLiteSalvageSteps steps;
    steps.layLogIn = true;
    steps.readRealsAsNumbers = true;
    steps.readThroughSQLite = [&](const Foundation::SQLiteSalvageCopy& copy) {
        sqlite3* damaged = nullptr;
        if (sqlite3_open_v2(copy.path().c_str(), &damaged, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(damaged);
            damaged = nullptr;
        }
        describe(damaged);
        if (!damaged) return;
        for (auto& c : classes) {
            copyReadableRows(damaged, fresh, c);
            copyListRows(damaged, fresh, *c.schema);
        }
        sqlite3_close(damaged);
    };
    steps.readPages = [&](const Foundation::SQLitePageReader& pages) {
        if (!described) describe(nullptr);
        copyPageRows(pages, fresh, classes);
    };
    Foundation::salvageSQLiteFile(*aside, steps);
    if (!described) describe(nullptr);
    // Keys are never given out again, also those of rows that were lost.
    for (auto& c : classes) {
        std::int64_t next = c.nextKey;
        if (!c.keys.empty()) next = std::max(next, *c.keys.rbegin() + 1);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(fresh, "UPDATE _vexil_class SET nextKey = max(nextKey, ?) WHERE name = ?", -1, &st,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(st, 1, next);
            sqlite3_bind_text(st, 2, c.schema->className.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(st);
        }
        sqlite3_finalize(st);
        result.objects[c.schema->className] = c.keys.size();
    }
    const int committed = sqlite3_exec(fresh, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(fresh);
    if (committed != SQLITE_OK) {
        result.objects.clear();
        detail::fail(ErrorCode::commitFailed,
                     "The rows read from '" + *aside + "' could not be written to '" + path + "'.");
    }
    return result;
}

}  // namespace ObjectStore
