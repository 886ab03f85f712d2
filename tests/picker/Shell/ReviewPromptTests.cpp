// The review prompt: which counts ask, once per build, and what counts as a
// stored count.

#include <limits>
#include <optional>

#include "Platform/Foundation/Bundle.h"
#include "ShellTestSupport.h"
#include "picker/Shell/ReviewPrompt.h"
#include "picker/CommandLine.h"

namespace shelltest {
namespace {

using StoreKit::SKStoreReviewController;

// Each test starts with the build version set to the text "1", since review requests are tied to a
// text build version; TearDown reloads the info dictionary so the versions set here do not reach
// later tests.
class ReviewPromptTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        Foundation::Bundle::main().setInfoValue("CFBundleVersion", "1");
    }
    void TearDown() override {
        Foundation::Bundle::main().reloadInfoDictionary();
        ShellTest::TearDown();
    }
    // Counts at which a request was made while picking `n` more colours.
    std::vector<std::int64_t> pick(int n) {
        // Each round counts one pick and then asks whether to request a review. A request shows
        // only as requestCount rising, and the round records the stored count at that moment.
        std::vector<std::int64_t> asked;
        for (int i = 0; i < n; ++i) {
            const int before = SKStoreReviewController::requestCount();
            incrementAppOpenedCount();
            requestReviewIfNeeded();
            if (SKStoreReviewController::requestCount() > before) asked.push_back(*storedAppOpenedCount());
        }
        return asked;
    }
};

TEST_F(ReviewPromptTest, AsksAtTenOnlyOncePerBuildThenAtTheNextQualifyingCountOfANewBuild) {
    // Counts 1 to 57 on build "1": 10 asks. 50 also qualifies but build "1" has already been
    // asked, so there is no second request.
    EXPECT_EQ(pick(57), std::vector<std::int64_t>{10});
    EXPECT_EQ(defaults().stringForKey("LAST_REVIWED_APP_VERSION"), "1");
    EXPECT_TRUE(defaults().boolForKey("APP_REVIEWD"));
    Foundation::Bundle::main().setInfoValue("CFBundleVersion", "2");
    // The count goes on from 58 to 207 on build "2". 100 asks, and 200 is skipped because this
    // build has already asked. Build "3" then covers 208 to 307, and its only request comes at
    // 300.
    EXPECT_EQ(pick(150), std::vector<std::int64_t>{100});
    Foundation::Bundle::main().setInfoValue("CFBundleVersion", "3");
    EXPECT_EQ(pick(100), std::vector<std::int64_t>{300});
}

TEST_F(ReviewPromptTest, QualifyingCounts) {
    const std::vector<std::pair<std::int64_t, bool>> cases = {{9, false},  {10, true},   {20, false},
                                                              {50, true},  {100, true},  {150, false},
                                                              {200, true}, {1000, true}, {0, false}};
    // A fresh build number for every case keeps the once-per-build rule from hiding a request, so
    // only the count decides. 0 never asks.
    int build = 10;
    for (auto [count, asks] : cases) {
        Foundation::Bundle::main().setInfoValue("CFBundleVersion", std::to_string(++build));
        defaults().set("APP_OPENED_COUNT", count);
        const int before = SKStoreReviewController::requestCount();
        requestReviewIfNeeded();
        EXPECT_EQ(SKStoreReviewController::requestCount() > before, asks) << count;
    }
}

// Only an integer, or a double with no fraction such as 7.0, is read as a stored count and
// incremented. Absent, 7.5, "12", 1e300 and true all restart at 1. The largest int64 stays as it
// is rather than overflowing.
TEST_F(ReviewPromptTest, OnlyIntegralNumbersCountAndTheCountStopsAtTheLargestInteger) {
    struct Case {
        Foundation::Value stored;
        std::int64_t after;
    };
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    const std::vector<Case> cases = {
        {Foundation::Value(), 1},      {Foundation::Value(41), 42},  {Foundation::Value(7.0), 8},
        {Foundation::Value(7.5), 1},   {Foundation::Value("12"), 1}, {Foundation::Value(largest), largest},
        {Foundation::Value(1e300), 1}, {Foundation::Value(true), 1},
    };
    for (const auto& c : cases) {
        if (c.stored.isNull())
            defaults().removeObjectForKey("APP_OPENED_COUNT");
        else
            defaults().set("APP_OPENED_COUNT", c.stored);
        incrementAppOpenedCount();
        EXPECT_EQ(defaults().objectForKey("APP_OPENED_COUNT"), Foundation::Value(c.after)) << c.after;
    }
    // A stored text counts as absent for the request too: 1 is stored, nothing asked.
    defaults().set("APP_OPENED_COUNT", "10");
    // With the text "10" read as absent, the count is not 10, so nothing is asked.
    requestReviewIfNeeded();
    EXPECT_EQ(defaults().objectForKey("APP_OPENED_COUNT"), Foundation::Value(1));
    EXPECT_EQ(SKStoreReviewController::requestCount(), 0);
}

TEST_F(ReviewPromptTest, WithoutATextBuildVersionNothingIsAsked) {
    // A number rather than a text as CFBundleVersion counts as no version. Even the qualifying
    // count 10 asks nothing, and no reviewed version is stored.
    Foundation::Bundle::main().setInfoValue("CFBundleVersion", 7);
    defaults().set("APP_OPENED_COUNT", 10);
    requestReviewIfNeeded();
    EXPECT_EQ(SKStoreReviewController::requestCount(), 0);
    EXPECT_TRUE(defaults().objectForKey("LAST_REVIWED_APP_VERSION").isNull());
}

// Ten picks of one colour leave a single history object but still count ten, so the request at 10
// is made once.
TEST_F(ReviewPromptTest, EveryPickCountsWhetherOrNotTheColourWasNew) {
    launch();
    for (int i = 0; i < 10; ++i) app->didPickColor(colorWithHex("#102030"));
    EXPECT_EQ(*storedAppOpenedCount(), 10);
    EXPECT_EQ(SKStoreReviewController::requestCount(), 1);
    EXPECT_EQ(ZNLColorsLibrary::historyFolder()->objects().count(), 1u);
}

// With no arguments, handleCommandLine returns -1 and prints nothing checked here. --help or
// --version alone, or the two together, give 0 with output on stdout only. Any other argument, an
// empty one, or an extra one gives 2 with the usage on stderr.
TEST(CommandLine, HelpAndVersionAnswerOnStandardOutputAndAnythingElseIsAnErrorWithUsage) {
    struct Case {
        std::vector<const char*> args;
        int status;
        bool toOut;
    };
    const std::vector<Case> cases = {
        {{"vexil"}, -1, false},
        {{"vexil", "--help"}, 0, true},
        {{"vexil", "--version"}, 0, true},
        {{"vexil", "--colour"}, 2, false},
        {{"vexil", "extra"}, 2, false},
        {{"vexil", ""}, 2, false},
        {{"vexil", "--version", "--bogus"}, 2, false},
        {{"vexil", "--help", "extra"}, 2, false},
        {{"vexil", "--version", "--help"}, 0, true},
        {{"vexil", "--pair"}, 2, false},
        {{"vexil", "--pair", "https://cloud.example"}, 2, false},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        // argc comes from the vector's size, and no terminating null pointer is added.
        for (auto* a : c.args) argv.push_back(const_cast<char*>(a));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = vexil::handleCommandLine(static_cast<int>(argv.size()), argv.data());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.args.back();
        // A negative status makes no demand on the output, so the output checks are skipped.
        if (c.status < 0) continue;
        if (c.toOut) {
            EXPECT_FALSE(out.empty());
            EXPECT_TRUE(err.empty());
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_NE(err.find("usage: vexil"), std::string::npos) << err;
        }
    }
}

// Each command option alone returns -1 and sets the out-parameter to its command. A second option
// or extra argument of any kind gives 2 and leaves the command empty.
TEST(CommandLine, OneCommandForTheRunningCopyAndNothingBesideIt) {
    using DesktopServices::AppCommand;
    struct Case {
        std::vector<const char*> args;
        int status;
        std::optional<AppCommand> command;
    };
    const std::vector<Case> cases = {
        {{"vexil", "--pick"}, -1, AppCommand::pick},
        {{"vexil", "--library"}, -1, AppCommand::library},
        {{"vexil", "--preferences"}, -1, AppCommand::preferences},
        {{"vexil", "--new-color"}, -1, AppCommand::newColor},
        {{"vexil", "--new-palette"}, -1, AppCommand::newPalette},
        {{"vexil", "--show"}, -1, AppCommand::show},
        {{"vexil", "--pick", "--library"}, 2, std::nullopt},
        {{"vexil", "--pick", "--help"}, 2, std::nullopt},
        {{"vexil", "--version", "--pick"}, 2, std::nullopt},
        {{"vexil", "--pick", "extra"}, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (auto* a : c.args) argv.push_back(const_cast<char*>(a));
        std::optional<AppCommand> command;
        testing::internal::CaptureStderr();
        const int status = vexil::handleCommandLine(static_cast<int>(argv.size()), argv.data(), &command);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.args.back();
        EXPECT_EQ(command, c.command) << c.args.back();
        // Only a usage error is required to print the usage line. The commands' own stderr is not
        // checked.
        if (status == 2) {
            EXPECT_NE(err.find("usage: vexil"), std::string::npos) << err;
        }
    }
    // --help lists every command.
    testing::internal::CaptureStdout();
    char* help[] = {const_cast<char*>("vexil"), const_cast<char*>("--help")};
    EXPECT_EQ(vexil::handleCommandLine(2, help), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t count = 0;
    // appCommandNames reports its entry count through the out-parameter, and every entry's option
    // must appear in the help text.
    const auto* names = DesktopServices::appCommandNames(&count);
    for (std::size_t i = 0; i < count; ++i) EXPECT_NE(out.find(names[i].option), std::string::npos) << names[i].option;
}

}  // namespace
}  // namespace shelltest
