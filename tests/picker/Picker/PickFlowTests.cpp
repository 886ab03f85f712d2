// The application delegate's side of the magnifier and the status menu's
// actions, on the harness with a fresh store per test.

#include "picker/Shell/ShellTestSupport.h"
#include "picker/Shell/RecordingWindowServices.h"
#include "picker/Shell/WindowServices.h"
#include "picker/Views/Library/LibraryShell.h"
#include "picker/Views/Library/ZNLColorsLibraryViewController.h"

using namespace AppKit;

namespace {

// The real actions, not the shell tests' recorders.
class PickerDelegate : public shelltest::TestDelegate {
public:
    // Each override calls AppDelegate's version by qualified name, which skips virtual dispatch;
    // an unqualified call here would land back in this same override and recurse.
    void showMagnifier() override { AppDelegate::showMagnifier(); }
    void toggleLibrary() override { AppDelegate::toggleLibrary(); }
    void addNewColor() override { AppDelegate::addNewColor(); }
    void newPalette() override { AppDelegate::newPalette(); }
    void getFeedback() override { AppDelegate::getFeedback(); }
    void gotoCommunity() override { AppDelegate::gotoCommunity(); }
};

// Each test gets a launched app, a store file in the test's own directory and recording window
// services. Tests can therefore read window requests from shelltest::windowRequests() and count
// history entries from zero.
class PickFlow : public shelltest::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // Installed before the app is made and launched, so the window requests the app makes all
        // go to the recorder that the tests read later.
        shelltest::installRecordingWindowServices();
        app = makeAppDelegate<PickerDelegate>();
        // Each test's directory is fresh, so the History folder starts empty; the display-pick
        // test relies on this when it counts stored colours up from zero.
        app->storePath = dir + "/default.realm";
        ui->launch(app);
        // Two seconds let the launch finish its own work. Clearing the output afterwards means
        // countLines in a test sees only what that test caused.
        ui->advance(2.0);
        ui->clearOutput();
    }
    void TearDown() override {
        // The magnifier is the shared ZNLEventHanlder, so a test that leaves it open would
        // otherwise carry it into the next test.
        ZNLEventHanlder::shared()->close();
        ShellTest::TearDown();
    }
    // Colour strings of the History folder's items in the folder's order. The tests expect them
    // lowercase with an alpha byte, as in "#ff7f00ff".
    std::vector<std::string> historyHexes() const {
        std::vector<std::string> out;
        for (auto& item : ZNLColorsLibrary::historyFolder()->objects().objects()) out.push_back(item->color());
        return out;
    }
};

TEST_F(PickFlow, AMagnifierPickIsStoredCopiedAnnouncedAndCounted) {
    // With this format the clipboard gets uppercase "#RRGGBB" with no alpha. Green 0.5 is expected
    // as 7f in both the history and the clipboard.
    defaults().set("colorFormat", static_cast<std::int64_t>(0));  // read as id 1
    auto picker = ZNLEventHanlder::shared();
    // Called through the ZNLMousePointerDelegate base with the shared picker's mousePointer, the
    // same path a click in the magnifier takes.
    static_cast<ZNLMousePointerDelegate&>(*app).didPickColor(*picker->mousePointer,
                                                             NSColor::colorWithRed(1, 0.5, 0, 1));
    EXPECT_EQ(historyHexes(), std::vector<std::string>{"#ff7f00ff"});
    EXPECT_EQ(clipboard(), "#FF7F00");
    ASSERT_TRUE(app->floatingWindow);
    EXPECT_TRUE(app->floatingWindow->isVisible());
    EXPECT_NE(app->floatingWindow->infoView()->stringValue().find(" - #FF7F00"), std::string::npos);
    // One refresh: the library no longer runs its own before the shell's.
    EXPECT_EQ(countLines("Update menu"), 1u);
    EXPECT_EQ(countLines("Update menu done"), 1u);
    // One pick raises the opened count from a fresh store's default to 1.
    EXPECT_EQ(defaults().integerForKey("APP_OPENED_COUNT"), 1);
}

// The pointer is placed before the menu opens the magnifier, so the click at the same point picks
// there.
TEST_F(PickFlow, PickColorOpensTheMagnifierAndAClickRecordsTheColour) {
    ui->moveMouse({300, 300});
    ui->chooseStatusMenuItem({"Pick Color"});
    auto picker = ZNLEventHanlder::shared();
    EXPECT_TRUE(picker->isOpen());
    EXPECT_TRUE(ui->alerts().shown().empty());
    ui->click({300, 300});
    ui->advance(0.2);
    // After the click and 0.2 seconds the magnifier has closed, and exactly one pick has been
    // recorded and stored.
    EXPECT_FALSE(picker->isOpen());
    EXPECT_EQ(app->picks.size(), 1u);
    EXPECT_EQ(historyHexes().size(), 1u);
}

TEST_F(PickFlow, WithoutCaptureAccessTheAlertComesFirstThenTheMagnifierOpens) {
    // With capture refused, choosing Pick Color shows the alert and still opens the magnifier.
    ui->backend().captureAllowed = false;
    ui->chooseStatusMenuItem({"Pick Color"});
    ASSERT_EQ(ui->alerts().shown().size(), 1u);
    const auto& alert = ui->alerts().shown()[0];
    EXPECT_EQ(alert.messageText, "Screen Recording Permissions is Required");
    EXPECT_EQ(alert.informativeText,
              "Vexil uses Screen Recording for picking colors from on-screen elements.\n\n"
              "Without the required permissions, you'll only be able too pick colors from Vexil's own windows.\n\n"
              "To keep things running smoothly, open the Security & Privacy panel in System Preferences and put a "
              "checkmark next to Vexil in the Screen Recording section.");
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"Ok"});
    EXPECT_TRUE(ZNLEventHanlder::shared()->isOpen());
    ui->advance(0.2);  // closes itself after its one capture
    EXPECT_FALSE(ZNLEventHanlder::shared()->isOpen());
    ui->chooseStatusMenuItem({"Pick Color"});
    // The second choice shows the alert again, so the alert is raised on every start without
    // capture and not just the first.
    EXPECT_EQ(ui->alerts().shown().size(), 2u);
}

TEST_F(PickFlow, TheLibraryWindowSlidesInOnceAndOutAgain) {
    app->toggleLibrary();
    ui->advance(0.1);
    app->toggleLibrary();  // during the slide: nothing
    // Only one library window has been requested, even though toggleLibrary was called twice.
    EXPECT_EQ(shelltest::windowRequests().libraryWindows, 1);
    ui->advance(0.2);
    ASSERT_TRUE(app->window);
    EXPECT_EQ(app->animationState, ZNLAnimationState::idle);
    // Once the slide has finished, the panel sits at the origin at 1440 by 280.
    EXPECT_EQ(app->window->frame(), CGRectMake(0, 0, 1440, 280));
    EXPECT_TRUE(app->window->isVisible());
    auto shown = app->window;
    app->toggleLibrary();
    EXPECT_EQ(app->animationState, ZNLAnimationState::hide);
    ui->advance(0.3);
    // Hidden, not gone: the same window comes back.
    EXPECT_EQ(app->window, shown);
    EXPECT_FALSE(shown->isClosed());
    EXPECT_FALSE(shown->isVisible());
    EXPECT_EQ(app->animationState, ZNLAnimationState::idle);
    app->toggleLibrary();
    // Showing the library again reuses the hidden window, so the request count stays at one.
    EXPECT_EQ(shelltest::windowRequests().libraryWindows, 1);
    ui->advance(0.3);  // the second slide ends before the test does
    EXPECT_EQ(app->animationState, ZNLAnimationState::idle);
    EXPECT_EQ(app->window, shown);
    EXPECT_TRUE(shown->isVisible());
}

TEST_F(PickFlow, TheRealLibraryWindowKeepsItsStateWhileHidden) {
    // From here toggleLibrary builds the real library panel and its view controller, which the
    // next checks inspect.
    linkLibraryWindow();
    app->toggleLibrary();
    ui->advance(0.3);
    ASSERT_TRUE(app->window);
    EXPECT_TRUE(std::dynamic_pointer_cast<NSPanel>(app->window));
    EXPECT_EQ(app->window->styleMask() & NSWindowStyleMaskTitled, 0u);  // an override-redirect panel on X11
    auto controller = app->window->contentViewController();
    ASSERT_TRUE(controller);
    auto library = std::dynamic_pointer_cast<Vexil::Views::ZNLColorsLibraryViewController>(controller);
    ASSERT_TRUE(library);
    // Its close button asks the shell to slide it away.
    library->closeButton.lock()->performClick();
    ui->advance(0.3);
    EXPECT_FALSE(app->window->isVisible());
    EXPECT_EQ(app->window->contentViewController(), controller);
    app->toggleLibrary();
    ui->advance(0.3);
    EXPECT_TRUE(app->window->isVisible());
    EXPECT_EQ(app->window->contentViewController(), controller);
    EXPECT_EQ(app->window->frame(), CGRectMake(0, 0, 1440, 280));

    // A colour picked while it is hidden is there when it slides in again.
    for (const auto& folder : library->folders())
        if (folder->folderName() == "History") library->selectFolder(folder->folderId());
    // Items shown for History before hiding, read through the controller's data source.
    const long before = library->numberOfItemsInSection(*library->collectionView.lock(), 0);
    library->closeButton.lock()->performClick();
    ui->advance(0.3);
    // The colour is picked while the panel is hidden, and four seconds pass before the panel is
    // shown again.
    app->didPickColor(NSColor::colorWithRed(0.1, 0.2, 0.3, 1));
    ui->advance(4.0);
    app->toggleLibrary();
    ui->advance(0.3);
    // The same controller's collection view shows one more item, so the hidden view kept up with
    // the store.
    EXPECT_EQ(library->collectionView.lock()->numberOfItemsInSection(0), before + 1);
    // Resets the process-wide window services and the shared LibraryShell that the real panel
    // used, since this fixture's TearDown does not reset them itself.
    WindowServices::reset();
    Vexil::Views::LibraryShell::shared() = {};
}

TEST_F(PickFlow, PickingWithTheLibraryOpenSlidesItOutAndStartsTheMagnifierAtOnce) {
    app->toggleLibrary();
    ui->advance(0.3);
    ASSERT_TRUE(app->window);
    // The hide slide starts and the magnifier opens in the same call, without waiting for the
    // slide to end.
    app->showMagnifier();
    EXPECT_EQ(app->animationState, ZNLAnimationState::hide);
    EXPECT_TRUE(ZNLEventHanlder::shared()->isOpen());
    ui->advance(0.3);
    EXPECT_FALSE(app->isLibraryShown());
}

TEST_F(PickFlow, FeedbackAndCommunityOpenTheirPages) {
    ui->chooseStatusMenuItem({"Send Feedback…"});
    ui->chooseStatusMenuItem({"Community"});
    EXPECT_EQ(ui->backend().openedURLs,
              (std::vector<std::string>{AppDelegate::kFeedbackURL, AppDelegate::kCommunityURL}));
    // Text that is not a web address is refused and reported as false.
    EXPECT_FALSE(app->openLink("not a web address"));
}

TEST_F(PickFlow, ANewColourOpensTheEditorAndItsSaveStoresTheName) {
    ui->chooseStatusMenuItem({"New Color…"});
    // The editor is opened with a hex string whose characters from index 7 on are the alpha "ff",
    // as in "#rrggbbff".
    ASSERT_EQ(shelltest::windowRequests().editorColors.size(), 1u);
    const std::string hex = shelltest::windowRequests().editorColors[0];
    EXPECT_EQ(hex.substr(7), "ff");  // alpha 1, components from six hex digits
    int closed = 0;
    // The completion passed in closes the editor, and it runs once for each save.
    app->colorChooserDidSave(NSColor::colorWithRed(0.2, 0.6, 1.0, 1), std::string("Sky"), [&] { ++closed; });
    EXPECT_EQ(closed, 1);
    auto items = ZNLColorsLibrary::historyFolder()->objects().objects();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->colorName(), "Sky");
    // The same colour again stores nothing and only closes the editor.
    app->colorChooserDidSave(NSColor::colorWithRed(0.2, 0.6, 1.0, 1), std::string("Sea"), [&] { ++closed; });
    // The repeated colour still ran the completion, but the history kept its single "Sky" entry.
    EXPECT_EQ(closed, 2);
    EXPECT_EQ(ZNLColorsLibrary::historyFolder()->objects().objects().size(), 1u);
    ui->chooseStatusMenuItem({"New Palette…"});
    EXPECT_EQ(shelltest::windowRequests().palettesWindows, 1);
}

}  // namespace

namespace {

TEST_F(PickFlow, TheLibrarysCopyIsSkippedButALaterCopyIsNot) {
    AppKit::NSPasteboard::generalPasteboard()->clearContents();
    AppKit::NSPasteboard::generalPasteboard()->setString("#123456", AppKit::NSPasteboardTypeString);
    // Marks the next clipboard colour as the app's own, so the addClipboardColor call that follows
    // records nothing.
    app->ignoreOwnCopy();
    app->addClipboardColor("#123456");
    EXPECT_TRUE(app->picks.empty());
    // The watcher missed the library's copy; the next one is another program's.
    app->ignoreOwnCopy();
    ui->copyFromOtherProgram("#abcdef");
    app->addClipboardColor("#abcdef");
    EXPECT_EQ(app->picks, std::vector<std::string>{"#abcdef"});
}

// Accepted text is exactly three or six hex digits, with an optional leading '#', in either case
// and with no spaces. It is stored lowercase, and three digits are doubled, so "ABC" becomes
// "#aabbcc".
TEST_F(PickFlow, ClipboardTextsAreColoursOnlyAsThreeOrSixHexDigits) {
    const struct {
        const char* text;
        const char* pick;  // nullptr: ignored
    } cases[] = {{"#abc", "#aabbcc"}, {"ABC", "#aabbcc"},     {"#FF8800", "#ff8800"}, {"facade", "#facade"},
                 {"#abcd", nullptr},  {"#abcdef12", nullptr}, {" #abc", nullptr},     {"#abc ", nullptr},
                 {"#ggg", nullptr},   {"", nullptr}};
    for (const auto& c : cases) {
        // Cleared for each case so every text is judged on its own.
        app->picks.clear();
        app->addClipboardColor(c.text);
        if (c.pick)
            EXPECT_EQ(app->picks, std::vector<std::string>{c.pick}) << c.text;
        else
            EXPECT_TRUE(app->picks.empty()) << c.text;
    }
}

}  // namespace

// A session where the display picks itself (a Wayland desktop): each way a
// pick starts hands it to the display, and what comes back is handled as a
// magnifier click's colour, a cancel or one alert.
TEST_F(PickFlow, WhereTheDisplayPicksEveryStartEndsWithItsColourItsCancelOrOneAlert) {
    // end holds the display's completion callback, and runs counts how many display picks were
    // started.
    std::function<void(const DisplayPick&)> end;
    int runs = 0;
    // Replaces the display's picker with one that only keeps the callback, so the test decides
    // when the pick ends and with which outcome.
    ui->backend().pickRunner = [&](const DisplayMagnifier&, std::function<void(const DisplayPick&)> done) {
        ++runs;
        end = std::move(done);
        return true;
    };
    const NSEventModifierFlags ctrlCmd = NSEventModifierFlagControl | NSEventModifierFlagCommand;
    const std::vector<std::function<void()>> starts = {
        [&] { ui->chooseStatusMenuItem({"Pick Color"}); },  // the panel's menu
        [&] { ui->pressHotKey(31, ctrlCmd); },              // the shortcut
        [&] { app->showMagnifier(); },                      // the menu action itself
    };
    std::size_t stored = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        // A colour of its own each time: the history keeps a repeated colour once.
        const RGBA red{0xE6 / 255.0, 0x39 / 255.0, static_cast<double>(0x46 + i) / 255.0, 1};
        const std::string hex = i == 0 ? "E63946" : i == 1 ? "E63947" : "E63948";
        starts[i]();
        // Each loop pass starts three picks: picked, cancelled and failed. So start i's first run
        // is number 3i+1; for example, i = 1 gives 4.
        ASSERT_EQ(runs, static_cast<int>(i) * 3 + 1);
        EXPECT_FALSE(ZNLEventHanlder::shared()->isOpen());
        // std::exchange empties end before the old callback runs, so each pick's callback is
        // called once, and the next start sets end again.
        std::exchange(end, nullptr)(DisplayPick{DisplayPick::Outcome::picked, red, {}});
        ui->advance(0.5);
        EXPECT_EQ(historyHexes().size(), ++stored);
        const std::string lower = [&] {
            std::string l = hex;
            for (auto& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return l;
        }();
        const auto history = historyHexes();
        // The history keeps lowercase with an "ff" alpha, while the clipboard gets the uppercase
        // form without alpha.
        EXPECT_NE(std::find(history.begin(), history.end(), "#" + lower + "ff"), history.end());
        EXPECT_EQ(clipboard(), "#" + hex);
        ASSERT_TRUE(app->floatingWindow);
        EXPECT_TRUE(app->floatingWindow->isVisible());

        starts[i]();
        std::exchange(end, nullptr)(DisplayPick{DisplayPick::Outcome::cancelled, {}, {}});
        ui->advance(0.5);
        EXPECT_EQ(historyHexes().size(), stored);
        // A cancel adds no alert, so the count equals the number of earlier passes, each of which
        // ended with one failure.
        EXPECT_EQ(ui->alerts().shown().size(), i);  // a cancel says nothing

        starts[i]();
        std::exchange(end, nullptr)(DisplayPick{DisplayPick::Outcome::failed, {}, "no portal"});
        ui->advance(0.5);
        EXPECT_EQ(historyHexes().size(), stored);
        ASSERT_EQ(ui->alerts().shown().size(), i + 1);
        EXPECT_EQ(ui->alerts().shown().back().messageText, "The screen cannot be read in this session");
    }
    // The runner captures end and runs by reference, so it is cleared before those locals go out
    // of scope.
    ui->backend().pickRunner = nullptr;
}

// A Shift-click on the display's own picker (the Wayland overlay): each colour
// is stored as it comes, the display's pick stays on (a start meanwhile runs
// no second one), and the pick ends with the next plain end.
TEST_F(PickFlow, ShiftClicksOnTheDisplaysPickerStoreEachColourAndKeepPicking) {
    std::function<void(const DisplayPick&)> end;
    int runs = 0;
    // The same kind of recording runner as in the previous test.
    ui->backend().pickRunner = [&](const DisplayMagnifier&, std::function<void(const DisplayPick&)> done) {
        ++runs;
        end = std::move(done);
        return true;
    };
    const std::size_t before = historyHexes().size();
    app->showMagnifier();
    ASSERT_EQ(runs, 1);
    const RGBA colours[] = {{0x11 / 255.0, 0x22 / 255.0, 0x33 / 255.0, 1},
                            {0x44 / 255.0, 0x55 / 255.0, 0x66 / 255.0, 1}};
    for (const auto& c : colours) {
        DisplayPick more{DisplayPick::Outcome::picked, c, {}};
        // goesOn keeps the display's pick running, so end is called again without being cleared.
        more.goesOn = true;
        end(more);
        ui->advance(0.5);
    }
    EXPECT_EQ(historyHexes().size(), before + 2);
    // Each colour was copied as it came, and the clipboard holds the last one.
    EXPECT_EQ(clipboard(), "#445566");
    EXPECT_TRUE(ZNLEventHanlder::shared()->displayPicking());
    app->showMagnifier();  // the pick is still on: no second one
    EXPECT_EQ(runs, 1);

    // A plain end with no goesOn finishes the pick, and the next start then runs a new one.
    std::exchange(end, nullptr)(DisplayPick{DisplayPick::Outcome::cancelled, {}, {}});
    ui->advance(0.5);
    EXPECT_FALSE(ZNLEventHanlder::shared()->displayPicking());
    EXPECT_EQ(historyHexes().size(), before + 2);
    app->showMagnifier();  // a new pick after the end
    EXPECT_EQ(runs, 2);
    std::exchange(end, nullptr)(DisplayPick{DisplayPick::Outcome::cancelled, {}, {}});
    ui->advance(0.5);
    // Cleared for the same reason as in the previous test: the runner refers to this test's
    // locals.
    ui->backend().pickRunner = nullptr;
}
