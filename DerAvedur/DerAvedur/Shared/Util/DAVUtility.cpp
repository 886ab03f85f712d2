/*
 * Keeps a process-wide map from archived class names to current class names behind a mutex, and
 * wraps keyed archiving and unarchiving around it. Every unarchive first registers the core coding
 * classes and then applies the whole map to its unarchiver. Failures in either direction are
 * logged and give an empty result (nothing, or a null value) instead of an error.
 */
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"

#include <mutex>

#include "DerAvedur/DerAvedur/DAVConstants.h"
#include "DerAvedur/DerAvedur/Shared/Model/DAVModelSupport.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"
#include "Platform/Foundation/KeyedArchiver.h"

namespace {

// A function-local static, so the mutex is built on first use by whichever caller reaches it
// first.
std::mutex& migrationLock() {
    static std::mutex lock;
    return lock;
}

// Built the same way as the lock; it is read or written only while migrationLock is held.
std::map<std::string, std::string>& migrationMap() {
    static std::map<std::string, std::string> map;
    return map;
}

}  // namespace

std::string DAVUtility::sdkName() { return "deravedur.macos"; }

std::string DAVUtility::sdkVersion() { return "4.1.1"; }

std::optional<Foundation::Data> DAVUtility::archiveKeyedData(const Foundation::Value& object) {
    // A null object gives nothing without a log line.
    if (object.isNull()) return std::nullopt;
    Foundation::Error error;
    auto data = Foundation::KeyedArchiver::archivedData(object, &error);
    if (!data) {
        DAVLogError(kDAVDerAvedurLogTag, "Archiving NSData failed with error: %s", error.description.c_str());
        return std::nullopt;
    }
    return data;
}

Foundation::Value DAVUtility::unarchiveKeyedData(const Foundation::Data& data, bool quiet) {
    // Runs on every call, before decoding, so the core classes are registered whichever path
    // unarchives first.
    DAVRegisterCoreCodingClasses();
    Foundation::KeyedUnarchiver unarchiver(data);
    // migrationClasses returns a copy taken under the lock, so this loop runs without the lock and
    // later additions do not change this unarchiver.
    for (const auto& [archivedName, currentName] : migrationClasses())
        unarchiver.setClassNameMapping(archivedName, currentName);
    Foundation::Error error;
    auto root = unarchiver.decodeRoot(&error);
    // There are two failures: a decode error (no root, error filled in) or a decoded null root.
    // The second is logged with a fixed message because the error is then empty.
    if (!root || root->isNull()) {
        if (!quiet)
            DAVLogError(kDAVDerAvedurLogTag, "Unarchiving NSData failed with error: %s",
                        root ? "The archive holds no object." : error.description.c_str());
        return Foundation::Value();
    }
    return *root;
}

void DAVUtility::addMigrationClasses(const std::map<std::string, std::string>& migrations) {
    std::lock_guard<std::mutex> guard(migrationLock());
    // A later call replaces an earlier mapping for the same archived name; entries are never
    // removed.
    for (const auto& [archivedName, currentName] : migrations) migrationMap()[archivedName] = currentName;
}

std::map<std::string, std::string> DAVUtility::migrationClasses() {
    std::lock_guard<std::mutex> guard(migrationLock());
    return migrationMap();
}
