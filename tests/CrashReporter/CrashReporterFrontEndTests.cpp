// The crash reporter front end. Every crash runs in a fresh process: the test
// binary started again with "--crash-child <scenario>" and VEXIL_HOME set to a
// folder of its own; the test then decodes the report the child left.
//
// The same binary serves tools/compare-crash-backtrace: "--crash-child"
// crashes as a test would, "--print-report <file>" prints a report's frames.
#include "CrashReporter/FrontEndSupport.h"

#include "CrashReporter/VXCrashSignalHandler.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace frontendtest {
namespace {

// Prints the crashed thread's frames, one address a line (for the gdb comparison).
int printReport(const char* path) {
    // readFile returns an empty vector when the file cannot be opened, so a missing path reaches
    // initWithData as empty data and is reported through error like any other bad report.
    std::vector<uint8_t> bytes = crashtest::readFile(path);
    VXCrashReporterError error;
    // On failure the report pointer is null and error carries the text printed to stderr. The
    // process then returns 1, so a caller can tell an undecodable file from a printed one.
    auto report = VXCrashReport::initWithData(bytes, &error);
    if (!report) {
        fprintf(stderr, "%s\n", error.localizedDescription.c_str());
        return 1;
    }
    // The first line gives the signal name, its code and the fault address in hex. The address is
    // cast to unsigned long long so that it matches %llx whatever the report's integer type is.
    printf("signal %s %s 0x%llx\n", report->signalInfo()->name().c_str(), report->signalInfo()->code().c_str(),
           (unsigned long long)report->signalInfo()->address());
    for (const auto& thread : report->threads()) {
        // Only threads flagged as crashed are printed. If more than one carried the flag, their
        // frames would follow each other with no separator line.
        if (!thread->crashed()) continue;
        for (const auto& frame : thread->stackFrames())
            printf("frame 0x%llx\n", (unsigned long long)frame->instructionPointer());
    }
    return 0;
}

TEST(CrashReporterFrontEnd, NullDereferenceReport) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("segv");
    // A false exited means the child ended by a signal rather than by exit. The status checked
    // next is then compared as a signal number, which here must be the original SIGSEGV.
    ASSERT_FALSE(child.exited) << child.describe();
    EXPECT_EQ(child.status, SIGSEGV) << child.describe();
    EXPECT_TRUE(child.callbackRan(SIGSEGV));
    // The directories were made with the mode asked for.
    struct stat st;
    // Masking st_mode with 0777 drops the file-type bits, so only the permission bits are
    // compared.
    ASSERT_EQ(stat((child.crashDirectory() + "/queued_reports").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    auto report = decodeFile(child.reportPath());
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV");
    EXPECT_EQ(report->signalInfo()->code(), "SEGV_MAPERR");
    // The fault address is 0 because the faulting access was a read or write through a null
    // pointer, and it is a mapping error rather than a protection error.
    EXPECT_EQ(report->signalInfo()->address(), 0u);
    EXPECT_EQ(report->machExceptionInfo(), nullptr);
    EXPECT_FALSE(report->hasExceptionInfo());
    EXPECT_EQ(report->processInfo()->processID(), (uint64_t)child.pid);
    EXPECT_EQ(report->applicationInfo()->applicationIdentifier(), kIdentifier);
    EXPECT_EQ(report->customData(), (std::vector<uint8_t>{'b', 'e', 'f', 'o', 'r', 'e'}));

    auto thread = crashedThread(*report);
    ASSERT_NE(thread, nullptr);
    ASSERT_GE(thread->stackFrames().size(), 3u);
    ASSERT_FALSE(thread->registers().empty());
    // Register 0 must be named rip, so this expectation only holds where the report carries x86-64
    // registers.
    EXPECT_EQ(thread->registers()[0]->registerName(), "rip");
    uint64_t pc = thread->stackFrames()[0]->instructionPointer();
    // Frame 0 equals the saved rip, so the walk starts from the interrupted context rather than
    // from inside the signal handler.
    EXPECT_EQ(pc, thread->registers()[0]->registerValue());
    // The crashing function must hold frame 0 and its caller frame 1, so no frame was dropped or
    // inserted between the fault and the call that led to it.
    Range crashing = rangeInChild(*report, reinterpret_cast<const void*>(&vxtest_null_dereference));
    Range caller = rangeInChild(*report, reinterpret_cast<const void*>(&vxtest_crash_caller));
    EXPECT_TRUE(crashing.contains(pc)) << listing(thread->stackFrames());
    EXPECT_TRUE(caller.contains(thread->stackFrames()[1]->instructionPointer())) << listing(thread->stackFrames());
}

TEST(CrashReporterFrontEnd, UncaughtExceptionReachesTheAbortReport) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("exception");
    ASSERT_FALSE(child.exited) << child.describe();
    EXPECT_EQ(child.status, SIGABRT) << child.describe();
    EXPECT_TRUE(child.callbackRan(SIGABRT));

    auto report = decodeFile(child.reportPath());
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->signalInfo()->name(), "SIGABRT");
    ASSERT_TRUE(report->hasExceptionInfo());
    // The exception is recorded under its readable type name and its what() text, not as a bare
    // SIGABRT.
    EXPECT_EQ(report->exceptionInfo()->exceptionName(), "std::runtime_error");
    EXPECT_EQ(report->exceptionInfo()->exceptionReason(), "boom");
    // Both stacks still lead through the throw: the thrower's caller is on
    // them (the throw itself may sit in a block the compiler moved away from
    // its function).
    Range thrower = rangeInChild(*report, reinterpret_cast<const void*>(&vxtest_throw_caller));
    // The exception's own stack is optional, so it is asserted to be present before it is
    // dereferenced.
    ASSERT_TRUE(report->exceptionInfo()->stackFrames().has_value());
    const auto& frames = *report->exceptionInfo()->stackFrames();
    EXPECT_TRUE(anyFrameIn(frames, thrower)) << listing(frames);
    auto thread = crashedThread(*report);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(anyFrameIn(thread->stackFrames(), thrower)) << listing(thread->stackFrames());
}

TEST(CrashReporterFrontEnd, FaultSignalsNameTheirCodeAndFunction) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    // Each case pairs a scenario with the signal, code text and function where the fault should
    // land. The same checks are then run against three different fault kinds.
    struct Case {
        const char* scenario;
        int signo;
        const char* name;
        const char* code;
        const void* function;
    };
    const Case cases[] = {
        {"fpe", SIGFPE, "SIGFPE", "FPE_INTDIV", reinterpret_cast<const void*>(&vxtest_divide_by_zero)},
        {"ill", SIGILL, "SIGILL", "ILL_ILLOPN", reinterpret_cast<const void*>(&vxtest_trap)},
        {"bus", SIGBUS, "SIGBUS", "BUS_ADRERR", reinterpret_cast<const void*>(&vxtest_bus_error)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Child child = runChild(c.scenario);
        ASSERT_FALSE(child.exited) << child.describe();
        EXPECT_EQ(child.status, c.signo) << child.describe();
        EXPECT_TRUE(child.callbackRan(c.signo));
        auto report = decodeFile(child.reportPath());
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->signalInfo()->name(), c.name);
        EXPECT_EQ(report->signalInfo()->code(), c.code);
        EXPECT_EQ(report->machExceptionInfo(), nullptr);
        auto thread = crashedThread(*report);
        ASSERT_NE(thread, nullptr);
        ASSERT_FALSE(thread->stackFrames().empty());
        Range range = rangeInChild(*report, c.function);
        EXPECT_TRUE(range.contains(thread->stackFrames()[0]->instructionPointer())) << listing(thread->stackFrames());
        // For SIGBUS the address is the data address that failed, which lies outside the function,
        // so only a nonzero value is checked.
        if (c.signo == SIGBUS) {
            EXPECT_NE(report->signalInfo()->address(), 0u);
        } else {
            // Faults of an instruction report the instruction's address.
            EXPECT_TRUE(range.contains(report->signalInfo()->address()));
        }
    }
}

TEST(CrashReporterFrontEnd, CrashOnASecondThread) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("thread");
    ASSERT_FALSE(child.exited) << child.describe();
    EXPECT_EQ(child.status, SIGSEGV) << child.describe();
    auto report = decodeFile(child.reportPath());
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->customData(), (std::vector<uint8_t>{'a', 'f', 't', 'e', 'r'}));
    // At least two threads are required, the crashing thread and the main thread, since the other
    // threads' stacks are checked below.
    ASSERT_GE(report->threads().size(), 2u);
    auto thread = crashedThread(*report);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(anyFrameIn(thread->stackFrames(),
                           rangeInChild(*report, reinterpret_cast<const void*>(&vxtest_null_dereference))));
    // The main thread was parked and walked, without registers.
    for (const auto& other : report->threads()) {
        // The threads are compared by pointer, which skips exactly the crashed thread's own entry.
        if (other == thread) continue;
        EXPECT_TRUE(other->registers().empty());
        // The thread number in the message identifies which thread was left without frames.
        EXPECT_FALSE(other->stackFrames().empty()) << "thread " << other->threadNumber();
    }
}

TEST(CrashReporterFrontEnd, StackOverflowIsReportedFromTheAlternateStack) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("overflow");
    ASSERT_FALSE(child.exited) << child.describe();
    EXPECT_EQ(child.status, SIGSEGV) << child.describe();
    EXPECT_TRUE(child.callbackRan(SIGSEGV));
    auto report = decodeFile(child.reportPath());
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV");
    auto thread = crashedThread(*report);
    ASSERT_NE(thread, nullptr);
    // Exactly 512 frames are expected, every one inside vxtest_recurse. The list therefore holds
    // only frames of the overflowed stack, none from the stack the handler ran on.
    EXPECT_EQ(thread->stackFrames().size(), 512u);
    Range recurse = rangeInChild(*report, reinterpret_cast<const void*>(&vxtest_recurse));
    size_t inside = 0;
    for (const auto& frame : thread->stackFrames()) inside += recurse.contains(frame->instructionPointer()) ? 1 : 0;
    EXPECT_EQ(inside, 512u);
}

TEST(CrashReporterFrontEnd, TwoThreadsCrashingTogetherGiveOneReport) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    // The two crashing threads race differently on each run, so three rounds give more than one
    // chance to catch a second report or a broken one.
    for (int round = 0; round < 3; ++round) {
        Child child = runChild("two-threads");
        ASSERT_FALSE(child.exited) << child.describe();
        EXPECT_EQ(child.status, SIGSEGV) << child.describe();
        auto report = decodeFile(child.reportPath());
        ASSERT_NE(report, nullptr);
        // At least three threads are expected: both crashing threads and the main thread.
        EXPECT_GE(report->threads().size(), 3u);
        auto thread = crashedThread(*report);
        ASSERT_NE(thread, nullptr);
        EXPECT_TRUE(anyFrameIn(thread->stackFrames(),
                               rangeInChild(*report, reinterpret_cast<const void*>(&vxtest_null_dereference))));
    }
}

TEST(CrashReporterFrontEnd, TrapsAndSentSignalsDoNotResume) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    struct Case {
        const char* scenario;
        const char* code;
    };
    // A trap raised by the int3 instruction is coded SI_KERNEL, while one sent with kill is coded
    // SI_USER. In both cases the child must still end by SIGTRAP rather than resume.
    for (const Case& c : {Case{"int3", "SI_KERNEL"}, Case{"kill-trap", "SI_USER"}}) {
        SCOPED_TRACE(c.scenario);
        Child child = runChild(c.scenario);
        ASSERT_FALSE(child.exited) << child.describe();
        EXPECT_EQ(child.status, SIGTRAP) << child.describe();
        auto report = decodeFile(child.reportPath());
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->signalInfo()->name(), "SIGTRAP");
        EXPECT_EQ(report->signalInfo()->code(), c.code);
        // A sent signal carries its sender where a fault has its address.
        EXPECT_EQ(report->signalInfo()->address(), 0u);
    }
}

TEST(CrashReporterFrontEnd, AnEarlierHandlerGetsTheOriginalSignalAfterTheReport) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("chain");
    // Exit code 7 comes from the handler installed before the reporter. It shows that the report
    // and callback ran first and the original SIGSEGV was then passed on.
    EXPECT_TRUE(child.exited && child.status == 7) << child.describe();
    EXPECT_TRUE(child.callbackRan(SIGSEGV));
    auto report = decodeFile(child.reportPath());
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV");
}

// The child dies by SIGABRT, yet the report names SIGSEGV. The report written for the first fault
// stands, and the abort inside the callback is not reported over it.
TEST(CrashReporterFrontEnd, ACrashInsideTheCallbackTakesTheDefaultAction) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("callback-aborts");
    ASSERT_FALSE(child.exited) << child.describe();
    EXPECT_EQ(child.status, SIGABRT) << child.describe();
    auto report = decodeFile(child.reportPath());
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV");
}

// A call through a null pointer or into data: the caller that made the call
// is the second frame, and nothing after it is garbage.
TEST(CrashReporterFrontEnd, ACallThroughABadPointerKeepsItsCaller) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    struct Case {
        const char* scenario;
        const void* caller;
        bool nullPc;
    };
    const Case cases[] = {
        {"null-call", reinterpret_cast<const void*>(&vxtest_call_null), true},
        {"data-call", reinterpret_cast<const void*>(&vxtest_call_data), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Child child = runChild(c.scenario);
        ASSERT_FALSE(child.exited) << child.describe();
        EXPECT_EQ(child.status, SIGSEGV) << child.describe();
        auto report = decodeFile(child.reportPath());
        ASSERT_NE(report, nullptr);
        auto thread = crashedThread(*report);
        ASSERT_NE(thread, nullptr);
        const auto& frames = thread->stackFrames();
        ASSERT_GE(frames.size(), 3u) << listing(frames);
        // Only the null call leaves the program counter at 0. A call into data faults at the
        // data's own address.
        if (c.nullPc) {
            EXPECT_EQ(frames[0]->instructionPointer(), 0u);
        }
        // In both cases the fault is on fetching the instruction, so frame 0 and the signal
        // address are the same value.
        EXPECT_EQ(frames[0]->instructionPointer(), report->signalInfo()->address());
        // Frame 1 must lie in the caller, which means the return address pushed by the bad call
        // was recovered even though frame 0 has no valid code.
        EXPECT_TRUE(rangeInChild(*report, c.caller).contains(frames[1]->instructionPointer())) << listing(frames);
        EXPECT_EQ(framesOutsideImages(*report, frames), "") << listing(frames);
    }
}

// The callbacks run on the reporter's own stack: a thread with little stack
// and no alternate stack still gets its report.
TEST(CrashReporterFrontEnd, ACrashOnASmallStackIsReported) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("small-stack");
    ASSERT_FALSE(child.exited) << child.describe();
    EXPECT_EQ(child.status, SIGSEGV) << child.describe();
    EXPECT_TRUE(child.callbackRan(SIGSEGV));
    auto report = decodeFile(child.reportPath());
    ASSERT_NE(report, nullptr);
    auto thread = crashedThread(*report);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(anyFrameIn(thread->stackFrames(),
                           rangeInChild(*report, reinterpret_cast<const void*>(&vxtest_null_dereference))))
        << listing(thread->stackFrames());

    // The writer's stack need, as measured by the post-crash callback.
    std::vector<uint8_t> used = crashtest::readFile(child.home + "/callback-" + std::to_string(SIGSEGV));
    // The callback writes the stack bytes it measured as decimal text into callback-<signal> under
    // the child's home. std::stoul throws on an empty or non-numeric file, which fails the test.
    size_t bytes = std::stoul(std::string(used.begin(), used.end()));
    // The measured figure is recorded in the test output so that it can be followed from run to
    // run.
    RecordProperty("crash_stack_used", (int)bytes);
    EXPECT_GT(bytes, 0u);
    // Staying under half of kCrashStackSize keeps room to spare on the reporter's stack.
    EXPECT_LT(bytes, VXCrashSignalHandler::kCrashStackSize / 2);
}

}  // namespace
}  // namespace frontendtest

int main(int argc, char** argv) {
    // Both child modes need exactly two arguments and are checked before Google Test starts, so a
    // crash child or report printer never runs the tests.
    if (argc == 3 && strcmp(argv[1], "--crash-child") == 0) return frontendtest::runCrashChild(argv[2]);
    if (argc == 3 && strcmp(argv[1], "--print-report") == 0) return frontendtest::printReport(argv[2]);
    // The environment is prepared before Google Test parses its flags, and finishEnvironment
    // receives the run's result before it is returned.
    vexil::test::prepareEnvironment();
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    vexil::test::finishEnvironment(result);
    return result;
}
