/*
 * Keeps, per synced record and per zone, what the server last acknowledged, as two object store
 * classes with string primary keys: record states keyed "type/name" and zone states keyed by zone
 * name. A record state's text is the wire encoding from storedRecordText, optionally with an
 * acknowledgement member spliced in before its closing brace, which acknowledgementIn later finds
 * by searching from the end. The zone token functions return nullptr or false when the store's
 * schema lacks the class. The checkpoint is kept as a file value rather than a row, as one
 * space-separated string.
 */
#include "Nimbus/RecordState.h"

#include <nlohmann/json.hpp>

#include "Platform/CloudKit/Wire.h"

namespace Nimbus {

using ObjectStore::Property;
using ObjectStore::PropertyType;

namespace {
ObjectStore::ObjectTypeRegistration<NimbusRecordState> registration;
ObjectStore::ObjectTypeRegistration<NimbusZoneState> zoneRegistration;

// Each enumerator is the index of a property in the list built by NimbusRecordState::objectSchema,
// so the two orders must match: kId is 0 for "id" through kDeletePending 5 for "deletePending";
// reordering either side makes getString and set touch the wrong column.
enum Column { kId, kRecordType, kRecordName, kRecord, kTombstone, kDeletePending };
// Indices into NimbusZoneState's property list: kZone 0 for "zone", kAcknowledgedToken 1 for
// "acknowledgedToken".
enum ZoneColumn { kZone, kAcknowledgedToken };
}  // namespace

ObjectStore::SchemaRef NimbusZoneState::objectSchema() {
    // Built once on the first call through a function-local static; concurrent first callers wait
    // for that single initialisation, and every later call returns the same shared schema.
    static const ObjectStore::SchemaRef schema = [] {
        auto s = std::make_shared<ObjectStore::ObjectSchema>();
        s->className = "NimbusZoneState";
        s->properties = {Property::make("zone", PropertyType::String, ""),
                         Property::make("acknowledgedToken", PropertyType::String, "")};
        // The lookups by Foundation::Value(zoneName) in the token functions below go through this
        // key.
        s->primaryKey = "zone";
        return s;
    }();
    return schema;
}

NimbusZoneState::NimbusZoneState() : ObjectStore::Object(objectSchema()) {}
NimbusZoneState::NimbusZoneState(ObjectStore::Binding binding) : ObjectStore::Object(std::move(binding)) {}
std::string NimbusZoneState::zone() const { return getString(kZone); }
void NimbusZoneState::setZone(const std::string& zone) { set(kZone, zone); }
std::string NimbusZoneState::acknowledgedToken() const { return getString(kAcknowledgedToken); }
void NimbusZoneState::setAcknowledgedToken(const std::string& token) { set(kAcknowledgedToken, token); }

CloudKit::CKServerChangeTokenPtr acknowledgedZoneToken(ObjectStore::Realm& realm, const std::string& zoneName) {
    // A store opened without the class yields no token instead of a lookup against a missing
    // class.
    if (!realm.objectSchema(NimbusZoneState::objectSchema()->className)) return nullptr;
    auto state = realm.object<NimbusZoneState>(Foundation::Value(zoneName));
    // An empty stored string means no token, so an empty text is never turned into a token.
    if (!state || state->acknowledgedToken().empty()) return nullptr;
    return std::make_shared<CloudKit::CKServerChangeToken>(state->acknowledgedToken());
}

bool setAcknowledgedZoneToken(ObjectStore::Realm& realm, const std::string& zoneName,
                              const CloudKit::CKServerChangeTokenPtr& token) {
    if (!realm.objectSchema(NimbusZoneState::objectSchema()->className)) return false;
    // A null token becomes empty text, which is how a cleared token is stored.
    const std::string text = token ? token->opaque() : std::string();
    auto state = realm.object<NimbusZoneState>(Foundation::Value(zoneName));
    if (!state) {
        // Clearing a zone that has no row writes nothing, so no empty row is created.
        if (text.empty()) return true;
        state = std::make_shared<NimbusZoneState>();
        state->setZone(zoneName);
        state->setAcknowledgedToken(text);
        realm.add(state);
        return true;
    }
    // An equal token causes no property write.
    if (state->acknowledgedToken() != text) state->setAcknowledgedToken(text);
    return true;
}

ObjectStore::SchemaRef NimbusRecordState::objectSchema() {
    static const ObjectStore::SchemaRef schema = [] {
        auto s = std::make_shared<ObjectStore::ObjectSchema>();
        s->className = "NimbusRecordState";
        s->properties = {Property::make("id", PropertyType::String, ""),
                         Property::make("recordType", PropertyType::String, ""),
                         Property::make("recordName", PropertyType::String, ""),
                         Property::make("record", PropertyType::String, ""),
                         Property::make("tombstone", PropertyType::Bool, false),
                         Property::make("deletePending", PropertyType::Bool, false)};
        // The id holds keyFor(recordType, recordName), which recordState and makeRecordState look
        // up.
        s->primaryKey = "id";
        return s;
    }();
    return schema;
}

NimbusRecordState::NimbusRecordState() : ObjectStore::Object(objectSchema()) {}
NimbusRecordState::NimbusRecordState(ObjectStore::Binding binding) : ObjectStore::Object(std::move(binding)) {}

// For example type "Note" and name "A1" give "Note/A1".
std::string NimbusRecordState::keyFor(const std::string& recordType, const std::string& recordName) {
    return recordType + "/" + recordName;
}

std::string NimbusRecordState::id() const { return getString(kId); }
void NimbusRecordState::setId(const std::string& id) { set(kId, id); }
std::string NimbusRecordState::recordType() const { return getString(kRecordType); }
void NimbusRecordState::setRecordType(const std::string& type) { set(kRecordType, type); }
std::string NimbusRecordState::recordName() const { return getString(kRecordName); }
void NimbusRecordState::setRecordName(const std::string& name) { set(kRecordName, name); }
bool NimbusRecordState::tombstone() const { return getBool(kTombstone); }
void NimbusRecordState::setTombstone(bool deleted) { set(kTombstone, deleted); }
bool NimbusRecordState::deletePending() const { return getBool(kDeletePending); }
void NimbusRecordState::setDeletePending(bool pending) { set(kDeletePending, pending); }

// Decodes on every call: empty or unreadable text gives none.
std::optional<CloudKit::CKRecord> NimbusRecordState::record() const { return decodeRecord(getString(kRecord)); }

std::string NimbusRecordState::recordText() const { return getString(kRecord); }

std::optional<CloudKit::CKRecord> NimbusRecordState::decodeRecord(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // Any std::exception from parsing or decoding ends in the same empty result as no record.
    try {
        return CloudKit::wire::decodeRecord(CloudKit::wire::Json::parse(text));
    } catch (const std::exception&) {
        return std::nullopt;  // unreadable: treated as never acknowledged
    }
}

// None is stored as empty text, which decodeRecord reads back as none.
void NimbusRecordState::setRecord(const std::optional<CloudKit::CKRecord>& record) {
    if (!record) {
        set(kRecord, std::string());
        return;
    }
    set(kRecord, CloudKit::wire::storedRecordText(*record));
}

void NimbusRecordState::setRecordText(const std::string& text) { set(kRecord, text); }

namespace {

// The member closes the text's object: no member name can hold its quotes
// unescaped, so the last such name is it.
constexpr std::string_view kAcknowledgementMember = ",\"acknowledgedAs\":";

// Adds the acknowledgement as the object's last member by replacing its closing brace: text
// {"a":1} with number 7 and token "t" becomes {"a":1,"acknowledgedAs":[7,"t"]}. Without an
// acknowledgement, or when the text is shorter than two characters or does not end in '}', the
// text is returned unchanged.
std::string withAcknowledgement(std::string text, const Acknowledgement* acknowledgement) {
    if (!acknowledgement || text.size() < 2 || text.back() != '}') return text;
    text.pop_back();
    text += kAcknowledgementMember;
    text += nlohmann::json::array({acknowledgement->number, acknowledgement->token}).dump();
    text += '}';
    return text;
}

}  // namespace

// The sent record is encoded with the saved record passed alongside; a null acknowledgement stores
// the text without the member.
void NimbusRecordState::setAcknowledgedRecord(const CloudKit::CKRecord& sent, const CloudKit::CKRecord& saved,
                                              const Acknowledgement* acknowledgement) {
    set(kRecord, withAcknowledgement(CloudKit::wire::storedRecordText(sent, &saved), acknowledgement));
}

// Unlike setAcknowledgedRecord, the acknowledgement here is required, so the stored text always
// ends with its member when the encoding ends in '}'.
void NimbusRecordState::setSavedRecord(const CloudKit::CKRecord& saved, const Acknowledgement& acknowledgement) {
    set(kRecord, withAcknowledgement(CloudKit::wire::storedRecordText(saved), &acknowledgement));
}

std::optional<Acknowledgement> NimbusRecordState::acknowledgementIn(const std::string& text) {
    // rfind takes the last occurrence, the one withAcknowledgement places just before the closing
    // brace.
    const auto at = text.rfind(kAcknowledgementMember);
    if (at == std::string::npos || text.empty() || text.back() != '}') return std::nullopt;
    const auto from = at + kAcknowledgementMember.size();
    try {
        // The range starts after the member name and stops before the final '}', so only the array
        // is parsed: ...,"acknowledgedAs":[7,"t"]} parses [7,"t"] and gives number 7, token "t".
        const auto value = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(from), text.end() - 1);
        // Anything but a two-element array of an unsigned integer and a string, for example
        // [-1,"t"] or [7], gives none.
        if (!value.is_array() || value.size() != 2 || !value[0].is_number_unsigned() || !value[1].is_string())
            return std::nullopt;
        return Acknowledgement{value[0].get<std::uint64_t>(), value[1].get<std::string>()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {
// One file value per zone, for example zone "Notes" gives "Nimbus.acknowledged.Notes".
std::string checkpointKey(const std::string& zoneName) { return "Nimbus.acknowledged." + zoneName; }
}  // namespace

// Parses "<mark> <number> <token>": "-1 7 abc" gives mark -1, number 7, token "abc". A missing or
// empty value gives none, and the token is all text after the second space, so it may itself
// contain spaces.
std::optional<AcknowledgementCheckpoint> acknowledgementCheckpoint(const ObjectStore::Realm& realm,
                                                                   const std::string& zoneName) {
    const auto text = realm.fileValue(checkpointKey(zoneName));
    if (!text || text->empty()) return std::nullopt;
    // "<mark> <number> <token>"
    AcknowledgementCheckpoint checkpoint;
    // When there is no first space, second stays npos too and the check below rejects the text.
    const auto first = text->find(' '), second = first == std::string::npos ? first : text->find(' ', first + 1);
    if (second == std::string::npos) return std::nullopt;
    try {
        std::size_t used = 0;
        checkpoint.mark = std::stoll(text->substr(0, first), &used);
        // used counts the characters stoll consumed, so trailing characters inside the field, as
        // in "12x 7 t", give none.
        if (used != first) return std::nullopt;
        // Non-numeric or out-of-range text throws, and the catch below turns that into none.
        checkpoint.acknowledgement.number = std::stoull(text->substr(first + 1, second - first - 1), &used);
        if (used != second - first - 1) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    checkpoint.acknowledgement.token = text->substr(second + 1);
    return checkpoint;
}

void setAcknowledgementCheckpoint(ObjectStore::Realm& realm, const std::string& zoneName,
                                  const std::optional<AcknowledgementCheckpoint>& checkpoint) {
    // The mark is formatted signed, so a negative mark reads back as negative; an empty optional
    // writes the empty string, which acknowledgementCheckpoint reads back as none.
    realm.setFileValue(checkpointKey(zoneName), checkpoint ? std::to_string(checkpoint->mark) + " " +
                                                                 std::to_string(checkpoint->acknowledgement.number) +
                                                                 " " + checkpoint->acknowledgement.token
                                                           : std::string());
}

std::shared_ptr<NimbusRecordState> recordState(ObjectStore::Realm& realm, const std::string& recordType,
                                               const std::string& recordName) {
    // nullptr when no state has that key.
    return realm.object<NimbusRecordState>(Foundation::Value(NimbusRecordState::keyFor(recordType, recordName)));
}

std::shared_ptr<NimbusRecordState> makeRecordState(ObjectStore::Realm& realm, const std::string& recordType,
                                                   const std::string& recordName) {
    // An existing state is returned untouched; only a missing one is created.
    if (auto state = recordState(realm, recordType, recordName)) return state;
    // A new state starts with the schema defaults for the rest: empty record text and both flags
    // false.
    auto state = std::make_shared<NimbusRecordState>();
    state->setId(NimbusRecordState::keyFor(recordType, recordName));
    state->setRecordType(recordType);
    state->setRecordName(recordName);
    realm.add(state);
    return state;
}

}  // namespace Nimbus
