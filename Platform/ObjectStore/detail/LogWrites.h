// The store's writable connections open their files through a thin layer
// over SQLite's own file system layer that joins a commit's writes to the
// write-ahead log into one system call (SQLite writes each page and its
// frame header apart: two calls a page). See LogWrites.cpp.
#pragma once

#include <cstdint>

namespace ObjectStore::detail {

// The layer's name for sqlite3_open_v2, registered on first use (not as the
// default); nullptr when it cannot be, and SQLite's own is used.
const char* logWritesVfs();

// Writes to a log the layer has handed to SQLite's own in this process.
std::uint64_t logWritesMade();

}  // namespace ObjectStore::detail
