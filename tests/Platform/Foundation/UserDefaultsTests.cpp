/*
 * Tests UserDefaults end to end. They cover how typed getters coerce stored values, how registered
 * values fall back, and persistence to a property-list file with reopening. They also cover
 * recovery from a damaged file, refusal of values a property list cannot hold, observers, and
 * changes held for the next write. The fixture points VEXIL_HOME at a fresh temporary directory
 * and calls resetStandard before and after each test. A later UserDefaults::standard() then builds
 * a new instance that reads the file again. That makes resetStandard the way these tests simulate
 * a reopen.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Platform/Foundation/Diagnostics.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Foundation/UserDefaults.h"

using namespace Foundation;
namespace fs = std::filesystem;

namespace {

// Each test gets a home of its own: tests of one binary may run in parallel.
class Defaults : public testing::Test {
protected:
    void SetUp() override {
        // getenv can return null; an absent variable is kept as an empty string and put back as
        // such in TearDown.
        savedHome_ = std::getenv("VEXIL_HOME") ? std::getenv("VEXIL_HOME") : "";
        home_ = temporaryDirectory();
        setenv("VEXIL_HOME", home_.c_str(), 1);
        // Without this reset, standard() could hand back an instance built under another test's
        // home.
        UserDefaults::resetStandard();
    }
    void TearDown() override {
        // Dropped before the variable is restored, so the next standard() call starts fresh
        // instead of reusing this test's instance.
        UserDefaults::resetStandard();
        setenv("VEXIL_HOME", savedHome_.c_str(), 1);
    }
    // The file the standard instance is expected to write; PersistsAcrossReopen checks it against
    // defaults.path().
    std::string plistPath() const { return preferencesDirectory() + "/com.tarnwick.vexil.plist"; }
    // Sorted names of every entry in the plist's directory, so a test can require that no
    // temporary or extra copy was left beside the file.
    std::vector<std::string> filesBesidePlist() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::path(plistPath()).parent_path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string home_, savedHome_;
};

// One table row: the stored value and what each typed getter must return for it; asString as
// nullopt means stringForKey yields nothing.
struct Coercion {
    const char* name;
    Value stored;
    bool asBool;
    std::int64_t asInteger;
    double asDouble;
    std::optional<std::string> asString;
};

class DefaultsCoercion : public Defaults, public testing::WithParamInterface<Coercion> {};

// Each row is stored under the same key and read back through every getter; the data, array and
// dictionary getters answer only for their own kind.
TEST_P(DefaultsCoercion, TypedGetters) {
    const Coercion& c = GetParam();
    auto& defaults = UserDefaults::standard();
    defaults.set("key", c.stored);
    EXPECT_EQ(defaults.boolForKey("key"), c.asBool);
    EXPECT_EQ(defaults.integerForKey("key"), c.asInteger);
    EXPECT_DOUBLE_EQ(defaults.doubleForKey("key"), c.asDouble);
    EXPECT_EQ(defaults.stringForKey("key"), c.asString);
    EXPECT_EQ(defaults.dataForKey("key").has_value(), c.stored.isData());
    EXPECT_EQ(defaults.arrayForKey("key").has_value(), c.stored.isArray());
    EXPECT_EQ(defaults.dictionaryForKey("key").has_value(), c.stored.isDictionary());
}

// Worked rows: "  -7xyz" reads as integer -7 (leading spaces skipped, parsing stops at x);
// "99999999999999999999" clamps to the int64 maximum yet reads as double 1e20; doubles truncate
// toward zero, so -2.5 gives -2; "YES" and "true" are true as booleans but 0 as integers. The last
// argument names each case after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, DefaultsCoercion,
    testing::Values(Coercion{"absent", Value(), false, 0, 0.0, std::nullopt}, Coercion{"true", true, true, 1, 1.0, "1"},
                    Coercion{"false", false, false, 0, 0.0, "0"}, Coercion{"int12", 12, true, 12, 12.0, "12"},
                    Coercion{"int0", 0, false, 0, 0.0, "0"}, Coercion{"intNegative", -40, true, -40, -40.0, "-40"},
                    Coercion{"double", 3.75, true, 3, 3.75, "3.75"},
                    Coercion{"doubleNegative", -2.5, true, -2, -2.5, "-2.5"},
                    Coercion{"doubleTenth", 0.1, true, 0, 0.1, "0.1"}, Coercion{"text12", "12", true, 12, 12.0, "12"},
                    Coercion{"textYES", "YES", true, 0, 0.0, "YES"}, Coercion{"textTrue", "true", true, 0, 0.0, "true"},
                    Coercion{"textNo", "no", false, 0, 0.0, "no"}, Coercion{"textZero", "0", false, 0, 0.0, "0"},
                    Coercion{"textSignedPrefix", "  -7xyz", true, -7, -7.0, "  -7xyz"},
                    Coercion{"textDecimal", "3.5", true, 3, 3.5, "3.5"},
                    Coercion{"textHuge", "99999999999999999999", true, 9223372036854775807, 1e20,
                             "99999999999999999999"},
                    Coercion{"data", Data{1}, false, 0, 0.0, std::nullopt},
                    Coercion{"array", Array{1}, false, 0, 0.0, std::nullopt},
                    Coercion{"dictionary", Dictionary{{"a", 1}}, false, 0, 0.0, std::nullopt},
                    Coercion{"date", Date{1700000000}, false, 0, 0.0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// registerDefaults answers only while the stored domain lacks the key: setting count hides the 1,
// and removing it shows the 1 again.
TEST_F(Defaults, RegistrationAnswersWhenTheStandardDomainHasNothing) {
    auto& defaults = UserDefaults::standard();
    defaults.registerDefaults({{"count", 1}, {"name", "x"}});
    EXPECT_EQ(defaults.integerForKey("count"), 1);
    defaults.set("count", 2);
    EXPECT_EQ(defaults.objectForKey("count"), Value(2));
    defaults.removeObjectForKey("count");
    EXPECT_EQ(defaults.objectForKey("count"), Value(1));
    defaults.set("other", true);
    // Only "other" is there: count was removed, and registered values never enter the persistent
    // domain.
    EXPECT_EQ(defaults.persistentDomain(), (Dictionary{{"other", true}}));
    EXPECT_TRUE(defaults.objectForKey("missing").isNull());
}

TEST_F(Defaults, PersistsAcrossReopen) {
    // Keys are given out of alphabetical order; comparing keys() after the reopen checks their
    // order as well as the contents.
    Dictionary stored{{"zeta", 1},
                      {"alpha", "text"},
                      {"list", Array{1.5, false}},
                      {"blob", Data{9, 8}},
                      {"when", Date{1700000000.5}},
                      {"nested", Dictionary{{"b", 2}, {"a", 1}}}};
    {
        auto& defaults = UserDefaults::standard();
        for (const auto& [key, value] : stored) defaults.set(key, value);
        defaults.set("gone", 5);
        // A key set and then removed must not come back after the reopen.
        defaults.removeObjectForKey("gone");
        EXPECT_EQ(defaults.path(), plistPath());
    }
    UserDefaults::resetStandard();
    auto& reopened = UserDefaults::standard();
    EXPECT_EQ(reopened.persistentDomain(), stored);
    EXPECT_EQ(reopened.persistentDomain().keys(), stored.keys());
    EXPECT_EQ(filesBesidePlist(), std::vector<std::string>{"com.tarnwick.vexil.plist"});  // no temporary left

    // The file is parsed with valueFromPropertyList directly, so the format on disk is checked
    // without going through UserDefaults.
    std::ifstream in(plistPath(), std::ios::binary);
    Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto onDisk = valueFromPropertyList(bytes);
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk, Value(stored));
}

TEST_F(Defaults, CorruptFileIsMovedAsideAndTheProgramGoesOn) {
    // Two failures: text that does not parse, and a valid property list whose root is an array
    // rather than a dictionary.
    for (const char* content : {"not a property list", "<plist><array></array></plist>"}) {
        UserDefaults::resetStandard();
        fs::remove_all(fs::path(plistPath()).parent_path());
        std::ofstream(plistPath()) << content;
        // Created before standard() so the single log line written while loading is caught; it
        // must mention "corrupt" and the damaged file's name.
        DiagnosticsCapture capture;
        auto& defaults = UserDefaults::standard();
        ASSERT_EQ(capture.systemLogLines().size(), 1u);
        std::string message = capture.systemLogLines()[0];
        EXPECT_TRUE(defaults.persistentDomain().empty());
        EXPECT_NE(message.find("corrupt"), std::string::npos) << message;
        auto names = filesBesidePlist();
        ASSERT_EQ(names.size(), 1u);
        // rfind with position 0 is a prefix test: the one remaining file starts with the plist
        // name and ".damaged-".
        EXPECT_EQ(names[0].rfind("com.tarnwick.vexil.plist.damaged-", 0), 0u) << names[0];
        EXPECT_NE(message.find(names[0]), std::string::npos) << message;

        // The reopen shows that writes after the damage persist to a new file.
        defaults.set("after", 1);  // and the defaults work on
        UserDefaults::resetStandard();
        EXPECT_EQ(UserDefaults::standard().integerForKey("after"), 1);
    }
}

TEST_F(Defaults, ValuesAPropertyListCannotHoldAreRefused) {
    struct Thing : Object {
        std::string className() const override { return "Thing"; }
    };
    auto& defaults = UserDefaults::standard();
    DiagnosticsCapture capture;
    // Both the array holding a null and the custom Object each log one line and store nothing; the
    // first message names the key.
    defaults.set("nulls", Array{Value()});
    defaults.set("object", std::make_shared<Thing>());
    ASSERT_EQ(capture.systemLogLines().size(), 2u);
    std::string message = capture.systemLogLines()[0];
    EXPECT_TRUE(defaults.objectForKey("nulls").isNull());
    EXPECT_TRUE(defaults.objectForKey("object").isNull());
    EXPECT_NE(message.find("nulls"), std::string::npos);
}

TEST_F(Defaults, ObserversSeeInitialAndNewValues) {
    auto& defaults = UserDefaults::standard();
    defaults.registerDefaults({{"size", 1}});
    std::vector<std::pair<Value, Value>> seen;
    // The trailing true asks for an immediate call with the current value as both old and new,
    // hence {1, 1}. Then set 2 gives {1, 2}, the repeat gives nothing, removal falls back to the
    // registered 1 giving {2, 1}, and registering 3 while unset gives {1, 3}. The set to 4 after
    // removeObserver is not seen.
    auto id = defaults.addObserver(
        "size",
        [&](const Value& oldValue, const Value& newValue) {
            seen.emplace_back(oldValue, newValue);
            defaults.set("echo", newValue.isNull() ? Value(0) : newValue);  // the lock is not held
        },
        true);
    defaults.set("size", 2);
    defaults.set("size", 2);  // unchanged: no call
    defaults.set("unrelated", 1);
    defaults.removeObjectForKey("size");
    defaults.registerDefaults({{"size", 3}});
    defaults.removeObserver(id);
    defaults.set("size", 4);
    std::vector<std::pair<Value, Value>> expected{{1, 1}, {1, 2}, {2, 1}, {1, 3}};
    EXPECT_EQ(seen, expected);
    // echo holds the last new value passed to the callback, 3.
    EXPECT_EQ(defaults.integerForKey("echo"), 3);

    std::vector<std::pair<Value, Value>> quiet;
    // Without the third argument there is no initial call; the first change is reported as coming
    // from null.
    defaults.addObserver("fresh", [&](const Value& o, const Value& n) { quiet.emplace_back(o, n); });
    defaults.set("fresh", "x");
    EXPECT_EQ(quiet, (std::vector<std::pair<Value, Value>>{{Value(), "x"}}));
}

// Read and observed at once, in the file only with the next write.
TEST_F(Defaults, AChangeForTheNextWriteReachesTheFileWithIt) {
    const std::string path = temporaryDirectory() + "/later.plist";
    UserDefaults defaults(path);
    defaults.set("kept", 1);
    std::vector<std::pair<Value, Value>> seen;
    defaults.addObserver("token", [&](const Value& o, const Value& n) { seen.emplace_back(o, n); });
    // Readable and observed at once, but an instance opened fresh on the same path does not see it
    // yet.
    defaults.setWithNextWrite("token", Data{1, 2});
    EXPECT_EQ(defaults.dataForKey("token"), (Data{1, 2}));
    EXPECT_EQ(seen, (std::vector<std::pair<Value, Value>>{{Value(), Data{1, 2}}}));
    EXPECT_TRUE(UserDefaults(path).objectForKey("token").isNull());
    EXPECT_EQ(UserDefaults(path).integerForKey("kept"), 1);

    // An ordinary write takes the held token to the file with it.
    defaults.set("other", 2);
    EXPECT_EQ(UserDefaults(path).dataForKey("token"), (Data{1, 2}));
    defaults.setWithNextWrite("token", Data{3});
    // synchronize also writes a held change without any other set.
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(path).dataForKey("token"), (Data{3}));
}

TEST_F(Defaults, ExplicitPathAndSynchronize) {
    // The "sub" directory does not exist beforehand; synchronize still succeeds.
    std::string path = temporaryDirectory() + "/sub/other.plist";
    {
        UserDefaults defaults(path);
        EXPECT_TRUE(defaults.synchronize());
        defaults.set("k", "v");
    }
    // A set alone, with no later synchronize, is enough for a new instance to read it.
    UserDefaults again(path);
    EXPECT_EQ(again.stringForKey("k"), "v");
}
