// The front end's enabling and its files: a second or failed enable, the
// report that cannot be written, the writer that dies, a forked child's
// report, live reports, and (in the test process) paths, pending reports and
// the move from the old cache directory.
#include "CrashReporter/FrontEndSupport.h"

#include "CrashReporter/VXCrashReport.pb-c.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <unistd.h>

namespace frontendtest {
namespace {

// The "unwritable" scenario puts a directory where the report file goes, so the crash has nowhere
// to write. The child must then die of SIGSEGV itself, the marker callback must not have run, and
// the directory must still stand afterwards.
TEST(CrashReporterFrontEnd, UnwritableReportMeansNoCallback) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("unwritable");
    // ASSERT rather than EXPECT: when the child exited normally, status holds an exit code, and
    // comparing it to a signal number would only mislead.
    ASSERT_FALSE(child.exited) << child.describe();
    EXPECT_EQ(child.status, SIGSEGV) << child.describe();
    EXPECT_FALSE(child.callbackRan(SIGSEGV));
    EXPECT_TRUE(fs::is_directory(child.reportPath()));
}

// The child does all the checking itself and exits 0 only when every check passed. A fail() or a
// resumed crash shows up here as a nonzero status, and describe() reports it.
TEST(CrashReporterFrontEnd, SecondEnableFailsAndLeavesTheHandlersAlone) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("second-enable");
    EXPECT_TRUE(child.exited && child.status == 0) << child.describe();
}

// Same pattern: "enable-after-failure" returns 0 only if an enable that failed on a file in its
// way still blocks every later enable and leaves no callbacks installed.
TEST(CrashReporterFrontEnd, AFailedEnableStillEndsLaterEnables) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("enable-after-failure");
    EXPECT_TRUE(child.exited && child.status == 0) << child.describe();
}

// The child writes two live reports, one of its own thread and one of a waiting thread, then exits
// 0. Each is decoded twice here: once raw through the protobuf-c structs and once through
// decodeFile.
TEST(CrashReporterFrontEnd, LiveReports) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("live");
    ASSERT_TRUE(child.exited && child.status == 0) << child.describe();
    // Nothing of the temporary files is left.
    for (const auto& entry : fs::directory_iterator(child.home + "/tmp"))
        ADD_FAILURE() << "left behind: " << entry.path();
    // No live report may end up at the pending report path.
    EXPECT_FALSE(fs::exists(child.reportPath()));

    for (const char* name : {"live-own.vxcrash", "live-thread.vxcrash"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bytes = crashtest::readFile(child.home + "/" + name);
        // The first 8 bytes come before the message and are skipped when unpacking. This check
        // keeps the length passed below, size minus 8, from wrapping around as an unsigned value.
        ASSERT_GT(bytes.size(), 8u);
        // A null allocator makes protobuf-c use its default allocator. The struct it returns is
        // released with free_unpacked once the field has been read.
        Vxcrash__CrashReport* raw = vxcrash__crash_report__unpack(nullptr, bytes.size() - 8, bytes.data() + 8);
        ASSERT_NE(raw, nullptr);
        ASSERT_NE(raw->report_info, nullptr);
        // user_requested is read from the raw struct only, since it is checked here and not
        // through decodeFile's report object.
        EXPECT_TRUE(raw->report_info->user_requested);
        vxcrash__crash_report__free_unpacked(raw, nullptr);

        auto report = decodeFile(child.home + "/" + name);
        ASSERT_NE(report, nullptr);
        // A live report records SIGTRAP with code TRAP_TRACE, even though no signal was delivered
        // to the child.
        EXPECT_EQ(report->signalInfo()->name(), "SIGTRAP");
        EXPECT_EQ(report->signalInfo()->code(), "TRAP_TRACE");
        // The custom data set in the "live" scenario before either report was generated must
        // appear in both reports.
        EXPECT_EQ(report->customData(), (std::vector<uint8_t>{'l', 'i', 'v', 'e'}));
        auto thread = crashedThread(*report);
        ASSERT_NE(thread, nullptr);
        if (std::string(name) == "live-own.vxcrash") {
            // The address is the caller's; the calling thread's own frames lead there.
            Range caller = rangeInChild(*report, reinterpret_cast<const void*>(&vxtest::liveCaller));
            EXPECT_TRUE(caller.contains(report->signalInfo()->address()));
            EXPECT_TRUE(anyFrameIn(thread->stackFrames(), caller)) << listing(thread->stackFrames());
        } else {
            // For the other thread only its stack is checked. It must pass through liveWaiter,
            // where that thread sits until g_waiterGo is set. The signal address is not compared
            // here.
            EXPECT_TRUE(anyFrameIn(thread->stackFrames(),
                                   rangeInChild(*report, reinterpret_cast<const void*>(&vxtest::liveWaiter))))
                << listing(thread->stackFrames());
        }
    }
}

// "directory-gone" removes the whole crash directory after enabling. The crash must still produce
// a decodable report with a crashed thread, and it must recreate the queued_reports subdirectory
// as well.
TEST(CrashReporterFrontEnd, TheCrashDirectoryIsMadeAgainWhenItWasRemoved) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("directory-gone");
    ASSERT_FALSE(child.exited) << child.describe();
    EXPECT_EQ(child.status, SIGSEGV) << child.describe();
    EXPECT_TRUE(child.callbackRan(SIGSEGV));
    auto report = decodeFile(child.reportPath());
    ASSERT_NE(report, nullptr);
    EXPECT_NE(crashedThread(*report), nullptr);
    EXPECT_TRUE(fs::is_directory(child.crashDirectory() + "/queued_reports"));
}

// A writer that dies part-way leaves the earlier report as it was.
TEST(CrashReporterFrontEnd, AWriterThatDiesLeavesTheEarlierReport) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("writer-dies");
    ASSERT_FALSE(child.exited) << child.describe();
    // SIGXFSZ, not SIGSEGV, ends this child. The 512-byte file size limit the scenario sets stops
    // the writer partway, so the callback is never reached.
    EXPECT_EQ(child.status, SIGXFSZ) << child.describe();
    EXPECT_FALSE(child.callbackRan(SIGSEGV));
    // The seven bytes written before the crash are still all there, so the dying writer never
    // touched the pending file itself.
    EXPECT_EQ(crashtest::readFile(child.reportPath()), (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    // Its partial file is removed by the next enable once its process is gone.
    Child next = runChild("stale-temporary");
    // The scenario makes its own temporary files, one named after a pid that has exited and one
    // after its own pid. It then checks that only the first is removed.
    EXPECT_TRUE(next.exited && next.status == 0) << next.describe();
}

// The "fork" child crashes two forked children in turn. The first finds no pending report and
// takes the pending path; the second finds the placeholder and queues its report under its pid.
TEST(CrashReporterFrontEnd, AForkedChildReportsItsOwnPidAndKeepsAPendingReport) {
    SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS();
    Child child = runChild("fork");
    ASSERT_TRUE(child.exited && child.status == 0) << child.describe();
    // The scenario writes each forked child's pid as decimal text. stoul parses it and throws if
    // the file is empty or not numeric.
    auto pidIn = [&](const char* name) {
        std::vector<uint8_t> text = crashtest::readFile(child.home + "/" + name);
        return (uint64_t)std::stoul(std::string(text.begin(), text.end()));
    };

    auto first = decodeFile(child.home + "/first.vxcrash");
    ASSERT_NE(first, nullptr);
    // The report must name the forked child, not the process that enabled the reporter. Its parent
    // pid must be the child that runChild started.
    EXPECT_EQ(first->processInfo()->processID(), pidIn("first-pid"));
    EXPECT_EQ(first->processInfo()->parentProcessID(), (uint64_t)child.pid);

    // The pending report stays; the second child's report is queued.
    EXPECT_EQ(crashtest::readFile(child.reportPath()), (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    // The second pid selects the queued file's name, queued_reports/live_report-<pid>.vxcrash.
    uint64_t second = pidIn("second-pid");
    auto queued =
        decodeFile(child.crashDirectory() + "/queued_reports/live_report-" + std::to_string(second) + ".vxcrash");
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->processInfo()->processID(), second);
    // Both children forked from the same enabled reporter, yet each report must carry its own
    // UUID.
    EXPECT_NE(queued->uuidRef(), first->uuidRef());
}

// --- no crash needed: these run in the test process ------------------------------

// Sets environment variables for one scope and puts the old values back.
class ScopedEnvironment {
public:
    // The current value, or its absence, is saved before the change, and a null value unsets the
    // variable. If the same name is set twice, both prior values are saved.
    void set(const char* name, const char* value) {
        const char* old = getenv(name);
        // The string pointed to by getenv may change under a later setenv, so it is copied into a
        // std::string here.
        m_saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Restores in reverse order, so a name set twice ends with the value it had before the first
    // set.
    ~ScopedEnvironment() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

private:
    // Each entry pairs a name with its prior value; nullopt means the variable was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Reports an older version left in the cache directory move to the state
// directory once; a report already there is never replaced.
TEST(CrashReporterFrontEnd, ReportsInTheOldCacheDirectoryMoveToTheStateDirectory) {
    // With VEXIL_HOME set to root, the reporter's state and cache directories resolve under
    // root/.local/state and root/.cache, as the path test below also checks.
    const std::string root = home() + "/upgrade";
    const std::string legacy = root + "/.cache/" + kIdentifier;
    const std::string current = root + "/.local/state/" + kIdentifier;
    fs::create_directories(legacy + "/queued_reports");
    writeFile(legacy + "/live_report.vxcrash", {'o', 'l', 'd'});
    writeFile(legacy + "/queued_reports/one.vxcrash", {'1'});
    ScopedEnvironment environment;
    environment.set("VEXIL_HOME", root.c_str());

    // Only constructing the reporter performs the move; hasPendingCrashReport then finds the old
    // report in the state directory.
    VXCrashReporter first(kIdentifier, "1", std::nullopt, VXCrashReporterConfig::defaultConfiguration());
    EXPECT_TRUE(first.hasPendingCrashReport());
    EXPECT_EQ(crashtest::readFile(current + "/live_report.vxcrash"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(crashtest::readFile(current + "/queued_reports/one.vxcrash"), (std::vector<uint8_t>{'1'}));
    // Once its files have moved, the whole old identifier directory is gone.
    EXPECT_FALSE(fs::exists(legacy));

    // A new old-place report, 'x', now meets the 'old' report already in the state directory.
    fs::create_directories(legacy);
    writeFile(legacy + "/live_report.vxcrash", {'x'});
    VXCrashReporter second(kIdentifier, "1", std::nullopt, VXCrashReporterConfig::defaultConfiguration());
    EXPECT_EQ(crashtest::readFile(current + "/live_report.vxcrash"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    // The target report wins and the source file is left in place.
    EXPECT_TRUE(fs::exists(legacy + "/live_report.vxcrash")) << "kept for a later start";

    // A reporter with a directory of its own leaves the old place alone.
    VXCrashReporter based(kIdentifier, "1", std::nullopt,
                          std::make_shared<VXCrashReporterConfig>(0, 0, true, root + "/base"));
    // A configuration with its own base directory does not look at the old cache directory, and it
    // finds nothing pending in its own base.
    EXPECT_TRUE(fs::exists(legacy + "/live_report.vxcrash"));
    EXPECT_FALSE(based.hasPendingCrashReport());
}

TEST(CrashReporterFrontEnd, PathsFollowTheStateDirectoryAndTheIdentifier) {
    struct Case {
        const char* vexilHome;
        const char* xdgHome;
        const char* expectedState;
        const char* expectedCache;
    };
    // VEXIL_HOME wins and gets .local/state or .cache appended. Without it, an absolute XDG value
    // is used as it stands. A relative one is ignored like an unset one, and HOME ("/h") supplies
    // the fallback.
    const Case cases[] = {
        {"/v", "/x", "/v/.local/state", "/v/.cache"},
        {nullptr, "/x", "/x", "/x"},
        {nullptr, "relative", "/h/.local/state", "/h/.cache"},  // XDG paths must be absolute
        {nullptr, nullptr, "/h/.local/state", "/h/.cache"},
    };
    for (const Case& c : cases) {
        // A fresh scope per row, so every row starts from the environment the test began with. The
        // nullptr entries unset the variable.
        ScopedEnvironment environment;
        environment.set("VEXIL_HOME", c.vexilHome);
        environment.set("XDG_STATE_HOME", c.xdgHome);
        environment.set("XDG_CACHE_HOME", c.xdgHome);
        environment.set("HOME", "/h");
        EXPECT_EQ(vxcrash_user_state_directory(), c.expectedState);
        EXPECT_EQ(vxcrash_user_cache_directory(), c.expectedCache);
    }

    ScopedEnvironment environment;
    environment.set("VEXIL_HOME", "/v");
    // The report directory is the state directory followed by the identifier.
    const std::string directory = "/v/.local/state/com.tarnwick.vexil";
    VXCrashReporter plain("com.tarnwick.vexil", "1", std::nullopt, VXCrashReporterConfig::defaultConfiguration());
    EXPECT_EQ(plain.crashReportDirectory(), directory);
    EXPECT_EQ(plain.queuedCrashReportDirectory(), directory + "/queued_reports");
    EXPECT_EQ(plain.crashReportPath(), directory + "/live_report.vxcrash");

    // Slashes in the identifier become underscores in the directory name under the configuration's
    // base: "group/app/name" becomes "/base/group_app_name".
    VXCrashReporter slashed("group/app/name", "1", std::nullopt,
                            std::make_shared<VXCrashReporterConfig>(0, 0, true, "/base"));
    EXPECT_EQ(slashed.crashReportDirectory(), "/base/group_app_name");

    // A bundle without identifier or version falls back to the process name and "".
    VXCrashReporter unnamed(VXCrashReporterBundle{}, VXCrashReporterConfig::defaultConfiguration());
    // program_invocation_short_name is glibc's name for the running program, without its
    // directory.
    EXPECT_EQ(unnamed.applicationIdentifier(), program_invocation_short_name);
    EXPECT_EQ(unnamed.applicationVersion(), "");
    EXPECT_FALSE(unnamed.applicationMarketingVersion().has_value());

    VXCrashReporter main;
    EXPECT_EQ(main.applicationIdentifier(), "com.tarnwick.vexil");
    EXPECT_TRUE(main.configuration()->shouldRegisterUncaughtExceptionHandler());
}

TEST(CrashReporterFrontEnd, PendingReportIsLoadedAndPurged) {
    auto config = std::make_shared<VXCrashReporterConfig>(0, 0, true, home() + "/pending-" + std::to_string(getpid()));
    VXCrashReporter reporter("com.tarnwick.vexil", "1", std::nullopt, config);
    // The directory exists but the report file does not, so both the check and the load fail, the
    // load with ENOENT.
    fs::create_directories(reporter.crashReportDirectory());
    EXPECT_FALSE(reporter.hasPendingCrashReport());
    VXCrashReporterError error;
    EXPECT_FALSE(reporter.loadPendingCrashReportData(&error).has_value());
    EXPECT_EQ(error.code, ENOENT);

    // Any bytes count as a pending report; the load returns them exactly as they are.
    writeFile(reporter.crashReportPath(), {'v', 'x', 1, 2, 3});
    EXPECT_TRUE(reporter.hasPendingCrashReport());
    EXPECT_EQ(reporter.loadPendingCrashReportData(), (std::vector<uint8_t>{'v', 'x', 1, 2, 3}));
    EXPECT_TRUE(reporter.purgePendingCrashReport());
    EXPECT_FALSE(reporter.hasPendingCrashReport());
    // The error is reset so that the domain and code checked next can only come from this purge.
    error = {};
    // The file is already gone, so a second purge fails with ENOENT in the POSIX domain.
    EXPECT_FALSE(reporter.purgePendingCrashReport(&error));
    EXPECT_EQ(error.domain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error.code, ENOENT);
    fs::remove_all(config->crashReportBaseDirectory());
}

// Only callback version 0 is accepted. Version 1 is refused with an error that names the version,
// and passing nullptr clears the callbacks and succeeds.
TEST(CrashReporterFrontEnd, CallbacksOfAnotherVersionAreRefused) {
    VXCrashReporter reporter("com.tarnwick.vexil", "1", std::nullopt, VXCrashReporterConfig::defaultConfiguration());
    VXCrashReporterCallbacks callbacks = {1, nullptr, markCallback};
    VXCrashReporterError error;
    EXPECT_FALSE(reporter.setCrashCallbacks(&callbacks, &error));
    EXPECT_EQ(error.domain, "VXCrashReporterErrorDomain");
    EXPECT_EQ(error.localizedDescription, "Unsupported crash callbacks version 1");
    callbacks.version = 0;
    EXPECT_TRUE(reporter.setCrashCallbacks(&callbacks));
    EXPECT_TRUE(reporter.setCrashCallbacks(nullptr));
}

}  // namespace
}  // namespace frontendtest
