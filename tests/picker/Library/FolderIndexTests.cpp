// The folders' index against a pass over the colours, through every kind of
// change a colour goes through: adds, flags, new text, new dates, moves,
// removals, a cancelled write and another connection's commit.

#include <thread>

#include "LibraryTestSupport.h"
#include "picker/Library/FolderIndex.h"
#include "picker/Library/ZNLDataService.h"

namespace librarytest {
namespace {

// Checks the folder index's answers against plain scans of the colours, which read the same things
// the slow way.
class FolderIndexTest : public LibraryTest {
protected:
    // What the index answers, read by a pass over the folder's colours.
    static std::optional<std::int64_t> scannedLargest(const ZNLColorFolder& folder) {
        // Flagged colours count here too. An empty folder gives nullopt.
        std::optional<std::int64_t> largest;
        for (auto& item : folder.objects().objects())
            largest = largest ? std::max(*largest, item->order()) : item->order();
        return largest;
    }
    // Returns the first live colour in store order whose folded text matches. It uses the index's
    // own key function, so both sides fold the text the same way.
    static std::shared_ptr<ZNLColorItem> scannedLive(const ZNLColorFolder& folder, const std::string& text) {
        for (auto& item : folder.objects().objects())
            if (!item->isDeleted() &&
                libraryservice::FolderIndex::key(item->color()) == libraryservice::FolderIndex::key(text))
                return item;
        return nullptr;
    }
    // For each folder, compares the largest order, the live colour found for six probe texts
    // (including case and non-ASCII variants) and the newest live colours by created date.
    void expectAgrees(const std::vector<std::shared_ptr<ZNLColorFolder>>& folders, const std::string& step) {
        for (auto& folder : folders) {
            auto index = libraryservice::FolderIndex::of(*folder);
            ASSERT_TRUE(index) << step;
            EXPECT_EQ(index->largestOrder(*folder), scannedLargest(*folder)) << step << " in " << folder->folderName();
            for (const std::string text : {"#0a0a0a", "#0A0A0A", "#1b1b1b", "#2c2c2c", "#Ää", "#ää"}) {
                auto indexed = index->liveColor(*folder, text), scanned = scannedLive(*folder, text);
                EXPECT_EQ(indexed ? indexed->id() : "none", scanned ? scanned->id() : "none")
                    << step << ": " << text << " in " << folder->folderName();
            }
            // The newest live colours, as the recent-colours menu reads them.
            std::vector<std::string> queried;
            for (auto& item : folder->objects().filter("isDeleted == false").sorted("created", false).objects())
                queried.push_back(item->id());
            // Asks for 3 and for one more than exist, so the count must be clipped to the colours
            // there are.
            for (std::size_t count : {std::size_t{3}, queried.size() + 1}) {
                std::vector<std::string> newest;
                for (auto& item : index->newestColors(*folder, count)) newest.push_back(item->id());
                std::vector<std::string> expected(
                    queried.begin(), queried.begin() + static_cast<std::ptrdiff_t>(std::min(count, queried.size())));
                EXPECT_EQ(newest, expected) << step << ": newest " << count << " in " << folder->folderName();
            }
        }
    }
};

TEST_F(FolderIndexTest, AgreesWithAPassOverTheColoursThroughEveryChange) {
    auto a = addFolder("A", 1), b = addFolder("B", 2);
    const std::vector<std::shared_ptr<ZNLColorFolder>> folders{a, b};
    expectAgrees(folders, "empty");
    auto realm = Realm::open();
    std::vector<std::shared_ptr<ZNLColorItem>> items;
    // "#0A0A0A" comes after "#0a0a0a", so it is refused and items[2] is null.
    for (const char* hex : {"#0a0a0a", "#1B1B1B", "#0A0A0A", "#ÄÄ", "#2c2c2c"})
        items.push_back(library().addColor(hex, a));
    ASSERT_EQ(items.size(), 5u);
    ASSERT_TRUE(items[0] && items[1] && items[3] && items[4]);
    EXPECT_FALSE(items[2]) << "the same text in other letters is a duplicate";
    expectAgrees(folders, "added");

    struct Step {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Step> steps{
        {"flagged", [&] { realm->write([&] { items[0]->setIsDeleted(true); }); }},
        {"new text", [&] { realm->write([&] { items[1]->setColor("#0A0A0A"); }); }},
        {"reordered", [&] { realm->write([&] { items[4]->setOrder(-3); }); }},
        {"redated",
         [&] {
             realm->write([&] {
                 items[4]->setCreated(Foundation::Date{5});
                 // The date 9e9 makes the flagged items[0] the newest, and it must only appear
                 // once it is live again.
                 items[0]->setCreated(Foundation::Date{9e9});
                 items[3]->setCreated(Foundation::Date{5});  // a tie: in store order
             });
         }},
        {"moved", [&] { realm->write([&] { libraryservice::placeInFolder(b, *items[1]); }); }},
        {"bulk",
         [&] {
             realm->write([&] {
                 for (int i = 0; i < 50; ++i) {
                     auto item = std::make_shared<ZNLColorItem>();
                     item->setColor(i % 2 ? "#1b1b1b" : "#2C2C2C");
                     realm->add(item);
                     // i % 3 sends two of every three colours to a and the rest, starting with i =
                     // 0, to b.
                     libraryservice::placeInFolder(i % 3 ? a : b, *item);
                 }
             });
         }},
        {"removed", [&] { realm->write([&] { realm->remove(items[3]); }); }},
        {"unflagged", [&] { realm->write([&] { items[0]->setIsDeleted(false); }); }},
        {"cancelled",
         [&] {
             realm->beginWrite();
             items[4]->setOrder(1000);
             libraryservice::placeInFolder(b, *items[0]);
             // After a cancelled write, the index must match the state before the write began.
             realm->cancelWrite();
         }},
        {"another connection",
         [&] {
             const std::string id = items[4]->id();
             // The write runs on another thread's connection. refresh then brings that commit into
             // this handle.
             std::thread([id] {
                 auto other = Realm::open();
                 auto item = other->object<ZNLColorItem>(id);
                 other->write([&] {
                     item->setOrder(5000);
                     item->setColor("#0a0a0a");
                 });
             }).join();
             realm->refresh();
         }},
        {"folder removed", [&] { realm->write([&] { realm->remove(b); }); }},
    };
    for (auto& step : steps) {
        step.change();
        // Once b is removed, only a is checked.
        expectAgrees(step.name == std::string("folder removed") ? std::vector{a} : folders, step.name);
    }
    // The order 5000 written by the other connection is now the largest in a.
    EXPECT_EQ(libraryservice::FolderIndex::of(*a)->largestOrder(*a), 5000);
}

TEST_F(FolderIndexTest, PartsBuiltAtDifferentTimesAgreeThroughChangesBetween) {
    // Launch builds the dates alone; the orders and texts come with the
    // first pick, after changes the dates were kept up to date through.
    auto a = addFolder("A", 1);
    auto realm = Realm::open();
    std::vector<std::shared_ptr<ZNLColorItem>> items;
    for (const char* hex : {"#0a0a0a", "#1b1b1b", "#2c2c2c"}) items.push_back(library().addColor(hex, a));
    ASSERT_TRUE(items[0] && items[1] && items[2]);
    using Ask = std::function<void(libraryservice::FolderIndex&)>;
    const std::pair<const char*, Ask> firstAsks[] = {
        {"dates first", [&](auto& index) { index.newestColors(*a, 2); }},
        {"orders first", [&](auto& index) { index.largestOrder(*a); }},
        {"texts first", [&](auto& index) { index.liveColor(*a, "#0a0a0a"); }},
    };
    // The date rises by 10 each round, so every round sets a created date not seen before.
    double date = 100;
    // Each round first asks for one part of the index, then changes order, text, date and flag in
    // one write, and then checks every part.
    for (const auto& [name, ask] : firstAsks) {
        // A rolled-back write has the index start again.
        realm->beginWrite();
        // This write is rolled back, so the index starts again before the part is asked for.
        items[0]->setColorName("x");
        realm->cancelWrite();
        ask(*libraryservice::FolderIndex::of(*a));
        realm->write([&] {
            items[0]->setOrder(static_cast<std::int64_t>(date));
            items[1]->setColor("#0A0A0A");
            items[2]->setCreated(Foundation::Date{date += 10});
            items[1]->setIsDeleted(!items[1]->isDeleted());
        });
        expectAgrees({a}, name);
    }
}

TEST_F(FolderIndexTest, APickAfterTheLastColourOfALargeFolderAndNoDuplicate) {
    auto folder = addFolder("History", 1);
    auto realm = Realm::open();
    // 2000 colours placed in turn. Every seventh one, starting with i = 0, is flagged.
    realm->write([&] {
        for (int i = 0; i < 2000; ++i) {
            auto item = std::make_shared<ZNLColorItem>();
            item->setColor("#" + std::to_string(100000 + i));
            item->setIsDeleted(i % 7 == 0);
            realm->add(item);
            libraryservice::placeInFolder(folder, *item);
        }
    });
    // Placing each colour after the largest order gives orders 1 to 2000.
    EXPECT_EQ(scannedLargest(*folder), 2000);
    // A flagged colour's text is free again; a live one's is not.
    EXPECT_TRUE(library().addColor("#100000", folder));
    EXPECT_FALSE(library().addColor("#100001", folder));
    auto last = folder->objects().sorted("order").last();
    EXPECT_EQ(last->color(), "#100000");
    // The new colour follows the largest order, 2000, so it gets 2001 and sorts last.
    EXPECT_EQ(last->order(), 2001);
}

}  // namespace
}  // namespace librarytest
