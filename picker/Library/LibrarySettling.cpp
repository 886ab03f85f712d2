// Before the library is opened: what the move of the old data folder left
// to settle, and an emptied library file.

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/FileWriting.h"
#include "picker/Library/LibraryStore.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kSideSuffixes = {"-wal", "-shm", "-journal"};

// A write-ahead log's header; frames follow it.
constexpr std::uintmax_t kLogHeaderBytes = 32;

std::string quotedPath(const std::string& path) { return "\"" + path + "\""; }

std::string countedColours(std::size_t n) { return std::to_string(n) + (n == 1 ? " colour" : " colours"); }

// What is known of a library file without opening it as a store.
struct LibraryFacts {
    std::string path;
    std::optional<std::size_t> colours;  // none: it cannot be read
    std::time_t changed = 0;             // its last commit: the later of the file's and its log's times

    // An unreadable library may hold colours: it is not given up for an empty one.
    bool mayHoldColours() const { return !colours || *colours > 0; }
    std::string described() const {
        char when[32] = "?";
        std::tm parts{};
        if (gmtime_r(&changed, &parts)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &parts);
        return (colours ? countedColours(*colours) : std::string("colours that could not be counted")) +
               ", last changed " + when;
    }
};

std::time_t modified(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
}

std::optional<std::size_t> countColours(const std::string& path) {
    sqlite3* db = nullptr;
    std::optional<std::size_t> count;
    // Read only: nothing is written to either library before one is chosen,
    // and without a log none is made beside it (the file is read as it is).
    std::error_code ec;
    const bool logged = fs::exists(path + "-wal", ec);
    if (!logged && fs::file_size(path, ec) == 0 && !ec) return 0;  // nothing at all
    std::string uri = "file:";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    if (!logged) uri += "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        for (const char* sql : {"SELECT count(*) FROM \"class_ZNLColorItem\" WHERE isDeleted = 0",
                                "SELECT count(*) FROM \"class_ZNLColorItem\""}) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
                count = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
            sqlite3_finalize(st);
            if (count) break;
        }
    }
    sqlite3_close(db);
    return count;
}

LibraryFacts factsOf(const std::string& path) {
    LibraryFacts facts;
    facts.path = path;
    facts.changed = std::max(modified(path), modified(path + "-wal"));
    facts.colours = countColours(path);
    return facts;
}

std::string canonical(const std::string& path) {
    std::error_code ec;
    auto c = fs::weakly_canonical(path, ec);
    return ec ? path : c.string();
}

// The old data folder still holds a library beside the one in the new
// folder: the move left it, never overwriting.
std::optional<std::string> settleTwoLibraries(const std::string& path) {
    const fs::path newFile(path);
    const std::string dataFolder = Foundation::applicationSupportDirectory();
    if (canonical(newFile.parent_path().string()) != canonical(dataFolder)) return std::nullopt;
    const std::string oldFolder = Foundation::oldApplicationSupportDirectory();
    const std::string oldPath = oldFolder + "/" + newFile.filename().string();
    std::error_code ec;
    if (!fs::is_regular_file(oldPath, ec) || !fs::is_regular_file(path, ec)) return std::nullopt;
    const LibraryFacts here = factsOf(path), old = factsOf(oldPath);
    const bool useOld =
        here.mayHoldColours() != old.mayHoldColours() ? old.mayHoldColours() : old.changed > here.changed;
    const LibraryFacts& used = useOld ? old : here;
    const LibraryFacts& unused = useOld ? here : old;
    auto aside = Foundation::setFileAside(unused.path, kSideSuffixes, "unused");
    if (!aside) {
        return "Two colour libraries were found, and the one not used could not be set aside: " +
               quotedPath(here.path) + " (" + here.described() + ") is used, and " + quotedPath(old.path) + " (" +
               old.described() + "), left by an older version of Vexil, stays where it is.";
    }
    // The rest of the old folder comes over: the library chosen, or the one set aside.
    Foundation::moveOldFolder(oldFolder, dataFolder);
    std::string kept = *aside;
    if (!useOld) {
        const std::string moved = dataFolder + "/" + fs::path(*aside).filename().string();
        if (fs::exists(moved, ec)) kept = moved;
    }
    std::string text = "Two colour libraries were found: one in " + quotedPath(dataFolder) +
                       " and one left by an older version of Vexil in " + quotedPath(oldFolder) + ". The one with " +
                       used.described() + " is used, at " + quotedPath(path) + "; the other one, with " +
                       unused.described() + ", was set aside unchanged as " + quotedPath(kept) + ".";
    if (useOld && fs::exists(oldPath, ec))
        text += " The library chosen could not be moved yet and stays at " + quotedPath(oldPath) + ".";
    return text;
}

// An empty file with no log pages beside it: nothing is lost, but the
// user is told once, and SQLite never takes it for a new library.
std::optional<std::string> setAsideEmptyFile(const std::string& path) {
    std::error_code ec;
    if (fs::file_size(path, ec) != 0 || ec) return std::nullopt;
    const auto logSize = fs::file_size(path + "-wal", ec);
    if (!ec && logSize > kLogHeaderBytes) return std::nullopt;  // the open salvages the log's pages
    auto aside = Foundation::setFileAside(path, kSideSuffixes, "empty");
    if (!aside) return std::nullopt;
    return "The colour library " + quotedPath(path) +
           " was an empty file (0 bytes), so it held no colours; it was set aside as " + quotedPath(*aside) +
           ", and a new library is used.";
}

}  // namespace

bool isDamagedLibraryError(ObjectStore::ErrorCode code) {
    return code == ObjectStore::ErrorCode::invalidDatabase || code == ObjectStore::ErrorCode::schemaMismatch;
}

std::vector<std::string> settleLibraryFile() {
    std::vector<std::string> told;
    const std::string path = ObjectStore::Configuration::defaultConfiguration().resolvedPath();
    // The move runs with the first look at the data folder, often before here.
    Foundation::applicationSupportDirectory();
    const auto stale = Foundation::takeFilesSetAsideByFolderMove();
    if (!stale.empty()) {
        std::string list;
        for (const auto& file : stale) list += (list.empty() ? "" : ", ") + quotedPath(file);
        told.push_back(
            "While the data folder of an older version of Vexil was moved, log files of a colour library were "
            "found without their library and set aside unchanged, so that they are never mixed into yours: " +
            list + ".");
    }
    if (auto text = settleTwoLibraries(path)) told.push_back(*text);
    if (auto text = setAsideEmptyFile(path)) told.push_back(*text);
    return told;
}
