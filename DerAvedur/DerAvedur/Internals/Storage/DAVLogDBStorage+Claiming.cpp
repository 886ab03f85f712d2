// Claiming a store file of the folder (one owner at a time, by lock) and
// taking over the stores nobody holds any more.

#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogJournal.h"
#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorageInternal.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "Platform/Foundation/Diagnostics.h"
#include "Platform/Foundation/Text.h"

namespace {

using DAVLogDBStorageInternal::kTag;
using DAVLogDBStorageInternal::quoted;

// 1: taken; 0: held by someone else; -1: no lock can be made here.
int lockStoreFile(const std::string& path, int* fd, bool* existed = nullptr) {
    // Whether the lock file was there before the open below creates it; claimStore passes this on
    // as usedBefore, so a slot whose lock file is new counts as never used.
    struct stat info {};
    if (existed) *existed = ::stat((path + ".lock").c_str(), &info) == 0;
    *fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The lock file cannot be opened or created here (for instance on a read-only file system),
    // which the caller reads as "no lock can be made".
    if (*fd < 0) return -1;
    // A non-blocking exclusive flock: the lock lasts as long as this descriptor stays open, so on
    // success the caller must keep fd and close it only to give the slot up.
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return 1;
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(*fd);
    *fd = -1;
    // Only EWOULDBLOCK means another holder; any other flock error is reported as -1. In both
    // cases the descriptor is already closed and fd reset to -1.
    return error == EWOULDBLOCK ? 0 : -1;
}

// Turns each '%' followed by two characters that strtol reads in full as hex into the byte they
// name, e.g. "a%2Fb" becomes "a/b". A '%' without two such characters after it is copied
// unchanged.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex = text.substr(i + 1, 2);
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

// Slot 1 is the file name itself. Higher slots put "-N" before the extension, or after the name
// when there is none. For example "logs/Store.sqlite" with slot 3 gives "logs/Store-3.sqlite".
// "Store" and ".hidden" (dot at 0) give "Store-3" and ".hidden-3". "a.b/c" gives "a.b/c-3",
// because its dot sits in a folder name.
std::string DAVLogDBStorage::storeFileName(const std::string& filename, int slot) {
    if (slot <= 1) return filename;
    const std::string suffix = "-" + std::to_string(slot);
    const std::size_t slash = filename.rfind('/');
    const std::size_t dot = filename.rfind('.');
    if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot < slash + 2))
        return filename + suffix;
    return filename.substr(0, dot) + suffix + filename.substr(dot);
}

// Tries the slots in order and takes the first whose lock file it can lock. base always keeps the
// slot-1 name, so adoptUnheldStores can derive the other slots' names from it.
DAVLogDBStorage::StoreClaim DAVLogDBStorage::claimStore(const std::string& filename) {
    StoreClaim claim;
    claim.base = filename;
    claim.filename = filename;
    const std::string first = *DAVUtility::fullURLForPathComponent(filename);
    // The folder must exist before any lock file can be created in it.
    DAVUtility::createDirectoryAtURL(std::filesystem::path(first).parent_path().string());
    for (int slot = 1; slot <= kMaxStoresPerFolder; ++slot) {
        const std::string name = storeFileName(filename, slot);
        int fd = -1;
        bool existed = false;
        const int locked = lockStoreFile(*DAVUtility::fullURLForPathComponent(name), &fd, &existed);
        // Another program holds this slot; the next slot is tried.
        if (locked == 0) continue;
        if (locked < 0) {
            // A folder that takes no lock file takes no store either: the
            // store's own errors say why, once.
            // On a read-only file system the store's own error says it all.
            if (errno != EROFS)
                DAVLogWarning(kTag, "The log store \"%s\" cannot be locked (%s); it is used without a lock.",
                              first.c_str(), std::strerror(errno));
            // The store falls back to slot 1 without a lock, and lockFd stays at its default.
            claim.slot = 1;
            return claim;
        }
        // The descriptor moves into the claim and stays open, so the lock holds for as long as the
        // claim keeps it.
        claim.filename = name;
        claim.slot = slot;
        claim.lockFd = fd;
        claim.usedBefore = existed;
        if (slot > 1)
            DAVLogInfo(kTag, "The log store \"%s\" is held by another program; this one keeps its logs in \"%s\".",
                       first.c_str(), name.c_str());
        return claim;
    }
    // Every slot is held. The claim still names the slot-1 file but has no lock and no slot set
    // here.
    const std::string line = Foundation::format(
        "The %d log stores of \"%s\" are all held by other programs; this one keeps no logs, and each is reported "
        "failed.",
        kMaxStoresPerFolder, first.c_str());
    DAVLogError(kTag, "%s", line.c_str());
    // When the default log handler would not show errors, the line also goes to the system log, so
    // that it is seen.
    if (!DAVLogger::defaultHandlerShows(DAVLogLevelError)) Foundation::systemLog(std::string("[") + kTag + "] " + line);
    return claim;
}

// For every slot but this program's own, looks for a store file or pending journals of that name.
// It takes a slot's lock and adopts its logs into this store. Only on success are the slot's files
// deleted, while the lock is still held.
void DAVLogDBStorage::adoptUnheldStores() {
    for (int slot = 1; slot <= kMaxStoresPerFolder; ++slot) {
        // slot_ is the slot this program claimed; its own store is never adopted.
        if (slot == slot_) continue;
        const std::string path = *DAVUtility::fullURLForPathComponent(storeFileName(baseFilename_, slot));
        const std::string name = std::filesystem::path(path).filename().string();
        std::vector<std::string> journals;
        std::error_code error;
        // With the error_code overload, a folder that cannot be read yields no entries instead of
        // throwing.
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::path(path).parent_path(), error)) {
            const std::string file = entry.path().filename().string();
            // rfind(..., 0) == 0 is a prefix test: it collects the journal files whose names begin
            // with "<store file>.pending-".
            if (file.rfind(name + ".pending-", 0) == 0) journals.push_back(entry.path().string());
        }
        struct stat info {};
        // Nothing to adopt: neither a store file nor a journal exists for this slot.
        if (::stat(path.c_str(), &info) != 0 && journals.empty()) continue;
        int fd = -1;
        // Only a slot this program could lock (result 1) is adopted. A slot held by a running
        // program (0) or one that cannot be locked (-1) is left alone.
        if (lockStoreFile(path, &fd) != 1) continue;
        std::size_t adopted = 0;
        // adoptStore reports failure itself, and a failed adoption leaves all the files in place
        // for a later try.
        if (adoptStore(path, &adopted)) {
            // Its logs are ours now (one commit): the files go.
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
            for (const std::string& journal : journals) ::unlink(journal.c_str());
            // adoptedLogs_ adds up the logs taken over from every slot.
            adoptedLogs_ += adopted;
            if (adopted > 0)
                DAVLogInfo(kTag, "Took over %zu log(s) from \"%s\", which no program holds any more.", adopted,
                           path.c_str());
        }
        ::close(fd);
    }
}

// The other store is attached to this one's connection; its rows and the
// journal records it has not folded are inserted here in one commit of this
// store only, then, in a second commit, its rows are deleted and its
// journals marked folded, and its files go. (SQLite does not commit two
// files in write-ahead-log mode atomically, and in either order a kill
// between them must not lose: this way it can only repeat what was taken.)
bool DAVLogDBStorage::adoptStore(const std::string& path, std::size_t* adopted) {
    *adopted = 0;
    // Journal files are named "<store file>.pending-<percent-encoded group id>", so the group is
    // decoded from the suffix.
    const std::string name = std::filesystem::path(path).filename().string();
    const std::string prefix = name + ".pending-";
    std::vector<std::pair<std::string, std::string>> journals;  // group, file
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path(), error)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind(prefix, 0) == 0) journals.emplace_back(percentDecoded(file.substr(prefix.size())), entry.path());
    }
    // This statement stores each journal record; the log id is left to this store to assign.
    const std::string insertQuery = "INSERT INTO main." + quoted(kTableName) + " (" + quoted(kGroupIdColumnName) +
                                    ", " + quoted(kLogColumnName) + ", " + quoted(kTargetTokenColumnName) + ", " +
                                    quoted(kTargetKeyColumnName) + ", " + quoted(kPriorityColumnName) +
                                    ") VALUES (?, ?, ?, ?, ?)";
    std::string failure;
    // Everything runs on this store's connection in one block, whose SQLite result decides the
    // return value.
    const int result = executeQueryUsingBlock([&](sqlite3* db) {
        DAVStorageBindableArray uri;
        uri.addString(fileURIForPath(path));
        // The other store's path is bound as a file URI, not written into the statement.
        int code = executeNonSelectionQuery("ATTACH DATABASE ? AS \"adopted\"", db, &uri);
        if (code != SQLITE_OK) {
            failure = sqlite3_errmsg(db);
            return SQLITE_ERROR;  // never this store's damage
        }
        std::size_t count = 0;
        // run returns the first failing code. Steps after the first commit do not fail it, because
        // the logs are already taken by then.
        auto run = [&]() -> int {
            // Whether the attached store has the named table. Damage or a failed read sets code,
            // which the caller checks after each use.
            auto has = [&](const char* table) {
                return querySingleValue(std::string("SELECT count(*) FROM \"adopted\".sqlite_master WHERE "
                                                    "\"type\"='table' AND \"name\"='") +
                                            table + "'",
                                        db, &code) > 0;
            };
            const bool hasLogs = has(kTableName);
            if (code != SQLITE_OK) return code;
            const bool hasJournal = has(kJournalTableName);
            if (code != SQLITE_OK) return code;
            // For each group, the journal sequence the other store has already folded into its
            // rows. readRecords is given this value, so that records already in the store's rows
            // are not stored twice.
            std::map<std::string, std::uint64_t> folded;
            if (hasJournal)
                for (const DAVDBRow& row : executeSelectionQuery(
                         "SELECT \"groupId\", \"sequence\" FROM \"adopted\"." + quoted(kJournalTableName), db, nullptr,
                         &code))
                    if (row.size() >= 2 && row[0].stringOrNull())
                        folded[*row[0].stringOrNull()] = static_cast<std::uint64_t>(row[1].integerValue().value_or(0));
            if (code != SQLITE_OK) return code;
            // IMMEDIATE takes the write lock when the transaction starts, so a busy store fails
            // here and not halfway through the copy.
            code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (code != SQLITE_OK) return code;
            if (hasLogs) {
                const std::string columns = quoted(kGroupIdColumnName) + ", " + quoted(kLogColumnName) + ", " +
                                            quoted(kTargetTokenColumnName) + ", " + quoted(kTargetKeyColumnName) +
                                            ", " + quoted(kPriorityColumnName);
                // Copies the rows in their id order but leaves out the id column, so that they
                // take new ids in this store and keep their order.
                code = executeNonSelectionQuery("INSERT INTO main." + quoted(kTableName) + " (" + columns +
                                                    ") SELECT " + columns + " FROM \"adopted\"." + quoted(kTableName) +
                                                    " ORDER BY " + quoted(kIdColumnName),
                                                db);
                if (code != SQLITE_OK) return code;
                // sqlite3_changes gives the number of rows the INSERT ... SELECT just added.
                count += static_cast<std::size_t>(sqlite3_changes(db));
            }
            // tops holds the highest journal sequence taken per group; it is written into the
            // other store in the second commit.
            std::map<std::string, std::uint64_t> tops;
            for (const auto& [group, file] : journals) {
                DAVLogJournal journal(file);
                // operator[] yields 0 for a group the other store never folded, so top starts at
                // the folded sequence or at 0.
                std::uint64_t top = folded[group];
                // Taken over while this program starts, before its services
                // register their log classes: a record that does not decode
                // here goes over as its archive, to be read by the channel
                // that sends it.
                for (const DAVLogJournal::Record& record : journal.readRecords(nullptr, true, folded[group])) {
                    top = std::max(top, record.sequence);
                    const EncodedLog row = record.log ? encode({record.log, record.flags}) : encodeArchived(record);
                    // A record that encodes to no valid row is skipped and not counted.
                    if (!row.valid) continue;
                    DAVStorageBindableArray values;
                    values.addString(group);
                    values.addString(row.base64);
                    values.addString(row.encryptedToken);
                    values.addString(row.targetKey);
                    values.addNumber(row.priority);
                    code = executeNonSelectionQuery(insertQuery, db, &values);
                    if (code != SQLITE_OK) return code;
                    ++count;
                }
                tops[group] = top;
            }
            // First commit: the adopted logs now live in this store, and only this store's file is
            // written.
            code = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            if (code != SQLITE_OK) return code;
            // Taken: the other store forgets it (its files go below even
            // when this fails).
            if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return SQLITE_OK;
            // The && chain stops at the first failing step. Then nothing is committed, and the
            // open transaction is rolled back after run.
            bool forgotten =
                !hasLogs || executeNonSelectionQuery("DELETE FROM \"adopted\"." + quoted(kTableName), db) == SQLITE_OK;
            // A store that never folded a journal may lack this table. It is created so that the
            // sequences taken can be recorded.
            forgotten = forgotten &&
                        executeNonSelectionQuery("CREATE TABLE IF NOT EXISTS \"adopted\"." + quoted(kJournalTableName) +
                                                     " (\"groupId\" TEXT PRIMARY KEY, \"sequence\" INTEGER NOT "
                                                     "NULL) WITHOUT ROWID",
                                                 db) == SQLITE_OK;
            // The upsert keeps the larger sequence, so a group's recorded sequence never goes
            // back.
            for (const auto& [group, top] : tops) {
                DAVStorageBindableArray values;
                values.addString(group);
                values.addNumber(static_cast<std::int64_t>(top));
                forgotten = forgotten &&
                            executeNonSelectionQuery(
                                "INSERT INTO \"adopted\"." + quoted(kJournalTableName) +
                                    " (\"groupId\", \"sequence\") VALUES (?, ?) ON CONFLICT(\"groupId\") DO UPDATE "
                                    "SET \"sequence\" = max(\"sequence\", excluded.\"sequence\")",
                                db, &values) == SQLITE_OK;
            }
            if (forgotten) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            return SQLITE_OK;
        };
        code = run();
        if (code != SQLITE_OK) failure = sqlite3_errmsg(db);
        // A transaction left open by any failed step is rolled back before the other store is
        // detached.
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "DETACH DATABASE \"adopted\"", nullptr, nullptr, nullptr);
        if (code == SQLITE_OK) *adopted = count;
        // Any failure becomes SQLITE_ERROR, with the SQLite message kept in failure.
        return code == SQLITE_OK ? SQLITE_OK : SQLITE_ERROR;
    });
    if (result != SQLITE_OK)
        DAVLogError(kTag,
                    "The logs of \"%s\", which no program holds any more, could not be taken over (%s); they "
                    "stay there.",
                    path.c_str(), failure.c_str());
    // Only a fully successful first commit counts as adopted.
    return result == SQLITE_OK;
}
