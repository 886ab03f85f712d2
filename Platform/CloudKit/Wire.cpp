/*
 * Converts cloud-database field values, record IDs, records, change tokens and errors to and from
 * a JSON wire form built on nlohmann::json. Each field value is an object with a single member
 * whose key names its kind ("int", "string", "list", "ref", "asset" and so on). Decoding checks
 * every shape and throws MalformedError on anything else. Encoding throws UnsendableError for text
 * that is not UTF-8, for values nested past kMaxValueDepth, for unsupported objects and for
 * unreadable asset files. Records have two encoders: encodeRecord builds a tree, and TextWriter
 * appends the text that tree's dump() would give, so recordText and storedRecordText skip building
 * the tree. parseBounded limits nesting on the raw text before parsing.
 */
#include "Platform/CloudKit/Wire.h"

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Text.h"

namespace CloudKit::wire {

// Returns a reference into `object`. It throws MalformedError when `object` is not an object and
// when the key is absent, so callers can chain lookups without checking either case first.
const Json& member(const Json& object, const char* key) {
    if (!object.is_object()) throw MalformedError(std::string("expected an object holding \"") + key + "\"");
    auto it = object.find(key);
    if (it == object.end()) throw MalformedError(std::string("missing \"") + key + "\"");
    return *it;
}

// Any string is accepted, the empty one included; only a missing member or a member of another
// JSON type is refused.
std::string stringMember(const Json& object, const char* key) {
    const Json& v = member(object, key);
    if (!v.is_string()) throw MalformedError(std::string("\"") + key + "\" is not text");
    return v.get<std::string>();
}

namespace {

// Reads the whole file as binary. A file that cannot be opened is reported as
// CKErrorAssetFileNotFound, so the error reaches the caller as an unsendable record and not as a
// malformed reply.
Data readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UnsendableError(CKErrorAssetFileNotFound, "asset file not found: " + path);
    return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses the strict decoder, so text it rejects becomes MalformedError and is never turned into
// partial bytes.
Data decodeBase64(const Json& json) {
    if (!json.is_string()) throw MalformedError("base64 value is not text");
    auto data = Foundation::base64DecodeStrict(json.get<std::string>());
    if (!data) throw MalformedError("bad base64");
    return *data;
}

// Declared ahead because the public encodeValue and decodeValue below call them to start the
// recursion at depth 0.
Json encodeValueAt(const Value& value, std::size_t depth);
Value decodeValueAt(const Json& json, const AssetStore& assets, std::size_t depth);

constexpr const char* kNotUTF8 = "text that is not valid UTF-8 cannot be sent";

// JSON holds only UTF-8: text that is not is refused here, before the tree's
// dump would throw from inside a request.
const std::string& sendable(const std::string& text) {
    // Returns the same string by reference, so the check can sit inline inside a Json initializer
    // list.
    if (!Foundation::isValidUTF8(text)) throw UnsendableError(CKErrorInvalidArguments, kNotUTF8);
    return text;
}

}  // namespace

// Counts bracket nesting outside string literals. A backslash inside a string skips the next
// character, so an escaped quote does not end the string. Closers at depth 0 are ignored, so stray
// brackets cannot wrap the count; syntax is left to the parser. With a limit of 2, "[[[1]]]" fails
// at the third '[', while "[\"[[[\"]" peaks at 1 because its inner brackets sit in a string.
bool jsonDepthWithin(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Too-deep text yields the same discarded value that the non-throwing parse gives on bad syntax,
// so callers need only one is_discarded test. The depth check runs first, so deeply nested text
// never reaches the parser.
Json parseBounded(std::string_view text) {
    if (!jsonDepthWithin(text)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

Json encodeValue(const Value& value) { return encodeValueAt(value, 0); }

Value decodeValue(const Json& json, const AssetStore& assets) { return decodeValueAt(json, assets, 0); }

namespace {

// Depth counts containers: a top-level value is at 0 and each list or dictionary item is one
// deeper. Going past kMaxValueDepth is refused before recursing further.
Json encodeValueAt(const Value& value, std::size_t depth) {
    if (depth > kMaxValueDepth) throw UnsendableError(CKErrorInvalidArguments, "a value is nested too deeply");
    using T = Value::Type;
    switch (value.type()) {
        case T::Null:
            return nullptr;
        case T::Bool:
            return Json{{"bool", value.asBool()}};
        case T::Int:
            return Json{{"int", value.asInt()}};
        case T::Double: {
            double d = value.asDouble();
            // JSON numbers cannot hold NaN or infinities, so these go as the strings "nan", "inf"
            // and "-inf", which decodeValueAt maps back.
            if (std::isnan(d)) return Json{{"double", "nan"}};
            if (std::isinf(d)) return Json{{"double", d > 0 ? "inf" : "-inf"}};
            return Json{{"double", d}};
        }
        case T::String:
            return Json{{"string", sendable(value.asString())}};
        case T::Data:
            return Json{{"data", Foundation::base64Encode(value.asData())}};
        case T::Date:
            // Dates travel as seconds since 1970, as a plain JSON number.
            return Json{{"date", value.asDate().secondsSince1970}};
        case T::Array: {
            Json list = Json::array();
            for (const auto& item : value.asArray()) list.push_back(encodeValueAt(item, depth + 1));
            return Json{{"list", std::move(list)}};
        }
        case T::Dictionary: {
            Json entries = Json::array();
            for (const auto& [key, item] : value.asDictionary())
                entries.push_back(Json::array({sendable(key), encodeValueAt(item, depth + 1)}));
            return Json{{"dict", std::move(entries)}};
        }
        case T::Object: {
            if (auto ref = CKReference::from(value)) {
                return Json{{"ref",
                             {{"zone", sendable(ref->recordID().zoneID.zoneName)},
                              {"owner", sendable(ref->recordID().zoneID.ownerName)},
                              {"name", sendable(ref->recordID().recordName)},
                              {"action", static_cast<int>(ref->action())}}}};
            }
            if (auto asset = CKAsset::from(value)) {
                // Inline bytes win. Only without them is the file at fileURL read, and a missing
                // file stops the whole encoding.
                const Data bytes = asset->inlineData() ? *asset->inlineData() : readFile(asset->fileURL());
                return Json{{"asset", Foundation::base64Encode(bytes)}};
            }
            // Any other object, or a null object pointer, cannot be sent, and the error names its
            // class.
            throw UnsendableError(
                CKErrorInvalidArguments,
                "a record cannot hold a " + (value.asObject() ? value.asObject()->className() : "nil"));
        }
    }
    // Reached only for a type the switch does not list; each listed case returns or throws.
    return nullptr;
}

// Mirrors encodeValueAt with the same depth limit. Every shape error here is MalformedError,
// because the input came from the other side.
Value decodeValueAt(const Json& json, const AssetStore& assets, std::size_t depth) {
    if (depth > kMaxValueDepth) throw MalformedError("a value is nested too deeply");
    if (json.is_null()) return {};
    // The single member's key picks the kind and its value holds the payload. An empty object or
    // one with extra members is refused.
    if (!json.is_object() || json.size() != 1) throw MalformedError("a value is an object with one member");
    const auto entry = json.begin();
    const std::string kind = entry.key();
    const Json& v = entry.value();
    if (kind == "bool") {
        if (!v.is_boolean()) throw MalformedError("bool");
        return v.get<bool>();
    }
    if (kind == "int") {
        if (!v.is_number_integer()) throw MalformedError("int");
        // Only integral JSON numbers are accepted; {"int":2.0} is malformed.
        return v.get<std::int64_t>();
    }
    if (kind == "double") {
        // Any JSON number is accepted, so {"double":2} decodes as 2.0. Only the three marker
        // strings are allowed as text.
        if (v.is_number()) return v.get<double>();
        if (v == "nan") return std::numeric_limits<double>::quiet_NaN();
        if (v == "inf") return std::numeric_limits<double>::infinity();
        if (v == "-inf") return -std::numeric_limits<double>::infinity();
        throw MalformedError("double");
    }
    if (kind == "string") {
        if (!v.is_string()) throw MalformedError("string");
        return v.get<std::string>();
    }
    if (kind == "data") return decodeBase64(v);
    if (kind == "date") {
        if (!v.is_number()) throw MalformedError("date");
        return Date{v.get<double>()};
    }
    if (kind == "list") {
        if (!v.is_array()) throw MalformedError("list");
        Foundation::Array items;
        for (const auto& item : v) items.push_back(decodeValueAt(item, assets, depth + 1));
        return items;
    }
    if (kind == "dict") {
        if (!v.is_array()) throw MalformedError("dict");
        Dictionary dict;
        for (const auto& entry : v) {
            // Each entry must be a two-element array whose first element is a string key.
            if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string()) throw MalformedError("dict entry");
            dict.set(entry[0].get<std::string>(), decodeValueAt(entry[1], assets, depth + 1));
        }
        return dict;
    }
    if (kind == "ref") {
        if (!v.is_object()) throw MalformedError("ref");
        auto it = v.find("action");
        // A missing or non-integer action reads as 0. Any number other than 1 gives none, so an
        // action of 5 decodes as none rather than failing.
        int action = it != v.end() && it->is_number_integer() ? it->get<int>() : 0;
        return CKReference::make(
            CKRecordID(stringMember(v, "name"), CKRecordZoneID(stringMember(v, "zone"), stringMember(v, "owner"))),
            action == 1 ? CKReferenceAction::deleteSelf : CKReferenceAction::none);
    }
    if (kind == "asset") {
        Data bytes = decodeBase64(v);
        // With an AssetStore, the bytes are handed to it and its result becomes the asset's file
        // path, with no inline data. Without one, the asset keeps the bytes inline and has an
        // empty path.
        if (assets) return std::make_shared<CKAsset>(assets(bytes));
        return std::make_shared<CKAsset>(std::string{}, std::move(bytes));
    }
    throw MalformedError("unknown value kind " + kind);
}

}  // namespace

// Writes the "zone" and "owner" members that decodeZoneID reads back.
Json encodeZoneID(const CKRecordZoneID& id) { return Json{{"zone", id.zoneName}, {"owner", id.ownerName}}; }

CKRecordZoneID decodeZoneID(const Json& json) {
    return CKRecordZoneID(stringMember(json, "zone"), stringMember(json, "owner"));
}

// All three names must be UTF-8, so a bad record ID is refused here rather than when the tree is
// dumped.
Json encodeRecordID(const CKRecordID& id) {
    return Json{{"name", sendable(id.recordName)},
                {"zone", sendable(id.zoneID.zoneName)},
                {"owner", sendable(id.zoneID.ownerName)}};
}

CKRecordID decodeRecordID(const Json& json) {
    return CKRecordID(stringMember(json, "name"),
                      CKRecordZoneID(stringMember(json, "zone"), stringMember(json, "owner")));
}

// Fields go as [key, value] pairs, followed by the changed keys. The tag and the two dates are
// added only when the record has them, so a record never saved carries none of them.
Json encodeRecord(const CKRecord& record) {
    Json fields = Json::array();
    for (const auto& [key, value] : record.fields()) fields.push_back(Json::array({sendable(key), encodeValue(value)}));
    Json changed = Json::array();
    for (const auto& key : record.changedKeys()) changed.push_back(sendable(key));
    Json json{{"type", sendable(record.recordType())},
              {"id", encodeRecordID(record.recordID())},
              {"fields", std::move(fields)},
              {"changed", std::move(changed)}};
    if (record.recordChangeTag()) json["tag"] = sendable(*record.recordChangeTag());
    if (record.creationDate()) json["created"] = record.creationDate()->secondsSince1970;
    if (record.modificationDate()) json["modified"] = record.modificationDate()->secondsSince1970;
    return json;
}

namespace {

// Text not valid UTF-8: refused as the tree's encoding refuses it.
struct NotUTF8 {};

// Appends JSON text as nlohmann's dump() writes it (no indent, UTF-8 kept).
class TextWriter {
public:
    // Only appends to `out`. The caller owns the string and must keep it alive while the writer is
    // used.
    explicit TextWriter(std::string& out) : out_(out) {}

    void raw(std::string_view text) { out_.append(text); }

    // Escapes only the quote, the backslash and bytes below 0x20. Multi-byte UTF-8 is copied
    // unchanged once utf8Length has checked it. Runs of plain bytes are copied in a single append
    // from `plain`. For "a\nb", it appends "a", then "\\n", sets plain to 2, and appends "b" after
    // the loop.
    void string(std::string_view text) {
        out_.push_back('"');
        std::size_t plain = 0;  // start of the bytes not yet copied
        const std::size_t n = text.size();
        for (std::size_t i = 0; i < n;) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x80) {
                i += utf8Length(text, i);
                continue;
            }
            if (c >= 0x20 && c != '"' && c != '\\') {
                ++i;
                continue;
            }
            out_.append(text.data() + plain, i - plain);
            switch (c) {
                case '\b':
                    out_.append("\\b");
                    break;
                case '\t':
                    out_.append("\\t");
                    break;
                case '\n':
                    out_.append("\\n");
                    break;
                case '\f':
                    out_.append("\\f");
                    break;
                case '\r':
                    out_.append("\\r");
                    break;
                case '"':
                    out_.append("\\\"");
                    break;
                case '\\':
                    out_.append("\\\\");
                    break;
                default: {
                    static constexpr char kHex[] = "0123456789abcdef";
                    const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
                    out_.append(escaped, sizeof escaped);
                }
            }
            plain = ++i;
        }
        out_.append(text.data() + plain, n - plain);
        out_.push_back('"');
    }

    void integer(std::int64_t n) {
        // 24 characters hold any int64, including the minus sign.
        char buffer[24];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
        out_.append(buffer, static_cast<std::size_t>(end - buffer));
    }

    void number(double x) {
        // value() writes NaN and infinities as strings before calling this, so only a non-finite
        // date ends up here. It is written as null.
        if (!std::isfinite(x)) {
            out_.append("null");
            return;
        }
        // The serializer's own shortest round-trip form.
        std::array<char, 64> buffer;
        // Uses a function from the library's detail namespace, so doubles and dates print exactly
        // as dump() prints them.
        auto* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), x);
        out_.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    }

    // Cases that write a whole object return at once. The others break and leave the closing brace
    // to the end of the function. This keeps the text identical to dump() of encodeValueAt's tree.
    void value(const Value& value, std::size_t depth) {
        if (depth > kMaxValueDepth) throw UnsendableError(CKErrorInvalidArguments, "a value is nested too deeply");
        using T = Value::Type;
        switch (value.type()) {
            case T::Null:
                raw("null");
                return;
            case T::Bool:
                raw(value.asBool() ? "{\"bool\":true}" : "{\"bool\":false}");
                return;
            case T::Int:
                raw("{\"int\":");
                integer(value.asInt());
                break;
            case T::Double: {
                const double d = value.asDouble();
                if (std::isnan(d)) {
                    raw("{\"double\":\"nan\"}");
                    return;
                }
                if (std::isinf(d)) {
                    raw(d > 0 ? "{\"double\":\"inf\"}" : "{\"double\":\"-inf\"}");
                    return;
                }
                raw("{\"double\":");
                number(d);
                break;
            }
            case T::String:
                raw("{\"string\":");
                string(value.asString());
                break;
            case T::Data:
                // Base64 text needs no escaping, so it goes out raw between quotes.
                raw("{\"data\":\"");
                raw(Foundation::base64Encode(value.asData()));
                raw("\"");
                break;
            case T::Date:
                raw("{\"date\":");
                number(value.asDate().secondsSince1970);
                break;
            case T::Array: {
                raw("{\"list\":[");
                bool first = true;
                for (const auto& item : value.asArray()) {
                    if (!first) out_.push_back(',');
                    first = false;
                    this->value(item, depth + 1);
                }
                raw("]");
                break;
            }
            case T::Dictionary: {
                raw("{\"dict\":[");
                bool first = true;
                for (const auto& [key, item] : value.asDictionary()) {
                    if (!first) out_.push_back(',');
                    first = false;
                    out_.push_back('[');
                    string(key);
                    out_.push_back(',');
                    this->value(item, depth + 1);
                    out_.push_back(']');
                }
                raw("]");
                break;
            }
            case T::Object: {
                if (auto ref = CKReference::from(value)) {
                    const CKRecordID& id = ref->recordID();
                    // Members are written in alphabetical order (action, name, owner, zone), as
                    // the tree's sorted objects would dump them.
                    raw("{\"ref\":{\"action\":");
                    integer(static_cast<int>(ref->action()));
                    raw(",\"name\":");
                    string(id.recordName);
                    raw(",\"owner\":");
                    string(id.zoneID.ownerName);
                    raw(",\"zone\":");
                    string(id.zoneID.zoneName);
                    raw("}");
                    break;
                }
                if (auto asset = CKAsset::from(value)) {
                    raw("{\"asset\":\"");
                    raw(asset->inlineData() ? Foundation::base64Encode(*asset->inlineData())
                                            : Foundation::base64Encode(readFile(asset->fileURL())));
                    raw("\"");
                    break;
                }
                throw UnsendableError(
                    CKErrorInvalidArguments,
                    "a record cannot hold a " + (value.asObject() ? value.asObject()->className() : "nil"));
            }
        }
        // Closes the one-member object opened by every case that ended in break.
        out_.push_back('}');
    }

    // Keys in the order of the tree's (sorted) objects.
    void record(const CKRecord& record, bool changedKeys, const CKRecord& serverState) {
        // Members are written in sorted order: changed, created, fields, id, modified, tag, type.
        // When changedKeys is false, "changed" is written as an empty array. The dates and tag
        // come from serverState, and everything else comes from record.
        raw("{\"changed\":[");
        if (changedKeys) {
            bool first = true;
            for (const auto& key : record.changedKeys()) {
                if (!first) out_.push_back(',');
                first = false;
                string(key);
            }
        }
        raw("]");
        if (auto created = serverState.creationDate()) {
            raw(",\"created\":");
            number(created->secondsSince1970);
        }
        raw(",\"fields\":[");
        bool first = true;
        for (const auto& [key, item] : record.fields()) {
            if (!first) out_.push_back(',');
            first = false;
            out_.push_back('[');
            string(key);
            out_.push_back(',');
            // Each field value starts again at depth 0, as encodeValue does.
            value(item, 0);
            out_.push_back(']');
        }
        const CKRecordID& id = record.recordID();
        raw("],\"id\":{\"name\":");
        string(id.recordName);
        raw(",\"owner\":");
        string(id.zoneID.ownerName);
        raw(",\"zone\":");
        string(id.zoneID.zoneName);
        raw("}");
        if (auto modified = serverState.modificationDate()) {
            raw(",\"modified\":");
            number(modified->secondsSince1970);
        }
        if (const auto& tag = serverState.recordChangeTag()) {
            raw(",\"tag\":");
            string(*tag);
        }
        raw(",\"type\":");
        string(record.recordType());
        out_.push_back('}');
    }

private:
    // The length of the well-formed UTF-8 sequence at `i` (no overlong forms,
    // surrogates or code points past U+10FFFF, as the serializer checks).
    static std::size_t utf8Length(std::string_view text, std::size_t i) {
        // Past the end it yields 0, which fails every range check. A truncated sequence therefore
        // throws instead of reading past the text.
        auto at = [&](std::size_t k) -> unsigned {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
        };
        auto tail = [&](std::size_t k) { return (at(k) & 0xc0u) == 0x80u; };
        const unsigned c = at(0);
        // Lead bytes 0xc0 and 0xc1 would only give overlong forms and are left out. A stray
        // continuation byte or a lead byte of 0xf5 or more falls through to the throw.
        if (c >= 0xc2 && c <= 0xdf) {
            if (tail(1)) return 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            // After 0xe0 the second byte must be at least 0xa0, which rules out overlong forms.
            // After 0xed it may be at most 0x9f, which rules out surrogates, so ED A0 80 throws.
            const unsigned low = c == 0xe0 ? 0xa0 : 0x80, high = c == 0xed ? 0x9f : 0xbf;
            if (at(1) >= low && at(1) <= high && tail(2)) return 3;
        } else if (c >= 0xf0 && c <= 0xf4) {
            // After 0xf0 the second byte must be at least 0x90, which rules out overlong forms.
            // After 0xf4 it may be at most 0x8f, which keeps code points at or below U+10FFFF.
            const unsigned low = c == 0xf0 ? 0x90 : 0x80, high = c == 0xf4 ? 0x8f : 0xbf;
            if (at(1) >= low && at(1) <= high && tail(2) && tail(3)) return 4;
        }
        // recordText and storedRecordText catch this and rethrow it as the same UnsendableError
        // that sendable raises.
        throw NotUTF8{};
    }

    std::string& out_;
};

std::string writeRecord(const CKRecord& record, bool changedKeys, const CKRecord& serverState) {
    std::string out;
    out.reserve(512);
    TextWriter(out).record(record, changedKeys, serverState);
    return out;
}

}  // namespace

// Writes the record with its own changed keys and its own tag and dates, the text that
// encodeRecord's tree would dump.
std::string recordText(const CKRecord& record) {
    try {
        return writeRecord(record, true, record);
    } catch (const NotUTF8&) {
        throw UnsendableError(CKErrorInvalidArguments, kNotUTF8);
    }
}

// Always writes an empty changed-key list. When serverState is given, the tag and dates come from
// it while the fields and identity stay those of `record`; otherwise the record supplies both.
std::string storedRecordText(const CKRecord& record, const CKRecord* serverState) {
    const CKRecord& state = serverState ? *serverState : record;
    try {
        return writeRecord(record, false, state);
    } catch (const NotUTF8&) {
        throw UnsendableError(CKErrorInvalidArguments, kNotUTF8);
    }
}

// "type", "id" and "fields" are required. "changed", "tag", "created" and "modified" are optional.
CKRecord decodeRecord(const Json& json, const AssetStore& assets) {
    CKRecord record(stringMember(json, "type"), decodeRecordID(member(json, "id")));
    const Json& fields = member(json, "fields");
    if (!fields.is_array()) throw MalformedError("fields");
    // As setObject would set them one by one, without counting each key changed.
    Dictionary values;
    for (const auto& entry : fields) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string()) throw MalformedError("field entry");
        Value value = decodeValue(entry[1], assets);
        const auto& key = entry[0].get_ref<const std::string&>();
        // Booleans become 1 or 0, and a null removes any earlier entry for the key. This leaves
        // the form setFields expects. For [["a",{"bool":true}],["a",null]], the record ends up
        // with no "a" field.
        if (value.isBool()) value = Value(value.asBool() ? 1 : 0);
        if (value.isNull()) {
            values.erase(key);
        } else {
            values.set(key, std::move(value));
        }
    }
    record.setFields(std::move(values));
    std::vector<std::string> changed;
    if (auto it = json.find("changed"); it != json.end()) {
        if (!it->is_array()) throw MalformedError("changed");
        for (const auto& key : *it) {
            if (!key.is_string()) throw MalformedError("changed key");
            changed.push_back(key.get<std::string>());
        }
    }
    // Changed keys are taken as sent, without checking them against the fields. A missing
    // "changed" means no key counts as changed.
    record.setChangedKeys(std::move(changed));
    std::optional<std::string> tag;
    std::optional<Date> created, modified;
    // Optional members of the wrong JSON type are ignored rather than refused, unlike the required
    // ones.
    if (auto it = json.find("tag"); it != json.end() && it->is_string()) tag = it->get<std::string>();
    if (auto it = json.find("created"); it != json.end() && it->is_number()) created = Date{it->get<double>()};
    if (auto it = json.find("modified"); it != json.end() && it->is_number()) modified = Date{it->get<double>()};
    record.setServerState(tag, created, modified);
    return record;
}

Json encodeToken(const CKServerChangeTokenPtr& token) {
    // A null token and JSON null map onto each other in both directions.
    if (!token) return nullptr;
    return token->opaque();
}

CKServerChangeTokenPtr decodeToken(const Json& json) {
    if (json.is_null()) return nullptr;
    if (!json.is_string()) throw MalformedError("token");
    // Any string is accepted as the opaque contents, including an empty one.
    return std::make_shared<CKServerChangeToken>(json.get<std::string>());
}

// userInfo is encoded as a dictionary value. Its text and objects therefore follow the field-value
// rules, and a non-UTF-8 string or an unsupported object in it throws UnsendableError.
Json encodeError(const Foundation::Error& error) {
    return Json{{"domain", error.domain},
                {"code", error.code},
                {"description", error.description},
                {"userInfo", encodeValue(Value(error.userInfo))}};
}

// Domain, integer code and description are required. A userInfo that does not decode to a
// dictionary is dropped, and the error keeps an empty userInfo.
Foundation::Error decodeError(const Json& json) {
    Foundation::Error error;
    error.domain = stringMember(json, "domain");
    const Json& code = member(json, "code");
    if (!code.is_number_integer()) throw MalformedError("error code");
    error.code = code.get<long>();
    error.description = stringMember(json, "description");
    if (auto it = json.find("userInfo"); it != json.end()) {
        Value info = decodeValue(*it);
        if (const auto* dict = info.dictionaryOrNull()) error.userInfo = *dict;
    }
    return error;
}

}  // namespace CloudKit::wire
