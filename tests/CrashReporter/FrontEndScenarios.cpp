// What the front end's child processes do: each scenario crashes (or checks
// something and returns 0), run by the test binary started again with
// "--crash-child <scenario>".
#include "CrashReporter/FrontEndSupport.h"

#include "CrashReporter/VXCrashSignalHandler.h"
#include "Platform/Foundation/Dispatch.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace frontendtest {
namespace {

// Each scenario crashes (or checks something and returns 0).
const std::map<std::string, std::function<int()>>& scenarios() {
    // A function-local static, built once on first use, that maps each scenario name to the body
    // the child runs. A crash scenario's body normally never returns; what happens when one does
    // is decided in runCrashChild.
    static const std::map<std::string, std::function<int()>> table = {
        {"segv",
         [] {
             // The order holds in every crash scenario: enable first, then armGuard, then the
             // crash as the very next step.
             enableWithMarker();
             armGuard();
             return vxtest_crash_caller();
         }},
        {"exception",
         [] {
             // Throwing allocates: armed when the abort comes, by a callback
             // that runs before the reporter's.
             VXCrashSignalHandler::sharedHandler().registerHandlerForSignal(
                 SIGABRT,
                 [](int, siginfo_t*, ucontext_t*, void*) {
                     armGuard();
                     return false;
                 },
                 nullptr, nullptr);
             enableWithMarker();
             // The return after this call is reached only if no abort followed the throw.
             vxtest_throw_caller();
             return 0;
         }},
        {"fpe",
         [] {
             enableWithMarker();
             armGuard();
             return vxtest_divide_by_zero(7);
         }},
        {"ill",
         [] {
             // The Mach type installs the same signal handlers.
             enableWithMarker(markCallback, VXCrashReporterSignalHandlerTypeMach);
             armGuard();
             vxtest_trap();
             return 0;
         }},
        {"bus",
         [] {
             enableWithMarker();
             armGuard();
             return vxtest_bus_error();
         }},
        {"thread",
         [] {
             // enableWithMarker hands back the reporter, so its custom data can be changed after
             // enabling.
             auto reporter = enableWithMarker();
             // Changed after enabling: still reaches the report.
             reporter->setCustomData(std::vector<uint8_t>{'a', 'f', 't', 'e', 'r'});
             // The crash happens on a thread other than the one that enabled the reporter; join
             // returns only if the crash was resumed.
             std::thread crasher([] {
                 armGuard();
                 vxtest_crash_caller();
             });
             crasher.join();
             return 0;
         }},
        {"overflow",
         [] {
             enableWithMarker();
             armGuard();
             return vxtest_recurse(0);
         }},
        {"two-threads",
         [] {
             enableWithMarker();
             // A spin barrier: each thread counts itself in, then waits until both have arrived.
             // The two then crash at almost the same moment, so the handler runs for both at once.
             std::atomic<int> ready{0};
             auto body = [&ready] {
                 ready.fetch_add(1);
                 while (ready.load() < 2) {}
                 armGuard();
                 vxtest_crash_caller();
             };
             std::thread a(body), b(body);
             a.join();
             b.join();
             return 0;
         }},
        {"int3",
         [] {
             enableWithMarker();
             armGuard();
             // A breakpoint instruction (x86 only) that raises SIGTRAP from the instruction
             // itself.
             __asm__ __volatile__("int3");
             return 0;
         }},
        {"kill-trap",
         [] {
             enableWithMarker();
             armGuard();
             // The same signal sent by kill instead, so its siginfo carries a user-sent code
             // rather than a trap code.
             kill(getpid(), SIGTRAP);
             return 0;
         }},
        {"chain",
         [] {
             // A handler installed before the reporter gets the original fault.
             struct sigaction earlier;
             // Zeroing leaves sa_mask empty and no flags besides SA_SIGINFO.
             memset(&earlier, 0, sizeof(earlier));
             earlier.sa_flags = SA_SIGINFO;
             // A captureless lambda converts to a plain function pointer. It exits 7 only for the
             // original null-address SEGV_MAPERR, otherwise 8, and uses _exit because it runs
             // inside a signal handler.
             earlier.sa_sigaction = [](int signo, siginfo_t* info, void*) {
                 bool original = signo == SIGSEGV && info->si_code == SEGV_MAPERR && info->si_addr == nullptr;
                 _exit(original ? 7 : 8);
             };
             // Installed before enableWithMarker, so it is the handler already in place when the
             // reporter installs its own.
             sigaction(SIGSEGV, &earlier, nullptr);
             enableWithMarker();
             armGuard();
             return vxtest_crash_caller();
         }},
        {"callback-aborts",
         [] {
             enableWithMarker(abortInCallback);
             armGuard();
             return vxtest_crash_caller();
         }},
        {"unwritable",
         [] {
             // A directory where the report should go: no one can write it.
             auto reporter = makeReporter();
             // crashReportPath becomes a directory, and enabling still succeeds; the report fails
             // only when the crash comes.
             fs::create_directories(reporter->crashReportPath());
             // snprintf truncates rather than writing past g_markerPath. markCallback builds its
             // marker file names on this prefix.
             snprintf(g_markerPath, sizeof(g_markerPath), "%s/callback-", home().c_str());
             VXCrashReporterCallbacks callbacks = {0, nullptr, markCallback};
             reporter->setCrashCallbacks(&callbacks);
             if (!reporter->enableCrashReporter()) fail("enable failed");
             armGuard();
             return vxtest_crash_caller();
         }},
        {"second-enable",
         [] {
             auto first = makeReporter();
             if (!first->enableCrashReporter()) fail("first enable failed");
             struct sigaction ours;
             // Records the SIGSEGV handler installed by the first enable, to compare with after
             // the failed enables.
             sigaction(SIGSEGV, nullptr, &ours);
             // The application replaces one handler after enabling.
             struct sigaction replaced;
             memset(&replaced, 0, sizeof(replaced));
             replaced.sa_handler = [](int) {};
             // The application's no-op SIGBUS handler must survive, because a refused enable
             // installs nothing.
             sigaction(SIGBUS, &replaced, nullptr);

             auto second = makeReporter(VXCrashReporterSignalHandlerTypeBSD, home() + "/elsewhere");
             // A new reporter and the already-enabled one must both be refused, with code 3 in the
             // reporter's error domain.
             for (auto* reporter : {second.get(), first.get()}) {
                 VXCrashReporterError error;
                 if (reporter->enableCrashReporter(&error)) fail("a second enable succeeded");
                 if (error.domain != "VXCrashReporterErrorDomain" || error.code != 3 ||
                     error.localizedDescription != "A VXCrashReporter instance has already been enabled")
                     fail("wrong error: " + error.localizedDescription);
             }
             // The refusal must come before any directories are created.
             if (fs::exists(home() + "/elsewhere")) fail("the second enable made its directories");
             struct sigaction now;
             sigaction(SIGSEGV, nullptr, &now);
             // SIGSEGV must still have the reporter's handler, still with SA_ONSTACK.
             if (now.sa_sigaction != ours.sa_sigaction || (now.sa_flags & SA_ONSTACK) == 0)
                 fail("SIGSEGV handler changed");
             sigaction(SIGBUS, nullptr, &now);
             if (now.sa_handler != replaced.sa_handler) fail("SIGBUS handler reinstalled");
             // Exactly one callback per crash signal: the refused enables added none.
             for (int signo : VXCrashSignalHandler::kCrashSignals) {
                 if (VXCrashSignalHandler::sharedHandler().callbackCount(signo) != 1)
                     fail("callback lists changed for " + std::to_string(signo));
             }
             // After enabling, setCrashCallbacks throws instead of returning; the fail() after it
             // runs only if nothing was thrown.
             try {
                 VXCrashReporterCallbacks callbacks = {0, nullptr, markCallback};
                 first->setCrashCallbacks(&callbacks);
                 fail("callbacks accepted after enabling");
             } catch (const VXCrashReporterException& e) {
                 // The message is compared exactly as the code spells it.
                 if (std::string(e.what()) != "The crash reporter has alread been enabled") fail(e.what());
             }
             return 0;
         }},
        {"enable-after-failure",
         [] {
             // The first enable fails: a file stands where its directories go.
             auto first = makeReporter(VXCrashReporterSignalHandlerTypeBSD, home() + "/blocked");
             // The file is written after makeReporter but before enabling, so it stands where the
             // base directory would be created.
             writeFile(home() + "/blocked", {'x'});
             VXCrashReporterError error;
             // The failure comes from creating directories, so it is reported in the POSIX domain.
             if (first->enableCrashReporter(&error)) fail("an enable into a file succeeded");
             if (error.domain != "NSPOSIXErrorDomain")
                 fail("wrong error: " + error.domain + " " + error.localizedDescription);
             // The process has had its enable: a later one, of any reporter, fails.
             auto second = makeReporter(VXCrashReporterSignalHandlerTypeBSD, home() + "/elsewhere");
             for (auto* reporter : {second.get(), first.get()}) {
                 error = {};
                 if (reporter->enableCrashReporter(&error)) fail("an enable after the failed one succeeded");
                 if (error.domain != "VXCrashReporterErrorDomain" || error.code != 3 ||
                     error.localizedDescription != "A VXCrashReporter instance has already been enabled")
                     fail("wrong error: " + error.localizedDescription);
             }
             if (fs::exists(home() + "/elsewhere")) fail("the later enable made its directories");
             // Zero callbacks for every crash signal: the failed enable installed nothing, yet it
             // still counts as the process's one enable.
             for (int signo : VXCrashSignalHandler::kCrashSignals) {
                 if (VXCrashSignalHandler::sharedHandler().callbackCount(signo) != 0)
                     fail("a handler was installed for " + std::to_string(signo));
             }
             return 0;
         }},
        {"null-call",
         [] {
             enableWithMarker();
             armGuard();
             return vxtest_call_null();
         }},
        {"data-call",
         [] {
             enableWithMarker();
             armGuard();
             return vxtest_call_data();
         }},
        {"small-stack",
         [] {
             // No alternate stack (the thread turns its own off), 24 KiB of
             // stack: the handler moves to a stack of its own.
             enableWithMarker();
             pthread_attr_t attr;
             pthread_attr_init(&attr);
             // For example, if _SC_THREAD_STACK_MIN is 16384, 24576 stays; if it were larger, that
             // minimum is used. sysconf returns -1 when the limit is unknown, hence the check
             // minimum > 0.
             size_t size = 24 * 1024;
             long minimum = sysconf(_SC_THREAD_STACK_MIN);
             if (minimum > 0 && (size_t)minimum > size) size = (size_t)minimum;
             pthread_attr_setstacksize(&attr, size);
             pthread_t thread;
             if (pthread_create(
                     &thread, &attr,
                     [](void*) -> void* {
                         // SS_DISABLE removes any alternate signal stack this thread was given, so
                         // the signal arrives on its small thread stack.
                         stack_t off{};
                         off.ss_flags = SS_DISABLE;
                         if (sigaltstack(&off, nullptr) != 0) fail("the alternate stack stays");
                         armGuard();
                         vxtest_crash_caller();
                         return nullptr;
                     },
                     nullptr) != 0)
                 fail("no thread");
             pthread_join(thread, nullptr);
             return 0;
         }},
        {"queue-overflow",
         [] {
             // The queue's thread exists before the reporter is enabled.
             auto queue = Foundation::DispatchQueue::makeSerial("com.tarnwick.test.overflow");
             // An empty sync block makes the queue's thread start now, before enabling.
             queue->sync([] {});
             enableWithMarker();
             queue->async([] {
                 armGuard();
                 vxtest_recurse(0);
             });
             // The main thread only waits; the child ends by the crash on the queue's thread, and
             // the return below is never reached.
             for (;;) pause();
             return 0;
         }},
        {"thread-overflow",
         [] {
             // A plain thread of the application's, which asks for nothing.
             enableWithMarker();
             std::thread([] {
                 armGuard();
                 vxtest_recurse(0);
             }).join();
             return 0;
         }},
        {"library-thread-overflow",
         [] {
             // A thread made by a library loaded after the program started.
             enableWithMarker();
             libraryRunThread()(1, armGuard);
             return 0;
         }},
        {"thread-stacks", checkThreadStacks},
        {"thread-arenas", checkThreadArenas},
        {"directory-gone",
         [] {
             auto reporter = enableWithMarker();
             // A cache cleaner removes the folder while the program runs.
             fs::remove_all(reporter->crashReportDirectory());
             armGuard();
             return vxtest_crash_caller();
         }},
        {"writer-dies",
         [] {
             auto reporter = enableWithMarker();
             writeFile(reporter->crashReportPath(), {'e', 'a', 'r', 'l', 'i', 'e', 'r'});
             // The writer is killed (SIGXFSZ) after its first 512 bytes.
             struct rlimit small = {512, 512};
             // Set after the seven-byte placeholder is written, so that write is not affected.
             setrlimit(RLIMIT_FSIZE, &small);
             armGuard();
             return vxtest_crash_caller();
         }},
        {"fork",
         [] {
             auto reporter = enableWithMarker();
             auto crashChild = [&](const std::string& pidFile) {
                 pid_t pid = fork();
                 // The forked child crashes; _exit(kResumed) runs only if its crash returned.
                 if (pid == 0) {
                     armGuard();
                     vxtest_crash_caller();
                     _exit(kResumed);
                 }
                 int status = 0;
                 waitpid(pid, &status, 0);
                 // The scenario requires each forked child to die of SIGSEGV before it records the
                 // pid.
                 if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) fail("the forked child did not crash");
                 std::string text = std::to_string(pid);
                 writeFile(home() + "/" + pidFile, std::vector<uint8_t>(text.begin(), text.end()));
             };
             // Nothing pending: the child's report takes the pending path.
             crashChild("first-pid");
             // The first report is moved aside so the test can read it, and the pending path is
             // then free for the placeholder.
             fs::rename(reporter->crashReportPath(), home() + "/first.vxcrash");
             // A report pending: the child leaves it and queues its own.
             writeFile(reporter->crashReportPath(), {'e', 'a', 'r', 'l', 'i', 'e', 'r'});
             crashChild("second-pid");
             return 0;
         }},
        {"stale-temporary",
         [] {
             // Files of a writer that died (its process is gone) and of one
             // that may still be writing (this process).
             auto reporter = makeReporter();
             // A child that exits at once and is reaped, so its pid names a process that is gone.
             pid_t gone = fork();
             if (gone == 0) _exit(0);
             waitpid(gone, nullptr, 0);
             fs::create_directories(reporter->crashReportDirectory());
             // Temporary files are named as the report path followed by ".<pid>.tmp".
             std::string dead = reporter->crashReportPath() + "." + std::to_string(gone) + ".tmp";
             std::string alive = reporter->crashReportPath() + "." + std::to_string(getpid()) + ".tmp";
             writeFile(dead, {'x'});
             writeFile(alive, {'x'});
             // Enabling must remove only the file whose pid is no longer running.
             if (!reporter->enableCrashReporter()) fail("enable failed");
             if (fs::exists(dead) || !fs::exists(alive)) fail("wrong temporary files removed");
             return 0;
         }},
        {"deep-threads",
         [] {
             // 64 threads 500 frames deep and a crash 300 frames deep: more
             // than the report's 256 KiB.
             enableWithMarker();
             // Static so the captureless thread lambdas can reach it.
             static std::atomic<int> ready{0};
             std::vector<std::thread> threads;
             for (int i = 0; i < 64; ++i) {
                 // Each thread descends 500 frames and then blocks there forever.
                 threads.emplace_back([] {
                     vxtest_deep(500, [] {
                         ready.fetch_add(1);
                         for (;;) pause();
                     });
                 });
             }
             while (ready.load() < 64) sched_yield();
             // Crashes only after all 64 threads are parked at depth, so all of them are in the
             // report.
             vxtest_deep(300, [] {
                 armGuard();
                 vxtest_crash_caller();
             });
             return 0;
         }},
        {"many-threads",
         [] {
             // More threads than the thread table holds; the last one crashes.
             enableWithMarker();
             static std::atomic<int> ready{0};
             // 1100 threads with 64 KiB stacks each; every one must start, or the scenario fails.
             constexpr int kThreads = 1100;
             pthread_attr_t attr;
             pthread_attr_init(&attr);
             pthread_attr_setstacksize(&attr, 64 * 1024);
             for (int i = 0; i < kThreads; ++i) {
                 pthread_t thread;
                 if (pthread_create(
                         &thread, &attr,
                         [](void*) -> void* {
                             ready.fetch_add(1);
                             for (;;) pause();
                             return nullptr;
                         },
                         nullptr) != 0)
                     fail("thread " + std::to_string(i) + " not started");
             }
             while (ready.load() < kThreads) sched_yield();
             pthread_t thread;
             // The crashing thread is created last, with the same attributes, after all the others
             // are waiting.
             pthread_create(
                 &thread, &attr,
                 [](void*) -> void* {
                     armGuard();
                     vxtest_crash_caller();
                     return nullptr;
                 },
                 nullptr);
             pthread_join(thread, nullptr);
             return 0;
         }},
        {"live",
         [] {
             auto reporter = makeReporter();
             reporter->setCustomData(std::vector<uint8_t>{'l', 'i', 'v', 'e'});
             VXCrashReporterError error;
             // Returns the report bytes, or nothing with error filled in.
             auto own = vxtest::liveCaller(*reporter, &error);
             if (!own) fail("live report failed: " + error.localizedDescription);
             writeFile(home() + "/live-own.vxcrash", *own);
             using vxtest::g_waiterGo;
             using vxtest::g_waiterTid;
             // The waiter publishes its thread id in g_waiterTid, and the loop below spins until
             // that id is nonzero.
             std::thread waiter(vxtest::liveWaiter);
             while (g_waiterTid.load() == 0) sched_yield();
             // The report is taken while the waiter is still blocked. Setting g_waiterGo only
             // after it releases the waiter, so join returns whether or not the report succeeded.
             auto other = reporter->generateLiveReportWithThread(g_waiterTid.load(), &error);
             g_waiterGo.store(true);
             waiter.join();
             if (!other) fail("live report of a thread failed: " + error.localizedDescription);
             writeFile(home() + "/live-thread.vxcrash", *other);
             return 0;
         }},
    };
    return table;
}

}  // namespace

// Runs one named scenario in the child; an unknown name fails at once.
int runCrashChild(const std::string& name) {
    auto found = scenarios().find(name);
    if (found == scenarios().end()) fail("no scenario " + name);
    int result = found->second();
    // A crash scenario that gets here resumed after its crash.
    bool checksOnly = name == "second-enable" || name == "enable-after-failure" || name == "live" || name == "fork" ||
                      name == "stale-temporary" || name == "thread-stacks" || name == "thread-arenas";
    // Exit 0 only when a checks-only scenario returned 0: "fork" returning 0 exits 0. Any other
    // case exits kResumed, such as "segv" whose crash call returned, or a check that returned
    // nonzero.
    _exit(result == 0 && checksOnly ? 0 : kResumed);
}

}  // namespace frontendtest
