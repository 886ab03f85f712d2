// The library file at the store's edges: every file that cannot be opened
// is salvaged (none ends the program), a log is never dropped or mixed into
// another library, a newer format is left as it is, and the move of the old
// data folder keeps the user's colours.

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "LibraryTestSupport.h"
#include "StoreFixtures.h"

namespace librarytest {
namespace {

namespace fs = std::filesystem;
using namespace storefixtures;
using ::testing::HasSubstr;

class StoreEdgeTest : public LibraryTest {
protected:
    std::string path() const { return dir + "/default.realm"; }
};

TEST_F(StoreEdgeTest, EveryFileThatCannotBeOpenedIsSalvagedAndKeptAsFound) {
    struct Case {
        const char* name;
        std::size_t mine, late;  // colours back named "mine", "late"
    };
    for (const Case& c :
         {Case{"keys out of order", 290, 0}, Case{"keys out of order in an earlier version's file", 290, 0},
          Case{"a table dropped", 300, 0}, Case{"an emptied file with its log", 0, 50},
          Case{"a missing file's log", 0, 50}, Case{"another program's database", 0, 0}, Case{"text", 0, 0}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string name = c.name;
        std::string log;
        if (name == "keys out of order") {
            putColours(path(), "mine", 300);
            putKeysOutOfOrder(path());
        } else if (name == "keys out of order in an earlier version's file") {
            // Without the log of changed rows an earlier version never made:
            // nothing is written into the file before its rows are read.
            putColours(path(), "mine", 300);
            std::string drop = "DROP TABLE _vexil_changes;";
            for (const char* cls : {"ZNLColorItem", "ZNLColorFolder"})
                for (const char* on : {"insert", "update", "delete"})
                    drop += std::string("DROP TRIGGER _vexil_log_") + cls + "_" + on + ";";
            exec(path(), drop);
            putKeysOutOfOrder(path());
        } else if (name == "a table dropped") {
            putColours(path(), "mine", 300);
            exec(path(), "DROP TABLE class_ZNLColorFolder");
        } else if (name == "an emptied file with its log" || name == "a missing file's log") {
            // The last 50 colours were committed only to the log when the file was cut.
            putColours(path(), "early", 250);
            putColours(path(), "late", 50, &log);
            ASSERT_GT(log.size(), 32u);
            writeFile(path(), "");
            if (name == "a missing file's log") fs::remove(path());
            writeFile(path() + "-wal", log);
        } else if (name == "another program's database") {
            exec(path(), "CREATE TABLE notes(text); INSERT INTO notes VALUES ('a note')");
        } else {
            writeFile(path(), "not a library\n");
        }
        const std::string bytes = fs::exists(path()) ? readFile(path()) : std::string();
        try {
            Realm::open();
            ADD_FAILURE() << "opened";
        } catch (const ObjectStore::RealmError& e) {
            EXPECT_TRUE(isDamagedLibraryError(e.code())) << e.what();
        }

        auto told = salvageLibraryStore();
        ASSERT_TRUE(told);
        EXPECT_EQ(coloursNamed("mine"), c.mine);
        EXPECT_EQ(coloursNamed("late"), c.late);
        // The file and its log kept byte for byte, where the alert says.
        const std::string kept = setAsideAs(dir, "default.realm", "damaged");
        ASSERT_FALSE(kept.empty());
        EXPECT_THAT(*told, HasSubstr(kept));
        EXPECT_TRUE(readFile(kept) == bytes);
        if (!log.empty()) {
            EXPECT_TRUE(readFile(kept + "-wal") == log);
        } else {
            // Nothing was committed into a log the file did not have.
            EXPECT_TRUE(!fs::exists(kept + "-wal") || fs::file_size(kept + "-wal") == 0);
        }
        // The new library is written as any other.
        EXPECT_TRUE(library().addColor("#abcdefff", library().historyFolder()));
    }
}

// A later version's file: refused as it stands, at every open, with the
// version named; nothing of it (file or log) is written or set aside.
TEST_F(StoreEdgeTest, ANewerFormatIsLeftAsItIs) {
    putColours(path(), "mine", 20);
    putNewerFormat(path());
    const std::string bytes = readFile(path()), log = readFile(path() + "-wal");
    ASSERT_GT(log.size(), 32u);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            Realm::open();
            ADD_FAILURE() << "opened";
        } catch (const ObjectStore::RealmError& e) {
            EXPECT_EQ(e.code(), ObjectStore::ErrorCode::schemaVersionNewer);
            EXPECT_FALSE(isDamagedLibraryError(e.code()));
            EXPECT_THAT(e.what(), HasSubstr("format version 2, newer than the version 1"));
        }
    }
    EXPECT_TRUE(readFile(path()) == bytes);
    EXPECT_TRUE(readFile(path() + "-wal") == log);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos) << entry.path();
}

TEST_F(StoreEdgeTest, AnEmptyFileAloneIsSetAsideAndToldOnce) {
    writeFile(path(), "");
    auto told = settleLibraryFile();
    ASSERT_EQ(told.size(), 1u);
    const std::string kept = setAsideAs(dir, "default.realm", "empty");
    ASSERT_FALSE(kept.empty());
    EXPECT_THAT(told[0], HasSubstr(kept));
    EXPECT_EQ(fs::file_size(kept), 0u);
    EXPECT_TRUE(settleLibraryFile().empty());
    EXPECT_TRUE(library().addColor("#abcdefff", library().historyFolder()));
    EXPECT_TRUE(settleLibraryFile().empty());
}

// The data folder of an older version, moved at the first look at the new one.
class FolderMoveTest : public StoreEdgeTest {
protected:
    void SetUp() override {
        StoreEdgeTest::SetUp();
        const char* home = std::getenv("VEXIL_HOME");
        savedHome = home ? home : "";
        setenv("VEXIL_HOME", (dir + "/home").c_str(), 1);
        Foundation::takeFilesSetAsideByFolderMove();
        oldFolder = Foundation::oldApplicationSupportDirectory();
        newFolder = dir + "/home/.local/share/vexil";
        fs::create_directories(oldFolder);
        fs::create_directories(newFolder);
    }
    void TearDown() override {
        setenv("VEXIL_HOME", savedHome.c_str(), 1);
        StoreEdgeTest::TearDown();
    }
    // The move runs here, and the launch's settling after it.
    std::vector<std::string> launch() {
        useStoreAt(Foundation::applicationSupportDirectory() + "/default.realm");
        return settleLibraryFile();
    }
    std::string savedHome, oldFolder, newFolder;
};

// Another library's log, with 300 colours committed only to it, lies in the
// new folder: it is set aside before the user's library moves in beside it.
TEST_F(FolderMoveTest, AStaleLogInTheNewFolderNeverMeetsTheMovedLibrary) {
    std::string otherLog;
    putColours(dir + "/other.realm", "other", 300, &otherLog);
    ASSERT_GT(otherLog.size(), 32u);
    writeFile(newFolder + "/default.realm-wal", otherLog);
    putColours(oldFolder + "/default.realm", "mine", 300);

    auto told = launch();
    ASSERT_EQ(told.size(), 1u);
    const std::string kept = setAsideAs(newFolder, "default.realm-wal", "stale");
    ASSERT_FALSE(kept.empty());
    EXPECT_THAT(told[0], HasSubstr(kept));
    EXPECT_TRUE(readFile(kept) == otherLog);
    EXPECT_EQ(coloursNamed("mine"), 300u);
    EXPECT_EQ(coloursNamed("other"), 0u);
    EXPECT_FALSE(fs::exists(oldFolder));
    EXPECT_TRUE(launch().empty());
}

// Both folders hold a library: the one with the colours is used (both or
// neither: the one changed last), the other set aside in the data folder.
TEST_F(FolderMoveTest, OfTwoLibrariesTheOneWithTheColoursIsUsed) {
    struct Case {
        const char* name;
        int oldColours, newColours;
        bool oldChangedLast, oldUsed;
    };
    for (const Case& c : {Case{"an empty library made beside the old one", 300, 0, false, true},
                          Case{"both with colours, the new one changed last", 10, 20, false, false},
                          Case{"both with colours, the old one changed last", 10, 20, true, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir + "/home");
        fs::create_directories(oldFolder);
        fs::create_directories(newFolder);
        const std::string oldPath = oldFolder + "/default.realm", newPath = newFolder + "/default.realm";
        putColours(oldPath, "old", c.oldColours);
        putColours(newPath, "new", c.newColours);
        // The old library with its log, as an older copy killed left it.
        exec(oldPath, "UPDATE class_ZNLColorItem SET colorName = colorName WHERE _key = 1", true);
        ASSERT_TRUE(fs::exists(oldPath + "-wal"));
        const auto now = fs::file_time_type::clock::now();
        const auto earlier = now - std::chrono::hours(24);
        for (const auto& file : {oldPath, oldPath + "-wal"})
            fs::last_write_time(file, c.oldChangedLast ? now : earlier);
        fs::last_write_time(newPath, c.oldChangedLast ? earlier : now);
        const std::string unusedBytes = readFile(c.oldUsed ? newPath : oldPath);

        auto told = launch();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(coloursNamed("old"), c.oldUsed ? static_cast<std::size_t>(c.oldColours) : 0u);
        EXPECT_EQ(coloursNamed("new"), c.oldUsed ? 0u : static_cast<std::size_t>(c.newColours));
        const std::string kept = setAsideAs(newFolder, "default.realm", "unused");
        ASSERT_FALSE(kept.empty());
        EXPECT_TRUE(readFile(kept) == unusedBytes) << told[0];
        if (!c.oldUsed) {
            EXPECT_TRUE(fs::exists(kept + "-wal"));
        }
        // Where each one is.
        EXPECT_THAT(told[0], HasSubstr(kept));
        EXPECT_THAT(told[0], HasSubstr("\"" + newPath + "\""));
        EXPECT_THAT(told[0], HasSubstr(oldFolder));
        EXPECT_FALSE(fs::exists(oldFolder));
        EXPECT_TRUE(launch().empty());
    }
}

}  // namespace
}  // namespace librarytest
