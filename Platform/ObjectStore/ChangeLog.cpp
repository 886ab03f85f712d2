// The file's log of changed rows: its table and triggers, reading it and
// trimming it.

#include <algorithm>
#include <cctype>

#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/FileFormat.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore::detail {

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

}  // namespace ObjectStore::detail
