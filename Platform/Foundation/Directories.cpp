#include "Platform/Foundation/Directories.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Platform/Foundation/Bundle.h"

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
    moveOldFolder(base + "/" + Bundle::main().bundleIdentifier(), directory);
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

void moveOldFolder(const std::string& from, const std::string& to) {
    std::error_code ec;
    const fs::path source(from), target(to);
    if (!fs::is_directory(source, ec)) return;  // a link to a folder moves as the link
    if (!present(target)) {
        fs::create_directories(target.parent_path(), ec);
        fs::rename(source, target, ec);
        if (!ec) return;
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
        if (present(target / name)) continue;  // never overwritten
        // A database moves with its side files, the main file last: cut short,
        // the next start finishes the move (the side files already over are
        // this database's). A side file of the same name on both sides stops
        // the move, so one database's log never meets another's file.
        std::vector<std::string> sides;
        bool clash = false;
        for (const std::string suffix : kSideSuffixes) {
            if (!has(name + suffix)) continue;
            sides.push_back(name + suffix);
            clash = clash || present(target / (name + suffix));
        }
        if (clash) continue;
        bool complete = true;
        for (const auto& side : sides) complete = complete && moveEntry(source / side, target / side);
        if (complete) moveEntry(source / name, target / name);
    }
    fs::remove(source, ec);  // only when empty
}

}  // namespace Foundation
