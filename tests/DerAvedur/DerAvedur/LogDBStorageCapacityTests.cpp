// The log store when full: what is refused, what is evicted, what is kept.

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

// Size of the database file on disk, used to check that it stays within the configured maximum.
std::int64_t fileSize(const std::string& path) { return static_cast<std::int64_t>(std::filesystem::file_size(path)); }

TEST(LogStoreCapacity, ALogAsLargeAsTheWholeDatabaseIsRefused) {
    DAVLogDBStorage storage(testFile());
    storage.setMaxStorageSize(24576, nullptr);
    ASSERT_EQ(storage.maxSizeInBytes(), 24576);
    // Find the padding whose base64 archive is exactly the maximum size: one
    // padding byte adds about 4/3 base64 bytes, so start from the estimate.
    auto base64Size = [](std::size_t padding) {
        auto data = DAVUtility::archiveKeyedData(Foundation::Value(makeLog("big", padding)));
        return static_cast<long>(Foundation::base64Encode(*data).size());
    };
    // If padding 17000 gave 24000 base64 bytes, the 576-byte gap would be about 432 raw bytes, so
    // the search would start at 17432 and scan 12 paddings either side for an exact hit.
    const long estimate = 17000 + (24576 - base64Size(17000)) * 3 / 4;
    std::shared_ptr<DAVLogWithProperties> exact;
    for (long padding = estimate - 12; padding <= estimate + 12 && !exact; ++padding)
        if (base64Size(static_cast<std::size_t>(padding)) == 24576)
            exact = makeLog("big", static_cast<std::size_t>(padding));
    ASSERT_TRUE(exact);
    DAVTest::MessageRecorder recorder;
    // A log whose archive equals the maximum exactly is refused even at critical priority, and
    // nothing is stored.
    EXPECT_FALSE(storage.saveLog(exact, "G", DAVFlagsCritical));
    EXPECT_TRUE(recorder.contains(
        DAVLogLevelError,
        "Log is too large (24576 bytes) to store in database. Current maximum database size is 24576 bytes."));
    EXPECT_EQ(storage.countLogs(), 0u);
}

TEST(LogStoreCapacity, EvictionDropsLowestPriorityOldestFirstAndKeepsTheFileWithinItsMaximum) {
    DAVLogDBStorage storage(testFile());
    const std::int64_t maximum = 40960;
    storage.setMaxStorageSize(maximum, nullptr);
    ASSERT_EQ(storage.maxSizeInBytes(), maximum);

    // Two critical logs first, then normal logs until the store is full.
    ASSERT_TRUE(storage.saveLog(makeLog("c0", 1500), "G", DAVFlagsCritical));
    ASSERT_TRUE(storage.saveLog(makeLog("c1", 1500), "Other", DAVFlagsCritical));
    DAVTest::MessageRecorder recorder;
    int stored = 0;
    // Normal logs are saved until the first debug message about a deleted log marks the first
    // eviction; 200 caps the loop in case the store never fills.
    for (; stored < 200 && !recorder.containsPrefix(DAVLogLevelDebug, "Deleted a log with id"); ++stored)
        ASSERT_TRUE(storage.saveLog(makeLog("n" + std::to_string(stored), 1500), "G", DAVFlagsNormal));
    ASSERT_LT(stored, 200) << "the store never filled up";
    EXPECT_LE(fileSize(storage.dbFileURL()), maximum);

    // The first eviction took the oldest normal log, never a critical one.
    Batch batch = load(storage, "G", 1000);
    ASSERT_GE(batch.markers.size(), 2u);
    EXPECT_EQ(batch.markers[0], "c0");
    EXPECT_EQ(std::find(batch.markers.begin(), batch.markers.end(), "n0"), batch.markers.end());
    EXPECT_NE(std::find(batch.markers.begin(), batch.markers.end(), "n1"), batch.markers.end());
    // Releasing the batch takes its logs out of flight, so the next round may evict them.
    storage.releaseLogsWithBatchId(*batch.batchId, "G");

    // A critical log evicts normal logs (of any group) before critical ones;
    // the round is told at warning level.
    recorder.clear();
    const std::size_t before = storage.countLogs();
    // A larger critical log forces a round that may take normal logs from any group, yet c1 in
    // Other must survive it.
    ASSERT_TRUE(storage.saveLog(makeLog("c2", 3000), "G", DAVFlagsCritical));
    EXPECT_TRUE(recorder.containsPrefix(DAVLogLevelWarning, "Log storage was over capacity, "));
    EXPECT_LE(storage.countLogs(), before);
    Batch afterCritical = load(storage, "Other", 10);
    EXPECT_EQ(afterCritical.markers, std::vector<std::string>{"c1"});
    EXPECT_LE(fileSize(storage.dbFileURL()), maximum);
}

TEST(LogStoreCapacity, EvictedLogsAreHandedBackAndLogsInFlightAreKept) {
    DAVLogDBStorage storage(testFile());
    storage.setMaxStorageSize(40960, nullptr);
    std::vector<DAVLogToStore> first;
    for (int i = 0; i < 4; ++i) first.push_back({makeLog("a" + std::to_string(i), 1500), DAVFlagsNormal});
    std::vector<DAVEvictedLog> none;
    storage.saveLogs(first, "A", &none);
    ASSERT_TRUE(none.empty());
    // Three of the four A logs are loaded into a batch and so are held in flight.
    Batch inFlight = load(storage, "A", 3);
    ASSERT_EQ(inFlight.markers, (std::vector<std::string>{"a0", "a1", "a2"}));

    DAVTest::MessageRecorder recorder;
    std::vector<DAVLogToStore> more;
    for (int i = 0; i < 30; ++i) more.push_back({makeLog("b" + std::to_string(i), 1500), DAVFlagsNormal});
    std::vector<DAVEvictedLog> evicted;
    // The evicted vector receives whatever was dropped to make room, and all 30 new logs are
    // expected to be stored.
    auto stored = storage.saveLogs(more, "B", &evicted);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), true), 30);
    ASSERT_FALSE(evicted.empty());
    // Oldest first, never a log in flight; one warning for the round.
    EXPECT_EQ(evicted[0].groupId, "A");
    // a3 is the oldest log outside the in-flight batch, so it is the first to go.
    EXPECT_EQ(markerOf(evicted[0].log), "a3");
    for (const auto& entry : evicted) EXPECT_NE(markerOf(entry.log).substr(0, 2), "a0");
    std::size_t warnings = 0;
    for (const auto& message : recorder.messages())
        warnings +=
            message.level == DAVLogLevelWarning && message.text.rfind("Log storage was over capacity, ", 0) == 0;
    // One saveLogs call reports its evictions in a single warning whose count matches the evicted
    // vector.
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(recorder.contains(DAVLogLevelWarning, "Log storage was over capacity, " +
                                                          std::to_string(evicted.size()) +
                                                          " oldest log(s) with equal or lower priority deleted."));
    storage.deleteLogsWithBatchId(*inFlight.batchId, "A");
    // 34 logs went in and 3 were deleted with the batch; the other 31 are either still stored or
    // handed back as evicted.
    EXPECT_EQ(storage.countLogs() + evicted.size(), 34u - 3u);
}

TEST(LogStoreCapacity, ANormalLogCannotEvictCriticalOnes) {
    DAVLogDBStorage storage(testFile());
    storage.setMaxStorageSize(24576, nullptr);
    DAVTest::MessageRecorder recorder;
    int stored = 0;
    // Critical logs are stored until the first eviction, which shows that a critical log may evict
    // other critical ones.
    while (stored < 100 && storage.saveLog(makeLog("c" + std::to_string(stored), 1500), "G", DAVFlagsCritical)) {
        if (recorder.containsPrefix(DAVLogLevelDebug, "Deleted a log with id")) break;
        ++stored;
    }
    ASSERT_LT(stored, 100);
    const std::size_t count = storage.countLogs();
    recorder.clear();
    // A normal log finds nothing of equal or lower priority to evict, so it is refused with an
    // error and the count stays unchanged.
    EXPECT_FALSE(storage.saveLog(makeLog("normal", 1500), "G", DAVFlagsNormal));
    EXPECT_TRUE(recorder.contains(
        DAVLogLevelError, "Storage is full and no logs with equal or lower priority exist; discarding the log."));
    EXPECT_FALSE(recorder.containsPrefix(DAVLogLevelDebug, "Deleted a log with id"));
    EXPECT_EQ(storage.countLogs(), count);
}

}  // namespace
