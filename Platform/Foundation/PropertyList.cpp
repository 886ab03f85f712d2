/*
 * Converts between Value trees and libplist nodes in both directions. Writing builds a whole
 * libplist tree with makeNode, each container held by a PlistPtr until it is finished, then has
 * libplist encode it as XML or binary; canWritePropertyList applies the same refusals through
 * checkNode without building anything. Reading checks size and format, scans binary input for NUL
 * characters in strings before libplist parses it, then walks the parsed tree with makeValue.
 * Every refusal inside is a thrown Failure that unwinds the recursion and becomes an Error at the
 * public functions.
 */
#include "Platform/Foundation/PropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace Foundation {
namespace {

// Seconds between 1970-01-01 and 2001-01-01, libplist's date origin.
constexpr double kReferenceDateOffset = 978307200.0;
// Shared by makeNode, checkNode and makeValue: the root is depth 0, so a node at depth 513 is
// refused, which bounds the recursion however deeply the input or value nests.
constexpr int kMaxDepth = 512;

// Lets a unique_ptr own a libplist node; plist_free releases the node together with everything
// below it.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Thrown by the conversion helpers and caught only by the public functions, which put its
// description after their fixed message.
struct Failure {
    std::string description;
};

Error readError(std::string description) {
    return makeError(kCocoaErrorDomain, kPropertyListReadCorruptError,
                     "The data couldn't be read because it isn't in the correct format: " + description);
}

// --- Value -> plist -----------------------------------------------------------

plist_t makeNode(const Value& value, int depth);

// Seconds since libplist's origin, for a date it can hold.
double referenceSeconds(Date date) {
    // The range is that of 32-bit seconds: 1970-01-01 gives -978307200, well inside it, while NaN
    // and infinities fail isfinite and are refused too; the upper bound is exclusive.
    double t = date.secondsSince1970 - kReferenceDateOffset;
    if (!std::isfinite(t) || t < std::numeric_limits<std::int32_t>::min() ||
        t >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        throw Failure{"a date outside the years 1932 to 2069"};
    return t;
}

plist_t makeDate(Date date) {
    double t = referenceSeconds(date);
    double whole = std::trunc(t);
    auto sec = static_cast<std::int32_t>(whole);
    // Both parts keep the sign of t because trunc rounds toward zero: -1.25 gives -1 and -250000.
    // Rounding can reach a whole second, as 5.9999996 gives 5 and 1000000, which the steps below
    // carry into 6 and 0.
    auto usec = static_cast<std::int32_t>(std::llround((t - whole) * 1e6));
    if (usec >= 1'000'000) {
        ++sec;
        usec -= 1'000'000;
    }
    if (usec <= -1'000'000) {
        --sec;
        usec += 1'000'000;
    }
    return plist_new_date(sec, usec);
}

plist_t makeNode(const Value& value, int depth) {
    if (depth > kMaxDepth) throw Failure{"nesting deeper than 512 levels"};
    switch (value.type()) {
        case Value::Type::Null:
            throw Failure{"a null value"};
        case Value::Type::Object:
            throw Failure{"an object reference"};
        case Value::Type::Bool:
            return plist_new_bool(value.asBool() ? 1 : 0);
        case Value::Type::Int:
            // The Int is handed over as its 64-bit pattern and makeValue casts the pattern back,
            // so -1 travels as 0xFFFFFFFFFFFFFFFF and returns as -1.
            return plist_new_uint(static_cast<std::uint64_t>(value.asInt()));
        case Value::Type::Double:
            return plist_new_real(value.asDouble());
        case Value::Type::String:
            return plist_new_string(value.asString().c_str());
        case Value::Type::Data: {
            const auto& bytes = value.asData();
            return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        case Value::Type::Date:
            return makeDate(value.asDate());
        case Value::Type::Array: {
            // Held by a PlistPtr while children are made: when one throws, the partial array and
            // the children already appended are freed; release hands ownership to the caller only
            // after all succeed.
            PlistPtr array(plist_new_array());
            for (const auto& element : value.asArray())
                plist_array_append_item(static_cast<plist_t>(array.get()), makeNode(element, depth + 1));
            return array.release();
        }
        case Value::Type::Dictionary: {
            PlistPtr dict(plist_new_dict());
            for (const auto& [key, element] : value.asDictionary())
                plist_dict_set_item(static_cast<plist_t>(dict.get()), key.c_str(), makeNode(element, depth + 1));
            return dict.release();
        }
    }
    throw Failure{"an unknown value"};
}

// What makeNode refuses, found without making anything.
void checkNode(const Value& value, int depth) {
    if (depth > kMaxDepth) throw Failure{"nesting deeper than 512 levels"};
    switch (value.type()) {
        case Value::Type::Null:
            throw Failure{"a null value"};
        case Value::Type::Object:
            throw Failure{"an object reference"};
        // Dates are the only leaf that can fail: referenceSeconds throws the same Failure that
        // makeNode's date would.
        case Value::Type::Date:
            referenceSeconds(value.asDate());
            return;
        case Value::Type::Array:
            for (const auto& element : value.asArray()) checkNode(element, depth + 1);
            return;
        case Value::Type::Dictionary:
            // Keys are not looked at; only the values under them can be refused.
            for (const auto& [key, element] : value.asDictionary()) checkNode(element, depth + 1);
            return;
        default:
            return;
    }
}

// --- plist -> Value -----------------------------------------------------------

std::uint64_t bigEndian(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[i];
    return value;
}

// libplist 2.2 stops the program (an assertion) when a binary string object
// holds U+0000, as a value or as a dictionary key. Such input is refused here
// first: walk the offset table and look into every ASCII (0x5n) and UTF-16
// (0x6n) string object. Anything else that is malformed is left to libplist,
// which rejects it cleanly.
bool binaryStringsHoldNoNul(const Data& data) {
    const std::size_t size = data.size();
    if (size < 8 + 32) return true;
    // The last 32 bytes are the trailer: byte 6 is the width of each offset-table entry, bytes 8
    // to 15 the object count and bytes 24 to 31 where the offset table starts.
    const std::uint8_t* trailer = data.data() + size - 32;
    const std::size_t offsetSize = trailer[6];
    const std::uint64_t objectCount = bigEndian(trailer + 8, 8);
    const std::uint64_t tableOffset = bigEndian(trailer + 24, 8);
    // Data too short for a trailer, or a table that would not fit, is passed on unchecked for
    // libplist to reject; comparing by division keeps a huge count from overflowing.
    if (offsetSize < 1 || offsetSize > 8 || tableOffset >= size || objectCount > (size - tableOffset) / offsetSize)
        return true;
    for (std::uint64_t i = 0; i < objectCount; ++i) {
        std::uint64_t offset = bigEndian(data.data() + tableOffset + i * offsetSize, offsetSize);
        if (offset >= size) continue;
        std::uint8_t marker = data[offset];
        unsigned kind = marker >> 4;
        if (kind != 5 && kind != 6) continue;
        std::uint64_t length = marker & 0x0f;
        std::uint64_t position = offset + 1;
        if (length == 0x0f) {  // the length follows as an integer object 0x1n of 2^n bytes
            if (position >= size || (data[position] >> 4) != 1) continue;
            // Example: 0x5F then 0x10 0x14 is an ASCII string whose one-byte length 0x14 gives 20
            // characters after those bytes. A malformed length skips that object instead of
            // refusing the data.
            std::size_t intSize = std::size_t{1} << (data[position] & 0x0f);
            if (intSize > 8 || position + 1 + intSize > size) continue;
            length = bigEndian(data.data() + position + 1, intSize);
            position += 1 + intSize;
        }
        // UTF-16 strings take two bytes per character and hold U+0000 only when both bytes are
        // zero; marker 0x63 means three characters, six bytes.
        std::uint64_t unit = kind == 5 ? 1 : 2;
        if (length > (size - position) / unit) continue;
        for (std::uint64_t at = position; at < position + length * unit; at += unit)
            if (data[at] == 0 && (unit == 1 || data[at + 1] == 0)) return false;
    }
    return true;
}

Value makeValue(plist_t node, int depth) {
    if (!node) throw Failure{"a missing element"};
    if (depth > kMaxDepth) throw Failure{"nesting deeper than 512 levels"};
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // Reverses makeNode's cast, so an Int written as its bit pattern reads back with its
            // sign.
            return Value(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING: {
            std::uint64_t length = 0;
            // The pointer stays owned by the node and is not freed; the explicit length keeps the
            // whole string.
            const char* text = plist_get_string_ptr(node, &length);
            return Value(text ? std::string(text, length) : std::string());
        }
        case PLIST_KEY: {
            char* text = nullptr;
            plist_get_key_val(node, &text);
            std::string result = text ? text : "";
            std::free(text);
            return Value(std::move(result));
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            std::uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            Data result(reinterpret_cast<std::uint8_t*>(bytes),
                        reinterpret_cast<std::uint8_t*>(bytes) + (bytes ? length : 0));
            std::free(bytes);
            return Value(std::move(result));
        }
        case PLIST_DATE: {
            std::int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // libplist hands back the fraction of a negative time as a positive count.
            double fraction = std::abs(static_cast<double>(usec)) / 1e6;
            // Example: sec -2 with usec 500000 gives -2.5, and sec 3 with usec 250000 gives 3.25.
            double t = sec < 0 ? sec - fraction : sec + fraction;
            return Value(Date{t + kReferenceDateOffset});
        }
        case PLIST_ARRAY: {
            Array array;
            std::uint32_t count = plist_array_get_size(node);
            array.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i)
                array.push_back(makeValue(plist_array_get_item(node, i), depth + 1));
            return Value(std::move(array));
        }
        case PLIST_DICT: {
            Dictionary dict;
            dict.reserve(plist_dict_get_size(node));  // archives are read back on every send
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            // Releases the iterator on every exit, including a Failure thrown while converting a
            // child.
            std::unique_ptr<void, decltype(&std::free)> iterGuard(iter, &std::free);
            for (;;) {
                char* key = nullptr;
                plist_t element = nullptr;
                plist_dict_next_item(node, iter, &key, &element);
                if (!element) {
                    std::free(key);
                    break;
                }
                std::string name = key ? key : "";
                std::free(key);
                dict.set(std::move(name), makeValue(element, depth + 1));
            }
            return Value(std::move(dict));
        }
        case PLIST_UID: {
            std::uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            // A UID has no Value type of its own, so it becomes a one-entry dictionary; writing
            // that dictionary back gives a plain dictionary, not a UID.
            return Value(Dictionary{{"CF$UID", static_cast<std::int64_t>(uid)}});
        }
        default:
            throw Failure{"an element of an unknown type"};
    }
}

}  // namespace

std::optional<Value> valueFromPropertyList(const Data& data, Error* error, PropertyListFormat* format) {
    if (data.empty()) {
        reportError(error, readError("empty data"));
        return std::nullopt;
    }
    // libplist takes the length as 32 bits, so larger data is refused before the narrowing cast
    // below.
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
        reportError(error, readError("more than 4 GB"));
        return std::nullopt;
    }
    bool binary = data.size() >= 8 && std::memcmp(data.data(), "bplist00", 8) == 0;
    // Must run before plist_from_bin, which would stop the program on such a string.
    if (binary && !binaryStringsHoldNoNul(data)) {
        reportError(error, readError("a binary property list with a NUL character in a string"));
        return std::nullopt;
    }
    plist_t root = nullptr;
    const char* bytes = reinterpret_cast<const char*>(data.data());
    auto length = static_cast<std::uint32_t>(data.size());
    if (binary)
        plist_from_bin(bytes, length, &root);
    else
        plist_from_xml(bytes, length, &root);
    // The guard owns the parsed tree from here, so it is freed on every return below.
    PlistPtr guard(root);
    if (!root) {
        reportError(error, readError(binary ? "a corrupt or truncated binary property list"
                                            : "not a property list (XML or binary)"));
        return std::nullopt;
    }
    try {
        Value value = makeValue(root, 0);
        // The format is written only on success; a failed read leaves the caller's variable as it
        // was.
        if (format) *format = binary ? PropertyListFormat::Binary : PropertyListFormat::XML;
        return value;
    } catch (const Failure& failure) {
        reportError(error, readError(failure.description));
    } catch (const std::exception& e) {
        reportError(error, readError(e.what()));
    }
    return std::nullopt;
}

bool canWritePropertyList(const Value& value, Error* error) {
    try {
        checkNode(value, 0);
        return true;
    } catch (const Failure& failure) {
        reportError(error, makeError(kCocoaErrorDomain, kPropertyListWriteInvalidError,
                                     "Property list invalid for format: " + failure.description));
        return false;
    }
}

Data propertyListData(const Value& value, PropertyListFormat format, Error* error) {
    PlistPtr root;
    try {
        root.reset(makeNode(value, 0));
    } catch (const Failure& failure) {
        reportError(error, makeError(kCocoaErrorDomain, kPropertyListWriteInvalidError,
                                     "Property list invalid for format: " + failure.description));
        return {};
    }
    char* bytes = nullptr;
    std::uint32_t length = 0;
    if (format == PropertyListFormat::Binary) {
        plist_to_bin(static_cast<plist_t>(root.get()), &bytes, &length);
    } else {
        plist_to_xml(static_cast<plist_t>(root.get()), &bytes, &length);
    }
    // No buffer means libplist could not encode the tree; the caller gets empty Data, as for a
    // refused value.
    if (!bytes) {
        reportError(error,
                    makeError(kCocoaErrorDomain, kPropertyListWriteInvalidError, "Property list could not be encoded"));
        return {};
    }
    Data result(reinterpret_cast<std::uint8_t*>(bytes), reinterpret_cast<std::uint8_t*>(bytes) + length);
    if (format == PropertyListFormat::Binary)
        plist_to_bin_free(bytes);
    else
        plist_to_xml_free(bytes);
    return result;
}

}  // namespace Foundation
