#pragma once
// Reads the rows of a damaged SQLite file page by page, without its tables'
// trees: every page that is a table leaf gives its cells, whatever interior
// page, header or neighbour around it is lost. The telemetry store and the
// colour library use it, after SQLite's own reading, for rows that no
// readable tree reaches any more.
//
// Only the file format's leaf pages and overflow chains are read (SQLite's
// documented layout); what a page holds is judged by the caller, who decodes
// each row. A cell that runs out of its page, or an overflow chain that
// leaves the file or loops, gives no row.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Value.h"

namespace Foundation {

struct SQLitePageRow {
    std::int64_t rowId = 0;
    // Null, Int (64-bit), String; a real becomes null (or a Double, when the
    // reader is told to read them), a blob its bytes as text.
    std::vector<Foundation::Value> columns;
};

class SQLitePageReader {
public:
    // `bytes` is the whole file; pages are `pageSize` long, the last
    // `reservedBytes` of each unused by the format.
    SQLitePageReader(const std::string& bytes, std::size_t pageSize, std::size_t reservedBytes = 0);

    // The page size and reserved bytes a file's header names, if it names valid ones.
    static bool headerValues(const std::string& bytes, std::size_t* pageSize, std::size_t* reservedBytes);

    std::size_t pageCount() const;
    void readRealsAsNumbers(bool read) { reals_ = read; }
    // Every row of every table leaf page, page by page, cell by cell.
    void forEachRow(const std::function<void(const SQLitePageRow&)>& visit) const;

private:
    bool readCell(std::size_t pageStart, std::size_t cell, std::size_t pageEnd, SQLitePageRow& row) const;
    bool payload(std::size_t start, std::size_t pageEnd, std::uint64_t size, std::string& out) const;
    bool decodeRecord(const std::string& record, std::vector<Foundation::Value>& columns) const;

    const std::string& bytes_;
    std::size_t pageSize_;
    std::size_t usable_;
    bool reals_ = false;
};

// A database with its write-ahead log laid in: the file's bytes, each page
// the log holds up to its last commit put in its place, at the size that
// commit gave the file. The log's own checks decide which frames count (its
// salts, its running checksum, a commit frame at their end), so that the
// bytes are those a reader of the database would have seen.
struct SQLiteLogImage {
    std::string bytes;
    std::size_t pageSize = 0;  // the log's
    std::size_t pages = 0;     // pages the log laid in
};
// Nothing when the log's header is not one SQLite writes or no commit follows it.
std::optional<SQLiteLogImage> sqliteFileWithLog(const std::string& file, const std::string& log);

// What reading a table by key from a start gives: a row, the table's end, or
// damage (SQLite fails on a page).
enum class SQLiteProbe { Row, End, Damaged };

// Past a damaged stretch of a table read by key: the first start after `from`
// that no longer fails, found by doubling the step and then narrowing down
// between the last failing start and it; that start when it reads a row, none
// when the table ends there (or nothing reads).
std::optional<std::int64_t> firstReadableStart(std::int64_t from,
                                               const std::function<SQLiteProbe(std::int64_t)>& probe);

}  // namespace Foundation
