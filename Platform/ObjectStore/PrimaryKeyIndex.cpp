// The primary-key index: primary key text to object key.

#include <algorithm>
#include <functional>

#include "Platform/ObjectStore/detail/Core.h"

namespace ObjectStore::detail {

std::uint64_t PrimaryKeyIndex::hashOf(std::string_view text) {
    // Never 0, which marks a free slot.
    return std::hash<std::string_view>()(text) | 1;
}

// The slots keep only a hash and an object key, so equality is checked against the table's row. A
// text value is compared without a copy; any other value is converted by primaryKeyText first.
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
    // Capacity is a power of two, so `hash & mask` is always a slot index, and it keeps at most
    // three quarters of its slots full. For example, count 13 gives 16*3/4 = 12, which is less
    // than 13, so 32 slots.
    std::size_t capacity = 16;
    while (capacity * 3 / 4 < count) capacity *= 2;
    // The table never shrinks here; only clear releases its slots.
    if (capacity <= slots_.size()) return;
    // A new all-free table is swapped in and the old entries are probed into it again by their
    // stored hashes, so no row is read.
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

// Asks for at least one more entry than now and at least the current slot count, so a full table
// doubles. An empty one gets 16 slots.
void PrimaryKeyIndex::grow() { reserve(std::max<std::size_t>(size_ + 1, slots_.size())); }

std::optional<std::int64_t> PrimaryKeyIndex::find(std::string_view text) const {
    // An empty table has no mask; `size() - 1` would wrap around.
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t h = hashOf(text);
    const std::size_t mask = slots_.size() - 1;
    // A probe ends at the first free slot, and the load limit guarantees there is one. Hashes are
    // compared before any row is read.
    for (std::size_t i = h & mask; slots_[i].hash; i = (i + 1) & mask)
        if (slots_[i].hash == h && keyIs(slots_[i].key, text)) return slots_[i].key;
    return std::nullopt;
}

std::int64_t PrimaryKeyIndex::insert(std::string_view text, std::int64_t key) {
    // Grows before probing so the mask fits the table it probes. With 16 slots the 12th entry fits
    // (12 > 12 is false) and the 13th grows the table.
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

// Matches by hash and key, not by text, so no row is read to find the entry.
void PrimaryKeyIndex::erase(std::string_view text, std::int64_t key) {
    if (slots_.empty()) return;
    const std::uint64_t h = hashOf(text);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
        // Reaching a free slot means the entry is absent, and the size is left as it is.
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
    // The last slot vacated ends the run.
    slots_[gap] = Slot{};
    --size_;
}

}  // namespace ObjectStore::detail
