// The alert, pasteboard, host and colour-list stand-ins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/AppKit/NSAlert.h"
#include "Platform/AppKit/NSColorList.h"
#include "Platform/AppKit/NSHost.h"
#include "Platform/AppKit/NSPasteboard.h"
#include "Platform/Foundation/Directories.h"
#include "support/InvalidUTF8.h"

namespace {

using namespace AppKit;
using ::testing::ElementsAre;

// The script's one queued answer goes to the first alert run, and the second alert, finding no
// answer left, returns the first button; the script also records every alert shown, in order, with
// its style, buttons and message.
TEST(NSAlertTest, ScriptRecordsAlertsAndAnswersInOrder) {
    AlertScript script;
    script.answer(NSAlertSecondButtonReturn);
    NSAlert a;
    a.messageText = "Store failed";
    a.addButtonWithTitle("Ok");
    a.addButtonWithTitle("Cancel");
    EXPECT_EQ(a.runModal(), NSAlertSecondButtonReturn);
    NSAlert b;
    b.alertStyle = NSAlertStyle::critical;
    b.messageText = "Again";
    EXPECT_EQ(b.runModal(), NSAlertFirstButtonReturn);
    ASSERT_EQ(script.shown().size(), 2u);
    // The first alert never set a style, so this checks that an unset style is recorded as
    // warning.
    EXPECT_EQ(script.shown()[0].style, NSAlertStyle::warning);
    EXPECT_THAT(script.shown()[0].buttons, ElementsAre("Ok", "Cancel"));
    // Alert b added no buttons of its own, yet it is recorded with a single button titled "OK",
    // spelled differently from the "Ok" that alert a added.
    EXPECT_THAT(script.shown()[1].buttons, ElementsAre("OK"));
    EXPECT_THAT(script.messages(), ElementsAre("Store failed", "Again"));
}

// No AlertScript is made here, so runModal prints the style, message and buttons to standard error
// and answers with the first button.
TEST(NSAlertTest, HeadlessRunPrintsTheAlertAndTakesTheFirstButton) {
    NSAlert a;
    a.messageText = "Headless message";
    a.addButtonWithTitle("Ok");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(a.runModal(), NSAlertFirstButtonReturn);
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("[alert warning] Headless message"), std::string::npos);
    EXPECT_NE(printed.find("[Ok]"), std::string::npos);
}

// A pasteboard name always maps to one shared object, and that object is not the general
// pasteboard.
TEST(NSPasteboardTest, DeclaringTypesClearsAndCountsChanges) {
    auto pb = NSPasteboard::pasteboardWithName("test-board");
    EXPECT_EQ(pb, NSPasteboard::pasteboardWithName("test-board"));
    EXPECT_NE(pb, NSPasteboard::generalPasteboard());
    // Counts are checked relative to start, because a named board is shared and may already carry
    // earlier changes.
    long start = pb->changeCount();
    // Before any types are declared, any string can be set. declareTypes then clears the board and
    // returns the new count, start + 1, which is why "before" is gone on the next line.
    EXPECT_TRUE(pb->setString("before", NSPasteboardTypeString));
    EXPECT_EQ(pb->declareTypes({NSPasteboardTypeString}), start + 1);
    EXPECT_EQ(pb->stringForType(NSPasteboardTypeString), std::nullopt);
    EXPECT_TRUE(pb->setString("#ff0000", NSPasteboardTypeString));
    // After a declaration, only the declared types can be written, so an undeclared type is
    // refused.
    EXPECT_FALSE(pb->setString("x", "com.example.other"));  // not declared
    EXPECT_EQ(pb->stringForType(NSPasteboardTypeString), "#ff0000");
    EXPECT_THAT(pb->types(), ElementsAre(NSPasteboardTypeString));
    // clearContents raises the count to start + 2 and lifts the declared-type limit. The write
    // that follows leaves the count unchanged, which shows that setString alone never counts as a
    // change.
    EXPECT_EQ(pb->clearContents(), start + 2);
    EXPECT_TRUE(pb->setString("any", "com.example.other"));
    EXPECT_EQ(pb->changeCount(), start + 2);
}

// The override has three states: an empty name, no name at all, and a reset back to the machine's
// own name, which is read first so the reset can be checked against it.
TEST(NSHostTest, LocalizedNameCanBeSetEmptyOrAbsentAndReset) {
    auto machine = NSHost::currentHost()->localizedName();
    NSHost::setLocalizedName("");
    EXPECT_EQ(NSHost::currentHost()->localizedName(), "");
    NSHost::setLocalizedName(std::nullopt);
    EXPECT_EQ(NSHost::currentHost()->localizedName(), std::nullopt);
    NSHost::resetLocalizedName();
    EXPECT_EQ(NSHost::currentHost()->localizedName(), machine);
}

// Setting a colour under a key that already exists replaces the colour but keeps the key's first
// position, so the keys stay in their first insertion order.
TEST(NSColorListTest, RepeatedKeyReplacesTheColourInPlace) {
    NSColorList list;
    list.setColor(NSColor::colorWithRed(1, 0, 0, 1), "Red");
    list.setColor(NSColor::colorWithRed(0, 1, 0, 1), "Green");
    list.setColor(NSColor::colorWithRed(0.5, 0, 0, 1), "Red");
    EXPECT_THAT(list.allKeys(), ElementsAre("Red", "Green"));
    EXPECT_EQ(*list.colorWithKey("Red"), *NSColor::colorWithRed(0.5, 0, 0, 1));
    // A key that is not in the list yields nullptr.
    EXPECT_EQ(list.colorWithKey("Blue"), nullptr);
}

// The round trip covers every colour space the list supports, including a pattern. The keys hold a
// tab, a backslash, a newline, or nothing at all, and each must come back through a format that
// separates fields with tabs and newlines.
TEST(NSColorListTest, FileReadsBackTheSameListInEveryColourSpace) {
    std::string dir = Foundation::temporaryDirectory();
    NSColorList list(std::string("Tab\there"));
    // The value 1/3 has no short decimal form, so comparing it after reading back tests how many
    // digits the writer keeps.
    list.setColor(NSColor::colorWithRed(0.1, 0.2, 1.0 / 3.0, 0.5), "plain");
    list.setColor(NSColor::colorWithCalibratedRed(1, 0.5, 0, 1), "with\ttab and \\ back\nslash");
    list.setColor(NSColor::colorWithDeviceRed(0, 0, 0, 0), "");
    list.setColor(NSColor::colorWithCalibratedWhite(0.2, 1), "grey");
    list.setColor(NSColor::colorWithDeviceWhite(0.7, 0.25), "device grey");
    list.setColor(NSColor::colorWithDeviceCyan(0.1, 0.2, 0.3, 0.4, 1), "cmyk");
    list.setColor(NSColor::colorWithPatternImageNamed("stripes"), "pattern");
    std::string path = dir + "/palette.clr";
    Foundation::Error error;
    ASSERT_TRUE(list.writeToFile(path, &error)) << error.description;
    auto back = NSColorList::listWithContentsOfFile(path, &error);
    ASSERT_TRUE(back) << error.description;
    EXPECT_EQ(back->name(), list.name());
    EXPECT_EQ(back->allKeys(), list.allKeys());
    for (auto& key : list.allKeys()) EXPECT_EQ(*back->colorWithKey(key), *list.colorWithKey(key)) << key;
    // A list made without a name also parses back without one, as nullopt rather than an empty
    // string.
    EXPECT_EQ(NSColorList::parse(NSColorList().serialized())->name(), std::nullopt);
    std::filesystem::remove_all(dir);
}

// A list read from a file names its colours in valid UTF-8, whatever the file held.
TEST(NSColorListTest, NamesReadFromAFileAreMadeValidUTF8) {
    // For each invalid UTF-8 form, both the list name and a colour key carry the bad bytes, and
    // both must come back with form.mended in their place.
    for (const auto& form : testsupport::invalidUTF8Forms()) {
        SCOPED_TRACE(form.what);
        // The text layout is a header line, a name line of the form "name, tab, text", and colour
        // lines of the form "space, tab, space-separated components, tab, key".
        auto list = NSColorList::parse("VexilColorList 1\nname\tList " + form.bytes + "\nsRGB\t1 0 0 1\tred " +
                                       form.bytes + "\n");
        ASSERT_TRUE(list);
        EXPECT_EQ(list->name(), "List " + form.mended);
        EXPECT_THAT(list->allKeys(), ElementsAre("red " + form.mended));
        EXPECT_EQ(*list->colorWithKey("red " + form.mended), *NSColor::colorWithRed(1, 0, 0, 1));
    }
}

// Files from elsewhere: our earlier text format, and an XML archive as other
// writers make it (alpha left out when 1, a string object, no sRGB marker).
TEST(NSColorListTest, ReadsEarlierTextAndForeignArchives) {
    // In the earlier text format, an escaped \t in a key is read as a real tab, and a deviceWhite
    // line takes two components, white and alpha.
    auto text = NSColorList::parse("VexilColorList 1\nname\tOld\nsRGB\t1 0.5 0 1\tor\\tange\ndeviceWhite\t0.5 1\tg\n");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->name(), "Old");
    EXPECT_THAT(text->allKeys(), ElementsAre("or\tange", "g"));
    EXPECT_EQ(*text->colorWithKey("or\tange"), *NSColor::colorWithRed(1, 0.5, 0, 1));

    // Each reference in a keyed archive is a dict holding a CF$UID integer that indexes into
    // $objects, and ref builds one such dict.
    const std::string uid = "<dict><key>CF$UID</key><integer>";
    auto ref = [&](int n) { return uid + std::to_string(n) + "</integer></dict>"; };
    // Object 1 is the list, with its name at 2, its keys array at 3 and its colours array at 5.
    // The keys array points at object 4, "k", twice, so the two colours at 7 and 8 share one key.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>$archiver</key><string>NSKeyedArchiver</string><key>$version</key><integer>100000</integer>"
        "<key>$top</key><dict><key>root</key>" +
        ref(1) +
        "</dict><key>$objects</key><array>"
        "<string>$null</string>"
        "<dict><key>$class</key>" +
        ref(9) + "<key>NSName</key>" + ref(2) + "<key>NSKeys</key>" + ref(3) + "<key>NSColors</key>" + ref(5) +
        "</dict>"
        "<dict><key>$class</key>" +
        ref(10) +
        "<key>NS.string</key><string>Brand</string></dict>"
        "<dict><key>$class</key>" +
        ref(6) + "<key>NS.objects</key><array>" + ref(4) + ref(4) +
        "</array></dict>"
        "<string>k</string>"
        "<dict><key>$class</key>" +
        ref(6) + "<key>NS.objects</key><array>" + ref(7) + ref(8) +
        "</array></dict>"
        "<dict><key>$classname</key><string>NSArray</string><key>$classes</key><array><string>NSArray</string>"
        "<string>NSObject</string></array></dict>"
        "<dict><key>$class</key>" +
        ref(11) +
        "<key>NSColorSpace</key><integer>1</integer>"
        "<key>NSRGB</key><data>MC4yNSAwLjUgMQA=</data></dict>"
        "<dict><key>$class</key>" +
        ref(11) +
        "<key>NSColorSpace</key><integer>5</integer>"
        "<key>NSCYMK</key><data>MC4xIDAuMiAwLjMgMC40</data></dict>"
        "<dict><key>$classname</key><string>NSColorList</string></dict>"
        "<dict><key>$classname</key><string>NSString</string></dict>"
        "<dict><key>$classname</key><string>NSColor</string></dict>"
        "</array></dict></plist>";
    // Two colours under one key: refused, a list holds one colour per key.
    EXPECT_EQ(NSColorList::parse(xml), nullptr);
    // The second key reference is changed to index 12, and a string "l" is appended at the end of
    // $objects, which places it at index 12.
    std::string distinct = xml;
    distinct.replace(distinct.find(ref(4) + ref(4)), 2 * ref(4).size(), ref(4) + ref(12));
    distinct.replace(distinct.rfind("</array></dict></plist>"), 0, "<string>l</string>");
    // The name is read through the NS.string wrapper at index 2, not from a bare string.
    auto foreign = NSColorList::parse(distinct);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->name(), "Brand");
    EXPECT_THAT(foreign->allKeys(), ElementsAre("k", "l"));
    EXPECT_EQ(*foreign->colorWithKey("k"), *NSColor::colorWithCalibratedRed(0.25, 0.5, 1, 1));
    EXPECT_EQ(*foreign->colorWithKey("l"), *NSColor::colorWithDeviceCyan(0.1, 0.2, 0.3, 0.4, 1));

    // Every cut of one of our own files is refused, never half read.
    NSColorList list(std::string("Cut"));
    list.setColor(NSColor::colorWithRed(0.1, 0.2, 0.3, 1), "a");
    const std::string bytes = list.serialized();
    ASSERT_TRUE(NSColorList::parse(bytes));
    // Prefixes are taken every 7 bytes, from the empty string up to just short of the full length,
    // and every one must be refused.
    for (std::size_t n = 0; n < bytes.size(); n += 7) EXPECT_EQ(NSColorList::parse(bytes.substr(0, n)), nullptr) << n;
}

// Writing into a directory that does not exist fails with a Cocoa-domain error and leaves no
// directories behind.
TEST(NSColorListTest, UnwritableOrMalformedFilesAreErrors) {
    std::string dir = Foundation::temporaryDirectory();
    NSColorList list;
    Foundation::Error error;
    EXPECT_FALSE(list.writeToFile(dir + "/missing/dir/list.clr", &error));
    EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
    EXPECT_EQ(error.code, 4);
    EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
    // The bad inputs are, in order: empty, a binary plist header alone, a plist holding no list, a
    // header with version 2, too few components, an unknown space name, a non-numeric component,
    // and a repeated key.
    for (std::string bad :
         {"", "bplist00", "<plist><dict/></plist>", "VexilColorList 2\nname\n",
          "VexilColorList 1\nname\nsRGB\t1 0\tshort\n", "VexilColorList 1\nname\nnoSpace\t1 0 0 1\tk\n",
          "VexilColorList 1\nname\nsRGB\t1 0 0 x\tk\n",
          "VexilColorList 1\nname\nsRGB\t1 0 0 1\tk\nsRGB\t1 0 0 1\tk\n"}) {
        // The temporary stream is flushed and closed at the end of this statement, so the read
        // below sees the whole content.
        std::ofstream(dir + "/bad.clr", std::ios::binary) << bad;
        EXPECT_EQ(NSColorList::listWithContentsOfFile(dir + "/bad.clr", &error), nullptr) << bad;
    }
    // A path with no file behind it also gives nullptr.
    EXPECT_EQ(NSColorList::listWithContentsOfFile(dir + "/none.clr", &error), nullptr);
    std::filesystem::remove_all(dir);
}

}  // namespace
