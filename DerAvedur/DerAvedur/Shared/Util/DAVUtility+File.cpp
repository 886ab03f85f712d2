/*
 * Manages files under one directory for the library, sdkDirectory, made of the platform's
 * application-support directory and a fixed name; each path component a caller gives is resolved
 * under it. Creating, deleting, loading and listing take one process-wide mutex, so these calls do
 * not interleave; fileExistsForPathComponent and sdkDirectory take none. Directories made here get
 * an extended attribute asking backup tools to skip them. Failures are logged and reported as
 * nullopt or false, since every std::filesystem call uses its error_code form.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "DerAvedur/DerAvedur/DAVConstants.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/Text.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDirectoryName = "com.vaveruvav.deravedur";
// The freedesktop attribute that backup tools read.
constexpr const char* kBackupAttribute = "user.xdg.robots.backup";

// A function-local static is built on first use, thread-safely since C++11; it is a plain mutex,
// so a holder must not call another locking helper here or it deadlocks.
std::mutex& fileLock() {
    static std::mutex lock;
    return lock;
}

// write may take fewer bytes than asked, so the loop resumes from the count written; EINTR
// retries, any other error fails.
bool writeAll(int fd, const Foundation::Data& data) {
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// The non-atomic path truncates and rewrites in place, so a failure midway can leave a partial
// file; the atomic path goes through Foundation::writeFileAtomically.
bool writeFile(const std::string& path, const Foundation::Data& data, bool atomically) {
    if (!atomically) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        bool ok = writeAll(fd, data);
        // close is the left operand so it runs even when the write failed, and a close error also
        // fails the write.
        ok = (::close(fd) == 0) && ok;
        return ok;
    }
    return Foundation::writeFileAtomically(
        path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), nullptr, 0644);
}

}  // namespace

const std::string& DAVUtility::sdkDirectory() {
    static Foundation::OnceFlag flag;
    static std::string directory;
    // Computed once; the same string is returned by reference for the life of the process.
    Foundation::once(flag, [] { directory = Foundation::applicationSupportDirectory() + "/" + kDirectoryName; });
    return directory;
}

namespace {

// The caller holds fileLock().
bool createDirectoryLocked(const std::string& path) {
    std::error_code error;
    fs::create_directories(path, error);
    // create_directories reports no error for a path that exists, so is_directory also catches a
    // path already taken by a file.
    if (error || !fs::is_directory(path)) {
        std::string reason = error ? error.message() : "not a directory";
        DAVLogError(kDAVDerAvedurLogTag, "Couldn't create directory at %s: %s", path.c_str(), reason.c_str());
        return false;
    }
    // The value is 5 bytes, "false" without its terminator; file systems without extended
    // attributes, or mounted read-only, do not fail the call.
    if (::setxattr(path.c_str(), kBackupAttribute, "false", 5, 0) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP &&
        errno != EROFS) {
        DAVLogError(kDAVDerAvedurLogTag, "Error excluding %s from iCloud backup %s", path.c_str(),
                    std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

bool DAVUtility::createDirectoryAtURL(const std::string& path) {
    std::lock_guard<std::mutex> guard(fileLock());
    return createDirectoryLocked(path);
}

std::optional<std::string> DAVUtility::fullURLForPathComponent(const std::optional<std::string>& component) {
    if (!component) return std::nullopt;
    // Example: "logs/a.bin" resolves to sdkDirectory() + "/logs/a.bin".
    return sdkDirectory() + "/" + *component;
}

bool DAVUtility::fileExistsForPathComponent(const std::optional<std::string>& component) {
    auto path = fullURLForPathComponent(component);
    if (!path) return false;
    std::error_code error;
    // Runs without the lock; any error reads as false.
    return fs::exists(*path, error);
}

std::optional<std::string> DAVUtility::createFileAtPathComponent(const std::optional<std::string>& component,
                                                                 const std::optional<Foundation::Data>& data,
                                                                 bool atomically, bool forceOverwrite) {
    if (!component) return std::nullopt;
    std::lock_guard<std::mutex> guard(fileLock());
    std::string path = *fullURLForPathComponent(component);
    std::error_code error;
    // An existing file is kept unless forceOverwrite is set, and its path is still returned.
    if (forceOverwrite || !fs::exists(path, error)) {
        // The parent's creation result is ignored; if it failed, the write below fails and is
        // reported.
        createDirectoryLocked(fs::path(path).parent_path().string());
        // No data writes an empty file.
        if (!writeFile(path, data ? *data : Foundation::Data(), atomically)) {
            DAVLogError(kDAVDerAvedurLogTag, "Couldn't create new file at path %s", path.c_str());
            return std::nullopt;
        }
    }
    return path;
}

// Takes a full path, unlike the component-based helpers.
bool DAVUtility::deleteFileAtURL(const std::optional<std::string>& path) {
    if (!path) return false;
    std::lock_guard<std::mutex> guard(fileLock());
    std::error_code error;
    // remove_all deletes directories recursively; 0 items removed means nothing was there,
    // reported as false at debug level only.
    std::uintmax_t removed = fs::remove_all(*path, error);
    if (error || removed == 0) {
        std::string reason = error ? error.message() : "No such file or directory";
        DAVLogDebug(kDAVDerAvedurLogTag, "Couldn't remove item at %s: %s", path->c_str(), reason.c_str());
        return false;
    }
    return true;
}

bool DAVUtility::deleteItemForPathComponent(const std::optional<std::string>& component) {
    if (!component) return false;
    return deleteFileAtURL(fullURLForPathComponent(component));
}

std::optional<std::string> DAVUtility::createDirectoryForPathComponent(const std::optional<std::string>& component) {
    if (!component) return std::nullopt;
    std::lock_guard<std::mutex> guard(fileLock());
    std::string path = *fullURLForPathComponent(component);
    if (!createDirectoryLocked(path)) return std::nullopt;
    return path;
}

std::optional<Foundation::Data> DAVUtility::loadDataForPathComponent(const std::optional<std::string>& component) {
    if (!component) return std::nullopt;
    std::lock_guard<std::mutex> guard(fileLock());
    std::string path = *fullURLForPathComponent(component);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Reads the whole file into memory in one pass.
    Foundation::Data data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

std::optional<std::vector<std::string>> DAVUtility::contentsOfDirectory(const std::optional<std::string>& component) {
    // An empty component is refused, so the root directory itself is never listed here.
    if (!component || component->empty()) return std::nullopt;
    std::lock_guard<std::mutex> guard(fileLock());
    std::string path = *fullURLForPathComponent(component);
    std::error_code error;
    std::vector<std::string> entries;
    // Entries come back as full paths; an error partway discards everything read so far.
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path().string());
    if (error) {
        DAVLogDebug(kDAVDerAvedurLogTag, "Couldn't get files in the directory \"%s\": %s", component->c_str(),
                    error.message().c_str());
        return std::nullopt;
    }
    // Sorted by path, since directory iteration order is unspecified.
    std::sort(entries.begin(), entries.end());
    return entries;
}
