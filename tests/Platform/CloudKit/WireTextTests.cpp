// The record text written directly must be byte for byte the dump of the
// encoded tree: stored sync states are compared as text, and stored files and
// peers read it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/CloudKit/Types.h"
#include "Platform/CloudKit/Wire.h"
#include "Platform/Foundation/Directories.h"
#include "support/InvalidUTF8.h"

namespace {

using namespace CloudKit;
using Foundation::Array;

// Used to check how non-finite doubles and dates are written.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Puts `value` in field "value" of one fixed record, so each case differs from the others only in
// that field.
CKRecord recordWith(const Value& value) {
    CKRecord record("ZNLColorItem", CKRecordID("0F2B-name", CKRecordZoneID("ZNLColorItemsZone")));
    record.setObject("value", value);
    return record;
}

// The reference text: the record encoded as a JSON tree and dumped with nlohmann's default
// settings.
std::string treeText(const CKRecord& record) { return wire::encodeRecord(record).dump(); }

TEST(WireText, FieldValuesAreWrittenAsTheTreeDumpsThem) {
    // The cases cover JSON escapes, control bytes, multi-byte UTF-8, the ends of the integer and
    // double ranges, non-finite numbers, empty data, nested containers and references with quoted
    // or non-ASCII names.
    const std::vector<std::pair<const char*, Value>> values = {
        {"plain text", Value("#6be302")},
        {"empty text", Value("")},
        {"escapes", Value("quote \" backslash \\ slash / \b\f\n\r\t end")},
        {"control characters", Value(std::string("\x01\x1f\x7f nul \0 in", 12))},
        {"two-byte UTF-8", Value("Grün, café")},
        {"three-byte UTF-8", Value("日本の色 \xe2\x80\xa8")},
        {"four-byte UTF-8", Value("\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf")},
        {"integers",
         Value(Array{0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()})},
        {"doubles", Value(Array{0.0, -0.0, 1.0, 0.1, -2.5, 1e20, 1e21, 1e-7, 123456789.125, 5e-324,
                                std::numeric_limits<double>::max(), 1.5e300, 1.0 / 3.0})},
        {"non-finite doubles", Value(Array{kNaN, kInf, -kInf})},
        {"a field double", Value(0.30000000000000004)},
        {"Booleans and null in a list", Value(Array{true, false, nullptr})},
        {"data", Value(Foundation::Data{0x00, 0xff, 0x10, 0x80, 0x7f})},
        {"empty data", Value(Foundation::Data{})},
        {"dates", Value(Array{Foundation::Date{1700000000.5}, Foundation::Date{-1.25}, Foundation::Date{kNaN}})},
        {"nested lists and dictionaries",
         Value(Array{Array{}, Foundation::Dictionary{},
                     Foundation::Dictionary{
                         {"z key", 1}, {"a \"key\"\n", Array{"x", 2.5, Foundation::Dictionary{{"é", nullptr}}}}}})},
        {"references", Value(Array{CKReference::make(CKRecordID("folder \"1\"", CKRecordZoneID("ZNLColorFoldersZone")),
                                                     CKReferenceAction::deleteSelf),
                                   CKReference::make(CKRecordID("f2", CKRecordZoneID("zone", "owner ünï")))})},
        {"an inline asset", Value(std::make_shared<CKAsset>(std::string{}, Foundation::Data{1, 2, 3, 250}))},
    };
    // Each case is compared on its own, and SCOPED_TRACE names the one that differs.
    for (const auto& [name, value] : values) {
        SCOPED_TRACE(name);
        const CKRecord record = recordWith(value);
        EXPECT_EQ(wire::recordText(record), treeText(record));
    }
}

TEST(WireText, RecordsWithAndWithoutServerStateAndChangedKeys) {
    // Quotes, a backslash, a tab and non-ASCII text in the type, name, zone and owner test
    // escaping outside the fields too.
    CKRecord record("Type \"quoted\"", CKRecordID("名前", CKRecordZoneID("zone\\1", "owner\t2")));
    record.setObject("color", "#ffffff");
    record.setObject("order", 7);
    record.setObject("line\nkey", "x");
    // Fields set on a fresh record count as changed keys, so both writers must list them the same
    // way.
    EXPECT_EQ(wire::recordText(record), treeText(record));  // changed keys, no server state

    CKRecord none("Empty", CKRecordID("e", CKRecordZoneID("z")));
    EXPECT_EQ(wire::recordText(none), treeText(none));  // no fields at all

    // Each state leaves out a different part (tag, creation or modification date), so the writers
    // must drop or keep each part alone as the tree does.
    const std::vector<
        std::tuple<std::optional<std::string>, std::optional<Foundation::Date>, std::optional<Foundation::Date>>>
        states = {{"3fa", Foundation::Date{1700000000.125}, Foundation::Date{1700000001.0}},
                  {"tag \"\\", std::nullopt, std::nullopt},
                  {std::nullopt, Foundation::Date{0.0}, std::nullopt},
                  {std::nullopt, std::nullopt, Foundation::Date{kNaN}}};
    for (const auto& [tag, created, modified] : states) {
        // A copy, so `record` keeps its changed keys and no server state for the later cases.
        CKRecord server = record;
        server.setServerState(tag, created, modified);
        EXPECT_EQ(wire::recordText(server), treeText(server));

        // A stored state: no changed keys, and the server state of another
        // record when one is given.
        CKRecord stored = server;
        // A stored state carries no changed keys; storedRecordText must drop them itself, as this
        // copy shows.
        stored.clearChangedKeys();
        EXPECT_EQ(wire::storedRecordText(server), treeText(stored));
        // A local edit after the server's copy: storedRecordText(sent, &server) must give sent's
        // fields with server's state and no changed keys, which `acknowledged` builds by hand.
        CKRecord sent = record;
        sent.setObject("order", 8);
        CKRecord acknowledged = sent;
        acknowledged.clearChangedKeys();
        acknowledged.setServerState(tag, created, modified);
        EXPECT_EQ(wire::storedRecordText(sent, &server), treeText(acknowledged));
    }
}

TEST(WireText, AnAssetFileIsReadAsTheTreeReadsIt) {
    const std::string dir = Foundation::temporaryDirectory();
    const std::string path = dir + "/asset.bin";
    // Ten bytes including a NUL and a high byte; the explicit length keeps the NUL in the file.
    std::ofstream(path, std::ios::binary) << std::string("\x00\x01 bytes \xff", 10);
    const CKRecord record = recordWith(CKAsset::make(path));
    // The asset's file contents are read and written the same way by both writers.
    EXPECT_EQ(wire::recordText(record), treeText(record));
    std::filesystem::remove_all(dir);
}

// Where the tree cannot be written, neither is the text, with the same error:
// text that is not valid UTF-8, anywhere in a record, is refused as a value
// that cannot be sent (the tree's dump would throw from inside a request).
TEST(WireText, FailsAsTheTreeDoes) {
    // Passes only if `write` throws UnsendableError with the invalid-arguments code; if it
    // returns, the case fails, and any other exception escapes and fails the test.
    auto expectRefused = [](const char* what, auto&& write) {
        try {
            write();
            ADD_FAILURE() << what << ": written";
        } catch (const wire::UnsendableError& e) {
            EXPECT_EQ(e.code, CKErrorInvalidArguments) << what;
        }
    };
    // Each form holds invalid bytes and a mended version of the same text.
    for (const auto& form : testsupport::invalidUTF8Forms()) {
        SCOPED_TRACE(form.what);
        const std::string& bad = form.bytes;
        CKRecord badName("T", CKRecordID(bad, CKRecordZoneID("z")));
        CKRecord badKey("T", CKRecordID("n", CKRecordZoneID("z")));
        badKey.setObject("k" + bad, 1);
        const std::vector<std::pair<const char*, CKRecord>> records = {
            {"a field value", recordWith(Value(bad))},
            {"a list element", recordWith(Value(Array{"fine", bad}))},
            {"a dictionary key", recordWith(Value(Foundation::Dictionary{{bad, 1}}))},
            {"a reference", recordWith(CKReference::make(CKRecordID(bad, CKRecordZoneID("z"))))},
            {"a field name", badKey},
            {"the record name", badName},
            {"the record type", CKRecord(bad, CKRecordID("n", CKRecordZoneID("z")))},
        };
        for (const auto& entry : records) {
            // Not a structured binding: clang 14 cannot capture one in a lambda.
            const char* where = entry.first;
            const CKRecord& record = entry.second;
            // The tree, the text and the stored text must each refuse the record, so none of them
            // can write what the others refuse.
            expectRefused(where, [&] { treeText(record); });
            expectRefused(where, [&] { wire::recordText(record); });
            expectRefused(where, [&] { wire::storedRecordText(record); });
        }
        // A record ID alone is refused too, not only inside a whole record.
        expectRefused("a record ID", [&] { wire::encodeRecordID(badName.recordID()); });
        // The same text mended goes.
        EXPECT_EQ(wire::recordText(recordWith(Value(form.mended))), treeText(recordWith(Value(form.mended))));
    }

    // A value that cannot be sent wins over bad text met before it, as in the tree.
    CKRecord unsendable("T", CKRecordID("n\xff", CKRecordZoneID("z")));
    // A server change token is not a value that can go in a record; the name's invalid byte comes
    // first, yet both writers throw UnsendableError.
    unsendable.setObject("token", std::make_shared<CKServerChangeToken>("x"));
    EXPECT_THROW(treeText(unsendable), wire::UnsendableError);
    EXPECT_THROW(wire::recordText(unsendable), wire::UnsendableError);

    Value deep = 1;
    // Wraps the value in lists kMaxValueDepth + 2 times, past the deepest nesting the writer
    // accepts.
    for (std::size_t i = 0; i < wire::kMaxValueDepth + 2; ++i) deep = Array{deep};
    EXPECT_THROW(wire::recordText(recordWith(deep)), wire::UnsendableError);
    try {
        // A missing asset file fails with its own code rather than as invalid arguments.
        wire::recordText(recordWith(CKAsset::make("/nonexistent/asset")));
        ADD_FAILURE() << "a missing asset file was written";
    } catch (const wire::UnsendableError& e) {
        EXPECT_EQ(e.code, CKErrorAssetFileNotFound);
    }
}

}  // namespace
