#pragma once
// Library files in the states the launch must survive, made in the test:
// colours written through the store (optionally with what its log held while
// it was open), keys put out of order, a newer store format.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Platform/ObjectStore/Realm.h"
#include "picker/Library/ZNLColorsLibrary.h"

namespace storefixtures {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `n` colours named "<prefix> <i>" in the folder "Brand" of the library at
// `path`, in one commit. `logWhileOpen`: the log's bytes just after that
// commit, before the store closes and folds its log into the file.
inline void putColours(const std::string& path, const std::string& prefix, int n, std::string* logWhileOpen = nullptr) {
    auto config = ObjectStore::Configuration::defaultConfiguration();
    config.path = path;
    ObjectStore::Configuration::setDefaultConfiguration(config);
    auto realm = ObjectStore::Realm::open();
    auto brand = ZNLColorsLibrary::shared().folderNamed("Brand");
    realm->write([&] {
        if (!brand) {
            brand = std::make_shared<ZNLColorFolder>();
            brand->setFolderName("Brand");
            brand->setFolderId(1);
            realm->add(brand);
        }
        for (int i = 0; i < n; ++i) {
            auto item = std::make_shared<ZNLColorItem>();
            char hex[16];
            std::snprintf(hex, sizeof hex, "#%06xff", (i * 4099 + static_cast<int>(prefix.size()) * 7) & 0xffffff);
            item->setColor(hex);
            item->setColorName(prefix + " " + std::to_string(i));
            item->setOrder(i);
            item->setOwner(brand);
            realm->add(item);
        }
    });
    if (logWhileOpen) *logWhileOpen = readFile(path + "-wal");
}

// Live colours whose name starts with `prefix` in the default library.
inline std::size_t coloursNamed(const std::string& prefix) {
    auto realm = ObjectStore::Realm::open();
    std::size_t n = 0;
    auto items = realm->objects<ZNLColorItem>().filter("isDeleted == false");
    for (std::size_t i = 0; i < items.count(); ++i)
        if (items.at(i)->colorName().rfind(prefix + " ", 0) == 0) ++n;
    return n;
}

inline void exec(const std::string& path, const std::string& sql, bool keepLog = false) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    if (keepLog) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// The colours' table with a key out of order, as another file's pages
// replayed into it leave it: ten colours removed with plain SQLite, then
// the first key of the table's last leaf page set to one of theirs.
inline void putKeysOutOfOrder(const std::string& path) {
    exec(path, "DELETE FROM class_ZNLColorItem WHERE _key BETWEEN 100 AND 109");
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'class_ZNLColorItem'", -1, &st, nullptr);
    const std::size_t root = sqlite3_step(st) == SQLITE_ROW ? static_cast<std::size_t>(sqlite3_column_int64(st, 0)) : 0;
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::string bytes = readFile(path);
    auto at = [&](std::size_t offset) { return static_cast<unsigned char>(bytes[offset]); };
    const std::size_t page = 4096;
    ASSERT_GT(root, 1u);
    const std::size_t rootAt = (root - 1) * page;
    ASSERT_EQ(at(rootAt), 0x05) << "the table spans more than one page";
    const std::size_t last = (std::size_t{at(rootAt + 8)} << 24) | (std::size_t{at(rootAt + 9)} << 16) |
                             (std::size_t{at(rootAt + 10)} << 8) | at(rootAt + 11);
    const std::size_t leaf = (last - 1) * page;
    ASSERT_EQ(at(leaf), 0x0D);
    std::size_t cell = leaf + ((std::size_t{at(leaf + 8)} << 8) | at(leaf + 9));
    while (at(cell) & 0x80) ++cell;  // the payload's size
    ++cell;
    // A two-byte key (128 to 16383) becomes 105, in two bytes too.
    ASSERT_TRUE((at(cell) & 0x80) && !(at(cell + 1) & 0x80));
    bytes[cell] = static_cast<char>(0x80);
    bytes[cell + 1] = static_cast<char>(105);
    writeFile(path, bytes);
}

// A store file of the next format version, its change still in its log.
inline void putNewerFormat(const std::string& path) {
    exec(path, "UPDATE _vexil_meta SET value = 2 WHERE key = 'formatVersion'", true);
}

// The one file in `dir` named "<name>.<label>-<date>" (empty when none).
inline std::string setAsideAs(const std::string& dir, const std::string& name, const std::string& label) {
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string file = entry.path().filename().string();
        const std::string stem = name + "." + label + "-";
        if (file.rfind(stem, 0) != 0) continue;
        const std::string date = file.substr(stem.size());  // and no side file's or copy's suffix
        if (date.find_first_not_of("0123456789-") == std::string::npos && !date.ends_with("-")) {
            EXPECT_TRUE(found.empty()) << "two: " << found << " and " << file;
            found = entry.path().string();
        }
    }
    return found;
}

}  // namespace storefixtures
