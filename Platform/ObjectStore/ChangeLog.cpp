// The file's log of changed rows: its table and triggers, reading it and
// trimming it.

#include <algorithm>
#include <cctype>

#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/FileFormat.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore::detail {

namespace {

void createLogTable(sqlite3* db) {
    exec(db,
         "CREATE TABLE IF NOT EXISTS _vexil_changes(seq INTEGER PRIMARY KEY, class TEXT NOT NULL,"
         " key INTEGER NOT NULL);");
}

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

// The first layout kept one entry per row (a unique index, each change
// deleting the row's entry before adding it again, numbers from
// AUTOINCREMENT): three more pages written by every commit. Its index marks it.
constexpr const char* kRowIndex = "_vexil_changes_row";

bool hasIndex(sqlite3* db, const char* name) {
    Statement st(db, "SELECT 1 FROM sqlite_master WHERE type='index' AND name=?");
    st.bind(1, std::string(name));
    return st.step();
}

// Entries are only appended, and the newest is never removed (see
// trimChangeLog), so SQLite numbers each new entry above every earlier one.
std::int64_t newestChange(sqlite3* db) {
    Statement st(db, "SELECT max(seq) FROM _vexil_changes");
    return st.step() ? st.integer(0) : 0;
}

std::int64_t logFloor(sqlite3* db) {
    Statement st(db, "SELECT value FROM _vexil_meta WHERE key='changeLogFloor'");
    return st.step() ? st.integer(0) : 0;
}

void setLogFloor(sqlite3* db, std::int64_t floor) {
    Statement st(db, "INSERT OR REPLACE INTO _vexil_meta(key, value) VALUES ('changeLogFloor', ?)");
    st.bind(1, static_cast<sqlite3_int64>(floor));
    st.run();
}

// The per-row layout replaced by the appended one, numbered on from where it
// ended (an entry of no class holds the place), with a floor there: a reader
// of the old numbers compares whole once.
void replaceRowLayout(sqlite3* db) {
    std::int64_t newest = 0;
    {
        Statement st(db, "SELECT seq FROM sqlite_sequence WHERE name='_vexil_changes'");
        if (st.step()) newest = st.integer(0);
    }
    std::vector<std::string> triggers;
    {
        Statement st(
            db, "SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE '\\_vexil\\_log\\_%' ESCAPE '\\'");
        while (st.step()) triggers.push_back(st.text(0));
    }
    for (const auto& t : triggers) exec(db, "DROP TRIGGER " + quoted(t) + ";");
    exec(db, "DROP TABLE _vexil_changes;");
    createLogTable(db);
    Statement mark(db, "INSERT INTO _vexil_changes(seq, class, key) VALUES (?, '', 0)");
    mark.bind(1, static_cast<sqlite3_int64>(newest + 1));
    mark.run();
    setLogFloor(db, newest + 1);
}

}  // namespace

void createChangeLog(sqlite3* db, const Schema& schema) {
    if (hasTable(db, "_vexil_changes") && hasIndex(db, kRowIndex)) replaceRowLayout(db);
    createLogTable(db);
    bool added = false;
    for (auto& cls : schema) {
        if (!hasTable(db, "class_" + cls->className)) continue;
        const std::string name = literal(cls->className), table = tableName(cls->className);
        // Every change appends the row's key under the next number; readers
        // take each key once.
        auto note = [&](const char* which) {
            return std::string("INSERT INTO _vexil_changes(class, key) VALUES (") + name + ", " + which + "._key);";
        };
        const std::pair<const char*, std::string> triggers[] = {
            {"insert", note("NEW")},
            {"update", note("NEW") + " INSERT INTO _vexil_changes(class, key) SELECT " + name +
                           ", OLD._key WHERE OLD._key <> NEW._key;"},
            {"delete", note("OLD")}};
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
    if (added) setLogFloor(db, std::max(newestChange(db), logFloor(db)));
}

ChangeLogState readChangeLog(sqlite3* db, const Schema& schema) {
    ChangeLogState state;
    if (!hasTable(db, "_vexil_changes")) return state;
    const auto names = logTriggerNames(schema);
    // One statement: a refresh reads this after every commit it takes in.
    std::string sql = "SELECT (SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name IN (";
    for (std::size_t i = 0; i < names.size(); ++i) sql += (i ? ", " : "") + literal(names[i]);
    sql += std::string(")), (SELECT count(*) FROM sqlite_master WHERE type='index' AND name='") + kRowIndex +
           "'), (SELECT max(seq) FROM _vexil_changes),"
           " (SELECT value FROM _vexil_meta WHERE key='changeLogFloor')";
    Statement st(db, sql);
    st.step();
    state.complete = static_cast<std::size_t>(st.integer(0)) == names.size() && st.integer(1) == 0;
    state.newest = st.integer(2);
    state.floor = st.integer(3);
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
    // The newest entry stays: it keeps the numbering going up.
    Statement del(db, "DELETE FROM _vexil_changes WHERE seq <= ? AND seq < (SELECT max(seq) FROM _vexil_changes)");
    del.bind(1, static_cast<sqlite3_int64>(upTo));
    del.run();
    setLogFloor(db, std::max(upTo, logFloor(db)));
}

void trimChangeLogIfLong(sqlite3* db) {
    const std::int64_t newest = newestChange(db);
    if (newest - logFloor(db) > 2 * kKeptChanges) trimChangeLog(db, newest - kKeptChanges);
}

}  // namespace ObjectStore::detail
