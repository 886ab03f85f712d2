/*
 * Shared helpers behind ZNLDataService: opening the default store, running one write transaction,
 * removing an object, and giving a colour its place in a folder. Store errors go to the
 * ZNLErrorHandler alert, except in `remove`, which hands write errors back to its caller. A
 * read-only store is reported once per file path through a set that lasts the whole session, and
 * every write path checks that set before it begins a transaction.
 */
#include "picker/Library/ZNLDataService.h"

#include <filesystem>
#include <set>

#include "picker/Library/FolderIndex.h"
#include "picker/Library/ZNLErrorHandler.h"

namespace libraryservice {

namespace {
// Per store file: a session that moves to another file is told again.
std::set<std::string>& toldPaths() {
    // A function-local static, so the set exists from its first use on, whatever order statics are
    // made in, and keeps its paths until the program ends.
    static std::set<std::string> paths;
    return paths;
}
}  // namespace

bool tellIfReadOnly(const ObjectStore::Realm& realm) {
    if (!realm.isReadOnly()) return false;
    // `insert(...).second` is true only the first time a path goes in, so each read-only file gets
    // one alert; later refusals return true silently.
    if (toldPaths().insert(realm.configuration().path).second) {
        showWarningAlert("The colour library '" + realm.configuration().path +
                         "' cannot be written, so it was opened read-only: its colours are shown and picked colours "
                         "are still copied, but changes made in this session are not kept.");
    }
    return true;
}

bool toldReadOnly() {
    // The told paths are compared as text first, then as files. `ec` takes any filesystem error,
    // such as a missing file, so `equivalent` returns false instead of throwing.
    auto path = ObjectStore::Configuration::defaultConfiguration().resolvedPath();
    std::error_code ec;
    for (const auto& told : toldPaths())
        if (told == path || std::filesystem::equivalent(told, path, ec)) return true;
    return false;
}

void placeInFolder(const std::shared_ptr<ZNLColorFolder>& folder, ZNLColorItem& item) {
    item.setOwner(folder);
    // After `setOwner` the item itself can be among the folder's linked colours, so its own order
    // counts. For example, colours with orders 3 and 7 give the new item 8; an empty folder gives
    // 1.
    std::optional<std::int64_t> largest;
    if (auto index = FolderIndex::of(*folder)) {
        largest = index->largestOrder(*folder);
    } else {
        for (auto& other : folder->objects().objects())
            largest = largest ? std::max(*largest, other->order()) : other->order();
    }
    item.setOrder(largest.value_or(0) + 1);
}

std::shared_ptr<ObjectStore::Realm> open() {
    try {
        return ObjectStore::Realm::open();
    } catch (const ObjectStore::RealmError& e) {
        ZNLErrorHandler::shared().handle(e.error());
        return nullptr;
    }
}

namespace {

bool writeIn(const std::shared_ptr<ObjectStore::Realm>& realm, const std::function<void(ObjectStore::Realm&)>& change) {
    // The read-only check comes before `beginWrite`, so no transaction is ever opened on a store
    // that cannot keep it.
    if (!realm || tellIfReadOnly(*realm)) return false;
    try {
        realm->beginWrite();
    } catch (const ObjectStore::RealmError& e) {
        ZNLErrorHandler::shared().handle(e.error());
        return false;
    }
    try {
        change(*realm);
        // An empty token list means no notification observer is skipped for this change.
        realm->commitWrite({});
    } catch (const ObjectStore::RealmError& e) {
        // The transaction is cancelled only while it is still open, so the store is left with no
        // dangling write before the alert.
        if (realm->isInWriteTransaction()) realm->cancelWrite();
        ZNLErrorHandler::shared().handle(e.error());
        return false;
    } catch (...) {
        if (realm->isInWriteTransaction()) realm->cancelWrite();
        // A non-store exception still cancels the write, then reaches the caller unchanged.
        throw;
    }
    return true;
}

}  // namespace

bool write(const std::function<void(ObjectStore::Realm&)>& change) { return writeIn(open(), change); }

bool writeBeside(const ObjectStore::Object& object, const std::function<void(ObjectStore::Realm&)>& change) {
    auto realm = object.realm();
    const auto defaults = ObjectStore::Configuration::defaultConfiguration();
    // The open store's path is resolved already: the same text names the same file.
    if (!realm || realm->configuration().path != defaults.resolvedPath() ||
        realm->configuration().schemaVersion != defaults.schemaVersion)
        return write(change);
    return writeIn(realm, change);
}

std::optional<Foundation::Error> remove(const std::shared_ptr<ObjectStore::Object>& object) {
    std::shared_ptr<ObjectStore::Realm> realm;
    try {
        realm = ObjectStore::Realm::open();
    } catch (const ObjectStore::RealmError& e) {
        // Reported to the user and to the caller: nothing was removed.
        ZNLErrorHandler::shared().handle(e.error());
        return e.error();
    }
    // A read-only store yields a fileAccess error. The session's single alert may come from
    // `tellIfReadOnly`, but there is none per call.
    if (tellIfReadOnly(*realm))
        return Foundation::Error{ObjectStore::ErrorDomain,
                                 static_cast<long>(ObjectStore::ErrorCode::fileAccess),
                                 "The colour library is read-only.",
                                 {}};
    try {
        realm->beginWrite();
        realm->remove(object);
        realm->commitWrite({});
    } catch (const ObjectStore::RealmError& e) {
        if (realm->isInWriteTransaction()) realm->cancelWrite();
        // Unlike `writeIn`, a failed write shows no alert here; the caller gets the error.
        return e.error();
    }
    return std::nullopt;
}

}  // namespace libraryservice
