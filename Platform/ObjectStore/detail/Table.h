#pragma once
// Internal: a class's rows in memory: their keys, the primary-key index, the
// table, and one row as queries read it. Not for use outside
// Platform/ObjectStore; included through detail/Core.h.

#include <atomic>
#include <cstddef>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "Platform/ObjectStore/detail/Records.h"

namespace ObjectStore::detail {

class RowReader;

// A table's keys in ascending order (the natural order). Keys only grow as
// objects are added, so adding one is an append; a removed row leaves a hole
// that lookups and iteration skip, squeezed out once holes are as many as
// rows. 8 bytes a row: the only memory a stored object takes while nothing
// holds it. A large table's keys are read on first need (`defer`): until
// then they are the rows of the reader's version, a lookup asks the file for
// the one key, and any change reads them all first.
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

    const_iterator begin() const {
        need();
        return const_iterator(this, 0);
    }
    const_iterator end() const {
        need();
        return const_iterator(this, keys_.size());
    }
    std::size_t size() const {
        need();
        return live_;
    }
    bool empty() const;
    // Without holes the keys are the entries themselves, in order.
    bool dense() const {
        need();
        return live_ == keys_.size();
    }
    const std::int64_t* data() const {
        need();
        return keys_.data();
    }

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
    // The keys are the rows `source` reads, read when first needed.
    void defer(RowReader& source);
    // The keys are in memory (not deferred).
    bool loaded() const { return source_ == nullptr; }
    void append(std::int64_t key) {
        need();
        keys_.push_back(key);
        if (!holes_.empty() && holes_.size() * 64 < keys_.size()) holes_.push_back(0);
        ++live_;
    }

private:
    bool hole(std::size_t i) const { return !holes_.empty() && (holes_[i / 64] >> (i % 64) & 1); }
    // Position of the first entry (hole or row) whose key is not below `key`.
    std::size_t lowerBound(std::int64_t key) const;
    void need() const {
        if (source_) load();
    }
    void load() const;

    // Read on first need, hence mutable.
    mutable KeyVector keys_;
    mutable std::vector<std::uint64_t> holes_;  // a bit per entry, made at the first hole
    mutable std::size_t live_ = 0;
    mutable RowReader* source_ = nullptr;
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
    // Run before a write commits, with the keys it added (Realm::setAddedObjectsHook), by name.
    std::vector<std::pair<std::string, std::function<void(const std::vector<std::int64_t>&)>>> addedHooks;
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

}  // namespace ObjectStore::detail
