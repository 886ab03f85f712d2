/*
 * Keeps the data folder of the colours and accounts SQLite databases: it makes the folder and
 * files owner-only, and it holds an exclusive lock file per database so only one process uses it.
 * It also backs up and restores the pair. A backup attaches both files to one in-memory connection
 * and reads them in one transaction. Each file is copied with the SQLite backup API into a hidden
 * partial file and synced, and the copies are renamed into place only once all have succeeded. A
 * restore checks each backup file, takes the lock, saves the current databases in a timestamped
 * replaced- folder, then copies the backup over them.
 */
#include "CloudServer/DataFolder.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace CloudKit {

namespace fs = std::filesystem;

namespace {

// kCompanions holds the suffixes of the files SQLite keeps beside a database; "" stands for the
// database file itself.
constexpr const char* kDatabaseFiles[] = {kColoursFile, kAccountsFile};
constexpr const char* kCompanions[] = {"", "-wal", "-shm", "-journal"};

[[noreturn]] void failWithErrno(const std::string& what, int error) {
    throw DataFolderError(what + ": " + std::strerror(error));
}

// 0600 when present; a failure other than "missing" is the caller's.
void makePrivateFile(const std::string& path) {
    // ENOENT is ignored, so companions that do not exist yet cause no failure.
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 && errno != ENOENT)
        failWithErrno("cannot make " + path + " private", errno);
}

std::string folderOf(const std::string& path) {
    const std::string parent = fs::path(path).parent_path().string();
    // A bare file name has an empty parent, so "." is used and access() checks the working
    // directory.
    return parent.empty() ? "." : parent;
}

void syncPath(const std::string& path, bool folder) {
    const int fd = ::open(path.c_str(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0) failWithErrno("cannot open " + path, errno);
    const bool synced = ::fsync(fd) == 0;
    // errno is saved before close(), which may overwrite it.
    const int error = errno;
    ::close(fd);
    if (!synced) failWithErrno("cannot write " + path, error);
}

struct Database {
    sqlite3* db = nullptr;
    Database(const std::string& path, int flags) {
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
            // A null handle means SQLite could not even allocate it; any other handle must still
            // be closed.
            const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
            sqlite3_close(db);
            db = nullptr;
            throw DataFolderError("cannot open " + path + ": " + why);
        }
        // The daemon or an admin command may be writing.
        sqlite3_busy_timeout(db, 10000);
    }
    ~Database() { sqlite3_close(db); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    void exec(const std::string& sql, const std::string& what) {
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string why = error ? error : sqlite3_errmsg(db);
            sqlite3_free(error);
            throw DataFolderError(what + ": " + why);
        }
    }
    // The first column of a one-row query, as text.
    std::string text(const std::string& sql, const std::string& what) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw DataFolderError(what + ": " + sqlite3_errmsg(db));
        std::string out;
        const int rc = sqlite3_step(stmt);
        // A NULL value leaves the result empty.
        if (rc == SQLITE_ROW && sqlite3_column_text(stmt, 0))
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // The message is read before finalize, which may change it.
        const std::string why = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw DataFolderError(what + ": " + why);
        return out;
    }
};

// Copies schema `schema` of `source` over the database file `path` with the
// backup API (through `path`'s own journal: a failure leaves it as it was).
void copyInto(sqlite3* source, const char* schema, const std::string& path) {
    preparePrivateDatabase(path);
    Database destination(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3_backup* backup = sqlite3_backup_init(destination.db, "main", source, schema);
    if (!backup) throw DataFolderError("cannot write " + path + ": " + sqlite3_errmsg(destination.db));
    int rc;
    // Busy or locked: the busy handler has waited already; a few more tries.
    for (int tries = 0; (rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED; ++tries) {
        if (tries == 50) break;
        ::usleep(100 * 1000);
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        // The destination may report SQLITE_OK when the error came from the source side, so the
        // text of rc is used then.
        const char* why =
            sqlite3_errcode(destination.db) != SQLITE_OK ? sqlite3_errmsg(destination.db) : sqlite3_errstr(rc);
        throw DataFolderError("cannot copy into " + path + ": " + why);
    }
}

std::vector<std::string> presentDatabases(const std::string& folder) {
    std::vector<std::string> present;
    for (const char* name : kDatabaseFiles) {
        std::error_code ec;
        // Errors are swallowed: an entry that cannot be examined counts as absent.
        if (fs::is_regular_file(folder + "/" + name, ec)) present.emplace_back(name);
    }
    return present;
}

// Any name other than the colours file maps to "accounts"; these are the ATTACH names.
std::string schemaOf(const std::string& file) { return file == kColoursFile ? "colours" : "accounts"; }

}  // namespace

void makePrivateFolder(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw DataFolderError("cannot make the folder " + folder + ": " + ec.message());
    if (::chmod(folder.c_str(), S_IRWXU) != 0) failWithErrno("cannot make the folder " + folder + " private", errno);
    for (const char* name : kDatabaseFiles)
        for (const char* companion : kCompanions) makePrivateFile(folder + "/" + name + companion);
}

void preparePrivateDatabase(const std::string& path) {
    // In-memory and URI paths have no plain file whose mode could be set.
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
    const std::string folder = folderOf(path);
    // SQLite says only "unable to open database file" for these.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) failWithErrno("cannot open " + path + " in " + folder, errno);
    // The file is created here as 0600, so SQLite opens an existing private file instead of making
    // one with the umask's mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) failWithErrno("cannot open " + path, errno);
    ::close(fd);
    // SQLite gives the -wal and -shm it makes the mode of the database file.
    for (const char* companion : kCompanions) makePrivateFile(path + companion);
}

DatabaseLock::DatabaseLock(const std::string& databasePath) {
    // An empty or in-memory path leaves fd_ at -1 and takes no lock.
    if (databasePath.empty() || databasePath == ":memory:") return;
    const std::string path = databasePath + "-lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd_ < 0) failWithErrno("cannot open " + path, errno);
    // LOCK_NB fails at once instead of waiting; the lock lasts until the destructor closes fd_.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK)
            throw DataFolderError("cannot use " + databasePath + ": it is in use by another daemon");
        failWithErrno("cannot lock " + path, error);
    }
}

DatabaseLock::~DatabaseLock() {
    if (fd_ >= 0) ::close(fd_);
}

void backupDataFolder(const std::string& data, const std::string& destination) {
    const std::vector<std::string> files = presentDatabases(data);
    if (files.empty()) throw DataFolderError("no database to back up in " + data);
    makePrivateFolder(destination);
    // One connection reads both files in one transaction: the copies are
    // one state of the colours and the accounts together.
    Database source(":memory:", SQLITE_OPEN_READWRITE);
    for (const auto& file : files) {
        sqlite3_stmt* attach = nullptr;
        const std::string sql = "ATTACH ?1 AS " + schemaOf(file);
        // The path is bound as a parameter; the schema name goes into the SQL text, because
        // identifiers cannot be bound.
        sqlite3_prepare_v2(source.db, sql.c_str(), -1, &attach, nullptr);
        const std::string path = data + "/" + file;
        sqlite3_bind_text(attach, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(attach);
        sqlite3_finalize(attach);
        if (rc != SQLITE_DONE) throw DataFolderError("cannot open " + path + ": " + sqlite3_errmsg(source.db));
    }
    // BEGIN is deferred, so the count queries below read every schema to start the read
    // transaction on all files before any copy.
    source.exec("BEGIN", "cannot read " + data);
    for (const auto& file : files)
        source.text("SELECT count(*) FROM " + schemaOf(file) + ".sqlite_master", "cannot read " + data + "/" + file);
    std::vector<std::pair<std::string, std::string>> written;  // partial, final
    auto removePartial = [](const std::string& partial) {
        for (const char* companion : kCompanions) ::unlink((partial + companion).c_str());
    };
    try {
        for (const auto& file : files) {
            // Partial files are hidden names inside the destination, so each rename stays within
            // one file system.
            const std::string partial = destination + "/." + file + ".partial";
            // Clears leftovers of an earlier failed run.
            removePartial(partial);
            // Recorded before the copy, so a failure in this very copy also removes its partial
            // file.
            written.emplace_back(partial, destination + "/" + file);
            copyInto(source.db, schemaOf(file).c_str(), partial);
            syncPath(partial, false);
        }
    } catch (const DataFolderError&) {
        // A full disk leaves no half copy beside the backup it kept.
        for (const auto& w : written) removePartial(w.first);
        throw;
    }
    // The read transaction ends only after every copy has been written and synced.
    source.exec("COMMIT", "cannot read " + data);
    for (const auto& [partial, final] : written)
        if (::rename(partial.c_str(), final.c_str()) != 0) failWithErrno("cannot write " + final, errno);
    // Syncing the folder makes the renames durable.
    syncPath(destination, true);
}

std::string restoreDataFolder(const std::string& backup, const std::string& data) {
    const std::vector<std::string> files = presentDatabases(backup);
    if (files.empty())
        throw DataFolderError("no backup in " + backup + " (it holds neither " + kColoursFile + " nor " +
                              kAccountsFile + ")");
    std::vector<std::unique_ptr<Database>> sources;
    for (const auto& file : files) {
        const std::string path = backup + "/" + file;
        sources.push_back(std::make_unique<Database>(path, SQLITE_OPEN_READWRITE));
        // quick_check returns the single row "ok" for a sound file; anything else is its first
        // problem.
        const std::string check = sources.back()->text("PRAGMA quick_check", "the backup " + path + " is damaged");
        if (check != "ok") throw DataFolderError("the backup " + path + " is damaged: " + check);
    }
    makePrivateFolder(data);
    std::unique_ptr<DatabaseLock> lock;
    try {
        // The lock is on the colours path, so the restore fails while another holder of that lock
        // is running.
        lock = std::make_unique<DatabaseLock>(data + "/" + kColoursFile);
    } catch (const DataFolderError& e) {
        throw DataFolderError(std::string(e.what()) + "; stop it before putting a backup back");
    }
    std::string replaced;
    if (!presentDatabases(data).empty()) {
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        // A UTC timestamp to the second; when that folder exists, "-2", "-3" and so on are
        // appended.
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
        replaced = data + "/replaced-" + stamp;
        for (int n = 2; fs::exists(replaced); ++n) replaced = data + "/replaced-" + stamp + "-" + std::to_string(n);
        // The current databases are backed up with the same all-or-nothing procedure before
        // anything is overwritten.
        backupDataFolder(data, replaced);
    }
    try {
        // sources[i] was opened from files[i], so each backup file goes over its namesake, through
        // the target's own journal.
        for (std::size_t i = 0; i < files.size(); ++i) copyInto(sources[i]->db, "main", data + "/" + files[i]);
    } catch (const DataFolderError& e) {
        // With no earlier database there is no kept copy to point to.
        if (replaced.empty()) throw;
        throw DataFolderError(std::string(e.what()) + "; the database as it was before is kept in " + replaced);
    }
    // Empty when the data folder held no database.
    return replaced;
}

}  // namespace CloudKit
