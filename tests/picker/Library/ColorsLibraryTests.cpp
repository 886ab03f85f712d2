/*
 * Tests of the colour library, run through the LibraryTest fixture. They cover adding colours to
 * folders, the history folder that picks are stored in, finding and selecting folders, numbering
 * new folders, reordering colours, building colour lists and copying text to the pasteboard. Each
 * test builds folders and colours with addFolder (name, id, then optionally order) and addItem
 * (folder, text, order, then optionally flagged), calls the library, and checks the returned
 * values, the stored state and the alerts the fixture records. Store failures are forced with
 * failNextCommits or breakStore.
 */
#include <gmock/gmock.h>

#include "LibraryTestSupport.h"
#include "Platform/Foundation/Text.h"
#include "picker/Colors/NSColorAdditions.h"

namespace librarytest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reads a folder back the way the checks compare it: flagged (isDeleted) colours are left out, and
// the rest are sorted by their order field, not by the order they were stored in.
std::vector<std::string> colours(const std::shared_ptr<ZNLColorFolder>& folder) {
    std::vector<std::string> out;
    for (auto& i : folder->objects().filter("isDeleted == false").sorted("order").objects()) out.push_back(i->color());
    return out;
}

// A live colour whose text matches apart from letter case blocks the add, and the call returns
// null. A null folder also gives null.
TEST_F(LibraryTest, AddColorSkipsALiveColourOfTheSameTextIgnoringCase) {
    auto folder = addFolder("F", 1);
    addItem(folder, "#ffffff", 1);
    EXPECT_EQ(library().addColor("#FFFFFF", folder), nullptr);
    EXPECT_EQ(library().addColor("#abc", nullptr), nullptr);

    // "#ffffffff" is longer than "#FFFFFF", so it is not the same text and does not block this
    // add.
    auto eight = addFolder("Eight", 2);
    addItem(eight, "#ffffffff", 1);
    auto added = library().addColor("#FFFFFF", eight);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->color(), "#FFFFFF");  // as the caller gave it
    // The one existing colour has order 1, so the new colour is placed after it at 2.
    EXPECT_EQ(added->order(), 2);

    auto flagged = addFolder("Flagged", 3);
    // The last argument flags the stored twin. A flagged colour is no duplicate, so this add
    // succeeds.
    addItem(flagged, "#ffffff", 1, true);
    EXPECT_TRUE(library().addColor("#ffffff", flagged));
    // None of the refused adds above raised an alert; a duplicate is refused quietly.
    EXPECT_THAT(alerts->shown(), IsEmpty());
}

TEST_F(LibraryTest, AddColorComparesAnyTextWithoutLetterCaseAndPlacesTheColourLast) {
    // Each case stores one text in a folder of its own, adds a second text, and says whether a new
    // colour should result. Case folding reaches beyond ASCII: "#ÄBC" matches "#äbc", while a
    // different last letter is always new.
    struct Case {
        const char* stored;
        const char* added;
        bool isNew;
    };
    // Folder ids start at 10 and go up by one, so every folder made in this test has its own id.
    std::int64_t number = 10;
    for (const Case& c : {Case{"#AbCdEf", "#aBcDeF", false}, Case{"#\u00C4BC", "#\u00E4bc", false},
                          Case{"#abc", "#abd", true}, Case{"#\u00C4BC", "#\u00C4BD", true}}) {
        auto folder = addFolder(c.stored, number++);
        addItem(folder, c.stored, 1);
        // The streamed texts name the failing case in the test output.
        EXPECT_EQ(library().addColor(c.added, folder) != nullptr, c.isNew) << c.stored << " " << c.added;
    }

    // After the largest order, flagged colours counted; 1 in an empty folder.
    auto folder = addFolder("Orders", number++);
    addItem(folder, "#111111", 1);
    addItem(folder, "#222222", 7, true);
    addItem(folder, "#333333", 2);
    // The existing orders are 1, 7 (flagged) and 2. The largest is 7 and flagged colours still
    // count, so the new colour gets 8.
    auto added = library().addColor("#444444", folder);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->order(), 8);
    auto first = library().addColor("#555555", addFolder("Empty", number++));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->order(), 1);
}

TEST_F(LibraryTest, AddColorIsOneCommitSoNoColourIsEverWithoutItsFolder) {
    auto folder = addFolder("F", 1);
    // A second handle on the default configuration, whose notifications report each commit made
    // through the library.
    auto realm = Realm::open(Configuration::defaultConfiguration());
    // A write delivers the commits before it, so this sees every committed state.
    std::vector<std::size_t> unowned;
    // On every update, records how many colours have no owner. If a colour and its placement in
    // the folder were committed separately, the state in between would record a nonzero count.
    auto token = realm->objects<ZNLColorItem>().observe([&](const ObjectStore::CollectionChange<ZNLColorItem>& change) {
        // The first delivery reports the initial state, not a commit, so it is skipped.
        if (change.kind != ObjectStore::AnyCollectionChange::Kind::Update) return;
        unowned.push_back(realm->objects<ZNLColorItem>().filter("owner == nil").count());
    });
    // Runs the queued work so the initial delivery happens before the adds.
    executor->drain();
    ASSERT_TRUE(library().addColor("#123456", folder));
    ASSERT_TRUE(library().addColor("#654321", folder));
    executor->drain();
    // Two adds give exactly two updates, and neither saw an unowned colour.
    EXPECT_THAT(unowned, ElementsAre(0u, 0u));
    EXPECT_THAT(colours(folder), ElementsAre("#123456", "#654321"));
}

TEST_F(LibraryTest, AddColorWhoseCreateFailsShowsBothAlerts) {
    auto folder = addFolder("F", 1);
    // The next commit fails, so the create fails. addColor returns null and records two alerts;
    // the second one says the colour was not made.
    ObjectStore::testing::failNextCommits(1);
    EXPECT_EQ(library().addColor("#123456", folder), nullptr);
    ASSERT_EQ(alerts->shown().size(), 2u);
    EXPECT_EQ(alerts->shown()[1].messageText, "Color was not created");
}

// The library only stores: the text, the clipboard, the alerts and the menu
// are the shell's (tests/picker/Shell/PickTests.cpp).
TEST_F(LibraryTest, AddToHistoryStoresEightDigitHexOnceAndCopiesAndShowsNothing) {
    // Puts "before" on the pasteboard so the final check can show that storing a pick copies
    // nothing.
    copyToPasteboard("before");
    // Red 1, green 0.5, blue 0 and alpha 1 are stored as eight hex digits. Green 0.5 of 255 comes
    // out as 7f (127).
    auto added = ZNLColorsLibrary::addToHistory(AppKit::NSColor::colorWithRed(1.0, 0.5, 0.0, 1.0));
    auto history = ZNLColorsLibrary::historyFolder();
    ASSERT_TRUE(history);
    // The history folder is made on first use with order 0.
    EXPECT_EQ(history->order(), 0);
    EXPECT_THAT(colours(history), ElementsAre("#ff7f00ff"));
    ASSERT_TRUE(added.item);
    EXPECT_EQ(added.item->color(), "#ff7f00ff");
    EXPECT_EQ(added.failure, HistoryAddition::Failure::none);

    // Picked again: stored once, and the colour there is returned.
    auto again = ZNLColorsLibrary::addToHistory(AppKit::NSColor::colorWithRed(1.0, 0.5, 0.0, 1.0));
    // Picking the same colour again stores nothing new. The colour already in the folder is
    // returned instead.
    EXPECT_EQ(colours(history).size(), 1u);
    ASSERT_TRUE(again.item);
    EXPECT_EQ(again.item->color(), "#ff7f00ff");
    EXPECT_EQ(clipboard(), "before");
    EXPECT_THAT(alerts->shown(), IsEmpty());
}

// History has the same id on every device, unless that identity is taken
// here (the shared History renamed, say), when a new one gets its own.
TEST_F(LibraryTest, HistoryIsMadeWithTheSharedIdWhileItIsFree) {
    auto history = ZNLColorsLibrary::historyFolder();
    ASSERT_TRUE(history);
    EXPECT_EQ(history->id(), kHistoryFolderID);
    // Each call hands back the same stored folder while it keeps its shared id and its name.
    EXPECT_TRUE(ZNLColorsLibrary::historyFolder()->isSameObject(*history));
    // Once the shared folder is renamed, its id counts as taken. The next call makes a new
    // "History" with a different id, and the renamed folder keeps kHistoryFolderID.
    Realm::open()->write([&] { history->setFolderName("Favourites"); });
    auto another = ZNLColorsLibrary::historyFolder();
    ASSERT_TRUE(another);
    EXPECT_NE(another->id(), kHistoryFolderID);
    EXPECT_EQ(another->folderName(), "History");
    EXPECT_EQ(Realm::open()->object<ZNLColorFolder>(kHistoryFolderID)->folderName(), "Favourites");
}

TEST_F(LibraryTest, APickThatCannotBeStoredReturnsWhyAndShowsNothing) {
    // A failed commit gives no item, the notStored reason and a non-empty store error, all without
    // an alert.
    ObjectStore::testing::failNextCommits(1);
    auto failed = ZNLColorsLibrary::addToHistory(colorWithHex("#102030"));
    EXPECT_FALSE(failed.item);
    EXPECT_EQ(failed.failure, HistoryAddition::Failure::notStored);
    EXPECT_FALSE(failed.storeError.empty());
    EXPECT_THAT(alerts->shown(), IsEmpty());
    // Once the store works again the pick is kept.
    auto kept = ZNLColorsLibrary::addToHistory(colorWithHex("#708090"));
    EXPECT_TRUE(kept.item);
    // Only the later pick is stored, and it gets an alpha of ff appended. The failed "#102030"
    // left nothing behind.
    EXPECT_THAT(colours(ZNLColorsLibrary::historyFolder()), ElementsAre("#708090ff"));

    // A null colour is reported as noColor, and the store is never touched.
    auto none = ZNLColorsLibrary::addToHistory(nullptr);
    EXPECT_EQ(none.failure, HistoryAddition::Failure::noColor);
    EXPECT_THAT(alerts->shown(), IsEmpty());
}

TEST_F(LibraryTest, FlaggedFoldersAreStillFoundByNameAndNumber) {
    // The folder has id 4 and order 0, and is then flagged.
    auto history = addFolder("History", 4, 0);
    Realm::open()->write([&] { markDeleted(*history); });
    EXPECT_TRUE(library().folderNamed("History")->isSameObject(*history));
    EXPECT_TRUE(library().folderWithId("4")->isSameObject(*history));
    // Lookup by id parses the text as a number, so a leading plus still finds folder 4.
    EXPECT_TRUE(library().folderWithId("+4"));
    Foundation::UserDefaults::standard().set("selectedFolder", "4");
    // The stored selection is followed even to a flagged folder.
    EXPECT_TRUE(library().selectedFolder()->isSameObject(*history));
    // Name lookup is exact: "history" in lower case finds nothing.
    EXPECT_EQ(library().folderNamed("history"), nullptr);
}

TEST_F(LibraryTest, SelectedFolderFallsBackAsTheDefaultSays) {
    // The folders are High (id 1, order 5), Low (id 2, order 2) and a flagged folder (id 3, order
    // 0).
    auto high = addFolder("High", 1, 5);
    auto low = addFolder("Low", 2, 2);
    auto flagged = addFolder("Flagged", 3, 0);
    Realm::open()->write([&] { markDeleted(*flagged); });
    auto& defaults = Foundation::UserDefaults::standard();

    // No text: the live folder with the lowest order.
    EXPECT_TRUE(library().selectedFolder()->isSameObject(*low));
    EXPECT_FALSE(defaults.stringForKey("selectedFolder"));

    // A number no folder has, or text that is no number: a new "Palette".
    for (std::string stored : {"42", "abc", "4x", ""}) {
        defaults.set("selectedFolder", stored);
        auto made = library().selectedFolder();
        ASSERT_TRUE(made) << stored;
        EXPECT_EQ(made->folderName(), "Palette");
        EXPECT_EQ(made->order(), 1);
        EXPECT_FALSE(made->isDefault());
        EXPECT_EQ(defaults.stringForKey("selectedFolder"), std::to_string(made->folderId()));
    }
    // A stored id that exists wins over order: High is chosen although Low's order is lower.
    defaults.set("selectedFolder", "1");
    EXPECT_TRUE(library().selectedFolder()->isSameObject(*high));
}

TEST_F(LibraryTest, EmptyStoreWithoutDefaultMakesAPaletteNumberedOne) {
    // With no folders and no stored selection, the library makes a Palette numbered 1 and stores
    // "1" as the selection.
    auto made = library().selectedFolder();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->folderId(), 1);
    EXPECT_EQ(Foundation::UserDefaults::standard().stringForKey("selectedFolder"), "1");
}

TEST_F(LibraryTest, CreateDefaultFolderNamesItAfterTheComputer) {
    // An empty computer name falls back to "Local". The folder made is the default one, with id 1
    // and order 1, and it is selected.
    AppKit::NSHost::setLocalizedName("");
    ZNLColorsLibrary::createDefaultFolder();
    auto local = library().folderNamed("Local");
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->isDefault());
    EXPECT_EQ(local->order(), 1);
    EXPECT_EQ(local->folderId(), 1);
    EXPECT_EQ(Foundation::UserDefaults::standard().stringForKey("selectedFolder"), "1");

    ZNLColorsLibrary::createDefaultFolder();  // already there
    EXPECT_EQ(ZNLColorsLibrary::allFolders()->count(), 1u);

    // With a folder already there, neither the repeat call nor a missing computer name adds a
    // second folder.
    AppKit::NSHost::setLocalizedName(std::nullopt);  // no name at all
    ZNLColorsLibrary::createDefaultFolder();
    EXPECT_EQ(ZNLColorsLibrary::allFolders()->count(), 1u);

    // A new computer name adds a second folder, numbered 2, and selects it.
    AppKit::NSHost::setLocalizedName("Studio");
    ZNLColorsLibrary::createDefaultFolder();
    ASSERT_TRUE(library().folderNamed("Studio"));
    EXPECT_EQ(Foundation::UserDefaults::standard().stringForKey("selectedFolder"), "2");
}

TEST_F(LibraryTest, NextFolderIdFollowsTheLastFolderUnlessItsSuccessorIsTaken) {
    struct Case {
        std::vector<std::int64_t> stored;
        std::int64_t next;
    };
    // Each pair is the ids stored, in the order they were added, and the expected next id. For {1,
    // 5, 3}, the last id is 3 and 4 is free, so the answer is 4. For {1, 3, 2}, the successor 3 is
    // taken, so the answer is 4, one past the largest. A duplicate {7, 7} gives 8.
    for (auto& c : std::vector<Case>{{{}, 1}, {{4}, 5}, {{1, 5, 3}, 4}, {{1, 3, 2}, 4}, {{2, 1}, 3}, {{7, 7}, 8}}) {
        // Every case starts from an empty store.
        Realm::open()->write([] { Realm::open()->removeAll(); });
        for (auto n : c.stored) addFolder("f", n);
        EXPECT_EQ(ZNLColorFolder::nextFolderId(), c.next) << ::testing::PrintToString(c.stored);
    }
    Realm::open()->write([] { Realm::open()->removeAll(); });
    // The largest int64 id has no successor, so there is no next id.
    addFolder("max", std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(ZNLColorFolder::nextFolderId(), std::nullopt);
    // A store that cannot be opened also gives no id, along with one alert.
    breakStore();
    EXPECT_EQ(ZNLColorFolder::nextFolderId(), std::nullopt);
    EXPECT_EQ(alerts->shown().size(), 1u);
}

TEST_F(LibraryTest, MoveItemsHandsTheOrderValuesRound) {
    auto folder = addFolder("F", 1);
    auto a = addItem(folder, "#aaaaaa", 1);
    auto b = addItem(folder, "#bbbbbb", 2);
    auto c = addItem(folder, "#cccccc", 3);
    addItem(folder, "#dddddd", 10, true);  // flagged colours keep their order
    // Positions are zero-based among the live colours in order. Moving 0 to 2 turns a, b, c into
    // b, c, a, and the values 1, 2, 3 are handed round. The flagged colour at 10 is not touched.
    EXPECT_TRUE(folder->moveItems(0, 2));
    EXPECT_EQ(b->order(), 1);
    EXPECT_EQ(c->order(), 2);
    EXPECT_EQ(a->order(), 3);
    EXPECT_THAT(colours(folder), ElementsAre("#bbbbbb", "#cccccc", "#aaaaaa"));
    // Moving an item onto its own position succeeds and changes nothing.
    EXPECT_TRUE(folder->moveItems(1, 1));
    EXPECT_THAT(colours(folder), ElementsAre("#bbbbbb", "#cccccc", "#aaaaaa"));

    // There are only three live colours, so 3 is out of range and so is any negative position.
    // Each of these calls fails and leaves the orders as they were.
    for (auto [from, to] : std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 0}, {0, 3}, {-1, 0}, {0, -1}}) {
        EXPECT_FALSE(folder->moveItems(from, to));
        EXPECT_THAT(colours(folder), ElementsAre("#bbbbbb", "#cccccc", "#aaaaaa"));
    }
    ObjectStore::testing::failNextCommits(1);
    // A failed commit also returns false, keeps the orders and raises no alert.
    EXPECT_FALSE(folder->moveItems(0, 1));
    EXPECT_THAT(colours(folder), ElementsAre("#bbbbbb", "#cccccc", "#aaaaaa"));
    EXPECT_THAT(alerts->shown(), IsEmpty());
}

TEST_F(LibraryTest, ColorListKeepsEveryColourWhenNamesRepeat) {
    auto folder = addFolder("F", 1);
    // The orders run 2, 1, 3. The list follows the order the colours were added here, not the
    // order field, so first keeps "Brand" and second becomes "Brand 2". The unnamed black colour
    // gets a name of its own, and the flagged colour is left out.
    auto first = addItem(folder, "#ff0000ff", 2);
    auto second = addItem(folder, "#00ff00ff", 1);
    auto third = addItem(folder, "#000000ff", 3);
    addItem(folder, "#0000ffff", 4, true);
    library().colorService().renameColor(first, "Brand");
    library().colorService().renameColor(second, "Brand");
    auto list = folder->colorList();
    EXPECT_THAT(list->allKeys(), ElementsAre("Brand", "Brand 2", "Black"));
    EXPECT_EQ(*list->colorWithKey("Brand"), *colorWithHex("#ff0000ff"));
    EXPECT_EQ(*list->colorWithKey("Brand 2"), *colorWithHex("#00ff00ff"));
    // A made-up name never takes a name another colour of the folder has.
    library().colorService().renameColor(third, "Brand 2");
    auto fourth = addItem(folder, "#ffffffff", 5);
    library().colorService().renameColor(fourth, "Brand");
    list = folder->colorList();
    EXPECT_THAT(list->allKeys(), ElementsAre("Brand", "Brand 3", "Brand 2", "Brand 4"));
    EXPECT_EQ(*list->colorWithKey("Brand 2"), *colorWithHex("#000000ff"));

    std::string path = dir + "/F.clr";
    // Writing returns nullopt on success. Reading the file back gives the same keys.
    EXPECT_EQ(folder->writeColorList(path), std::nullopt);
    auto back = AppKit::NSColorList::listWithContentsOfFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->allKeys(), list->allKeys());
    // A directory that does not exist gives a Cocoa-domain error rather than nullopt.
    auto error = folder->writeColorList(dir + "/missing/F.clr");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "NSCocoaErrorDomain");
}

TEST_F(LibraryTest, CopyToPasteboardLeavesTheTextAsTheOnlyContent) {
    auto pasteboard = AppKit::NSPasteboard::generalPasteboard();
    pasteboard->clearContents();
    // A second type is put on the pasteboard so the check can show that copying clears it.
    pasteboard->setString("other", "com.example.other");
    EXPECT_TRUE(copyToPasteboard("#ABCDEF"));
    EXPECT_EQ(clipboard(), "#ABCDEF");
    EXPECT_THAT(pasteboard->types(), ElementsAre(AppKit::NSPasteboardTypeString));
}

}  // namespace
}  // namespace librarytest
