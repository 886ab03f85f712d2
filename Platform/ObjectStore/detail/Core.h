#pragma once
// Internal: the in-memory object graph behind a store instance, queries,
// notifiers and the SQLite file, one header each; this one includes them
// all. Not for use outside Platform/ObjectStore.

#include <string>

#include "Platform/ObjectStore/Realm.h"
#include "Platform/ObjectStore/detail/Records.h"    // records, large blocks
#include "Platform/ObjectStore/detail/Table.h"      // a class's rows in memory
#include "Platform/ObjectStore/detail/RowReader.h"  // rows read from the file
#include "Platform/ObjectStore/detail/Graph.h"      // the object graph
#include "Platform/ObjectStore/detail/Query.h"      // predicates, queries
#include "Platform/ObjectStore/detail/Notifiers.h"  // change sets, notifiers
#include "Platform/ObjectStore/detail/Engine.h"     // the store instance

namespace ObjectStore::detail {

// Throws RealmError with the code and text.
[[noreturn]] void fail(ErrorCode code, const std::string& description);

}  // namespace ObjectStore::detail
