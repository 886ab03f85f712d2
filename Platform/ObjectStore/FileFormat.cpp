// The store file: its format and schema, the file's state, and reading its rows.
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

#include <algorithm>

#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/FileFormat.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore {
namespace detail {

namespace {

// Written into _vexil_meta by createMetaTables. readFileState accepts any integer formatVersion up
// to this value and passes a larger one to refuseNewerFormat, so a file of format 2 is refused
// while format 1 reads.
constexpr std::int64_t kFormatVersion = 1;

}  // namespace

// The prefix is joined before quoting, so the whole name, for example class_Dog for class Dog,
// goes through quoted as one table name.
std::string tableName(const std::string& cls) { return quoted("class_" + cls); }
// One table per stored list property: class Dog with property toys gives list_Dog_toys before
// quoting. Its rows are (owner, position, value), and owner is the object's _key.
std::string listTableName(const std::string& cls, const std::string& prop) {
    return quoted("list_" + cls + "_" + prop);
}

// sqlite_master keeps table names without quotes, so the name given here is the plain one, not the
// quoted result of tableName or listTableName. The result is true when the query yields a row.
bool hasTable(sqlite3* db, const std::string& name) {
    Statement st(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
    st.bind(1, name);
    return st.step();
}

namespace {

// Links are stored as the target's integer _key, so Object falls to INTEGER together with Int,
// Bool and any other type.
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

// SQL NULL becomes a null Value whatever the property type, and readRowsInto then swaps in a
// default where the property is not nullable. A link comes back as the target's key, not an
// object. A type with no case here reads as null.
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
            // The blob of the current row is copied into the Data, using the byte count SQLite
            // reports for the same column.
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

// A null Value always binds SQL NULL. A value of the wrong kind does not fail: it binds the type's
// zero or empty value. A Bool property given text binds 0, and an Int property given a value with
// no integer form binds 0.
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
            // A non-date binds 0.0 seconds, which reads back as the 1970 epoch.
            return st.bindDouble(i, v.isDate() ? v.asDate().secondsSince1970 : 0.0);
        case PropertyType::Float:
        case PropertyType::Double:
            return st.bindDouble(i, v.numberValue().value_or(0.0));
        default:
            return st.bindNull(i);
    }
}

// Returns the stored non-list properties in schema order. This order gives the class table's
// columns in createClassTables and the result columns in rowQuery. The pointers point into
// s.properties, so they hold only while that vector is unchanged, and rowQuery turns them back
// into indexes by subtraction.
std::vector<const Property*> singleColumns(const ObjectSchema& s) {
    std::vector<const Property*> cols;
    for (auto& p : s.properties)
        if (p.isStored() && !p.isArray) cols.push_back(&p);
    return cols;
}

// Makes the three bookkeeping tables and records format and formatVersion. No schemaVersion row is
// written here, and readFileState refuses a file without an integer schemaVersion, so
// setSchemaVersion must also run before the file can be read back.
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

void setSchemaVersion(sqlite3* db, std::uint64_t version) {
    // key is the primary key of _vexil_meta, so REPLACE overwrites an earlier schemaVersion row
    // instead of failing on it.
    Statement st(db, "INSERT OR REPLACE INTO _vexil_meta(key, value) VALUES ('schemaVersion', ?)");
    st.bind(1, static_cast<sqlite3_int64>(version));
    st.run();
}

// All statements are joined into one string and run by a single exec. First comes the class table,
// with one column per singleColumns entry. Then comes one WITHOUT ROWID list table per stored list
// property, keyed by (owner, position). Non-stored properties get neither.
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
    // IF EXISTS lets this run for a class whose tables were made only in part, or not at all.
    std::string sql = "DROP TABLE IF EXISTS " + tableName(s.className) + ";";
    for (auto& p : s.properties)
        if (p.isStored() && p.isArray) sql += "DROP TABLE IF EXISTS " + listTableName(s.className, p.name) + ";";
    exec(db, sql);
}

// Every property row of the class is deleted and written again, with position equal to the index
// in s.properties. Removed properties leave nothing behind, and readFileState, ordering by
// position, rebuilds the same order. nextKey is the key the next new object of the class will
// take.
void writeClassSchema(sqlite3* db, const ObjectSchema& s, std::int64_t nextKey) {
    {
        Statement del(db, "DELETE FROM _vexil_property WHERE class=?");
        del.bind(1, s.className);
        del.run();
    }
    // REPLACE removes an existing row for the class before inserting, so the class row gets a new
    // rowid, and readFileState orders classes by rowid.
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

// A file of a later format is refused as it stands, like one of a later
// schema version: nothing reads it as damaged or writes to it.
void refuseNewerFormat(const Value& formatVersion, const std::string& path) {
    // A formatVersion that is not an integer returns here, and readFileState then refuses the file
    // as invalidDatabase. Version 1 returns; version 2 fails with schemaVersionNewer.
    if (!formatVersion.isInt() || formatVersion.asInt() <= kFormatVersion) return;
    fail(ErrorCode::schemaVersionNewer, "The store '" + path + "' has format version " +
                                            std::to_string(formatVersion.asInt()) + ", newer than the version " +
                                            std::to_string(kFormatVersion) +
                                            " this program reads: a newer version of the program wrote it. It was "
                                            "left unchanged.");
}

// Rebuilds the schema, its version and each class's next key from the bookkeeping tables. Anything
// that does not fit the format fails with invalidDatabase, except that a newer format first gets
// its own error.
FileState readFileState(sqlite3* db, const std::string& path) {
    FileState state;
    Foundation::Dictionary meta;
    {
        Statement st(db, "SELECT key, value FROM _vexil_meta");
        while (st.step()) {
            // Only INTEGER values keep their type; any other is read as text. A version stored as
            // REAL or TEXT therefore fails the isInt checks below.
            if (st.type(1) == SQLITE_INTEGER)
                meta.set(st.text(0), static_cast<std::int64_t>(st.integer(1)));
            else
                meta.set(st.text(0), st.text(1));
        }
    }
    // This check comes before the general test, so a newer store of this format gets
    // schemaVersionNewer rather than invalidDatabase.
    if (meta["format"] == Value(kFormat)) refuseNewerFormat(meta["formatVersion"], path);
    // A schemaVersion of -1, a missing one, or a format name other than kFormat all give the same
    // not-a-store error.
    if (meta["format"] != Value(kFormat) || !meta["formatVersion"].isInt() || !meta["schemaVersion"].isInt() ||
        meta["schemaVersion"].asInt() < 0)
        fail(ErrorCode::invalidDatabase, notAStore(path));
    state.version = static_cast<std::uint64_t>(meta["schemaVersion"].asInt());
    std::map<std::string, std::shared_ptr<ObjectSchema>> classes;
    // The map sorts by name. order keeps the rowid order from _vexil_class, which becomes the
    // order of the returned schema.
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
        // Rows arrive grouped by class and sorted by position, so appending each one keeps the
        // order that writeClassSchema wrote.
        while (st.step()) {
            auto it = classes.find(st.text(0));
            auto type = propertyTypeFromName(st.text(2));
            // A property whose class has no _vexil_class row, or whose type name
            // propertyTypeFromName does not know, means the file is not a store.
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
        // Each rebuilt class must pass its own validation before the state is returned.
        if (!classes[name]->validationError().empty()) fail(ErrorCode::invalidDatabase, notAStore(path));
        state.schema.push_back(classes[name]);
    }
    return state;
}

// The rows' query in key order, and each property's result column (-1: not a column of the table).
struct RowQuery {
    std::string sql;
    // Indexed by property index. Column 0 is _key, so the stored single properties get 1, 2 and so
    // on, in singleColumns order.
    std::vector<int> columnOf;
};

// For properties [name: String, tags: list of String, age: Int], the query selects _key and the
// quoted name and age columns in _key order, and columnOf is [1, -1, 2]. The pointer difference
// turns each singleColumns entry back into its property index.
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

// Works in two passes. The class table fills each row's single values and gives each list property
// an empty list; then each list table appends its elements to the owners found by key. The pointer
// returned by row must hold s.properties.size() Values and stay valid until this returns, since
// list elements are written through it after the first query ends.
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
                // Linking objects have no column or table, so their slot is left as row gave it.
                if (p.type == PropertyType::LinkingObjects) continue;
                if (p.isArray) {
                    values[i] = Value(Foundation::Array{});
                } else {
                    Value& v = values[i] = readStoredColumn(st, columnOf[i], p);
                    // A NULL in a non-nullable column reads as the property's default, e.g. 0 for
                    // a non-optional Int with no declared default.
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
            // An element whose owner has no row in the class table is skipped.
            if (it == byKey.end()) continue;
            Value v = readStoredColumn(st, 1, p);
            // A NULL element is dropped only from link lists. Other lists keep it, for example an
            // optional String list.
            if (p.type == PropertyType::Object && v.isNull()) continue;
            it->second[i].mutableArray().push_back(std::move(v));
        }
    }
}

// Builds one LoadedRow per row, in key order. The values pointers point into each LoadedRow's own
// vector, whose buffer stays in place when rows grows.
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

// Gives an upper bound on the class table's row count from its key range and the file's size,
// without reading rows.
std::size_t rowBound(sqlite3* db, const ObjectSchema& s) {
    // Apart: SQLite finds one of min and max without a scan, not both.
    Statement least(db, "SELECT min(_key) FROM " + tableName(s.className));
    Statement most(db, "SELECT max(_key) FROM " + tableName(s.className));
    Statement pages(db, "PRAGMA page_count");
    Statement pageSize(db, "PRAGMA page_size");
    // An empty table has a NULL min and gives 0, as does any statement yielding no row.
    if (!least.step() || least.type(0) == SQLITE_NULL || !most.step() || !pages.step() || !pageSize.step()) return 0;
    // A row takes some bytes of the file: no more rows than that allows.
    const auto span = static_cast<std::uint64_t>(most.integer(0)) - static_cast<std::uint64_t>(least.integer(0));
    const auto fileRows =
        static_cast<std::uint64_t>(pages.integer(0)) * static_cast<std::uint64_t>(pageSize.integer(0)) / 4;
    // For keys 10 to 1009 in 8 pages of 4096 bytes, the span 999 gives 1000 and the file gives
    // 32768 / 4 + 1 = 8193, so the bound is 1000.
    return static_cast<std::size_t>(std::min(span + 1, fileRows + 1));
}

}  // namespace detail
}  // namespace ObjectStore
