// Records, the columns rows are read into, reading rows from the file a
// block at a time, and the primary-key index.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/FileFormat.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore::detail {

// --- records ----------------------------------------------------------------------

ValueRow::ValueRow(std::size_t size) {
    if (!size) return;
    void* block = allocateSmall(sizeof(std::size_t) + size * sizeof(Value));
    *static_cast<std::size_t*>(block) = size;
    data_ = reinterpret_cast<Value*>(static_cast<std::size_t*>(block) + 1);
    std::uninitialized_default_construct_n(data_, size);
}

void ValueRow::reset() {
    if (!data_) return;
    const std::size_t n = size();
    std::destroy_n(data_, n);
    freeSmall(reinterpret_cast<std::size_t*>(data_) - 1, sizeof(std::size_t) + n * sizeof(Value));
    data_ = nullptr;
}

namespace {
// Small blocks, and a record's going told to its table.
template <class T>
struct RecordAllocator : SmallAllocator<T> {
    using value_type = T;
    RecordAllocator() = default;
    template <class U>
    RecordAllocator(const RecordAllocator<U>&) {}
    template <class U>
    struct rebind {
        using other = RecordAllocator<U>;
    };
    template <class U>
    void destroy(U* p) {
        if constexpr (std::is_same_v<U, Record>)
            if (Table* table = p->table) table->forget(*p);
        p->~U();
    }
};
}  // namespace

std::shared_ptr<Record> makeRecord() { return std::allocate_shared<Record>(RecordAllocator<Record>()); }

void Record::make() const {
    if (table && table->reader)
        values_ = table->reader->row(key);
    else
        values_ = ValueRow(schema->properties.size());
}

void Record::assign(const std::vector<Value>& values) {
    ValueRow row(values.size());
    std::copy(values.begin(), values.end(), row.begin());
    values_ = std::move(row);
}

void Record::assign(std::vector<Value>&& values) {
    ValueRow row(values.size());
    std::move(values.begin(), values.end(), row.begin());
    values_ = std::move(row);
}

Value Record::value(std::size_t index) const {
    if (values_.made()) return values_[index];
    if (table && table->reader) return table->reader->value(key, index);
    return {};
}

std::optional<std::string_view> Record::text(std::size_t index) const {
    if (!values_.made()) {
        if (table && table->reader) return table->reader->text(key, index);
        return std::nullopt;
    }
    if (auto* s = values_[index].stringOrNull()) return std::string_view(*s);
    return std::nullopt;
}

bool sameValues(const Record& record, const std::vector<Value>& values) {
    if (record.hasValues())
        return std::equal(record.values().begin(), record.values().end(), values.begin(), values.end());
    if (values.size() != record.schema->properties.size()) return false;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (record.value(i) != values[i]) return false;
    return true;
}

Value RowRef::value(std::size_t index) const {
    if (record_) return record_->value(index);
    return table_->reader ? table_->reader->value(key_, index) : Value();
}

std::optional<std::string_view> RowRef::text(std::size_t index) const {
    if (record_) return record_->text(index);
    return table_->reader ? table_->reader->text(key_, index) : std::nullopt;
}

// --- columns ------------------------------------------------------------------------

namespace {
constexpr std::uint64_t kNoText = UINT64_MAX;
constexpr std::uint32_t kNoNarrowText = UINT32_MAX;
// The largest text area narrow positions can address (below their none).
constexpr std::size_t kNarrowArea = kNoNarrowText;

// A text's length before its bytes: 7 bits a byte, low bits first, so a
// length below 128 takes one byte.
constexpr std::size_t kMaxLengthBytes = 5;

std::size_t putLength(char* at, std::uint32_t n) {
    std::size_t i = 0;
    for (; n >= 0x80; n >>= 7) at[i++] = static_cast<char>((n & 0x7f) | 0x80);
    at[i++] = static_cast<char>(n);
    return i;
}

// The kind of column a property is read into (as the file stores it).
int kindOf(const Property& p) {
    enum { None, Int, Bool, Real, Date, Text, Data, List };
    if (!p.isStored()) return None;
    if (p.isArray) return List;
    switch (p.type) {
        case PropertyType::Int:
        case PropertyType::Object:
            return Int;
        case PropertyType::Bool:
            return Bool;
        case PropertyType::Float:
        case PropertyType::Double:
            return Real;
        case PropertyType::Date:
            return Date;
        case PropertyType::String:
            return Text;
        case PropertyType::Data:
            return Data;
        default:
            return None;
    }
}

std::size_t cellBytes(int kind, bool wideText) {
    switch (kind) {
        case 1:  // Int
        case 3:  // Real
        case 4:  // Date
            return 8;
        case 5:  // Text
        case 6:  // Data
            return wideText ? 8 : 4;
        case 2:  // Bool
            return 1;
        default:
            return 0;
    }
}

std::size_t words(std::size_t bytes) { return (bytes + 7) / 8; }
}  // namespace

ColumnSet::ColumnSet(SchemaRef schema, std::size_t capacity) : schema_(std::move(schema)), capacity_(capacity) {
    columns_.resize(schema_->properties.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        Column& c = columns_[i];
        c.kind = static_cast<Kind>(kindOf(schema_->properties[i]));
        if (std::size_t n = words(cellBytes(kindOf(schema_->properties[i]), false) * capacity))
            c.cells = std::make_unique_for_overwrite<std::uint64_t[]>(n);  // each row writes its own
        if (c.kind == Kind::List) c.lists.resize(capacity, Value(Foundation::Array{}));
    }
}

ColumnSet::~ColumnSet() { freeLarge(text_, textCapacity_); }

void ColumnSet::clear() {
    size_ = 0;
    textUsed_ = 0;
    lastTextRow_ = SIZE_MAX;
    for (Column& c : columns_) {
        if (c.anyNull) std::memset(c.nulls.get(), 0, capacity_);
        c.anyNull = false;
        for (Value& v : c.lists)
            if (!v.isArray() || !v.asArray().empty()) v = Value(Foundation::Array{});
    }
}

std::size_t ColumnSet::bytes() const {
    std::size_t n = textCapacity_ + sizeof(*this);
    for (const Column& c : columns_) {
        n += words(cellBytes(static_cast<int>(c.kind), wideOffsets_) * capacity_) * 8;
        if (c.nulls) n += capacity_;
        for (const Value& v : c.lists)
            if (auto* a = v.arrayOrNull()) n += sizeof(Value) * (1 + a->size());
    }
    return n;
}

void ColumnSet::growText(std::size_t bytes) {
    std::size_t capacity = std::max<std::size_t>(textCapacity_ * 2, 1024);
    while (capacity - textUsed_ < bytes) capacity *= 2;
    if (!wideOffsets_ && capacity > kNarrowArea) widenOffsets();
    char* grown = static_cast<char*>(allocateLarge(capacity));
    if (textUsed_) std::memcpy(grown, text_, textUsed_);
    freeLarge(text_, textCapacity_);
    text_ = grown;
    textCapacity_ = capacity;
}

void ColumnSet::shrink() {
    if (textCapacity_ - textUsed_ < 1024 + textUsed_) return;
    char* exact = textUsed_ ? static_cast<char*>(allocateLarge(textUsed_)) : nullptr;
    if (textUsed_) std::memcpy(exact, text_, textUsed_);
    freeLarge(text_, textCapacity_);
    text_ = exact;
    textCapacity_ = textUsed_;
}

void ColumnSet::widenOffsets() {
    for (Column& c : columns_) {
        if (c.kind != Kind::Text && c.kind != Kind::Data) continue;
        auto wide = std::make_unique_for_overwrite<std::uint64_t[]>(capacity_);
        for (std::size_t row = 0; row < size_; ++row) wide[row] = offsetAt(c, row);
        c.cells = std::move(wide);
    }
    wideOffsets_ = true;
}

std::uint64_t ColumnSet::offsetAt(const Column& column, std::size_t row) const {
    if (wideOffsets_) return column.cells[row];
    const std::uint32_t offset = reinterpret_cast<const std::uint32_t*>(column.cells.get())[row];
    return offset == kNoNarrowText ? kNoText : offset;
}

void ColumnSet::setOffset(Column& column, std::size_t row, std::uint64_t offset) {
    if (wideOffsets_)
        column.cells[row] = offset;
    else
        reinterpret_cast<std::uint32_t*>(column.cells.get())[row] =
            offset == kNoText ? kNoNarrowText : static_cast<std::uint32_t>(offset);
}

void ColumnSet::setNull(Column& column, std::size_t row) {
    if (!column.nulls) column.nulls = std::make_unique<std::uint8_t[]>(capacity_);
    column.nulls[row] = 1;
    column.anyNull = true;
}

void ColumnSet::append(const Statement& st, const std::vector<int>& columnOf) {
    if (size_ == capacity_) throw std::logic_error("A column set is full.");
    const std::size_t row = size_++;
    lastTextRow_ = row;
    lastTextStart_ = textUsed_;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        Column& c = columns_[i];
        if (c.kind == Kind::None || c.kind == Kind::List) continue;
        const int col = columnOf[i];
        if (c.nulls) c.nulls[row] = 0;
        // A value's type is asked for only where its value could be a
        // null's: a zero, or no text (reading a value never makes it null).
        auto isNull = [&] { return col < 0 || st.type(col) == SQLITE_NULL; };
        auto none = [&] {
            if (c.kind == Kind::Text || c.kind == Kind::Data) setOffset(c, row, kNoText);
            setNull(c, row);
        };
        switch (c.kind) {
            case Kind::Int:
            case Kind::Bool: {
                const std::int64_t v = col < 0 ? 0 : st.integer(col);
                if (v == 0 && isNull()) {
                    none();
                    continue;
                }
                if (c.kind == Kind::Int)
                    reinterpret_cast<std::int64_t*>(c.cells.get())[row] = v;
                else
                    reinterpret_cast<std::uint8_t*>(c.cells.get())[row] = v != 0;
                break;
            }
            case Kind::Real:
            case Kind::Date: {
                const double v = col < 0 ? 0.0 : st.real(col);
                if (v == 0.0 && isNull()) {
                    none();
                    continue;
                }
                reinterpret_cast<double*>(c.cells.get())[row] = v;
                break;
            }
            case Kind::Text:
            case Kind::Data: {
                // The same calls the value reader makes: text as UTF-8, data as bytes.
                const void* p = col < 0                ? nullptr
                                : c.kind == Kind::Text ? static_cast<const void*>(st.textData(col))
                                                       : st.blob(col);
                if (!p && isNull()) {
                    none();
                    continue;
                }
                const auto n = static_cast<std::uint32_t>(st.bytes(col));
                if (textCapacity_ - textUsed_ < n + kMaxLengthBytes) growText(n + kMaxLengthBytes);
                const std::size_t head = putLength(text_ + textUsed_, n);
                if (n && p) std::memcpy(text_ + textUsed_ + head, p, n);
                setOffset(c, row, textUsed_);
                textUsed_ += head + n;
                break;
            }
            default:
                break;
        }
    }
}

void ColumnSet::set(std::size_t row, const ValueRow& values) {
    // The row's old texts are the last ones written: their room is reused.
    if (row == lastTextRow_ && values.size() >= columns_.size()) textUsed_ = lastTextStart_;
    lastTextRow_ = row;
    lastTextStart_ = textUsed_;
    for (std::size_t i = 0; i < columns_.size() && i < values.size(); ++i) {
        Column& c = columns_[i];
        const Property& p = schema_->properties[i];
        const Value& v = values[i];
        if (c.kind == Kind::None) continue;
        if (c.kind == Kind::List) {
            // As a read gives it: no none among links.
            Foundation::Array kept;
            if (auto* a = v.arrayOrNull())
                for (auto& e : *a)
                    if (!(p.type == PropertyType::Object && e.isNull())) kept.push_back(e);
            c.lists[row] = std::move(kept);
            continue;
        }
        if (c.nulls) c.nulls[row] = 0;
        if (v.isNull()) {
            if (c.kind == Kind::Text || c.kind == Kind::Data) setOffset(c, row, kNoText);
            setNull(c, row);
            continue;
        }
        // What the file keeps for each value (see bindValue).
        switch (c.kind) {
            case Kind::Int:
                reinterpret_cast<std::int64_t*>(c.cells.get())[row] = v.integerValue().value_or(0);
                break;
            case Kind::Bool:
                reinterpret_cast<std::uint8_t*>(c.cells.get())[row] = v.isBool() && v.asBool();
                break;
            case Kind::Real:
                reinterpret_cast<double*>(c.cells.get())[row] = v.numberValue().value_or(0.0);
                break;
            case Kind::Date:
                reinterpret_cast<double*>(c.cells.get())[row] = v.isDate() ? v.asDate().secondsSince1970 : 0.0;
                break;
            case Kind::Text:
            case Kind::Data: {
                std::string_view bytes;
                if (c.kind == Kind::Text && v.isString())
                    bytes = v.asString();
                else if (c.kind == Kind::Data && v.isData())
                    bytes = std::string_view(reinterpret_cast<const char*>(v.asData().data()), v.asData().size());
                const auto n = static_cast<std::uint32_t>(bytes.size());
                if (textCapacity_ - textUsed_ < n + kMaxLengthBytes) growText(n + kMaxLengthBytes);
                const std::size_t head = putLength(text_ + textUsed_, n);
                if (n) std::memcpy(text_ + textUsed_ + head, bytes.data(), n);
                setOffset(c, row, textUsed_);
                textUsed_ += head + n;
                break;
            }
            default:
                break;
        }
    }
}

void ColumnSet::appendListValue(std::size_t row, std::size_t property, Value value) {
    columns_[property].lists[row].mutableArray().push_back(std::move(value));
}

std::string_view ColumnSet::bytesAt(std::uint64_t offset) const {
    const auto* at = reinterpret_cast<const unsigned char*>(text_ + offset);
    std::size_t n = *at & 0x7f;
    for (unsigned shift = 7; *at++ & 0x80; shift += 7) n |= std::size_t{*at & 0x7fu} << shift;
    return {reinterpret_cast<const char*>(at), n};
}

Value ColumnSet::value(std::size_t row, std::size_t property) const {
    const Column& c = columns_[property];
    const Property& p = schema_->properties[property];
    if (c.kind == Kind::List) return c.lists[row];
    if (!p.isStored()) return {};
    if (c.kind == Kind::None || (c.anyNull && c.nulls[row])) return p.isNullable() ? Value() : defaultValueFor(p);
    switch (c.kind) {
        case Kind::Int:
            return reinterpret_cast<const std::int64_t*>(c.cells.get())[row];
        case Kind::Bool:
            return reinterpret_cast<const std::uint8_t*>(c.cells.get())[row] != 0;
        case Kind::Real:
            return reinterpret_cast<const double*>(c.cells.get())[row];
        case Kind::Date:
            return Foundation::Date{reinterpret_cast<const double*>(c.cells.get())[row]};
        case Kind::Text:
            return std::string(bytesAt(offsetAt(c, row)));
        case Kind::Data: {
            auto bytes = bytesAt(offsetAt(c, row));
            auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
            return Foundation::Data(b, b + bytes.size());
        }
        default:
            return {};
    }
}

std::optional<std::string_view> ColumnSet::text(std::size_t row, std::size_t property) const {
    const Column& c = columns_[property];
    if (c.kind != Kind::Text) return std::nullopt;
    const std::uint64_t offset = offsetAt(c, row);
    if (offset == kNoText) {
        // A none the property cannot hold reads as its default.
        const Property& p = schema_->properties[property];
        if (p.isNullable()) return std::nullopt;
        if (auto* s = p.defaultValue.stringOrNull()) return std::string_view(*s);
        return p.defaultValue.isNull() ? std::optional<std::string_view>(std::string_view()) : std::nullopt;
    }
    return bytesAt(offset);
}

// --- primary-key index ------------------------------------------------------------

std::uint64_t PrimaryKeyIndex::hashOf(std::string_view text) {
    // Never 0, which marks a free slot.
    return std::hash<std::string_view>()(text) | 1;
}

bool PrimaryKeyIndex::keyIs(std::int64_t key, std::string_view text) const {
    const auto index = static_cast<std::size_t>(property_);
    const RowRef row(*table_, key);
    if (auto t = row.text(index)) return *t == text;
    return primaryKeyText(row.value(index)) == text;
}

void PrimaryKeyIndex::clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
}

void PrimaryKeyIndex::reserve(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity * 3 / 4 < count) capacity *= 2;
    if (capacity <= slots_.size()) return;
    std::vector<Slot, LargeAllocator<Slot>> old(capacity);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
        if (!s.hash) continue;
        std::size_t i = s.hash & mask;
        while (slots_[i].hash) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

void PrimaryKeyIndex::grow() { reserve(std::max<std::size_t>(size_ + 1, slots_.size())); }

std::optional<std::int64_t> PrimaryKeyIndex::find(std::string_view text) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t h = hashOf(text);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask; slots_[i].hash; i = (i + 1) & mask)
        if (slots_[i].hash == h && keyIs(slots_[i].key, text)) return slots_[i].key;
    return std::nullopt;
}

std::int64_t PrimaryKeyIndex::insert(std::string_view text, std::int64_t key) {
    if ((size_ + 1) > slots_.size() * 3 / 4) grow();
    const std::uint64_t h = hashOf(text);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (; slots_[i].hash; i = (i + 1) & mask)
        if (slots_[i].hash == h && keyIs(slots_[i].key, text)) return slots_[i].key;
    slots_[i] = {h, key};
    ++size_;
    return key;
}

void PrimaryKeyIndex::erase(std::string_view text, std::int64_t key) {
    if (slots_.empty()) return;
    const std::uint64_t h = hashOf(text);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
        if (!slots_[i].hash) return;
        if (slots_[i].hash == h && slots_[i].key == key) break;
    }
    // Backward shift: later entries of the run move up, so probes never
    // meet a gap before their own slot.
    std::size_t gap = i;
    for (std::size_t j = (gap + 1) & mask; slots_[j].hash; j = (j + 1) & mask) {
        const std::size_t home = slots_[j].hash & mask;
        // Moves when its home is not cyclically within (gap, j].
        if (((j - home) & mask) >= ((j - gap) & mask)) {
            slots_[gap] = slots_[j];
            gap = j;
        }
    }
    slots_[gap] = Slot{};
    --size_;
}

// --- reading rows from the file -----------------------------------------------------

// The rows of one block: keys [first, first + kBlockKeys) as the file has
// them, in key order. Blocks are linked from newest to oldest use.
struct RowReader::Block {
    Block(SchemaRef schema, std::int64_t keys) : columns(std::move(schema), static_cast<std::size_t>(keys)) {
        this->keys.reserve(static_cast<std::size_t>(keys));
    }
    RowReader* owner = nullptr;
    std::int64_t first = 0;
    std::vector<std::int64_t> keys;
    ColumnSet columns;
    std::size_t bytes = 0;
    Block* newer = nullptr;
    Block* older = nullptr;

    // The row of a key; false when the block has none.
    bool rowOf(std::int64_t key, std::size_t& row) const {
        // Keys without gaps sit at their offset from the first.
        const auto at = static_cast<std::size_t>(key - first);
        if (at < keys.size() && keys[at] == key) {
            row = at;
            return true;
        }
        auto it = std::lower_bound(keys.begin(), keys.end(), key);
        if (it == keys.end() || *it != key) return false;
        row = static_cast<std::size_t>(it - keys.begin());
        return true;
    }
};

RowReader::RowReader(RowCache& cache, SchemaRef schema)
    : cache_(cache), schema_(std::move(schema)), blocks_(cache.blockKeys()) {}

RowReader::Block* RowReader::BlockIndex::find(std::int64_t first) const {
    const std::int64_t index = first / blockKeys_;
    if (index >= 0 && index < kNear)
        return static_cast<std::size_t>(index) < near_.size() ? near_[static_cast<std::size_t>(index)] : nullptr;
    auto it = far_.find(first);
    return it == far_.end() ? nullptr : it->second;
}

void RowReader::BlockIndex::put(std::int64_t first, Block* block) {
    const std::int64_t index = first / blockKeys_;
    if (index < 0 || index >= kNear) {
        far_[first] = block;
        return;
    }
    if (static_cast<std::size_t>(index) >= near_.size()) near_.resize(static_cast<std::size_t>(index) + 1);
    near_[static_cast<std::size_t>(index)] = block;
}

void RowReader::BlockIndex::erase(std::int64_t first) {
    const std::int64_t index = first / blockKeys_;
    if (index < 0 || index >= kNear)
        far_.erase(first);
    else if (static_cast<std::size_t>(index) < near_.size())
        near_[static_cast<std::size_t>(index)] = nullptr;
}

RowReader::~RowReader() {
    forget();
    cache_.dropSpare(*this);
}

void RowReader::dropStatements() {
    for (Statements& s : statements_) s = Statements{};
}

namespace {
// Marks a one-row block that holds no row's read.
constexpr std::int64_t kNoKey = INT64_MIN;
}  // namespace

void RowReader::forget() {
    blocks_.forEach([&](Block* block) { cache_.giveBack(block); });
    blocks_.clear();
    last_ = nullptr;
    for (auto& single : singles_) {
        single->first = kNoKey;
        single->keys.clear();
    }
    lastSingle_ = nullptr;
}

void RowReader::forget(std::int64_t key) {
    for (auto& single : singles_)
        if (single->first == key) {
            single->first = kNoKey;
            single->keys.clear();
            if (lastSingle_ == single.get()) lastSingle_ = nullptr;
        }
    const std::int64_t first = cache_.blockStart(key);
    Block* block = blocks_.find(first);
    if (!block) return;
    if (last_ == block) last_ = nullptr;
    cache_.giveBack(block);
    blocks_.erase(first);
}

std::string RowReader::rowQuery(const std::string& where) {
    // The same columns, in the same order, as a whole read of the class.
    std::string sql = "SELECT _key";
    columnOf_.assign(schema_->properties.size(), -1);
    int column = 1;
    for (std::size_t i = 0; i < schema_->properties.size(); ++i) {
        const Property& p = schema_->properties[i];
        if (!p.isStored() || p.isArray) continue;
        sql += ", " + quoted(p.name);
        columnOf_[i] = column++;
    }
    return sql + " FROM " + quoted("class_" + schema_->className) + where + " ORDER BY _key";
}

RowReader::Statements& RowReader::prepared() {
    sqlite3* db = cache_.connection();
    for (Statements& s : statements_)
        if (s.db == db) return s;
    // A connection not seen yet takes the place of the one used longest ago.
    Statements& s = statements_[nextStatements_];
    nextStatements_ = (nextStatements_ + 1) % std::size(statements_);
    s = Statements{};
    s.rows = std::make_unique<Statement>(db, rowQuery(" WHERE _key >= ? AND _key < ?"));
    s.row = std::make_unique<Statement>(db, rowQuery(" WHERE _key = ?"));
    for (std::size_t i = 0; i < schema_->properties.size(); ++i) {
        const Property& p = schema_->properties[i];
        if (!p.isStored() || !p.isArray) continue;
        const std::string list = quoted("list_" + schema_->className + "_" + p.name);
        s.lists.emplace_back(i, std::make_unique<Statement>(db, "SELECT owner, value FROM " + list +
                                                                    " WHERE owner >= ? AND owner < ?"
                                                                    " ORDER BY owner, position"));
        s.list.emplace_back(
            i, std::make_unique<Statement>(db, "SELECT value FROM " + list + " WHERE owner = ? ORDER BY position"));
    }
    s.db = db;
    return s;
}

RowReader::Block& RowReader::startBlock(std::int64_t first) {
    Block* block = cache_.takeBlock(*this);
    block->owner = this;
    block->first = first;
    block->keys.clear();
    block->columns.clear();
    block->columns.reserveText(textHint_);
    return *block;
}

void RowReader::finishBlock(Block& block, Statements& statements) {
    try {
        for (auto& [property, st] : statements.lists) {
            const Property& p = schema_->properties[property];
            st->bind(1, static_cast<sqlite3_int64>(block.first));
            st->bind(2, static_cast<sqlite3_int64>(block.first + cache_.blockKeys()));
            std::size_t row = 0;
            while (st->step()) {
                const std::int64_t owner = st->integer(0);
                if (!block.rowOf(owner, row)) continue;
                Value v = readStoredColumn(*st, 1, p);
                if (p.type == PropertyType::Object && v.isNull()) continue;
                block.columns.appendListValue(row, property, std::move(v));
            }
            st->reset();
        }
    } catch (...) {
        for (auto& [property, st] : statements.lists) st->reset();
        cache_.giveBack(&block);
        throw;
    }
    // The next block likely needs as much text room: it is made at once.
    textHint_ = block.columns.textBytes() + block.columns.textBytes() / 8;
    block.columns.shrink();
    block.bytes = block.columns.bytes() + block.keys.capacity() * sizeof(std::int64_t);
    bytesPerRow_ = block.bytes / std::max<std::size_t>(1, block.keys.size());
    blocks_.put(block.first, &block);
    cache_.touch(block);
}

void RowReader::update(const std::shared_ptr<Record>& held, bool keep) {
    const Record& record = *held;
    const ValueRow& values = record.values();
    if (keep) committed_.insert_or_assign(record.key, held);
    for (auto& single : singles_)
        if (single->first == record.key) {
            // Written anew rather than set in place, which would add to its text.
            single->keys.assign(1, record.key);
            single->columns.clear();
            single->columns.appendRow(values);
        }
    Block* found = blocks_.find(cache_.blockStart(record.key));
    if (!found) return;
    Block& block = *found;
    std::size_t row = 0;
    if (block.rowOf(record.key, row)) {
        block.columns.set(row, values);
    } else if ((block.keys.empty() || block.keys.back() < record.key) && block.keys.size() < block.columns.capacity()) {
        // Keys only grow: an added row comes after the block's others.
        block.keys.push_back(record.key);
        block.columns.appendRow(values);
    } else {
        forget(record.key);
        return;
    }
    cache_.resize(block, block.columns.bytes() + block.keys.capacity() * sizeof(std::int64_t));
}

std::vector<std::int64_t> RowReader::committedKeys() const {
    std::vector<std::int64_t> keys;
    keys.reserve(committed_.size());
    for (const auto& entry : committed_) keys.push_back(entry.first);
    return keys;
}

std::vector<std::int64_t> RowReader::committedChangedIn(sqlite3* db) {
    std::vector<std::int64_t> out;
    if (committed_.empty()) return out;
    Statement one(db, rowQuery(" WHERE _key = ?"));
    std::vector<std::pair<std::size_t, std::unique_ptr<Statement>>> lists;
    for (std::size_t i = 0; i < schema_->properties.size(); ++i) {
        const Property& p = schema_->properties[i];
        if (p.isStored() && p.isArray)
            lists.emplace_back(i, std::make_unique<Statement>(
                                      db, "SELECT value FROM " + quoted("list_" + schema_->className + "_" + p.name) +
                                              " WHERE owner = ? ORDER BY position"));
    }
    // Both sides as a read gives them: the file's row, and the committed
    // values as a block holds them.
    ColumnSet file(schema_, 1), mine(schema_, 1);
    for (const auto& [key, record] : committed_) {
        file.clear();
        mine.clear();
        one.bind(1, static_cast<sqlite3_int64>(key));
        const bool found = one.step();
        if (found) file.append(one, columnOf_);
        one.reset();
        if (!found) continue;
        for (auto& [property, st] : lists) {
            const Property& p = schema_->properties[property];
            st->bind(1, static_cast<sqlite3_int64>(key));
            while (st->step()) {
                Value v = readStoredColumn(*st, 0, p);
                if (p.type == PropertyType::Object && v.isNull()) continue;
                file.appendListValue(0, property, std::move(v));
            }
            st->reset();
        }
        mine.appendRow(record->values());
        for (std::size_t i = 0; i < schema_->properties.size(); ++i)
            if (file.value(0, i) != mine.value(0, i)) {
                out.push_back(key);
                break;
            }
    }
    return out;
}

RowReader::Block& RowReader::load(std::int64_t first) {
    Statements& statements = prepared();
    Statement& rows = *statements.rows;
    Block& block = startBlock(first);
    try {
        rows.bind(1, static_cast<sqlite3_int64>(first));
        rows.bind(2, static_cast<sqlite3_int64>(first + cache_.blockKeys()));
        while (rows.step()) {
            block.keys.push_back(rows.integer(0));
            block.columns.append(rows, columnOf_);
        }
        rows.reset();
    } catch (...) {
        rows.reset();
        cache_.giveBack(&block);
        throw;
    }
    finishBlock(block, statements);
    // Rows committed since the reader's version: changed ones take their
    // values, added ones (keys past every key of that version) follow.
    auto it = committed_.lower_bound(first);
    if (it == committed_.end() || it->first >= first + cache_.blockKeys()) return block;
    for (; it != committed_.end() && it->first < first + cache_.blockKeys(); ++it) {
        std::size_t row = 0;
        const ValueRow& values = it->second->values();
        if (block.rowOf(it->first, row)) {
            block.columns.set(row, values);
        } else if (block.keys.empty() || block.keys.back() < it->first) {
            block.keys.push_back(it->first);
            block.columns.appendRow(values);
        }
    }
    cache_.resize(block, block.columns.bytes() + block.keys.capacity() * sizeof(std::int64_t));
    return block;
}

const RowReader::Block* RowReader::readOne(std::int64_t key, std::size_t& row) {
    Statements& statements = prepared();
    // The oldest row read alone goes, but not the one read last, whose
    // texts may still be in use.
    if (singles_.size() < kSingles) {
        singles_.push_back(std::make_unique<Block>(schema_, 1));
        nextSingle_ = singles_.size() - 1;
    } else if (singles_[nextSingle_].get() == lastSingle_) {
        nextSingle_ = (nextSingle_ + 1) % kSingles;
    }
    Block& single = *singles_[nextSingle_];
    nextSingle_ = (nextSingle_ + 1) % kSingles;
    single.owner = this;
    single.first = kNoKey;
    single.keys.clear();
    single.columns.clear();
    if (auto it = committed_.find(key); it != committed_.end()) {
        single.keys.push_back(key);
        single.columns.appendRow(it->second->values());
        single.first = key;
        lastSingle_ = &single;
        row = 0;
        return &single;
    }
    Statement& one = *statements.row;
    try {
        one.bind(1, static_cast<sqlite3_int64>(key));
        if (one.step()) {
            single.keys.push_back(key);
            single.columns.append(one, columnOf_);
        }
        one.reset();
        if (!single.keys.empty())
            for (auto& [property, st] : statements.list) {
                const Property& p = schema_->properties[property];
                st->bind(1, static_cast<sqlite3_int64>(key));
                while (st->step()) {
                    Value v = readStoredColumn(*st, 0, p);
                    if (p.type == PropertyType::Object && v.isNull()) continue;
                    single.columns.appendListValue(0, property, std::move(v));
                }
                st->reset();
            }
    } catch (...) {
        one.reset();
        for (auto& [property, st] : statements.list) st->reset();
        single.keys.clear();
        throw;
    }
    single.first = key;
    lastSingle_ = &single;
    row = 0;
    return single.keys.empty() ? nullptr : &single;
}

void RowReader::outOfOrder(std::int64_t key, std::int64_t after) const {
    fail(ErrorCode::invalidDatabase, "The table of '" + schema_->className + "' is damaged: the key " +
                                         std::to_string(key) + " follows the key " + std::to_string(after) + ".");
}

KeyVector RowReader::readAll(std::size_t expected, bool keep) {
    Statements& statements = prepared();
    KeyVector keys;
    keys.reserve(expected);
    sqlite3* db = cache_.connection();
    // Rows go into blocks while the cache has room (what an open reads
    // next is mostly these rows); past that only the keys are read.
    {
        Statement all(db, rowQuery(""));
        Block* block = nullptr;
        while (all.step()) {
            const std::int64_t key = all.integer(0);
            // Keys read in key order only grow: where they do not, the
            // table's tree is damaged (pages of another file in it), and
            // nothing read from it can be trusted.
            if (!keys.empty() && key <= keys.back()) {
                if (block) cache_.giveBack(block);
                outOfOrder(key, keys.back());
            }
            keys.push_back(key);
            if (!block || key >= block->first + cache_.blockKeys()) {
                const std::int64_t first = cache_.blockStart(key);
                if (block) finishBlock(*block, statements);
                block = nullptr;
                if (!keep || cache_.bytes_ >= cache_.limit_) break;
                block = &startBlock(first);
            }
            block->keys.push_back(key);
            block->columns.append(all, columnOf_);
        }
        if (block) {
            finishBlock(*block, statements);
            return keys;
        }
    }
    if (keys.empty()) return keys;
    Statement rest(db, "SELECT _key FROM " + quoted("class_" + schema_->className) + " WHERE _key > ? ORDER BY _key");
    rest.bind(1, static_cast<sqlite3_int64>(keys.back()));
    while (rest.step()) {
        const std::int64_t key = rest.integer(0);
        if (key <= keys.back()) outOfOrder(key, keys.back());
        keys.push_back(key);
    }
    return keys;
}

const RowReader::Block* RowReader::find(std::int64_t key, std::size_t& row) {
    // Rows are mostly read in runs of one block: the last one is tried first.
    if (last_ && key >= last_->first && key < last_->first + cache_.blockKeys()) {
        lastKey_ = key;
        if (lastRow_ + 1 < last_->keys.size() && last_->keys[lastRow_ + 1] == key) {
            row = ++lastRow_;
            return last_;
        }
        if (!last_->rowOf(key, row)) return nullptr;
        lastRow_ = row;
        return last_;
    }
    const std::int64_t previous = std::exchange(lastKey_, key);
    const std::int64_t first = cache_.blockStart(key);
    Block* block;
    if (Block* found = blocks_.find(first)) {
        block = found;
        cache_.touch(*block);
    } else {
        if (lastSingle_ && lastSingle_->first == key) {
            row = 0;
            return lastSingle_->keys.empty() ? nullptr : lastSingle_;
        }
        for (auto& single : singles_)
            if (single->first == key) {
                lastSingle_ = single.get();
                row = 0;
                return single->keys.empty() ? nullptr : single.get();
            }
        // A lookup away from a pass in key order, in a class the cache cannot
        // hold whole, would read a block of rows for one: it reads its row.
        const bool passing = previous < key && first <= cache_.blockStart(previous) + cache_.blockKeys();
        if (!passing && !fits()) return readOne(key, row);
        // A pass in key order over a table larger than the cache would only
        // push out what others read: it keeps the block it reads and no more.
        Block* passed = last_ && last_->first + cache_.blockKeys() == first && !fits() ? last_ : nullptr;
        block = &load(first);
        if (passed) {
            blocks_.erase(passed->first);
            cache_.giveBack(passed);
        }
    }
    last_ = block;
    lastRow_ = 0;
    if (!block->rowOf(key, row)) return nullptr;
    lastRow_ = row;
    return block;
}

bool RowReader::fits() const { return !keys_ || keys_->size() * bytesPerRow_ <= cache_.limit_; }

Value RowReader::value(std::int64_t key, std::size_t property) {
    std::size_t row = 0;
    const Block* block = find(key, row);
    return block ? block->columns.value(row, property) : Value();
}

std::optional<std::string_view> RowReader::text(std::int64_t key, std::size_t property) {
    std::size_t row = 0;
    const Block* block = find(key, row);
    return block ? block->columns.text(row, property) : std::nullopt;
}

ValueRow RowReader::row(std::int64_t key) {
    ValueRow values(schema_->properties.size());
    std::size_t row = 0;
    if (const Block* block = find(key, row))
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = block->columns.value(row, i);
    return values;
}

namespace {
std::atomic<std::int64_t> gBlockKeys{RowCache::kBlockKeys};
std::atomic<std::size_t> gCacheBytes{RowCache::kBytes};
}  // namespace

void RowCache::setSizes(std::int64_t blockKeys, std::size_t bytes) {
    gBlockKeys = blockKeys;
    gCacheBytes = bytes;
}

RowCache::RowCache() : blockKeys_(gBlockKeys), limit_(gCacheBytes) {}

RowCache::~RowCache() {
    readers_.clear();
    for (RowReader::Block* block : spare_) delete block;
}

void RowCache::dropStatements() {
    for (auto& [schema, reader] : readers_) reader->dropStatements();
}

RowReader& RowCache::reader(const SchemaRef& schema) {
    auto& reader = readers_[schema.get()];
    if (!reader) reader = std::make_unique<RowReader>(*this, schema);
    return *reader;
}

void RowCache::resize(RowReader::Block& block, std::size_t bytes) {
    if (block.newer || block.older || oldest_ == &block) bytes_ = bytes_ - block.bytes + bytes;
    block.bytes = bytes;
}

void RowCache::unlink(RowReader::Block& block) {
    (block.newer ? block.newer->older : newest_) = block.older;
    (block.older ? block.older->newer : oldest_) = block.newer;
    block.newer = block.older = nullptr;
}

void RowCache::touch(RowReader::Block& block) {
    if (newest_ == &block) return;
    if (block.newer || block.older || oldest_ == &block) {
        unlink(block);
    } else {
        bytes_ += block.bytes;
    }
    block.older = newest_;
    if (newest_) newest_->newer = &block;
    newest_ = &block;
    if (!oldest_) oldest_ = &block;
}

RowReader::Block* RowCache::takeBlock(RowReader& reader) {
    // The oldest blocks go while the cache is over its size; the last block
    // of each reader stays, as texts read from it may still be in use.
    for (RowReader::Block* block = oldest_; block && bytes_ > limit_;) {
        RowReader::Block* next = block->newer;
        if (block != block->owner->last_) {
            block->owner->blocks_.erase(block->first);
            giveBack(block);
        }
        block = next;
    }
    for (auto it = spare_.begin(); it != spare_.end(); ++it)
        if ((*it)->owner == &reader) {
            RowReader::Block* block = *it;
            spare_.erase(it);
            return block;
        }
    return new RowReader::Block(reader.schema_, blockKeys_);
}

void RowCache::dropSpare(const RowReader& reader) {
    for (auto it = spare_.begin(); it != spare_.end();)
        if ((*it)->owner == &reader) {
            delete *it;
            it = spare_.erase(it);
        } else {
            ++it;
        }
}

void RowCache::giveBack(RowReader::Block* block) {
    if (block->newer || block->older || oldest_ == block) {
        unlink(*block);
        bytes_ -= block->bytes;
    }
    // One block kept per reader for the next load; the memory of others goes.
    for (RowReader::Block* kept : spare_)
        if (kept->owner == block->owner) {
            delete block;
            return;
        }
    spare_.push_back(block);
}

}  // namespace ObjectStore::detail
