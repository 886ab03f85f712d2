#pragma once
// Internal: predicates and queries over the object graph.
// Not for use outside Platform/ObjectStore; included through detail/Core.h.

#include "Platform/ObjectStore/detail/Graph.h"

namespace ObjectStore::detail {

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

}  // namespace ObjectStore::detail
