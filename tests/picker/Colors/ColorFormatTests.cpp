/*
 * Tests how colours are turned into text: template tokens and the two hex settings, the name that
 * picks a colour conversion, loading the format list from the bundle's formats.json, and how a
 * missing, malformed or unreadable list is reported. The fixture gives each test an empty scratch
 * folder as the bundle's resource path and clears the settings the renderer reads, so a test sees
 * only what it writes itself. Tests that need the shipped list repoint the bundle at
 * VEXIL_RESOURCES, and TearDown undoes that along with everything else. `formatted`,
 * `loadColorFormat` and `currentColorFormat` are exercised through these two sources of state.
 */
#include "picker/Colors/ColorFormat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/UserDefaults.h"
#include "picker/Colors/NSColorAdditions.h"

using AppKit::NSColor;
namespace fs = std::filesystem;

namespace {

// Points the bundle at a scratch folder of its own and clears the settings
// the renderer reads; both are restored afterwards.
class ColorFormatTest : public ::testing::Test {
protected:
    // The current resource path is saved before it is changed, so TearDown can restore it even
    // when a test later repoints the bundle at the shipped resources.
    void SetUp() override {
        savedResources_ = Foundation::Bundle::main().resourcePath();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::path(::testing::TempDir()) / "colors-formats" / info->name();
        // Anything left from an earlier run of the same test is removed first; otherwise a test
        // that expects no formats.json could find one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        Foundation::Bundle::main().setResourcePath(dir_.string());
        // Clearing here, not only in TearDown, keeps settings written by code outside this fixture
        // from reaching the first test.
        clearDefaults();
    }
    void TearDown() override {
        Foundation::Bundle::main().setResourcePath(savedResources_);
        clearDefaults();
        fs::remove_all(dir_);
    }
    static void clearDefaults() {
        auto& defaults = Foundation::UserDefaults::standard();
        for (const char* key : {"hexWithHashtag", "capitalizedHex", "colorFormat"}) defaults.removeObjectForKey(key);
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any following load reads it.
    void writeFormats(const std::string& json) { std::ofstream(dir_ / "formats.json") << json; }
    // Id 99 and image "css" are never checked by these tests. The name matters, because it picks
    // the conversion. The default orange (1, 0.5, 0, 1) prints 0.5 as 127, as the expected values
    // in the tests show.
    static std::string render(const std::string& templ, const std::string& name = "Format",
                              const AppKit::NSColorRef& color = NSColor::colorWithRed(1.0, 0.5, 0.0, 1.0),
                              const std::string& colorName = "Orange") {
        return formatted(*color, ColorFormat{99, name, templ, "css"}, colorName);
    }

    fs::path dir_;
    std::string savedResources_;
};

// Carries an unknown "extra" key, which decoding must ignore, and two entries with id 3, where the
// later one must win. No entry has id 4.
const char* kList = R"json({"formats": [
    {"id": 1, "name": "CSS Hex", "format": "hex", "image": "css"},
    {"id": 2, "name": "CSS RGB", "format": "rgb(%r, %g, %b)", "image": "css", "extra": true},
    {"id": 3, "name": "First three", "format": "one", "image": "a"},
    {"id": 3, "name": "Second three", "format": "two", "image": "b"}
]})json";

}  // namespace

TEST_F(ColorFormatTest, HexFormatFollowsTheTwoSettings) {
    struct Case {
        std::optional<bool> hashtag, capitals;
        std::string text;
    };
    const std::vector<Case> cases = {
        {true, true, "#FF7F00"},
        {false, false, "ff7f00"},
        {true, false, "#ff7f00"},
        {false, true, "FF7F00"},
        {std::nullopt, std::nullopt, "ff7f00"},  // unset reads as false
    };
    auto& defaults = Foundation::UserDefaults::standard();
    for (const auto& c : cases) {
        // Each case starts from cleared settings, so the unset case really reads nothing left by
        // the case before it.
        clearDefaults();
        if (c.hashtag) defaults.set("hexWithHashtag", *c.hashtag);
        if (c.capitals) defaults.set("capitalizedHex", *c.capitals);
        EXPECT_EQ(render("hex"), c.text);
    }
}

TEST_F(ColorFormatTest, TemplateTokens) {
    // The settings ask for no "#" and capitals. This shows which tokens follow the settings and
    // which ignore them. "%h" is the hue as a fraction: 30 / 360 gives 0.083.
    auto& defaults = Foundation::UserDefaults::standard();
    defaults.set("hexWithHashtag", false);
    defaults.set("capitalizedHex", true);
    struct Case {
        std::string templ, text;
    };
    const std::vector<Case> cases = {
        {"%r %g %b", "255 127 0"},
        {"%a|%.r|%.g|%.b|%.a", "1.000|1.000|0.500|0.000|1.000"},
        {"%hue %h", "30 0.083"},  // longer token first
        {"%saturation %lightness %s %[b]", "100% 50% 1.000 1.000"},
        {"%saturations", "100%s"},          // an inserted "%" never starts a token
        {"hex argb", "#ff7f00 #ffff7f00"},  // lower case with "#" whatever the settings
        {"Hex", "Hex"},                     // not the special format, not a token
        {" hex", " #ff7f00"},
        {"color_name", "Orange"},
        {"100% %x %", "100% %x %"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.templ), c.text) << c.templ;
}

// A name made of format words goes in exactly as written, in every shipped
// format: whatever else the format prints does not change with the name.
TEST_F(ColorFormatTest, NamesAreKeptExactlyInEveryFormat) {
    Foundation::Bundle::main().setResourcePath(std::getenv("VEXIL_RESOURCES"));
    const auto list = Formats::decode([] {
        std::ifstream in(*Foundation::Bundle::main().pathForResource("formats", "json"), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return Foundation::Data(text.begin(), text.end());
    }());
    ASSERT_TRUE(list.formats);
    // Components 0x1a, 0x2b, 0x3c give the hex output #1a2b3c checked at the end.
    const auto color = NSColor::colorWithRed(0x1a / 255.0, 0x2b / 255.0, 0x3c / 255.0, 1);
    const std::string names[] = {"hexagon blue", "argb",   "color_name", "%r %g %b", "a */ b",  "hex",
                                 "%saturation",  "%[b]%a", "%%hue",      "",         "\\1 $1 &"};
    bool sawName = false;
    for (const auto& format : *list.formats) {
        // "Plain" marks where the name lands. Every other name, many of them made of tokens, must
        // land in that same spot, and the rest of the output must stay as it is.
        const std::string plain = formatted(*color, format, "Plain");
        const std::size_t at = plain.find("Plain");
        sawName = sawName || at != std::string::npos;
        for (const auto& name : names) {
            std::string expected = plain;
            // 5 is the length of "Plain".
            if (at != std::string::npos) expected.replace(at, 5, name);
            EXPECT_EQ(formatted(*color, format, name), expected) << format.name << " / " << name;
        }
    }
    // At least one shipped format must print the name; otherwise the loop above would compare
    // outputs that never contain one.
    EXPECT_TRUE(sawName);
    const ColorFormat withName{6, "CSS Hex with Name", "hex /* color_name */", "css"};
    EXPECT_EQ(formatted(*color, withName, "hexagon blue"), "#1a2b3c /* hexagon blue */");
}

TEST_F(ColorFormatTest, CssHslPrintsTheHslSaturation) {
    Foundation::Bundle::main().setResourcePath(std::getenv("VEXIL_RESOURCES"));
    struct Case {
        std::string hex, hsl, hsla;
    };
    // Ids 4 and 5 of the shipped list print HSL and HSLA. For #368135, the largest component is
    // 129/255 ≈ 0.506 and the smallest is 53/255 ≈ 0.208. Lightness is their mean, 0.357, shown as
    // 36%. The spread 0.298 divided by (1 − |2·0.357 − 1|) gives 0.417, shown as 42%. The alpha
    // byte 0x80 gives 128/255 = 0.502.
    const std::vector<Case> cases = {
        {"#368135", "hsl(119, 42%, 36%)", "hsla(119, 42%, 36%, 1.000)"},  // HSB saturation would be 59%
        {"#ff8000", "hsl(30, 100%, 50%)", "hsla(30, 100%, 50%, 1.000)"},
        {"#808080", "hsl(0, 0%, 50%)", "hsla(0, 0%, 50%, 1.000)"},
        {"#e0f0ff80", "hsl(209, 100%, 94%)", "hsla(209, 100%, 94%, 0.502)"},
    };
    for (const auto& c : cases) {
        auto color = colorWithHex(c.hex);
        ASSERT_TRUE(color) << c.hex;
        EXPECT_EQ(formatted(*color, *loadColorFormat(4), ""), c.hsl) << c.hex;
        EXPECT_EQ(formatted(*color, *loadColorFormat(5), ""), c.hsla) << c.hex;
    }
}

TEST_F(ColorFormatTest, NamePicksTheConversion) {
    // Without colour management the conversion shows on colours that are not
    // RGB: their raw components read as grey (2) or as black (5), their RGB
    // conversion as what they are.
    const auto cmykWhite = NSColor::colorWithDeviceCyan(0, 0, 0, 0, 1);
    // A CMYK white is (0, 0, 0, 0). A conversion to RGB shows 255 255 255, while raw components
    // show 0 0 0.
    EXPECT_EQ(render("%r %g %b", "Swift device", cmykWhite), "255 255 255");
    EXPECT_EQ(render("%r %g %b", "Swift calibrated", cmykWhite), "255 255 255");
    EXPECT_EQ(render("%r %g %b", "Swift Device", cmykWhite), "0 0 0");  // case-sensitive
    EXPECT_EQ(render("%r %g %b", "Swift", cmykWhite), "0 0 0");
    // "hex" and "argb" always print the colour as given.
    EXPECT_EQ(render("hex argb", "Swift device", cmykWhite), "#000000 #ff000000");

    const auto grey = NSColor::colorWithCalibratedWhite(0.5, 1);
    EXPECT_EQ(render("%r %[b]", "NSColor device", grey), "127 0.500");
    EXPECT_EQ(render("%r %[b]", "NSColor Device", grey), "127 0.000");  // no HSB for two components
}

TEST_F(ColorFormatTest, LoadColorFormatFromTheList) {
    writeFormats(kList);
    // `ColorFormat` equality covers id, name, template and image. The extra key in entry 2 does
    // not stop it from loading.
    EXPECT_EQ(loadColorFormat(1), (ColorFormat{1, "CSS Hex", "hex", "css"}));
    EXPECT_EQ(loadColorFormat(2), (ColorFormat{2, "CSS RGB", "rgb(%r, %g, %b)", "css"}));
    EXPECT_EQ(loadColorFormat(3), (ColorFormat{3, "Second three", "two", "b"}));  // later wins
    EXPECT_EQ(loadColorFormat(4), std::nullopt);

    Foundation::UserDefaults::standard().set("colorFormat", 2);
    EXPECT_EQ(currentColorFormat().id, 2);
    Foundation::UserDefaults::standard().set("colorFormat", 42);
    // An id that is not in the list falls back to the built-in format, the same as no setting at
    // all.
    EXPECT_EQ(currentColorFormat(), ColorFormat::builtIn());
    Foundation::UserDefaults::standard().removeObjectForKey("colorFormat");
    EXPECT_EQ(currentColorFormat(), ColorFormat::builtIn());  // 0 is not in the list
}

TEST_F(ColorFormatTest, MissingListGivesNothingAndTheBuiltIn) {
    EXPECT_EQ(loadColorFormat(1), std::nullopt);
    Foundation::UserDefaults::standard().set("colorFormat", 1);
    // With no list file, the built-in format is returned whatever id is set. It has id 0.
    EXPECT_EQ(currentColorFormat(), (ColorFormat{0, "CSS Hex", "hex", "css"}));

    // An empty object, a null list and an empty list all mean no formats, not an error.
    for (const char* json : {"{}", R"({"formats": null})", R"({"formats": []})"}) {
        writeFormats(json);
        EXPECT_EQ(loadColorFormat(1), std::nullopt) << json;
    }
}

TEST_F(ColorFormatTest, MalformedListIsHandedToTheCaller) {
    const std::vector<std::string> broken = {
        "",
        "{\"formats\": [",
        "[]",
        R"({"formats": {}})",
        R"({"formats": [1]})",
        R"({"formats": [{"id": 1, "name": "a", "format": "hex"}]})",
        R"({"formats": [{"id": "1", "name": "a", "format": "hex", "image": "css"}]})",
        R"({"formats": [{"id": 1.5, "name": "a", "format": "hex", "image": "css"}]})",
        R"({"formats": [{"id": 1, "name": null, "format": "hex", "image": "css"}]})",
        R"({"formats": [{"ID": 1, "name": "a", "format": "hex", "image": "css"}]})",
        // One bad entry spoils the whole list, even when the wanted one is fine.
        R"({"formats": [{"id": 1, "name": "a", "format": "hex", "image": "css"}, {"id": 2}]})",
    };
    // The setting points at id 1, so `currentColorFormat` really tries the broken list. It must
    // fall back to the built-in format, while `loadColorFormat` passes the error up.
    Foundation::UserDefaults::standard().set("colorFormat", 1);
    for (const auto& json : broken) {
        writeFormats(json);
        // A missing key, an id given as a string or a fraction, a null name and a key in the wrong
        // case are each rejected. The test pins the error's domain and code.
        try {
            loadColorFormat(1);
            ADD_FAILURE() << "no error for " << json;
        } catch (const FormatListDecodingError& e) {
            EXPECT_EQ(e.error().domain, "NSCocoaErrorDomain");
            EXPECT_EQ(e.error().code, 4864);
        }
        EXPECT_EQ(currentColorFormat(), ColorFormat::builtIn()) << json;
    }
}

TEST_F(ColorFormatTest, UnreadableListIsAReadError) {
    // A folder with the file's name exists but cannot be read as a file. That gives a read error,
    // a different type from a decoding error.
    fs::create_directory(dir_ / "formats.json");
    EXPECT_THROW(loadColorFormat(1), FormatListReadError);
    EXPECT_EQ(currentColorFormat(), ColorFormat::builtIn());
}

TEST_F(ColorFormatTest, EncodeWritesKeysInOrder) {
    // An empty list leaves out the "formats" key. A filled one writes id, name, format and image
    // in that order and decodes back to the same formats.
    EXPECT_EQ(Formats{}.encode(), "{}");
    Formats list{std::vector<ColorFormat>{{7, "N", "F", "I"}}};
    EXPECT_EQ(list.encode(), R"({"formats":[{"id":7,"name":"N","format":"F","image":"I"}]})");
    const std::string text = list.encode();
    EXPECT_EQ(Formats::decode(Foundation::Data(text.begin(), text.end())).formats, list.formats);
}

// The list the application ships: id 1 is the hex format, ids are distinct
// (they are menu tags), every image is in the bundle and every template
// leaves no token behind.
TEST_F(ColorFormatTest, ShippedList) {
    const char* resources = std::getenv("VEXIL_RESOURCES");
    ASSERT_NE(resources, nullptr);
    Foundation::Bundle::main().setResourcePath(resources);
    const auto path = Foundation::Bundle::main().pathForResource("formats", "json");
    ASSERT_TRUE(path);
    std::ifstream in(*path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto list = Formats::decode(Foundation::Data(text.begin(), text.end()));
    ASSERT_TRUE(list.formats && !list.formats->empty());

    EXPECT_EQ(loadColorFormat(1)->format, "hex");
    std::set<std::int64_t> ids;
    // Matches "%" followed by a lower-case letter, a dot or "[", which is how the tokens above
    // begin. A bare "%" before a space or at the end does not match.
    const std::regex leftover("%[a-z.\\[]");
    for (const auto& format : *list.formats) {
        // `insert` reports false in `.second` for an id already seen.
        EXPECT_TRUE(ids.insert(format.id).second) << "duplicate id " << format.id;
        EXPECT_TRUE(fs::is_regular_file(fs::path(resources) / (format.image + ".png"))) << format.image;
        const std::string out = formatted(*NSColor::colorWithRed(1, 0.5, 0, 1), format, "Orange");
        EXPECT_FALSE(std::regex_search(out, leftover)) << format.name << ": " << out;
    }
}
