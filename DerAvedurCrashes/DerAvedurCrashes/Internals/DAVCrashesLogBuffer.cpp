/*
 * Keeps a fixed number of recent archived logs in memory slots so that, at crash time, they can be
 * written to pre-created files with only open, write and close, and then reads those files back on
 * the next start. setup must run first: it picks or creates one buffer file per slot and stores
 * each buffer path and its token path in fixed arrays. addLog archives and encrypts outside any
 * slot, then fills a free slot or replaces the oldest, and removeLog frees the slot with a
 * matching id. writeAtCrash dumps every filled slot, and takeLogsFromLastRun later decodes those
 * files oldest first and empties them. The global mutex orders only normal-path callers, while
 * each slot's busy flag is the one thing the crash writer contends for.
 */
#include "DerAvedurCrashes/DerAvedurCrashes/Internals/DAVCrashesLogBuffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "DerAvedur/DerAvedur/Shared/Model/DAVAbstractLog.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVEncrypter.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "DerAvedurCrashes/DerAvedurCrashes/DAVCrashesConstants.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Text.h"

namespace fs = std::filesystem;

namespace {

struct Slot {
    // Held while the slot changes and while the crash writer reads it.
    std::atomic<bool> busy{false};
    // Fixed at setup, read at crash time: no allocation there.
    char bufferPath[PATH_MAX] = {};
    char tokenPath[PATH_MAX] = {};
    std::vector<std::uint8_t> data;  // the archived log; empty: free
    std::string token;               // encrypted target token, or empty
    std::string internalId;
    double timestamp = 0;
};

// A fixed static array, so the crash writer never allocates or resizes anything.
Slot gSlots[DAVCrashesLogBuffer::kSlotCount];
std::string gDirectory;  // set by setup, under bufferLock

// Orders the normal-path changes among themselves; the crash writer never takes it.
std::mutex& bufferLock() {
    static std::mutex lock;
    return lock;
}

// Spins for the slot's flag; the crash writer gives up after a bounded wait
// (the holder may be the crashed thread itself).
bool acquire(Slot& slot, long maxSpins) {
    // A negative maxSpins spins without limit. The normal path passes -1, while the crash writer
    // passes 1L << 20, which is 1048576 tries. An acquire paired with release's store makes slot
    // writes visible to the next holder.
    for (long i = 0; maxSpins < 0 || i < maxSpins; ++i) {
        bool expected = false;
        if (slot.busy.compare_exchange_weak(expected, true, std::memory_order_acquire)) return true;
    }
    return false;
}
void release(Slot& slot) { slot.busy.store(false, std::memory_order_release); }

void copyPath(char (&target)[PATH_MAX], const std::string& path) {
    std::memset(target, 0, sizeof(target));
    // A path of PATH_MAX bytes or more leaves the array all zero, and writeBytes then skips it. A
    // path of PATH_MAX - 1 bytes still fits with its terminating zero.
    if (path.size() < sizeof(target)) std::memcpy(target, path.data(), path.size());
}

// Crash-time write: plain system calls only.
void writeBytes(const char* path, const void* bytes, std::size_t length) {
    // Partial writes continue from where they stopped, EINTR retries, and an error or a zero-byte
    // write ends the loop.
    if (path[0] == '\0') return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::size_t written = 0;
    while (written < length) {
        ssize_t n = ::write(fd, p + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Creates the file if it is missing, otherwise empties it; failures are ignored.
void truncateFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

std::string tokenPathFor(const std::string& bufferPath) {
    // Example: "dir/ID.<buffer extension>" becomes "dir/ID.<token extension>" in the same
    // directory.
    return fs::path(bufferPath).replace_extension(DAVCrashesLogBuffer::kTargetTokenExtension).string();
}

void clearSlot(Slot& slot) {
    // Swapping with an empty vector frees the capacity as well. Empty data is what marks a slot as
    // free.
    std::vector<std::uint8_t>().swap(slot.data);
    slot.token.clear();
    slot.internalId.clear();
    slot.timestamp = 0;
}

}  // namespace

// Sorting keeps the same files on the same slots across starts, and missing files are created
// under fresh UUID names. Existing files keep their last-run contents, so takeLogsFromLastRun can
// still read them after setup.
void DAVCrashesLogBuffer::setup(const std::string& directory) {
    std::lock_guard<std::mutex> guard(bufferLock());
    gDirectory = directory;
    std::vector<std::string> files;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == std::string(".") + kBufferExtension) files.push_back(it->path().string());
    std::sort(files.begin(), files.end());
    // Files beyond the slot count (from a build with more slots) stay for
    // takeLogsFromLastRun, which reads every file.
    while (files.size() < kSlotCount) {
        std::string path = directory + "/" + Foundation::makeUUIDString() + "." + kBufferExtension;
        truncateFile(path);
        files.push_back(path);
    }
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        Slot& slot = gSlots[i];
        // Waits without limit, because only the crash writer holds a slot for long and it releases
        // each slot once its file has been written.
        acquire(slot, -1);
        clearSlot(slot);
        copyPath(slot.bufferPath, files[i]);
        copyPath(slot.tokenPath, tokenPathFor(files[i]));
        release(slot);
    }
}

void DAVCrashesLogBuffer::addLog(const DAVAbstractLog& log, const std::string& internalId, DAVEncrypter& encrypter) {
    // Archiving and encryption happen before any slot is held.
    std::shared_ptr<const DAVAbstractLog> alias(std::shared_ptr<const DAVAbstractLog>(), &log);
    auto archived = DAVUtility::archiveKeyedData(Foundation::Value(std::const_pointer_cast<DAVAbstractLog>(alias)));
    if (!archived) return;
    std::string token;
    auto tokens = log.transmissionTargetTokens();
    // Only the first target token is kept, and a failed encryption leaves token empty, so no token
    // file is written.
    if (!tokens.empty()) token = encrypter.encryptString(*tokens.begin()).value_or("");

    std::lock_guard<std::mutex> guard(bufferLock());
    Slot* target = nullptr;
    // Takes the first free slot; if every slot is full, it takes the one with the smallest
    // timestamp. Example: with timestamps 5, 3 and 9, the slot holding 3 is replaced. Slots
    // without a path are never chosen.
    for (Slot& slot : gSlots) {
        if (slot.bufferPath[0] == '\0') continue;
        if (slot.data.empty()) {
            target = &slot;
            break;
        }
        if (!target || slot.timestamp < target->timestamp) target = &slot;
    }
    if (!target) return;  // not set up
    acquire(*target, -1);
    // Swapping keeps the slot held only for pointer moves, not for copying the bytes.
    target->data.swap(*archived);
    target->token.swap(token);
    target->internalId = internalId;
    target->timestamp = Foundation::clock().now();
    release(*target);
}

void DAVCrashesLogBuffer::removeLog(const std::string& internalId) {
    std::lock_guard<std::mutex> guard(bufferLock());
    for (Slot& slot : gSlots) {
        // Checking data.empty() first skips free slots, whose internalId is also empty. Only the
        // first match is cleared.
        if (slot.data.empty() || slot.internalId != internalId) continue;
        acquire(slot, -1);
        clearSlot(slot);
        release(slot);
        return;
    }
}

// Reads every nonempty buffer file in the directory, oldest write first; the pairs sort by time,
// then by path. Each file is emptied and its token file removed whether or not it decoded, so a
// log comes back at most once. A failed decryption gives an empty token.
std::vector<DAVCrashesLogBuffer::BufferedLog> DAVCrashesLogBuffer::takeLogsFromLastRun(DAVEncrypter& encrypter) {
    std::lock_guard<std::mutex> guard(bufferLock());
    std::vector<BufferedLog> logs;
    std::vector<std::pair<fs::file_time_type, std::string>> files;
    std::error_code error;
    if (gDirectory.empty()) return logs;
    for (fs::directory_iterator it(gDirectory, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() != std::string(".") + kBufferExtension) continue;
        std::error_code sizeError;
        if (it->file_size(sizeError) == 0 || sizeError) continue;
        files.emplace_back(it->last_write_time(sizeError), it->path().string());
    }
    std::sort(files.begin(), files.end());
    for (const auto& [time, path] : files) {
        std::ifstream in(path, std::ios::binary);
        Foundation::Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Foundation::Value root = DAVUtility::unarchiveKeyedData(bytes);
        std::shared_ptr<DAVAbstractLog> log =
            root.isObject() ? std::dynamic_pointer_cast<DAVAbstractLog>(root.asObject()) : nullptr;
        const std::string tokenPath = tokenPathFor(path);
        if (log) {
            BufferedLog buffered{log, {}};
            std::ifstream tokenIn(tokenPath, std::ios::binary);
            std::string encrypted((std::istreambuf_iterator<char>(tokenIn)), std::istreambuf_iterator<char>());
            if (!encrypted.empty()) buffered.targetToken = encrypter.decryptString(encrypted).value_or("");
            logs.push_back(std::move(buffered));
        } else {
            const char* file = path.c_str();  // clang 14 lambdas cannot capture a structured binding
            DAVLogError(kDAVCrashesLogTag, "Couldn't read the buffered log in %s; it is dropped.", file);
        }
        truncateFile(path);
        std::error_code removeError;
        fs::remove(tokenPath, removeError);
    }
    return logs;
}

// Files are emptied rather than deleted, so the paths stored in the slots stay valid.
void DAVCrashesLogBuffer::empty() {
    std::lock_guard<std::mutex> guard(bufferLock());
    for (Slot& slot : gSlots) {
        acquire(slot, -1);
        clearSlot(slot);
        release(slot);
    }
    std::error_code error;
    if (gDirectory.empty()) return;
    for (fs::directory_iterator it(gDirectory, error), end; !error && it != end; it.increment(error)) {
        if (it->path().extension() == std::string(".") + kBufferExtension) {
            truncateFile(it->path().string());
        } else if (it->path().extension() == std::string(".") + kTargetTokenExtension) {
            std::error_code removeError;
            fs::remove(it->path(), removeError);
        }
    }
}

// Takes no mutex. A slot still busy after the bounded spin is skipped, and only filled slots write
// their files.
void DAVCrashesLogBuffer::writeAtCrash() {
    for (Slot& slot : gSlots) {
        if (!acquire(slot, 1L << 20)) continue;
        if (!slot.data.empty()) {
            writeBytes(slot.bufferPath, slot.data.data(), slot.data.size());
            if (!slot.token.empty()) writeBytes(slot.tokenPath, slot.token.data(), slot.token.size());
        }
        release(slot);
    }
}

// Ignores the signal arguments; it only dumps the slots.
void DAVCrashesLogBuffer::crashCallback(siginfo_t*, ucontext_t*, void*) { writeAtCrash(); }

std::size_t DAVCrashesLogBuffer::bufferedCount() {
    std::lock_guard<std::mutex> guard(bufferLock());
    std::size_t count = 0;
    // Counts filled slots: a slot with nonempty data counts as 1.
    for (const Slot& slot : gSlots) count += !slot.data.empty();
    return count;
}
