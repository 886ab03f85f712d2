#pragma once
// Internal: the in-memory object graph behind a store instance, queries,
// notifiers and the SQLite file. Not for use outside Platform/ObjectStore.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/Foundation/WeakList.h"
#include "Platform/ObjectStore/Realm.h"

namespace ObjectStore::detail {

using Foundation::Value;
struct Table;

// A record's values, one per property of its schema, in one block after its
// length (one pointer in the record). None until made: a stored record that
// no change has touched reads its values from the file.
class ValueRow {
public:
    ValueRow() = default;
    // `size` null values.
    explicit ValueRow(std::size_t size);
    ~ValueRow() { reset(); }
    ValueRow(ValueRow&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    ValueRow& operator=(ValueRow&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
        }
        return *this;
    }
    ValueRow(const ValueRow&) = delete;
    ValueRow& operator=(const ValueRow&) = delete;

    bool made() const { return data_ != nullptr; }
    std::size_t size() const { return data_ ? reinterpret_cast<const std::size_t*>(data_)[-1] : 0; }
    Value& operator[](std::size_t i) { return data_[i]; }
    const Value& operator[](std::size_t i) const { return data_[i]; }
    Value* begin() { return data_; }
    Value* end() { return data_ + size(); }
    const Value* begin() const { return data_; }
    const Value* end() const { return data_ + size(); }
    void reset();

private:
    Value* data_ = nullptr;
};

// --- large blocks ---------------------------------------------------------

// Memory for large arrays (a table's keys, result lists, indexes): mapped on
// its own and offered huge pages, so that a first touch faults in 2 MB at
// once rather than 4 KB; small requests come from the heap. Throws
// std::bad_alloc.
void* allocateLarge(std::size_t bytes);
void freeLarge(void* memory, std::size_t bytes);

template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocateLarge(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { freeLarge(p, n * sizeof(T)); }
    friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};

using KeyVector = std::vector<std::int64_t, LargeAllocator<std::int64_t>>;

// --- records --------------------------------------------------------------

class Statement;
class RowWriter;
class RowReader;

// One object's values. Managed: `graph` and `table` are set, links hold the
// target's key (an integer), lists an array of values or keys. Unmanaged:
// links hold the target's handle. Linking-objects slots stay null.
//
// A stored record is made when a handle asks for its key and lives as long
// as something holds it. Until it changes (or `Object::get` needs a value
// by reference) it holds no values: reads go to its table, which reads the
// file as of the instance's version.
struct Record : std::enable_shared_from_this<Record> {
    SchemaRef schema;
    Graph* graph = nullptr;
    Table* table = nullptr;
    std::int64_t key = 0;

private:
    // The values once made (see above).
    mutable ValueRow values_;

public:
    // Where this record's entry in the undo log of the open write transaction
    // is: at `undoSlot` while `undoWrite` is that transaction's number, so
    // finding it needs no lookup. The number is the low half of the
    // transaction's: the entry found is checked to be this record's.
    std::uint32_t undoWrite = 0;
    std::uint32_t undoSlot : 31 = 0;
    bool invalidated : 1 = false;

    Record() = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    // Every value (read from the file first, for a record that has none yet).
    ValueRow& values() {
        if (!values_.made()) make();
        return values_;
    }
    const ValueRow& values() const {
        if (!values_.made()) make();
        return values_;
    }
    // Replaces every value.
    void assign(const std::vector<Value>& values);
    void assign(std::vector<Value>&& values);
    void assign(ValueRow values) { values_ = std::move(values); }
    // One value, as `values()[index]` would give it, without making the others.
    Value value(std::size_t index) const;
    // The text of a text value without a copy (valid until the next read of
    // the table); nothing for any other value.
    std::optional<std::string_view> text(std::size_t index) const;
    // The record holds its values (else its table reads them).
    bool hasValues() const { return values_.made(); }
    // Lets go of values that are the file's, so the next read takes the file's.
    void dropValues() {
        if (table) values_.reset();
    }

private:
    void make() const;
};

// A new record, unmanaged until a graph adopts it. A stored record leaves
// its table's records alive as it goes, on whatever thread its last holder
// lets go of it.
std::shared_ptr<Record> makeRecord();

// Records alive by key: pages of slots by key, made as records come and
// freed as the last of theirs goes, so a record costs no allocation and no
// probe of its own. Keys are mostly dense and handles mostly made in runs.
class LiveRecords {
public:
    LiveRecords() = default;
    LiveRecords(LiveRecords&&) = default;
    LiveRecords& operator=(LiveRecords&&) = default;
    bool empty() const { return pages_ == 0; }
    Record* find(std::int64_t key) const;
    void put(std::int64_t key, Record* record);
    // Removes the key's entry when it is that record's.
    void erase(std::int64_t key, const Record* record);
    template <class F>
    void forEach(F&& f) const {
        auto each = [&](const Page* page) {
            if (page)
                for (Record* record : page->slots)
                    if (record) f(record);
        };
        for (auto& page : near_) each(page.get());
        for (auto& [index, page] : far_) each(page.get());
    }

private:
    static constexpr int kShift = 10;
    // Pages of keys below this many pages' worth are found by position (keys
    // are given out from 1 on), any others by a lookup.
    static constexpr std::int64_t kNearPages = std::int64_t{1} << 16;
    struct Page {
        Record* slots[std::size_t{1} << kShift] = {};
        std::size_t count = 0;
    };
    Page* page(std::int64_t index) const;
    std::unique_ptr<Page>& slotOf(std::int64_t index);
    std::vector<std::unique_ptr<Page>> near_;
    std::unordered_map<std::int64_t, std::unique_ptr<Page>> far_;
    std::size_t pages_ = 0;
    // A page emptied, kept for the next (handles made and let go of one at
    // a time would otherwise make and free a page each).
    std::unique_ptr<Page> spare_;
    mutable std::int64_t lastIndex_ = 0;
    mutable Page* last_ = nullptr;
};

// Equal values, property by property.
bool sameValues(const Record& record, const std::vector<Value>& values);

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

// A table's keys in ascending order (the natural order). Keys only grow as
// objects are added, so adding one is an append; a removed row leaves a hole
// that lookups and iteration skip, squeezed out once holes are as many as
// rows. 8 bytes a row: the only memory a stored object takes while nothing
// holds it.
class RowKeys {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::int64_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::int64_t*;
        using reference = const std::int64_t&;
        const_iterator(const RowKeys* keys, std::size_t at) : keys_(keys), at_(at) { skip(); }
        const std::int64_t& operator*() const { return keys_->keys_[at_]; }
        const_iterator& operator++() {
            ++at_;
            skip();
            return *this;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

    private:
        void skip() {
            while (at_ < keys_->keys_.size() && keys_->hole(at_)) ++at_;
        }
        const RowKeys* keys_;
        std::size_t at_;
    };

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, keys_.size()); }
    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    // Without holes the keys are the entries themselves, in order.
    bool dense() const { return live_ == keys_.size(); }
    const std::int64_t* data() const { return keys_.data(); }

    bool contains(std::int64_t key) const;
    // Adds a key; false when it is there.
    bool insert(std::int64_t key);
    // Removes a key; false when it is not there.
    bool erase(std::int64_t key);
    // The largest key; 0 when empty.
    std::int64_t lastKey() const;
    // Squeezes the holes out.
    void squeeze();
    // Every key anew (ascending, no duplicates).
    void assign(KeyVector keys);
    void reserve(std::size_t n) { keys_.reserve(n); }
    void append(std::int64_t key) {
        keys_.push_back(key);
        if (!holes_.empty() && holes_.size() * 64 < keys_.size()) holes_.push_back(0);
        ++live_;
    }

private:
    bool hole(std::size_t i) const { return !holes_.empty() && (holes_[i / 64] >> (i % 64) & 1); }
    // Position of the first entry (hole or row) whose key is not below `key`.
    std::size_t lowerBound(std::int64_t key) const;

    KeyVector keys_;
    std::vector<std::uint64_t> holes_;  // a bit per entry, made at the first hole
    std::size_t live_ = 0;
};

// Primary key text -> object key, open addressing with linear probing over
// one array (no allocation per key). A probe that meets the text's hash
// compares the text of that row.
class PrimaryKeyIndex {
public:
    PrimaryKeyIndex(const PrimaryKeyIndex&) = delete;
    PrimaryKeyIndex& operator=(const PrimaryKeyIndex&) = delete;
    PrimaryKeyIndex(const Table* table, int property) : table_(table), property_(property) {}

    std::size_t size() const { return size_; }
    void clear();
    void reserve(std::size_t count);
    std::optional<std::int64_t> find(std::string_view text) const;
    // Indexes the key under `text` unless the text is taken; the key indexed
    // under it is returned then.
    std::int64_t insert(std::string_view text, std::int64_t key);
    // Removes the entry of that key (when it is indexed under `text`).
    void erase(std::string_view text, std::int64_t key);

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::int64_t key = 0;
    };
    static std::uint64_t hashOf(std::string_view text);
    bool keyIs(std::int64_t key, std::string_view text) const;
    void grow();

    const Table* table_;
    int property_;
    std::vector<Slot, LargeAllocator<Slot>> slots_;
    std::size_t size_ = 0;
};

struct Table {
    SchemaRef schema;
    Graph* graph = nullptr;
    RowKeys keys;  // natural order
    std::int64_t nextKey = 1;
    // Where rows that no record holds the values of are read: the file as of
    // the instance's version. None for a graph without a file (every record
    // is kept then).
    RowReader* reader = nullptr;
    // Records whose values only memory has (those the open write changed):
    // while there are any, reading a row looks for its record first.
    std::size_t changed = 0;
    // Makes handles: the registered C++ type when it has this stored form.
    std::function<std::shared_ptr<Object>(Binding)> wrap;
    std::function<std::shared_ptr<Object>()> makeDefault;

    Table() = default;
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // The record of a row (the key must be one of the table's): the one
    // alive, so every handle of the row shares it, else a new one.
    std::shared_ptr<Record> record(std::int64_t key);
    // The record of the key while one is alive.
    std::shared_ptr<Record> liveRecord(std::int64_t key) const;
    // Takes in a record added to the rows (or back after a rollback).
    void adopt(const std::shared_ptr<Record>& record);
    // Lets go of a removed record.
    void release(const Record& record);
    // A record's last holder let go of it (any thread).
    void forget(const Record& record);
    // Every record alive.
    std::vector<std::shared_ptr<Record>> liveRecords() const;

    // Primary key text -> key. Made from the rows on first use (opening a
    // store does not need it) and kept up to date from then on.
    PrimaryKeyIndex& byPrimaryKey() const;
    bool hasPrimaryKeyIndex() const { return primaryKeys_ != nullptr; }
    // The next use makes the index again from the rows.
    void dropPrimaryKeyIndex() const { primaryKeys_.reset(); }
    // Observers of the class's changes, by name.
    std::vector<std::pair<std::string, std::shared_ptr<ClassObserver>>> observers;
    // The rows changed after graph version `journalFrom`, each with the
    // version its change made: a result set read from the rows' own values
    // takes in a few changes without reading every row again. Bounded; a
    // change not known row by row (a reload, a rollback) empties it.
    std::vector<std::pair<std::uint64_t, std::int64_t>> journal;
    std::uint64_t journalFrom = 0;

private:
    void lock() const {
        while (liveLock_.test_and_set(std::memory_order_acquire)) {}
    }
    void unlock() const { liveLock_.clear(std::memory_order_release); }

    // Records alive by key, not held: a record goes with its last holder, on
    // any thread, which is why the map is locked.
    LiveRecords live_;
    mutable std::atomic_flag liveLock_ = ATOMIC_FLAG_INIT;
    // Without a reader every record is kept here.
    std::unordered_map<std::int64_t, std::shared_ptr<Record>> kept_;
    mutable std::unique_ptr<PrimaryKeyIndex> primaryKeys_;
};

// One row of a table as queries, indexes and observers read it: from its
// record when the record has the only copy of its values, else from the
// table's reader. Texts are valid until the next read of the table.
class RowRef {
public:
    RowRef(const Table& table, std::int64_t key) : table_(&table), key_(key) {
        if (!table.reader || table.changed)
            if (auto r = table.liveRecord(key); r && (r->hasValues() || !table.reader)) {
                record_ = r.get();
                held_ = std::move(r);
            }
    }
    explicit RowRef(const Record& record) : table_(record.table), record_(&record), key_(record.key) {}

    std::int64_t key() const { return key_; }
    Value value(std::size_t index) const;
    std::optional<std::string_view> text(std::size_t index) const;

private:
    const Table* table_;
    const Record* record_ = nullptr;
    std::shared_ptr<const Record> held_;
    std::int64_t key_;
};

// The rows of a class as the file holds them at the instance's version,
// kept in a cache of bounded size. Rows read in key order are read a block
// of keys at a time (one statement per block), as is any row of a class the
// cache can hold whole; a lookup elsewhere in a larger class reads its row
// alone, kept among the last few such rows. A row read again soon (a sorted
// result's handles, a link followed twice) costs nothing.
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
        // By property: a block's list elements, one row's.
        std::vector<std::pair<std::size_t, std::unique_ptr<Statement>>> lists, list;
    };
    // The block of the key and the row in it (none: the file has no such row).
    const Block* find(std::int64_t key, std::size_t& row);
    Block& load(std::int64_t first);
    // Reads the row alone into the oldest of the rows read so.
    const Block* readOne(std::int64_t key, std::size_t& row);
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

// Text under which a primary key value is indexed.
std::string primaryKeyText(const Value& value);
// The zero value (or the declared default) of a property.
Value defaultValueFor(const Property& property);
// Checks and normalises a user value for a property (numbers widen to
// double; an integer 0/1 is not a Boolean). Throws std::invalid_argument.
Value checkedUserValue(const ObjectSchema& schema, const Property& property, Value value);

class Graph : public std::enable_shared_from_this<Graph> {
public:
    virtual ~Graph();

    Table* table(std::string_view className);
    const Table* table(std::string_view className) const;
    Table& addTable(SchemaRef schema);
    const std::vector<std::string>& classOrder() const { return order_; }

    std::shared_ptr<Record> lookup(std::string_view className, std::int64_t key) const;
    std::shared_ptr<Record> lookupPrimaryKey(std::string_view className, const Value& primaryKey) const;
    // A handle of the graph's record: the registered C++ type when its schema
    // has the stored form of the record's class, else a dynamic object.
    std::shared_ptr<Object> handle(const std::shared_ptr<Record>& record);

    // User-facing value of a stored one, and back.
    Value userValue(const Property& property, const Value& stored);
    // The positions in `stored` (the record's list of links at `index`) of
    // the links whose objects are there, as `userValue` keeps them: found
    // once per version of the graph for the last list asked about, so a
    // list read by index is read once, not once per index.
    const std::vector<std::uint32_t>& liveLinkPositions(const Record& record, int index, const Property& property,
                                                        const Value& stored);
    Value storedValue(const Property& property, const Value& user);

    // Changes that go through the graph (so transactions can record them).
    void setValue(Record& record, int index, Value stored);
    // Changes the stored list at `index` in place (one copy of it at most,
    // when it is shared with the undo log or the row cache).
    void editList(Record& record, int index, const std::function<void(Foundation::Array&)>& edit);
    // Inserts an unmanaged object and the unmanaged objects it links to.
    std::shared_ptr<Record> insert(const std::shared_ptr<Object>& object, UpdatePolicy policy);
    // A new unmanaged handle of the class with its defaults.
    std::shared_ptr<Object> makeUnmanaged(std::string_view className);
    void remove(const std::shared_ptr<Record>& record);

    // A stored object's primary key is fixed, except while a migration
    // builds the new form of the objects.
    virtual bool primaryKeysFixed() const { return false; }

    // Observers see each change of a record of their class; `reset` tells
    // those of every class (or one table's) that anything may have changed.
    void addObserver(Table& table, const std::string& name, std::shared_ptr<ClassObserver> observer);
    void resetObservers(Table* only = nullptr);

    // Bumped on every change; queries cache their result per version.
    std::uint64_t version() const { return version_; }
    // A change of any rows: every table's journal starts again.
    void bumpVersion();
    // A change of one row of a table.
    void bumpVersion(Table& table, std::int64_t key);

protected:
    // Hooks for transactions: called before any change, before a record
    // changes, after one is added, before one is removed.
    virtual void checkWritable();
    virtual void willModify(Record& record);
    virtual void didInsert(const std::shared_ptr<Record>& record);
    virtual void willRemove(const std::shared_ptr<Record>& record);

public:
    // Where a new object of the class takes its initial values from.
    std::vector<Value> defaultValues(const Table& table);

protected:
    // The table of an observed record (nullptr when nothing observes its class).
    Table* observedTable(const Record& record) { return observed_ == 0 ? nullptr : observedTableSlow(record); }
    Table* observedTableSlow(const Record& record);

    std::unordered_map<std::string, Table> tables_;
    std::size_t observed_ = 0;  // observers of every class
    std::vector<std::string> order_;
    std::uint64_t version_ = 0;

private:
    const Table* lastHandleTable_ = nullptr;
    struct LinkPositions {
        const Record* record = nullptr;
        int index = -1;
        std::uint64_t version = 0;
        Value stored;  // held: its array cannot be replaced by another at the same address
        std::vector<std::uint32_t> live;
    };
    LinkPositions linkPositions_;
};

// --- predicates -----------------------------------------------------------

struct PredicateNode;
using PredicateRef = std::shared_ptr<const PredicateNode>;
// Parses and binds a predicate to a class; throws InvalidPredicate.
PredicateRef compilePredicate(const Predicate& predicate, const Graph& graph, const ObjectSchema& schema);
bool evaluatePredicate(const PredicateNode& node, const RowRef& row, const Graph& graph);
// True when the predicate reads nothing but the row's own stored values.
bool readsOwnRowOnly(const PredicateNode& node);
// A key path resolved against a schema: property positions, following links.
struct KeyPath {
    std::vector<std::pair<SchemaRef, int>> steps;
};
KeyPath resolveKeyPath(const Graph& graph, const ObjectSchema& schema, const std::string& path);
Value valueAtKeyPath(const KeyPath& keyPath, const RowRef& row, const Graph& graph);
// Total order of stored values of one property kind (null first).
int compareValues(const Value& a, const Value& b);

// --- queries --------------------------------------------------------------

// The keys of a result set, in order: the query's own list, or the keys of a
// table without holes (every object of a class, unsorted) read in place.
class KeyView {
public:
    KeyView() = default;
    KeyView(const std::int64_t* first, std::size_t size) : first_(first), size_(size) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::int64_t operator[](std::size_t i) const { return first_[i]; }
    std::int64_t front() const { return first_[0]; }
    std::int64_t back() const { return first_[size_ - 1]; }
    const std::int64_t* begin() const { return first_; }
    const std::int64_t* end() const { return first_ + size_; }

private:
    const std::int64_t* first_ = nullptr;
    std::size_t size_ = 0;
};

struct Query {
    std::shared_ptr<Graph> graph;
    SchemaRef schema;
    // Linking objects: the objects whose link `backlinkProperty` points at this record.
    std::shared_ptr<Record> backlinkTarget;
    int backlinkProperty = -1;
    std::vector<PredicateRef> filters;
    std::vector<std::pair<KeyPath, bool>> sort;

    // Valid until the next change of the graph.
    KeyView evaluate() const;
    // The table the keys are of (nullptr when the graph has no such class).
    Table* table() const;

private:
    // Sorts the keys by one text property; false (the keys as they were)
    // when a value is not a text.
    bool sortByText(const Table& table, std::size_t index, bool ascending) const;
    // Brings the kept keys up to the graph's version from the table's
    // journal; false when the result must be read again.
    bool takeInChanges(const Table& table) const;
    mutable int ownRowsOnly_ = -1;  // unknown yet
    mutable std::uint64_t cachedVersion_ = UINT64_MAX;
    mutable KeyVector cache_;
    mutable Table* table_ = nullptr;
};

// --- notifications --------------------------------------------------------

class RealmCore;

// The rows one commit (or one reload) added, removed and changed in a class.
struct ClassChanges {
    std::vector<std::int64_t> inserted, removed, modified;
};
struct ChangeSet {
    std::unordered_map<std::string, ClassChanges> classes;
    // Rows were read again from the file: what changed is not known row by row.
    bool reloaded = false;
};

// The classes whose rows a result set reads (its own, those its filters and
// sort reach through links, a linking-objects target's).
std::vector<std::string> classesRead(const Query& query);

struct Notifier {
    std::shared_ptr<AnyResults> results;
    std::function<void(const AnyCollectionChange&)> block;
    std::shared_ptr<Foundation::DispatchQueue> queue;
    bool initialDelivered = false;
    bool dirty = false;
    bool dead = false;
    bool delivering = false;
    std::vector<std::int64_t> baseline;         // keys as last delivered
    std::unordered_set<std::int64_t> modified;  // keys changed since
    std::vector<std::string> reads;             // classes whose changes can change the result
    // Every object of a class, unsorted: the result is the keys in ascending
    // order, so a change follows from the rows added and removed, without
    // reading the whole result again. Since the baseline, `inserted` were
    // added and `removed` (all in the baseline) went; `rebuild` when that is
    // not known row by row.
    bool wholeClass = false;
    bool rebuild = false;
    std::unordered_set<std::int64_t> inserted, removed;

    std::vector<std::int64_t> currentKeys() const;
    void deliverInitial();
    // Delivers the change since the baseline, when there is one.
    void deliverUpdate();
    void deliverError(const Foundation::Error& error);
    // Takes in a commit's changes: reported at the next delivery, or (for a
    // commit that skips this observer) made part of the baseline unreported.
    void record(const ChangeSet& changes, bool skipped);
    // The change since the baseline; the baseline then becomes the current keys.
    void takeChange(AnyCollectionChange& change);
};

// --- the store instance -----------------------------------------------------

// One SQLite connection of a store instance, with the statements prepared on it.
struct Connection {
    sqlite3* db = nullptr;
    // Statements of commits, prepared once: preparing them again for each
    // commit cost more than a small commit's own writing. By schema (held,
    // so its address is never another's); dropped after a failed commit.
    struct CachedWriter {
        SchemaRef schema;
        std::unique_ptr<RowWriter> writer;
    };
    std::unordered_map<const ObjectSchema*, CachedWriter> writers;
    std::unique_ptr<Statement> nextKeyStatement, readNextKeyStatement;
    // Starting a read, the connection's data version, and its transactions.
    std::unique_ptr<Statement> touch, dataVersion, begin, beginImmediate, commit;
    // Runs a statement prepared once (`sql` is the same for each `cached`).
    void run(std::unique_ptr<Statement>& cached, const char* sql);

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();
};

class RealmCore : public Graph {
public:
    static std::shared_ptr<RealmCore> open(const Configuration& configuration);
    ~RealmCore() override;

    const Configuration& configuration() const { return configuration_; }
    const Schema& schema() const { return schema_; }
    SchemaRef objectSchema(std::string_view className) const;
    const std::string& path() const { return path_; }
    // Opened for reading only: the file or its folder cannot be written.
    bool readOnly() const { return readOnly_; }

    void beginWrite();
    void commitWrite(const std::vector<NotificationTokenRef>& skip);
    void cancelWrite();
    // See Realm::changeMark, changedSince, fileValue and setFileValue.
    std::optional<std::int64_t> changeMark() const;
    std::optional<std::vector<std::int64_t>> changedSince(const std::string& className, std::int64_t mark);
    std::optional<std::string> fileValue(const std::string& key);
    void setFileValue(const std::string& key, std::string value);
    bool inWriteTransaction() const { return inWrite_; }

    bool refresh();
    bool primaryKeysFixed() const override { return true; }

    void addNotifier(const std::shared_ptr<Notifier>& notifier);
    void scheduleDelivery(const std::shared_ptr<Foundation::DispatchQueue>& queue);
    void deliverPending();

    // An instance on the thread of the main run loop refreshes from it when
    // another connection commits: told by the instances of this process,
    // and (outside the test executor, which polls no descriptor) by writes
    // to the file's log, seen through the process's one inotify instance;
    // where inotify cannot be had, its data version is checked every second.
    // Its version would otherwise hold back every later
    // commit's checkpoint for as long as it stays idle.
    void watchForCommits();
    void refreshFromRunLoop();

protected:
    void checkWritable() override;
    void willModify(Record& record) override;
    void didInsert(const std::shared_ptr<Record>& record) override;
    void willRemove(const std::shared_ptr<Record>& record) override;

private:
    struct Undo {
        std::shared_ptr<Record> record;
        bool inserted = false;
        bool removed = false;
        // Values before the first change; most entries (additions) have none.
        std::unique_ptr<std::vector<Value>> oldValues;
    };

    RealmCore() = default;
    std::unique_ptr<Connection> connect();
    // After a failed open: the connections close without folding the log
    // into the file.
    void leaveFileAsFound();
    void openFile();
    void prepareSchema();
    void migrate(const Schema& target);
    void loadAll();
    // The instance's version: a read transaction on `reader_`, held until the
    // next refresh or commit, so that rows read later are those of the
    // version the instance loaded. The checker's data version is taken on
    // both sides of its start: equal, nothing was committed in between.
    void beginSnapshot(Connection& connection);
    std::int64_t checkerVersion();
    static std::int64_t dataVersion(Connection& connection);
    // Another connection may have committed since the instance's version.
    bool fileMayHaveChanged();
    // Takes in what differs between the file as `from` and as `to` read it
    // (no `from`: every row kept counts as changed, and `to` is the
    // reader); `own`: keys this instance's commit changed (not reported again).
    void reloadFrom(Connection* from, Connection& to, const ChangeSet* own = nullptr);
    // After a reload that read the changed rows alone, once the reader holds
    // the version it took in: what observers and primary keys still lack of
    // those rows (their values as they are now). `abandon`: the reader did
    // not get there; they start again from the rows.
    void settleReload(bool abandon = false);
    // The file's log of changed rows has every class's triggers (made when
    // missing, on a store that can be written).
    void ensureChangeLog();
    Connection& spare();
    // The instance takes the file's newest version: on the spare, compared
    // with the reader's version when another connection committed since
    // (`own`: changes of the last commit that the reader does not keep,
    // not reported again); the reader then begins it too. The log is
    // checkpointed in between when due.
    void advance(const ChangeSet* own);
    static int logWritten(void* core, sqlite3* db, const char* name, int frames);
    void writeChanges(Connection& connection);
    void rollbackMemory();
    void endWrite();
    void writeFileValues(Connection& connection);
    void deliverPendingOn(const std::shared_ptr<Foundation::DispatchQueue>& queue);
    bool deliverableHere(const Notifier& notifier) const;
    void markChanged(const ChangeSet& changes, const std::vector<NotificationTokenRef>& skip);
    void requireThread() const;
    Undo& undoFor(const std::shared_ptr<Record>& record);
    Undo* existingUndo(const Record& record) {
        return record.undoWrite == static_cast<std::uint32_t>(writeNumber_) && record.undoSlot < undo_.size() &&
                       undo_[record.undoSlot].record.get() == &record
                   ? &undo_[record.undoSlot]
                   : nullptr;
    }

    Configuration configuration_;
    std::string path_;
    Schema schema_;
    std::thread::id thread_;
    bool readOnly_ = false;
    bool immutable_ = false;  // read-only without a log: opened with immutable=1

    // Three connections: `reader_` holds the instance's version (and is the
    // only one before the first refresh or write); `spare_` writes, or reads
    // the file's newest version at a refresh (trading places with the reader
    // then); `checker_` only tells whether anything was committed since.
    std::unique_ptr<Connection> reader_, spare_, checker_;
    std::unique_ptr<Statement> checkerStatement_;
    // The checker's data version at the instance's version (unknown: the
    // next refresh compares the file whole).
    std::int64_t checkerBaseline_ = 0;
    bool baselineKnown_ = false;
    // The spare's own data version at the instance's version with its
    // commits since (its commits leave it as it is): unknown after the
    // spare and the reader traded places.
    std::int64_t writerVersion_ = 0;
    bool writerVersionKnown_ = false;
    // The newest number of the file's log of changed rows at the reader's
    // version (or before it: a few rows more are compared then), when the
    // log is known to cover every change since.
    std::int64_t logSeq_ = 0;
    bool logKnown_ = false;
    // Values the open write sets in the file's meta table (Realm::setFileValue).
    std::map<std::string, std::string> pendingFileValues_;
    // Rows of the last reload read by key that observers and the primary
    // key index take in once the reader has their version.
    std::vector<std::pair<Table*, std::vector<std::int64_t>>> settling_;
    // Pages in the log after the last commit: our connections checkpoint it
    // themselves (see advance), from this size on.
    static constexpr int kCheckpointPages = 1000;
    int logPages_ = 0;
    std::uint64_t pageSize_ = 4096;
    // The log's file has grown past a checkpoint's worth (by any
    // connection's commits; it keeps its size when the log starts over).
    bool logIsLong() const;
    // Rows committed since the reader's version that are kept in memory
    // (see RowReader::update) before the reader moves on.
    static constexpr std::size_t kCommittedRows = 2048;
    RowCache rows_;

    bool inWrite_ = false;
    // Undo log of the open write transaction, in the order of first change
    // (a deque: growing it moves no entry).
    std::deque<Undo> undo_;
    std::uint64_t writeNumber_ = 0;
    std::unordered_map<std::string, std::int64_t> nextKeysAtBegin_;

    Foundation::WeakList<Notifier> notifiers_;
    std::vector<std::shared_ptr<Foundation::DispatchQueue>> scheduled_;

    // Tells the other instances of this process that watch the file.
    void tellWatchersOfCommit();
    void stopWatching();
    bool watching_ = false;
    // Each class's next key as the file holds it (read at the first commit
    // that adds to the class; it only grows, so one a little old costs at
    // most a write), and the blocks of keys the open commit reserves.
    static constexpr std::int64_t kKeysReservedAhead = 1024;
    std::unordered_map<std::string, std::int64_t> storedNextKeys_;
    std::vector<std::pair<std::string, std::int64_t>> reservedInCommit_;
};

// Throws RealmError with the code and text.
[[noreturn]] void fail(ErrorCode code, const std::string& description);

}  // namespace ObjectStore::detail
