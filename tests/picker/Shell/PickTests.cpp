// A pick taken through once: stored, named and formatted once, and the same
// text on the clipboard, in the notice and in the recent-colours menu; what
// could not be stored is told by the shell, once.

#include <gmock/gmock.h>

#include "ShellTestSupport.h"
#include "picker/Colors/CNColorNames.h"
#include "picker/Shell/WindowServices.h"

namespace shelltest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PickTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        launch();
        ui->advance(2.0);  // past the ready notice
    }
    static std::string tableName(const std::string& hex) {
        return sharedColorNames().nameForColor(*colorWithHex(hex)).value_or("");
    }
    std::string noticeLine() const { return app->floatingWindow->infoView()->stringValue(); }
    // The newest recent colour's text (item 0 is the section's separator).
    std::string newestRecentText() const { return app->recentItems.size() > 1 ? app->recentItems[1]->title : "<none>"; }
    std::vector<std::string> alertTexts() const {
        std::vector<std::string> out;
        for (const auto& a : ui->alerts().shown()) out.push_back(a.messageText);
        return out;
    }
};

TEST_F(PickTest, TheClipboardTheNoticeAndTheMenuShowOneTextInTheChosenFormat) {
    const struct {
        std::int64_t format;
        bool capitalized;
        const char* copied;  // nullptr: nothing copied
        const char* shown;
    } cases[] = {
        {0, true, "#FF7F00", "#FF7F00"},  // no choice yet: read as format 1
        {1, false, "#ff7f00", "#ff7f00"},
        {2, true, "rgb(255, 127, 0)", "rgb(255, 127, 0)"},
        // A format the list lacks: kept and shown in the built-in format, not copied.
        {9999, true, nullptr, "#FF7F00"},
    };
    for (const auto& c : cases) {
        defaults().set("colorFormat", c.format);
        defaults().set("capitalizedHex", c.capitalized);
        AppKit::NSPasteboard::generalPasteboard()->clearContents();
        app->didPickColor(AppKit::NSColor::colorWithRed(1.0, 0.5, 0.0, 1.0));
        EXPECT_EQ(clipboard(), c.copied ? c.copied : "<none>") << c.format;
        EXPECT_EQ(noticeLine(), tableName("#ff7f00") + " - " + c.shown) << c.format;
        EXPECT_EQ(newestRecentText(), c.shown) << c.format;
    }
    // Stored once, however often picked.
    EXPECT_EQ(ZNLColorsLibrary::historyFolder()->objects().filter("isDeleted == false").count(), 1u);
    EXPECT_EQ(defaults().integerForKey("APP_OPENED_COUNT"), 4);
    EXPECT_THAT(alertTexts(), IsEmpty());
}

// A colour the user named: the name the format shows is that name wherever
// the text goes (the notice's own heading stays the table's name).
TEST_F(PickTest, AColourTheUserNamedIsCopiedNoticedAndListedWithThatName) {
    defaults().set("colorFormat", static_cast<std::int64_t>(6));  // "hex /* color_name */"
    auto item = addToHistory("#ff7f00ff");
    ZNLColorsLibrary::shared().colorService().renameColor(item, "Brand orange");
    app->didPickColor(AppKit::NSColor::colorWithRed(1.0, 0.5, 0.0, 1.0));
    EXPECT_EQ(clipboard(), "#ff7f00 /* Brand orange */");
    EXPECT_EQ(noticeLine(), tableName("#ff7f00") + " - #ff7f00 /* Brand orange */");
    EXPECT_EQ(newestRecentText(), "#ff7f00 /* Brand orange */");
}

TEST_F(PickTest, APickThatCannotBeStoredIsStillCopiedAndSaysOnceThatColoursAreNotKept) {
    defaults().set("colorFormat", static_cast<std::int64_t>(1));
    for (const char* hex : {"#102030", "#405060"}) {
        ObjectStore::testing::failNextCommits(1);
        app->didPickColor(colorWithHex(hex));
        EXPECT_EQ(clipboard(), Foundation::uppercase(std::string(hex))) << hex;
        EXPECT_NE(noticeLine().find(Foundation::uppercase(std::string(hex))), std::string::npos) << hex;
    }
    ASSERT_THAT(alertTexts(), ElementsAre("Colours are not kept"));
    EXPECT_NE(ui->alerts().shown()[0].informativeText.find("still copied"), std::string::npos);
    // Once the store works again the pick is kept, and a later failure is told again.
    app->didPickColor(colorWithHex("#708090"));
    EXPECT_EQ(newestRecentText(), "#708090");
    ObjectStore::testing::failNextCommits(1);
    app->didPickColor(colorWithHex("#a0b0c0"));
    EXPECT_THAT(alertTexts(), ElementsAre("Colours are not kept", "Colours are not kept"));
    EXPECT_EQ(clipboard(), "#A0B0C0");
    ObjectStore::testing::failNextCommits(0);
}

TEST_F(PickTest, NoColourIsToldAndNothingElseHappens) {
    copyToPasteboard("before");
    app->didPickColor(nullptr);
    EXPECT_THAT(alertTexts(), ElementsAre("Can't create color"));
    EXPECT_EQ(clipboard(), "before");
    EXPECT_TRUE(app->recentItems.empty());
    EXPECT_TRUE(defaults().objectForKey("APP_OPENED_COUNT").isNull());
}

// The menu keeps each colour's text while the format stays: a change of the
// hex settings alone must still reach every recent colour.
TEST_F(PickTest, RecentTextsFollowTheHexSettings) {
    defaults().set("colorFormat", static_cast<std::int64_t>(1));
    app->didPickColor(colorWithHex("#abcdef"));
    ui->advance(1.0);
    app->didPickColor(colorWithHex("#123456"));
    EXPECT_EQ(newestRecentText(), "#123456");
    defaults().set("capitalizedHex", false);
    defaults().set("hexWithHashtag", false);
    app->refreshRecentItems();
    ASSERT_EQ(app->recentItems.size(), 3u);
    EXPECT_EQ(app->recentItems[1]->title, "123456");
    EXPECT_EQ(app->recentItems[2]->title, "abcdef");
}

// A copy the display could not give every program (no Wayland clipboard took
// it) still shows the colour, and the person is told once a session: by the
// desktop's notifications, or our own alert where none answer.
TEST_F(PickTest, ACopyNotEveryProgramCanPasteIsToldOncePerSession) {
    std::vector<std::string> notified;
    bool serviceAnswers = true;
    WindowServices::shared().notifyDesktop = [&](const std::string& summary, const std::string& body) {
        notified.push_back(summary + ": " + body);
        return serviceAnswers;
    };
    defaults().set("colorFormat", static_cast<std::int64_t>(1));
    app->didPickColor(colorWithHex("#abcdef"));
    EXPECT_THAT(notified, IsEmpty());
    ui->backend().pasteboardProblemText = "Wayland programs cannot paste it.";
    app->didPickColor(colorWithHex("#123456"));
    ui->advance(1.0);
    app->didPickColor(colorWithHex("#654321"));
    EXPECT_EQ(clipboard(), "#654321");
    EXPECT_EQ(newestRecentText(), "#654321");
    EXPECT_THAT(notified,
                ElementsAre("The colour was not copied for every program: Wayland programs cannot paste it."));
    EXPECT_THAT(alertTexts(), IsEmpty());
}

TEST_F(PickTest, WithoutNotificationsTheClipboardProblemIsOurOwnAlertOnce) {
    WindowServices::shared().notifyDesktop = [](const std::string&, const std::string&) { return false; };
    ui->backend().pasteboardProblemText = "Wayland programs cannot paste it.";
    app->didPickColor(colorWithHex("#123456"));
    app->didPickColor(colorWithHex("#654321"));
    EXPECT_THAT(alertTexts(), ElementsAre("The colour was not copied for every program"));
}

}  // namespace
}  // namespace shelltest
