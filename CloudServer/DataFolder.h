#pragma once
// The daemon's data folder on disk: who may read it, which process owns it,
// and its backups.
//
// The folder holds every user's colours (cloud.sqlite) and the hashes of the
// device tokens (accounts.sqlite): the folder is made 0700 and the database
// files (with their -wal, -shm and -journal) 0600, whatever modes they had,
// as a package or a service manager may make the folder 0755 beforehand.
//
// One daemon writes a folder: it holds an exclusive lock (flock) on
// "cloud.sqlite-lock" while it runs. The database itself is locked only
// per transaction, so a backup in another process reads it while the daemon
// serves (SQLite's WAL lets that reader see one committed state).

#include <stdexcept>
#include <string>

namespace CloudKit {

inline constexpr const char* kColoursFile = "cloud.sqlite";
inline constexpr const char* kAccountsFile = "accounts.sqlite";

struct DataFolderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Makes the folder (and its parents) when missing; then the folder 0700 and
// the database files in it 0600. Throws DataFolderError naming the path and
// the system's reason ("Permission denied").
void makePrivateFolder(const std::string& folder);

// Before SQLite opens `path`: creates it 0600 when missing, makes it and its
// -wal, -shm and -journal 0600, and checks that its folder is writable (SQLite
// makes the -wal there). Throws DataFolderError with the path and the
// system's reason. ":memory:" and "" are left alone.
void preparePrivateDatabase(const std::string& path);

// The exclusive lock of the daemon that writes a database file (a file of
// its own beside it, "<path>-lock"): held until destroyed, released by the
// system when the process dies. Throws DataFolderError ("... is in use by
// another daemon") when another process holds it.
class DatabaseLock {
public:
    explicit DatabaseLock(const std::string& databasePath);
    ~DatabaseLock();
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

private:
    int fd_ = -1;
};

// Copies the colours and the accounts of the data folder `data` into the
// folder `destination` (made 0700 when missing) with SQLite's online backup,
// both from one read transaction, so the copy is one state of the two while
// a daemon serves. Each file is written under a temporary name, synced and
// renamed, so an older backup in `destination` is replaced only by a whole
// one. Throws DataFolderError.
void backupDataFolder(const std::string& data, const std::string& destination);

// Puts a backup made by backupDataFolder back into `data`, with no daemon
// running on it (DataFolderError otherwise). The database it replaces is
// first copied into a new folder "replaced-<UTC time>" inside `data`, whose
// path is returned: nothing is deleted. Throws DataFolderError when the
// backup is missing or damaged, before anything is replaced.
std::string restoreDataFolder(const std::string& backup, const std::string& data);

}  // namespace CloudKit
