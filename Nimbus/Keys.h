#pragma once
// The sync engine's user-defaults keys, its two in-process notification
// names and its subscription identifier.

#include <optional>
#include <string>
#include <string_view>

namespace Nimbus {

enum class NimbusKey {
    databaseChangesTokenKey,
    zoneChangesTokenKey,
    subscriptionIsLocallyCachedKey,
    hasCustomZoneCreatedKey,
};

// The case name ("databaseChangesTokenKey").
std::string rawValue(NimbusKey key);
// "nimbus.keys." followed by the raw value.
std::string value(NimbusKey key);
// Exactly the four raw values; anything else gives nothing.
std::optional<NimbusKey> nimbusKeyFromRawValue(std::string_view raw);

enum class Notifications {
    cloudKitDataDidChangeRemotely,
    cloudKitNewData,
};

std::string rawValue(Notifications notification);
// The notification name (the raw value).
std::string name(Notifications notification);
std::optional<Notifications> notificationsFromRawValue(std::string_view raw);

namespace NimbusConstant {
inline constexpr const char* subscriptionID = "private_changes";
}

// Where the engine keeps the owners of applied records whose folder has not
// arrived yet (an addition of ours: a colour fetched before its folder is
// linked when the folder comes).
inline constexpr const char* kUnresolvedLinksKey = "nimbus.keys.unresolvedLinksKey";

// Suffix of "<class name>nimbus.keys.acknowledgingDatabaseKey": the identity
// of the server database that acknowledged the type's records.
inline constexpr const char* kAcknowledgingDatabaseKey = "nimbus.keys.acknowledgingDatabaseKey";

// Fields of a record sent again to a server that lost it (a new database
// identity), never mapped to an object: the modification date the lost
// database gave the sender's copy, and the fields the sender changed since.
// A device whose copy the lost database modified later keeps its newer
// values over such a record, as long as nobody has saved it since.
inline constexpr const char* kRestoredFromField = "nimbusRestoredFrom";
inline constexpr const char* kRestoredEditsField = "nimbusRestoredEdits";
inline bool isRestoreField(const std::string& key) { return key == kRestoredFromField || key == kRestoredEditsField; }

// The application's termination notification, on which the engine cleans up.
inline constexpr const char* kApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

}  // namespace Nimbus
