// Records: a record's values and where they are read from.

#include <algorithm>
#include <memory>
#include <type_traits>

#include "Platform/ObjectStore/detail/Core.h"

namespace ObjectStore::detail {

ValueRow::ValueRow(std::size_t size) {
    // A zero size allocates nothing and leaves `data_` null.
    if (!size) return;
    void* block = allocateSmall(sizeof(std::size_t) + size * sizeof(Value));
    *static_cast<std::size_t*>(block) = size;
    // The block holds the count in a leading `size_t` header and the values after it; `data_`
    // points past the header.
    data_ = reinterpret_cast<Value*>(static_cast<std::size_t*>(block) + 1);
    std::uninitialized_default_construct_n(data_, size);
}

void ValueRow::reset() {
    if (!data_) return;
    const std::size_t n = size();
    std::destroy_n(data_, n);
    // Steps back one `size_t` to the block start and frees it with the same size computed at
    // construction.
    freeSmall(reinterpret_cast<std::size_t*>(data_) - 1, sizeof(std::size_t) + n * sizeof(Value));
    // Nulled, so a second reset does nothing.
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

// Records made here go through RecordAllocator, so their destruction reaches the table.
std::shared_ptr<Record> makeRecord() { return std::allocate_shared<Record>(RecordAllocator<Record>()); }

// Values come from the table's reader row when there is one; otherwise it is a row of default
// values, one per schema property.
void Record::make() const {
    if (table && table->reader)
        values_ = table->reader->row(key);
    else
        values_ = ValueRow(schema->properties.size());
}

void Record::assign(const std::vector<Value>& values) {
    ValueRow row(values.size());
    // A new row is filled and then move-assigned, so the old values are replaced in one step.
    std::copy(values.begin(), values.end(), row.begin());
    values_ = std::move(row);
}

void Record::assign(std::vector<Value>&& values) {
    ValueRow row(values.size());
    std::move(values.begin(), values.end(), row.begin());
    values_ = std::move(row);
}

Value Record::value(std::size_t index) const {
    // Made values come first; without them the value is read from the reader without making a row,
    // and with no reader an empty `Value` results.
    if (values_.made()) return values_[index];
    if (table && table->reader) return table->reader->value(key, index);
    return {};
}

std::optional<std::string_view> Record::text(std::size_t index) const {
    if (!values_.made()) {
        if (table && table->reader) return table->reader->text(key, index);
        return std::nullopt;
    }
    // The view points into `values_`, so it holds only until the row is replaced; a non-string
    // value gives none.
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

}  // namespace ObjectStore::detail
