// A damaged library: the file is kept as found, and every colour and folder
// that can still be read comes back in a new one.

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include "LibraryTestSupport.h"

namespace librarytest {
namespace {

// Reads the whole file as bytes; a missing file gives an empty string because the stream fails at
// once.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates first, so shorter contents fully replace the file, as when the damaged bytes are
// written back.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class SalvageTest : public LibraryTest {
protected:
    std::string path() const { return dir + "/default.realm"; }

    // 300 colours in "Brand" and a History, then the store closed (its log
    // folded into the file).
    void fillLibrary() {
        auto brand = addFolder("Brand", 1);
        // Making History here means a healthy library has two live folders, which is the folder
        // count the readable cases expect back.
        ASSERT_TRUE(ZNLColorsLibrary::historyFolder());
        auto realm = Realm::open();
        realm->write([&] {
            for (int i = 0; i < 300; ++i) {
                auto item = std::make_shared<ZNLColorItem>();
                char hex[16];
                // Multiplying by 4099 spreads the values, and all of them fit in six hex digits.
                // For example, i = 299 gives 1225601, which is "#12b381ff". The result needs 10
                // bytes including the terminator.
                std::snprintf(hex, sizeof hex, "#%06xff", i * 4099);
                item->setColor(hex);
                item->setColorName("colour number " + std::to_string(i));
                item->setOrder(i);
                item->setOwner(brand);
                realm->add(item);
            }
        });
    }

    // The first page of a table's tree, as the catalogue names it.
    std::int64_t rootPage(const std::string& table) {
        // Reads the catalogue through sqlite in read-only mode; if the table is not found, the
        // result is 0, which the test rejects by asserting a page above 1.
        sqlite3* db = nullptr;
        sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = ?", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        std::int64_t page = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
        sqlite3_finalize(st);
        sqlite3_close(db);
        return page;
    }

    // Pages are numbered from 1 and are 4096 bytes long, so page p starts at (p - 1) * 4096; page
    // 3, for example, covers bytes 8192 to 12287. Bounds are not checked; the caller asserts that
    // the file size is a multiple of 4096.
    void overwritePages(std::string& bytes, std::int64_t first, std::int64_t last) {
        for (std::int64_t p = first; p <= last; ++p)
            for (std::size_t i = 0; i < 4096; ++i)
                bytes[static_cast<std::size_t>(p - 1) * 4096 + i] = static_cast<char>(0xA5 ^ i);
    }

    // Opens the store on every call and counts the live objects of the class named by cls.
    std::size_t live(const char* cls) {
        auto realm = Realm::open();
        return realm->objects(cls).filter(ObjectStore::Predicate("isDeleted == false")).count();
    }
};

TEST_F(SalvageTest, EveryReadableColourComesBackAndTheDamagedFileIsKeptAsFound) {
    struct Case {
        const char* damage;
        std::size_t colours, folders;
    };
    // Overwriting pages 3 and 4, or only the colours' root page, still leaves all 300 colours and
    // both folders readable; writing over every byte leaves none.
    for (const Case& c :
         {Case{"pages 3-4", 300, 2}, Case{"the colours' first page", 300, 2}, Case{"everything", 0, 0}}) {
        SCOPED_TRACE(c.damage);
        // Each case starts from an empty directory, because the previous case left behind a
        // salvaged library and a damaged copy.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        fillLibrary();
        ASSERT_EQ(live("ZNLColorItem"), 300u);
        std::string bytes = readFile(path());
        ASSERT_EQ(bytes.size() % 4096, 0u);
        const std::string name = c.damage;
        if (name == "pages 3-4") {
            overwritePages(bytes, 3, 4);
        } else if (name == "the colours' first page") {
            const auto root = rootPage("class_ZNLColorItem");
            ASSERT_GT(root, 1);
            overwritePages(bytes, root, root);
        } else {
            // This pattern overwrites the header as well, so nothing in the file can be read.
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
        }
        writeFile(path(), bytes);
        // This confirms the damage is detected before the salvage runs.
        EXPECT_THROW(Realm::open(), ObjectStore::RealmError);

        auto told = salvageLibraryStore();
        ASSERT_TRUE(told);
        EXPECT_EQ(live("ZNLColorItem"), c.colours);
        EXPECT_EQ(live("ZNLColorFolder"), c.folders);
        EXPECT_THAT(*told, ::testing::HasSubstr(std::to_string(c.colours) + " colours and " +
                                                std::to_string(c.folders) + " folders came back"));
        // Kept byte for byte, where the alert says.
        std::string kept;
        // The set-aside copy is found by its name prefix, skipping any ".salvage" file; it must
        // match the damaged bytes exactly.
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename().string().rfind("default.realm.damaged-", 0) == 0 &&
                entry.path().extension() != ".salvage")
                kept = entry.path().string();
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(readFile(kept), bytes);
        EXPECT_THAT(*told, ::testing::HasSubstr(kept));
        // The checks on the 300th name and on a 301st colour being added show that the salvaged
        // library keeps names and orders and accepts new writes.
        if (c.colours) {
            // Names, folders and orders as they were; new colours get new keys and ids.
            auto brand = library().folderNamed("Brand");
            ASSERT_TRUE(brand);
            auto items = brand->objects().sorted("order");
            ASSERT_EQ(items.count(), 300u);
            EXPECT_EQ(items.at(299)->colorName(), "colour number 299");
            EXPECT_TRUE(library().addColor("#abcdefff", brand));
            EXPECT_EQ(brand->objects().count(), 301u);
        }
    }
}

}  // namespace
}  // namespace librarytest
