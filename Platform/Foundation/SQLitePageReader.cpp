/*
 * Reads table rows by parsing an SQLite database file's bytes itself, and rebuilds a file image
 * from the database's log. headerValues checks the file header and yields the page size and
 * reserved bytes the constructor takes; forEachRow visits each table leaf page, passing every cell
 * through readCell, payload (local bytes plus overflow chain) and decodeRecord. sqliteFileWithLog
 * lays committed log frames over a copy of the file, and firstReadableStart searches, through a
 * caller's probe, for where rows become readable again past damage.
 */
#include "Platform/Foundation/SQLitePageReader.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace Foundation {

namespace {

constexpr unsigned char kTableLeafPage = 0x0D;
constexpr std::size_t kFileHeaderSize = 100;

std::uint32_t bigEndian(const std::string& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// A variable-length integer of the file format (1 to 9 bytes, big-endian,
// high bit set on every byte but the last; the ninth byte counts whole).
bool readVarint(const std::string& bytes, std::size_t& at, std::size_t end, std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 9; ++i) {
        if (at >= end) return false;
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        if (i == 8) {
            // The ninth byte adds all 8 bits, so nine bytes hold 8*7+8 = 64 bits; running out of
            // bytes first fails. Example: 0x81 0x00 reads as 128.
            value = value << 8 | byte;
            return true;
        }
        value = value << 7 | (byte & 0x7F);
        if (!(byte & 0x80)) return true;
    }
    return true;
}

}  // namespace

// Reserved bytes at the end of each page are left out of usable_; a reserve as large as the page
// gives 0, which forEachRow refuses.
SQLitePageReader::SQLitePageReader(const std::string& bytes, std::size_t pageSize, std::size_t reservedBytes)
    : bytes_(bytes), pageSize_(pageSize), usable_(pageSize > reservedBytes ? pageSize - reservedBytes : 0) {}

bool SQLitePageReader::headerValues(const std::string& bytes, std::size_t* pageSize, std::size_t* reservedBytes) {
    // The data must be at least one 100-byte header long and start with the 16-byte header string,
    // its NUL included.
    if (bytes.size() < kFileHeaderSize || bytes.compare(0, 16, std::string("SQLite format 3\0", 16)) != 0) return false;
    std::size_t size = bigEndian(bytes, 16, 2);
    // A stored 1 stands for 65536, which the two-byte field cannot hold; 0x10 0x00 gives 4096.
    if (size == 1) size = 65536;
    if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return false;
    const std::size_t reserved = static_cast<unsigned char>(bytes[20]);
    // Fewer than 480 usable bytes is refused, the floor forEachRow also applies; it keeps the
    // unsigned sums in payload from dropping below zero.
    if (size - reserved < 480) return false;
    *pageSize = size;
    *reservedBytes = reserved;
    return true;
}

std::size_t SQLitePageReader::pageCount() const { return pageSize_ ? bytes_.size() / pageSize_ : 0; }

void SQLitePageReader::forEachRow(const std::function<void(const SQLitePageRow&)>& visit) const {
    if (usable_ < 480) return;
    for (std::size_t page = 0; page < pageCount(); ++page) {
        const std::size_t pageStart = page * pageSize_;
        // Page 0 carries the 100-byte file header before its page header; cell offsets still count
        // from the page's start.
        const std::size_t header = pageStart + (page == 0 ? kFileHeaderSize : 0);
        const std::size_t pageEnd = pageStart + usable_;
        if (static_cast<unsigned char>(bytes_[header]) != kTableLeafPage) continue;
        const std::size_t cells = bigEndian(bytes_, header + 3, 2);
        // A leaf page header is 8 bytes; the two-byte cell count sits at offset 3, and the pointer
        // array after the header must fit in the usable area.
        const std::size_t pointers = header + 8;
        if (pointers + 2 * cells > pageEnd) continue;
        for (std::size_t i = 0; i < cells; ++i) {
            const std::size_t cell = pageStart + bigEndian(bytes_, pointers + 2 * i, 2);
            SQLitePageRow row;
            // A cell pointing into the header, the pointer array or the reserved end is skipped,
            // as is one that fails to decode; the rest of the page is still read.
            if (cell >= pointers + 2 * cells && cell < pageEnd && readCell(pageStart, cell, pageEnd, row)) visit(row);
        }
    }
}

bool SQLitePageReader::readCell(std::size_t, std::size_t cell, std::size_t pageEnd, SQLitePageRow& row) const {
    std::size_t at = cell;
    std::uint64_t size = 0;
    std::uint64_t rowId = 0;
    if (!readVarint(bytes_, at, pageEnd, size) || !readVarint(bytes_, at, pageEnd, rowId)) return false;
    if (size > bytes_.size()) return false;
    std::string record;
    if (!payload(at, pageEnd, size, record)) return false;
    row.rowId = static_cast<std::int64_t>(rowId);
    return decodeRecord(record, row.columns);
}

// The payload of a table leaf cell: what fits on the page, then its overflow chain.
bool SQLitePageReader::payload(std::size_t start, std::size_t pageEnd, std::uint64_t size, std::string& out) const {
    const std::size_t usable = usable_;
    // Worked example with 4096 usable bytes: maxLocal 4061 and minLocal 489; a 5000-byte payload
    // keeps 489 + (4511 % 4092) = 908 bytes here, and its last 4092 fill exactly one overflow
    // page.
    const std::size_t maxLocal = usable - 35;
    std::size_t local = static_cast<std::size_t>(size);
    if (size > maxLocal) {
        const std::size_t minLocal = (usable - 12) * 32 / 255 - 23;
        const std::size_t spill = minLocal + static_cast<std::size_t>((size - minLocal) % (usable - 4));
        local = spill <= maxLocal ? spill : minLocal;
    }
    if (start + local > pageEnd) return false;
    out.assign(bytes_, start, local);
    if (local == size) return true;
    // The four bytes after the local part give the first overflow page, numbered from 1.
    if (start + local + 4 > pageEnd) return false;
    std::uint32_t next = bigEndian(bytes_, start + local, 4);
    std::set<std::uint32_t> seen;
    while (out.size() < size) {
        // A zero, out-of-range or repeated page number fails the read, so a looping chain cannot
        // run for ever.
        if (next == 0 || next > pageCount() || !seen.insert(next).second) return false;
        const std::size_t page = (next - 1) * pageSize_;
        const std::size_t take = std::min<std::size_t>(usable - 4, static_cast<std::size_t>(size) - out.size());
        // Each overflow page starts with the next page's number, then up to usable-4 payload
        // bytes; the last one gives only what is still missing.
        out.append(bytes_, page + 4, take);
        next = bigEndian(bytes_, page, 4);
    }
    return true;
}

bool SQLitePageReader::decodeRecord(const std::string& record, std::vector<Foundation::Value>& columns) const {
    std::size_t at = 0;
    std::uint64_t headerSize = 0;
    if (!readVarint(record, at, record.size(), headerSize) || headerSize > record.size() || headerSize < at)
        return false;
    std::vector<std::uint64_t> types;
    while (at < headerSize) {
        std::uint64_t type = 0;
        if (!readVarint(record, at, static_cast<std::size_t>(headerSize), type) || type == 10 || type == 11)
            return false;
        types.push_back(type);
    }
    std::size_t body = static_cast<std::size_t>(headerSize);
    for (std::uint64_t type : types) {
        static const std::size_t kIntegerSizes[] = {0, 1, 2, 3, 4, 6, 8};
        if (type == 0) {
            columns.emplace_back();
        } else if (type <= 6) {
            const std::size_t n = kIntegerSizes[type];
            if (body + n > record.size()) return false;
            std::uint64_t value = 0;
            for (std::size_t i = 0; i < n; ++i) value = value << 8 | static_cast<unsigned char>(record[body + i]);
            // Sign extension for widths under 8 bytes: a one-byte 0xFF becomes -1.
            if (n < 8 && (value >> (8 * n - 1)) & 1) value |= ~std::uint64_t{0} << (8 * n);  // sign
            columns.emplace_back(static_cast<std::int64_t>(value));
            body += n;
        } else if (type == 7) {
            if (body + 8 > record.size()) return false;
            // Without reals_ the 8 bytes are skipped and the column reads as null.
            if (reals_) {
                std::uint64_t bits = 0;
                for (std::size_t i = 0; i < 8; ++i) bits = bits << 8 | static_cast<unsigned char>(record[body + i]);
                double value;
                std::memcpy(&value, &bits, sizeof value);
                columns.emplace_back(value);
            } else {
                columns.emplace_back();
            }
            body += 8;
        } else if (type == 8 || type == 9) {
            columns.emplace_back(static_cast<std::int64_t>(type - 8));
        } else {
            // Text and blob both become a string of (type-12)/2 bytes: type 19 is 3 bytes.
            const std::size_t n = static_cast<std::size_t>((type - 12) / 2);
            if (body + n > record.size()) return false;
            columns.emplace_back(record.substr(body, n));
            body += n;
        }
    }
    // Leftover or missing body bytes mean header and body disagree, and the record fails.
    return body == record.size();
}

namespace {

constexpr std::size_t kLogHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;

// The log's checksum: pairs of 32-bit words, in the byte order its magic
// number names, summed into the two running values.
void logChecksum(const std::string& bytes, std::size_t at, std::size_t size, bool bigEndianWords, std::uint32_t& s0,
                 std::uint32_t& s1) {
    auto word = [&](std::size_t i) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + i);
        return bigEndianWords ? std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]
                              : std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0];
    };
    // Only whole 8-byte groups are summed; the sums wrap in 32 bits and each feeds the next, so
    // the result depends on every word and on their order.
    for (std::size_t i = at; i + 8 <= at + size; i += 8) {
        s0 += word(i) + s1;
        s1 += word(i + 4) + s0;
    }
}

}  // namespace

std::optional<SQLiteLogImage> sqliteFileWithLog(const std::string& file, const std::string& log) {
    if (log.size() < kLogHeaderSize) return std::nullopt;
    const std::uint32_t magic = bigEndian(log, 0, 4);
    // Two magic values are accepted, and the low bit chooses big-endian checksum words.
    if (magic != 0x377f0682 && magic != 0x377f0683) return std::nullopt;
    const bool bigEndianWords = magic & 1;
    const std::size_t pageSize = bigEndian(log, 8, 4);
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return std::nullopt;
    std::uint32_t s0 = 0, s1 = 0;
    // The header's checksum covers its first 24 bytes; the running sums then carry on through
    // every frame, so one bad frame ends the walk.
    logChecksum(log, 0, 24, bigEndianWords, s0, s1);
    if (s0 != bigEndian(log, 24, 4) || s1 != bigEndian(log, 28, 4)) return std::nullopt;
    const std::uint32_t salt1 = bigEndian(log, 16, 4), salt2 = bigEndian(log, 20, 4);
    // The frames up to the last commit frame whose checks hold.
    std::size_t committedEnd = 0, committedPages = 0;
    for (std::size_t frame = kLogHeaderSize; frame + kFrameHeaderSize + pageSize <= log.size();
         frame += kFrameHeaderSize + pageSize) {
        // Each frame must repeat the header's two salts; the first that does not, or whose chained
        // checksum fails, or whose page number is 0, ends the walk.
        if (bigEndian(log, frame + 8, 4) != salt1 || bigEndian(log, frame + 12, 4) != salt2) break;
        logChecksum(log, frame, 8, bigEndianWords, s0, s1);
        logChecksum(log, frame + kFrameHeaderSize, pageSize, bigEndianWords, s0, s1);
        if (s0 != bigEndian(log, frame + 16, 4) || s1 != bigEndian(log, frame + 20, 4)) break;
        if (bigEndian(log, frame, 4) == 0) break;
        // A nonzero page count marks a commit frame; only frames up to the last one are used, so
        // trailing frames without a commit are dropped.
        if (const std::uint32_t pages = bigEndian(log, frame + 4, 4); pages != 0) {
            committedEnd = frame + kFrameHeaderSize + pageSize;
            committedPages = pages;
        }
    }
    if (!committedEnd) return std::nullopt;
    // A size far past all the bytes there are is not believed (a damaged
    // or made-up log): it would only be zeros.
    const std::uint64_t limit = std::uint64_t{std::max(file.size(), log.size())} * 64 + (std::uint64_t{16} << 20);
    if (std::uint64_t{committedPages} * pageSize > limit) return std::nullopt;
    SQLiteLogImage image;
    image.pageSize = pageSize;
    image.bytes = file;
    // The image takes the committed size, which trims a longer file or pads a shorter one with
    // zeros.
    image.bytes.resize(committedPages * pageSize, '\0');
    std::set<std::uint32_t> laid;
    // Frames are laid in log order, so a later frame for the same page replaces an earlier one.
    for (std::size_t frame = kLogHeaderSize; frame < committedEnd; frame += kFrameHeaderSize + pageSize) {
        const std::uint32_t page = bigEndian(log, frame, 4);
        if (page > committedPages) continue;  // cut off by a later commit
        image.bytes.replace((page - 1) * pageSize, pageSize, log, frame + kFrameHeaderSize, pageSize);
        laid.insert(page);
    }
    image.pages = laid.size();
    return image;
}

std::optional<std::int64_t> firstReadableStart(std::int64_t from,
                                               const std::function<SQLiteProbe(std::int64_t)>& probe) {
    std::int64_t step = 1;
    SQLiteProbe found = SQLiteProbe::Damaged;
    // Doubles the distance until a probe is not Damaged, giving up once the step reaches 2^62.
    while (step < (std::int64_t{1} << 62)) {
        found = probe(from + step);
        if (found != SQLiteProbe::Damaged) break;
        step *= 2;
    }
    if (found == SQLiteProbe::Damaged) return std::nullopt;
    // Narrowed down to the first start past the damage even when the step
    // overshot the table's last row: the rows before that end still count.
    std::int64_t bad = step == 1 ? from : from + step / 2;
    std::int64_t good = from + step;
    while (good - bad > 1) {
        const std::int64_t middle = bad + (good - bad) / 2;
        const SQLiteProbe atMiddle = probe(middle);
        if (atMiddle == SQLiteProbe::Damaged) {
            bad = middle;
        } else {
            good = middle;
            found = atMiddle;
        }
    }
    // Only a Row answer at the start found gives a result; any other answer that is not Damaged
    // gives nothing.
    if (found != SQLiteProbe::Row) return std::nullopt;
    return good;
}

}  // namespace Foundation
