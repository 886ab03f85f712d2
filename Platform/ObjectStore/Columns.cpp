// The columns rows are read into.

#include <algorithm>
#include <cstring>
#include <new>

#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore::detail {

namespace {
// Marks a text or data cell that holds no value; narrow offsets use the 32-bit marker below, and
// offsetAt and setOffset translate between the two.
constexpr std::uint64_t kNoText = UINT64_MAX;
constexpr std::uint32_t kNoNarrowText = UINT32_MAX;
// The largest text area narrow positions can address (below their none).
constexpr std::size_t kNarrowArea = kNoNarrowText;

// A text's length before its bytes: 7 bits a byte, low bits first, so a
// length below 128 takes one byte.
constexpr std::size_t kMaxLengthBytes = 5;

// Writes `n` as a length header and returns how many bytes it took. For example, 300 is written as
// 0xAC 0x02: the low seven bits with the high bit set, then the remaining 2. A 32-bit length never
// needs more than kMaxLengthBytes bytes.
std::size_t putLength(char* at, std::uint32_t n) {
    std::size_t i = 0;
    for (; n >= 0x80; n >>= 7) at[i++] = static_cast<char>((n & 0x7f) | 0x80);
    at[i++] = static_cast<char>(n);
    return i;
}

// The kind of column a property is read into (as the file stores it).
int kindOf(const Property& p) {
    // The order of these values is the one cellBytes' case numbers and the cast to Kind in the
    // constructor rely on.
    enum { None, Int, Bool, Real, Date, Text, Data, List };
    if (!p.isStored()) return None;
    if (p.isArray) return List;
    switch (p.type) {
        // Object links are read as the linked row's integer key, and Float shares Double's 8-byte
        // cell.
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

// Gives one row's cell size in bytes. Text and data cells hold an offset into the shared text
// area, which is 4 bytes until the area outgrows 32-bit positions and 8 bytes after.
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

// Rounds up to whole 8-byte words. For example, 10 Bool cells need 10 bytes, which is 2 words.
std::size_t words(std::size_t bytes) { return (bytes + 7) / 8; }
}  // namespace

// Cells start narrow and are left unset, because append or set writes every cell a row uses.
// Columns of kind None get no cells, and List columns start with one empty array per row.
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

// Setting lastTextRow_ to SIZE_MAX stops set from reusing text room from before the clear. Null
// flags are zeroed only when some were set, and lists are replaced only when not already empty.
// Offsets keep their width.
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

void ColumnSet::clearLists() {
    for (Column& c : columns_)
        for (Value& v : c.lists)
            if (!v.isArray() || !v.asArray().empty()) v = Value(Foundation::Array{});
}

// Estimates memory held: the whole text capacity, cells at their current width, null flags, and
// one Value per list plus one per element.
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

// Grows to at least 1024 bytes, doubling until `bytes` fit. For example, at 1000 of 1024 used,
// 3000 more needs 4096. Offsets are widened before the area passes 32-bit positions. Views from
// earlier bytesAt calls point into the freed area afterwards.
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

// Only shrinks when the spare room is at least 1024 plus the bytes used. For example, at 1000 used
// of 4096 it shrinks to exactly 1000. The next text written then grows the area again.
void ColumnSet::shrink() {
    if (textCapacity_ - textUsed_ < 1024 + textUsed_) return;
    char* exact = textUsed_ ? static_cast<char*>(allocateLarge(textUsed_)) : nullptr;
    if (textUsed_) std::memcpy(exact, text_, textUsed_);
    freeLarge(text_, textCapacity_);
    text_ = exact;
    textCapacity_ = textUsed_;
}

// Must run while wideOffsets_ is still false, so that offsetAt reads the narrow cells and turns
// their no-text marker into kNoText. Only rows below size_ are copied.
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

// Null flags are allocated only when first needed, and zeroed. anyNull lets readers skip the flag
// array when it was never allocated.
void ColumnSet::setNull(Column& column, std::size_t row) {
    if (!column.nulls) column.nulls = std::make_unique<std::uint8_t[]>(capacity_);
    column.nulls[row] = 1;
    column.anyNull = true;
}

// Records where this row's texts begin, so that a set on the same row can write over them.
// columnOf gives each property's statement column; a negative column reads as none.
void ColumnSet::append(const Statement& st, const std::vector<int>& columnOf) {
    if (size_ == capacity_) throw std::logic_error("A column set is full.");
    const std::size_t row = size_++;
    lastTextRow_ = row;
    lastTextStart_ = textUsed_;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        Column& c = columns_[i];
        if (c.kind == Kind::None || c.kind == Kind::List) continue;
        const int col = columnOf[i];
        // Clears a flag left from an earlier use of this row.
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
                // Zero is read first, and the column type is asked for only then. For example, 0
                // stored as an integer is kept as 0, while SQL NULL becomes none.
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
                // A zero-length blob also gives a null pointer, but its type is not NULL. It is
                // kept as an empty value, and the copy below is skipped.
                if (!p && isNull()) {
                    none();
                    continue;
                }
                // The size is asked for after the text or blob pointer, in the order SQLite
                // expects. Room is reserved for the longest possible length header.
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
            // Links that are none are dropped, so a list reads back as a fresh read gives it.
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
                // A value of the wrong type is stored as zero, false or empty bytes rather than as
                // none.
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
    // Expects the row's list to be an array, as the constructor, clear and set leave it.
    columns_[property].lists[row].mutableArray().push_back(std::move(value));
}

// Reads the length header written by putLength. For example, 0xAC 0x02 gives 0x2C | (2 << 7) =
// 300, and the view starts after those two bytes.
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
    // anyNull is checked first because the flag array may never have been allocated.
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

// The view points into the text area and lasts only until the area grows or shrinks. Columns that
// are not text give nullopt.
std::optional<std::string_view> ColumnSet::text(std::size_t row, std::size_t property) const {
    const Column& c = columns_[property];
    if (c.kind != Kind::Text) return std::nullopt;
    const std::uint64_t offset = offsetAt(c, row);
    if (offset == kNoText) {
        // A none the property cannot hold reads as its default.
        const Property& p = schema_->properties[property];
        if (p.isNullable()) return std::nullopt;
        // A string default is returned as a view into the property's own default. A null default
        // gives an empty view, and any other default gives nullopt.
        if (auto* s = p.defaultValue.stringOrNull()) return std::string_view(*s);
        return p.defaultValue.isNull() ? std::optional<std::string_view>(std::string_view()) : std::nullopt;
    }
    return bytesAt(offset);
}

}  // namespace ObjectStore::detail
