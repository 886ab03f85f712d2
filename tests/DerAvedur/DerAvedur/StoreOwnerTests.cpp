// One store folder, one owner at a time: a second program on the same home
// keeps its logs in a store of its own, and whoever opens a store later takes
// over what a program that ended or was killed left, each log exactly once.
// The two-program cases run this binary again ("--store-child").

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorage.h"
#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogJournal.h"
#include "DerAvedur/DerAvedur/Shared/Model/DAVLogWithProperties.h"
#include "DerAvedur/DerAvedur/Shared/Model/DAVModelSupport.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "DerAvedurTestSupport.h"
#include "support/TestEnvironment.h"

namespace {

std::shared_ptr<DAVLogWithProperties> makeLog(const std::string& marker) {
    auto log = std::make_shared<DAVLogWithProperties>();
    log->setType("event");
    log->setTimestamp(Foundation::Date{1700000000.5});
    log->setDevice(DAVTest::makeDevice());
    log->properties.set("marker", Foundation::Value(marker));
    return log;
}

// Every stored log of the group by marker, with how often it is there.
std::map<std::string, int> markers(DAVLogDBStorage& storage, const std::string& groupId) {
    std::map<std::string, int> out;
    storage.loadLogsWithGroupId(
        groupId, 100000, std::nullopt,
        [&](const std::vector<std::shared_ptr<DAVLog>>& logs, const std::optional<std::string>&) {
            for (const auto& log : logs)
                if (auto withProperties = std::dynamic_pointer_cast<DAVLogWithProperties>(log))
                    ++out[withProperties->properties["marker"].asString()];
        });
    return out;
}

// Stores `stored` logs and appends `journaled` records not yet folded, as a
// program does that is killed between tracking and storing.
void fill(DAVLogDBStorage& storage, const std::string& prefix, int stored, int journaled) {
    for (int i = 0; i < stored; ++i)
        ASSERT_TRUE(storage.saveLog(makeLog(prefix + "s" + std::to_string(i)), "Analytics", DAVFlagsNormal));
    DAVLogJournal journal(*storage.journalPathForGroupId("Analytics"));
    for (int i = 0; i < journaled; ++i) {
        auto encoded = journal.encode(makeLog(prefix + "j" + std::to_string(i)));
        ASSERT_TRUE(encoded);
        ASSERT_TRUE(journal.append(DAVLogJournal::frame(static_cast<std::uint64_t>(i + 1), DAVFlagsNormal, *encoded)));
    }
}

std::map<std::string, int> expected(const std::string& prefix, int stored, int journaled) {
    std::map<std::string, int> out;
    for (int i = 0; i < stored; ++i) out[prefix + "s" + std::to_string(i)] = 1;
    for (int i = 0; i < journaled; ++i) out[prefix + "j" + std::to_string(i)] = 1;
    return out;
}

std::string testFile() { return "owner-tests/" + DAVTest::uniqueName("Logs") + ".sqlite"; }

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(StoreOwner, ASecondOwnerGetsAStoreAndJournalsOfItsOwn) {
    const std::string file = testFile();
    DAVLogDBStorage first(file);
    DAVLogDBStorage second(file);
    EXPECT_EQ(first.storeSlot(), 1);
    EXPECT_EQ(second.storeSlot(), 2);
    EXPECT_NE(first.dbFileURL(), second.dbFileURL());
    EXPECT_EQ(std::filesystem::path(second.dbFileURL()).filename(),
              std::filesystem::path(DAVLogDBStorage::storeFileName(file, 2)).filename());
    EXPECT_NE(*first.journalPathForGroupId("Analytics"), *second.journalPathForGroupId("Analytics"));
    fill(first, "a", 2, 0);
    fill(second, "b", 3, 0);
    EXPECT_EQ(markers(first, "Analytics"), expected("a", 2, 0));
    EXPECT_EQ(markers(second, "Analytics"), expected("b", 3, 0));
    // A store that is held is never taken over.
    DAVLogDBStorage third(file);
    EXPECT_EQ(third.storeSlot(), 3);
    EXPECT_EQ(third.adoptedLogs(), 0u);
    EXPECT_EQ(second.countLogs(), 3u);
}

TEST(StoreOwner, StoresNobodyHoldsAreTakenOverOnceWithTheirJournals) {
    const std::string file = testFile();
    std::string secondFile;
    std::string secondJournal;
    {
        auto first = std::make_unique<DAVLogDBStorage>(file);
        fill(*first, "a", 2, 1);
        {
            DAVLogDBStorage second(file);
            fill(second, "b", 4, 3);
            secondFile = second.dbFileURL();
            secondJournal = *second.journalPathForGroupId("Analytics");
        }
        // The first owner still runs: its own logs and journal are untouched.
        EXPECT_EQ(first->countLogs(), 2u);
        EXPECT_GT(std::filesystem::file_size(*first->journalPathForGroupId("Analytics")), 0u);
    }
    DAVLogDBStorage next(file);
    EXPECT_EQ(next.storeSlot(), 1);
    EXPECT_EQ(next.adoptedLogs(), 7u);
    auto all = expected("a", 2, 0);
    all.merge(expected("b", 4, 3));
    EXPECT_EQ(markers(next, "Analytics"), all);
    EXPECT_FALSE(exists(secondFile));
    EXPECT_FALSE(exists(secondJournal));
    // The first store's own journal stays for its channel unit to fold.
    EXPECT_GT(std::filesystem::file_size(*next.journalPathForGroupId("Analytics")), 0u);
}

// A log of a service whose classes a program registers only when the service
// starts, after its store was opened and took over what others left.
class LateServiceLog : public DAVLogWithProperties {
public:
    std::string className() const override { return "StoreOwnerTestsLateServiceLog"; }
};

TEST(StoreOwner, JournalRecordsOfClassesNotYetRegisteredAreTakenOver) {
    const std::string file = testFile();
    std::string secondJournal;
    {
        DAVLogDBStorage first(file);
        DAVLogDBStorage second(file);
        ASSERT_EQ(second.storeSlot(), 2);
        fill(second, "b", 2, 1);
        secondJournal = *second.journalPathForGroupId("Analytics");
        DAVLogJournal journal(secondJournal);
        for (int i = 0; i < 3; ++i) {
            auto log = std::make_shared<LateServiceLog>();
            log->setType("event");
            log->setTimestamp(Foundation::Date{1700000000.5});
            log->setDevice(DAVTest::makeDevice());
            log->properties.set("marker", Foundation::Value("late" + std::to_string(i)));
            auto encoded = journal.encode(log);
            ASSERT_TRUE(encoded);
            ASSERT_TRUE(
                journal.append(DAVLogJournal::frame(static_cast<std::uint64_t>(i + 2), DAVFlagsNormal, *encoded)));
        }
    }
    // Opened as a program starts: the late class is not known yet.
    DAVLogDBStorage next(file);
    EXPECT_EQ(next.storeSlot(), 1);
    EXPECT_EQ(next.adoptedLogs(), 6u);
    EXPECT_FALSE(exists(secondJournal));
    // The service starts: its logs read back with the others.
    DAVModelSupport::registerCodingClass<LateServiceLog>("StoreOwnerTestsLateServiceLog");
    auto all = expected("b", 2, 1);
    for (int i = 0; i < 3; ++i) all["late" + std::to_string(i)] = 1;
    EXPECT_EQ(markers(next, "Analytics"), all);
}

// --- two programs on one home --------------------------------------------------------

// The child: opens the store of `file` (held by the parent, so it gets one
// of its own), stores and journals its logs, says so and waits for its kill.
int runStoreChild(const std::string& file, int stored, int journaled) {
    DAVLogDBStorage storage(file);
    if (storage.storeSlot() != 2) return 3;
    fill(storage, "child", stored, journaled);
    std::printf("ready %s\n", storage.dbFileURL().c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}

TEST(StoreOwner, AProgramKilledBesideAnotherLosesNothingAndRepeatsNothing) {
    const std::string file = testFile();
    auto parent = std::make_unique<DAVLogDBStorage>(file);
    fill(*parent, "parent", 3, 2);
    const std::string parentJournal = *parent->journalPathForGroupId("Analytics");
    const auto journalSize = std::filesystem::file_size(parentJournal);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl("/proc/self/exe", "store-child", "--store-child", file.c_str(), "40", "25",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    char line[4096] = {};
    const bool ready = std::fgets(line, sizeof line, in) != nullptr;  // the child's own end closes it on failure
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::fclose(in);
    ASSERT_TRUE(ready && std::strncmp(line, "ready ", 6) == 0) << "status " << status;

    // The parent's journal and logs are as it left them.
    EXPECT_EQ(std::filesystem::file_size(parentJournal), journalSize);
    EXPECT_EQ(markers(*parent, "Analytics"), expected("parent", 3, 0));
    parent.reset();

    // The next launch takes over what the killed program left.
    DAVLogDBStorage next(file);
    EXPECT_EQ(next.storeSlot(), 1);
    EXPECT_EQ(next.adoptedLogs(), 65u);
    auto all = expected("parent", 3, 0);
    all.merge(expected("child", 40, 25));
    EXPECT_EQ(markers(next, "Analytics"), all);
    EXPECT_EQ(std::filesystem::file_size(parentJournal), journalSize);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--store-child") == 0)
        return runStoreChild(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    vexil::test::prepareEnvironment();
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    vexil::test::finishEnvironment(result);
    return result;
}
