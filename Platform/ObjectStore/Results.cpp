#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "Platform/Foundation/HashContainers.h"
#include "Platform/ObjectStore/detail/Core.h"

namespace ObjectStore {

// --- Query ------------------------------------------------------------------------

namespace {
// Whether a link (or a list of links) holds the key.
bool holdsLink(const Foundation::Value& value, bool isArray, const Foundation::Value& key) {
    if (!isArray) return value == key;
    return value.isArray() && std::find(value.asArray().begin(), value.asArray().end(), key) != value.asArray().end();
}
}  // namespace

detail::Table* detail::Query::table() const {
    if (!table_ && graph) table_ = graph->table(schema->className);
    return table_;
}

detail::KeyView detail::Query::evaluate() const {
    auto view = [this] { return KeyView(cache_.data(), cache_.size()); };
    if (!graph) {
        cache_.clear();
        return view();
    }
    Table* t = table();
    if (!t) return KeyView();
    // Every object of a class, unsorted, is the table's keys as they are.
    if (!backlinkTarget && filters.empty() && sort.empty()) {
        if (t->keys.empty()) return KeyView();
        // After a removal the holes go once, rather than the keys being
        // copied into a list of their own after every later change.
        t->keys.squeeze();
        cache_.clear();
        cachedVersion_ = UINT64_MAX;
        return KeyView(t->keys.data(), t->keys.size());
    }
    if (cachedVersion_ == graph->version()) return view();
    if (takeInChanges(*t)) {
        cachedVersion_ = graph->version();
        return view();
    }
    cache_.clear();
    auto keep = [&](std::int64_t key, const RowRef& row) {
        for (auto& f : filters)
            if (!evaluatePredicate(*f, row, *graph)) return;
        cache_.push_back(key);
    };
    if (backlinkTarget) {
        // The origin rows read in place, with no record made for them.
        if (backlinkProperty >= 0 && !backlinkTarget->invalidated) {
            const auto index = static_cast<std::size_t>(backlinkProperty);
            const bool isArray = t->schema->properties[index].isArray;
            const Value key(backlinkTarget->key);
            for (std::int64_t k : t->keys) {
                const RowRef row(*t, k);
                if (holdsLink(row.value(index), isArray, key)) keep(k, row);
            }
        }
    } else {
        cache_.reserve(t->keys.size());
        for (std::int64_t k : t->keys) keep(k, RowRef(*t, k));
    }
    if (sort.size() == 1 && sort[0].first.steps.size() == 1 && !cache_.empty() &&
        sort[0].first.steps[0].first->properties[static_cast<std::size_t>(sort[0].first.steps[0].second)].type ==
            PropertyType::Int) {
        // One integer property (an order, say): the keys as plain integers,
        // sorted without a value comparison each; any other value takes the
        // general path below.
        const auto index = static_cast<std::size_t>(sort[0].first.steps[0].second);
        const bool ascending = sort[0].second;
        std::vector<std::pair<std::int64_t, std::size_t>, LargeAllocator<std::pair<std::int64_t, std::size_t>>> keys;
        keys.reserve(cache_.size());
        for (std::int64_t k : cache_) {
            const Value v = RowRef(*t, k).value(index);
            if (!v.isInt()) break;
            keys.emplace_back(v.asInt(), keys.size());
        }
        if (keys.size() == cache_.size()) {
            // Ties keep their natural order: the position is the second key.
            if (ascending)
                std::sort(keys.begin(), keys.end());
            else
                std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
                    return a.first != b.first ? a.first > b.first : a.second < b.second;
                });
            KeyVector sorted;
            sorted.reserve(keys.size());
            for (auto& [key, i] : keys) sorted.push_back(cache_[i]);
            cache_ = std::move(sorted);
            cachedVersion_ = graph->version();
            return view();
        }
    }
    if (sort.size() == 1 && sort[0].first.steps.size() == 1 && !cache_.empty() &&
        sort[0].first.steps[0].first->properties[static_cast<std::size_t>(sort[0].first.steps[0].second)].type ==
            PropertyType::String &&
        sortByText(*t, static_cast<std::size_t>(sort[0].first.steps[0].second), sort[0].second)) {
        cachedVersion_ = graph->version();
        return view();
    }
    if (!sort.empty()) {
        // Sort keys read once per object, in one flat array.
        const std::size_t k = sort.size(), n = cache_.size();
        std::vector<Foundation::Value, LargeAllocator<Foundation::Value>> keys;
        keys.reserve(n * k);
        for (std::int64_t key : cache_) {
            const RowRef row(*t, key);
            for (auto& [path, asc] : sort) keys.push_back(valueAtKeyPath(path, row, *graph));
        }
        std::vector<std::size_t, LargeAllocator<std::size_t>> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            for (std::size_t i = 0; i < k; ++i) {
                int c = compareValues(keys[a * k + i], keys[b * k + i]);
                if (c != 0) return sort[i].second ? c < 0 : c > 0;
            }
            return false;
        });
        KeyVector sorted;
        sorted.reserve(n);
        for (auto i : order) sorted.push_back(cache_[i]);
        cache_ = std::move(sorted);
    }
    cachedVersion_ = graph->version();
    return view();
}

bool detail::Query::takeInChanges(const Table& t) const {
    if (cachedVersion_ == UINT64_MAX || cachedVersion_ > graph->version() || t.journalFrom > cachedVersion_ ||
        (backlinkTarget && (backlinkProperty < 0 || backlinkTarget->invalidated)))
        return false;
    if (ownRowsOnly_ < 0)
        ownRowsOnly_ =
            std::all_of(filters.begin(), filters.end(), [](const PredicateRef& f) { return readsOwnRowOnly(*f); }) &&
            std::all_of(sort.begin(), sort.end(), [](const auto& s) {
                return s.first.steps.size() == 1 && s.first.steps[0].second >= 0 &&
                       s.first.steps[0].first->properties[static_cast<std::size_t>(s.first.steps[0].second)].isStored();
            });
    if (!ownRowsOnly_) return false;
    auto first = std::upper_bound(t.journal.begin(), t.journal.end(), cachedVersion_,
                                  [](std::uint64_t version, const auto& entry) { return version < entry.first; });
    std::vector<std::int64_t> touched;
    for (auto it = first; it != t.journal.end(); ++it) touched.push_back(it->second);
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    // Past a few changes for each row kept, reading every row costs less.
    if (touched.size() * 8 > cache_.size() + 512) return false;
    if (touched.empty()) return true;
    // Out with every changed row; then each one that is still there and
    // passes the filters goes in at its place: sorted by the sort's values,
    // ties in key order, as a whole evaluation leaves them.
    if (sort.empty()) {
        for (std::int64_t key : touched)
            if (auto it = std::lower_bound(cache_.begin(), cache_.end(), key); it != cache_.end() && *it == key)
                cache_.erase(it);
    } else {
        cache_.erase(
            std::remove_if(cache_.begin(), cache_.end(),
                           [&](std::int64_t key) { return std::binary_search(touched.begin(), touched.end(), key); }),
            cache_.end());
    }
    std::vector<Value> values(sort.size()), other(sort.size());
    auto read = [&](std::int64_t key, std::vector<Value>& out) {
        const RowRef row(t, key);
        for (std::size_t i = 0; i < sort.size(); ++i) out[i] = valueAtKeyPath(sort[i].first, row, *graph);
    };
    // A linking object's link is one of the row's own values too.
    auto linked = [&](const RowRef& row) {
        if (!backlinkTarget) return true;
        const auto index = static_cast<std::size_t>(backlinkProperty);
        return holdsLink(row.value(index), t.schema->properties[index].isArray, Value(backlinkTarget->key));
    };
    for (std::int64_t key : touched) {
        if (!t.keys.contains(key)) continue;
        {
            const RowRef row(t, key);
            if (!linked(row) || !std::all_of(filters.begin(), filters.end(),
                                             [&](const PredicateRef& f) { return evaluatePredicate(*f, row, *graph); }))
                continue;
        }
        read(key, values);
        auto at = std::upper_bound(cache_.begin(), cache_.end(), key, [&](std::int64_t key, std::int64_t there) {
            if (!sort.empty()) {
                read(there, other);
                for (std::size_t i = 0; i < sort.size(); ++i)
                    if (const int c = compareValues(values[i], other[i]); c != 0) return sort[i].second ? c < 0 : c > 0;
            }
            return key < there;
        });
        cache_.insert(at, key);
    }
    return true;
}

bool detail::Query::sortByText(const Table& t, std::size_t index, bool ascending) const {
    // One text property (a colour, a name): the texts copied once into one
    // area and compared as bytes, most of them by their first eight alone,
    // rather than as values. Ties keep their natural order (the position is
    // the last key); a none sorts first.
    struct Entry {
        std::uint64_t prefix;  // the first 8 bytes, big-endian
        std::uint32_t offset, length;
        std::uint32_t position;
        bool none;
    };
    const std::size_t n = cache_.size();
    if (n > UINT32_MAX) return false;
    std::vector<Entry, LargeAllocator<Entry>> entries;
    entries.reserve(n);
    std::vector<char, LargeAllocator<char>> area;
    for (std::size_t i = 0; i < n; ++i) {
        const RowRef row(t, cache_[i]);
        Entry e{0, static_cast<std::uint32_t>(area.size()), 0, static_cast<std::uint32_t>(i), false};
        std::optional<std::string_view> text = row.text(index);
        std::string owned;
        if (!text) {
            const Value v = row.value(index);
            if (v.isNull()) {
                e.none = true;
                entries.push_back(e);
                continue;
            }
            if (!v.isString()) return false;
            owned = v.asString();
            text = owned;
        }
        if (area.size() + text->size() > UINT32_MAX) return false;
        e.length = static_cast<std::uint32_t>(text->size());
        for (std::size_t b = 0; b < 8; ++b)
            e.prefix = e.prefix << 8 | (b < text->size() ? static_cast<unsigned char>((*text)[b]) : 0u);
        area.insert(area.end(), text->begin(), text->end());
        entries.push_back(e);
    }
    auto compare = [&](const Entry& a, const Entry& b) {
        if (a.none != b.none) return a.none ? -1 : 1;
        if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
        const std::string_view x(area.data() + a.offset, a.length), y(area.data() + b.offset, b.length);
        const int c = x.compare(y);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    };
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        const int c = compare(a, b);
        if (c != 0) return ascending ? c < 0 : c > 0;
        return a.position < b.position;
    });
    KeyVector sorted;
    sorted.reserve(n);
    for (const Entry& e : entries) sorted.push_back(cache_[e.position]);
    cache_ = std::move(sorted);
    return true;
}

// --- AnyResults -------------------------------------------------------------------

AnyResults::AnyResults(std::shared_ptr<detail::Query> query) : query_(std::move(query)) {}

const std::string& AnyResults::className() const { return query_->schema->className; }
const ObjectSchema& AnyResults::objectSchema() const { return *query_->schema; }

std::shared_ptr<Realm> AnyResults::realm() const {
    auto core = std::dynamic_pointer_cast<detail::RealmCore>(query_->graph);
    return core ? std::make_shared<Realm>(core) : nullptr;
}

std::size_t AnyResults::count() const { return query_->evaluate().size(); }

std::shared_ptr<Object> AnyResults::at(std::size_t index) const {
    const auto keys = query_->evaluate();
    if (index >= keys.size()) throw std::out_of_range("Results index out of range.");
    return query_->graph->handle(query_->table()->record(keys[index]));
}

std::shared_ptr<Object> AnyResults::first() const {
    const auto keys = query_->evaluate();
    return keys.empty() ? nullptr : query_->graph->handle(query_->table()->record(keys.front()));
}

std::shared_ptr<Object> AnyResults::last() const {
    const auto keys = query_->evaluate();
    return keys.empty() ? nullptr : query_->graph->handle(query_->table()->record(keys.back()));
}

std::vector<std::shared_ptr<Object>> AnyResults::objects() const {
    const auto keys = query_->evaluate();
    std::vector<std::shared_ptr<Object>> out;
    out.reserve(keys.size());
    detail::prefault(out.data(), keys.size() * sizeof(std::shared_ptr<Object>));
    if (keys.empty()) return out;
    detail::Table& table = *query_->table();
    for (std::int64_t key : keys) out.push_back(query_->graph->handle(table.record(key)));
    return out;
}

std::optional<std::size_t> AnyResults::indexOf(const Object& object) const {
    const auto& record = object.record();
    if (!record || record->graph != query_->graph.get() || record->invalidated || !query_->graph ||
        record->table != query_->table())
        return std::nullopt;
    const auto keys = query_->evaluate();
    const bool ascending = query_->sort.empty();
    if (ascending) {
        // Unsorted results are in key order.
        auto it = std::lower_bound(keys.begin(), keys.end(), record->key);
        if (it != keys.end() && *it == record->key) return static_cast<std::size_t>(it - keys.begin());
        return std::nullopt;
    }
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == record->key) return i;
    return std::nullopt;
}

AnyResults AnyResults::filter(const Predicate& predicate) const {
    auto q = std::make_shared<detail::Query>();
    q->graph = query_->graph;
    q->schema = query_->schema;
    q->backlinkTarget = query_->backlinkTarget;
    q->backlinkProperty = query_->backlinkProperty;
    q->filters = query_->filters;
    q->sort = query_->sort;
    if (q->graph) q->filters.push_back(detail::compilePredicate(predicate, *q->graph, *q->schema));
    return AnyResults(q);
}

AnyResults AnyResults::sorted(const std::string& keyPath, bool ascending) const {
    return sorted(std::vector<SortDescriptor>{{keyPath, ascending}});
}

AnyResults AnyResults::sorted(std::vector<SortDescriptor> descriptors) const {
    auto q = std::make_shared<detail::Query>();
    q->graph = query_->graph;
    q->schema = query_->schema;
    q->backlinkTarget = query_->backlinkTarget;
    q->backlinkProperty = query_->backlinkProperty;
    q->filters = query_->filters;
    if (q->graph)
        for (auto& d : descriptors)
            q->sort.emplace_back(detail::resolveKeyPath(*q->graph, *q->schema, d.keyPath), d.ascending);
    return AnyResults(q);
}

NotificationTokenRef AnyResults::observe(std::function<void(const AnyCollectionChange&)> block,
                                         std::shared_ptr<Foundation::DispatchQueue> queue) const {
    auto core = std::dynamic_pointer_cast<detail::RealmCore>(query_->graph);
    if (!core) throw std::logic_error("Only result sets of a store can be observed.");
    if (core->inWriteTransaction())
        detail::fail(ErrorCode::alreadyInWriteTransaction, "Cannot observe changes from inside a write transaction.");
    auto n = std::make_shared<detail::Notifier>();
    n->results = std::make_shared<AnyResults>(*this);
    n->block = std::move(block);
    n->queue = queue ? std::move(queue) : Foundation::DispatchQueue::main();
    n->reads = detail::classesRead(*query_);
    n->wholeClass = !query_->backlinkTarget && query_->filters.empty() && query_->sort.empty();
    core->addNotifier(n);
    std::weak_ptr<detail::Notifier> weak = n;
    n->queue->async([weak] {
        if (auto s = weak.lock()) s->deliverInitial();
    });
    return std::make_shared<NotificationToken>(n);
}

// --- tokens and notifiers ---------------------------------------------------------------

NotificationToken::NotificationToken(std::shared_ptr<detail::Notifier> notifier) : notifier_(std::move(notifier)) {}
NotificationToken::~NotificationToken() { invalidate(); }

void NotificationToken::invalidate() {
    if (notifier_) notifier_->dead = true;
    notifier_.reset();
}

namespace detail {

std::vector<std::int64_t> Notifier::currentKeys() const {
    const auto keys = results->query()->evaluate();
    return std::vector<std::int64_t>(keys.begin(), keys.end());
}

namespace {
// Positions (into `seq`) of one longest strictly increasing subsequence.
std::vector<bool> longestIncreasing(const std::vector<std::size_t>& seq) {
    std::vector<std::size_t> tails;  // positions in seq
    std::vector<std::ptrdiff_t> prev(seq.size(), -1);
    for (std::size_t i = 0; i < seq.size(); ++i) {
        auto it = std::lower_bound(tails.begin(), tails.end(), seq[i],
                                   [&](std::size_t pos, std::size_t value) { return seq[pos] < value; });
        if (it != tails.begin()) prev[i] = static_cast<std::ptrdiff_t>(*(it - 1));
        if (it == tails.end())
            tails.push_back(i);
        else
            *it = i;
    }
    std::vector<bool> keep(seq.size(), false);
    std::ptrdiff_t p = tails.empty() ? -1 : static_cast<std::ptrdiff_t>(tails.back());
    while (p >= 0) {
        keep[static_cast<std::size_t>(p)] = true;
        p = prev[static_cast<std::size_t>(p)];
    }
    return keep;
}

void computeChange(const std::vector<std::int64_t>& before, const std::vector<std::int64_t>& after,
                   const std::unordered_set<std::int64_t>& modified, AnyCollectionChange& change) {
    // Most commits add at the end or change objects in place: the old keys
    // are then the start of the new ones, and nothing needs matching up.
    if (after.size() >= before.size() && std::equal(before.begin(), before.end(), after.begin())) {
        if (!modified.empty())
            for (std::size_t i = 0; i < before.size(); ++i)
                if (modified.count(before[i])) change.modifications.push_back(i);
        for (std::size_t j = before.size(); j < after.size(); ++j) change.insertions.push_back(j);
        return;
    }
    std::unordered_map<std::int64_t, std::size_t> oldPos;
    for (std::size_t i = 0; i < before.size(); ++i) oldPos.emplace(before[i], i);
    std::unordered_set<std::int64_t> present(after.begin(), after.end());
    for (std::size_t i = 0; i < before.size(); ++i)
        if (!present.count(before[i])) change.deletions.push_back(i);
    std::vector<std::size_t> newIdx, oldIdx;
    for (std::size_t j = 0; j < after.size(); ++j) {
        auto it = oldPos.find(after[j]);
        if (it == oldPos.end()) {
            change.insertions.push_back(j);
        } else {
            newIdx.push_back(j);
            oldIdx.push_back(it->second);
        }
    }
    auto stay = longestIncreasing(oldIdx);
    for (std::size_t r = 0; r < newIdx.size(); ++r) {
        if (!stay[r]) {
            change.deletions.push_back(oldIdx[r]);
            change.insertions.push_back(newIdx[r]);
        } else if (modified.count(after[newIdx[r]])) {
            change.modifications.push_back(newIdx[r]);
        }
    }
    std::sort(change.deletions.begin(), change.deletions.end());
    std::sort(change.insertions.begin(), change.insertions.end());
    std::sort(change.modifications.begin(), change.modifications.end());
}

// Ascending keys without `gone` and with `added` (both ascending).
void editKeys(std::vector<std::int64_t>& keys, const std::vector<std::int64_t>& gone,
              const std::vector<std::int64_t>& added) {
    if (!gone.empty()) {
        // Only the keys from the first removed one on move.
        auto from = std::lower_bound(keys.begin(), keys.end(), gone.front());
        std::size_t out = static_cast<std::size_t>(from - keys.begin()), next = 0;
        for (std::size_t i = out; i < keys.size(); ++i) {
            while (next < gone.size() && gone[next] < keys[i]) ++next;
            if (next < gone.size() && gone[next] == keys[i]) continue;
            keys[out++] = keys[i];
        }
        keys.resize(out);
    }
    if (!added.empty()) {
        const auto middle = keys.size();
        keys.insert(keys.end(), added.begin(), added.end());
        // Keys only grow, so new ones almost always come after the old.
        if (middle > 0 && keys[middle - 1] > added.front())
            std::inplace_merge(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(middle), keys.end());
    }
}
}  // namespace

void Notifier::settleBaseline() {
    if (!baselineDeferred) return;
    baselineDeferred = false;
    const auto now = currentKeys();
    std::vector<std::int64_t> gone(removed.begin(), removed.end());
    std::sort(gone.begin(), gone.end());
    std::vector<std::int64_t> kept;
    kept.reserve(now.size());
    for (std::int64_t key : now)
        if (!inserted.count(key)) kept.push_back(key);
    baseline.clear();
    baseline.reserve(kept.size() + gone.size());
    std::merge(kept.begin(), kept.end(), gone.begin(), gone.end(), std::back_inserter(baseline));
}

void Notifier::deliverInitial() {
    if (dead || initialDelivered) return;
    const Table* table = wholeClass ? results->query()->table() : nullptr;
    baselineDeferred = table && !table->keys.loaded();
    if (baselineDeferred)
        baseline.clear();
    else
        baseline = currentKeys();
    Foundation::clearReleasingBuckets(modified);
    Foundation::clearReleasingBuckets(inserted);
    Foundation::clearReleasingBuckets(removed);
    rebuild = false;
    dirty = false;
    initialDelivered = true;
    AnyCollectionChange change;
    change.kind = AnyCollectionChange::Kind::Initial;
    change.results = results;
    auto keepAlive = block;
    keepAlive(change);
}

bool Notifier::record(const ChangeSet& changes, bool skipped) {
    const ClassChanges* own = nullptr;
    if (auto it = changes.classes.find(results->className()); it != changes.classes.end()) own = &it->second;
    if (skipped && dirty) return recordSkippedWhilePending(own, changes.reloaded);
    if (!wholeClass || changes.reloaded) {
        rebuild = true;
    } else if (own) {
        for (auto key : own->inserted) inserted.insert(key);
        for (auto key : own->removed)
            if (!inserted.erase(key)) removed.insert(key);
    }
    if (skipped) {
        // Nothing is waiting: the baseline is the result as it is now.
        if (rebuild) {
            baselineDeferred = false;
            baseline = currentKeys();
            Foundation::clearReleasingBuckets(modified);
            Foundation::clearReleasingBuckets(inserted);
            Foundation::clearReleasingBuckets(removed);
            rebuild = false;
        } else {
            AnyCollectionChange unreported;
            takeChange(unreported);
        }
        dirty = false;
        return false;
    }
    dirty = true;
    if (own) modified.insert(own->modified.begin(), own->modified.end());
    return true;
}

bool Notifier::recordSkippedWhilePending(const ClassChanges* own, bool reloaded) {
    if (!wholeClass || reloaded) {
        // Sorted or filtered: where the observer put its own change cannot be
        // told from the keys, so it gets the whole change since the baseline,
        // this commit's additions, removals and moves too (but not its changes
        // in place): told its own change again rather than never told
        // another's. No observer that skips (the sync's) is one of these.
        rebuild = true;
        return true;
    }
    // The baseline becomes what the observer holds: the last delivered keys
    // with this commit's change made. The earlier changes stay pending and
    // are delivered against it; this commit's are never reported (the sync
    // would take a record it applied for a local edit).
    if (!own) return true;
    // (A deferred baseline is read from the keys as they are then, which
    // already hold this change: the edit below is overwritten by that read.)
    std::vector<std::int64_t> gone, added(own->inserted);
    for (auto key : own->removed) {
        modified.erase(key);
        // Added since the baseline and gone again: the observer never had it.
        if (!inserted.erase(key)) gone.push_back(key);
    }
    std::sort(gone.begin(), gone.end());
    std::sort(added.begin(), added.end());
    editKeys(baseline, gone, added);
    return true;
}

void Notifier::takeChange(AnyCollectionChange& change) {
    settleBaseline();
    if (rebuild || !wholeClass) {
        auto now = currentKeys();
        computeChange(baseline, now, modified, change);
        baseline = std::move(now);
    } else if (!inserted.empty() || !removed.empty() || !modified.empty()) {
        // The baseline is ascending; the new keys are it without `removed`,
        // with `inserted`. A position in them is the baseline's below the
        // key, less the removed below it, plus the inserted below it.
        std::vector<std::int64_t> gone(removed.begin(), removed.end()), added(inserted.begin(), inserted.end());
        std::sort(gone.begin(), gone.end());
        std::sort(added.begin(), added.end());
        auto below = [](const std::vector<std::int64_t>& keys, std::int64_t key) {
            return static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
        };
        auto newPosition = [&](std::int64_t key) {
            return below(baseline, key) - below(gone, key) + below(added, key);
        };
        for (auto key : gone) change.deletions.push_back(below(baseline, key));
        for (auto key : added) change.insertions.push_back(newPosition(key));
        for (auto key : modified) {
            const std::size_t at = below(baseline, key);
            if (at < baseline.size() && baseline[at] == key && !removed.count(key))
                change.modifications.push_back(newPosition(key));
        }
        std::sort(change.modifications.begin(), change.modifications.end());
        editKeys(baseline, gone, added);
    }
    Foundation::clearReleasingBuckets(modified);
    Foundation::clearReleasingBuckets(inserted);
    Foundation::clearReleasingBuckets(removed);
    rebuild = false;
}

void Notifier::deliverUpdate() {
    if (dead || !initialDelivered || !dirty || delivering) return;
    dirty = false;
    AnyCollectionChange change;
    change.kind = AnyCollectionChange::Kind::Update;
    change.results = results;
    takeChange(change);
    if (change.deletions.empty() && change.insertions.empty() && change.modifications.empty()) return;
    delivering = true;
    auto keepAlive = block;
    try {
        keepAlive(change);
    } catch (...) {
        delivering = false;
        throw;
    }
    delivering = false;
}

void Notifier::deliverError(const Foundation::Error& error) {
    if (dead) return;
    dead = true;
    AnyCollectionChange change;
    change.kind = AnyCollectionChange::Kind::Error;
    change.error = error;
    auto keepAlive = block;
    keepAlive(change);
}

}  // namespace detail
}  // namespace ObjectStore
