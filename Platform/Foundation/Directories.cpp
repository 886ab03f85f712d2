#include "Platform/Foundation/Directories.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/FileWriting.h"

namespace Foundation {
namespace {

namespace fs = std::filesystem;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string vexilHome() { return environment("VEXIL_HOME"); }

std::string userHome() {
    std::string home = environment("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

// XDG: a relative value of the variable is ignored.
std::string xdg(const char* variable, const char* fallbackBelowHome) {
    std::string value = environment(variable);
    if (!value.empty() && value.front() == '/') return value;
    return userHome() + "/" + fallbackBelowHome;
}

constexpr const char* kApplicationFolder = "vexil";

// What moves of the old folder set aside, until the library's owner takes it.
std::mutex gSetAsideMutex;
std::vector<std::string> gSetAsideByMove;

std::string ensured(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    return path;
}

}  // namespace

std::string homeDirectory() {
    std::string home = vexilHome();
    return home.empty() ? userHome() : home;
}

std::string applicationSupportDirectory() {
    std::string home = vexilHome();
    std::string base = home.empty() ? xdg("XDG_DATA_HOME", ".local/share") : home + "/.local/share";
    const std::string directory = base + "/" + kApplicationFolder;
    // Older versions named the folder after the bundle identifier.
    auto setAside = moveOldFolder(oldApplicationSupportDirectory(), directory);
    if (!setAside.empty()) {
        std::lock_guard lock(gSetAsideMutex);
        gSetAsideByMove.insert(gSetAsideByMove.end(), setAside.begin(), setAside.end());
    }
    return ensured(directory);
}

std::string sharedCachesBase() {
    std::string home = vexilHome();
    return home.empty() ? xdg("XDG_CACHE_HOME", ".cache") : home + "/.cache";
}

std::string cachesDirectory() { return ensured(sharedCachesBase() + "/" + kApplicationFolder); }

std::string preferencesDirectory() {
    std::string home = vexilHome();
    std::string base = home.empty() ? xdg("XDG_CONFIG_HOME", ".config") : home + "/.config";
    return ensured(base + "/" + Bundle::main().bundleIdentifier());
}

std::string temporaryDirectory() {
    std::string home = vexilHome();
    std::string base = home.empty() ? environment("TMPDIR") : home + "/tmp";
    if (base.empty()) base = "/tmp";
    ensured(base);
    std::string pattern = base + "/vexil-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return ensured(base);
    return std::string(buffer.data());
}

namespace {

// SQLite's side files of a database: a log or journal belongs to its main file
// alone, and applied to another database it replaces that one's contents.
constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};

// Written in the new folder before a database's files move, removed after.
constexpr const char* kMovingMarkerPrefix = ".moving-";

// The main file's name when `name` is a side file's, else empty.
std::string mainFileOf(const std::string& name) {
    for (const std::string suffix : kSideSuffixes)
        if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
    return {};
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Renames `entry` to `destination`, or copies it whole across file systems and
// then drops the source; a failed copy is removed and the source stays.
bool moveEntry(const fs::path& entry, const fs::path& destination) {
    std::error_code moved;
    fs::rename(entry, destination, moved);
    if (!moved) return true;
    std::error_code copied;
    fs::copy(entry, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, copied);
    if (copied) {
        fs::remove_all(destination, copied);  // a partial copy
        return false;
    }
    fs::remove_all(entry, copied);
    return true;
}

}  // namespace

std::vector<std::string> moveOldFolder(const std::string& from, const std::string& to) {
    std::error_code ec;
    const fs::path source(from), target(to);
    std::vector<std::string> setAside;
    if (!fs::is_directory(source, ec)) return setAside;  // a link to a folder moves as the link
    // Two starts at once: the second waits for the first's move, then finds
    // what is left of it.
    const int lock = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock >= 0)
        while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {}
    struct Unlock {
        int fd;
        ~Unlock() {
            if (fd >= 0) ::close(fd);
        }
    } unlock{lock};
    if (!fs::is_directory(source, ec)) return setAside;
    if (!present(target)) {
        fs::create_directories(target.parent_path(), ec);
        fs::rename(source, target, ec);
        if (!ec) return setAside;
    }
    fs::create_directories(target, ec);
    std::vector<std::string> names;
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    auto has = [&](const std::string& name) { return std::binary_search(names.begin(), names.end(), name); };
    for (const auto& name : names) {
        const std::string main = mainFileOf(name);
        // A side file moves with its main file, below; without one here it
        // stays: it belongs to no database the new folder may hold.
        if (!main.empty()) continue;
        // Never overwritten: where both folders hold a database of that
        // name, its owner settles which one is used.
        if (present(target / name)) continue;
        // The marker says that side files of this name in the new folder
        // came over with it in a move cut short; without it they belong to
        // another database, and applied to this one they would replace its
        // pages: they are set aside first, as they are.
        const fs::path marker = target / (kMovingMarkerPrefix + name);
        const bool ours = present(marker);
        bool blocked = false;
        std::vector<std::string> sides;
        for (const std::string suffix : kSideSuffixes) {
            const std::string side = name + suffix;
            if (has(side)) sides.push_back(side);
            if (!present(target / side) || (ours && !has(side))) continue;
            if (auto aside = setFileAside((target / side).string(), {}, "stale"))
                setAside.push_back(*aside);
            else
                blocked = true;
        }
        if (blocked) continue;
        // A database moves with its side files, the main file last; the
        // marker goes first and is removed once all are over.
        if (!sides.empty() && !ours) {
            if (!writeFileAtomically(marker.string(), from)) continue;
        }
        bool complete = true;
        for (const auto& side : sides) complete = complete && moveEntry(source / side, target / side);
        if (complete && moveEntry(source / name, target / name)) fs::remove(marker, ec);
    }
    // Markers of moves that completed before their marker went.
    std::vector<fs::path> done;
    for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(kMovingMarkerPrefix) && !has(name.substr(std::strlen(kMovingMarkerPrefix))))
            done.push_back(it->path());
    }
    for (const auto& marker : done) fs::remove(marker, ec);
    fs::remove(source, ec);  // only when empty
    return setAside;
}

std::string oldApplicationSupportDirectory() {
    std::string home = vexilHome();
    std::string base = home.empty() ? xdg("XDG_DATA_HOME", ".local/share") : home + "/.local/share";
    return base + "/" + Bundle::main().bundleIdentifier();
}

std::vector<std::string> takeFilesSetAsideByFolderMove() {
    std::lock_guard lock(gSetAsideMutex);
    return std::exchange(gSetAsideByMove, {});
}

}  // namespace Foundation
