// Shared by the front end's tests: the code the children crash in, the child
// side's reporter set-up, and the parent side's run of a child and reading
// of the report it left.
#pragma once

#include "CrashReporter/VXCrashReport.h"
#include "CrashReporter/VXCrashReporter.h"

#include "CrashReporter/CrashTestSupport.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace fs = std::filesystem;

// Code the children crash in (FrontEndSupport.cpp): exported (the binary is
// linked with -rdynamic), so dladdr finds their sizes.
extern "C" {
int vxtest_null_dereference();
int vxtest_crash_caller();
int vxtest_divide_by_zero(int value);
void vxtest_trap();
int vxtest_bus_error();
int vxtest_recurse(int depth);
int vxtest_call_null();
int vxtest_call_data();
int vxtest_deep(int depth, void (*at_bottom)());
void vxtest_throw_caller();
}

// Live-report callers: exported too, so their ranges can be checked.
namespace vxtest {
extern std::atomic<int> g_waiterTid;
extern std::atomic<bool> g_waiterGo;
void liveWaiter();
std::optional<std::vector<uint8_t>> liveCaller(VXCrashReporter& reporter, VXCrashReporterError* error);
}  // namespace vxtest

namespace frontendtest {

inline constexpr const char* kIdentifier = "com.tarnwick.vexil";
inline constexpr int kResumed = 42;  // a child that ran on after its crash

// --- the child side -------------------------------------------------------------

// Where markCallback leaves its files: the prefix, the signal number follows.
extern char g_markerPath[4096];

// Leaves a file named after the signal: the post-crash callback ran.
void markCallback(siginfo_t* info, ucontext_t*, void*);
void abortInCallback(siginfo_t*, ucontext_t*, void*);

std::string home();  // VEXIL_HOME, else /tmp
[[noreturn]] void fail(const std::string& message);
std::shared_ptr<VXCrashReporter> makeReporter(uint32_t type = VXCrashReporterSignalHandlerTypeBSD,
                                              std::string base = std::string());
// An enabled reporter whose post-crash callback is callback, with custom data "before".
std::shared_ptr<VXCrashReporter> enableWithMarker(VXCrashReporterPostCrashSignalCallback callback = markCallback,
                                                  uint32_t type = VXCrashReporterSignalHandlerTypeBSD);
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
void armGuard();

using LibraryRunThread = void* (*)(int, void (*)());
// The test library's thread starter, loaded now (the executable does not link it).
LibraryRunThread libraryRunThread();

// Scenarios that check something in the child and return 0 (FrontEndThreadTests.cpp).
int checkThreadStacks();
int checkThreadArenas();

// Runs the named scenario in this process (FrontEndScenarios.cpp); never returns.
int runCrashChild(const std::string& name);

// --- the parent side ------------------------------------------------------------

struct Child {
    bool exited = false;
    int status = -1;  // exit code or the signal that ended it
    std::string output;
    pid_t pid = 0;
    std::string home;  // the child's VEXIL_HOME

    std::string crashDirectory() const { return home + "/.local/state/" + kIdentifier; }
    std::string reportPath() const { return crashDirectory() + "/live_report.vxcrash"; }
    bool callbackRan(int signo) const { return fs::exists(home + "/callback-" + std::to_string(signo)); }
    std::string describe() const { return (exited ? "exit " : "signal ") + std::to_string(status) + ": " + output; }
};

// This binary started again with --crash-child scenario, in a home of its own.
Child runChild(const std::string& scenario);
// The plugin host (linked without the reporter) running scenario with the plugin.
Child runPluginHost(const std::string& scenario, const char* lateLibrary = nullptr);

std::shared_ptr<VXCrashReport> decodeFile(const std::string& path);
// The one crashed thread of report (a failure when there is not exactly one).
std::shared_ptr<const VXCrashReportThreadInfo> crashedThread(const VXCrashReport& report);

struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    bool contains(uint64_t address) const { return address >= start && address < end; }
};

// Where a function of this binary lies in the child that wrote report.
Range rangeInChild(const VXCrashReport& report, const void* function);
// Where a function of the test library lies in the child that wrote report.
Range libraryRangeInChild(const VXCrashReport& report, const char* name);
bool anyFrameIn(const VXCrashReportStackFrames& frames, const Range& range);
std::string listing(const VXCrashReportStackFrames& frames);
// The indices of the frames after the first that lie in none of the report's images.
std::string framesOutsideImages(const VXCrashReport& report, const VXCrashReportStackFrames& frames);

}  // namespace frontendtest

#define SKIP_WHEN_SIGNALS_ARE_THE_SANITIZERS() CRASHTEST_SKIP_WHEN_SANITIZED()
