// A store that cannot take logs: a commit that fails (a full disk), a store
// on a small file system that fills up, a read-only one. One truth per log:
// a log reported failed never arrives, a log that arrives was never
// reported failed, and nothing tracked is lost without a word. Each cause
// is said once, not once per log.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <set>

#include "ChannelFixture.h"
#include "DerAvedur/DerAvedur/DAVErrors.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "DerAvedurTestSupport.h"

namespace {

int indexOf(const std::shared_ptr<DAVLog>& log) {
    return std::stoi(std::dynamic_pointer_cast<DAVLogWithProperties>(log)->properties["index"].asString());
}

std::size_t warningsAndErrors(const DAVTest::MessageRecorder& recorder) {
    std::size_t count = 0;
    for (const auto& message : recorder.messages()) count += message.level >= DAVLogLevelWarning;
    return count;
}

std::string lines(const DAVTest::MessageRecorder& recorder) {
    std::string out;
    for (const auto& message : recorder.messages())
        if (message.level >= DAVLogLevelWarning) out += message.text + "\n";
    return out;
}

class ChannelStoreFailure : public DAVTest::ChannelFixture {
protected:
    std::set<int> failedIndexes() {
        std::set<int> out;
        for (const auto& event : delegate->events("failed")) out.insert(indexOf(event.log));
        return out;
    }
    std::vector<int> sentIndexes() {
        std::vector<int> out;
        for (const auto& request : server->requests())
            for (int index : indexes(request)) out.push_back(index);
        std::sort(out.begin(), out.end());
        return out;
    }
    void enqueuePadded(const std::shared_ptr<DAVChannelUnitDefault>& unit, int count, std::size_t padding) {
        for (int i = 0; i < count; ++i) {
            auto log = DAVTest::makeLog(i);
            log->properties.set("padding", Foundation::Value(std::string(padding, 'p')));
            unit->enqueueItem(log, DAVFlagsNormal);
        }
    }
};

TEST_F(ChannelStoreFailure, AFailedCommitKeepsItsLogsInTheJournalAndStoresThemOnceItCan) {
    auto unit = addUnit("Analytics", 3);
    DAVTest::MessageRecorder recorder;
    store->failCommits = true;
    enqueue(unit, 30);
    // Nothing reported failed: every log has its record in the journal.
    EXPECT_EQ(delegate->count("failed"), 0u);
    EXPECT_EQ(delegate->count("complete"), 30u);
    EXPECT_EQ(storedLogs(), 0u);
    EXPECT_GT(std::filesystem::file_size(*store->journalPathForGroupId("Analytics")), 0u);
    enqueue(unit, 10, 30);
    executor->advance(9);
    EXPECT_EQ(storedLogs(), 0u);
    EXPECT_EQ(warningsAndErrors(recorder), 1u) << lines(recorder);

    // The store takes logs again: the retry stores them all, and they leave.
    store->failCommits = false;
    executor->advance(40);
    ASSERT_TRUE(settle(unit));
    std::vector<int> expected(40);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(sentIndexes(), expected);
    EXPECT_EQ(delegate->count("failed"), 0u);
    EXPECT_EQ(std::filesystem::file_size(*store->journalPathForGroupId("Analytics")), 0u);
}

TEST_F(ChannelStoreFailure, LogsKeptAfterAFailedCommitReachTheNextLaunchOnce) {
    auto unit = addUnit("Analytics", 3);
    store->failCommits = true;
    enqueue(unit, 20);
    unit.reset();
    group = makeGroup();
    group->addDelegate(delegate);
    unit = addUnit("Analytics", 3);
    executor->advance(3);
    ASSERT_TRUE(settle(unit));
    std::vector<int> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(sentIndexes(), expected);
    EXPECT_EQ(delegate->count("failed"), 0u);
}

TEST_F(ChannelStoreFailure, DeletingAllLogsTakesThoseKeptInTheJournalAlong) {
    auto unit = addUnit("Analytics", 3);
    store->failCommits = true;
    enqueue(unit, 10);
    unit->setEnabled(false, true);
    executor->drain();
    EXPECT_EQ(failedIndexes().size(), 10u);
    EXPECT_EQ(delegate->count("failed"), 10u);
    store->failCommits = false;
    executor->advance(60);
    unit.reset();
    group = makeGroup();
    unit = addUnit("Analytics", 3);
    executor->advance(3);
    ASSERT_TRUE(settle(unit));
    EXPECT_EQ(storedLogs(), 0u);
    EXPECT_EQ(server->requestCount(), 0u);
}

// A store on a tmpfs of its own, mounted for the test (CI runs as root);
// the test is skipped, saying why, where mounting is refused.
class ChannelSmallDisk : public ChannelStoreFailure {
protected:
    void SetUp() override {
        ChannelStoreFailure::SetUp();
        const std::string name = DAVTest::uniqueName("small-disk");
        mountPoint = DAVUtility::sdkDirectory() + "/" + name;
        std::filesystem::create_directories(mountPoint);
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=192k,mode=0700") != 0) {
            const std::string reason = std::strerror(errno);
            std::filesystem::remove(mountPoint);
            mountPoint.clear();
            GTEST_SKIP() << "a tmpfs cannot be mounted here (" << reason << "); the full-disk case is not run";
        }
        databaseName = name + "/Logs.sqlite";
        group = makeGroup();
        group->addDelegate(delegate);
    }
    void TearDown() override {
        ChannelStoreFailure::TearDown();
        group.reset();
        store.reset();
        if (!mountPoint.empty()) {
            ::umount2(mountPoint.c_str(), MNT_DETACH);
            std::filesystem::remove(mountPoint);
        }
    }
    bool remount(const char* options, unsigned long flags = 0) {
        return ::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV | flags, options) == 0;
    }
    std::string mountPoint;
};

TEST_F(ChannelSmallDisk, AFullDiskNeverReportsFailedALogThatArrivesLater) {
    auto unit = addUnit("Analytics", 3600);
    DAVTest::MessageRecorder recorder;
    enqueuePadded(unit, 300, 1500);
    executor->drain();
    const std::set<int> failed = failedIndexes();
    EXPECT_FALSE(failed.empty());  // the disk did fill up
    for (const auto& event : delegate->events("failed")) EXPECT_EQ(event.error->code, DAVLogNotStoredErrorCode);
    // The journal's cause, the store's, and what became of the logs: once each.
    EXPECT_LE(warningsAndErrors(recorder), 3u) << lines(recorder);

    // The next launch finds room.
    unit.reset();
    group.reset();
    store.reset();
    ASSERT_TRUE(remount("size=16m"));
    group = makeGroup();
    group->addDelegate(delegate);
    unit = addUnit("Analytics", 3);
    executor->advance(3);
    ASSERT_TRUE(settle(unit));
    const std::vector<int> sent = sentIndexes();
    EXPECT_TRUE(std::adjacent_find(sent.begin(), sent.end()) == sent.end()) << "an event arrived twice";
    std::size_t both = 0;
    for (int index : sent) both += failed.count(index);
    EXPECT_EQ(both, 0u) << "events reported failed and delivered all the same";
    // Everything tracked either arrived or was reported failed.
    EXPECT_EQ(sent.size() + failed.size(), 300u);
}

TEST_F(ChannelSmallDisk, AReadOnlyStoreSaysSoOncePerCause) {
    {
        auto unit = addUnit("Analytics", 3600);
        enqueue(unit, 2);
    }
    group.reset();
    store.reset();
    ASSERT_TRUE(remount("size=192k", MS_RDONLY));
    DAVTest::MessageRecorder recorder;
    group = makeGroup();
    group->addDelegate(delegate);
    auto unit = addUnit("Analytics", 3600);
    enqueue(unit, 200);
    executor->advance(120);
    // Nothing can be kept: each log hears so, and the lines name the causes once.
    EXPECT_EQ(delegate->count("failed"), 200u);
    // One line for the store, one for its journal; none again for the next log.
    EXPECT_LE(warningsAndErrors(recorder), 2u) << lines(recorder);
    std::set<std::string> distinct;
    for (const auto& message : recorder.messages()) {
        if (message.level >= DAVLogLevelWarning) {
            EXPECT_TRUE(distinct.insert(message.text).second) << message.text;
        }
    }
}

}  // namespace
