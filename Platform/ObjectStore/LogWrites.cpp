// A layer over SQLite's own file system layer, for the store's writable
// connections: the writes to a write-ahead log that follow on one another
// are held and handed down as one. A pick's commit writes a few pages to
// the log, each as two system calls (frame header, page); held, the commit
// costs one, before its sync.
//
// What is held reaches the file before anything could read it or rely on
// it: before a sync (a commit of the store's connections, which run with
// synchronous=FULL, syncs its frames before it publishes them), a read, a
// size, a truncation, a lock or a file control of the log, a write
// elsewhere in it, and before its database's shared-memory index is locked
// or fenced (a connection that does not sync publishes a commit's frames
// behind such a fence). A failed write fails the call that made it: the
// commit is then refused and its frames were never published.

#include "Platform/ObjectStore/detail/LogWrites.h"

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <string>

namespace ObjectStore::detail {

namespace {

// The most SQLite's own layer writes in one call (it writes no more of a
// larger buffer, and fails the rest as a full disk): a bulk commit's frames
// go down this many bytes at a time.
constexpr std::size_t kMaxHeld = 0x1ffff;

std::atomic<std::uint64_t> gLogWrites{0};

struct File {
    sqlite3_file base{};
    sqlite3_file* real = nullptr;  // SQLite's own, in the same block after this
    bool log = false;              // a write-ahead log: writes are held
    File* database = nullptr;      // a log's database file
    File* logFile = nullptr;       // a database's log
    std::string held;
    sqlite3_int64 heldAt = 0;
    int failed = SQLITE_OK;  // a held write lost where no error could be returned
};

sqlite3_vfs* gReal = nullptr;
sqlite3_vfs gVfs{};
sqlite3_io_methods gMethods[3]{};

constexpr std::size_t realOffset() {
    constexpr std::size_t align = alignof(std::max_align_t);
    return (sizeof(File) + align - 1) / align * align;
}

File* fileOf(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
const sqlite3_io_methods* realMethods(File* f) { return f->real->pMethods; }

int writeDown(File* f, const void* data, int amount, sqlite3_int64 offset) {
    gLogWrites.fetch_add(1, std::memory_order_relaxed);
    return realMethods(f)->xWrite(f->real, data, amount, offset);
}

// What is held goes down; on failure it is dropped (the transaction whose
// frames they were fails with the error).
int flush(File* f) {
    if (f->failed != SQLITE_OK) return f->failed;
    if (f->held.empty()) return SQLITE_OK;
    const int rc = writeDown(f, f->held.data(), static_cast<int>(f->held.size()), f->heldAt);
    f->held.clear();
    return rc;
}

// A database file's log settled before its shared index is touched.
int settleLogOf(File* f) { return f->logFile ? flush(f->logFile) : SQLITE_OK; }

// --- the file's methods ----------------------------------------------------------

// SQLite's own method, once what is held is down.
template <auto method, class... Args>
int afterFlush(sqlite3_file* file, Args... args) {
    File* f = fileOf(file);
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return (realMethods(f)->*method)(f->real, args...);
}

int xClose(sqlite3_file* file) {
    File* f = fileOf(file);
    const int flushed = f->log ? flush(f) : SQLITE_OK;
    if (f->database) f->database->logFile = nullptr;
    if (f->logFile) f->logFile->database = nullptr;
    const int closed = realMethods(f) ? realMethods(f)->xClose(f->real) : SQLITE_OK;
    f->~File();
    return flushed != SQLITE_OK ? flushed : closed;
}

int xWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    File* f = fileOf(file);
    if (!f->log) return realMethods(f)->xWrite(f->real, data, amount, offset);
    if (f->failed != SQLITE_OK) return f->failed;
    const auto size = static_cast<std::size_t>(amount);
    if (!f->held.empty() &&
        (offset != f->heldAt + static_cast<sqlite3_int64>(f->held.size()) || f->held.size() + size > kMaxHeld))
        if (int rc = flush(f); rc != SQLITE_OK) return rc;
    if (size > kMaxHeld) return writeDown(f, data, amount, offset);
    if (f->held.empty()) f->heldAt = offset;
    f->held.append(static_cast<const char*>(data), size);
    return SQLITE_OK;
}

int xCheckReservedLock(sqlite3_file* file, int* out) {
    File* f = fileOf(file);
    return realMethods(f)->xCheckReservedLock(f->real, out);
}

int xSectorSize(sqlite3_file* file) { return realMethods(fileOf(file))->xSectorSize(fileOf(file)->real); }

int xDeviceCharacteristics(sqlite3_file* file) {
    return realMethods(fileOf(file))->xDeviceCharacteristics(fileOf(file)->real);
}

int xShmMap(sqlite3_file* file, int page, int pageSize, int extend, void volatile** out) {
    File* f = fileOf(file);
    if (int rc = settleLogOf(f); rc != SQLITE_OK) return rc;
    return realMethods(f)->xShmMap(f->real, page, pageSize, extend, out);
}

int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
    File* f = fileOf(file);
    const int rc = settleLogOf(f);
    if (rc != SQLITE_OK) {
        if (flags & SQLITE_SHM_LOCK) return rc;
        // An unlock goes ahead (a lock left held would stop every program);
        // the log refuses every later call.
        f->logFile->failed = rc;
    }
    return realMethods(f)->xShmLock(f->real, offset, n, flags);
}

void xShmBarrier(sqlite3_file* file) {
    File* f = fileOf(file);
    if (f->logFile) {
        // No error can be returned here: the log refuses every later call instead.
        if (int rc = flush(f->logFile); rc != SQLITE_OK) f->logFile->failed = rc;
    }
    realMethods(f)->xShmBarrier(f->real);
}

int xShmUnmap(sqlite3_file* file, int deleteFlag) {
    File* f = fileOf(file);
    (void)settleLogOf(f);
    return realMethods(f)->xShmUnmap(f->real, deleteFlag);
}

int xUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    File* f = fileOf(file);
    return realMethods(f)->xUnfetch(f->real, offset, page);
}

// --- the layer's methods ---------------------------------------------------------

bool isOurs(const sqlite3_file* file) {
    return file && (file->pMethods == &gMethods[0] || file->pMethods == &gMethods[1] || file->pMethods == &gMethods[2]);
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    File* f = new (file) File;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + realOffset());
    f->real->pMethods = nullptr;
    const int rc = gReal->xOpen(gReal, name, f->real, flags, outFlags);
    if (!f->real->pMethods) {
        // Nothing to close: SQLite calls no method of this file.
        f->~File();
        file->pMethods = nullptr;
        return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
    }
    f->log = (flags & SQLITE_OPEN_WAL) != 0;
    if (f->log && name) {
        sqlite3_file* database = sqlite3_database_file_object(name);
        if (isOurs(database)) {
            f->database = fileOf(database);
            f->database->logFile = f;
        }
    }
    const int version = f->real->pMethods->iVersion;
    f->base.pMethods = &gMethods[version >= 3 ? 2 : version <= 1 ? 0 : 1];
    return rc;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) { return gReal->xDelete(gReal, name, syncDir); }
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) { return gReal->xAccess(gReal, name, flags, out); }
int xFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return gReal->xFullPathname(gReal, name, size, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) { return gReal->xDlOpen(gReal, name); }
void xDlError(sqlite3_vfs*, int size, char* out) { gReal->xDlError(gReal, size, out); }
void (*xDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return gReal->xDlSym(gReal, handle, symbol); }
void xDlClose(sqlite3_vfs*, void* handle) { gReal->xDlClose(gReal, handle); }
int xRandomness(sqlite3_vfs*, int size, char* out) { return gReal->xRandomness(gReal, size, out); }
int xSleep(sqlite3_vfs*, int micros) { return gReal->xSleep(gReal, micros); }
int xCurrentTime(sqlite3_vfs*, double* out) { return gReal->xCurrentTime(gReal, out); }
int xGetLastError(sqlite3_vfs*, int size, char* out) {
    return gReal->xGetLastError ? gReal->xGetLastError(gReal, size, out) : 0;
}
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return gReal->xCurrentTimeInt64(gReal, out); }

const char* registerLayer() {
    if (sqlite3_initialize() != SQLITE_OK) return nullptr;
    gReal = sqlite3_vfs_find(nullptr);
    if (!gReal || gReal->iVersion < 2 || !gReal->xCurrentTimeInt64) return nullptr;
    for (int i = 0; i < 3; ++i) {
        sqlite3_io_methods& m = gMethods[i];
        m.iVersion = i + 1;
        m.xClose = xClose;
        m.xRead = [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
            return afterFlush<&sqlite3_io_methods::xRead>(f, data, amount, offset);
        };
        m.xWrite = xWrite;
        m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
            return afterFlush<&sqlite3_io_methods::xTruncate>(f, size);
        };
        m.xSync = [](sqlite3_file* f, int flags) { return afterFlush<&sqlite3_io_methods::xSync>(f, flags); };
        m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
            return afterFlush<&sqlite3_io_methods::xFileSize>(f, size);
        };
        m.xLock = [](sqlite3_file* f, int level) { return afterFlush<&sqlite3_io_methods::xLock>(f, level); };
        m.xUnlock = [](sqlite3_file* f, int level) { return afterFlush<&sqlite3_io_methods::xUnlock>(f, level); };
        m.xCheckReservedLock = xCheckReservedLock;
        m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return afterFlush<&sqlite3_io_methods::xFileControl>(f, op, arg);
        };
        m.xSectorSize = xSectorSize;
        m.xDeviceCharacteristics = xDeviceCharacteristics;
        if (i >= 1) {
            m.xShmMap = xShmMap;
            m.xShmLock = xShmLock;
            m.xShmBarrier = xShmBarrier;
            m.xShmUnmap = xShmUnmap;
        }
        if (i >= 2) {
            m.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
                return afterFlush<&sqlite3_io_methods::xFetch>(f, offset, amount, out);
            };
            m.xUnfetch = xUnfetch;
        }
    }
    gVfs.iVersion = 2;
    gVfs.szOsFile = static_cast<int>(realOffset()) + gReal->szOsFile;
    gVfs.mxPathname = gReal->mxPathname;
    gVfs.zName = "vexil-log";
    gVfs.xOpen = xOpen;
    gVfs.xDelete = xDelete;
    gVfs.xAccess = xAccess;
    gVfs.xFullPathname = xFullPathname;
    gVfs.xDlOpen = xDlOpen;
    gVfs.xDlError = xDlError;
    gVfs.xDlSym = xDlSym;
    gVfs.xDlClose = xDlClose;
    gVfs.xRandomness = xRandomness;
    gVfs.xSleep = xSleep;
    gVfs.xCurrentTime = xCurrentTime;
    gVfs.xGetLastError = xGetLastError;
    gVfs.xCurrentTimeInt64 = xCurrentTimeInt64;
    return sqlite3_vfs_register(&gVfs, 0) == SQLITE_OK ? gVfs.zName : nullptr;
}

}  // namespace

const char* logWritesVfs() {
    static const char* const name = registerLayer();
    return name;
}

std::uint64_t logWritesMade() { return gLogWrites.load(std::memory_order_relaxed); }

}  // namespace ObjectStore::detail
