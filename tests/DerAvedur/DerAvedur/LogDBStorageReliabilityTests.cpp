// The log store after damage and kills: what is set aside, what is salvaged.

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "DerAvedur/DerAvedur/Shared/Model/DAVCommonSchemaLog.h"
#include "DerAvedur/DerAvedur/Shared/Model/DAVLogWithProperties.h"
#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorage.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "DerAvedurTestSupport.h"
#include "LogDBStorageTestSupport.h"
#include "Platform/Foundation/Diagnostics.h"

namespace {

using namespace LogStoreTest;

TEST(LogStoreReliability, AFileThatIsNoDatabaseIsSetAsideAndANewOneUsed) {
    const std::string file = testFile();
    auto path = DAVUtility::fullURLForPathComponent(file);
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
    // Ten thousand copies of one byte value give a file with the store's name that SQLite cannot
    // open as a database.
    const std::string bytes(10000, '\x42');
    std::ofstream(*path, std::ios::binary) << bytes;
    DAVTest::MessageRecorder recorder;
    // Opening the store sets that file aside and creates a fresh database under the same name.
    DAVLogDBStorage storage(file);
    ASSERT_TRUE(storage.saveLog(makeLog("fresh"), "G", DAVFlagsNormal));
    EXPECT_EQ(load(storage, "G", 5).markers, std::vector<std::string>{"fresh"});
    // Nothing is deleted without a word: the old bytes wait under a timestamped name.
    ASSERT_EQ(storage.setAsideFiles().size(), 1u);
    EXPECT_EQ(storage.setAsideFiles()[0].rfind(*path + ".damaged-", 0), 0u);
    // The set-aside name adds ".damaged-" and a 15-character stamp; only the length is compared,
    // not the stamp itself.
    EXPECT_EQ(storage.setAsideFiles()[0].size(), path->size() + std::string(".damaged-20231114-221320").size());
    // The kept file holds the original bytes untouched.
    EXPECT_TRUE(readFile(storage.setAsideFiles()[0]) == bytes);
    EXPECT_TRUE(recorder.containsPrefix(
        DAVLogLevelError, "The database \"" + file + "\" is damaged (SQLite result 26); it was set aside as \""));
}

// The offset of a page in the middle of the "logs" table's leaves.
std::size_t middleLeafPage(const std::string& bytes, std::size_t pageSize) {
    std::vector<std::size_t> leaves;
    // Page 0 holds the file header, so the scan starts at page 1 and never reads a partial
    // trailing page.
    for (std::size_t page = 1; (page + 1) * pageSize <= bytes.size(); ++page) {
        const auto* header = reinterpret_cast<const unsigned char*>(bytes.data() + page * pageSize);
        // In the SQLite file format, byte 0 of a b-tree page gives its type (0x0D for a table
        // leaf), and bytes 3 and 4 hold its big-endian cell count.
        const unsigned cells = header[3] << 8 | header[4];
        if (header[0] == 0x0D && cells >= 2) leaves.push_back(page);
    }
    // Picks the middle leaf, for example index 2 of five, and returns it as a byte offset; 0 means
    // none was found, which callers assert against.
    return leaves.empty() ? 0 : leaves[leaves.size() / 2] * pageSize;
}

TEST(LogStoreReliability, ADamagedPageIsSetAsideAndTheReadableLogsSalvaged) {
    const std::string original = testFile();
    std::vector<std::string> markers;
    {
        DAVLogDBStorage storage(original);
        std::vector<DAVLogToStore> logs;
        for (int i = 0; i < 60; ++i) {
            markers.push_back("m" + std::to_string(i));
            // Every third log (m0, m3 and so on) is a common-schema log carrying the token
            // key-<marker>, so the test can check that salvage keeps tokens.
            logs.push_back({i % 3
                                ? std::shared_ptr<DAVLog>(makeLog(markers.back()))
                                : std::shared_ptr<DAVLog>(makeCommonSchemaLog(markers.back(), "key-" + markers.back())),
                            DAVFlagsNormal});
        }
        // The store goes out of scope before its file is read and copied.
        auto stored = storage.saveLogs(logs, "G", nullptr);
        ASSERT_EQ(std::count(stored.begin(), stored.end(), true), 60);
    }
    // A copy of the real store with one leaf of the table overwritten.
    const std::string copy = testFile();
    const std::string copyPath = *DAVUtility::fullURLForPathComponent(copy);
    std::string bytes = readFile(*DAVUtility::fullURLForPathComponent(original));
    const std::size_t damaged = middleLeafPage(bytes, 4096);
    ASSERT_GT(damaged, 0u);
    // The whole 4096-byte page is filled with 0xff on the copy; the original file is left intact.
    std::fill(bytes.begin() + static_cast<long>(damaged), bytes.begin() + static_cast<long>(damaged + 4096), '\xff');
    std::ofstream(copyPath, std::ios::binary) << bytes;

    DAVTest::MessageRecorder recorder;
    DAVLogDBStorage storage(copy);
    Batch batch = load(storage, "G", 100);
    ASSERT_EQ(storage.setAsideFiles().size(), 1u);
    // The set-aside file keeps the damaged page exactly as it was written.
    EXPECT_TRUE(readFile(storage.setAsideFiles()[0]).substr(damaged, 4096) == std::string(4096, '\xff'));
    EXPECT_TRUE(
        recorder.containsPrefix(DAVLogLevelError, "The database \"" + copy + "\" is damaged (SQLite result 11)"));
    // Only the logs of the damaged page are gone; the rest load, in order, tokens and all.
    EXPECT_GE(batch.markers.size(), 50u);
    EXPECT_LT(batch.markers.size(), 60u);
    // Markers are compared by their numeric suffix, because as plain strings m10 would sort before
    // m2.
    EXPECT_TRUE(std::is_sorted(
        batch.markers.begin(), batch.markers.end(),
        [](const std::string& a, const std::string& b) { return std::stoi(a.substr(1)) < std::stoi(b.substr(1)); }));
    for (std::size_t i = 0; i < batch.logs.size(); ++i) {
        if (std::dynamic_pointer_cast<DAVCommonSchemaLog>(batch.logs[i])) {
            EXPECT_EQ(batch.logs[i]->transmissionTargetTokens(), std::set<std::string>{"key-" + batch.markers[i]});
        }
    }
    // After salvage, the live store holds exactly the logs that loaded.
    EXPECT_EQ(storage.countLogs(), batch.markers.size());
    // And the store goes on.
    ASSERT_TRUE(storage.saveLog(makeLog("after"), "G", DAVFlagsNormal));
    // Deleting the salvaged batch leaves only the log stored afterwards, so salvaged and new logs
    // share one working database.
    storage.deleteLogsWithBatchId(*batch.batchId, "G");
    EXPECT_EQ(load(storage, "G", 100).markers, std::vector<std::string>{"after"});
    RawDatabase raw(storage.dbFileURL());
    // The database rebuilt from the salvage must pass SQLite's integrity check.
    EXPECT_EQ(raw.rows("PRAGMA integrity_check")[0][0], "ok");
}

// A damaged header hides every page: the store reads a copy whose header is
// rebuilt from the values it creates files with.
TEST(LogStoreReliability, ADamagedHeaderIsRebuiltAndTheLogsSalvaged) {
    const std::string original = testFile();
    {
        DAVLogDBStorage storage(original);
        std::vector<DAVLogToStore> logs;
        for (int i = 0; i < 60; ++i) logs.push_back({makeLog("m" + std::to_string(i)), DAVFlagsNormal});
        auto stored = storage.saveLogs(logs, "G", nullptr);
        ASSERT_EQ(std::count(stored.begin(), stored.end(), true), 60);
    }
    const std::string bytes = readFile(*DAVUtility::fullURLForPathComponent(original));
    std::string random(100, '\0');
    // These bytes are the same on every run and stand in for random damage.
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919 + 13) % 251);
    const struct {
        const char* name;
        std::string header;
    } cases[] = {{"ones", std::string(100, '\xff')}, {"zeros", std::string(100, '\0')}, {"random", random}};
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.name);
        const std::string copy = testFile();
        std::string damaged = bytes;
        // Only the first 100 bytes, the SQLite file header, are replaced; every page after it is
        // intact.
        damaged.replace(0, 100, damage.header);
        std::ofstream(*DAVUtility::fullURLForPathComponent(copy), std::ios::binary) << damaged;
        DAVTest::MessageRecorder recorder;
        DAVLogDBStorage storage(copy);
        ASSERT_EQ(storage.setAsideFiles().size(), 1u);
        EXPECT_TRUE(readFile(storage.setAsideFiles()[0]) == damaged);
        EXPECT_TRUE(recorder.containsPrefix(DAVLogLevelError, "The database \"" + copy + "\" is damaged"));
        // All 60 logs come back, since only the header was lost.
        EXPECT_EQ(storage.countLogs(), 60u);
        EXPECT_EQ(load(storage, "G", 100).markers.size(), 60u);
        // No work file with a .salvage suffix is left beside the kept file.
        EXPECT_FALSE(std::filesystem::exists(storage.setAsideFiles()[0] + ".salvage"));
    }
}

// Every kind of damage gives back the logs of every page that can still be
// read, whatever tree or header led to them, and each set-aside says so in
// exactly one line naming the kept file: to the SDK's logger, at error
// level, and on standard error.
TEST(LogStoreReliability, EveryKindOfDamageGivesBackTheLogsOfEveryReadablePage) {
    constexpr std::size_t kCount = 240;
    constexpr std::size_t kPage = 4096;
    const std::string original = testFile();
    const std::string path = *DAVUtility::fullURLForPathComponent(original);
    std::vector<DAVLogToStore> logs;
    for (std::size_t i = 0; i < kCount; ++i) logs.push_back({makeLog("m" + std::to_string(i)), DAVFlagsNormal});
    {
        DAVLogDBStorage storage(original);
        auto stored = storage.saveLogs(logs, "G", nullptr);
        ASSERT_EQ(std::count(stored.begin(), stored.end(), true), static_cast<long>(kCount));
    }
    const std::string bytes = readFile(path);
    // Counts whole pages only; a trailing partial page is not counted.
    const std::size_t pages = bytes.size() / kPage;
    // Where each log lies: the page holding its row's archive text.
    std::map<std::string, std::size_t> pageOf;
    std::size_t root = 0;
    {
        RawDatabase raw(path);
        for (const auto& row : raw.rows("SELECT id, log FROM logs")) {
            // Each row's archive text is looked up in the raw file; a row split across pages would
            // not be found, so every log maps to the one page that holds it.
            const std::size_t at = bytes.find(row[1]);
            ASSERT_NE(at, std::string::npos) << "the row of log " << row[0] << " spills over its page";
            // Row ids are taken to start at 1 in save order, so id 1 maps to marker m0.
            pageOf["m" + std::to_string(std::stoll(row[0]) - 1)] = at / kPage;
        }
        // rootpage counts pages from 1, while page indexes here count from 0.
        root = std::stoul(raw.rows("SELECT rootpage FROM sqlite_master WHERE name = 'logs'")[0][0]) - 1;
    }
    ASSERT_EQ(pageOf.size(), kCount);
    const std::size_t leaf = middleLeafPage(bytes, kPage) / kPage;
    ASSERT_GT(leaf, 0u);
    // The root and the damaged leaf must differ, so that the two-spot damage case hits two
    // separate pages.
    ASSERT_NE(leaf, root);
    std::string noise(200, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);

    // The same logs as a killed launch leaves them: the file and its write-ahead log.
    std::string walBytes, walFile;
    {
        const std::string live = testFile();
        DAVLogDBStorage storage(live);
        auto stored = storage.saveLogs(logs, "G", nullptr);
        ASSERT_EQ(std::count(stored.begin(), stored.end(), true), static_cast<long>(kCount));
        // Both files are read while the store is still open; a write-ahead log larger than kCount
        // * 1000 bytes is taken as proof that the logs still sit in it.
        walFile = readFile(storage.dbFileURL());
        walBytes = readFile(storage.dbFileURL() + "-wal");
        ASSERT_GT(walBytes.size(), kCount * 1000);
    }

    struct Damage {
        const char* name;
        std::function<void(std::string&)> apply;
        std::set<std::size_t> lostPages;  // and every page past the end of the damaged file
        bool exact = true;                // false: the rows of lost pages may partly come back
        bool killed = false;              // the killed launch's files, read through their log: nothing to set aside
    };
    const Damage cases[] = {
        {"the first 100 bytes overwritten", [&](std::string& b) { b.replace(0, 100, noise.substr(0, 100)); }, {}},
        {"cut to one page", [&](std::string& b) { b.resize(kPage); }, {}},
        {"cut to half", [&](std::string& b) { b.resize(pages / 2 * kPage); }, {}},
        {"random bytes written into the tree's root and a leaf",
         [&](std::string& b) {
             // The root is overwritten from its first byte, while in the leaf the first 8 bytes
             // are kept.
             b.replace(root * kPage, noise.size(), noise);
             b.replace(leaf * kPage + 8, noise.size(), noise);
         },
         {leaf},
         false},
        {"a damaged page in the middle",
         [&](std::string& b) {
             std::fill(b.begin() + static_cast<long>(leaf * kPage), b.begin() + static_cast<long>((leaf + 1) * kPage),
                       '\xff');
         },
         {leaf}},
        {"the first 100 bytes overwritten after a kill: the write-ahead log holds the first page too",
         [&](std::string& b) { b.replace(0, 100, noise.substr(0, 100)); },
         {},
         true,
         true},
        // Page 2 is the pointer map: no statement reads it, the check at open does.
        {"random bytes written into page 2", [&](std::string& b) { b.replace(kPage + 8, noise.size(), noise); }, {}},
        {"emptied to 0 bytes", [&](std::string& b) { b.clear(); }, {}},
    };
    for (const Damage& damage : cases) {
        SCOPED_TRACE(damage.name);
        const std::string copy = testFile();
        const std::string copyPath = *DAVUtility::fullURLForPathComponent(copy);
        // The killed case starts from the live file and writes its write-ahead log beside the
        // copy.
        std::string damaged = damage.killed ? walFile : bytes;
        damage.apply(damaged);
        std::ofstream(copyPath, std::ios::binary) << damaged;
        if (damage.killed) std::ofstream(copyPath + "-wal", std::ios::binary) << walBytes;
        // The lock an earlier run of the store left beside it.
        std::ofstream(copyPath + ".lock", std::ios::binary).flush();
        std::set<std::string> expected;
        // A log is expected back when its page lies wholly inside the damaged file and was not
        // hit: cutting a file of 80 pages to half keeps pages 0 to 39, and emptying the file
        // expects none; the killed case expects all of them.
        for (const auto& [marker, page] : pageOf)
            if (damage.killed || ((page + 1) * kPage <= damaged.size() && !damage.lostPages.count(page)))
                expected.insert(marker);

        DAVTest::MessageRecorder recorder;
        Foundation::DiagnosticsCapture capture;
        DAVLogDBStorage storage(copy);
        const Batch all = load(storage, "G", 10 * kCount);
        const std::set<std::string> loaded(all.markers.begin(), all.markers.end());
        // Each marker may come back at most once.
        EXPECT_EQ(loaded.size(), all.markers.size()) << "a log came back twice";
        for (const std::string& marker : expected) EXPECT_TRUE(loaded.count(marker)) << marker << " is lost";
        for (const std::string& marker : loaded) EXPECT_TRUE(pageOf.count(marker)) << marker << " was never stored";
        // Only exact cases require the loaded set to equal the expected one; the others may return
        // rows from the damaged pages too.
        if (damage.exact) {
            EXPECT_EQ(loaded.size(), expected.size());
        }

        // Each kind of damage is said in exactly one line; a killed launch's files in none.
        std::size_t said = 0;
        // Messages at warning level or above are counted.
        for (const auto& message : recorder.messages()) said += message.level >= DAVLogLevelWarning;
        EXPECT_EQ(said, damage.killed ? 0u : 1u);
        if (damage.killed) {
            EXPECT_TRUE(storage.setAsideFiles().empty());
            continue;
        }
        ASSERT_EQ(storage.setAsideFiles().size(), 1u);
        const std::string kept = storage.setAsideFiles()[0];
        std::size_t logged = 0;
        for (const auto& message : recorder.messages())
            if (message.text.find(kept) != std::string::npos) {
                ++logged;
                EXPECT_EQ(message.level, DAVLogLevelError);
                const std::string salvaged =
                    damage.exact ? std::to_string(loaded.size()) + " row(s) salvaged" : " row(s) salvaged";
                EXPECT_NE(message.text.find(salvaged), std::string::npos) << message.text;
            }
        EXPECT_EQ(logged, 1u);
        // Standard error must also mention the kept file in exactly one line.
        const auto lines = capture.systemLogLines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(kept) != std::string::npos; }),
                  1);
        // The kept file must still hold the damaged bytes exactly as they were written.
        EXPECT_TRUE(readFile(kept) == damaged) << "the kept file was changed";
        EXPECT_FALSE(std::filesystem::exists(kept + ".salvage"));
        RawDatabase raw(storage.dbFileURL());
        // The live database rebuilt after salvage must pass SQLite's integrity check.
        EXPECT_EQ(raw.rows("PRAGMA integrity_check")[0][0], "ok");
    }
}

TEST(LogStoreReliability, AnOlderSchemaLosesItsLogsTable) {
    const std::string file = testFile();
    auto path = *DAVUtility::fullURLForPathComponent(file);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        RawDatabase raw(path);
        // This table has no targetKey column, and user_version 4 marks the older schema.
        raw.exec("CREATE TABLE logs (id INTEGER PRIMARY KEY, groupId TEXT, log TEXT, priority INTEGER)");
        raw.exec("INSERT INTO logs (groupId, log, priority) VALUES ('G', 'old', 1)");
        raw.exec("PRAGMA user_version = 4");
    }
    DAVLogDBStorage storage(file);
    // Opening the store drops the old logs table and its row instead of carrying them over.
    EXPECT_EQ(storage.countLogs(), 0u);
    ASSERT_TRUE(storage.saveLog(makeCommonSchemaLog("new", "k-t"), "G", DAVFlagsNormal));
    RawDatabase raw(path);
    // The new schema is expected at user_version 5 with a priority index.
    EXPECT_EQ(raw.rows("PRAGMA user_version")[0][0], "5");
    EXPECT_EQ(raw.rows("SELECT count(*) FROM sqlite_master WHERE name = 'ix_logs_priority'")[0][0], "1");
    // From the token k-t, the part before the dash (k) is stored as the target key.
    EXPECT_EQ(raw.rows("SELECT targetKey FROM logs")[0][0], "k");
}

TEST(LogStoreReliability, AProcessKilledWhileStoringLeavesEveryCommittedLogReadable) {
    const std::string file = testFile();
    auto storage = std::make_unique<DAVLogDBStorage>(file);
    // The log handler is cleared before forking and reset only after the child has been reaped.
    DAVLogger::setLogHandler(nullptr);

    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    // The child inherits the store opened above and writes through it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(progress[0]);
        // Store until killed, telling the parent after every committed log.
        for (std::uint32_t i = 0; i < 100000; ++i) {
            if (!storage->saveLog(makeLog("k" + std::to_string(i)), "G", DAVFlagsNormal)) ::_exit(2);
            // The child sends each index only after saveLog has reported it stored; exit codes 2
            // and 3 mark a failed save or write, which the WIFSIGNALED check below rules out.
            if (::write(progress[1], &i, sizeof i) != sizeof i) ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(progress[1]);
    std::uint32_t lastCommitted = 0;
    std::uint32_t received = 0;
    bool killed = false;
    std::uint32_t value = 0;
    while (::read(progress[0], &value, sizeof value) == sizeof value) {
        lastCommitted = value;
        // The kill comes after the 150th report, but reading goes on until the pipe closes, so
        // lastCommitted ends as the last index the child got out before it died.
        if (++received == 150 && !killed) {
            ::kill(child, SIGKILL);
            killed = true;
        }
    }
    ::close(progress[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    DAVLogger::resetForTesting();
    ASSERT_TRUE(killed);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";

    // The parent's own handle is closed before the file is opened again.
    storage.reset();
    DAVLogDBStorage reopened(file);
    RawDatabase raw(reopened.dbFileURL());
    EXPECT_EQ(raw.rows("PRAGMA integrity_check")[0][0], "ok");
    Batch all = load(reopened, "G", 1000000);
    // Every reported log must be there in save order, k0 through k<lastCommitted>; more may exist
    // if the child stored one it had no time to report.
    ASSERT_GE(all.markers.size(), lastCommitted + 1);
    for (std::uint32_t i = 0; i <= lastCommitted; ++i) EXPECT_EQ(all.markers[i], "k" + std::to_string(i));
}

}  // namespace
