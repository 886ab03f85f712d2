// The store handle (`Realm`): opening a thread's instance for a file, and
// the calls it passes on to the engine (Engine.cpp).

#include "Platform/ObjectStore/Realm.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "Platform/Foundation/Directories.h"
#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/FileFormat.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore {

// Wraps the code and text in a Foundation::Error under this module's ErrorDomain, with the code
// cast to long and no extra info.
RealmError::RealmError(ErrorCode code, const std::string& description)
    : RealmError(Foundation::Error{ErrorDomain, static_cast<long>(code), description, {}}) {}

// --- configuration ------------------------------------------------------------

namespace {
// Guards the default configuration. Both the getter and the setter take it, so a reader gets a
// whole copy and never one that is half-assigned.
std::mutex gDefaultMutex;
// The slot is a function-local static, built on first use, so its construction does not depend on
// the order in which other files' statics are built.
Configuration& defaultSlot() {
    static Configuration c;
    return c;
}

// The instances open on this thread, by file; a forked child starts afresh.
struct ThreadCache {
    // The process id the cache was filled under. getpid never returns 0, so the first open on a
    // thread always takes the reset branch.
    pid_t pid = 0;
    // Weak pointers mean the cache never keeps an instance alive. Once every Realm sharing a core
    // is gone, lock() yields null and the next open builds a new core.
    std::unordered_map<std::string, std::weak_ptr<detail::RealmCore>> cores;
};
thread_local ThreadCache tCache;

// Builds one key per file. The path is made absolute, then its directory (not the file) is
// resolved through symlinks and dot segments, so a file not yet created still gets a stable key.
// For example, "./a/../b.db" under /x becomes "/x/b.db". On error it falls back to the absolute
// path, or to the input itself.
std::string canonicalPath(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) return path;
    auto dir = std::filesystem::weakly_canonical(abs.parent_path(), ec);
    return ec ? abs.string() : (dir / abs.filename()).string();
}
}  // namespace

std::string Configuration::defaultPath(const std::string& fileName) {
    return Foundation::applicationSupportDirectory() + "/" + fileName;
}

// Returns a copy taken under the lock, so a later setDefaultConfiguration leaves configurations
// already handed out unchanged.
Configuration Configuration::defaultConfiguration() {
    std::lock_guard lock(gDefaultMutex);
    return defaultSlot();
}

void Configuration::setDefaultConfiguration(Configuration configuration) {
    std::lock_guard lock(gDefaultMutex);
    defaultSlot() = std::move(configuration);
}

// --- Realm --------------------------------------------------------------------

Realm::Realm(std::shared_ptr<detail::RealmCore> core) : core_(std::move(core)) {}

namespace {
// Counts cores built by open, not Realm handles; a reopen served from the cache adds nothing.
std::atomic<std::uint64_t> gInstancesMade{0};
}  // namespace

std::uint64_t testing::instancesMade() { return gInstancesMade; }

std::shared_ptr<Realm> Realm::open() { return open(Configuration::defaultConfiguration()); }

// Canonicalising the path first lets two spellings of one file share a cache entry. A live core is
// reused only at the same schema version, otherwise schemaMismatch is raised. A reused core is
// refreshed so the new handle sees the latest state. Every call returns a new Realm, even when the
// core is shared.
std::shared_ptr<Realm> Realm::open(const Configuration& configuration) {
    Configuration config = configuration;
    config.path = canonicalPath(configuration.resolvedPath());
    // Checked on every open because a forked child's thread inherits the parent's thread_local
    // map, and the parent's cores must not be reused there.
    if (tCache.pid != getpid()) {
        tCache.cores.clear();
        tCache.pid = getpid();
    }
    // operator[] inserts an empty weak_ptr for an unseen path; lock() then yields null and the
    // code below fills that entry.
    if (auto core = tCache.cores[config.path].lock()) {
        if (core->configuration().schemaVersion != config.schemaVersion)
            detail::fail(ErrorCode::schemaMismatch, "The store '" + config.path +
                                                        "' is already open with schema version " +
                                                        std::to_string(core->configuration().schemaVersion) + ".");
        core->refresh();
        return std::make_shared<Realm>(core);
    }
    // If RealmCore::open throws, the empty entry made above stays in the map and nothing is
    // counted.
    auto core = detail::RealmCore::open(config);
    ++gInstancesMade;
    tCache.cores[config.path] = core;
    return std::make_shared<Realm>(core);
}

const Configuration& Realm::configuration() const { return core_->configuration(); }
bool Realm::isReadOnly() const { return core_->readOnly(); }
const Schema& Realm::schema() const { return core_->schema(); }
SchemaRef Realm::objectSchema(const std::string& className) const { return core_->objectSchema(className); }

// Reads the stored schema version without opening a Realm. It returns null when no file exists. It
// raises fileAccess when SQLite cannot open the file, and invalidDatabase when the meta table is
// missing, unreadable or has no schemaVersion row. The handle is closed on every path before fail
// or return.
std::optional<std::uint64_t> Realm::schemaVersionAtPath(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    sqlite3* db = nullptr;
    if (int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr); rc != SQLITE_OK) {
        // A failed sqlite3_open_v2 may still hand back a handle carrying the message; without one,
        // the text comes from the return code.
        std::string reason = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        detail::fail(ErrorCode::fileAccess, "Unable to open the store at '" + path + "': " + reason);
    }
    std::optional<std::uint64_t> version;
    try {
        detail::Statement st(db, "SELECT value FROM _vexil_meta WHERE key='schemaVersion'");
        if (st.step()) version = static_cast<std::uint64_t>(st.integer(0));
    } catch (const detail::SqlError&) {
        sqlite3_close(db);
        detail::fail(ErrorCode::invalidDatabase, "The file '" + path + "' is not a store file this program can read.");
    }
    sqlite3_close(db);
    if (!version)
        detail::fail(ErrorCode::invalidDatabase, "The file '" + path + "' is not a store file this program can read.");
    return version;
}

void Realm::beginWrite() { core_->beginWrite(); }
void Realm::commitWrite(const std::vector<NotificationTokenRef>& withoutNotifying) {
    core_->commitWrite(withoutNotifying);
}
void Realm::cancelWrite() { core_->cancelWrite(); }
bool Realm::isInWriteTransaction() const { return core_->inWriteTransaction(); }

// If block throws, an open transaction is cancelled and the exception rethrown. The
// isInWriteTransaction checks let block commit or cancel on its own, after which nothing more is
// done.
void Realm::write(const std::function<void()>& block, const std::vector<NotificationTokenRef>& withoutNotifying) {
    beginWrite();
    try {
        block();
    } catch (...) {
        if (isInWriteTransaction()) cancelWrite();
        throw;
    }
    if (isInWriteTransaction()) commitWrite(withoutNotifying);
}

// A null object is a std::invalid_argument, not a store error. Adding outside a write transaction
// raises notInWriteTransaction.
void Realm::add(const std::shared_ptr<Object>& object, UpdatePolicy policy) {
    if (!object) throw std::invalid_argument("Cannot add a null object.");
    if (!core_->inWriteTransaction())
        detail::fail(ErrorCode::notInWriteTransaction, "Cannot change the store outside of a write transaction.");
    core_->insert(object, policy);
}

// Values are set on the unmanaged object before add, so the insert sees all of them. add's checks
// still apply, so calling create outside a write throws after the object is built.
std::shared_ptr<Object> Realm::create(const std::string& className, const Foundation::Dictionary& values,
                                      UpdatePolicy policy) {
    auto object = core_->makeUnmanaged(className);
    for (auto& [key, value] : values) object->setValue(key, value);
    add(object, policy);
    return object;
}

void Realm::remove(const std::shared_ptr<Object>& object) {
    if (!object) throw std::invalid_argument("Cannot delete a null object.");
    // Refuses an object whose record belongs to another core, or one already invalidated.
    if (object->record()->graph != core_.get() || object->isInvalidated())
        detail::fail(ErrorCode::invalidObject,
                     "Object has been deleted or invalidated, or is not managed by this store.");
    core_->remove(object->record());
}

// The query is evaluated once, up front. A key the table no longer holds when its turn comes is
// skipped rather than looked up.
void Realm::remove(const AnyResults& results) {
    const auto view = results.query()->evaluate();
    if (view.empty()) return;
    // A copy: removing changes the result set.
    const std::vector<std::int64_t> keys(view.begin(), view.end());
    detail::Table& table = *results.query()->table();
    for (std::int64_t key : keys)
        if (table.keys.contains(key)) core_->remove(table.record(key));
}

// Goes class by class in the core's class order, removing each class's full result set through
// remove(AnyResults).
void Realm::removeAll() {
    for (auto& name : core_->classOrder()) remove(objects(name));
}

// Nothing is evaluated here. The query holds only the core and the class schema, and is run later
// by its reader, as remove(AnyResults) does.
AnyResults Realm::objects(const std::string& className) const {
    auto schema = core_->objectSchema(className);
    if (!schema) detail::fail(ErrorCode::invalidObject, "Class '" + className + "' is not in the store's schema.");
    auto q = std::make_shared<detail::Query>();
    q->graph = core_;
    q->schema = schema;
    return AnyResults(q);
}

// The class is checked first, so an unknown class raises invalidObject before any key lookup;
// whatever the lookup returns is passed to handle.
std::shared_ptr<Object> Realm::object(const std::string& className, const Foundation::Value& primaryKey) const {
    if (!core_->objectSchema(className))
        detail::fail(ErrorCode::invalidObject, "Class '" + className + "' is not in the store's schema.");
    return core_->handle(core_->lookupPrimaryKey(className, primaryKey));
}

bool Realm::refresh() { return core_->refresh(); }

// Built from a record, values come from that record. Built from a table and key (as in visit),
// they come from a RowRef of that row.
StoredValues::StoredValues(const detail::Record& record) : record_(&record), key_(record.key) {}

Foundation::Value StoredValues::value(int index) const {
    return record_ ? record_->value(static_cast<std::size_t>(index))
                   : detail::RowRef(*table_, key_).value(static_cast<std::size_t>(index));
}

std::optional<std::string_view> StoredValues::text(int index) const {
    return record_ ? record_->text(static_cast<std::size_t>(index))
                   : detail::RowRef(*table_, key_).text(static_cast<std::size_t>(index));
}

// Returns the observer already registered under name on the class's table. Otherwise it calls
// make, registers a non-null result and returns it. make therefore runs only when no observer of
// that name exists, and a null result is returned unregistered.
std::shared_ptr<ClassObserver> Realm::classObserver(const std::string& className, const std::string& name,
                                                    const std::function<std::shared_ptr<ClassObserver>()>& make) const {
    detail::Table* t = core_->table(className);
    if (!t) detail::fail(ErrorCode::invalidObject, "Class '" + className + "' is not in the store's schema.");
    for (auto& [held, observer] : t->observers)
        if (held == name) return observer;
    auto made = make();
    if (made) core_->addObserver(*t, name, made);
    return made;
}

void Realm::setAddedObjectsHook(const std::string& className, const std::string& name, AddedObjectsHook hook) const {
    core_->setAddedObjectsHook(className, name, std::move(hook));
}

// Calls block once per key, in the table's key order, each time with values read from that table
// row.
void Realm::visit(const std::string& className, const std::function<void(const StoredValues&)>& block) const {
    const detail::Table* t = core_->table(className);
    if (!t) detail::fail(ErrorCode::invalidObject, "Class '" + className + "' is not in the store's schema.");
    for (std::int64_t key : t->keys) block(StoredValues(*t, key));
}

std::optional<std::vector<std::int64_t>> Realm::keysFromFile(const FileQuery& query) const {
    return core_->keysFromFile(query);
}

std::optional<std::int64_t> Realm::changeMark() const { return core_->changeMark(); }

// SQLite errors become store errors, with the code chosen by codeForSql and the store's path in
// the text.
std::optional<std::vector<std::int64_t>> Realm::changedSince(const std::string& className, std::int64_t mark) const {
    try {
        return core_->changedSince(className, mark);
    } catch (const detail::SqlError& e) {
        detail::fail(detail::codeForSql(e.code()),
                     "The store '" + core_->path() + "' could not be read: " + e.what() + ".");
    }
}

std::optional<std::string> Realm::fileValue(const std::string& key) const {
    try {
        return core_->fileValue(key);
    } catch (const detail::SqlError& e) {
        detail::fail(detail::codeForSql(e.code()),
                     "The store '" + core_->path() + "' could not be read: " + e.what() + ".");
    }
}

void Realm::setFileValue(const std::string& key, std::string value) { core_->setFileValue(key, std::move(value)); }

// Returns 0 for an object with no record, no graph, or an invalidated record; otherwise it returns
// the record's key.
std::int64_t Realm::objectKey(const Object& object) {
    const auto& record = object.record();
    return record && record->graph && !record->invalidated ? record->key : 0;
}

std::shared_ptr<Object> Realm::objectWithKey(const std::string& className, std::int64_t key) const {
    return core_->handle(core_->lookup(className, key));
}

}  // namespace ObjectStore
