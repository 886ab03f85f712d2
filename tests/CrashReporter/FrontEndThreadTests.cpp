// The front end and threads: alternate stacks for threads however they are
// started (in the program, in a library, in a plugin's host), malloc arenas,
// overflows off the main thread, and reports of many or deep threads.
#include "CrashReporter/FrontEndSupport.h"

#include "CrashReporter/VXCrashThreadStacks.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace frontendtest {
namespace {

void* currentAlternateStack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return nullptr;
    return current.ss_sp;
}

bool isMapped(void* address) {
    auto page = reinterpret_cast<uintptr_t>(address) & ~(uintptr_t)(sysconf(_SC_PAGESIZE) - 1);
    unsigned char resident;
    return mincore(reinterpret_cast<void*>(page), 1, &resident) == 0;
}

// The malloc arenas of the process, as malloc_info lists them.
int countArenas() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) fail("open_memstream");
    malloc_info(0, out);
    fclose(out);
    int count = 0;
    for (const char* at = text; (at = strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
    free(text);
    return count;
}

}  // namespace

// Threads that allocate nothing get no malloc arena on the reporter's way in
// or out: 32 of them alive at once leave the count as it was.
int checkThreadArenas() {
    if (!makeReporter()->enableCrashReporter()) fail("enable failed");
    const int before = countArenas();
    constexpr int kThreads = 32;
    pthread_barrier_t barrier;
    pthread_barrier_init(&barrier, nullptr, kThreads + 1);
    pthread_t threads[kThreads];
    for (pthread_t& thread : threads) {
        auto body = [](void* shared) -> void* {
            pthread_barrier_wait(static_cast<pthread_barrier_t*>(shared));
            return nullptr;
        };
        if (pthread_create(&thread, nullptr, body, &barrier) != 0) fail("pthread_create");
    }
    pthread_barrier_wait(&barrier);
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    const int after = countArenas();
    if (after != before)
        fail("threads that allocate nothing made " + std::to_string(after - before) + " malloc arena(s)");
    return 0;
}

// Threads started after enabling get an alternate stack, whoever starts
// them, and lose it when they end however they end; threads started before
// keep none.
int checkThreadStacks() {
    void* before = reinterpret_cast<void*>(1);
    std::thread([&before] { before = currentAlternateStack(); }).join();
    if (before != nullptr) fail("a thread started before enabling has an alternate stack");

    if (!makeReporter()->enableCrashReporter()) fail("enable failed");
    if (!vxcrash_thread_stacks_interposed()) fail("pthread_create is not the reporter's");

    struct Seen {
        void* ours = nullptr;
        void* theirs = nullptr;
    };
    struct Case {
        const char* name;
        void* (*body)(void*);
    };
    static const Case cases[] = {
        {"returns",
         [](void* seen) -> void* {
             static_cast<Seen*>(seen)->ours = currentAlternateStack();
             return nullptr;
         }},
        {"pthread_exit",
         [](void* seen) -> void* {
             static_cast<Seen*>(seen)->ours = currentAlternateStack();
             pthread_exit(nullptr);
         }},
        {"turns it off",
         [](void* seen) -> void* {
             static_cast<Seen*>(seen)->ours = currentAlternateStack();
             stack_t off{};
             off.ss_flags = SS_DISABLE;
             sigaltstack(&off, nullptr);
             return nullptr;
         }},
        {"replaces it",
         [](void* seen) -> void* {
             auto* s = static_cast<Seen*>(seen);
             s->ours = currentAlternateStack();
             s->theirs = mmap(nullptr, 64 * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             stack_t own{};
             own.ss_sp = s->theirs;
             own.ss_size = 64 * 1024;
             sigaltstack(&own, nullptr);
             return nullptr;
         }},
    };
    for (const Case& c : cases) {
        Seen seen;
        pthread_t thread;
        if (pthread_create(&thread, nullptr, c.body, &seen) != 0) fail(std::string("no thread: ") + c.name);
        pthread_join(thread, nullptr);
        if (seen.ours == nullptr) fail(std::string("no alternate stack: ") + c.name);
        if (isMapped(seen.ours)) fail(std::string("the alternate stack outlives its thread: ") + c.name);
        if (seen.theirs != nullptr && !isMapped(seen.theirs)) fail("the thread's own stack was unmapped");
    }

    void* seen = nullptr;
    std::thread([&seen] { seen = currentAlternateStack(); }).join();
    if (seen == nullptr || isMapped(seen)) fail("std::thread: no alternate stack, or one left mapped");
    seen = libraryRunThread()(0, nullptr);
    if (seen == nullptr || isMapped(seen)) fail("library thread: no alternate stack, or one left mapped");
    return 0;
}

namespace {

// A stack overflow on a thread other than the one that enabled the reporter,
// frame for frame: a queue's thread (which has an alternate stack from the
// start), a plain std::thread, and a thread a library loaded with dlopen made.
TEST(CrashReporterFrontEnd, StackOverflowOnOtherThreadsIsReported) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    for (const char* scenario : {"queue-overflow", "thread-overflow", "library-thread-overflow"}) {
        SCOPED_TRACE(scenario);
        Child child = runChild(scenario);
        ASSERT_FALSE(child.exited) << child.describe();
        EXPECT_EQ(child.status, SIGSEGV) << child.describe();
        EXPECT_TRUE(child.callbackRan(SIGSEGV));
        auto report = decodeFile(child.reportPath());
        ASSERT_NE(report, nullptr);
        auto thread = crashedThread(*report);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(report->threads()[0], thread);
        EXPECT_EQ(thread->stackFrames().size(), 512u);
        // The walk went deeper than the frames a thread keeps.
        EXPECT_TRUE(thread->framesTruncated());
        Range recurse = std::string(scenario) == "library-thread-overflow"
                            ? libraryRangeInChild(*report, "vxtest_library_recurse")
                            : rangeInChild(*report, reinterpret_cast<const void*>(&vxtest_recurse));
        // Every frame is the recursion's, and after the first each is the
        // same return address.
        const auto& frames = thread->stackFrames();
        size_t inside = 0, repeated = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            inside += recurse.contains(frames[i]->instructionPointer()) ? 1 : 0;
            repeated += i >= 2 && frames[i]->instructionPointer() == frames[1]->instructionPointer() ? 1 : 0;
        }
        EXPECT_EQ(inside, 512u) << listing(frames);
        EXPECT_EQ(repeated, 510u) << listing(frames);
    }
}

// The reporter inside a plugin of a host linked without it: the self-check
// says its pthread_create is not the process's, and enabling points the
// loaded objects' calls at it, so the host's, std::thread's and the
// plugin's threads all get an alternate stack and an overflow on any of
// them is reported.
TEST(CrashReporterFrontEnd, AReporterInAPluginGivesEveryThreadAnAlternateStack) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runPluginHost("stacks", VXTEST_LIBRARY_THREAD);
    ASSERT_TRUE(child.exited && child.status == 0) << child.describe();
    EXPECT_EQ(child.output, "interposed=0 host=1 std=1 plugin=1 late=1\n");
}

TEST(CrashReporterFrontEnd, AStackOverflowInAPluginsHostIsReported) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    for (const char* scenario : {"host-overflow", "std-overflow", "plugin-overflow"}) {
        SCOPED_TRACE(scenario);
        Child child = runPluginHost(scenario);
        ASSERT_FALSE(child.exited) << child.describe();
        EXPECT_EQ(child.status, SIGSEGV) << child.describe();
        const std::string path = child.home + "/.local/state/com.example.plugin/live_report.vxcrash";
        ASSERT_TRUE(fs::exists(path)) << child.describe();
        auto report = decodeFile(path);
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV");
        auto thread = crashedThread(*report);
        ASSERT_NE(thread, nullptr);
        EXPECT_FALSE(thread->stackFrames().empty());
    }
}

TEST(CrashReporterFrontEnd, ThreadsThatAllocateNothingGetNoMallocArena) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();  // the sanitizers' allocator has no arenas to count
    Child child = runChild("thread-arenas");
    EXPECT_TRUE(child.exited && child.status == 0) << child.describe();
}

TEST(CrashReporterFrontEnd, ThreadsStartedAfterEnablingHaveAnAlternateStackForTheirLife) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("thread-stacks");
    EXPECT_TRUE(child.exited && child.status == 0) << child.describe();
}

// More than the size limit's worth of frames: the report still decodes, the
// crashed thread comes first and whole, other threads are cut and marked.
TEST(CrashReporterFrontEnd, AReportLargerThanItsLimitKeepsTheCrashedThread) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("deep-threads");
    ASSERT_FALSE(child.exited) << child.describe();
    EXPECT_EQ(child.status, SIGSEGV) << child.describe();
    EXPECT_LE(fs::file_size(child.reportPath()), 256u * 1024u);
    auto report = decodeFile(child.reportPath());
    ASSERT_NE(report, nullptr);
    auto thread = crashedThread(*report);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(report->threads()[0], thread);
    EXPECT_FALSE(thread->framesTruncated());
    EXPECT_GT(thread->stackFrames().size(), 300u);
    EXPECT_TRUE(anyFrameIn(thread->stackFrames(),
                           rangeInChild(*report, reinterpret_cast<const void*>(&vxtest_null_dereference))));
    EXPECT_EQ(report->threads().size(), 65u);
    size_t cut = 0;
    for (const auto& other : report->threads()) cut += other->framesTruncated() ? 1 : 0;
    EXPECT_GT(cut, 0u);
    EXPECT_FALSE(report->images().empty());
    EXPECT_EQ(report->customData(), (std::vector<uint8_t>{'b', 'e', 'f', 'o', 'r', 'e'}));
}

TEST(CrashReporterFrontEnd, TheCrashedThreadIsWrittenWhateverTheThreadCount) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("many-threads");
    ASSERT_FALSE(child.exited) << child.describe();
    EXPECT_EQ(child.status, SIGSEGV) << child.describe();
    auto report = decodeFile(child.reportPath());
    ASSERT_NE(report, nullptr);
    auto thread = crashedThread(*report);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(report->threads()[0], thread);
    EXPECT_TRUE(anyFrameIn(thread->stackFrames(),
                           rangeInChild(*report, reinterpret_cast<const void*>(&vxtest_null_dereference))));
}

}  // namespace
}  // namespace frontendtest
