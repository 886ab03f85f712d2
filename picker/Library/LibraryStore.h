#pragma once
// The library's store configuration, its migration and the owner repair run
// at start-up.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ObjectStore/Realm.h"

inline constexpr std::uint64_t kLibrarySchemaVersion = 15;

// Installs the process-wide default configuration: "default.realm" in the
// application-support directory, schema version 15, `libraryMigration`,
// every persistent type.
void configureLibraryStore();

// The library's migration from older schema versions.
void libraryMigration(ObjectStore::Migration& migration, std::uint64_t oldSchemaVersion);

// Moves each folder's `items` onto the items' `owner` link.
void repairItemOwners();

// For a default store that cannot be read as damaged: the file is set aside
// as it is and what can be read from it goes into a new library (see
// ObjectStore::salvageStore). The text of the one alert that says how many
// colours and folders came back and where the damaged file is kept; nothing
// when the file could not be set aside or no new library made.
std::optional<std::string> salvageLibraryStore();

// Whether a store error at open means the file's contents (the salvage's
// case), not its access, a newer version or a failed migration.
bool isDamagedLibraryError(ObjectStore::ErrorCode code);

// Run before the default store is first opened; each text is for the one
// alert of the launch:
// - files the move of the old data folder set aside (side files without
//   their library);
// - when the old data folder still holds a library because the new one holds
//   one too: the one with the user's colours is used (both with colours or
//   both without: the one changed last), the other set aside unchanged
//   ("default.realm.unused-<date>", moved into the data folder), and the
//   text says where each is;
// - an empty library file with no log pages beside it: set aside
//   ("default.realm.empty-<date>"), so that it is said once.
std::vector<std::string> settleLibraryFile();
