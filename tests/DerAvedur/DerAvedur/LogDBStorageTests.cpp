/*
 * Tests DAVLogDBStorage against its SQLite file. They cover the schema and user_version it writes,
 * batch order (priority first, then insertion order), logs hidden while their batch is out until
 * it is deleted or released, deletion by group and by batch, encrypted target tokens, exclusion by
 * target key, recovery from corrupt rows, and a multi-log save committing as one transaction. Many
 * tests use RawDatabase to read or rewrite rows, then call the store again to see how it reacts.
 * commits counts transactions by parsing the write-ahead log file directly.
 */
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

TEST(LogStore, LogsSqliteIsAPlainDatabaseOfVersionFive) {
    // Removing the default file makes the store create it fresh, so the one saved row gets id 1
    // and the single-row checks hold.
    std::filesystem::remove(DAVUtility::sdkDirectory() + "/Logs.sqlite");
    DAVLogDBStorage storage;
    EXPECT_EQ(storage.dbFileURL(), DAVUtility::sdkDirectory() + "/Logs.sqlite");
    ASSERT_TRUE(storage.saveLog(makeLog("one"), "Analytics", DAVFlagsNormal));

    RawDatabase raw(storage.dbFileURL());
    EXPECT_EQ(raw.rows("PRAGMA user_version")[0][0], "5");
    EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE name = 'logs'")[0][0],
              "CREATE TABLE \"logs\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"groupId\" TEXT NOT NULL, \"log\" "
              "TEXT NOT NULL, \"targetToken\" TEXT, \"targetKey\" TEXT, \"priority\" INTEGER)");
    EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE name = 'ix_logs_priority'")[0][0],
              "CREATE INDEX \"ix_logs_priority\" ON \"logs\" (\"priority\")");
    auto rows = raw.rows("SELECT id, groupId, targetToken, targetKey, priority FROM logs");
    ASSERT_EQ(rows.size(), 1u);
    // DAVFlagsNormal is stored as priority 1, and a plain property log has neither target token
    // nor key, so both columns read as "<null>".
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "Analytics", "<null>", "<null>", "1"}));
    // The log column is base64 text of one line.
    std::string text = raw.rows("SELECT log FROM logs")[0][0];
    // No newline means the archive is not line-wrapped base64, and the strict decode must accept
    // the whole text.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_TRUE(Foundation::base64DecodeStrict(text).has_value());
}

TEST(LogStore, BatchesComeInPriorityThenAgeOrderAndSurviveReopening) {
    const std::string file = testFile();
    {
        DAVLogDBStorage storage(file);
        // A null log is refused and is not counted among the stored logs.
        EXPECT_FALSE(storage.saveLog(nullptr, "Analytics", DAVFlagsNormal));
        ASSERT_TRUE(storage.saveLog(makeLog("n1"), "Analytics", DAVFlagsNormal));
        ASSERT_TRUE(storage.saveLog(makeLog("c1"), "Analytics", DAVFlagsCritical));
        // The extra 0x100 bit must not lift n2 among the critical logs: it comes out after n1.
        ASSERT_TRUE(storage.saveLog(makeLog("n2"), "Analytics", DAVFlagsNormal | 0x100));
        ASSERT_TRUE(storage.saveLog(makeLog("c2"), "Analytics", DAVFlagsCritical));
        ASSERT_TRUE(storage.saveLog(makeLog("other"), "Crashes", DAVFlagsNormal));
        EXPECT_EQ(storage.countLogs(), 5u);
        // Trace: critical logs (priority 2) come before normal ones, each kind in insertion order,
        // so a limit of 3 gives c1, c2, n1. more stays true because n2 remains, and the Crashes
        // log belongs to another group.
        Batch first = load(storage, "Analytics", 3);
        EXPECT_EQ(first.markers, (std::vector<std::string>{"c1", "c2", "n1"}));
        EXPECT_TRUE(first.more);
        ASSERT_TRUE(first.batchId);
        EXPECT_TRUE(Foundation::isUUIDString(*first.batchId));
    }
    // Batches live in memory only: after a restart every stored log loads again.
    DAVLogDBStorage reopened(file);
    // Nothing was deleted, so all five rows remain; the earlier batch is gone, so all four
    // Analytics logs load again, and more is false because 4 is below the limit of 10.
    EXPECT_EQ(reopened.countLogs(), 5u);
    Batch again = load(reopened, "Analytics", 10);
    EXPECT_EQ(again.markers, (std::vector<std::string>{"c1", "c2", "n1", "n2"}));
    EXPECT_FALSE(again.more);
    auto loaded = std::dynamic_pointer_cast<DAVLogWithProperties>(again.logs[0]);
    ASSERT_TRUE(loaded);
    // A log decoded from the file must equal a freshly built log with the same marker.
    EXPECT_TRUE(loaded->isEqual(*makeLog("c1")));
}

TEST(LogStore, LoadingSkipsLogsHandedOutUntilTheirBatchIsDeleted) {
    DAVLogDBStorage storage(testFile());
    for (int i = 0; i < 51; ++i)
        ASSERT_TRUE(storage.saveLog(makeLog("l" + std::to_string(i)), "Analytics", DAVFlagsNormal));
    // Trace: 51 logs with a limit of 50 give l0..l49 with more set; the second load gets only l50
    // because the first batch's logs are held back.
    Batch first = load(storage, "Analytics", 50);
    EXPECT_EQ(first.logs.size(), 50u);
    EXPECT_TRUE(first.more);
    Batch second = load(storage, "Analytics", 50);
    EXPECT_EQ(second.markers, std::vector<std::string>{"l50"});
    EXPECT_FALSE(second.more);
    // With nothing left, the callback still runs once but gets no logs and no batch id, and no
    // batch is recorded, so batches() stays at 2.
    Batch empty = load(storage, "Analytics", 50);
    EXPECT_TRUE(empty.logs.empty());
    EXPECT_FALSE(empty.batchId);
    EXPECT_EQ(storage.batches().size(), 2u);

    // Deleting the first batch removes its 50 rows and forgets it; l50 stays because it is still
    // out in the second batch.
    storage.deleteLogsWithBatchId(*first.batchId, "Analytics");
    EXPECT_EQ(storage.countLogs(), 1u);
    EXPECT_EQ(storage.batches().size(), 1u);
    // An unknown batch or the right id under another group deletes nothing.
    storage.deleteLogsWithBatchId(*second.batchId, "Crashes");
    storage.deleteLogsWithBatchId("no-such-batch", "Analytics");
    EXPECT_EQ(storage.countLogs(), 1u);

    // The largest limit is accepted.
    ASSERT_TRUE(storage.saveLog(makeLog("late"), "Analytics", DAVFlagsNormal));
    // SIZE_MAX is accepted as a limit; only "late" comes back because l50 is still held by the
    // second batch.
    Batch all = load(storage, "Analytics", SIZE_MAX);
    EXPECT_EQ(all.markers, std::vector<std::string>{"late"});
    EXPECT_FALSE(all.more);
}

TEST(LogStore, BatchesAreMatchedByExactGroupId) {
    DAVLogDBStorage storage(testFile());
    // "Analytics" is a prefix of both other group names, so any prefix or pattern match on groupId
    // would mix the groups.
    for (const char* group : {"Analytics", "Analytics_critical", "Analytics/one"})
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(storage.saveLog(makeLog(std::string(group) + std::to_string(i)), group, DAVFlagsNormal));

    Batch critical = load(storage, "Analytics_critical", 10);
    Batch collector = load(storage, "Analytics/one", 10);
    ASSERT_EQ(critical.logs.size(), 2u);
    ASSERT_EQ(collector.logs.size(), 2u);

    // Deleting the "Analytics" group forgets only its own batches ...
    auto deleted = storage.deleteLogsWithGroupId("Analytics");
    EXPECT_EQ(deleted.size(), 2u);
    EXPECT_EQ(storage.countLogs(), 4u);
    // ... so the logs in flight of the other groups stay handed out.
    EXPECT_TRUE(load(storage, "Analytics_critical", 10).logs.empty());
    EXPECT_TRUE(load(storage, "Analytics/one", 10).logs.empty());

    // A batch id given with a group that only begins the same way deletes nothing.
    storage.deleteLogsWithBatchId(*critical.batchId, "Analytics");
    EXPECT_EQ(storage.countLogs(), 4u);
    // With its own group the batch deletes its two rows: 4 becomes 2.
    storage.deleteLogsWithBatchId(*critical.batchId, "Analytics_critical");
    EXPECT_EQ(storage.countLogs(), 2u);
}

TEST(LogStore, DeletingAGroupReturnsItsLogs) {
    DAVLogDBStorage storage(testFile());
    ASSERT_TRUE(storage.saveLog(makeLog("a"), "DerAvedur", DAVFlagsNormal));
    ASSERT_TRUE(storage.saveLog(makeLog("b"), "DerAvedur", DAVFlagsNormal));
    ASSERT_TRUE(storage.saveLog(makeLog("c"), "Crashes", DAVFlagsNormal));
    // Loading one log opens a batch; deleting the group must still return both logs in insertion
    // order and drop that batch too.
    load(storage, "DerAvedur", 1);
    auto deleted = storage.deleteLogsWithGroupId("DerAvedur");
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(markerOf(deleted[0]), "a");
    EXPECT_EQ(markerOf(deleted[1]), "b");
    EXPECT_TRUE(storage.batches().empty());
    EXPECT_EQ(storage.countLogs(), 1u);
}

TEST(LogStore, TheTargetTokenIsStoredEncryptedAndComesBackOnLoad) {
    DAVLogDBStorage storage(testFile());
    // The part of the token before the first '-' is expected in targetKey; the secret rest must
    // not appear in plain text in the token column or in the decoded archive.
    const std::string token = "keyA-0123456789abcdef-secret";
    ASSERT_TRUE(storage.saveLog(makeCommonSchemaLog("cs", token), "Analytics/one", DAVFlagsCritical));

    RawDatabase raw(storage.dbFileURL());
    auto row = raw.rows("SELECT targetToken, targetKey, priority, log FROM logs")[0];
    EXPECT_EQ(row[1], "keyA");
    // DAVFlagsCritical is stored as priority 2.
    EXPECT_EQ(row[2], "2");
    EXPECT_EQ(row[0].find("secret"), std::string::npos);
    EXPECT_EQ(row[0].find(token), std::string::npos);
    auto archived = Foundation::base64DecodeStrict(row[3]);
    ASSERT_TRUE(archived);
    EXPECT_EQ(std::string(archived->begin(), archived->end()).find("secret"), std::string::npos);

    Batch batch = load(storage, "Analytics/one", 10);
    ASSERT_EQ(batch.logs.size(), 1u);
    // On load the token is decrypted and attached again, so the log reports the original token.
    EXPECT_EQ(batch.logs[0]->transmissionTargetTokens(), std::set<std::string>{token});
}

TEST(LogStore, ExcludedTargetKeysHoldBackTheirLogsAndThoseWithoutKey) {
    DAVLogDBStorage storage(testFile());
    ASSERT_TRUE(storage.saveLog(makeCommonSchemaLog("a1", "keyA-t"), "G", DAVFlagsNormal));
    ASSERT_TRUE(storage.saveLog(makeCommonSchemaLog("b1", "keyB-t"), "G", DAVFlagsNormal));
    ASSERT_TRUE(storage.saveLog(makeLog("plain"), "G", DAVFlagsNormal));
    ASSERT_TRUE(storage.saveLog(makeCommonSchemaLog("c1", "keyC-t"), "G", DAVFlagsNormal));

    // Trace: excluding keyA and keyC holds back a1 and c1, and the plain log, which has no key, is
    // held back too, leaving only b1.
    EXPECT_EQ(load(storage, "G", 10, std::vector<std::string>{"keyA", "keyC"}).markers, std::vector<std::string>{"b1"});
    // b1 is missing here only because the previous load handed it out; an empty list excludes
    // nothing, not even the keyless log.
    EXPECT_EQ(load(storage, "G", 10, std::vector<std::string>{}).markers,
              (std::vector<std::string>{"a1", "plain", "c1"}));
}

TEST(LogStore, UndecodableRowsAreDeletedAndBadTokensReported) {
    DAVLogDBStorage storage(testFile());
    ASSERT_TRUE(storage.saveLog(makeLog("good"), "G", DAVFlagsNormal));
    ASSERT_TRUE(storage.saveLog(makeCommonSchemaLog("badtoken", "keyA-t"), "G", DAVFlagsNormal));
    ASSERT_TRUE(storage.saveLog(makeCommonSchemaLog("emptytoken", "keyB-t"), "G", DAVFlagsNormal));
    {
        RawDatabase raw(storage.dbFileURL());
        // Rows 4 and 5 (ids follow the three saved rows) get base64 text the store cannot
        // deserialize and text that is not base64 at all.
        raw.exec("INSERT INTO logs (groupId, log, priority) VALUES ('G', 'bm90IGFuIGFyY2hpdmU=', 1)");
        raw.exec("INSERT INTO logs (groupId, log, priority) VALUES ('G', '%%% not base64 %%%', 1)");
        // Replacing the first four characters of row 2's stored token makes its decryption fail;
        // row 3 gets an empty token.
        raw.exec("UPDATE logs SET targetToken = 'AAAA' || substr(targetToken, 5) WHERE id = 2");
        raw.exec("UPDATE logs SET targetToken = '' WHERE id = 3");
    }
    DAVTest::MessageRecorder recorder;
    Batch batch = load(storage, "G", 10);
    // Rows with a bad or empty token still load, just without tokens.
    EXPECT_EQ(batch.markers, (std::vector<std::string>{"good", "badtoken", "emptytoken"}));
    EXPECT_TRUE(batch.logs[1]->transmissionTargetTokens().empty());
    EXPECT_TRUE(recorder.contains(DAVLogLevelError, "Deserialization failed for log with Id 4"));
    EXPECT_TRUE(recorder.contains(DAVLogLevelError, "Deserialization failed for log with Id 5"));
    EXPECT_TRUE(recorder.contains(DAVLogLevelError, "Failed to decrypt the target token for log with Id 2."));
    EXPECT_TRUE(recorder.contains(DAVLogLevelError, "Unexpected empty target token for log with Id 3."));
    // The count dropping from 5 to 3 shows the two undecodable rows were deleted, not merely
    // skipped.
    EXPECT_EQ(storage.countLogs(), 3u);
}

// A log this store saved goes out as the object it was given, without its
// archive being decoded; a row that no longer holds what was stored (changed
// archive or token, a log whose tokens a row cannot keep) is decoded.
TEST(LogStore, LogsStoredHereComeBackAsTheyWereGivenUnlessTheirRowChanged) {
    DAVLogDBStorage storage(testFile());
    auto kept = makeLog("kept");
    auto changed = makeLog("changed");
    auto retokened = makeCommonSchemaLog("retokened", "keyA-t");
    auto twoTokens = makeCommonSchemaLog("two", "keyB-t");
    twoTokens->addTransmissionTargetToken("keyC-t");
    auto tagged = makeLog("tagged");
    // A tag is never written to the row, so this log cannot be handed back as the same object.
    tagged->setTag(std::make_shared<int>(1));
    std::vector<std::shared_ptr<DAVLog>> given{kept, changed, retokened, twoTokens, tagged};
    std::vector<DAVLogToStore> logs;
    for (const auto& log : given) logs.push_back({log, DAVFlagsNormal});
    // saveLogs returns one flag per input log, in the same order.
    const auto stored = storage.saveLogs(logs, "G", nullptr);
    ASSERT_EQ(std::count(stored.begin(), stored.end(), true), 5);

    Batch first = load(storage, "G", 10);
    ASSERT_EQ(first.markers, (std::vector<std::string>{"kept", "changed", "retokened", "two", "tagged"}));
    // Pointer equality shows the store handed back the very object it was given.
    EXPECT_EQ(first.logs[0], kept);
    EXPECT_EQ(first.logs[1], changed);
    EXPECT_EQ(first.logs[2], retokened);
    // Its row keeps one token, and a tag is never stored: these read back as stored.
    EXPECT_NE(first.logs[3], twoTokens);
    EXPECT_EQ(first.logs[3]->transmissionTargetTokens(), std::set<std::string>{"keyB-t"});
    EXPECT_NE(first.logs[4], tagged);
    EXPECT_FALSE(first.logs[4]->tag());
    // Releasing the batch makes its logs loadable again without deleting them, which is why the
    // next load sees all five rows.
    storage.releaseLogsWithBatchId(*first.batchId, "G");

    {
        // Row 2 now holds another log's archive; row 3 a token that cannot be read.
        const auto other = DAVUtility::archiveKeyedData(Foundation::Value(makeLog("other")));
        ASSERT_TRUE(other);
        RawDatabase raw(storage.dbFileURL());
        raw.exec("UPDATE logs SET log = '" + Foundation::base64Encode(*other) + "' WHERE id = 2");
        raw.exec("UPDATE logs SET targetToken = 'AAAA' || substr(targetToken, 5) WHERE id = 3");
    }
    Batch again = load(storage, "G", 10);
    // Row 2 now reads as "other", and row 3's token no longer decrypts, so a decoded copy without
    // tokens replaces the original object.
    ASSERT_EQ(again.markers, (std::vector<std::string>{"kept", "other", "retokened", "two", "tagged"}));
    EXPECT_EQ(again.logs[0], kept);
    EXPECT_NE(again.logs[2], retokened);
    EXPECT_TRUE(again.logs[2]->transmissionTargetTokens().empty());

    // Deleting the batch that holds every row empties the table.
    storage.deleteLogsWithBatchId(*again.batchId, "G");
    EXPECT_EQ(storage.countLogs(), 0u);
}

// Transactions committed to the write-ahead log: its valid frames that end a commit.
std::size_t commits(const std::string& path) {
    const std::string wal = readFile(path + "-wal");
    // A missing file reads as empty, and anything shorter than the 32-byte WAL header counts as no
    // commits.
    if (wal.size() < 32) return 0;
    auto word = [&](std::size_t at) {
        const auto* b = reinterpret_cast<const unsigned char*>(wal.data() + at);
        // WAL header and frame fields are big-endian 32-bit words.
        return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    };
    // Each frame is a 24-byte header plus one page, so with a 4096-byte page the frames start at
    // 32, 4152, 8272 and so on.
    const std::size_t pageSize = word(8);
    std::size_t count = 0;
    for (std::size_t frame = 32; frame + 24 + pageSize <= wal.size(); frame += 24 + pageSize) {
        // A frame whose salts differ from the header's salts (offsets 16 and 20) is left over from
        // an earlier use of the file, so the scan stops there.
        if (word(frame + 8) != word(16) || word(frame + 12) != word(20)) break;  // an earlier generation
        // The field at frame offset 4 is nonzero only on the frame that ends a transaction, so
        // each such frame counts as one commit.
        count += word(frame + 4) != 0;
    }
    return count;
}

TEST(LogStore, LogsSavedTogetherAreCommittedInOneTransaction) {
    DAVLogDBStorage storage(testFile());
    std::vector<DAVLogToStore> logs;
    for (int i = 0; i < 100; ++i) logs.push_back({makeLog("t" + std::to_string(i)), DAVFlagsNormal});
    logs.push_back({nullptr, DAVFlagsNormal});
    // The count is taken first because creating the store may already have committed to the WAL.
    const std::size_t before = commits(storage.dbFileURL());
    auto stored = storage.saveLogs(logs, "G", nullptr);
    // 100 logs plus one null saved in one call must add exactly one commit; the null comes back as
    // false in the last position.
    EXPECT_EQ(commits(storage.dbFileURL()), before + 1);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), true), 100);
    EXPECT_FALSE(stored.back());
    EXPECT_EQ(load(storage, "G", 1000).markers.size(), 100u);
}

TEST(LogStore, ABatchIsReadThroughAnIndexWithoutSortingTheBacklog) {
    DAVLogDBStorage storage(testFile());
    RawDatabase raw(storage.dbFileURL());
    // The store must have created this index with priority descending, matching the batch order.
    EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE name = 'ix_logs_groupId_priority_id'")[0][0],
              "CREATE INDEX \"ix_logs_groupId_priority_id\" ON \"logs\" (\"groupId\", \"priority\" DESC, \"id\")");
    std::string plan;
    for (const auto& row :
         raw.rows("EXPLAIN QUERY PLAN SELECT * FROM \"logs\" WHERE \"groupId\" = 'G' AND \"id\" NOT IN "
                  "(1, 2) ORDER BY \"priority\" DESC, \"id\" ASC LIMIT 51"))
        plan += row.back() + "\n";
    EXPECT_NE(plan.find("USING INDEX ix_logs_groupId_priority_id"), std::string::npos) << plan;
    // A TEMP B-TREE step would mean SQLite sorts the matching rows itself instead of reading them
    // in index order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST(LogStore, AnEarlierFileGainsTheIndexAndStaysReadable) {
    const std::string file = testFile();
    // The file is built at the path the store resolves for this relative name, and its folder must
    // exist before sqlite3_open can create it.
    auto path = *DAVUtility::fullURLForPathComponent(file);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        RawDatabase raw(path);
        // This is a version 5 file that has only the priority index.
        raw.exec(
            "CREATE TABLE \"logs\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"groupId\" TEXT NOT NULL, \"log\" "
            "TEXT NOT NULL, \"targetToken\" TEXT, \"targetKey\" TEXT, \"priority\" INTEGER)");
        raw.exec("CREATE INDEX \"ix_logs_priority\" ON \"logs\" (\"priority\")");
        raw.exec("PRAGMA user_version = 5");
    }
    DAVLogDBStorage storage(file);
    ASSERT_TRUE(storage.saveLog(makeLog("kept"), "G", DAVFlagsNormal));
    RawDatabase raw(path);
    // After the store opens it, the file must hold the old priority index plus exactly one more.
    EXPECT_EQ(raw.rows("SELECT count(*) FROM sqlite_master WHERE type = 'index'")[0][0], "2");
    // A log saved into the upgraded file is written with its group and normal priority.
    EXPECT_EQ(raw.rows("SELECT groupId, priority FROM logs")[0], (std::vector<std::string>{"G", "1"}));
}

}  // namespace
