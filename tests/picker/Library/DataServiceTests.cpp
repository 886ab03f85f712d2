/*
 * Tests of ZNLDataService, the typed store wrapper used for colours and folders. They cover
 * create, update, delete, the read queries and the specialised updates built on them. The fixture
 * holds one service per type and a helper that lists the orders of a result. Failures are forced
 * with failNextCommits or breakStore, and the tests check which failures raise an alert and which
 * quietly hand back null or an error.
 */
#include <gmock/gmock.h>

#include "LibraryTestSupport.h"
#include "picker/Colors/NSColorAdditions.h"
#include "support/InvalidUTF8.h"

namespace librarytest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DataServiceTest : public LibraryTest {
protected:
    ZNLDataService<ZNLColorItem> items;
    ZNLDataService<ZNLColorFolder> folders;

    // Lists the orders in the result's own sequence, so any sorting a query applied shows up in
    // the list.
    static std::vector<std::int64_t> orders(const ObjectStore::Results<ZNLColorItem>& r) {
        std::vector<std::int64_t> out;
        for (auto& i : r.objects()) out.push_back(i->order());
        return out;
    }
};

TEST_F(DataServiceTest, CreateReturnsTheObjectItWasGivenAndQueriesFindIt) {
    auto item = std::make_shared<ZNLColorItem>();
    auto created = items.create(item);
    // create returns the very shared pointer it was given, not a copy.
    EXPECT_EQ(created, item);
    auto found = items.filter(ObjectStore::Predicate("id == %@", {item->id()}));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->count(), 1u);
    EXPECT_TRUE(found->first()->isSameObject(*item));
    EXPECT_THAT(alerts->shown(), IsEmpty());
}

TEST_F(DataServiceTest, CreatingAnObjectWithATakenIdShowsTheStoreAlertAndReturnsNothing) {
    auto first = items.create(std::make_shared<ZNLColorItem>());
    auto twin = std::make_shared<ZNLColorItem>();
    // The twin reuses the first item's id, so the add conflicts with the stored object.
    twin->setId(first->id());
    twin->setColor("#000000");
    // The conflict gives null and one warning alert with a single "Ok" button, and the alert text
    // contains the id.
    EXPECT_EQ(items.create(twin), nullptr);
    ASSERT_EQ(alerts->shown().size(), 1u);
    EXPECT_EQ(alerts->shown()[0].style, AppKit::NSAlertStyle::warning);
    EXPECT_THAT(alerts->shown()[0].buttons, ElementsAre("Ok"));
    EXPECT_NE(alerts->shown()[0].messageText.find(first->id()), std::string::npos);
    EXPECT_EQ(items.all()->count(), 1u);
    // The store still has one item, and the twin's "#000000" did not overwrite the first item's
    // colour.
    EXPECT_EQ(first->color(), "#ffffff");
}

TEST_F(DataServiceTest, FailedCommitOfAnUpdateShowsOneAlertAndKeepsTheStoreAsItWas) {
    auto item = items.create(std::make_shared<ZNLColorItem>());
    ObjectStore::testing::failNextCommits(1);
    EXPECT_EQ(items.renameColor(item, "Sky"), nullptr);
    EXPECT_EQ(alerts->shown().size(), 1u);
    // The failed commit rolled the rename back, so the name is still empty. The retry below
    // succeeds.
    EXPECT_EQ(item->colorName(), "");
    EXPECT_EQ(items.renameColor(item, "Sky"), item);
    EXPECT_EQ(item->colorName(), "Sky");
}

// Every name entering the library is made valid UTF-8 (the rename, the
// editor's save, a new folder); text that is valid is kept byte for byte.
TEST_F(DataServiceTest, NamesThatAreNotUTF8AreMendedWhereTheyEnter) {
    auto item = items.create(std::make_shared<ZNLColorItem>());
    auto folder = folders.create(std::make_shared<ZNLColorFolder>());
    // Every entry path must mend the same bytes to the same text. Those paths are renameColor,
    // renameFolder, an update closure, and a folder created with a bad name already set.
    for (const auto& form : testsupport::invalidUTF8Forms()) {
        SCOPED_TRACE(form.what);
        ASSERT_EQ(items.renameColor(item, form.bytes), item);
        EXPECT_EQ(item->colorName(), form.mended);
        ASSERT_EQ(folders.renameFolder(folder, form.bytes), folder);
        EXPECT_EQ(folder->folderName(), form.mended);
        ASSERT_TRUE(items.update(item, [&](ZNLColorItem& i) { i.setColorName("editor " + form.bytes); }));
        EXPECT_EQ(item->colorName(), "editor " + form.mended);
        auto made = std::make_shared<ZNLColorFolder>();
        made->setFolderName(form.bytes);
        ASSERT_TRUE(folders.create(made));
        EXPECT_EQ(folders.filter(ObjectStore::Predicate("id == %@", {made->id()}))->first()->folderName(), form.mended);
    }
    for (const std::string& valid :
         {std::string("nul \0 bell \x07", 11), std::string(10000, 'n'), std::string("Gr\xc3\xbcn \xf0\x9f\x98\x80")}) {
        items.renameColor(item, valid);
        EXPECT_EQ(item->colorName(), valid);
        folders.renameFolder(folder, valid);
        EXPECT_EQ(folder->folderName(), valid);
    }
    EXPECT_THAT(alerts->shown(), IsEmpty());
}

TEST_F(DataServiceTest, DeleteHandsBackItsErrorsInsteadOfReportingSuccess) {
    auto keep = items.create(std::make_shared<ZNLColorItem>());
    auto gone = items.create(std::make_shared<ZNLColorItem>());
    // A successful delete returns nullopt and invalidates the object.
    EXPECT_EQ(items.delete_(gone), std::nullopt);
    EXPECT_TRUE(gone->isInvalidated());

    ObjectStore::testing::failNextCommits(1);
    // A failed commit is handed back as commitFailed without an alert, and the object stays valid.
    auto error = items.delete_(keep);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, static_cast<long>(ObjectStore::ErrorCode::commitFailed));
    EXPECT_THAT(alerts->shown(), IsEmpty());
    EXPECT_FALSE(keep->isInvalidated());

    // A store that cannot be opened gives fileAccess, and this failure does raise one alert.
    breakStore();
    error = items.delete_(keep);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, static_cast<long>(ObjectStore::ErrorCode::fileAccess));
    EXPECT_EQ(alerts->shown().size(), 1u);
}

TEST_F(DataServiceTest, ReadsFilterAndSortOnlyAsAsked) {
    auto folder = addFolder("F", 1);
    // The orders are 2, 7 (flagged) and 1. all counts 3, the filter counts 2, the descending sort
    // gives 2, 1, and TRUEPREDICATE keeps the flagged 7.
    addItem(folder, "#111111", 2);
    addItem(folder, "#222222", 7, true);
    addItem(folder, "#333333", 1);
    EXPECT_EQ(items.all()->count(), 3u);
    EXPECT_EQ(items.filter("isDeleted == false")->count(), 2u);
    EXPECT_THAT(orders(*items.sorted("isDeleted == false", {"order", ZNLSortingOptions::descending})),
                ElementsAre(2, 1));
    EXPECT_THAT(orders(*items.sorted("TRUEPREDICATE", {"order", ZNLSortingOptions::ascending})), ElementsAre(1, 2, 7));
}

TEST_F(DataServiceTest, AddItemToFolderPlacesTheItemAfterEveryColourFlaggedOnesIncluded) {
    auto empty = addFolder("Empty", 1);
    auto lone = items.create(std::make_shared<ZNLColorItem>());
    // The folder is returned. In an empty folder the item gets order 1 and the folder as its
    // owner.
    EXPECT_EQ(folders.addItemToFolder(empty, lone), empty);
    EXPECT_EQ(lone->order(), 1);
    EXPECT_TRUE(lone->owner()->isSameObject(*empty));

    auto full = addFolder("Full", 2);
    addItem(full, "#111111", 1);
    addItem(full, "#222222", 2);
    addItem(full, "#333333", 7, true);
    auto added = items.create(std::make_shared<ZNLColorItem>());
    folders.addItemToFolder(full, added);
    // Orders 1, 2 and 7 (flagged) are present, so the added item gets 8.
    EXPECT_EQ(added->order(), 8);
}

TEST_F(DataServiceTest, SpecialisedUpdatesWriteTheirFields) {
    auto folder = addFolder("F", 1);
    auto item = items.create(std::make_shared<ZNLColorItem>());
    auto red = AppKit::NSColor::colorWithRed(1, 0, 0, 1);
    EXPECT_EQ(folders.setColorHex(folder, *red), folder);
    // setColorHex writes six digits, and setColorHexWithAlpha below writes eight.
    EXPECT_EQ(folder->color(), "#ff0000");
    items.setColorHexWithAlpha(item, *red);
    EXPECT_EQ(item->color(), "#ff0000ff");
    folders.setFormatId(folder, ColorFormat{3, "CSS RGBA", "rgba(%r, %g, %b, %a)", "css"});
    // Only the format's number, its first field, is stored on the folder.
    EXPECT_EQ(folder->formatId(), 3);
    folders.renameFolder(folder, "Renamed");
    EXPECT_EQ(folder->folderName(), "Renamed");
    items.update(item, [](ZNLColorItem& i) { markDeleted(i); });
    EXPECT_TRUE(item->isDeleted());

    // updateColor applies the edit through this handler, so the values checked below are the ones
    // it writes. Alpha 0.5 becomes 7f.
    struct Window : ZNLEditedColorHandler {
        void updateEditedColor(ZNLColorItem& i, const AppKit::NSColorRef& c,
                               const std::optional<std::string>& name) override {
            i.setColor(hexRGBA(*c));
            i.setColorName(name.value_or(""));
        }
    } window;
    items.updateColor(item, AppKit::NSColor::colorWithRed(0, 0, 1, 0.5), "Half blue", window);
    EXPECT_EQ(item->color(), "#0000ff7f");
    EXPECT_EQ(item->colorName(), "Half blue");
    EXPECT_THAT(alerts->shown(), IsEmpty());
}

TEST_F(DataServiceTest, AStoreThatCannotBeOpenedGivesTheAlertAndNothing) {
    auto item = std::make_shared<ZNLColorItem>();
    breakStore();
    // With the store broken, five calls each record one alert. create and update return null, and
    // the reads return empty results. The first alert names the store file.
    EXPECT_EQ(items.create(item), nullptr);
    EXPECT_EQ(items.update(item, [](ZNLColorItem& i) { i.setColorName("x"); }), nullptr);
    EXPECT_FALSE(items.all());
    EXPECT_FALSE(items.filter("isDeleted == false"));
    EXPECT_FALSE(items.sorted("isDeleted == false", {"order", ZNLSortingOptions::ascending}));
    EXPECT_EQ(alerts->shown().size(), 5u);
    EXPECT_NE(alerts->shown()[0].messageText.find("default.realm"), std::string::npos);
}

}  // namespace
}  // namespace librarytest
