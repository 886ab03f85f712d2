/*
 * Keeps one SQLite database file for a store: it opens and configures the file, runs the queries
 * of its subclasses, and recovers when the file turns out to be damaged. configureDatabase opens
 * the file and checks it, creates the schema's missing tables, and lets a subclass customize or
 * migrate the file. It then sets auto-vacuum, the version and a page limit, and keeps the
 * connection in db_. Later queries go through executeQueryUsingBlock, which reopens the connection
 * when needed and, on a corruption result, calls recoverFromDamage. Recovery sets the file and its
 * journals aside, configures a fresh file and salvages rows from a copy of the kept one through
 * subclass hooks. The static statement helpers prepare, bind, step and finalize one statement on a
 * given connection, and turn column values into Foundation values.
 */
#include "DerAvedur/DerAvedur/Internals/Storage/DAVDBStorage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>

#include <sqlite3.h>

#include "DerAvedur/DerAvedur/DAVConstants.h"
#include "DerAvedur/DerAvedur/Internals/Storage/DAVDBPageReader.h"
#include "DerAvedur/DerAvedur/Internals/Storage/DAVDBStatement.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "Platform/Foundation/Diagnostics.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/SQLiteSalvage.h"
#include "Platform/Foundation/Text.h"

namespace {

// URI file names must be enabled before SQLite initialises, so this runs with
// the static initialisers of the process.
const int gGlobalConfigurationResult = sqlite3_config(SQLITE_CONFIG_URI, 1);

// How long a statement waits for another connection's lock (the sqlite3 tool,
// another process of the application) before giving up.
constexpr int kBusyTimeoutMilliseconds = 2000;

// Lets error lines include SQLite's message even when no handle exists.
const char* message(sqlite3* db) { return db ? sqlite3_errmsg(db) : "no database"; }

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Writes the low `size` bytes of value at offset `at`, most significant first. putBigEndian(b, 16,
// 4096, 2) writes 0x10 and then 0x00.
void putBigEndian(std::string& bytes, std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * (size - 1 - i))) & 0xFF);
}

}  // namespace

int DAVDBStorage::globalConfigurationResult() { return gGlobalConfigurationResult; }

namespace {
std::mutex gCausesLock;
std::set<std::string> gCausesSaid;
}  // namespace

// Returns true only the first time a given line is seen in the process, so a repeated cause can be
// reported once. causesCleared makes every line new again.
bool DAVDBStorage::firstOfCause(const std::string& line) {
    std::lock_guard<std::mutex> guard(gCausesLock);
    return gCausesSaid.insert(line).second;
}

void DAVDBStorage::causesCleared() {
    std::lock_guard<std::mutex> guard(gCausesLock);
    gCausesSaid.clear();
}

namespace {
// Per-thread count of live Quiet scopes; quiet() is true while at least one is alive on the
// calling thread, as during configureDatabase.
thread_local int gQuietDepth = 0;
struct Quiet {
    Quiet() { ++gQuietDepth; }
    ~Quiet() { --gQuietDepth; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
};
}  // namespace

bool DAVDBStorage::quiet() { return gQuietDepth > 0; }

// A damaged file and a file that is not a database both count as damage, and the callers below
// answer either one by setting the file aside.
bool DAVDBStorage::isCorruption(int result) { return result == SQLITE_CORRUPT || result == SQLITE_NOTADB; }

DAVDBStorage::DAVDBStorage(std::optional<DAVDBSchema> schema, unsigned version, const std::string& filename)
    : DAVDBStorage(std::move(schema), version, filename, true) {}

DAVDBStorage::DAVDBStorage(unsigned version, const std::string& filename)
    : DAVDBStorage(std::nullopt, version, filename, true) {}

// With configureNow false nothing is opened, and initializeDatabase has to run before queries,
// because connection() refuses to open without a page size.
DAVDBStorage::DAVDBStorage(std::optional<DAVDBSchema> schema, unsigned version, const std::string& filename,
                           bool configureNow)
    : schema_(std::move(schema)), version_(version), filename_(filename) {
    if (configureNow) initializeDatabase();
}

DAVDBStorage::~DAVDBStorage() { closeConnection(); }

void DAVDBStorage::initializeDatabase() {
    // The result of the global configuration is logged once per process, however many stores are
    // made.
    static Foundation::OnceFlag flag;
    Foundation::once(flag, [] {
        if (gGlobalConfigurationResult == SQLITE_OK) {
            DAVLogDebug(kDAVDerAvedurLogTag, "SQLite global configuration successfully updated.");
        } else {
            DAVLogError(kDAVDerAvedurLogTag, "Failed to update SQLite global configuration. Error: %s.",
                        sqlite3_errstr(gGlobalConfigurationResult));
        }
    });
    // Each call resets the size limit to the default before configuring. A configuration run by
    // recoverFromDamage keeps the current limit.
    maxSizeInBytes_ = kDefaultMaxSizeInBytes;
    const int result = configureDatabase();
    // Damage found while opening is handled at once by setting the file aside. Any other failure
    // is only reported and leaves db_ null, so later queries go through connection() to reopen the
    // file.
    if (isCorruption(result)) {
        recoverFromDamage(result);
    } else if (result != SQLITE_OK) {
        DAVStoreResultError(result, sqlite3_errstr(result),
                            "Failed to initialize database \"%s\" (SQLite result %d: %s).", filename_.c_str(), result,
                            sqlite3_errstr(result));
    }
}

int DAVDBStorage::configureDatabase() {
    // Keeps quiet() true on this thread for the whole configuration.
    const Quiet quiet;
    // Any open connection is closed first, so a call made by recoverFromDamage starts on the new
    // file.
    closeConnection();
    // An empty file is what an interrupted first start leaves: still new,
    // unless what lies beside it says it held logs (an emptied store).
    bool isNew = true;
    bool emptied = false;
    if (auto path = DAVUtility::fullURLForPathComponent(filename_)) {
        struct stat info {};
        const bool present = ::stat(path->c_str(), &info) == 0;
        isNew = !present || info.st_size == 0;
        // A zero-length file with a non-empty -wal beside it is an emptied store. It is returned
        // below as SQLITE_NOTADB, which the callers treat as damage, before SQLite ever opens it.
        emptied = present && info.st_size == 0 && emptyFileWasInUse(*path);
    }
    // Creates the file, or keeps the existing one, and records its full path, which every later
    // open, set-aside and drop uses.
    auto url = DAVUtility::createFileAtPathComponent(filename_, std::nullopt, false, false);
    if (!url) return SQLITE_CANTOPEN;
    dbFileURL_ = *url;
    if (emptied) return SQLITE_NOTADB;

    int result = SQLITE_OK;
    sqlite3* db = openDatabaseAtFileURL(dbFileURL_, &result);
    if (!db) return result;
    // Each early failure closes this local handle; db_ is set only after every step has passed.
    auto fail = [db](int code) {
        sqlite3_close(db);
        return code;
    };

    // A file that is no database fails here, and so must reach the caller as such.
    pageSize_ = getPageSizeInOpenedDatabase(db, &result);
    if (result != SQLITE_OK) return fail(result);
    // A zero page size would make the page limit below divide by zero.
    if (pageSize_ == 0) {
        DAVStoreError("Failed to get storage page size.");
        return fail(SQLITE_ERROR);
    }
    // Damage no statement of ours would read (the pointer map, a free
    // page, an index) is found here, before anything is written over it.
    if (!isNew) {
        int checked = SQLITE_OK;
        // quick_check(1) stops at the first problem, so its single row is either "ok" or a
        // description. A missing row or anything but "ok" is reported as SQLITE_CORRUPT.
        std::vector<DAVDBRow> verdict = executeSelectionQuery("PRAGMA quick_check(1)", db, nullptr, &checked);
        if (checked != SQLITE_OK) return fail(checked);
        const std::string* first =
            verdict.empty() || verdict.front().empty() ? nullptr : verdict.front().front().stringOrNull();
        if (!first || *first != "ok") return fail(SQLITE_CORRUPT);
    }
    unsigned storedVersion = versionInOpenedDatabase(db, &result);
    if (result != SQLITE_OK) return fail(result);
    if (schema_) {
        // Only missing tables are created, and existing ones are left as they are.
        result = createTablesWithSchema(schema_, db);
        if (result != SQLITE_OK) return fail(result);
    }
    // A new file is customized, and a file whose stored version is below version_ is migrated from
    // that version. A file at or above version_ gets neither.
    if (isNew) {
        DAVLogInfo(kDAVDerAvedurLogTag, "Created \"%s\" database with %lu version.", filename_.c_str(),
                   static_cast<unsigned long>(version_));
        customizeDatabase(db);
    } else if (storedVersion < version_) {
        DAVLogInfo(kDAVDerAvedurLogTag, "Migrating \"%s\" database from version %lu to %lu.", filename_.c_str(),
                   static_cast<unsigned long>(storedVersion), static_cast<unsigned long>(version_));
        migrateDatabase(db, storedVersion);
    }
    // From here on only damage aborts the open. Other failures of these steps are ignored, and the
    // connection is still kept.
    result = prepareDatabase(db);
    if (isCorruption(result)) return fail(result);
    result = enableAutoVacuumInOpenedDatabase(db);
    if (isCorruption(result)) return fail(result);
    result = setVersion(version_, db);
    if (isCorruption(result)) return fail(result);
    // The connection stays open; its page limit is set once, here.
    result = setMaxPageCount(maxSizeInBytes_ / pageSize_, db);
    if (isCorruption(result)) return fail(result);
    if (result != SQLITE_OK)
        DAVStoreResultError(result, sqlite3_errstr(result),
                            "Failed to open database with specified maximum size constraint.");
    db_ = db;
    return SQLITE_OK;
}

// Subclass hook for new files only, empty here. migrateDatabase and prepareDatabase below are
// hooks as well, and a damage result from prepareDatabase aborts the open.
void DAVDBStorage::customizeDatabase(sqlite3*) {}

bool DAVDBStorage::emptyFileWasInUse(const std::string& path) {
    struct stat info {};
    return ::stat((path + "-wal").c_str(), &info) == 0 && info.st_size > 0;
}

void DAVDBStorage::migrateDatabase(sqlite3*, unsigned) {}

int DAVDBStorage::prepareDatabase(sqlite3*) { return SQLITE_OK; }

// Without an override, nothing is salvaged and nothing is counted as unreadable.
std::size_t DAVDBStorage::salvageDatabase(sqlite3*, sqlite3*, std::size_t* unreadable) {
    if (unreadable) *unreadable = 0;
    return 0;
}

// Returns the open connection, or reopens the recorded file and applies the page limit again.
// Reopening needs a page size from an earlier configureDatabase, and without one it fails with
// SQLITE_ERROR.
sqlite3* DAVDBStorage::connection(int* result) {
    if (db_) {
        *result = SQLITE_OK;
        return db_;
    }
    if (pageSize_ == 0) {
        DAVStoreError("The database was not configured correctly. The page size is expected to be non zero.");
        *result = SQLITE_ERROR;
        return nullptr;
    }
    sqlite3* db = openDatabaseAtFileURL(dbFileURL_, result);
    if (!db) return nullptr;
    *result = setMaxPageCount(maxSizeInBytes_ / pageSize_, db);
    // Damage closes this handle and starts a recovery, and the caller gets null with the damage
    // code.
    if (isCorruption(*result)) {
        sqlite3_close(db);
        recoverFromDamage(*result);
        return nullptr;
    }
    // Any other page-limit failure is logged, but the connection is kept and the caller sees
    // SQLITE_OK.
    if (*result != SQLITE_OK)
        DAVStoreResultError(*result, sqlite3_errstr(*result),
                            "Failed to open database with specified maximum size constraint.");
    *result = SQLITE_OK;
    db_ = db;
    return db_;
}

void DAVDBStorage::closeConnection() {
    if (!db_) return;
    // sqlite3_close_v2 defers the close while statements are still unfinished, so db_ can be
    // cleared at once.
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

int DAVDBStorage::executeQueryUsingBlock(const std::function<int(sqlite3* db)>& block) {
    int result = SQLITE_OK;
    sqlite3* db = connection(&result);
    if (!db) return result;
    // The block's own result goes back to the caller even after a rollback or a recovery has run.
    result = block(db);
    // A block never leaves a transaction open behind it.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (isCorruption(result)) recoverFromDamage(result);
    return result;
}

std::optional<std::string> DAVDBStorage::setAside() {
    // There is nothing to set aside before a file has been made, or when the file is already gone.
    if (dbFileURL_.empty() || !exists(dbFileURL_)) return std::nullopt;
    // A journal belongs to its file: it moves along, so that it is played back
    // into the damaged copy and never into the new file.
    const auto target = Foundation::setFileAside(dbFileURL_, {"-journal", "-wal", "-shm"});
    if (!target) return std::nullopt;
    // Every path that was set aside is kept in setAsideFiles_.
    setAsideFiles_.push_back(*target);
    return target;
}

void DAVDBStorage::recoverFromDamage(int result) {
    // Prevents a nested recovery while one is running, for example from queries run during the
    // salvage.
    if (recovering_) return;
    recovering_ = true;
    // The damaged file is kept as found: what this connection wrote stays in
    // its write-ahead log, which moves along, instead of being copied in.
    if (db_) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    closeConnection();
    const std::optional<std::string> aside = setAside();
    // A fresh file is configured only after the old one has been moved out of the way.
    const int configured = aside ? configureDatabase() : SQLITE_CANTOPEN;
    std::string line;
    if (!aside) {
        line = Foundation::format("The database \"%s\" is damaged (SQLite result %d) and could not be set aside.",
                                  filename_.c_str(), result);
    } else if (configured != SQLITE_OK) {
        line = Foundation::format(
            "The database \"%s\" is damaged (SQLite result %d); it was set aside as \"%s\", and no new one could be "
            "made (SQLite result %d).",
            filename_.c_str(), result, aside->c_str(), configured);
    } else {
        std::size_t unreadable = 0;
        // The salvage writes into db_, the connection that configureDatabase has just opened on
        // the new file.
        const std::size_t salvaged = salvageFrom(*aside, &unreadable);
        line = Foundation::format(
            "The database \"%s\" is damaged (SQLite result %d); it was set aside as \"%s\" and a new one is used; "
            "%zu row(s) salvaged, %zu part(s) could not be read.",
            filename_.c_str(), result, aside->c_str(), salvaged, unreadable);
    }
    // One line, naming the kept file, through the logger and where a person sees it.
    DAVLogError(kDAVDerAvedurLogTag, "%s", line.c_str());
    // When the default handler would not show error lines, the line is also written to the system
    // log.
    if (!DAVLogger::defaultHandlerShows(DAVLogLevelError))
        Foundation::systemLog(std::string("[") + kDAVDerAvedurLogTag + "] " + line);
    recovering_ = false;
}

namespace {

// The statements a reading of the schema needs: whether the file reads as a database at all.
int probeSchema(sqlite3* db) {
    int result = SQLITE_OK;
    // Only the result code is used; any read of sqlite_master needs a readable header and schema.
    DAVDBStorage::querySingleValue("SELECT count(*) FROM \"sqlite_master\"", db, &result);
    return result;
}

}  // namespace

// The kept file is never written: a copy of it (with its journals) is read.
// First through SQLite, the write-ahead log played into the copy, and when
// the header hides everything, with a header rebuilt from the values this
// store creates files with; then page by page, for the rows no readable
// tree reaches (a damaged interior page, a file cut short).
std::size_t DAVDBStorage::salvageFrom(const std::string& aside, std::size_t* unreadable) {
    std::size_t salvaged = 0;
    *unreadable = 1;  // until SQLite reads the copy
    Foundation::SQLiteSalvageSteps steps;
    steps.copyRollbackJournal = true;
    steps.pageSize = static_cast<std::size_t>(pageSize_);
    // Opens the copy. If SQLite finds it damaged, the header is rewritten from this store's values
    // and the copy is opened again. The subclass then copies rows into db_, and its count of
    // unreadable parts replaces the initial 1.
    steps.readThroughSQLite = [&](const Foundation::SQLiteSalvageCopy& copy) {
        int code = SQLITE_OK;
        sqlite3* damaged = openDatabaseAtFileURL(copy.path(), &code);
        if (damaged && isCorruption(probeSchema(damaged))) {
            sqlite3_close(damaged);
            damaged = nullptr;
            std::string bytes = copy.keptBytes();
            if (rebuildHeader(bytes, copy.hasLog()) && copy.rewrite(bytes))
                damaged = openDatabaseAtFileURL(copy.path(), &code);
        }
        if (!damaged) return;
        // A truncating checkpoint plays the copied log into the copy before any reading, so rows
        // committed only to the log are seen.
        sqlite3_wal_checkpoint_v2(damaged, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        std::size_t unreadableInTrees = 0;
        salvaged += salvageDatabase(damaged, db_, &unreadableInTrees);
        *unreadable = unreadableInTrees;
        sqlite3_close(damaged);
    };
    // The page-by-page pass adds to the same count of salvaged rows.
    steps.readPages = [&](const DAVDBPageReader& pages) { salvaged += salvagePages(pages, db_); };
    Foundation::salvageSQLiteFile(aside, steps);
    return salvaged;
}

std::size_t DAVDBStorage::salvagePages(const DAVDBPageReader&, sqlite3*) { return 0; }

// The first 100 bytes as this store writes them: its page size, UTF-8,
// schema format 4, its version; the page count of the whole file, so that
// a count naming pages the file no longer has is not believed.
bool DAVDBStorage::rebuildHeader(std::string& bytes, bool writeAheadLog) const {
    // Only page sizes from 512 to 65536 are accepted; outside that range no header is made and the
    // copy is left as it was.
    if (pageSize_ < 512 || pageSize_ > 65536) return false;
    const auto pageSize = static_cast<std::size_t>(pageSize_);
    if (bytes.size() < pageSize) return false;
    // With 4096-byte pages and 10000 bytes, 8192 bytes are kept and the page count written below
    // is 2.
    bytes.resize(bytes.size() / pageSize * pageSize);  // a torn last page is left out
    std::string header(100, '\0');
    header.replace(0, 16, std::string("SQLite format 3\0", 16));
    // 65536 does not fit in two bytes, so it is written as 1, which SQLite reads as 65536.
    putBigEndian(header, 16, pageSize_ == 65536 ? 1 : static_cast<std::uint32_t>(pageSize_), 2);
    // The file format write and read versions: 2 marks a write-ahead-log file and 1 a
    // rollback-journal file.
    header[18] = header[19] = writeAheadLog ? 2 : 1;
    // The fixed payload fractions that the file format requires.
    header[21] = 64;
    header[22] = 32;
    header[23] = 32;
    putBigEndian(header, 24, 1, 4);  // change counter ...
    putBigEndian(header, 28, static_cast<std::uint32_t>(bytes.size() / pageSize), 4);
    putBigEndian(header, 40, 1, 4);         // schema cookie
    putBigEndian(header, 44, 4, 4);         // schema format
    putBigEndian(header, 56, 1, 4);         // UTF-8
    putBigEndian(header, 60, version_, 4);  // user_version
    putBigEndian(header, 92, 1, 4);         // ... for which the page count holds
    putBigEndian(header, 96, static_cast<std::uint32_t>(SQLITE_VERSION_NUMBER), 4);
    bytes.replace(0, 100, header);
    return true;
}

int DAVDBStorage::executeNonSelectionQuery(const std::string& query, const DAVStorageBindableArray* values) {
    // Runs on the store's connection through executeQueryUsingBlock, so it reopens, rolls back and
    // recovers as that method does.
    return executeQueryUsingBlock([&](sqlite3* db) { return executeNonSelectionQuery(query, db, values); });
}

std::vector<DAVDBRow> DAVDBStorage::executeSelectionQuery(const std::string& query,
                                                          const DAVStorageBindableArray* values) {
    std::vector<DAVDBRow> rows;
    // Only the rows come back; the result code is used inside for the rollback and the recovery.
    executeQueryUsingBlock([&](sqlite3* db) {
        int result = SQLITE_OK;
        rows = executeSelectionQuery(query, db, values, &result);
        return result;
    });
    return rows;
}

std::size_t DAVDBStorage::countEntriesForTable(const std::string& table, const std::optional<std::string>& condition,
                                               const DAVStorageBindableArray* values) {
    // The table name is quoted, and the condition is appended as given, with its ? placeholders
    // bound from values. A missing or non-positive count gives 0.
    std::string query = "SELECT COUNT(*) FROM \"" + table + "\" ";
    if (condition && !condition->empty()) query += "WHERE " + *condition;
    std::vector<DAVDBRow> rows = executeSelectionQuery(query, values);
    if (rows.empty() || rows.front().empty()) return 0;
    auto count = rows.front().front().integerValue();
    return count && *count > 0 ? static_cast<std::size_t>(*count) : 0;
}

bool DAVDBStorage::createTable(const std::string& table, const DAVDBColumnsSchema& columnsSchema) {
    int result = executeQueryUsingBlock([&](sqlite3* db) {
        int code = SQLITE_OK;
        // An existing table counts as success. A failed lookup returns its code without creating
        // anything.
        if (tableExists(table, db, &code) || code != SQLITE_OK) return code;
        return executeNonSelectionQuery(
            "CREATE TABLE \"" + table + "\" (" + columnsQueryFromColumnsSchema(columnsSchema) + ");", db);
    });
    if (result == SQLITE_OK) {
        DAVLogVerbose(kDAVDerAvedurLogTag, "Table %s has been created", table.c_str());
        return true;
    }
    DAVStoreError("Failed to create table %s", table.c_str());
    return false;
}

bool DAVDBStorage::dropTable(const std::string& table) {
    int result = executeQueryUsingBlock([&](sqlite3* db) {
        int code = SQLITE_OK;
        // A missing table returns SQLITE_OK, and a failed lookup returns its error.
        if (!tableExists(table, db, &code)) return code;
        return executeNonSelectionQuery("DROP TABLE \"" + table + "\";", db);
    });
    if (result == SQLITE_OK) {
        DAVLogVerbose(kDAVDerAvedurLogTag, "Table %s has been deleted", table.c_str());
        return true;
    }
    DAVStoreError("Failed to delete table %s", table.c_str());
    return false;
}

void DAVDBStorage::dropDatabase() {
    if (dbFileURL_.empty()) return;
    closeConnection();
    // A journal left beside a deleted file would be played back into the new one.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((dbFileURL_ + suffix).c_str());
    if (DAVUtility::deleteFileAtURL(dbFileURL_)) {
        DAVLogVerbose(kDAVDerAvedurLogTag, "Database %s has been deleted.", dbFileURL_.c_str());
    } else {
        DAVLogError(kDAVDerAvedurLogTag, "Failed to delete database.");
    }
}

void DAVDBStorage::setMaxStorageSize(std::int64_t sizeInBytes,
                                     const std::function<void(bool success)>& completionHandler) {
    auto complete = [&](bool success) {
        if (completionHandler) completionHandler(success);
    };
    int result = SQLITE_OK;
    sqlite3* db = connection(&result);
    if (!db) {
        complete(false);
        return;
    }
    bool success = false;
    std::int64_t pageCount = getPageCountInOpenedDatabase(db);
    DAVLogDebug(kDAVDerAvedurLogTag, "Found %lld pages in the database.", static_cast<long long>(pageCount));
    // Rounds the byte size up to whole pages: with 4096-byte pages, 10000 bytes asks for 3 pages,
    // which is 12288 bytes.
    std::int64_t requestedPages = sizeInBytes / pageSize_ + (sizeInBytes % pageSize_ > 0 ? 1 : 0);
    // A limit below the pages already in use is refused, and the file is left as it is.
    if (requestedPages < pageCount) {
        DAVLogWarning(kDAVDerAvedurLogTag,
                      "Cannot change database size to %lld bytes as it would cause a loss of data. Maximum database "
                      "size will not be changed.",
                      static_cast<long long>(sizeInBytes));
    } else if ((result = setMaxPageCount(requestedPages, db)) != SQLITE_OK) {
        DAVLogError(kDAVDerAvedurLogTag, "Could not change maximum database size to %lld bytes. SQLite error code: %i",
                    static_cast<long long>(sizeInBytes), result);
    } else {
        // The limit is read back, because SQLite may keep a value other than the one asked for.
        std::int64_t currentMax = getMaxPageCountInOpenedDatabase(db);
        if (currentMax != requestedPages) {
            DAVLogError(kDAVDerAvedurLogTag,
                        "Could not change maximum database size to %lld bytes, current maximum size is %lld bytes.",
                        static_cast<long long>(sizeInBytes), static_cast<long long>(currentMax * pageSize_));
        } else {
            // The stored limit is the rounded size, 12288 in the example above, so it can differ
            // from the size asked for.
            maxSizeInBytes_ = requestedPages * pageSize_;
            if (maxSizeInBytes_ == sizeInBytes) {
                DAVLogInfo(kDAVDerAvedurLogTag, "Changed maximum database size to %lld bytes.",
                           static_cast<long long>(maxSizeInBytes_));
            } else {
                DAVLogInfo(kDAVDerAvedurLogTag, "Changed maximum database size to %lld bytes (next multiple of 4KiB).",
                           static_cast<long long>(maxSizeInBytes_));
            }
            success = true;
        }
    }
    // The handler runs on the calling thread before this returns.
    complete(success);
}

// --- statements ------------------------------------------------------------------

int DAVDBStorage::executeQuery(const std::string& query, sqlite3* db, const DAVStorageBindableArray* values,
                               const std::function<int(sqlite3_stmt*)>& body) {
    DAVDBStatement statement(db, query);
    int result = statement.prepared();
    // A failed prepare returns its code at once, without binding or running body. Damage is logged
    // only at debug level.
    if (result != SQLITE_OK) {
        // Damage is announced once, by the set-aside that follows.
        if (isCorruption(result))
            DAVLogDebug(kDAVDerAvedurLogTag, "Failed to prepare SQLite statement, result=%d\n\t%s", result,
                        message(db));
        else
            DAVStoreResultError(result, message(db), "Failed to prepare SQLite statement, result=%d\n\t%s", result,
                                message(db));
        return result;
    }
    if (values) {
        result = values->bindAllValuesWithStatement(statement.get(), db);
        // A bind failure returns before body runs.
        if (result != SQLITE_OK) return result;
    }
    result = body(statement.get());
    int finalized = statement.finalize();
    // A finalize error is reported only when the body succeeded, and the body's result is returned
    // either way.
    if (finalized != SQLITE_OK && result == SQLITE_OK) {
        DAVStoreResultError(finalized, message(db), "Failed to finalize SQLite statement, result=%d\n\t%s", finalized,
                            message(db));
    }
    return result;
}

int DAVDBStorage::executeNonSelectionQuery(const std::string& query, sqlite3* db,
                                           const DAVStorageBindableArray* values) {
    return executeQuery(query, db, values, [db](sqlite3_stmt* statement) {
        int result = sqlite3_step(statement);
        // SQLITE_DONE becomes SQLITE_OK, so callers compare only against SQLITE_OK.
        if (result == SQLITE_DONE) return SQLITE_OK;
        // Damage and a full database are logged at debug level only; every other step failure is
        // reported as a store error.
        if (isCorruption(result)) {
            DAVLogDebug(kDAVDerAvedurLogTag, "A database file is corrupted, result=%d\n\t%s", result, message(db));
        } else if (result == SQLITE_FULL) {
            DAVLogDebug(kDAVDerAvedurLogTag, "Query failed with error: %d\n\t%s", result, message(db));
        } else {
            DAVStoreResultError(result, message(db), "Could not execute the statement, result=%d\n\t%s", result,
                                message(db));
        }
        return result;
    });
}

std::vector<DAVDBRow> DAVDBStorage::executeSelectionQuery(const std::string& query, sqlite3* db,
                                                          const DAVStorageBindableArray* values, int* result) {
    std::vector<DAVDBRow> rows;
    int code = executeQuery(query, db, values, [&](sqlite3_stmt* statement) {
        int step;
        // Each row holds one Value per column. Rows read before a failing step are kept and
        // returned together with that step's code.
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            const int count = sqlite3_column_count(statement);
            DAVDBRow row;
            row.reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) row.push_back(columnValueFromStatement(statement, i));
            if (!row.empty()) rows.push_back(std::move(row));
        }
        if (step != SQLITE_DONE) {
            if (isCorruption(step))
                DAVLogDebug(kDAVDerAvedurLogTag, "Query failed with error: %d\n\t%s", step, message(db));
            else
                DAVStoreResultError(step, message(db), "Query failed with error: %d\n\t%s", step, message(db));
            return step;
        }
        return SQLITE_OK;
    });
    if (result) *result = code;
    return rows;
}

// Only integer, text and null columns are mapped. A column of any other type is logged and becomes
// an empty Value.
Foundation::Value DAVDBStorage::columnValueFromStatement(sqlite3_stmt* statement, int index) {
    const int type = sqlite3_column_type(statement, index);
    switch (type) {
        case SQLITE_INTEGER:
            return Foundation::Value(static_cast<std::int64_t>(sqlite3_column_int64(statement, index)));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
            const int length = sqlite3_column_bytes(statement, index);
            // Text is copied using its byte length, so embedded NUL bytes survive, and a null
            // pointer gives an empty string.
            return Foundation::Value(std::string(text ? text : "", text ? static_cast<std::size_t>(length) : 0));
        }
        case SQLITE_NULL:
            return Foundation::Value();
        default:
            DAVLogError(kDAVDerAvedurLogTag,
                        "Could not retrieve column value at index %d from statement: unknown type %d.", index, type);
            return Foundation::Value();
    }
}

std::int64_t DAVDBStorage::querySingleValue(const std::string& query, sqlite3* db, int* result) {
    std::vector<DAVDBRow> rows = executeSelectionQuery(query, db, nullptr, result);
    // No row, or a value that is not an integer, gives 0; only the code in result tells a failure
    // apart from a real zero.
    if (rows.empty() || rows.front().empty()) return 0;
    return rows.front().front().integerValue().value_or(0);
}

bool DAVDBStorage::tableExists(const std::string& table, sqlite3* db, int* result) {
    DAVStorageBindableArray values;
    // The name is bound as a parameter, not pasted into the statement.
    values.addString(table);
    int code = SQLITE_OK;
    std::vector<DAVDBRow> rows = executeSelectionQuery(
        "SELECT COUNT(*) FROM \"sqlite_master\" WHERE \"type\"='table' AND \"name\"=?;", db, &values, &code);
    if (result) *result = code;
    return !rows.empty() && !rows.front().empty() && rows.front().front().integerValue().value_or(0) > 0;
}

unsigned DAVDBStorage::versionInOpenedDatabase(sqlite3* db, int* result) {
    // The store's schema version lives in user_version; a failed read gives 0.
    return static_cast<unsigned>(querySingleValue("PRAGMA user_version", db, result));
}

int DAVDBStorage::setVersion(unsigned version, sqlite3* db) {
    return executeNonSelectionQuery("PRAGMA user_version = " + std::to_string(version), db);
}

int DAVDBStorage::enableAutoVacuumInOpenedDatabase(sqlite3* db) {
    int result = SQLITE_OK;
    std::int64_t mode = querySingleValue("PRAGMA auto_vacuum", db, &result);
    if (result != SQLITE_OK) return result;
    // Mode 1 is FULL, so there is nothing to do. Otherwise the mode is set, and a VACUUM rebuilds
    // the file so that the new mode takes effect on a file that already has tables.
    if (mode == 1) return SQLITE_OK;
    DAVLogDebug(kDAVDerAvedurLogTag, "Vacuuming database and enabling auto_vacuum");
    result = executeNonSelectionQuery("PRAGMA auto_vacuum = FULL;", db);
    if (result != SQLITE_OK) return result;
    return executeNonSelectionQuery("VACUUM;", db);
}

// Each column becomes its quoted name followed by its words joined by spaces, and columns are
// joined by ", ". {id: [INTEGER, PRIMARY KEY], v: [TEXT]} gives "id" INTEGER PRIMARY KEY, "v"
// TEXT.
std::string DAVDBStorage::columnsQueryFromColumnsSchema(const DAVDBColumnsSchema& columnsSchema) {
    std::string query;
    for (const auto& [column, words] : columnsSchema) {
        if (!query.empty()) query += ", ";
        query += "\"" + column + "\" ";
        for (std::size_t i = 0; i < words.size(); ++i) query += (i ? " " : "") + words[i];
    }
    return query;
}

int DAVDBStorage::createTablesWithSchema(const std::optional<DAVDBSchema>& schema, sqlite3* db) {
    if (!schema) return SQLITE_OK;
    // Every lookup runs before any table is created, so a failed lookup creates nothing.
    std::vector<std::string> statements;
    for (const auto& [table, columns] : *schema) {
        int result = SQLITE_OK;
        if (tableExists(table, db, &result)) continue;
        if (result != SQLITE_OK) return result;
        statements.push_back("CREATE TABLE \"" + table + "\" (" + columnsQueryFromColumnsSchema(columns) + ");");
    }
    for (const std::string& statement : statements) {
        int result = executeNonSelectionQuery(statement, db);
        if (result != SQLITE_OK) {
            DAVStoreError("Failed to create tables with schema with error \"%d\".", result);
            return result;
        }
    }
    return SQLITE_OK;
}

std::map<std::string, std::map<std::string, std::size_t>> DAVDBStorage::columnsIndexes(const DAVDBSchema& schema) {
    std::map<std::string, std::map<std::string, std::size_t>> indexes;
    for (const auto& [table, columns] : schema) {
        auto& positions = indexes[table];
        // Each column name maps to its position in the schema; with a repeated name, the later
        // position wins.
        for (std::size_t i = 0; i < columns.size(); ++i) positions[columns[i].first] = i;
    }
    return indexes;
}

std::string DAVDBStorage::fileURIForPath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4]);
            uri.push_back(hex[c & 0xF]);
        }
    }
    return uri;
}

sqlite3* DAVDBStorage::openDatabaseAtFileURL(const std::string& path, int* result) {
    sqlite3* db = nullptr;
    int code = SQLITE_CANTOPEN;
    // An empty path is not opened and fails with SQLITE_CANTOPEN.
    if (!path.empty())
        code = sqlite3_open_v2(fileURIForPath(path).c_str(), &db,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    if (code != SQLITE_OK) {
        DAVStoreResultError(code, sqlite3_errstr(code), "Failed to open database with result: %d.", code);
        // sqlite3_open_v2 can return a handle even when it fails, so that handle is closed here.
        if (db) sqlite3_close(db);
        if (result) *result = code;
        return nullptr;
    }
    // Every connection this store opens, including those on salvage copies, gets the same busy
    // wait.
    sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
    if (result) *result = SQLITE_OK;
    return db;
}

std::int64_t DAVDBStorage::getPageSizeInOpenedDatabase(sqlite3* db, int* result) {
    return querySingleValue("PRAGMA page_size;", db, result);
}

std::int64_t DAVDBStorage::getPageCountInOpenedDatabase(sqlite3* db, int* result) {
    return querySingleValue("PRAGMA page_count;", db, result);
}

std::int64_t DAVDBStorage::getMaxPageCountInOpenedDatabase(sqlite3* db, int* result) {
    return querySingleValue("PRAGMA max_page_count;", db, result);
}

// The pragma answers with a row (the limit now in force), so it runs as a selection.
int DAVDBStorage::setMaxPageCount(std::int64_t count, sqlite3* db) {
    int result = SQLITE_OK;
    executeSelectionQuery("PRAGMA max_page_count = " + std::to_string(count), db, nullptr, &result);
    return result;
}
