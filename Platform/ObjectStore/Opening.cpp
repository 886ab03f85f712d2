// Opening a store instance on its file: checking the file is ours, making,
// migrating or reading its schema, and loading it; the connections.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/FileFormat.h"
#include "Platform/ObjectStore/detail/LogWrites.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore {
namespace detail {

namespace {

// A write-ahead log's header; frames follow it.
constexpr std::uintmax_t kLogHeaderBytes = 32;

}  // namespace

namespace {

// Differences that need a migration, as readable lines; classes the file
// lacks are listed apart (they can be added without one).
std::vector<std::string> schemaDifferences(const Schema& target, const Schema& file, std::vector<SchemaRef>& added) {
    std::vector<std::string> out;
    for (auto& t : target) {
        auto it = std::find_if(file.begin(), file.end(), [&](auto& f) { return f->className == t->className; });
        if (it == file.end()) {
            added.push_back(t);
            continue;
        }
        const ObjectSchema& f = **it;
        for (auto& p : t->properties) {
            const Property* old = f.property(p.name);
            if (!old)
                out.push_back("Property '" + t->className + "." + p.name + "' has been added.");
            else if (!old->sameStoredForm(p))
                out.push_back("Property '" + t->className + "." + p.name + "' has been changed.");
        }
        for (auto& p : f.properties)
            if (!t->property(p.name)) out.push_back("Property '" + t->className + "." + p.name + "' has been removed.");
        if (f.primaryKey != t->primaryKey)
            out.push_back("Primary key of '" + t->className + "' has changed from '" + f.primaryKey + "' to '" +
                          t->primaryKey + "'.");
    }
    return out;
}

Schema targetSchema(const Configuration& c) {
    Schema s;
    if (c.objectTypes)
        s = *c.objectTypes;
    else
        for (auto& t : registeredObjectTypes()) s.push_back(t.schema);
    std::set<std::string> names;
    for (auto& cls : s) {
        if (auto e = cls->validationError(); !e.empty()) fail(ErrorCode::fail, "Invalid schema: " + e);
        if (!names.insert(cls->className).second)
            fail(ErrorCode::fail, "Invalid schema: class '" + cls->className + "' appears twice.");
    }
    auto find = [&](const std::string& name) -> SchemaRef {
        for (auto& cls : s)
            if (cls->className == name) return cls;
        return nullptr;
    };
    for (auto& cls : s)
        for (auto& p : cls->properties) {
            if (p.type == PropertyType::Object && !find(p.objectClassName))
                fail(ErrorCode::fail, "Invalid schema: '" + cls->className + "." + p.name +
                                          "' links to the unknown class '" + p.objectClassName + "'.");
            if (p.type == PropertyType::LinkingObjects) {
                auto origin = find(p.objectClassName);
                const Property* link = origin ? origin->property(p.linkOriginPropertyName) : nullptr;
                if (!link || link->type != PropertyType::Object || link->objectClassName != cls->className)
                    fail(ErrorCode::fail, "Invalid schema: '" + cls->className + "." + p.name +
                                              "' names no link to it in '" + p.objectClassName + "'.");
            }
        }
    return s;
}

}  // namespace

namespace {

bool gDenyWrites = false;

bool fileWritable(const std::string& path, const std::string& dir) {
    if (gDenyWrites) return false;
    // The folder too: a store in WAL mode writes its log and index beside it.
    return ::access(path.c_str(), W_OK) == 0 && ::access(dir.c_str(), W_OK) == 0;
}

// A plain read-only open where SQLite can read the file so (its log read
// too); else an immutable one, which needs no index file beside it.
// `immutable` says which one the first connection took, and is kept for the others.
int openReadOnly(const std::string& path, sqlite3** db, bool& immutable) {
    if (!immutable) {
        int rc = sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc == SQLITE_OK &&
            sqlite3_exec(*db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK)
            return rc;
        sqlite3_close_v2(*db);
        *db = nullptr;
    }
    immutable = true;
    std::string uri = "file:";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static const char* const kHex = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[static_cast<unsigned char>(c) >> 4];
            uri += kHex[static_cast<unsigned char>(c) & 15];
        } else {
            uri += c;
        }
    }
    uri += "?immutable=1";
    return sqlite3_open_v2(uri.c_str(), db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
}

}  // namespace

ErrorCode codeForSql(int rc) {
    switch (rc & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_FORMAT:
            return ErrorCode::invalidDatabase;
        default:
            return ErrorCode::fileAccess;
    }
}

// --- opening ---------------------------------------------------------------------

std::shared_ptr<RealmCore> RealmCore::open(const Configuration& configuration) {
    std::shared_ptr<RealmCore> core(new RealmCore());
    core->configuration_ = configuration;
    core->path_ = configuration.resolvedPath();
    core->thread_ = std::this_thread::get_id();
    // Whatever fails, the file and its log are left as they were found
    // (a closing connection would fold the log into the file), and the
    // caller gets a RealmError: reading a damaged file can fail anywhere.
    try {
        core->openFile();
        core->prepareSchema();
        core->loadAll();
        // Only once the open read the file (a small one's every key): a
        // file found damaged then is set aside as it was, never written to
        // first.
        if (!core->readOnly_) {
            core->ensureChangeLog();
            core->ensureIndexes();
        }
        core->watchForCommits();
    } catch (const RealmError&) {
        core->leaveFileAsFound();
        throw;
    } catch (const SqlError& e) {
        core->leaveFileAsFound();
        // At open, a plain error of a statement of ours (a table or column
        // it names is missing) is the file's contents, not its access.
        ErrorCode code = (e.code() & 0xff) == SQLITE_ERROR ? ErrorCode::invalidDatabase : codeForSql(e.code());
        fail(code, code == ErrorCode::invalidDatabase
                       ? notAStore(core->path_)
                       : "Unable to open the store at '" + core->path_ + "': " + e.what());
    } catch (const std::bad_alloc&) {
        core->leaveFileAsFound();
        fail(ErrorCode::fileAccess, "Unable to open the store at '" + core->path_ + "': out of memory.");
    } catch (const std::exception& e) {
        // The reader's own checks (a table larger than its keys allow, a
        // row that does not fit): the file's contents are not what the
        // store writes.
        core->leaveFileAsFound();
        fail(ErrorCode::invalidDatabase, notAStore(core->path_) + " (" + e.what() + ")");
    }
    return core;
}

void RealmCore::leaveFileAsFound() {
    for (Connection* c : {reader_.get(), spare_.get(), checker_.get()})
        if (c && c->db) sqlite3_db_config(c->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

Connection::~Connection() {
    writers.clear();
    nextKeyStatement.reset();
    readNextKeyStatement.reset();
    touch.reset();
    dataVersion.reset();
    begin.reset();
    beginImmediate.reset();
    commit.reset();
    if (db) sqlite3_close_v2(db);
}

RealmCore::~RealmCore() {
    stopWatching();
    // Statements go before their connections; a transaction still open is
    // rolled back as its connection closes.
    rows_.dropStatements();
    checkerStatement_.reset();
}

void Connection::run(std::unique_ptr<Statement>& cached, const char* sql) {
    if (!cached) cached = std::make_unique<Statement>(db, sql);
    try {
        cached->step();
    } catch (...) {
        cached->reset();
        throw;
    }
    cached->reset();
}

std::unique_ptr<Connection> RealmCore::connect() {
    auto connection = std::make_unique<Connection>();
    int rc = SQLITE_OK;
    if (!readOnly_) {
        rc = sqlite3_open_v2(path_.c_str(), &connection->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, logWritesVfs());
    } else {
        rc = openReadOnly(path_, &connection->db, immutable_);
    }
    if (rc != SQLITE_OK) {
        std::string message = connection->db ? sqlite3_errmsg(connection->db) : sqlite3_errstr(rc);
        fail(ErrorCode::fileAccess, "Unable to open the store at '" + path_ + "': " + message);
    }
    sqlite3_extended_result_codes(connection->db, 1);
    sqlite3_busy_timeout(connection->db, 5000);
    // In place of SQLite's checkpoint at the end of a commit, which would
    // run while the reader still holds the version before it.
    if (!readOnly_) sqlite3_wal_hook(connection->db, &RealmCore::logWritten, this);
    return connection;
}

void RealmCore::openFile() {
    namespace fs = std::filesystem;
    fs::path p(path_);
    std::error_code ec;
    fs::path dir = p.has_parent_path() ? p.parent_path() : fs::current_path(ec);
    if (!fs::is_directory(dir, ec))
        fail(ErrorCode::fileAccess, "Unable to open the store at '" + path_ + "': the directory does not exist.");
    if (fs::is_directory(p, ec))
        fail(ErrorCode::fileAccess, "Unable to open the store at '" + path_ + "': it is a directory.");
    // SQLite takes an empty or missing file for a new database and drops
    // the log beside it: a log with pages is all that is left of the store
    // then, for a salvage to read, never to be dropped.
    const auto size = fs::file_size(p, ec);
    const bool missing = ec == std::errc::no_such_file_or_directory;
    const auto logSize = fs::file_size(path_ + "-wal", ec);
    if ((missing || size == 0) && !ec && logSize > kLogHeaderBytes)
        fail(ErrorCode::invalidDatabase, "The store file '" + path_ + "' is " + (missing ? "missing" : "empty") +
                                             ", but its write-ahead log holds pages.");
    // A store that cannot be written (the file or its folder is read-only)
    // is still read: its objects are shown, and every write is refused.
    readOnly_ = fs::exists(p, ec) && !fileWritable(path_, dir.string());
    reader_ = connect();
    sqlite3* db = reader_->db;
    // Reading the catalogue fails here for a file that is not a database.
    exec(db, "SELECT count(*) FROM sqlite_master");
    // Nothing is written (the journal mode included) to a database of
    // another program: only an empty one or one of ours.
    if (!hasTable(db, "_vexil_meta")) {
        Statement st(db, "SELECT count(*) FROM sqlite_master");
        st.step();
        if (st.integer(0) > 0) fail(ErrorCode::invalidDatabase, notAStore(path_));
    } else {
        Statement st(db, "SELECT value FROM _vexil_meta WHERE key = 'format'");
        if (!st.step() || st.type(0) != SQLITE_TEXT || st.text(0) != kFormat)
            fail(ErrorCode::invalidDatabase, notAStore(path_));
        // Before the journal mode below, which would write to it.
        Statement version(db, "SELECT value FROM _vexil_meta WHERE key = 'formatVersion'");
        if (version.step() && version.type(0) == SQLITE_INTEGER)
            refuseNewerFormat(static_cast<std::int64_t>(version.integer(0)), path_);
    }
    if (!readOnly_) exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
}

void RealmCore::prepareSchema() {
    sqlite3* const db_ = reader_->db;
    Schema target = targetSchema(configuration_);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (readOnly_) {
            // Nothing can be made or migrated: only a store of this version is read.
            FileState state = hasTable(db_, "_vexil_meta") ? readFileState(db_, path_) : FileState{};
            if (!hasTable(db_, "_vexil_meta") || state.version != configuration_.schemaVersion)
                fail(ErrorCode::fileAccess, "The store '" + path_ + "' cannot be written, and it needs to be " +
                                                (hasTable(db_, "_vexil_meta") ? "migrated." : "made."));
            std::vector<SchemaRef> added;
            auto diffs = schemaDifferences(target, state.schema, added);
            if (!diffs.empty())
                fail(ErrorCode::schemaMismatch, "The store '" + path_ + "' cannot be written, and its schema differs.");
            schema_ = target;
            return;
        }
        if (!hasTable(db_, "_vexil_meta")) {
            {
                Statement st(db_, "SELECT count(*) FROM sqlite_master WHERE type='table'");
                st.step();
                if (st.integer(0) > 0) fail(ErrorCode::invalidDatabase, notAStore(path_));
            }
            exec(db_, "BEGIN IMMEDIATE");
            if (hasTable(db_, "_vexil_meta")) {  // another process was first
                exec(db_, "COMMIT");
                continue;
            }
            createMetaTables(db_);
            setSchemaVersion(db_, configuration_.schemaVersion);
            for (auto& cls : target) {
                createClassTables(db_, *cls);
                writeClassSchema(db_, *cls, 1);
            }
            createChangeLog(db_, target);
            exec(db_, "COMMIT");
            schema_ = target;
            return;
        }
        FileState state = readFileState(db_, path_);
        if (state.version > configuration_.schemaVersion)
            fail(ErrorCode::schemaVersionNewer, "The store '" + path_ + "' has schema version " +
                                                    std::to_string(state.version) + ", newer than the version " +
                                                    std::to_string(configuration_.schemaVersion) +
                                                    " this program reads. It was left unchanged.");
        if (state.version == configuration_.schemaVersion) {
            std::vector<SchemaRef> added;
            auto diffs = schemaDifferences(target, state.schema, added);
            if (!diffs.empty()) {
                std::string message = "Migration is required due to the following errors:";
                for (auto& d : diffs) message += "\n- " + d;
                fail(ErrorCode::schemaMismatch, message);
            }
            if (!added.empty()) {
                exec(db_, "BEGIN IMMEDIATE");
                for (auto& cls : added)
                    if (!hasTable(db_, "class_" + cls->className)) {
                        createClassTables(db_, *cls);
                        writeClassSchema(db_, *cls, 1);
                    }
                exec(db_, "COMMIT");
            }
            schema_ = target;
            return;
        }
        exec(db_, "BEGIN IMMEDIATE");
        FileState locked = readFileState(db_, path_);
        if (locked.version != state.version) {  // migrated meanwhile by another process
            exec(db_, "ROLLBACK");
            continue;
        }
        migrate(target);
        schema_ = target;
        return;
    }
    fail(ErrorCode::fileAccess, "The store '" + path_ + "' keeps changing while it is opened.");
}

namespace {
// The SQL of a configured index on a class of the schema; nothing for one
// that names no class or property of it (or a list, which has no column).
std::optional<std::pair<std::string, std::string>> indexSql(const Schema& schema, const Configuration::Index& index) {
    const ObjectSchema* cls = nullptr;
    for (const auto& c : schema)
        if (c->className == index.className) cls = c.get();
    if (!cls || index.properties.empty()) return std::nullopt;
    std::string name = "_vexil_index_" + index.className, columns;
    for (const auto& column : index.properties) {
        const auto p = std::find_if(cls->properties.begin(), cls->properties.end(),
                                    [&](const Property& q) { return q.name == column.first; });
        if (p == cls->properties.end() || !p->isStored() || p->isArray) return std::nullopt;
        name += "_" + column.first;
        columns += (columns.empty() ? "" : ", ") + detail::quoted(column.first) + (column.second ? " DESC" : "");
    }
    return std::make_pair(name, "CREATE INDEX IF NOT EXISTS " + detail::quoted(name) + " ON " +
                                    quoted("class_" + index.className) + "(" + columns + ")");
}
}  // namespace

void RealmCore::ensureIndexes() {
    std::vector<std::string> missing;
    for (const auto& index : configuration_.indexes) {
        auto sql = indexSql(schema_, index);
        if (!sql) continue;
        Statement there(reader_->db, "SELECT 1 FROM sqlite_master WHERE type='index' AND name=?");
        there.bind(1, sql->first);
        if (!there.step()) missing.push_back(sql->second);
    }
    if (missing.empty()) return;
    // As the log above: on a connection of its own, which the instance's
    // next refresh takes as another program's commit. Without an index the
    // file still answers, reading the class.
    try {
        auto writer = connect();
        try {
            exec(writer->db, "BEGIN IMMEDIATE");
            for (const auto& sql : missing) exec(writer->db, sql);
            exec(writer->db, "COMMIT");
        } catch (const SqlError&) {
            sqlite3_exec(writer->db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    } catch (const RealmError&) {}
}

void RealmCore::ensureChangeLog() {
    if (logKnown_) return;
    // A file of an earlier version: the log is made on a connection of its
    // own, as another program's commit would be, while the reader keeps the
    // version it loaded; this instance's next refresh compares the tables
    // whole once and reads the log from then on. Without it the store still
    // works: each refresh compares the tables whole.
    try {
        auto writer = connect();
        try {
            exec(writer->db, "BEGIN IMMEDIATE");
            createChangeLog(writer->db, schema_);
            exec(writer->db, "COMMIT");
        } catch (const SqlError&) {
            sqlite3_exec(writer->db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    } catch (const RealmError&) {}
}

void RealmCore::loadAll() {
    checker_ = connect();
    checkerStatement_ = std::make_unique<Statement>(checker_->db, "PRAGMA data_version");
    rows_.setConnection(reader_->db);
    // What making or migrating the file wrote goes into it before a
    // version is held.
    if (logPages_ >= kCheckpointPages)
        sqlite3_wal_checkpoint_v2(reader_->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    logPages_ = 0;
    beginSnapshot(*reader_);
    FileState state = readFileState(reader_->db, path_);
    const ChangeLogState log = readChangeLog(reader_->db, schema_);
    logKnown_ = log.complete;
    logSeq_ = log.newest;
    if (state.version != configuration_.schemaVersion)
        fail(ErrorCode::schemaMismatch, "The store '" + path_ + "' was changed by another program (schema version " +
                                            std::to_string(state.version) + ").");
    // Rows are kept as they are read at open only where the whole file
    // fits in the cache; else a pass over them would keep what is read first.
    std::uint64_t fileBytes = 0;
    const bool keep = [&] {
        Statement pages(reader_->db, "PRAGMA page_count");
        Statement pageSize(reader_->db, "PRAGMA page_size");
        if (!pages.step() || !pageSize.step()) return false;
        pageSize_ = static_cast<std::uint64_t>(pageSize.integer(0));
        fileBytes = static_cast<std::uint64_t>(pages.integer(0)) * pageSize_;
        return fileBytes <= rows_.limit();
    }();
    // A small file's keys are read here, which also finds a damaged table at
    // open; a larger one's when first needed, so opening costs the same
    // whatever the file holds.
    // A file whose keys were found damaged after such an open is read whole
    // at the next, so the damage meets the open's salvage (a mark beside it).
    const std::string checkMark = checkMarkPath(path_);
    std::error_code ec;
    const bool marked = std::filesystem::exists(checkMark, ec);
    const bool deferKeys = !marked && fileBytes > rows_.limit() / kKeysReadAtOpenShare;
    for (auto& cls : schema_) {
        Table& t = addTable(cls);
        t.reader = &rows_.reader(cls);
        t.reader->readsFor(t.keys);
        t.nextKey = std::max<std::int64_t>(1, state.nextKeys[cls->className]);
        // A read-only store may lack the tables of classes added since.
        if (readOnly_ && !hasTable(reader_->db, "class_" + cls->className)) continue;
        // The keys, and values only as far as the cache keeps them: the
        // others are read as they are asked for. Room for every key up front,
        // as growing the array would leave its earlier copies touched.
        if (deferKeys)
            t.keys.defer(*t.reader);
        else
            t.keys.assign(t.reader->readAll(rowBound(reader_->db, *cls), keep));
        t.nextKey = std::max(t.nextKey, t.keys.lastKey() + 1);
    }
    if (marked && !readOnly_) std::filesystem::remove(checkMark, ec);
    bumpVersion();
}

void RealmCore::beginSnapshot(Connection& connection) {
    if (!connection.touch)
        connection.touch = std::make_unique<Statement>(connection.db, "SELECT count(*) FROM sqlite_master");
    auto touch = [&] {
        connection.run(connection.begin, "BEGIN");
        try {
            connection.touch->step();
            connection.touch->reset();
        } catch (...) {
            connection.touch->reset();
            sqlite3_exec(connection.db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::int64_t before = checkerVersion();
        touch();
        const std::int64_t after = checkerVersion();
        if (before == after) {
            checkerBaseline_ = after;
            baselineKnown_ = true;
            return;
        }
        connection.run(connection.commit, "COMMIT");
    }
    // Commits keep landing: the next refresh compares the file whole.
    touch();
    baselineKnown_ = false;
}

std::int64_t RealmCore::checkerVersion() {
    checkerStatement_->step();
    const std::int64_t version = checkerStatement_->integer(0);
    checkerStatement_->reset();
    return version;
}

std::int64_t RealmCore::dataVersion(Connection& connection) {
    if (!connection.dataVersion)
        connection.dataVersion = std::make_unique<Statement>(connection.db, "PRAGMA data_version");
    connection.dataVersion->step();
    const std::int64_t version = connection.dataVersion->integer(0);
    connection.dataVersion->reset();
    return version;
}

bool RealmCore::logIsLong() const {
    struct stat info {};
    return !readOnly_ && ::stat((path_ + "-wal").c_str(), &info) == 0 &&
           static_cast<std::uint64_t>(info.st_size) >= std::uint64_t{kCheckpointPages} * pageSize_;
}

int RealmCore::logWritten(void* core, sqlite3*, const char*, int frames) {
    static_cast<RealmCore*>(core)->logPages_ = frames;
    return SQLITE_OK;
}

Connection& RealmCore::spare() {
    if (!spare_) {
        spare_ = connect();
        if (!readOnly_) exec(spare_->db, "PRAGMA synchronous=FULL");
    }
    return *spare_;
}

SchemaRef RealmCore::objectSchema(std::string_view className) const {
    const Table* t = table(className);
    return t ? t->schema : nullptr;
}

}  // namespace detail

namespace testing {
void denyStoreWrites(bool deny) { detail::gDenyWrites = deny; }
void limitRowCache(std::int64_t blockKeys, std::size_t bytes) {
    detail::RowCache::setSizes(std::max<std::int64_t>(1, blockKeys), bytes);
}
void limitRowCache() { detail::RowCache::setSizes(detail::RowCache::kBlockKeys, detail::RowCache::kBytes); }
}  // namespace testing

const char* testing::storeFileLayer() { return detail::logWritesVfs(); }
std::uint64_t testing::logWritesMade() { return detail::logWritesMade(); }

void testing::trimChangeLog(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return;
    }
    sqlite3_busy_timeout(db, 5000);
    detail::exec(db, "BEGIN IMMEDIATE");
    std::int64_t newest = 0;
    {
        // Finalised before the close, which would otherwise leave the connection open.
        detail::Statement st(db, "SELECT max(seq) FROM _vexil_changes");
        if (st.step()) newest = st.integer(0);
    }
    detail::trimChangeLog(db, newest);
    detail::exec(db, "COMMIT");
    sqlite3_close(db);
}

}  // namespace ObjectStore
