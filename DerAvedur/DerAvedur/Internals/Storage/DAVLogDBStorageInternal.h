#pragma once
// Helpers shared by the sources of the log store (DAVLogDBStorage*.cpp).

#include <sqlite3.h>

#include <string>

#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"

namespace DAVLogDBStorageInternal {

inline constexpr const char* kTag = kDAVDerAvedurLogTag;

inline std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The text must outlive the step: it is not copied.
inline int bindText(sqlite3_stmt* statement, int index, const std::string* text) {
    if (!text) return sqlite3_bind_null(statement, index);
    return sqlite3_bind_text64(statement, index, text->data(), text->size(), SQLITE_STATIC, SQLITE_UTF8);
}

}  // namespace DAVLogDBStorageInternal
