#pragma once
// The JSON form of requests and replies between the client and the server.
// Both transports use it (the in-process one too), so what works in tests is
// what travels over HTTP.
//
// Field values: {"int": n}, {"double": x | "nan" | "inf" | "-inf"},
// {"string": s}, {"data": base64}, {"date": seconds since 1970},
// {"bool": b}, {"list": [values]}, {"dict": [[key, value], ...]},
// {"ref": {"zone", "owner", "name", "action"}}, {"asset": base64}.
// A record: {"type", "id": {"name", "zone", "owner"}, "fields": [[key, value], ...],
// "changed": [keys], "tag", "created", "modified"}.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Platform/CloudKit/Types.h"

namespace CloudKit::wire {

using Json = nlohmann::json;

// A request or reply that does not have the expected form.
struct MalformedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A value that cannot be sent (an asset whose file cannot be read, text
// that is not valid UTF-8, a value nested too deeply).
struct UnsendableError : std::runtime_error {
    long code;
    UnsendableError(long c, const std::string& what) : std::runtime_error(what), code(c) {}
};

// Where decoded asset bytes go: returns the local file path for them. Without
// one, assets keep their bytes inline (the server side).
using AssetStore = std::function<std::string(const Data&)>;

// The deepest nesting of lists and dictionaries a value may have, and of
// JSON a request or reply may have: every walk below is bounded by it.
inline constexpr std::size_t kMaxValueDepth = 32;
inline constexpr std::size_t kMaxJsonDepth = 2 * kMaxValueDepth + 16;
// True when the JSON text nests arrays and objects no deeper than `limit`
// (read without parsing, so a deep text costs no memory).
bool jsonDepthWithin(std::string_view text, std::size_t limit = kMaxJsonDepth);
// Parses a request or reply: discarded (is_discarded()) when malformed or
// nested deeper than kMaxJsonDepth.
Json parseBounded(std::string_view text);

// Throws UnsendableError for a value nested deeper than kMaxValueDepth, and
// for text (a string, a key, a name) that is not valid UTF-8, as do the
// encoders of records and record IDs and the record texts below: the tree's
// dump would throw later, from inside a request.
Json encodeValue(const Value& value);
// Throws MalformedError for a value nested deeper than kMaxValueDepth.
Value decodeValue(const Json& json, const AssetStore& assets = {});

Json encodeZoneID(const CKRecordZoneID& id);
CKRecordZoneID decodeZoneID(const Json& json);
Json encodeRecordID(const CKRecordID& id);
CKRecordID decodeRecordID(const Json& json);
Json encodeRecord(const CKRecord& record);
CKRecord decodeRecord(const Json& json, const AssetStore& assets = {});

// The text of encodeRecord(record).dump(), written without building the JSON
// tree first (a push stores a record state's text twice per record).
std::string recordText(const CKRecord& record);
// The same of the record as a sync state keeps it: no changed keys, and the
// change tag and dates of `serverState` when given (the record sent, under
// the tag the server acknowledged it with) instead of its own.
std::string storedRecordText(const CKRecord& record, const CKRecord* serverState = nullptr);

Json encodeToken(const CKServerChangeTokenPtr& token);
CKServerChangeTokenPtr decodeToken(const Json& json);

Json encodeError(const Foundation::Error& error);
Foundation::Error decodeError(const Json& json);

// Member access that throws MalformedError instead of asserting.
const Json& member(const Json& object, const char* key);
std::string stringMember(const Json& object, const char* key);

}  // namespace CloudKit::wire

namespace CloudKit {

// The request methods of the wire protocol.
namespace method {
inline constexpr const char* accountStatus = "accountStatus";
inline constexpr const char* registerForPushes = "registerForPushes";
inline constexpr const char* fetchDatabaseChanges = "fetchDatabaseChanges";
inline constexpr const char* fetchZoneChanges = "fetchZoneChanges";
inline constexpr const char* modifyZones = "modifyZones";
inline constexpr const char* modifySubscriptions = "modifySubscriptions";
inline constexpr const char* modifyRecords = "modifyRecords";
inline constexpr const char* longLivedIDs = "longLivedIDs";
inline constexpr const char* longLivedOperation = "longLivedOperation";
inline constexpr const char* runLongLived = "runLongLived";
inline constexpr const char* finishLongLived = "finishLongLived";
}  // namespace method

inline constexpr std::size_t kModifyItemLimit = 400;
inline constexpr const char* kContainerIdentifier = "iCloud.com.tarnwick.vexil";

}  // namespace CloudKit
