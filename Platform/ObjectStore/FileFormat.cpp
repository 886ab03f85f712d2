// The store file: its format and schema, and opening a store instance on it.
//
// File layout (one SQLite database):
//   _vexil_meta(key, value)            "format" = "vexil-objectstore",
//                                      "formatVersion" = 1, "schemaVersion" = n
//   _vexil_class(name, primaryKey, nextKey)
//   _vexil_property(class, position, name, type, optional, list, target, origin)
//   "class_<Class>"(_key INTEGER PRIMARY KEY, one column per stored single
//                   property: integers and Booleans as INTEGER, text as TEXT,
//                   data as BLOB, dates (seconds since 1970) and numbers as
//                   REAL, links as the target's _key; NULL for none)
//   "list_<Class>_<property>"(owner, position, value)  one row per element
// Object keys grow and are never reused, so the natural order of a class is
// the order in which its objects were added.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/FileFormat.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore {
namespace detail {

namespace {

constexpr const char* kFormat = "vexil-objectstore";
constexpr std::int64_t kFormatVersion = 1;
// A write-ahead log's header; frames follow it.
constexpr std::uintmax_t kLogHeaderBytes = 32;

}  // namespace

std::string tableName(const std::string& cls) { return quoted("class_" + cls); }
std::string listTableName(const std::string& cls, const std::string& prop) {
    return quoted("list_" + cls + "_" + prop);
}

bool hasTable(sqlite3* db, const std::string& name) {
    Statement st(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
    st.bind(1, name);
    return st.step();
}

namespace {

std::string columnType(const Property& p) {
    switch (p.type) {
        case PropertyType::String:
            return "TEXT";
        case PropertyType::Data:
            return "BLOB";
        case PropertyType::Date:
        case PropertyType::Float:
        case PropertyType::Double:
            return "REAL";
        default:
            return "INTEGER";
    }
}

}  // namespace

Value readStoredColumn(const Statement& st, int col, const Property& p) {
    if (st.type(col) == SQLITE_NULL) return {};
    switch (p.type) {
        case PropertyType::Int:
        case PropertyType::Object:
            return static_cast<std::int64_t>(st.integer(col));
        case PropertyType::Bool:
            return st.integer(col) != 0;
        case PropertyType::String:
            return st.text(col);
        case PropertyType::Data: {
            auto* b = static_cast<const std::uint8_t*>(st.blob(col));
            return Foundation::Data(b, b + st.bytes(col));
        }
        case PropertyType::Date:
            return Foundation::Date{st.real(col)};
        case PropertyType::Float:
        case PropertyType::Double:
            return st.real(col);
        default:
            return {};
    }
}

void bindValue(Statement& st, int i, const Property& p, const Value& v) {
    if (v.isNull()) return st.bindNull(i);
    switch (p.type) {
        case PropertyType::Int:
        case PropertyType::Object:
            return st.bind(i, static_cast<sqlite3_int64>(v.integerValue().value_or(0)));
        case PropertyType::Bool:
            return st.bind(i, static_cast<sqlite3_int64>(v.isBool() && v.asBool()));
        // The record outlives the statement's step, so the text is not copied.
        case PropertyType::String:
            return v.isString() ? st.bindStatic(i, v.asString()) : st.bind(i, std::string());
        case PropertyType::Data:
            if (v.isData()) return st.bindBlob(i, v.asData().data(), v.asData().size());
            return st.bindBlob(i, nullptr, 0);
        case PropertyType::Date:
            return st.bindDouble(i, v.isDate() ? v.asDate().secondsSince1970 : 0.0);
        case PropertyType::Float:
        case PropertyType::Double:
            return st.bindDouble(i, v.numberValue().value_or(0.0));
        default:
            return st.bindNull(i);
    }
}

std::vector<const Property*> singleColumns(const ObjectSchema& s) {
    std::vector<const Property*> cols;
    for (auto& p : s.properties)
        if (p.isStored() && !p.isArray) cols.push_back(&p);
    return cols;
}

namespace {

void createMetaTables(sqlite3* db) {
    exec(db,
         "CREATE TABLE _vexil_meta(key TEXT PRIMARY KEY, value);"
         "CREATE TABLE _vexil_class(name TEXT PRIMARY KEY, primaryKey TEXT NOT NULL, nextKey INTEGER NOT NULL);"
         "CREATE TABLE _vexil_property(class TEXT NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL,"
         " type TEXT NOT NULL, optional INTEGER NOT NULL, list INTEGER NOT NULL, target TEXT NOT NULL,"
         " origin TEXT NOT NULL, PRIMARY KEY(class, position));");
    Statement st(db, "INSERT INTO _vexil_meta(key, value) VALUES (?, ?)");
    st.bind(1, std::string("format"));
    st.bind(2, std::string(kFormat));
    st.run();
    st.bind(1, std::string("formatVersion"));
    st.bind(2, static_cast<sqlite3_int64>(kFormatVersion));
    st.run();
}

}  // namespace

void setSchemaVersion(sqlite3* db, std::uint64_t version) {
    Statement st(db, "INSERT OR REPLACE INTO _vexil_meta(key, value) VALUES ('schemaVersion', ?)");
    st.bind(1, static_cast<sqlite3_int64>(version));
    st.run();
}

void createClassTables(sqlite3* db, const ObjectSchema& s) {
    std::string sql = "CREATE TABLE " + tableName(s.className) + "(_key INTEGER PRIMARY KEY";
    for (auto* p : singleColumns(s)) sql += ", " + quoted(p->name) + " " + columnType(*p);
    sql += ");";
    for (auto& p : s.properties)
        if (p.isStored() && p.isArray)
            sql += "CREATE TABLE " + listTableName(s.className, p.name) +
                   "(owner INTEGER NOT NULL, position INTEGER NOT NULL, value " + columnType(p) +
                   ", PRIMARY KEY(owner, position)) WITHOUT ROWID;";
    exec(db, sql);
}

void dropClassTables(sqlite3* db, const ObjectSchema& s) {
    std::string sql = "DROP TABLE IF EXISTS " + tableName(s.className) + ";";
    for (auto& p : s.properties)
        if (p.isStored() && p.isArray) sql += "DROP TABLE IF EXISTS " + listTableName(s.className, p.name) + ";";
    exec(db, sql);
}

void writeClassSchema(sqlite3* db, const ObjectSchema& s, std::int64_t nextKey) {
    {
        Statement del(db, "DELETE FROM _vexil_property WHERE class=?");
        del.bind(1, s.className);
        del.run();
    }
    Statement cls(db, "INSERT OR REPLACE INTO _vexil_class(name, primaryKey, nextKey) VALUES (?, ?, ?)");
    cls.bind(1, s.className);
    cls.bind(2, s.primaryKey);
    cls.bind(3, static_cast<sqlite3_int64>(nextKey));
    cls.run();
    Statement prop(db,
                   "INSERT INTO _vexil_property(class, position, name, type, optional, list, target, origin)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    for (std::size_t i = 0; i < s.properties.size(); ++i) {
        const Property& p = s.properties[i];
        prop.bind(1, s.className);
        prop.bind(2, static_cast<sqlite3_int64>(i));
        prop.bind(3, p.name);
        prop.bind(4, std::string(propertyTypeName(p.type)));
        prop.bind(5, static_cast<sqlite3_int64>(p.optional));
        prop.bind(6, static_cast<sqlite3_int64>(p.isArray));
        prop.bind(7, p.objectClassName);
        prop.bind(8, p.linkOriginPropertyName);
        prop.run();
    }
}

std::string notAStore(const std::string& path) {
    return "The file '" + path + "' is not a store file this program can read.";
}

namespace {

// A file of a later format is refused as it stands, like one of a later
// schema version: nothing reads it as damaged or writes to it.
void refuseNewerFormat(const Value& formatVersion, const std::string& path) {
    if (!formatVersion.isInt() || formatVersion.asInt() <= kFormatVersion) return;
    fail(ErrorCode::schemaVersionNewer, "The store '" + path + "' has format version " +
                                            std::to_string(formatVersion.asInt()) + ", newer than the version " +
                                            std::to_string(kFormatVersion) +
                                            " this program reads: a newer version of the program wrote it. It was "
                                            "left unchanged.");
}

}  // namespace

FileState readFileState(sqlite3* db, const std::string& path) {
    FileState state;
    Foundation::Dictionary meta;
    {
        Statement st(db, "SELECT key, value FROM _vexil_meta");
        while (st.step()) {
            if (st.type(1) == SQLITE_INTEGER)
                meta.set(st.text(0), static_cast<std::int64_t>(st.integer(1)));
            else
                meta.set(st.text(0), st.text(1));
        }
    }
    if (meta["format"] == Value(kFormat)) refuseNewerFormat(meta["formatVersion"], path);
    if (meta["format"] != Value(kFormat) || !meta["formatVersion"].isInt() || !meta["schemaVersion"].isInt() ||
        meta["schemaVersion"].asInt() < 0)
        fail(ErrorCode::invalidDatabase, notAStore(path));
    state.version = static_cast<std::uint64_t>(meta["schemaVersion"].asInt());
    std::map<std::string, std::shared_ptr<ObjectSchema>> classes;
    std::vector<std::string> order;
    {
        Statement st(db, "SELECT name, primaryKey, nextKey FROM _vexil_class ORDER BY rowid");
        while (st.step()) {
            auto s = std::make_shared<ObjectSchema>();
            s->className = st.text(0);
            s->primaryKey = st.text(1);
            state.nextKeys[s->className] = st.integer(2);
            order.push_back(s->className);
            classes[s->className] = s;
        }
    }
    {
        Statement st(db,
                     "SELECT class, name, type, optional, list, target, origin FROM _vexil_property"
                     " ORDER BY class, position");
        while (st.step()) {
            auto it = classes.find(st.text(0));
            auto type = propertyTypeFromName(st.text(2));
            if (it == classes.end() || !type) fail(ErrorCode::invalidDatabase, notAStore(path));
            Property p;
            p.name = st.text(1);
            p.type = *type;
            p.optional = st.integer(3) != 0;
            p.isArray = st.integer(4) != 0;
            p.objectClassName = st.text(5);
            p.linkOriginPropertyName = st.text(6);
            it->second->properties.push_back(std::move(p));
        }
    }
    for (auto& name : order) {
        if (!classes[name]->validationError().empty()) fail(ErrorCode::invalidDatabase, notAStore(path));
        state.schema.push_back(classes[name]);
    }
    return state;
}

// The rows' query in key order, and each property's result column (-1: not a column of the table).
struct RowQuery {
    std::string sql;
    std::vector<int> columnOf;
};

RowQuery rowQuery(const ObjectSchema& s) {
    RowQuery q;
    auto cols = singleColumns(s);
    q.sql = "SELECT _key";
    for (auto* p : cols) q.sql += ", " + quoted(p->name);
    q.sql += " FROM " + tableName(s.className) + " ORDER BY _key";
    q.columnOf.assign(s.properties.size(), -1);
    for (std::size_t c = 0; c < cols.size(); ++c)
        q.columnOf[static_cast<std::size_t>(cols[c] - s.properties.data())] = static_cast<int>(c) + 1;
    return q;
}

void readRowsInto(sqlite3* db, const ObjectSchema& s, const std::function<Value*(std::int64_t key)>& row) {
    auto [sql, columnOf] = rowQuery(s);
    // Owners are looked up by key only for the list tables below.
    const bool lists =
        std::any_of(s.properties.begin(), s.properties.end(), [](auto& p) { return p.isStored() && p.isArray; });
    std::unordered_map<std::int64_t, Value*> byKey;
    {
        Statement st(db, sql);
        while (st.step()) {
            const std::int64_t key = st.integer(0);
            Value* values = row(key);
            for (std::size_t i = 0; i < s.properties.size(); ++i) {
                const Property& p = s.properties[i];
                if (p.type == PropertyType::LinkingObjects) continue;
                if (p.isArray) {
                    values[i] = Value(Foundation::Array{});
                } else {
                    Value& v = values[i] = readStoredColumn(st, columnOf[i], p);
                    if (v.isNull() && !p.isNullable()) v = defaultValueFor(p);
                }
            }
            if (lists) byKey.emplace(key, values);
        }
    }
    for (std::size_t i = 0; i < s.properties.size(); ++i) {
        const Property& p = s.properties[i];
        if (!p.isStored() || !p.isArray) continue;
        Statement st(db,
                     "SELECT owner, value FROM " + listTableName(s.className, p.name) + " ORDER BY owner, position");
        while (st.step()) {
            auto it = byKey.find(st.integer(0));
            if (it == byKey.end()) continue;
            Value v = readStoredColumn(st, 1, p);
            if (p.type == PropertyType::Object && v.isNull()) continue;
            it->second[i].mutableArray().push_back(std::move(v));
        }
    }
}

std::vector<LoadedRow> readRows(sqlite3* db, const ObjectSchema& s) {
    std::vector<LoadedRow> rows;
    readRowsInto(db, s, [&](std::int64_t key) {
        LoadedRow& row = rows.emplace_back();
        row.key = key;
        row.values.resize(s.properties.size());
        return row.values.data();
    });
    return rows;
}

std::size_t rowBound(sqlite3* db, const ObjectSchema& s) {
    // Apart: SQLite finds one of min and max without a scan, not both.
    Statement least(db, "SELECT min(_key) FROM " + tableName(s.className));
    Statement most(db, "SELECT max(_key) FROM " + tableName(s.className));
    Statement pages(db, "PRAGMA page_count");
    Statement pageSize(db, "PRAGMA page_size");
    if (!least.step() || least.type(0) == SQLITE_NULL || !most.step() || !pages.step() || !pageSize.step()) return 0;
    // A row takes some bytes of the file: no more rows than that allows.
    const auto span = static_cast<std::uint64_t>(most.integer(0)) - static_cast<std::uint64_t>(least.integer(0));
    const auto fileRows =
        static_cast<std::uint64_t>(pages.integer(0)) * static_cast<std::uint64_t>(pageSize.integer(0)) / 4;
    return static_cast<std::size_t>(std::min(span + 1, fileRows + 1));
}

namespace {

// Equal stored cells: the same SQL type and the same value or bytes.
bool sameCell(sqlite3_stmt* a, sqlite3_stmt* b, int col) {
    const int type = sqlite3_column_type(a, col);
    if (type != sqlite3_column_type(b, col)) return false;
    switch (type) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(a, col) == sqlite3_column_int64(b, col);
        case SQLITE_FLOAT: {
            const double x = sqlite3_column_double(a, col), y = sqlite3_column_double(b, col);
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            const void* x = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(a, col))
                                                : sqlite3_column_blob(a, col);
            const int nx = sqlite3_column_bytes(a, col);
            const void* y = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(b, col))
                                                : sqlite3_column_blob(b, col);
            const int ny = sqlite3_column_bytes(b, col);
            return nx == ny && (nx == 0 || std::memcmp(x, y, static_cast<std::size_t>(nx)) == 0);
        }
        default:
            return true;
    }
}

// Steps two statements over rows ordered by their first `keyColumns`
// integer columns, calling `match` for rows of equal keys and `only` for a
// row one side alone has (older: true for the older side).
template <class Match, class Only>
void mergeRows(Statement* older, Statement* newer, int keyColumns, Match&& match, Only&& only) {
    auto compare = [&] {
        for (int c = 0; c < keyColumns; ++c) {
            const auto a = older->integer(c), b = newer->integer(c);
            if (a != b) return a < b ? -1 : 1;
        }
        return 0;
    };
    bool hasOld = older && older->step(), hasNew = newer && newer->step();
    while (hasOld || hasNew) {
        const int c = !hasOld ? 1 : !hasNew ? -1 : compare();
        if (c == 0) {
            match();
            hasOld = older->step();
            hasNew = newer->step();
        } else if (c < 0) {
            only(*older, true);
            hasOld = older->step();
        } else {
            only(*newer, false);
            hasNew = newer->step();
        }
    }
}

}  // namespace

RowDifferences compareRows(sqlite3* older, sqlite3* newer, const ObjectSchema& s, bool values) {
    RowDifferences out;
    const std::string table = tableName(s.className);
    const bool hasOld = hasTable(older, "class_" + s.className), hasNew = hasTable(newer, "class_" + s.className);
    const auto cols = singleColumns(s);
    std::string sql = "SELECT _key";
    if (values)
        for (auto* p : cols) sql += ", " + quoted(p->name);
    sql += " FROM " + table + " ORDER BY _key";
    std::unique_ptr<Statement> a = hasOld ? std::make_unique<Statement>(older, sql) : nullptr;
    std::unique_ptr<Statement> b = hasNew ? std::make_unique<Statement>(newer, sql) : nullptr;
    const int columns = values ? static_cast<int>(cols.size()) + 1 : 1;
    mergeRows(
        a.get(), b.get(), 1,
        [&] {
            const std::int64_t key = b->integer(0);
            out.keys.push_back(key);
            for (int c = 1; c < columns; ++c)
                if (!sameCell(a->handle(), b->handle(), c)) {
                    out.modified.push_back(key);
                    break;
                }
        },
        [&](Statement& st, bool old) {
            if (old) {
                out.removed.push_back(st.integer(0));
            } else {
                out.keys.push_back(st.integer(0));
                out.inserted.push_back(st.integer(0));
            }
        });
    if (!values) return out;
    // A list that differs changes its owner (when both versions have it).
    for (auto& p : s.properties) {
        if (!p.isStored() || !p.isArray) continue;
        const std::string list = listTableName(s.className, p.name);
        const std::string listSql = "SELECT owner, position, value FROM " + list + " ORDER BY owner, position";
        std::unique_ptr<Statement> la = hasTable(older, "list_" + s.className + "_" + p.name)
                                            ? std::make_unique<Statement>(older, listSql)
                                            : nullptr;
        std::unique_ptr<Statement> lb = hasTable(newer, "list_" + s.className + "_" + p.name)
                                            ? std::make_unique<Statement>(newer, listSql)
                                            : nullptr;
        std::vector<std::int64_t> owners;
        mergeRows(
            la.get(), lb.get(), 2,
            [&] {
                if (!sameCell(la->handle(), lb->handle(), 2)) owners.push_back(lb->integer(0));
            },
            [&](Statement& st, bool) { owners.push_back(st.integer(0)); });
        for (std::int64_t owner : owners)
            if (std::binary_search(out.keys.begin(), out.keys.end(), owner) &&
                !std::binary_search(out.inserted.begin(), out.inserted.end(), owner))
                out.modified.push_back(owner);
    }
    std::sort(out.modified.begin(), out.modified.end());
    out.modified.erase(std::unique(out.modified.begin(), out.modified.end()), out.modified.end());
    return out;
}

namespace {

std::string literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::vector<std::string> logTriggerNames(const Schema& schema) {
    std::vector<std::string> names;
    for (auto& cls : schema)
        for (const char* on : {"insert", "update", "delete"})
            names.push_back("_vexil_log_" + cls->className + "_" + on);
    return names;
}

std::int64_t newestChange(sqlite3* db) {
    Statement st(db, "SELECT seq FROM sqlite_sequence WHERE name='_vexil_changes'");
    return st.step() ? st.integer(0) : 0;
}

void setLogFloor(sqlite3* db, std::int64_t floor) {
    Statement st(db, "INSERT OR REPLACE INTO _vexil_meta(key, value) VALUES ('changeLogFloor', ?)");
    st.bind(1, static_cast<sqlite3_int64>(floor));
    st.run();
}

// A row's own cells (and its lists) as two versions hold them: whether it
// is in each, and whether they differ.
struct RowCompare {
    RowCompare(sqlite3* older, sqlite3* newer, const ObjectSchema& s, bool values) {
        const auto cols = singleColumns(s);
        std::string sql = "SELECT _key";
        if (values)
            for (auto* p : cols) sql += ", " + quoted(p->name);
        sql += " FROM " + tableName(s.className) + " WHERE _key=?";
        columns = values ? static_cast<int>(cols.size()) + 1 : 1;
        if (hasTable(older, "class_" + s.className)) a = std::make_unique<Statement>(older, sql);
        if (hasTable(newer, "class_" + s.className)) b = std::make_unique<Statement>(newer, sql);
        if (!values) return;
        for (auto& p : s.properties) {
            if (!p.isStored() || !p.isArray) continue;
            const std::string name = "list_" + s.className + "_" + p.name;
            const std::string listSql = "SELECT position, value FROM " + listTableName(s.className, p.name) +
                                        " WHERE owner=? ORDER BY position";
            lists.emplace_back(hasTable(older, name) ? std::make_unique<Statement>(older, listSql) : nullptr,
                               hasTable(newer, name) ? std::make_unique<Statement>(newer, listSql) : nullptr);
        }
    }

    // 0: in neither; 1: older only; 2: newer only; 3: both, the same; 4: both, differing.
    int compare(std::int64_t key) {
        const bool inOld = a && find(*a, key), inNew = b && find(*b, key);
        int out = inOld && inNew ? 3 : inOld ? 1 : inNew ? 2 : 0;
        if (out == 3)
            for (int c = 1; c < columns; ++c)
                if (!sameCell(a->handle(), b->handle(), c)) {
                    out = 4;
                    break;
                }
        if (a) a->reset();
        if (b) b->reset();
        if (out != 3) return out;
        for (auto& [la, lb] : lists) {
            if (!la || !lb) continue;
            la->bind(1, static_cast<sqlite3_int64>(key));
            lb->bind(1, static_cast<sqlite3_int64>(key));
            bool differ = false;
            for (;;) {
                const bool ra = la->step(), rb = lb->step();
                if (!ra && !rb) break;
                if (ra != rb || la->integer(0) != lb->integer(0) || !sameCell(la->handle(), lb->handle(), 1)) {
                    differ = true;
                    break;
                }
            }
            la->reset();
            lb->reset();
            if (differ) return 4;
        }
        return 3;
    }

    static bool find(Statement& st, std::int64_t key) {
        st.bind(1, static_cast<sqlite3_int64>(key));
        return st.step();
    }

    std::unique_ptr<Statement> a, b;
    int columns = 1;
    std::vector<std::pair<std::unique_ptr<Statement>, std::unique_ptr<Statement>>> lists;
};

}  // namespace

void createChangeLog(sqlite3* db, const Schema& schema) {
    exec(db,
         "CREATE TABLE IF NOT EXISTS _vexil_changes(seq INTEGER PRIMARY KEY AUTOINCREMENT, class TEXT NOT NULL,"
         " key INTEGER NOT NULL);"
         "CREATE UNIQUE INDEX IF NOT EXISTS _vexil_changes_row ON _vexil_changes(class, key);");
    bool added = false;
    for (auto& cls : schema) {
        if (!hasTable(db, "class_" + cls->className)) continue;
        const std::string name = literal(cls->className), table = tableName(cls->className);
        // Each row once, under the newest number: a row changed again moves
        // up (deleted first, so that no outer conflict rule can skip it).
        auto note = [&](const char* which) {
            return std::string("DELETE FROM _vexil_changes WHERE class=") + name + " AND key=" + which +
                   "._key; INSERT INTO _vexil_changes(class, key) VALUES (" + name + ", " + which + "._key);";
        };
        const std::pair<const char*, std::string> triggers[] = {
            {"insert", note("NEW")}, {"update", note("OLD") + note("NEW")}, {"delete", note("OLD")}};
        for (auto& [on, body] : triggers) {
            const std::string trigger = "_vexil_log_" + cls->className + "_" + on;
            Statement there(db, "SELECT 1 FROM sqlite_master WHERE type='trigger' AND name=?");
            there.bind(1, trigger);
            if (there.step()) continue;
            std::string upper = on;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            exec(db,
                 "CREATE TRIGGER " + quoted(trigger) + " AFTER " + upper + " ON " + table + " BEGIN " + body + " END;");
            added = true;
        }
    }
    if (added) setLogFloor(db, newestChange(db));
}

ChangeLogState readChangeLog(sqlite3* db, const Schema& schema) {
    ChangeLogState state;
    if (!hasTable(db, "_vexil_changes")) return state;
    const auto names = logTriggerNames(schema);
    std::string sql = "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name IN (";
    for (std::size_t i = 0; i < names.size(); ++i) sql += (i ? ", " : "") + literal(names[i]);
    {
        Statement st(db, sql + ")");
        st.step();
        state.complete = static_cast<std::size_t>(st.integer(0)) == names.size();
    }
    state.newest = newestChange(db);
    Statement floor(db, "SELECT value FROM _vexil_meta WHERE key='changeLogFloor'");
    state.floor = floor.step() ? floor.integer(0) : 0;
    return state;
}

std::unordered_map<std::string, std::vector<std::int64_t>> readChangedKeys(sqlite3* db, std::int64_t since) {
    std::unordered_map<std::string, std::vector<std::int64_t>> out;
    Statement st(db, "SELECT class, key FROM _vexil_changes WHERE seq > ?");
    st.bind(1, static_cast<sqlite3_int64>(since));
    while (st.step()) out[st.text(0)].push_back(st.integer(1));
    for (auto& [name, keys] : out) {
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    return out;
}

void trimChangeLog(sqlite3* db, std::int64_t upTo) {
    Statement del(db, "DELETE FROM _vexil_changes WHERE seq <= ?");
    del.bind(1, static_cast<sqlite3_int64>(upTo));
    del.run();
    setLogFloor(db, upTo);
}

RowDifferences compareKeys(sqlite3* older, sqlite3* newer, const ObjectSchema& s, bool values,
                           const std::vector<std::int64_t>& touched) {
    RowDifferences out;
    RowCompare rows(older, newer, s, values);
    for (std::int64_t key : touched) {
        const int c = rows.compare(key);
        if (c == 1) out.removed.push_back(key);
        if (c >= 2) out.keys.push_back(key);
        if (c == 2) out.inserted.push_back(key);
        if (c == 4) out.modified.push_back(key);
    }
    return out;
}

namespace {

// Differences that need a migration, as readable lines; classes the file
// lacks are listed apart (they can be added without one).
std::vector<std::string> schemaDifferences(const Schema& target, const Schema& file, std::vector<SchemaRef>& added) {
    std::vector<std::string> out;
    for (auto& t : target) {
        auto it = std::find_if(file.begin(), file.end(), [&](auto& f) { return f->className == t->className; });
        if (it == file.end()) {
            added.push_back(t);
            continue;
        }
        const ObjectSchema& f = **it;
        for (auto& p : t->properties) {
            const Property* old = f.property(p.name);
            if (!old)
                out.push_back("Property '" + t->className + "." + p.name + "' has been added.");
            else if (!old->sameStoredForm(p))
                out.push_back("Property '" + t->className + "." + p.name + "' has been changed.");
        }
        for (auto& p : f.properties)
            if (!t->property(p.name)) out.push_back("Property '" + t->className + "." + p.name + "' has been removed.");
        if (f.primaryKey != t->primaryKey)
            out.push_back("Primary key of '" + t->className + "' has changed from '" + f.primaryKey + "' to '" +
                          t->primaryKey + "'.");
    }
    return out;
}

Schema targetSchema(const Configuration& c) {
    Schema s;
    if (c.objectTypes)
        s = *c.objectTypes;
    else
        for (auto& t : registeredObjectTypes()) s.push_back(t.schema);
    std::set<std::string> names;
    for (auto& cls : s) {
        if (auto e = cls->validationError(); !e.empty()) fail(ErrorCode::fail, "Invalid schema: " + e);
        if (!names.insert(cls->className).second)
            fail(ErrorCode::fail, "Invalid schema: class '" + cls->className + "' appears twice.");
    }
    auto find = [&](const std::string& name) -> SchemaRef {
        for (auto& cls : s)
            if (cls->className == name) return cls;
        return nullptr;
    };
    for (auto& cls : s)
        for (auto& p : cls->properties) {
            if (p.type == PropertyType::Object && !find(p.objectClassName))
                fail(ErrorCode::fail, "Invalid schema: '" + cls->className + "." + p.name +
                                          "' links to the unknown class '" + p.objectClassName + "'.");
            if (p.type == PropertyType::LinkingObjects) {
                auto origin = find(p.objectClassName);
                const Property* link = origin ? origin->property(p.linkOriginPropertyName) : nullptr;
                if (!link || link->type != PropertyType::Object || link->objectClassName != cls->className)
                    fail(ErrorCode::fail, "Invalid schema: '" + cls->className + "." + p.name +
                                              "' names no link to it in '" + p.objectClassName + "'.");
            }
        }
    return s;
}

}  // namespace

namespace {

bool gDenyWrites = false;

bool fileWritable(const std::string& path, const std::string& dir) {
    if (gDenyWrites) return false;
    // The folder too: a store in WAL mode writes its log and index beside it.
    return ::access(path.c_str(), W_OK) == 0 && ::access(dir.c_str(), W_OK) == 0;
}

// A plain read-only open where SQLite can read the file so (its log read
// too); else an immutable one, which needs no index file beside it.
// `immutable` says which one the first connection took, and is kept for the others.
int openReadOnly(const std::string& path, sqlite3** db, bool& immutable) {
    if (!immutable) {
        int rc = sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc == SQLITE_OK &&
            sqlite3_exec(*db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK)
            return rc;
        sqlite3_close_v2(*db);
        *db = nullptr;
    }
    immutable = true;
    std::string uri = "file:";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static const char* const kHex = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[static_cast<unsigned char>(c) >> 4];
            uri += kHex[static_cast<unsigned char>(c) & 15];
        } else {
            uri += c;
        }
    }
    uri += "?immutable=1";
    return sqlite3_open_v2(uri.c_str(), db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
}

}  // namespace

ErrorCode codeForSql(int rc) {
    switch (rc & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_FORMAT:
            return ErrorCode::invalidDatabase;
        default:
            return ErrorCode::fileAccess;
    }
}

// --- opening ---------------------------------------------------------------------

std::shared_ptr<RealmCore> RealmCore::open(const Configuration& configuration) {
    std::shared_ptr<RealmCore> core(new RealmCore());
    core->configuration_ = configuration;
    core->path_ = configuration.resolvedPath();
    core->thread_ = std::this_thread::get_id();
    // Whatever fails, the file and its log are left as they were found
    // (a closing connection would fold the log into the file), and the
    // caller gets a RealmError: reading a damaged file can fail anywhere.
    try {
        core->openFile();
        core->prepareSchema();
        core->loadAll();
        // Only once every row was read: a file that turns out damaged is
        // set aside as it was found, never written to first.
        if (!core->readOnly_) core->ensureChangeLog();
        core->watchForCommits();
    } catch (const RealmError&) {
        core->leaveFileAsFound();
        throw;
    } catch (const SqlError& e) {
        core->leaveFileAsFound();
        // At open, a plain error of a statement of ours (a table or column
        // it names is missing) is the file's contents, not its access.
        ErrorCode code = (e.code() & 0xff) == SQLITE_ERROR ? ErrorCode::invalidDatabase : codeForSql(e.code());
        fail(code, code == ErrorCode::invalidDatabase
                       ? notAStore(core->path_)
                       : "Unable to open the store at '" + core->path_ + "': " + e.what());
    } catch (const std::bad_alloc&) {
        core->leaveFileAsFound();
        fail(ErrorCode::fileAccess, "Unable to open the store at '" + core->path_ + "': out of memory.");
    } catch (const std::exception& e) {
        // The reader's own checks (a table larger than its keys allow, a
        // row that does not fit): the file's contents are not what the
        // store writes.
        core->leaveFileAsFound();
        fail(ErrorCode::invalidDatabase, notAStore(core->path_) + " (" + e.what() + ")");
    }
    return core;
}

void RealmCore::leaveFileAsFound() {
    for (Connection* c : {reader_.get(), spare_.get(), checker_.get()})
        if (c && c->db) sqlite3_db_config(c->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

Connection::~Connection() {
    writers.clear();
    nextKeyStatement.reset();
    readNextKeyStatement.reset();
    touch.reset();
    dataVersion.reset();
    begin.reset();
    beginImmediate.reset();
    commit.reset();
    if (db) sqlite3_close_v2(db);
}

RealmCore::~RealmCore() {
    stopWatching();
    // Statements go before their connections; a transaction still open is
    // rolled back as its connection closes.
    rows_.dropStatements();
    checkerStatement_.reset();
}

void Connection::run(std::unique_ptr<Statement>& cached, const char* sql) {
    if (!cached) cached = std::make_unique<Statement>(db, sql);
    try {
        cached->step();
    } catch (...) {
        cached->reset();
        throw;
    }
    cached->reset();
}

std::unique_ptr<Connection> RealmCore::connect() {
    auto connection = std::make_unique<Connection>();
    int rc = SQLITE_OK;
    if (!readOnly_) {
        rc = sqlite3_open_v2(path_.c_str(), &connection->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    } else {
        rc = openReadOnly(path_, &connection->db, immutable_);
    }
    if (rc != SQLITE_OK) {
        std::string message = connection->db ? sqlite3_errmsg(connection->db) : sqlite3_errstr(rc);
        fail(ErrorCode::fileAccess, "Unable to open the store at '" + path_ + "': " + message);
    }
    sqlite3_extended_result_codes(connection->db, 1);
    sqlite3_busy_timeout(connection->db, 5000);
    // In place of SQLite's checkpoint at the end of a commit, which would
    // run while the reader still holds the version before it.
    if (!readOnly_) sqlite3_wal_hook(connection->db, &RealmCore::logWritten, this);
    return connection;
}

void RealmCore::openFile() {
    namespace fs = std::filesystem;
    fs::path p(path_);
    std::error_code ec;
    fs::path dir = p.has_parent_path() ? p.parent_path() : fs::current_path(ec);
    if (!fs::is_directory(dir, ec))
        fail(ErrorCode::fileAccess, "Unable to open the store at '" + path_ + "': the directory does not exist.");
    if (fs::is_directory(p, ec))
        fail(ErrorCode::fileAccess, "Unable to open the store at '" + path_ + "': it is a directory.");
    // SQLite takes an empty or missing file for a new database and drops
    // the log beside it: a log with pages is all that is left of the store
    // then, for a salvage to read, never to be dropped.
    const auto size = fs::file_size(p, ec);
    const bool missing = ec == std::errc::no_such_file_or_directory;
    const auto logSize = fs::file_size(path_ + "-wal", ec);
    if ((missing || size == 0) && !ec && logSize > kLogHeaderBytes)
        fail(ErrorCode::invalidDatabase, "The store file '" + path_ + "' is " + (missing ? "missing" : "empty") +
                                             ", but its write-ahead log holds pages.");
    // A store that cannot be written (the file or its folder is read-only)
    // is still read: its objects are shown, and every write is refused.
    readOnly_ = fs::exists(p, ec) && !fileWritable(path_, dir.string());
    reader_ = connect();
    sqlite3* db = reader_->db;
    // Reading the catalogue fails here for a file that is not a database.
    exec(db, "SELECT count(*) FROM sqlite_master");
    // Nothing is written (the journal mode included) to a database of
    // another program: only an empty one or one of ours.
    if (!hasTable(db, "_vexil_meta")) {
        Statement st(db, "SELECT count(*) FROM sqlite_master");
        st.step();
        if (st.integer(0) > 0) fail(ErrorCode::invalidDatabase, notAStore(path_));
    } else {
        Statement st(db, "SELECT value FROM _vexil_meta WHERE key = 'format'");
        if (!st.step() || st.type(0) != SQLITE_TEXT || st.text(0) != kFormat)
            fail(ErrorCode::invalidDatabase, notAStore(path_));
        // Before the journal mode below, which would write to it.
        Statement version(db, "SELECT value FROM _vexil_meta WHERE key = 'formatVersion'");
        if (version.step() && version.type(0) == SQLITE_INTEGER)
            refuseNewerFormat(static_cast<std::int64_t>(version.integer(0)), path_);
    }
    if (!readOnly_) exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
}

void RealmCore::prepareSchema() {
    sqlite3* const db_ = reader_->db;
    Schema target = targetSchema(configuration_);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (readOnly_) {
            // Nothing can be made or migrated: only a store of this version is read.
            FileState state = hasTable(db_, "_vexil_meta") ? readFileState(db_, path_) : FileState{};
            if (!hasTable(db_, "_vexil_meta") || state.version != configuration_.schemaVersion)
                fail(ErrorCode::fileAccess, "The store '" + path_ + "' cannot be written, and it needs to be " +
                                                (hasTable(db_, "_vexil_meta") ? "migrated." : "made."));
            std::vector<SchemaRef> added;
            auto diffs = schemaDifferences(target, state.schema, added);
            if (!diffs.empty())
                fail(ErrorCode::schemaMismatch, "The store '" + path_ + "' cannot be written, and its schema differs.");
            schema_ = target;
            return;
        }
        if (!hasTable(db_, "_vexil_meta")) {
            {
                Statement st(db_, "SELECT count(*) FROM sqlite_master WHERE type='table'");
                st.step();
                if (st.integer(0) > 0) fail(ErrorCode::invalidDatabase, notAStore(path_));
            }
            exec(db_, "BEGIN IMMEDIATE");
            if (hasTable(db_, "_vexil_meta")) {  // another process was first
                exec(db_, "COMMIT");
                continue;
            }
            createMetaTables(db_);
            setSchemaVersion(db_, configuration_.schemaVersion);
            for (auto& cls : target) {
                createClassTables(db_, *cls);
                writeClassSchema(db_, *cls, 1);
            }
            createChangeLog(db_, target);
            exec(db_, "COMMIT");
            schema_ = target;
            return;
        }
        FileState state = readFileState(db_, path_);
        if (state.version > configuration_.schemaVersion)
            fail(ErrorCode::schemaVersionNewer, "The store '" + path_ + "' has schema version " +
                                                    std::to_string(state.version) + ", newer than the version " +
                                                    std::to_string(configuration_.schemaVersion) +
                                                    " this program reads. It was left unchanged.");
        if (state.version == configuration_.schemaVersion) {
            std::vector<SchemaRef> added;
            auto diffs = schemaDifferences(target, state.schema, added);
            if (!diffs.empty()) {
                std::string message = "Migration is required due to the following errors:";
                for (auto& d : diffs) message += "\n- " + d;
                fail(ErrorCode::schemaMismatch, message);
            }
            if (!added.empty()) {
                exec(db_, "BEGIN IMMEDIATE");
                for (auto& cls : added)
                    if (!hasTable(db_, "class_" + cls->className)) {
                        createClassTables(db_, *cls);
                        writeClassSchema(db_, *cls, 1);
                    }
                exec(db_, "COMMIT");
            }
            schema_ = target;
            return;
        }
        exec(db_, "BEGIN IMMEDIATE");
        FileState locked = readFileState(db_, path_);
        if (locked.version != state.version) {  // migrated meanwhile by another process
            exec(db_, "ROLLBACK");
            continue;
        }
        migrate(target);
        schema_ = target;
        return;
    }
    fail(ErrorCode::fileAccess, "The store '" + path_ + "' keeps changing while it is opened.");
}

void RealmCore::ensureChangeLog() {
    if (logKnown_) return;
    // A file of an earlier version: the log is made on a connection of its
    // own, as another program's commit would be, while the reader keeps the
    // version it loaded; this instance's next refresh compares the tables
    // whole once and reads the log from then on. Without it the store still
    // works: each refresh compares the tables whole.
    try {
        auto writer = connect();
        try {
            exec(writer->db, "BEGIN IMMEDIATE");
            createChangeLog(writer->db, schema_);
            exec(writer->db, "COMMIT");
        } catch (const SqlError&) {
            sqlite3_exec(writer->db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    } catch (const RealmError&) {}
}

void RealmCore::loadAll() {
    checker_ = connect();
    checkerStatement_ = std::make_unique<Statement>(checker_->db, "PRAGMA data_version");
    rows_.setConnection(reader_->db);
    // What making or migrating the file wrote goes into it before a
    // version is held.
    if (logPages_ >= kCheckpointPages)
        sqlite3_wal_checkpoint_v2(reader_->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    logPages_ = 0;
    beginSnapshot(*reader_);
    FileState state = readFileState(reader_->db, path_);
    const ChangeLogState log = readChangeLog(reader_->db, schema_);
    logKnown_ = log.complete;
    logSeq_ = log.newest;
    if (state.version != configuration_.schemaVersion)
        fail(ErrorCode::schemaMismatch, "The store '" + path_ + "' was changed by another program (schema version " +
                                            std::to_string(state.version) + ").");
    // Rows are kept as they are read at open only where the whole file
    // fits in the cache; else a pass over them would keep what is read first.
    const bool keep = [&] {
        Statement pages(reader_->db, "PRAGMA page_count");
        Statement pageSize(reader_->db, "PRAGMA page_size");
        if (!pages.step() || !pageSize.step()) return false;
        pageSize_ = static_cast<std::uint64_t>(pageSize.integer(0));
        return static_cast<std::uint64_t>(pages.integer(0)) * pageSize_ <= rows_.limit();
    }();
    for (auto& cls : schema_) {
        Table& t = addTable(cls);
        t.reader = &rows_.reader(cls);
        t.reader->readsFor(t.keys);
        t.nextKey = std::max<std::int64_t>(1, state.nextKeys[cls->className]);
        // A read-only store may lack the tables of classes added since.
        if (readOnly_ && !hasTable(reader_->db, "class_" + cls->className)) continue;
        // The keys, and values only as far as the cache keeps them: the
        // others are read as they are asked for. Room for every key up front,
        // as growing the array would leave its earlier copies touched.
        t.keys.assign(t.reader->readAll(rowBound(reader_->db, *cls), keep));
        if (!t.keys.empty()) t.nextKey = std::max(t.nextKey, t.keys.lastKey() + 1);
    }
    bumpVersion();
}

void RealmCore::beginSnapshot(Connection& connection) {
    if (!connection.touch)
        connection.touch = std::make_unique<Statement>(connection.db, "SELECT count(*) FROM sqlite_master");
    auto touch = [&] {
        connection.run(connection.begin, "BEGIN");
        try {
            connection.touch->step();
            connection.touch->reset();
        } catch (...) {
            connection.touch->reset();
            sqlite3_exec(connection.db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::int64_t before = checkerVersion();
        touch();
        const std::int64_t after = checkerVersion();
        if (before == after) {
            checkerBaseline_ = after;
            baselineKnown_ = true;
            return;
        }
        connection.run(connection.commit, "COMMIT");
    }
    // Commits keep landing: the next refresh compares the file whole.
    touch();
    baselineKnown_ = false;
}

std::int64_t RealmCore::checkerVersion() {
    checkerStatement_->step();
    const std::int64_t version = checkerStatement_->integer(0);
    checkerStatement_->reset();
    return version;
}

std::int64_t RealmCore::dataVersion(Connection& connection) {
    if (!connection.dataVersion)
        connection.dataVersion = std::make_unique<Statement>(connection.db, "PRAGMA data_version");
    connection.dataVersion->step();
    const std::int64_t version = connection.dataVersion->integer(0);
    connection.dataVersion->reset();
    return version;
}

bool RealmCore::logIsLong() const {
    struct stat info {};
    return !readOnly_ && ::stat((path_ + "-wal").c_str(), &info) == 0 &&
           static_cast<std::uint64_t>(info.st_size) >= std::uint64_t{kCheckpointPages} * pageSize_;
}

int RealmCore::logWritten(void* core, sqlite3*, const char*, int frames) {
    static_cast<RealmCore*>(core)->logPages_ = frames;
    return SQLITE_OK;
}

Connection& RealmCore::spare() {
    if (!spare_) {
        spare_ = connect();
        if (!readOnly_) exec(spare_->db, "PRAGMA synchronous=FULL");
    }
    return *spare_;
}

SchemaRef RealmCore::objectSchema(std::string_view className) const {
    const Table* t = table(className);
    return t ? t->schema : nullptr;
}

}  // namespace detail

namespace testing {
void denyStoreWrites(bool deny) { detail::gDenyWrites = deny; }
void limitRowCache(std::int64_t blockKeys, std::size_t bytes) {
    detail::RowCache::setSizes(std::max<std::int64_t>(1, blockKeys), bytes);
}
void limitRowCache() { detail::RowCache::setSizes(detail::RowCache::kBlockKeys, detail::RowCache::kBytes); }
}  // namespace testing

void testing::trimChangeLog(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return;
    }
    sqlite3_busy_timeout(db, 5000);
    detail::exec(db, "BEGIN IMMEDIATE");
    std::int64_t newest = 0;
    {
        // Finalised before the close, which would otherwise leave the connection open.
        detail::Statement st(db, "SELECT seq FROM sqlite_sequence WHERE name='_vexil_changes'");
        if (st.step()) newest = st.integer(0);
    }
    detail::trimChangeLog(db, newest);
    detail::exec(db, "COMMIT");
    sqlite3_close(db);
}

}  // namespace ObjectStore
