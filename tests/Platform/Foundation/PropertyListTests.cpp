/*
 * Exercises the property-list encoder and decoder in XML and binary. A sample dictionary holding
 * every value type is written and read back, and must return equal, in the same key order, with
 * its integer type and with the detected format. Writability checks must agree with the encoder's
 * own errors. Dates keep a different precision in each format, and a UID built with libplist reads
 * back as a dictionary. Corrupt, truncated or bit-flipped input must give a corrupt-read error or
 * a value, never a crash.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstring>
#include <limits>

#include "Platform/Foundation/PropertyList.h"

using namespace Foundation;

namespace {

// Covers each value type, with int64 extremes, multi-byte UTF-8 and empty string, data and array;
// the keys are not in alphabetical order, so a decoder that sorted them would fail the key-order
// comparison.
Value sample() {
    return Value(Dictionary{
        {"zebra", true},
        {"apple", Array{1, -1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}},
        {"mango", Dictionary{{"real", 0.1}, {"text", "h\xc3\xa9llo \xe2\x9c\x93"}, {"empty", ""}}},
        {"bytes", Data{0, 255, 1}},
        {"none", Data{}},
        {"when", Date{1700000000}},
        {"no", false},
        {"list", Array{}},
    });
}

// name only labels each instantiation of the parameterized suite.
struct FormatCase {
    PropertyListFormat format;
    const char* name;
};

class PropertyListRoundTrip : public testing::TestWithParam<FormatCase> {};

TEST_P(PropertyListRoundTrip, EveryTypeComesBackWithItsOrder) {
    Value value = sample();
    Error error;
    Data bytes = propertyListData(value, GetParam().format, &error);
    ASSERT_FALSE(bytes.empty()) << error.description;
    PropertyListFormat detected{};
    auto back = valueFromPropertyList(bytes, &error, &detected);
    ASSERT_TRUE(back) << error.description;
    EXPECT_EQ(*back, value) << back->debugDescription();
    EXPECT_EQ(back->asDictionary().keys(), value.asDictionary().keys());
    // The int64 minimum must come back as Int, not as a double, or the type check fails even when
    // the numeric value matches.
    EXPECT_EQ((*back)["apple"].asArray()[3].type(), Value::Type::Int);
    EXPECT_EQ(detected, GetParam().format);
}

TEST_P(PropertyListRoundTrip, ScalarRootsAndDoubles) {
    for (Value value : {Value(42), Value(-0.5), Value(1e300), Value("only text"), Value(Array{Array{Array{}}})}) {
        auto back = valueFromPropertyList(propertyListData(value, GetParam().format));
        ASSERT_TRUE(back) << value.debugDescription();
        EXPECT_EQ(*back, value);
    }
}

// canWritePropertyList answers as the encoder does, with the same error.
TEST_P(PropertyListRoundTrip, NullAndObjectsCannotBeWritten) {
    struct Thing : Object {
        std::string className() const override { return "Thing"; }
    };
    Value deep = 1;
    // Wraps the scalar in 513 arrays; 512 wrappings below are accepted, so the depth limit lies
    // between the two.
    for (int i = 0; i < 513; ++i) deep = Array{deep};
    // The nested out-of-range date inside a dictionary's array shows that the check descends into
    // containers rather than looking at the root alone.
    for (Value value : {Value(), Value(Array{1, Value()}), Value(Dictionary{{"o", std::make_shared<Thing>()}}),
                        Value(Date{-5e9}) /* before 1932 */, Value(Dictionary{{"d", Array{Date{4e9}}}}), deep}) {
        Error error, checked;
        EXPECT_TRUE(propertyListData(value, GetParam().format, &error).empty()) << value.debugDescription();
        EXPECT_EQ(error.code, kPropertyListWriteInvalidError);
        EXPECT_FALSE(canWritePropertyList(value, &checked)) << value.debugDescription();
        // Equal errors show canWritePropertyList reports the same code and description as a failed
        // encode, not just the same yes or no.
        EXPECT_EQ(checked, error);
    }
    Value shallow = 1;
    for (int i = 0; i < 512; ++i) shallow = Array{shallow};
    for (const Value& value : {sample(), shallow}) {
        EXPECT_TRUE(canWritePropertyList(value));
        EXPECT_FALSE(propertyListData(value, GetParam().format).empty());
    }
}

// The lambda names instances from FormatCase::name, giving test names ending in /XML and /Binary.
INSTANTIATE_TEST_SUITE_P(Formats, PropertyListRoundTrip,
                         testing::Values(FormatCase{PropertyListFormat::XML, "XML"},
                                         FormatCase{PropertyListFormat::Binary, "Binary"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Binary round trips must stay within 1e-6 seconds, XML only within a whole second.
TEST(PropertyList, BinaryDatesKeepMicrosecondsXMLWholeSeconds) {
    struct Case {
        double seconds;
    } cases[] = {{1700000000.5}, {1700000000.123456}, {946684800.25} /* before 2001 */, {978307200.0}};
    for (const auto& c : cases) {
        Value date(Date{c.seconds});
        auto binary = valueFromPropertyList(propertyListData(date, PropertyListFormat::Binary));
        ASSERT_TRUE(binary && binary->isDate());
        EXPECT_NEAR(binary->asDate().secondsSince1970, c.seconds, 1e-6);
        auto xml = valueFromPropertyList(propertyListData(date, PropertyListFormat::XML));
        ASSERT_TRUE(xml && xml->isDate());
        EXPECT_NEAR(xml->asDate().secondsSince1970, c.seconds, 1.0);
    }
}

TEST(PropertyList, XMLIsThePlatformsText) {
    Data bytes = propertyListData(Value(Dictionary{{"k", 1}}), PropertyListFormat::XML);
    std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("<key>k</key>"), std::string::npos);
    EXPECT_NE(text.find("<integer>1</integer>"), std::string::npos);
}

// The UID is built through libplist's own API and encoded to binary, then the decoder must map it
// to a one-key dictionary {CF$UID: 7}.
TEST(PropertyList, UIDReadsAsCFUIDDictionary) {
    plist_t root = plist_new_array();
    plist_array_append_item(root, plist_new_uid(7));
    char* bytes = nullptr;
    uint32_t length = 0;
    // plist_to_bin allocates the buffer; it is copied into Data before plist_to_bin_free releases
    // it.
    plist_to_bin(root, &bytes, &length);
    Data data(bytes, bytes + length);
    plist_to_bin_free(bytes);
    plist_free(root);
    auto value = valueFromPropertyList(data);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, Value(Array{Dictionary{{"CF$UID", 7}}}));
}

TEST(PropertyList, CorruptInputGivesAnError) {
    auto bytesOf = [](const char* text) { return Data(text, text + std::strlen(text)); };
    // Empty input, plain text, a bare binary header, a header followed by junk with no valid
    // trailer, an unclosed XML dict and JSON must all fail the same way.
    const Data cases[] = {
        Data{},
        bytesOf("garbage"),
        bytesOf("bplist00"),
        bytesOf("bplist00\x01\x02\x03\x04 more junk that is not a trailer......"),
        bytesOf("<?xml version=\"1.0\"?><plist><dict><key>a</key></plist>"),
        bytesOf("{\"json\": true}"),
    };
    for (const auto& data : cases) {
        Error error;
        EXPECT_FALSE(valueFromPropertyList(data, &error).has_value()) << std::string(data.begin(), data.end());
        EXPECT_EQ(error.domain, kCocoaErrorDomain);
        EXPECT_EQ(error.code, kPropertyListReadCorruptError);
    }
}

TEST(PropertyList, TruncatedBinaryNeverCrashes) {
    Data full = propertyListData(sample(), PropertyListFormat::Binary);
    ASSERT_FALSE(full.empty());
    // Every proper prefix, from zero bytes up to one short of the whole, must be rejected as
    // corrupt.
    for (std::size_t length = 0; length < full.size(); ++length) {
        Error error;
        auto value = valueFromPropertyList(Data(full.begin(), full.begin() + static_cast<long>(length)), &error);
        EXPECT_FALSE(value.has_value()) << length;
        EXPECT_EQ(error.code, kPropertyListReadCorruptError) << length;
    }
}

TEST(PropertyList, DamagedBytesNeverCrash) {
    for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        Data full = propertyListData(sample(), format);
        for (std::size_t i = 0; i < full.size(); ++i) {
            // Flips the lowest bit, the highest bit and the whole byte at each position; some
            // flips still parse, so only a failure's error code is checked.
            for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
                Data damaged = full;
                damaged[i] ^= flip;
                Error error;
                auto value = valueFromPropertyList(damaged, &error);  // a value or an error, never a crash
                if (!value) {
                    EXPECT_EQ(error.code, kPropertyListReadCorruptError);
                }
            }
        }
        // Prefixes every seventh byte in both formats, with the result ignored: only the absence
        // of a crash is checked, and this is where XML prefixes are covered.
        for (std::size_t length = 0; length < full.size(); length += 7)
            (void)valueFromPropertyList(Data(full.begin(), full.begin() + static_cast<long>(length)));
    }
}
