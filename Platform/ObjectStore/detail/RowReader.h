#pragma once
// Internal: reading a class's rows from the file into column sets, and the
// cache of blocks of rows the readers share. Not for use outside
// Platform/ObjectStore; included through detail/Core.h.

#include <sqlite3.h>

#include <map>
#include <stdexcept>
#include <string>

#include "Platform/ObjectStore/detail/Table.h"

namespace ObjectStore::detail {

// The values of a run of a class's rows as read from the file: an array per
// stored property (integers, Booleans, numbers, text positions), the text of
// every row in one area, so reading makes no value and no allocation per
// row. A null a property cannot hold reads as the property's default. Text
// positions take 4 bytes until the area outgrows 4 GB (8 beyond), and each
// text its length in 1 byte below 128 bytes.
class ColumnSet {
public:
    ColumnSet(SchemaRef schema, std::size_t capacity);
    ~ColumnSet();
    ColumnSet(const ColumnSet&) = delete;
    ColumnSet& operator=(const ColumnSet&) = delete;

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // Empties the set, keeping its memory.
    void clear();
    // Empties every row's lists (to be read again).
    void clearLists();
    // Gives back the text room past what the text fills (most of it).
    void shrink();
    // Text room for at least `bytes` in all.
    void reserveText(std::size_t bytes) {
        if (bytes > textCapacity_) growText(bytes - textUsed_);
    }
    std::size_t textBytes() const { return textUsed_; }
    // Bytes held.
    std::size_t bytes() const;
    // Appends the statement's row; `columnOf` gives each property's result
    // column (-1: none).
    void append(const Statement& statement, const std::vector<int>& columnOf);
    // Appends a list element to a row's list property.
    void appendListValue(std::size_t row, std::size_t property, Value value);
    // A row's values as a commit wrote them (as the file then reads them).
    void set(std::size_t row, const ValueRow& values);
    void appendRow(const ValueRow& values) {
        if (size_ == capacity_) throw std::logic_error("A column set is full.");
        set(size_++, values);
    }

    Value value(std::size_t row, std::size_t property) const;
    std::optional<std::string_view> text(std::size_t row, std::size_t property) const;

private:
    enum class Kind : std::uint8_t { None, Int, Bool, Real, Date, Text, Data, List };
    struct Column {
        Kind kind = Kind::None;
        std::unique_ptr<std::uint64_t[]> cells;  // int64, uint8, double or text offsets
        std::unique_ptr<std::uint8_t[]> nulls;   // made at the first null
        bool anyNull = false;
        std::vector<Value> lists;
    };
    std::string_view bytesAt(std::uint64_t offset) const;
    // The text position of a row (kNoText: none).
    std::uint64_t offsetAt(const Column& column, std::size_t row) const;
    void setOffset(Column& column, std::size_t row, std::uint64_t offset);
    void setNull(Column& column, std::size_t row);
    // Text room for at least `bytes` more.
    void growText(std::size_t bytes);
    void widenOffsets();

    SchemaRef schema_;
    std::size_t capacity_ = 0, size_ = 0;
    std::vector<Column> columns_;
    char* text_ = nullptr;
    std::size_t textUsed_ = 0, textCapacity_ = 0;
    bool wideOffsets_ = false;  // 8-byte text positions
    // The row whose texts were written last, and where they start: a row
    // written again right after (added, then changed) takes their room.
    std::size_t lastTextRow_ = SIZE_MAX, lastTextStart_ = 0;
};

// The rows of a class as the file holds them at the instance's version,
// kept in a cache of bounded size. Rows read in key order are read a block
// of keys at a time (one statement per block), as is any row of a class the
// cache can hold whole; a lookup elsewhere in a larger class reads its row
// alone, kept among the last few such rows. A row read again soon (a sorted
// result's handles, a link followed twice) costs nothing.
// The mark beside a store file whose keys were found damaged after an open
// that left them unread: the next open reads them whole.
std::string checkMarkPath(const std::string& storePath);
void markForCheck(sqlite3* db);

class RowCache;
class RowReader {
public:
    RowReader(RowCache& cache, SchemaRef schema);
    ~RowReader();
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // Null for a row the file does not have.
    Value value(std::int64_t key, std::size_t property);
    std::optional<std::string_view> text(std::int64_t key, std::size_t property);
    // Every value of a row (nulls for a row the file does not have).
    ValueRow row(std::int64_t key);
    // The keys of every row, ascending, read in one pass that keeps the
    // first rows' values while the cache has room. `expected`: room to
    // reserve for the keys. Throws RealmError (invalidDatabase) when the
    // file gives its keys out of order.
    KeyVector readAll(std::size_t expected, bool keep = true);
    // The keys alone, with room for all of them reserved up front (a table's
    // keys read on first need).
    KeyVector readKeys();
    // Whether the file has the row (read, as its values are asked for next),
    // and the largest key (0: none), without reading every key.
    bool hasRow(std::int64_t key);
    std::int64_t largestKey();

    // Forgets what was read (of every row, or of the row of `key` and its block).
    void forget();
    void forget(std::int64_t key);
    // A committed record's values replace what was read of its row; `keep`:
    // the record is also held until the reader's version has them (see
    // `committed_`).
    void update(const std::shared_ptr<Record>& record, bool keep);
    // A committed removal.
    void erase(std::int64_t key) { committed_.erase(key); }
    // A write that changed a held committed record was rolled back: what
    // was read of its row while the write was open may have its changes.
    void rolledBack(std::int64_t key) {
        if (committed_.count(key)) forget(key);
    }
    // The reader's version has every committed row now.
    void clearCommitted() { committed_.clear(); }
    std::size_t committedRows() const { return committed_.size(); }
    // Keys of committed rows that the file, as `db` reads it, holds with
    // other values than the ones committed (changed since by another
    // connection); rows it lacks are left out.
    std::vector<std::int64_t> committedChangedIn(sqlite3* db);
    std::vector<std::int64_t> committedKeys() const;
    // Finalises the statements (before their connections close).
    void dropStatements();
    // The table's keys: how many rows a pass over the table will read.
    void readsFor(const RowKeys& keys) { keys_ = &keys; }

private:
    friend class RowCache;
    struct Block;
    // Statements prepared on one connection: the instance reads through two
    // in turn (the reader and the spare trade places), each keeps its own.
    struct Statements {
        sqlite3* db = nullptr;
        std::unique_ptr<Statement> rows, row;  // a block's rows, one row
        // By property: the list elements of a run of rows.
        std::vector<std::pair<std::size_t, std::unique_ptr<Statement>>> lists;
    };
    // The block of the key and the row in it (none: the file has no such row).
    const Block* find(std::int64_t key, std::size_t& row);
    Block& load(std::int64_t first);
    // Reads the row alone into the oldest of the rows read so.
    const Block* readOne(std::int64_t key, std::size_t& row);
    // A block's rows are read without their lists (a folder's list can
    // hold every colour): they are read when one is asked for.
    void readLists(Block& block);
    std::string rowQuery(const std::string& where);
    [[noreturn]] void outOfOrder(std::int64_t key, std::int64_t after) const;
    Statements& prepared();
    Block& startBlock(std::int64_t first);
    // Reads the block's lists and puts it in the cache.
    void finishBlock(Block& block, Statements& statements);
    // The whole table would fit in the cache.
    bool fits() const;

    RowCache& cache_;
    SchemaRef schema_;
    std::vector<int> columnOf_;
    // The blocks read, by first key: found by position for keys below a
    // bound (keys are given out from 1 on), any others by a lookup.
    class BlockIndex {
    public:
        explicit BlockIndex(std::int64_t blockKeys) : blockKeys_(blockKeys) {}
        Block* find(std::int64_t first) const;
        void put(std::int64_t first, Block* block);
        void erase(std::int64_t first);
        template <class F>
        void forEach(F&& f) const {
            for (Block* block : near_)
                if (block) f(block);
            for (auto& [first, block] : far_) f(block);
        }
        void clear() {
            near_.clear();
            far_.clear();
        }

    private:
        static constexpr std::int64_t kNear = std::int64_t{1} << 16;
        std::int64_t blockKeys_;
        std::vector<Block*> near_;
        std::unordered_map<std::int64_t, Block*> far_;
    };
    BlockIndex blocks_;
    std::size_t textHint_ = 0;     // text room a block is likely to need
    std::size_t bytesPerRow_ = 0;  // of the last block read
    const RowKeys* keys_ = nullptr;
    Block* last_ = nullptr;
    std::size_t lastRow_ = 0;
    // The key read last: a read just after it, in its block or the next,
    // continues a pass in key order.
    std::int64_t lastKey_ = INT64_MAX;
    Statements statements_[2];
    std::size_t nextStatements_ = 0;
    // Rows read alone: one-row blocks, reused oldest first.
    static constexpr std::size_t kSingles = 32;
    std::vector<std::unique_ptr<Block>> singles_;
    std::size_t nextSingle_ = 0;
    Block* lastSingle_ = nullptr;
    // Rows the instance committed since the version the reader holds (which
    // has them as they were): their records, held, whose values go into
    // every block and row read from the file.
    std::map<std::int64_t, std::shared_ptr<Record>> committed_;
};

class RowCache {
public:
    // Keys a block covers: rows read in key order take one statement per block.
    static constexpr std::int64_t kBlockKeys = 256;
    // Bytes of blocks kept: a bound whatever the file's size.
    static constexpr std::size_t kBytes = std::size_t{16} << 20;

    // The sizes of caches made from now on (`testing::limitRowCache`).
    static void setSizes(std::int64_t blockKeys, std::size_t bytes);
    RowCache();
    std::int64_t blockKeys() const { return blockKeys_; }
    std::size_t limit() const { return limit_; }
    // The first key of the block that holds a key.
    std::int64_t blockStart(std::int64_t key) const { return key - (((key % blockKeys_) + blockKeys_) % blockKeys_); }
    ~RowCache();
    sqlite3* connection() const { return db_; }
    // The connection later reads go through (it holds the instance's version).
    void setConnection(sqlite3* db) { db_ = db; }
    // Finalises every reader's statements (before the connections close).
    void dropStatements();
    RowReader& reader(const SchemaRef& schema);

private:
    friend class RowReader;
    void touch(RowReader::Block& block);
    void resize(RowReader::Block& block, std::size_t bytes);
    void unlink(RowReader::Block& block);
    // A block of no reader's, for `reader` (an old one when the cache is full).
    RowReader::Block* takeBlock(RowReader& reader);
    void giveBack(RowReader::Block* block);
    void dropSpare(const RowReader& reader);

    std::int64_t blockKeys_;
    std::size_t limit_;
    sqlite3* db_ = nullptr;
    std::unordered_map<const ObjectSchema*, std::unique_ptr<RowReader>> readers_;
    RowReader::Block* newest_ = nullptr;
    RowReader::Block* oldest_ = nullptr;
    std::size_t bytes_ = 0;
    std::vector<RowReader::Block*> spare_;
};

}  // namespace ObjectStore::detail
