#include "Platform/Foundation/SQLiteSalvage.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

namespace Foundation {

namespace {

std::optional<std::string> readSalvagedFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return bytes;
}

bool writeSalvageCopy(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

// The copy and everything SQLite made beside it go, however the passes end.
struct SalvageCopyRemoval {
    const std::string& path;
    void operator()() const {
        for (const char* suffix : {"", "-wal", "-journal", "-shm"}) ::unlink((path + suffix).c_str());
    }
    ~SalvageCopyRemoval() { (*this)(); }
};

}  // namespace

bool SQLiteSalvageCopy::rewrite(const std::string& bytes) const { return writeSalvageCopy(path_, bytes); }

void salvageSQLiteFile(const std::string& kept, const SQLiteSalvageSteps& steps) {
    SQLiteSalvageCopy copy;
    copy.path_ = kept + ".salvage";
    const SalvageCopyRemoval removal{copy.path_};
    removal();  // a copy an earlier salvage left behind
    const std::optional<std::string> original = readSalvagedFile(kept);
    if (!original) return;
    copy.kept_ = *original;
    const std::optional<std::string> log = readSalvagedFile(kept + "-wal");
    copy.hasLog_ = log.has_value();
    const std::optional<SQLiteLogImage> image =
        steps.layLogIn && log ? sqliteFileWithLog(*original, *log) : std::nullopt;
    const bool copied = writeSalvageCopy(copy.path_, image ? image->bytes : *original);
    if (copied && log && !image) writeSalvageCopy(copy.path_ + "-wal", *log);
    if (copied && steps.copyRollbackJournal)
        if (const std::optional<std::string> journal = readSalvagedFile(kept + "-journal"))
            writeSalvageCopy(copy.path_ + "-journal", *journal);

    if (copied && steps.readThroughSQLite) steps.readThroughSQLite(copy);

    // The copy as SQLite left it: a log it played in is in its pages now.
    const std::optional<std::string> bytes = copied ? readSalvagedFile(copy.path_) : original;
    if (!bytes || !steps.readPages) return;
    std::size_t pageSize = image && image->pageSize ? image->pageSize : steps.pageSize;
    std::size_t reserved = 0;
    SQLitePageReader::headerValues(*bytes, &pageSize, &reserved);  // sets both only when the header names them
    SQLitePageReader pages(*bytes, pageSize, reserved);
    pages.readRealsAsNumbers(steps.readRealsAsNumbers);
    steps.readPages(pages);
}

std::size_t readRowsPastDamage(sqlite3_stmt* reader, std::int64_t start,
                               const std::function<void(sqlite3_stmt* reader)>& row) {
    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
    std::int64_t cursor = start;
    // The rows after `cursor`, moving it on: SQLITE_DONE at the table's end, else the failing step's result.
    auto readOn = [&] {
        if (cursor == kLast) return SQLITE_DONE;
        sqlite3_reset(reader);
        sqlite3_bind_int64(reader, 1, cursor + 1);
        int step;
        while ((step = sqlite3_step(reader)) == SQLITE_ROW) {
            cursor = sqlite3_column_int64(reader, 0);
            row(reader);
            if (cursor == kLast) return SQLITE_DONE;
        }
        return step;
    };
    auto probe = [&](std::int64_t after) {
        if (after == kLast) return SQLiteProbe::End;
        sqlite3_reset(reader);
        sqlite3_bind_int64(reader, 1, after + 1);
        const int step = sqlite3_step(reader);
        return step == SQLITE_ROW ? SQLiteProbe::Row : step == SQLITE_DONE ? SQLiteProbe::End : SQLiteProbe::Damaged;
    };
    std::size_t damaged = 0;
    while (readOn() != SQLITE_DONE) {
        ++damaged;
        // Damage before any row read from the smallest key on: the search
        // starts at 0, keys below it are not stepped through.
        const std::int64_t from = cursor == std::numeric_limits<std::int64_t>::min() ? 0 : cursor;
        const std::optional<std::int64_t> next = firstReadableStart(from, probe);
        if (!next) break;
        cursor = *next;
    }
    sqlite3_reset(reader);
    return damaged;
}

}  // namespace Foundation
