#pragma once
// What salvaging a damaged SQLite file has in common for the stores that do
// it (the telemetry log store, the object store): the damaged file, already
// set aside, is kept as found and never written; a working copy of it
// ("<kept>.salvage", with the log that belongs to it) is read, first through
// SQLite (the rows it can still give, stepping past the stretches it
// refuses), then page by page (the rows no readable tree reaches any more).
// Each store keeps what is its own: opening the copy, which tables and rows
// it reads, how a row goes into its new file.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Foundation/SQLitePageReader.h"

namespace Foundation {

struct SQLiteSalvageSteps;

// The working copy the SQLite pass opens.
class SQLiteSalvageCopy {
public:
    const std::string& path() const { return path_; }
    // The kept file's bytes, as found.
    const std::string& keptBytes() const { return kept_; }
    // A write-ahead log was kept beside the file.
    bool hasLog() const { return hasLog_; }
    // Puts other bytes in the copy (a header the store rebuilt); never the kept file.
    bool rewrite(const std::string& bytes) const;

private:
    friend void salvageSQLiteFile(const std::string& kept, const SQLiteSalvageSteps& steps);
    std::string path_;
    std::string kept_;
    bool hasLog_ = false;
};

struct SQLiteSalvageSteps {
    // How the write-ahead log goes along: copied beside the copy, for SQLite
    // to play back, or its committed pages laid into the copy here
    // (`sqliteFileWithLog`; SQLite drops a log beside an empty file), the
    // log copied beside when it cannot be laid in.
    bool layLogIn = false;
    // The rollback journal goes along too, for SQLite to roll back.
    bool copyRollbackJournal = false;
    // Pages read at this size when the header names none (the log's, when
    // one was laid in); reals read as numbers.
    std::size_t pageSize = 4096;
    bool readRealsAsNumbers = false;
    // Through SQLite; not called when no copy could be made.
    std::function<void(const SQLiteSalvageCopy& copy)> readThroughSQLite;
    // Page by page: the copy as the SQLite pass left it (the kept bytes when
    // no copy could be made); not called when the kept file cannot be read.
    std::function<void(const SQLitePageReader& pages)> readPages;
};

// Runs both passes on a copy of `kept` and removes the copy again, whatever
// they did.
void salvageSQLiteFile(const std::string& kept, const SQLiteSalvageSteps& steps);

// Reads a table of the damaged copy in key order, stepping past what cannot
// be read: `reader` is "SELECT <key>, ... WHERE <key> >= ? ORDER BY <key>"
// (bound to the key after the last one read: a seek to a key just past a
// damaged page does not touch that page, one to the page's last key does);
// `row` is called on it at each row read. Reading starts after `start`;
// where a step fails, it goes on after the first key after which reading
// works again (`firstReadableStart`). The damaged stretches stepped over.
std::size_t readRowsPastDamage(sqlite3_stmt* reader, std::int64_t start,
                               const std::function<void(sqlite3_stmt* reader)>& row);

}  // namespace Foundation
