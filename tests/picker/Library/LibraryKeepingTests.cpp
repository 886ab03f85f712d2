// What the library keeps when the user deletes History or a folder, and what
// a library that cannot be written still shows.

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LibraryTestSupport.h"

namespace librarytest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> liveColours(const std::shared_ptr<ZNLColorFolder>& folder) {
    std::vector<std::string> out;
    for (auto& i : folder->objects().filter("isDeleted == false").sorted("order").objects()) out.push_back(i->color());
    return out;
}

std::size_t liveFolders(const std::string& name) {
    auto folders = ZNLColorsLibrary::allFolders();
    std::size_t n = 0;
    for (auto& f : folders->filter("isDeleted == false").objects()) n += f->folderName() == name;
    return n;
}

// The History tab's "Delete", then picks and an editor save: each one goes
// into a live History, never into the flagged one.
TEST_F(LibraryTest, PicksAfterHistoryWasDeletedGoIntoANewHistory) {
    ZNLColorsLibrary::addToHistory(AppKit::NSColor::colorWithRed(1, 0, 0, 1));
    auto first = ZNLColorsLibrary::historyFolder();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id(), kHistoryFolderID);
    library().folderService().update(first, [](ZNLColorFolder& f) { markDeleted(f); });
    EXPECT_EQ(ZNLColorsLibrary::existingHistoryFolder(), nullptr);
    EXPECT_EQ(liveFolders("History"), 0u);

    ZNLColorsLibrary::addToHistory(AppKit::NSColor::colorWithRed(0, 1, 0, 1));
    ZNLColorsLibrary::addToHistory(AppKit::NSColor::colorWithRed(1, 0, 0, 1));  // the one deleted with it
    library().addColor("#0000ffff", ZNLColorsLibrary::historyFolder());         // the editor's save
    auto second = ZNLColorsLibrary::existingHistoryFolder();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->isDeleted());
    EXPECT_FALSE(second->isSameObject(*first));
    // The shared id stays with the deleted folder until its deletion is gone.
    EXPECT_NE(second->id(), kHistoryFolderID);
    EXPECT_THAT(liveColours(second), ElementsAre("#00ff00ff", "#ff0000ff", "#0000ffff"));
    EXPECT_THAT(liveColours(first), IsEmpty());
    EXPECT_EQ(liveFolders("History"), 1u);
    EXPECT_THAT(alerts->shown(), IsEmpty());

    // Once the flagged folder has left the store, a deleted History is made
    // again with the shared id.
    library().folderService().update(second, [](ZNLColorFolder& f) { markDeleted(f); });
    auto realm = Realm::open();
    realm->write([&] { realm->remove(first); });
    ZNLColorsLibrary::addToHistory(AppKit::NSColor::colorWithRed(0, 0, 0, 1));
    auto third = ZNLColorsLibrary::existingHistoryFolder();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->id(), kHistoryFolderID);
    EXPECT_THAT(liveColours(third), ElementsAre("#000000ff"));
}

TEST_F(LibraryTest, DeletingAFolderFlagsItsColours) {
    auto brand = addFolder("Brand", 1);
    auto other = addFolder("Other", 2);
    auto a = addItem(brand, "#111111", 1);
    auto b = addItem(brand, "#222222", 2);
    auto kept = addItem(other, "#333333", 1);
    library().folderService().update(brand, [](ZNLColorFolder& f) { markDeleted(f); });
    auto realm = Realm::open();
    EXPECT_TRUE(brand->isDeleted());
    EXPECT_TRUE(a->isDeleted());
    EXPECT_TRUE(b->isDeleted());
    EXPECT_FALSE(kept->isDeleted());
    EXPECT_EQ(realm->objects<ZNLColorItem>().filter("isDeleted == false").count(), 1u);
}

class ReadOnlyLibraryTest : public LibraryTest {
protected:
    void TearDown() override {
        ObjectStore::testing::denyStoreWrites(false);
        chmod(dir.c_str(), 0700);
        LibraryTest::TearDown();
    }

    // 300 colours in "Brand", then the store is closed.
    void fillLibrary() {
        auto brand = addFolder("Brand", 1);
        auto realm = Realm::open();
        realm->write([&] {
            for (int i = 0; i < 300; ++i) {
                auto item = std::make_shared<ZNLColorItem>();
                char hex[16];
                std::snprintf(hex, sizeof hex, "#%06xff", i);
                item->setColor(hex);
                item->setOrder(i);
                item->setOwner(brand);
                realm->add(item);
            }
        });
    }
};

// Read-only for the user: as root, the store is told so.
TEST_F(ReadOnlyLibraryTest, ShowsEveryColourSaysOnceThatChangesAreNotKeptAndStillCopiesPicks) {
    fillLibrary();
    if (geteuid() == 0)
        ObjectStore::testing::denyStoreWrites(true);
    else
        ASSERT_EQ(chmod(dir.c_str(), 0500), 0);

    auto realm = Realm::open();
    EXPECT_TRUE(realm->isReadOnly());
    EXPECT_EQ(realm->objects<ZNLColorItem>().count(), 300u);
    EXPECT_THROW(realm->beginWrite(), ObjectStore::RealmError);

    // A pick is refused as read-only (the shell still copies it and tells once).
    for (auto c : {AppKit::NSColor::colorWithRed(1, 0, 0, 1), AppKit::NSColor::colorWithRed(0, 1, 0, 1)}) {
        const auto added = ZNLColorsLibrary::addToHistory(c);
        EXPECT_EQ(added.failure, HistoryAddition::Failure::readOnly);
        EXPECT_TRUE(added.readOnlyStore);
    }
    library().addColor("#0000ffff", library().folderNamed("Brand"));
    library().folderService().renameFolder(library().folderNamed("Brand"), "Renamed");
    ASSERT_EQ(alerts->shown().size(), 1u);
    EXPECT_THAT(alerts->messages()[0], ::testing::HasSubstr("changes made in this session are not kept"));
    EXPECT_EQ(realm->objects<ZNLColorItem>().count(), 300u);
    EXPECT_TRUE(library().folderNamed("Brand"));
}

}  // namespace
}  // namespace librarytest
