#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <optional>
#include <set>
#include <vector>

#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/SQLitePageReader.h"

namespace {

using Foundation::SQLiteProbe;

// A table read by key: reading from a start gives its first key past the start,
// which fails when that row is damaged.
struct Table {
    std::set<std::int64_t> keys;
    std::set<std::int64_t> damaged;
    std::vector<std::int64_t> probes;

    SQLiteProbe operator()(std::int64_t after) {
        probes.push_back(after);
        const auto it = keys.upper_bound(after);
        if (it == keys.end()) return SQLiteProbe::End;
        return damaged.count(*it) ? SQLiteProbe::Damaged : SQLiteProbe::Row;
    }
};

TEST(SQLiteSalvageSearch, FindsTheFirstStartPastTheDamage) {
    struct Case {
        const char* name;
        std::set<std::int64_t> keys;
        std::set<std::int64_t> damaged;
        std::int64_t from;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"one damaged row", {1, 2, 3, 4}, {2}, 1, 2},
        {"a damaged run", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {3, 4, 5, 6, 7}, 2, 7},
        {"damage over a wide key range", {10, 1000, 5000000, 9000000000}, {1000, 5000000}, 10, 5000000},
        {"damage up to the end", {1, 2, 3}, {2, 3}, 1, std::nullopt},
        {"nothing after the start", {1}, {}, 1, std::nullopt},
        {"negative keys", {-50, -20, -3, 8}, {-20, -3}, -50, -3},
    };
    for (const Case& c : cases) {
        Table table{c.keys, c.damaged, {}};
        const std::optional<std::int64_t> found =
            Foundation::firstReadableStart(c.from, [&](std::int64_t after) { return table(after); });
        EXPECT_EQ(found, c.expected) << c.name;
        if (found) {
            // Reading resumes at the first row past the damage, none skipped.
            EXPECT_EQ(table(*found), SQLiteProbe::Row) << c.name;
            EXPECT_NE(table(*found - 1), SQLiteProbe::Row) << c.name;
        }
        EXPECT_LT(table.probes.size(), 140u) << c.name;  // doubling and bisecting, not a walk
    }
}

}  // namespace

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rows of the table `t` in a database file of these bytes; -1: not readable.
int rowsIn(const std::string& bytes, const std::string& dir) {
    const std::string path = dir + "/image.db";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    sqlite3* db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            rows = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    std::filesystem::remove(path);
    return rows;
}

}  // namespace

// The log's committed pages laid into the file, as SQLite would read them:
// a frame cut short or one that fails its checksum ends what counts, and a
// file cut to nothing still gets the pages its log held.
TEST(SQLiteLogImage, OnlyCommittedPagesWhoseChecksHoldAreLaidIn) {
    const std::string dir = Foundation::temporaryDirectory();
    const std::string path = dir + "/log.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(3000));"
                           "INSERT INTO t VALUES (randomblob(3000));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const std::string file = readAll(path), log = readAll(path + "-wal");
    ASSERT_GT(log.size(), 32u);

    auto whole = Foundation::sqliteFileWithLog(file, log);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->pageSize, 4096u);
    EXPECT_EQ(rowsIn(whole->bytes, dir), 2);
    EXPECT_EQ(rowsIn(Foundation::sqliteFileWithLog("", log).value().bytes, dir), 2);
    // The last commit cut short: the one before it.
    EXPECT_EQ(rowsIn(Foundation::sqliteFileWithLog(file, log.substr(0, log.size() - 100)).value().bytes, dir), 1);
    // A page changed after it was written: nothing from there on counts.
    std::string changed = log;
    changed[32 + 24 + 200] ^= 1;
    EXPECT_FALSE(Foundation::sqliteFileWithLog(file, changed));
    EXPECT_FALSE(Foundation::sqliteFileWithLog(file, log.substr(0, 31)));
    EXPECT_FALSE(Foundation::sqliteFileWithLog(file, std::string(log.size(), 'x')));
    std::filesystem::remove_all(dir);
}
