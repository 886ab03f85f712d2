#pragma once
// Internal: a record's values and the records of a store instance's objects,
// and memory for large arrays. Not for use outside Platform/ObjectStore;
// included through detail/Core.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

}  // namespace ObjectStore::detail
