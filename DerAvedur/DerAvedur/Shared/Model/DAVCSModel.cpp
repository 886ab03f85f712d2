/*
 * Gives the common-schema model types three forms: a dictionary for outgoing JSON
 * (serializeToDictionary), a keyed archive for storage (encodeWithCoder and decodeWithCoder), and
 * an equality test. Each fixed-field extension routes all three through one table, passed to
 * fieldsToDictionary, encodeFields and decodeFields, so a new field means one new table entry.
 * Metadata and data carry arbitrary caller JSON, archived as a Foundation value and turned back
 * into JSON on decode. DAVCSExtensions composes the extensions and writes only those that are set.
 */
#include "DerAvedur/DerAvedur/Shared/Model/DAVCSModel.h"

#include <typeinfo>
#include <variant>

#include <nlohmann/json.hpp>

#include "DerAvedur/DerAvedur/Shared/Model/DAVModelFields.h"
#include "DerAvedur/DerAvedur/Shared/Model/DAVModelSupport.h"
#include "Platform/Foundation/Json.h"

using namespace DAVModelSupport;
using namespace DAVModelFields;
using Json = nlohmann::ordered_json;

namespace {

// The JSON becomes a Foundation value archived under key; decodeJson reverses it.
void encodeJson(Foundation::KeyedArchiver& coder, const char* key, const Json& json) {
    coder.encode(key, Foundation::valueFromJSON(json));
}

// Only a dictionary is taken back; a missing key or any other kind of value decodes as an empty
// JSON object, so the caller always gets an object.
Json decodeJson(Foundation::KeyedUnarchiver& coder, const char* key) {
    Foundation::Value value = coder.decodeObjectForKey(key);
    if (!value.isDictionary()) return Json::object();
    return Foundation::toJSON(value);
}

// A null extension writes nothing, so its key is absent from the archive.
template <class T>
void encodeObject(Foundation::KeyedArchiver& coder, const char* key, const std::shared_ptr<T>& object) {
    if (object) coder.encode(key, Foundation::Value(object));
}

// Likewise a null extension leaves its key out of the dictionary rather than setting it to null.
template <class T>
void setObjectIfPresent(Foundation::Dictionary& json, const char* key, const std::shared_ptr<T>& object) {
    if (object) json.set(key, object->serializeToDictionary());
}

// Each entry pairs a key with the member it stands for; the same table feeds fieldsToDictionary,
// encodeFields and decodeFields for its type, so the three forms share one list of fields.
const Field<DAVProtocolExtension> kProtocolFields[] = {
    {"ticketKeys", &DAVProtocolExtension::ticketKeys},
    {"devMake", &DAVProtocolExtension::devMake},
    {"devModel", &DAVProtocolExtension::devModel},
};
const Field<DAVUserExtension> kUserFields[] = {
    {"localId", &DAVUserExtension::localId},
    {"locale", &DAVUserExtension::locale},
};
const Field<DAVDeviceExtension> kDeviceFields[] = {
    {"localId", &DAVDeviceExtension::localId},
};
const Field<DAVOSExtension> kOSFields[] = {
    {"name", &DAVOSExtension::name},
    {"ver", &DAVOSExtension::ver},
};
// Key and member name differ here: "id" stands for appId.
const Field<DAVAppExtension> kAppFields[] = {
    {"id", &DAVAppExtension::appId},      {"ver", &DAVAppExtension::ver},       {"name", &DAVAppExtension::name},
    {"locale", &DAVAppExtension::locale}, {"userId", &DAVAppExtension::userId},
};
const Field<DAVNetExtension> kNetFields[] = {
    {"provider", &DAVNetExtension::provider},
};
const Field<DAVSDKExtension> kSDKFields[] = {
    {"libVer", &DAVSDKExtension::libVer},
    {"epoch", &DAVSDKExtension::epoch},
    {"seq", &DAVSDKExtension::seq},
    {"installId", &DAVSDKExtension::installId},
};
const Field<DAVLocExtension> kLocFields[] = {
    {"tz", &DAVLocExtension::tz},
};

}  // namespace

// json_ is never null: every constructor allocates one.
DAVOrderedJson::DAVOrderedJson() : json_(std::make_unique<Json>(Json::object())) {}
DAVOrderedJson::DAVOrderedJson(const DAVOrderedJson& other) : json_(std::make_unique<Json>(*other.json_)) {}
// Moves the contents, not the pointer: the source keeps its own allocation, holding a moved-from
// JSON value, so later calls on it do not dereference null.
DAVOrderedJson::DAVOrderedJson(DAVOrderedJson&& other) : json_(std::make_unique<Json>(std::move(*other.json_))) {}
// Assignment copies into the existing allocation and keeps json_ in place.
DAVOrderedJson& DAVOrderedJson::operator=(const DAVOrderedJson& other) {
    *json_ = *other.json_;
    return *this;
}
DAVOrderedJson& DAVOrderedJson::operator=(DAVOrderedJson&& other) {
    *json_ = std::move(*other.json_);
    return *this;
}
DAVOrderedJson::~DAVOrderedJson() = default;
// operator[] inserts a null value for a missing key, as nlohmann does; at throws instead.
Json& DAVOrderedJson::operator[](const std::string& key) { return (*json_)[key]; }
Json& DAVOrderedJson::at(const std::string& key) { return json_->at(key); }
const Json& DAVOrderedJson::at(const std::string& key) const { return json_->at(key); }
bool DAVOrderedJson::contains(const std::string& key) const { return json_->contains(key); }
// Returns how many elements were removed, 0 or 1 for an object.
std::size_t DAVOrderedJson::erase(const std::string& key) { return json_->erase(key); }
bool DAVOrderedJson::empty() const { return json_->empty(); }
std::size_t DAVOrderedJson::size() const { return json_->size(); }

// Every field of these records is in their JSON, so the JSON compares them all.
bool DAVCSModelObject::isEqual(const DAVCSModelObject& other) const {
    // The typeid test comes first so two different extension types whose dictionaries happen to
    // match are not equal.
    return typeid(*this) == typeid(other) && serializeToDictionary() == other.serializeToDictionary();
}

Foundation::Value DAVProtocolExtension::serializeToDictionary() const {
    return fieldsToDictionary(*this, kProtocolFields);
}
void DAVProtocolExtension::encodeWithCoder(Foundation::KeyedArchiver& coder) const {
    encodeFields(coder, *this, kProtocolFields);
}
void DAVProtocolExtension::decodeWithCoder(Foundation::KeyedUnarchiver& coder) {
    decodeFields(coder, *this, kProtocolFields);
}

Foundation::Value DAVUserExtension::serializeToDictionary() const { return fieldsToDictionary(*this, kUserFields); }
void DAVUserExtension::encodeWithCoder(Foundation::KeyedArchiver& coder) const {
    encodeFields(coder, *this, kUserFields);
}
void DAVUserExtension::decodeWithCoder(Foundation::KeyedUnarchiver& coder) { decodeFields(coder, *this, kUserFields); }

Foundation::Value DAVDeviceExtension::serializeToDictionary() const { return fieldsToDictionary(*this, kDeviceFields); }
void DAVDeviceExtension::encodeWithCoder(Foundation::KeyedArchiver& coder) const {
    encodeFields(coder, *this, kDeviceFields);
}
void DAVDeviceExtension::decodeWithCoder(Foundation::KeyedUnarchiver& coder) {
    decodeFields(coder, *this, kDeviceFields);
}

Foundation::Value DAVOSExtension::serializeToDictionary() const { return fieldsToDictionary(*this, kOSFields); }
void DAVOSExtension::encodeWithCoder(Foundation::KeyedArchiver& coder) const { encodeFields(coder, *this, kOSFields); }
void DAVOSExtension::decodeWithCoder(Foundation::KeyedUnarchiver& coder) { decodeFields(coder, *this, kOSFields); }

Foundation::Value DAVAppExtension::serializeToDictionary() const { return fieldsToDictionary(*this, kAppFields); }
void DAVAppExtension::encodeWithCoder(Foundation::KeyedArchiver& coder) const {
    encodeFields(coder, *this, kAppFields);
}
void DAVAppExtension::decodeWithCoder(Foundation::KeyedUnarchiver& coder) { decodeFields(coder, *this, kAppFields); }

Foundation::Value DAVNetExtension::serializeToDictionary() const { return fieldsToDictionary(*this, kNetFields); }
void DAVNetExtension::encodeWithCoder(Foundation::KeyedArchiver& coder) const {
    encodeFields(coder, *this, kNetFields);
}
void DAVNetExtension::decodeWithCoder(Foundation::KeyedUnarchiver& coder) { decodeFields(coder, *this, kNetFields); }

Foundation::Value DAVSDKExtension::serializeToDictionary() const { return fieldsToDictionary(*this, kSDKFields); }
void DAVSDKExtension::encodeWithCoder(Foundation::KeyedArchiver& coder) const {
    encodeFields(coder, *this, kSDKFields);
}
void DAVSDKExtension::decodeWithCoder(Foundation::KeyedUnarchiver& coder) { decodeFields(coder, *this, kSDKFields); }

Foundation::Value DAVLocExtension::serializeToDictionary() const { return fieldsToDictionary(*this, kLocFields); }
void DAVLocExtension::encodeWithCoder(Foundation::KeyedArchiver& coder) const {
    encodeFields(coder, *this, kLocFields);
}
void DAVLocExtension::decodeWithCoder(Foundation::KeyedUnarchiver& coder) { decodeFields(coder, *this, kLocFields); }

// The dictionary is the caller's JSON converted as it is, with no field table.
Foundation::Value DAVMetadataExtension::serializeToDictionary() const { return Foundation::valueFromJSON(*metadata); }

// The caller's JSON compares as JSON (a number by its value, keys in order).
bool DAVMetadataExtension::isEqual(const DAVCSModelObject& other) const {
    // The static_cast is sound only because typeid matched first; && evaluates its left side
    // before its right.
    return typeid(*this) == typeid(other) && *metadata == *static_cast<const DAVMetadataExtension&>(other).metadata;
}

void DAVMetadataExtension::encodeWithCoder(Foundation::KeyedArchiver& coder) const {
    encodeJson(coder, "metadata", *metadata);
}

void DAVMetadataExtension::decodeWithCoder(Foundation::KeyedUnarchiver& coder) {
    *metadata = decodeJson(coder, "metadata");
}

// Each extension is added under its fixed key only when set; with none set, the result is an empty
// dictionary.
Foundation::Value DAVCSExtensions::serializeToDictionary() const {
    Foundation::Dictionary json;
    setObjectIfPresent(json, "metadata", metadataExt);
    setObjectIfPresent(json, "protocol", protocolExt);
    setObjectIfPresent(json, "user", userExt);
    setObjectIfPresent(json, "device", deviceExt);
    setObjectIfPresent(json, "os", osExt);
    setObjectIfPresent(json, "app", appExt);
    setObjectIfPresent(json, "net", netExt);
    setObjectIfPresent(json, "sdk", sdkExt);
    setObjectIfPresent(json, "loc", locExt);
    return json;
}

void DAVCSExtensions::encodeWithCoder(Foundation::KeyedArchiver& coder) const {
    encodeObject(coder, "metadata", metadataExt);
    encodeObject(coder, "protocol", protocolExt);
    encodeObject(coder, "user", userExt);
    encodeObject(coder, "device", deviceExt);
    encodeObject(coder, "os", osExt);
    encodeObject(coder, "app", appExt);
    encodeObject(coder, "net", netExt);
    encodeObject(coder, "sdk", sdkExt);
    encodeObject(coder, "loc", locExt);
}

// Keys mirror encodeWithCoder one to one, so a key renamed in one must be renamed in the other.
void DAVCSExtensions::decodeWithCoder(Foundation::KeyedUnarchiver& coder) {
    metadataExt = coder.decodeObjectOfClass<DAVMetadataExtension>("metadata");
    protocolExt = coder.decodeObjectOfClass<DAVProtocolExtension>("protocol");
    userExt = coder.decodeObjectOfClass<DAVUserExtension>("user");
    deviceExt = coder.decodeObjectOfClass<DAVDeviceExtension>("device");
    osExt = coder.decodeObjectOfClass<DAVOSExtension>("os");
    appExt = coder.decodeObjectOfClass<DAVAppExtension>("app");
    netExt = coder.decodeObjectOfClass<DAVNetExtension>("net");
    sdkExt = coder.decodeObjectOfClass<DAVSDKExtension>("sdk");
    locExt = coder.decodeObjectOfClass<DAVLocExtension>("loc");
}

// The caller's JSON becomes a Value exactly: its numbers are 64-bit integers
// and doubles (the typed properties and metadata codes).
Foundation::Value DAVCSData::serializeToDictionary() const { return Foundation::valueFromJSON(orderedProperties()); }

// Comparing orderedProperties rather than the raw JSON makes the positions of baseType and
// baseData irrelevant to equality.
bool DAVCSData::isEqual(const DAVCSModelObject& other) const {
    return typeid(*this) == typeid(other) &&
           orderedProperties() == static_cast<const DAVCSData&>(other).orderedProperties();
}

// Builds a fresh ordered object with baseType then baseData first, followed by every other key in
// its stored order: {"a":1,"baseType":"X"} becomes {"baseType":"X","a":1}. A properties value that
// is not an object yields {}.
Json DAVCSData::orderedProperties() const {
    Json json = Json::object();
    if (!properties->is_object()) return json;
    for (const char* key : {"baseType", "baseData"})
        if (properties->contains(key)) json[key] = (*properties)[key];
    for (const auto& [key, value] : properties->items())
        if (key != "baseType" && key != "baseData") json[key] = value;
    return json;
}

// The raw properties are archived, not the reordered ones; the order is applied again on each
// serialize and compare.
void DAVCSData::encodeWithCoder(Foundation::KeyedArchiver& coder) const {
    encodeJson(coder, "properties", *properties);
}

// Through decodeJson, anything but a dictionary comes back as {}.
void DAVCSData::decodeWithCoder(Foundation::KeyedUnarchiver& coder) { *properties = decodeJson(coder, "properties"); }
