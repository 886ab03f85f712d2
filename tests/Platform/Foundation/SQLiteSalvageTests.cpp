// The salvage both stores share: the kept file is never written and its
// working copy never outlives the salvage; a table is read past its damage.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/SQLiteSalvage.h"

namespace {

std::string bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void putBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Files whose name starts with the kept file's, the kept file's own left out.
std::set<std::string> filesBeside(const std::string& kept) {
    std::set<std::string> names;
    const std::string base = std::filesystem::path(kept).filename().string();
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(kept).parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(base, 0) == 0) names.insert(name.substr(base.size()));
    }
    return names;
}

void exec(sqlite3* db, const char* sql) {
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

// A database of `rows` rows (keys 1...rows) in table t; with `logged` the
// later half is only in its write-ahead log, as a killed program leaves it,
// else everything is in the file and no log is left.
void makeDatabase(const std::string& path, int rows, bool logged) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    exec(db,
         "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(k INTEGER "
         "PRIMARY KEY, v TEXT)");
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1, printf('row %d %.200c', ?1, 'x'))", -1, &insert, nullptr),
        SQLITE_OK);
    for (int i = 1; i <= rows; ++i) {
        sqlite3_bind_int(insert, 1, i);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
        if (i == rows / 2) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    sqlite3_finalize(insert);
    if (!logged) exec(db, "PRAGMA journal_mode=DELETE");
    sqlite3_close(db);
}

// Keys of the rows of t on the pages, by shape (an integer key kept in the row id, a text).
std::set<std::int64_t> keysOnPages(const Foundation::SQLitePageReader& pages) {
    std::set<std::int64_t> keys;
    pages.forEachRow([&](const Foundation::SQLitePageRow& row) {
        if (row.columns.size() == 2 && row.columns[0].isNull() && row.columns[1].isString()) keys.insert(row.rowId);
    });
    return keys;
}

std::set<std::int64_t> keysThroughSQLite(const std::string& path) {
    std::set<std::int64_t> keys;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* select = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT k FROM t WHERE k >= ? ORDER BY k", -1, &select, nullptr) == SQLITE_OK)
            Foundation::readRowsPastDamage(select, 0,
                                           [&](sqlite3_stmt* row) { keys.insert(sqlite3_column_int64(row, 0)); });
        sqlite3_finalize(select);
    }
    sqlite3_close(db);
    return keys;
}

class SQLiteSalvage : public ::testing::Test {
protected:
    void SetUp() override { kept = Foundation::temporaryDirectory() + "/kept.db"; }
    void TearDown() override { std::filesystem::remove_all(std::filesystem::path(kept).parent_path()); }
    std::string kept;
};

// Whichever way the log goes along, both passes see every committed row,
// the copy goes, and the kept file and its log are as they were, even when
// the SQLite pass writes into its copy or throws.
TEST_F(SQLiteSalvage, BothPassesSeeEveryCommittedRowAndTheKeptFileStaysAsFound) {
    constexpr int kRows = 60;
    makeDatabase(kept, kRows, true);
    const std::string file = bytesOf(kept), log = bytesOf(kept + "-wal");
    ASSERT_GT(log.size(), 32u);
    const std::set<std::string> before = filesBeside(kept);
    std::set<std::int64_t> all;
    for (int i = 1; i <= kRows; ++i) all.insert(i);

    for (const bool layLogIn : {false, true}) {
        SCOPED_TRACE(layLogIn ? "log laid in" : "log played back by SQLite");
        Foundation::SQLiteSalvageSteps steps;
        steps.layLogIn = layLogIn;
        steps.copyRollbackJournal = true;
        std::set<std::int64_t> throughSQLite, onPages;
        steps.readThroughSQLite = [&](const Foundation::SQLiteSalvageCopy& copy) {
            EXPECT_NE(copy.path(), kept);
            EXPECT_EQ(copy.keptBytes(), file);
            EXPECT_TRUE(copy.hasLog());
            throughSQLite = keysThroughSQLite(copy.path());  // opening it writes (checkpoints) the copy
        };
        steps.readPages = [&](const Foundation::SQLitePageReader& pages) { onPages = keysOnPages(pages); };
        Foundation::salvageSQLiteFile(kept, steps);
        EXPECT_EQ(throughSQLite, all);
        EXPECT_EQ(onPages, all);
        EXPECT_EQ(bytesOf(kept), file);
        EXPECT_EQ(bytesOf(kept + "-wal"), log);
        EXPECT_EQ(filesBeside(kept), before);
    }

    Foundation::SQLiteSalvageSteps throwing;
    throwing.readThroughSQLite = [&](const Foundation::SQLiteSalvageCopy& copy) {
        copy.rewrite("not a database");
        throw std::runtime_error("pass failed");
    };
    EXPECT_THROW(Foundation::salvageSQLiteFile(kept, throwing), std::runtime_error);
    EXPECT_EQ(bytesOf(kept), file);
    EXPECT_EQ(filesBeside(kept), before);
}

// No kept file: nothing is read and nothing is left.
TEST_F(SQLiteSalvage, NothingIsReadWithoutAKeptFile) {
    bool called = false;
    Foundation::SQLiteSalvageSteps steps;
    steps.readThroughSQLite = [&](const Foundation::SQLiteSalvageCopy&) { called = true; };
    steps.readPages = [&](const Foundation::SQLitePageReader&) { called = true; };
    Foundation::salvageSQLiteFile(kept, steps);
    EXPECT_FALSE(called);
    EXPECT_TRUE(filesBeside(kept).empty());
}

// A leaf page of the table zeroed: reading by key gives every row before
// and after it, and counts one damaged stretch.
TEST_F(SQLiteSalvage, ATableIsReadPastADamagedPage) {
    constexpr int kRows = 400;
    makeDatabase(kept, kRows, false);
    std::string bytes = bytesOf(kept);
    std::size_t pageSize = 0, reserved = 0;
    ASSERT_TRUE(Foundation::SQLitePageReader::headerValues(bytes, &pageSize, &reserved));
    std::vector<std::size_t> leaves;
    for (std::size_t page = 1; (page + 1) * pageSize <= bytes.size(); ++page)
        if (static_cast<unsigned char>(bytes[page * pageSize]) == 0x0D) leaves.push_back(page);
    ASSERT_GE(leaves.size(), 3u);
    const std::size_t damagedPage = leaves[leaves.size() / 2];
    std::set<std::int64_t> lost = keysOnPages(Foundation::SQLitePageReader(bytes, pageSize, reserved));
    bytes.replace(damagedPage * pageSize, pageSize, std::string(pageSize, '\0'));
    for (std::int64_t key : keysOnPages(Foundation::SQLitePageReader(bytes, pageSize, reserved))) lost.erase(key);
    ASSERT_FALSE(lost.empty());
    putBytes(kept, bytes);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(kept.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* select = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT k FROM t WHERE k >= ? ORDER BY k", -1, &select, nullptr), SQLITE_OK);
    std::set<std::int64_t> read;
    const std::size_t stretches = Foundation::readRowsPastDamage(
        select, 0, [&](sqlite3_stmt* row) { read.insert(sqlite3_column_int64(row, 0)); });
    sqlite3_finalize(select);
    sqlite3_close(db);
    EXPECT_EQ(stretches, 1u);
    // Every row off the damaged page, the first one after it too (its key
    // sits right past the page's last, whose seek meets the damage).
    for (std::int64_t key = 1; key <= kRows; ++key) EXPECT_EQ(read.count(key), lost.count(key) ? 0u : 1u) << key;
}

}  // namespace
