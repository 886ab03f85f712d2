// Reading one property across a result set.

#include "Platform/ObjectStore/detail/Core.h"

namespace ObjectStore {

Foundation::Array AnyResults::valueForKey(const std::string& keyPath) const {
    // Keys are evaluated anew on each call; an empty result returns before the key path is
    // resolved or the table is touched.
    const auto keys = query_->evaluate();
    Foundation::Array values;
    if (keys.size() == 0) return values;
    const detail::KeyPath path = detail::resolveKeyPath(*query_->graph, *query_->schema, keyPath);
    const detail::Table& table = *query_->table();
    values.reserve(keys.size());
    for (std::int64_t key : keys)
        values.push_back(detail::valueAtKeyPath(path, detail::RowRef(table, key), *query_->graph));
    return values;
}

}  // namespace ObjectStore
