#pragma once
// The object database: a store file opened per thread, write transactions,
// queries and migrations. The file is SQLite (see docs/architecture.md,
// "Object store", for its layout).
//
// - `Realm::open` gives the thread's instance for the file: opening the same
//   file again on the same thread, while an instance is alive, gives the same
//   instance (so objects read on a thread are live for every caller there),
//   brought up to date with commits made by other connections.
// - A write transaction is one SQLite transaction: a committed write survives
//   a killed process; a cancelled or failed one leaves no trace, in the file
//   or in memory.
// - Store failures throw `RealmError`, which carries a `Foundation::Error`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Error.h"
#include "Platform/ObjectStore/Object.h"
#include "Platform/ObjectStore/Results.h"
#include "Platform/ObjectStore/Schema.h"

namespace ObjectStore {

inline constexpr const char* ErrorDomain = "ObjectStore";

enum class ErrorCode : long {
    fail = 1,
    fileAccess = 2,             // the file or its directory cannot be opened or created
    invalidDatabase = 3,        // the file is not a store this program can read
    schemaVersionNewer = 4,     // the file was written by a newer schema version
    schemaMismatch = 5,         // the schema changed without a new schema version
    migrationFailed = 6,        // the migration block failed or left the store inconsistent
    primaryKeyExists = 7,       // a plain add of an object whose primary key is taken
    invalidObject = 8,          // a deleted object, or one of another store
    notInWriteTransaction = 9,  // a change outside a write transaction
    alreadyInWriteTransaction = 10,
    commitFailed = 11,  // the file could not be written
    wrongThread = 12,
    invalidValue = 13,  // a missing or malformed primary key
};

class RealmError : public std::runtime_error {
public:
    explicit RealmError(Foundation::Error error) : std::runtime_error(error.description), error_(std::move(error)) {}
    RealmError(ErrorCode code, const std::string& description);

    const Foundation::Error& error() const { return error_; }
    ErrorCode code() const { return static_cast<ErrorCode>(error_.code); }

private:
    Foundation::Error error_;
};

// A stored object's values as the store shows them to a class observer.
class StoredValues {
public:
    explicit StoredValues(const detail::Record& record);
    StoredValues(const detail::Table& table, std::int64_t key) : table_(&table), key_(key) {}
    std::int64_t key() const { return key_; }
    // A property's stored value: a link reads as the linked object's key.
    Foundation::Value value(int index) const;
    // The text of a text value without a copy (valid until the next read of
    // the class); nothing for any other value.
    std::optional<std::string_view> text(int index) const;

private:
    const detail::Table* table_ = nullptr;
    const detail::Record* record_ = nullptr;
    std::int64_t key_ = 0;
};

// Something its owner derives from the stored objects of one class (an
// index of its own), kept up to date by the store on the store's thread:
// `willChange` before an object's stored values change or it is removed,
// `didChange` after it was added or changed, and `reset` when anything may
// have changed at once (a reload after another connection's commit, a
// cancelled or failed write); the owner rebuilds it then with
// `Realm::visit`. `property` is the position of the one property that
// changes, or -1 for an object added or removed.
class ClassObserver {
public:
    virtual ~ClassObserver() = default;
    virtual void willChange(const StoredValues& object, int property) = 0;
    virtual void didChange(const StoredValues& object, int property) = 0;
    virtual void reset() = 0;
};

class Migration;
using MigrationBlock = std::function<void(Migration& migration, std::uint64_t oldSchemaVersion)>;

struct Configuration {
    // The store file; empty means the default path for "default.realm".
    std::string path;
    std::uint64_t schemaVersion = 0;
    MigrationBlock migrationBlock;
    // The classes of the store; nothing means every registered type.
    std::optional<Schema> objectTypes;
    // Indexes the file keeps on a class's stored single properties, each
    // (property, descending), so that `Realm::keysFromFile` costs the rows
    // it returns. Made at open in a writable file that lacks them.
    struct Index {
        std::string className;
        std::vector<std::pair<std::string, bool>> properties;
    };
    std::vector<Index> indexes;

    // <application support>/<fileName>.
    static std::string defaultPath(const std::string& fileName = "default.realm");
    // The process-wide default configuration (a default path and schema
    // version 0 until one is installed).
    static Configuration defaultConfiguration();
    static void setDefaultConfiguration(Configuration configuration);

    std::string resolvedPath() const { return path.empty() ? defaultPath() : path; }
};

enum class UpdatePolicy {
    error,     // an existing primary key is an error
    modified,  // add or update: an existing object gets every stored property
};

namespace detail {
class RealmCore;
}

class Realm {
public:
    // The default configuration. Throws RealmError, and nothing else, for
    // whatever the file holds (see ErrorCode; a file of a later format
    // version is `schemaVersionNewer`); a failed open leaves the file and
    // its log as they were.
    static std::shared_ptr<Realm> open();
    static std::shared_ptr<Realm> open(const Configuration& configuration);

    explicit Realm(std::shared_ptr<detail::RealmCore> core);

    const Configuration& configuration() const;
    const Schema& schema() const;
    SchemaRef objectSchema(const std::string& className) const;

    // The schema version stored in the file at `path`, or nothing when there
    // is no store there. Throws RealmError for a file it cannot read.
    static std::optional<std::uint64_t> schemaVersionAtPath(const std::string& path);

    // --- write transactions ---
    void beginWrite();
    // Throws RealmError when the file cannot be written; the transaction is
    // then rolled back.
    void commitWrite(const std::vector<NotificationTokenRef>& withoutNotifying = {});
    void cancelWrite();
    bool isInWriteTransaction() const;
    // The file or its folder cannot be written: the store was opened for
    // reading only, and `beginWrite` fails (fileAccess).
    bool isReadOnly() const;
    // Begins, runs the block and commits; an exception from the block cancels
    // the transaction and propagates.
    void write(const std::function<void()>& block, const std::vector<NotificationTokenRef>& withoutNotifying = {});

    // --- objects ---
    // Adds an unmanaged object (and the unmanaged objects it links to). With
    // `UpdatePolicy::error` an existing primary key throws RealmError
    // (primaryKeyExists) and nothing is added; with `modified` the stored
    // object takes every stored property of the given one, and the given
    // handle becomes a handle of the stored object.
    void add(const std::shared_ptr<Object>& object, UpdatePolicy policy = UpdatePolicy::error);
    // A new stored object of a class from property values by name (missing
    // properties take their defaults).
    std::shared_ptr<Object> create(const std::string& className, const Foundation::Dictionary& values,
                                   UpdatePolicy policy = UpdatePolicy::error);
    void remove(const std::shared_ptr<Object>& object);
    void remove(const AnyResults& results);
    void removeAll();

    AnyResults objects(const std::string& className) const;
    template <class T>
    Results<T> objects() const {
        return Results<T>(objects(T::objectSchema()->className));
    }
    // The object with that primary key, or nullptr.
    std::shared_ptr<Object> object(const std::string& className, const Foundation::Value& primaryKey) const;
    template <class T>
    std::shared_ptr<T> object(const Foundation::Value& primaryKey) const {
        return std::dynamic_pointer_cast<T>(object(T::objectSchema()->className, primaryKey));
    }

    // The observer of a class kept under `name` by this instance (one per
    // thread and file), made by `make` on first use; it lives as long as the
    // instance does.
    std::shared_ptr<ClassObserver> classObserver(const std::string& className, const std::string& name,
                                                 const std::function<std::shared_ptr<ClassObserver>()>& make) const;
    // Runs in every write of this instance just before it commits, with the
    // keys of the class's objects the write added (and kept): what it writes
    // commits with them, in the same transaction. Kept under `name` (which it
    // replaces; an empty hook removes it) as long as the instance lives. A
    // hook leaves undone what it cannot do: an exception from it is dropped,
    // and the write commits as it stands.
    using AddedObjectsHook = std::function<void(const std::vector<std::int64_t>& keys)>;
    void setAddedObjectsHook(const std::string& className, const std::string& name, AddedObjectsHook hook) const;
    // Every stored object of the class, in natural order.
    void visit(const std::string& className, const std::function<void(const StoredValues&)>& block) const;
    // A stored object's key (0 for an unmanaged one), and the object of a key
    // of the class (nullptr when there is none).
    static std::int64_t objectKey(const Object& object);
    std::shared_ptr<Object> objectWithKey(const std::string& className, std::int64_t key) const;

    // The file's log of changed rows, for a caller that wants to know later
    // whether a class changed (by any program, of any version): in a write
    // transaction the file's newest (nothing else commits meanwhile), else
    // that of the instance's version before its own commits; nothing when
    // the log cannot vouch for what came before (a file written without its
    // triggers).
    std::optional<std::int64_t> changeMark() const;
    // The keys of the class's objects added, changed or removed (or whose
    // lists changed) in the file since `mark`, ascending; nothing when the
    // log cannot tell. Throws RealmError.
    std::optional<std::vector<std::int64_t>> changedSince(const std::string& className, std::int64_t mark) const;
    // The first `limit` objects of a class, as the file itself finds them
    // (through an index of `Configuration::indexes` it costs the rows
    // returned, whatever the class holds): those whose `equal` properties
    // hold the values (a link by its target's key; a stored null counts as
    // the property's default), by `sortedBy` (descending: nulls last), ties
    // in natural order. Nothing while the instance has changes of the class
    // its file version lacks (an open write, its own commits not read back
    // yet) or the file cannot answer: the caller reads the objects then.
    struct FileQuery {
        std::string className;
        std::vector<std::pair<std::string, Foundation::Value>> equal;
        std::string sortedBy;
        bool descending = false;
        std::size_t limit = 0;
    };
    std::optional<std::vector<std::int64_t>> keysFromFile(const FileQuery& query) const;
    // Short texts the caller keeps in the store file, apart from the store's
    // own: the newest committed value (or the open write's), and one set in
    // the open write, committed or rolled back with it.
    std::optional<std::string> fileValue(const std::string& key) const;
    void setFileValue(const std::string& key, std::string value);

    // Brings the instance up to date with commits of other connections;
    // true when something changed. Throws RealmError.
    bool refresh();

    const std::shared_ptr<detail::RealmCore>& core() const { return core_; }

private:
    std::shared_ptr<detail::RealmCore> core_;
};

// A damaged store salvaged: where the damaged file is kept, and how many
// objects of each class the new store holds.
struct SalvageResult {
    std::string setAsidePath;
    std::map<std::string, std::size_t> objects;
};

// For a store file that cannot be read (`invalidDatabase`), with no instance
// open on it: moves the file and its log aside as they are (see
// Foundation::setFileAside; a log without its file gets an empty one to go
// with), makes a new store at its path with the configuration, and copies
// into it every object that can still be read from the file with its log's
// committed pages laid in (Foundation::sqliteFileWithLog):
// through SQLite, stepping past the parts it refuses, then page by page for
// what no readable tree reaches. Values go over by property name; objects
// keep their keys, and no key is given out again. Throws RealmError when the
// file cannot be set aside or the new store cannot be made or written (the
// damaged file stays aside then).
SalvageResult salvageStore(const Configuration& configuration);

// Given to the migration block: every object of the file in its old form
// (read only; properties the new schema no longer has can still be read) and
// its new form (the values of the properties both forms share, the new
// schema's defaults for the others).
class Migration {
public:
    using EnumerateBlock =
        std::function<void(const std::shared_ptr<Object>& oldObject, const std::shared_ptr<Object>& newObject)>;
    virtual ~Migration() = default;
    virtual const Schema& oldSchema() const = 0;
    virtual const Schema& newSchema() const = 0;
    // Visits each object of the class in the store's natural order. A class
    // only one of the forms has gives a null object for the other.
    virtual void enumerateObjects(const std::string& className, const EnumerateBlock& block) = 0;
    // A new object in the new form.
    virtual std::shared_ptr<Object> create(const std::string& className, const Foundation::Dictionary& values) = 0;
    // Deletes an object of the new form.
    virtual void deleteObject(const std::shared_ptr<Object>& newObject) = 0;
};

namespace testing {
// Makes the next `count` commits on this process fail as a full disk would
// (the transaction is rolled back). 0 turns it off.
void failNextCommits(int count);
// Runs `action` once, on the committing thread, just after the next commit
// of this process is in the file and before its instance takes the version
// after it: as another connection's commit landing in between would.
void afterNextCommit(std::function<void()> action);
// While set, store files opened on this process are treated as not writable
// (as a read-only file is for a user other than root).
void denyStoreWrites(bool deny);
// Stores opened from now on read rows in blocks of `blockKeys` keys and
// keep at most `bytes` of them (beyond the last block of each class read);
// no arguments: the sizes the store has. So that tests reach, with a few
// rows, what a large store does.
void limitRowCache(std::int64_t blockKeys, std::size_t bytes);
void limitRowCache();
// While an error is set, the process's inotify instance (`initError`) or
// watch on a file's log (`watchError`) cannot be made, failing with that
// errno (as with the user's instances used up: EMFILE; no watch left:
// ENOSPC). Setting it starts the process's watch over, for files opened
// from then on.
void failInotify(int initError, int watchError);
// How many times a list of links was read whole to be read by index (once
// per list and version of its store).
std::uint64_t listScans();
// How many store instances this process has made and loaded (an open that
// finds the thread's instance of the file makes none).
std::uint64_t instancesMade();
// How many rows the store's statements have read in this process.
std::uint64_t rowsRead();
// Forgets the file's log of changed rows up to its newest entry, as a
// long log is trimmed: instances whose version is older compare the
// tables whole at their next refresh.
void trimChangeLog(const std::string& path);
// The name of the file layer the store's writable connections open through
// (for a test's own connection), and how many writes to a write-ahead log
// it has handed to SQLite's own in this process.
const char* storeFileLayer();
std::uint64_t logWritesMade();
}  // namespace testing

}  // namespace ObjectStore
