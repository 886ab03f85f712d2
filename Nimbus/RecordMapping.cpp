/*
 * Converts store objects to cloud records and back, walking the class schema's properties in
 * order. recordOf names each record through recordIDOf, turns values with recordValue, and turns
 * links into file-backed assets or references. objectFromRecord makes an object of the registered
 * type or a dynamic one from the schema, coerces each field with asKind, and resolves references
 * through primaryKeyFromRecordName and the store. Values the store refuses are swallowed by
 * assign, so reading gives an object rather than failing, and missing reference targets are
 * reported through the unresolved list.
 */
#include "Nimbus/RecordMapping.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "Nimbus/Nimbus.h"
#include "Nimbus/NimbusAsset.h"
#include "Platform/Foundation/Text.h"

namespace Nimbus {

using CloudKit::CKAsset;
using CloudKit::CKReference;
using Foundation::Value;
using ObjectStore::Object;
using ObjectStore::ObjectSchema;
using ObjectStore::Property;
using ObjectStore::PropertyType;

namespace {

// Prints the message to standard error and aborts; reached only for a class whose primary key
// cannot name a record.
[[noreturn]] void preconditionFailure(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// A link property holds an asset exactly when its target class has NimbusAsset's class name.
bool isAssetClass(const std::string& className) { return className == NimbusAsset::objectSchema()->className; }

// Text as it may travel: a library written by an older version can hold
// names that are not valid UTF-8, which no request can carry. Mended here
// (each bad sequence becomes U+FFFD), they go up and come back alike.
Value validText(const Value& v) {
    const auto* text = v.stringOrNull();
    // Anything that is not text, and text that is already valid, is returned unchanged.
    if (!text || Foundation::isValidUTF8(*text)) return v;
    return Value(Foundation::validUTF8(*text));
}

// Booleans travel as numbers; text is mended.
Value recordValue(const Value& v) {
    // true becomes 1 and false becomes 0. Arrays are rebuilt element by element with the same
    // rules, so a list of Booleans goes up as numbers.
    if (v.isBool()) return Value(v.asBool() ? 1 : 0);
    if (v.isString()) return validText(v);
    if (v.isArray()) {
        Foundation::Array out;
        for (const auto& e : v.asArray()) out.push_back(recordValue(e));
        return out;
    }
    return v;
}

// A record value read as the property's kind, or nothing when it is not of that kind.
std::optional<Value> asKind(PropertyType type, const Value& v) {
    switch (type) {
        case PropertyType::Int:
            if (v.isInt()) return v;
            if (v.isDouble()) {
                double d = v.asDouble();
                // A double counts as an integer only when finite, whole and within ±9.2e18, just
                // inside the 64-bit range, so the cast cannot overflow: 3.0 gives 3, while 3.5 and
                // infinity give nothing.
                if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18)
                    return Value(static_cast<std::int64_t>(d));
            }
            return std::nullopt;
        case PropertyType::Bool:
            if (v.isBool()) return v;
            // The numbers 0 and 1 read as false and true, which undoes recordValue's encoding; 2
            // gives nothing.
            if (auto n = v.numberValue(); n && (*n == 0 || *n == 1)) return Value(*n == 1);
            return std::nullopt;
        case PropertyType::String:
            if (v.isString()) return validText(v);
            return std::nullopt;
        case PropertyType::Data:
            if (v.isData()) return v;
            return std::nullopt;
        case PropertyType::Date:
            if (v.isDate()) return v;
            return std::nullopt;
        case PropertyType::Float:
        case PropertyType::Double:
            // Any number, whole or not, is accepted and stored as its numeric value.
            if (v.isNumber()) return Value(*v.numberValue());
            return std::nullopt;
        // Link, list-of-objects and other kinds are never read by this function.
        default:
            return std::nullopt;
    }
}

std::optional<Foundation::Data> assetBytes(const CKAsset& asset) {
    // Inline bytes win. Otherwise the asset's file is read whole, and a file that cannot be opened
    // or read gives nothing.
    if (asset.inlineData()) return asset.inlineData();
    std::ifstream in(asset.fileURL(), std::ios::binary);
    if (!in) return std::nullopt;
    Foundation::Data data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// Assigning never fails the conversion: a value the store refuses is no value.
bool assign(Object& object, const std::string& name, Value value) {
    // Only std::invalid_argument is caught; the false result lets objectFromRecord fall back to
    // clearing an optional property.
    try {
        object.setValue(name, std::move(value));
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// The store's own schema is preferred, then the registered type's, so classes known only to the
// store still convert. Returns null when neither knows the class.
ObjectStore::SchemaRef schemaOfClass(const std::string& className, const std::shared_ptr<ObjectStore::Realm>& store) {
    if (store) {
        if (auto s = store->objectSchema(className)) return s;
    }
    if (const auto* type = ObjectStore::registeredObjectType(className)) return type->schema;
    return nullptr;
}

}  // namespace

CKRecordZoneID zoneIDForRecordType(const std::string& recordType) {
    // "Color" gives zone "ColorsZone" owned by the current user, so every object of a class shares
    // one zone.
    return CKRecordZoneID(recordType + "sZone", CloudKit::CKCurrentUserDefaultName);
}

bool isRecordConvertibleClass(const ObjectSchema& schema) {
    const Property* key = schema.primaryKeyProperty();
    // Only a single, non-list text or integer primary key qualifies; links to other classes are
    // written as an empty field.
    return key && !key->isArray && (key->type == PropertyType::String || key->type == PropertyType::Int);
}

CKRecordID recordIDOf(const Object& object) {
    const ObjectSchema& schema = object.objectSchema();
    const Property* key = schema.primaryKeyProperty();
    // An integer key becomes its decimal text, 42 giving "42"; a missing key or any other key type
    // aborts.
    if (!key) preconditionFailure("You should set a primary key on your Realm object");
    Value v = object.value(key->name);
    std::string name;
    if (const auto* text = v.stringOrNull()) {
        name = *text;
    } else if (v.isInt()) {
        name = std::to_string(v.asInt());
    } else {
        preconditionFailure("Primary key should be String or Int");
    }
    return CKRecordID(name, zoneIDForRecordType(schema.className));
}

bool isDeletedObject(const Object& object) {
    const Property* p = object.objectSchema().property("isDeleted");
    // Only a non-list Boolean property named isDeleted counts; a missing or differently typed one
    // means not deleted.
    if (!p || p->type != PropertyType::Bool || p->isArray) return false;
    Value v = object.value("isDeleted");
    return v.isBool() && v.asBool();
}

CKRecord recordOf(const Object& object) {
    const ObjectSchema& schema = object.objectSchema();
    CKRecord record(schema.className, recordIDOf(object));
    for (const Property& p : schema.properties) {
        // Linking objects, "any" properties and lists of objects get no field at all, so the
        // record never names them.
        if (p.type == PropertyType::LinkingObjects || p.type == PropertyType::Any) continue;
        if (p.isArray) {
            if (p.type == PropertyType::Object) continue;
            Value list = object.value(p.name);
            // An empty list has no field; naming the key still clears a field
            // the server holds from before.
            const auto* items = list.arrayOrNull();
            record.setObject(p.name, items && !items->empty() ? recordValue(list) : Value());
            continue;
        }
        if (p.type == PropertyType::Object) {
            auto linked = object.linkedObject(p.name);
            // The field stays empty when there is no linked object, no file name, or a target
            // class without a usable key. Setting the empty field clears any value the server
            // holds.
            Value field;
            if (isAssetClass(p.objectClassName)) {
                if (linked) {
                    Value fileName = linked->value("uniqueFileName");
                    // The asset points at the file named by uniqueFileName inside the asset
                    // directory.
                    if (const auto* text = fileName.stringOrNull())
                        field = CKAsset::make(NimbusAsset::assetDirectory() + "/" + *text);
                }
            } else if (linked && isRecordConvertibleClass(linked->objectSchema())) {
                field = CKReference::make(recordIDOf(*linked), CloudKit::CKReferenceAction::none);
            }
            record.setObject(p.name, field);
            continue;
        }
        record.setObject(p.name, recordValue(object.value(p.name)));
    }
    return record;
}

std::optional<Value> primaryKeyFromRecordName(const CKRecordID& recordID, const ObjectSchema& schema) {
    const Property* key = schema.primaryKeyProperty();
    if (!key || key->isArray) return std::nullopt;
    const std::string& name = recordID.recordName;
    if (key->type == PropertyType::String) return Value(name);
    if (key->type != PropertyType::Int) return std::nullopt;
    // An optional sign followed only by digits is accepted: "-12" gives -12 and "+7" gives 7,
    // while "", "-" and "12a" give nothing.
    std::size_t start = (!name.empty() && (name[0] == '-' || name[0] == '+')) ? 1 : 0;
    if (start == name.size()) return std::nullopt;
    for (std::size_t i = start; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
    // errno is cleared so only this conversion's range error counts; a name of twenty nines
    // overflows to ERANGE and gives nothing.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(name.c_str(), &end, 10);
    if (errno == ERANGE || !end || *end) return std::nullopt;
    return Value(static_cast<std::int64_t>(n));
}

std::shared_ptr<Object> objectFromRecord(const std::string& className, const CKRecord& record,
                                         const std::shared_ptr<ObjectStore::Realm>& store,
                                         std::vector<UnresolvedLink>* unresolved) {
    std::shared_ptr<Object> object;
    // A registered type gives a typed object with its defaults. Otherwise a dynamic object is
    // built from the schema, and an unknown class gives nullptr.
    if (const auto* type = ObjectStore::registeredObjectType(className)) {
        object = type->makeDefault();
    } else if (auto schema = schemaOfClass(className, store)) {
        object = std::make_shared<ObjectStore::DynamicObject>(schema);
    }
    if (!object) return nullptr;

    for (const Property& p : object->objectSchema().properties) {
        const Value field = record.objectForKey(p.name);
        if (p.type == PropertyType::LinkingObjects || p.type == PropertyType::Any) {
            debugLog("Other types will be supported in the future.");
            continue;
        }
        if (p.isArray) {
            Foundation::Array rebuilt;
            // Lists of objects and of dates are never read. One element of the wrong kind drops
            // the whole list, so the property gets an empty list instead of a partial one.
            bool readable = p.type != PropertyType::Object && p.type != PropertyType::Date && field.isArray();
            if (readable) {
                for (const auto& e : field.asArray()) {
                    auto v = asKind(p.type, e);
                    if (!v) {
                        readable = false;
                        break;
                    }
                    rebuilt.push_back(*v);
                }
            }
            assign(*object, p.name, readable ? Value(std::move(rebuilt)) : Value(Foundation::Array{}));
            continue;
        }
        if (p.type == PropertyType::Object) {
            Value linked;
            if (auto asset = CKAsset::from(field)) {
                // An asset field is read only into a property whose class is the asset class, and
                // its bytes create an asset named by the record name and property name.
                if (isAssetClass(p.objectClassName)) {
                    if (auto bytes = assetBytes(*asset))
                        linked = NimbusAsset::create(record.recordID().recordName, p.name, *bytes, true);
                }
            } else if (auto ref = CKReference::from(field)) {
                // A reference needs the target class's schema and a record name that parses as its
                // key. A target not yet in the store, or no store at all, leaves the link empty
                // and is listed in unresolved when a list was given.
                if (auto target = schemaOfClass(p.objectClassName, store)) {
                    if (auto key = primaryKeyFromRecordName(ref->recordID(), *target)) {
                        auto found = store ? store->object(p.objectClassName, *key) : nullptr;
                        if (found) {
                            linked = found;
                        } else if (unresolved) {
                            unresolved->push_back(UnresolvedLink{p.name, p.objectClassName, *key});
                        }
                    }
                }
            }
            // Assigning an empty value clears the link rather than keeping the default.
            assign(*object, p.name, linked);
            continue;
        }
        // A value of the wrong kind, or one the store refuses, leaves a non-optional property at
        // its default and sets an optional one to none.
        if (auto v = asKind(p.type, field)) {
            if (assign(*object, p.name, *v)) continue;
        }
        if (p.optional) assign(*object, p.name, Value());
    }
    return object;
}

}  // namespace Nimbus
