// The front end tests' shared code: the functions the children crash in, the
// child side's reporter set-up and the parent side's run of a child and
// reading of its report.
#include "CrashReporter/FrontEndSupport.h"

#include "CrashReporter/AllocationGuard.h"
#include "CrashReporter/VXCrashAsync.h"
#include "CrashReporter/VXCrashSignalHandler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// --- code the children crash in (exported, so dladdr finds their sizes) -----

extern "C" {
// Read through a volatile pointer, so the compiler cannot see that the load is of null and must
// emit it; the load faults in vxtest_null_dereference at run time.
int* volatile vxtest_null_pointer = nullptr;
// Volatile zero: the division and the conditions that read it stay in the code instead of being
// folded away at compile time.
volatile int vxtest_zero = 0;

// noinline keeps this a symbol of its own, so rangeInChild can find its size and a report's first
// frame can be matched against it.
__attribute__((noinline)) int vxtest_null_dereference() { return *vxtest_null_pointer + 1; }

// A caller between the test and the fault, so a report can be checked for a second frame in a
// known function.
__attribute__((noinline)) int vxtest_crash_caller() {
    int r = vxtest_null_dereference();
    // The empty asm leaves work after the call, so the call cannot become a tail jump and this
    // function's return address stays on the stack.
    __asm__ __volatile__("" ::: "memory");
    return r + 1;
}

__attribute__((noinline)) int vxtest_divide_by_zero(int value) { return value / vxtest_zero; }

// noinline keeps the trap instruction inside this function's own range.
__attribute__((noinline)) void vxtest_trap() { __builtin_trap(); }

__attribute__((noinline)) int vxtest_bus_error() {
    // A shared mapping past the end of its (empty) file.
    int fd = (int)syscall(SYS_memfd_create, "vxtest", 0);
    // The memfd has size zero, so the first word of this 4096-byte shared mapping lies past the
    // file's end, and the read below raises SIGBUS instead of returning data.
    auto* page = static_cast<volatile int*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    return page[0] + 1;
}

__attribute__((noinline)) int vxtest_recurse(int depth) {
    // Each frame holds at least this 256-byte volatile pad, so the overflow comes after a bounded
    // number of frames.
    volatile char pad[256];
    pad[0] = (char)depth;
    if (vxtest_zero != 0)  // never: the stack runs out first
        return depth;
    // Adding pad[0] after the call keeps it from being a tail call, so every frame is real and
    // every return address after the first is the same one, which the overflow tests count.
    return vxtest_recurse(depth + 1) + pad[0];
}

// A call through a null pointer, and one into data: the pc lies in no
// image's code and the return address sits on top of the stack.
void (*volatile vxtest_null_function)() = nullptr;
// Four zero words in data, not code; vxtest_call_data jumps to their address, so the fault happens
// on the instruction fetch with the pc outside every image's code.
volatile long vxtest_data_words[4] = {0, 0, 0, 0};

__attribute__((noinline)) int vxtest_call_null() {
    // Calls address 0: the pc becomes zero and the caller's return address is left on top of the
    // stack.
    vxtest_null_function();
    __asm__ __volatile__("" ::: "memory");
    return vxtest_zero + 1;
}

__attribute__((noinline)) int vxtest_call_data() {
    // Goes through uintptr_t, since an object pointer cannot be cast straight to a function
    // pointer.
    auto function = reinterpret_cast<void (*)()>(reinterpret_cast<uintptr_t>(&vxtest_data_words[0]));
    // Stored in the volatile pointer first, so the compiler must make a real indirect call to
    // whatever it holds.
    vxtest_null_function = function;
    vxtest_null_function();
    __asm__ __volatile__("" ::: "memory");
    return vxtest_zero + 1;
}

// Recurses depth frames, then runs at_bottom.
__attribute__((noinline)) int vxtest_deep(int depth, void (*at_bottom)()) {
    // The pad and the use of pad[0] after the call give every level a frame of its own; depth
    // counts down and at_bottom runs at 0, e.g. depth 3 runs it four frames below the first call.
    volatile char pad[16];
    pad[0] = (char)depth;
    if (depth == 0)
        at_bottom();
    else
        vxtest_deep(depth - 1, at_bottom);
    return pad[0];
}

// noinline keeps the throw in its own frame for the unwinding tests.
__attribute__((noinline)) void vxtest_throw_boom() {
    // Conditional, so that the caller's call cannot become a jump.
    if (vxtest_zero == 0) throw std::runtime_error("boom");
}

__attribute__((noinline)) void vxtest_throw_caller() {
    vxtest_throw_boom();
    __asm__ __volatile__("" ::: "memory");
}
}

// Live-report callers: exported too, so their ranges can be checked.
namespace vxtest {
// The waiter's kernel thread id, 0 until liveWaiter has stored it; the test reads it to know which
// thread of the live report is the waiter.
std::atomic<int> g_waiterTid{0};
// Set by the test once the live report is taken, to let liveWaiter return.
std::atomic<bool> g_waiterGo{false};

__attribute__((noinline)) void liveWaiter() {
    // The tid is stored before the spin starts, so once it is nonzero the thread is certain to be
    // inside liveWaiter.
    g_waiterTid.store((int)syscall(SYS_gettid));
    while (!g_waiterGo.load()) sched_yield();
}

__attribute__((noinline)) std::optional<std::vector<uint8_t>> liveCaller(VXCrashReporter& reporter,
                                                                         VXCrashReporterError* error) {
    // The error out-parameter is passed through unchanged; the asm after the call keeps
    // liveCaller's frame on the stack while the report is made.
    auto report = reporter.generateLiveReport(error);
    __asm__ __volatile__("" ::: "memory");
    return report;
}
}  // namespace vxtest

namespace frontendtest {

// --- the child side -----------------------------------------------------------

char g_markerPath[4096];

// Leaves a file named after the signal: the post-crash callback ran.
void markCallback(siginfo_t* info, ucontext_t*, void*) {
    // 4200 bytes: room for a 4096-byte prefix from g_markerPath plus the digits of a signal number
    // and the terminator.
    char path[4200];
    // The vxcrash_async helpers are used rather than strlen and snprintf, as this runs inside the
    // crash signal's handling.
    size_t at = vxcrash_async_strlen(g_markerPath);
    vxcrash_async_memcpy(path, g_markerPath, at);
    // Appends the signal number after the prefix, e.g. ".../callback-" with SIGSEGV gives
    // ".../callback-11", the name Child::callbackRan looks for.
    vxcrash_async_format_int(path + at, sizeof(path) - at, info->si_signo);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        // How deep the report's writing went into the crash stack.
        char used[24];
        // The file's content is crashStackUsed as decimal text, read back by the tests that check
        // how much crash stack was used.
        size_t length = vxcrash_async_format_uint(used, sizeof(used), VXCrashSignalHandler::crashStackUsed());
        vxcrash_async_writen(fd, used, length);
        close(fd);
    }
}

// A post-crash callback that itself raises SIGABRT from inside the crash handling.
void abortInCallback(siginfo_t*, ucontext_t*, void*) { abort(); }

std::string home() {
    // runChild and runPluginHost set VEXIL_HOME per child, so each child's markers and reports
    // land in its own folder.
    const char* value = getenv("VEXIL_HOME");
    return value != nullptr ? value : "/tmp";
}

[[noreturn]] void fail(const std::string& message) {
    fprintf(stderr, "child: %s\n", message.c_str());
    fflush(stderr);
    // _exit skips atexit handlers and static destructors; the parent sees exit status 3 and, as
    // stderr is piped, this message in Child::output.
    _exit(3);
}

std::shared_ptr<VXCrashReporter> makeReporter(uint32_t type, std::string base) {
    // base defaults to an empty string; the type selects the signal handler kind, BSD by default.
    auto config = std::make_shared<VXCrashReporterConfig>(type, 0, true, std::move(base));
    return std::make_shared<VXCrashReporter>(kIdentifier, "1", std::string("1.0.0"), config);
}

std::shared_ptr<VXCrashReporter> enableWithMarker(VXCrashReporterPostCrashSignalCallback callback, uint32_t type) {
    // The prefix is built before enabling, so it is ready by the time any crash can reach
    // markCallback; home() is the child's own VEXIL_HOME here.
    snprintf(g_markerPath, sizeof(g_markerPath), "%s/callback-", home().c_str());
    auto reporter = makeReporter(type);
    VXCrashReporterCallbacks callbacks = {0, nullptr, callback};
    // A refused callback ends the child with status 3 rather than running a scenario whose marker
    // could never appear.
    if (!reporter->setCrashCallbacks(&callbacks)) fail("callbacks refused");
    // Set before enabling; the tests expect these six bytes as the report's custom data.
    reporter->setCustomData(std::vector<uint8_t>{'b', 'e', 'f', 'o', 'r', 'e'});
    VXCrashReporterError error;
    if (!reporter->enableCrashReporter(&error)) fail("enable failed: " + error.localizedDescription);
    return reporter;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* out = fopen(path.c_str(), "wb");
    // A failed open or a short write ends the child through fail, so fclose is reached only with
    // an open file.
    if (out == nullptr || fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) fail("cannot write " + path);
    fclose(out);
}

void armGuard() { crashtest::armAllocationGuard(); }

LibraryRunThread libraryRunThread() {
    // Loaded at run time because the executable does not link this library; RTLD_NOW resolves all
    // its symbols before the thread starts.
    void* library = dlopen(VXTEST_LIBRARY_THREAD, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) fail(std::string("dlopen: ") + dlerror());
    // dlsym returns void*, cast here to the library's starter type: (int, void(*)()) returning
    // void*.
    auto run = reinterpret_cast<LibraryRunThread>(dlsym(library, "vxtest_library_run_thread"));
    if (run == nullptr) fail("no vxtest_library_run_thread");
    return run;
}

// --- the parent side ------------------------------------------------------------

Child runChild(const std::string& scenario) {
    // Function-local static: successive runs of one scenario in this process get folders ending
    // -0, -1 and so on.
    static int counter = 0;
    Child child;
    // Each scenario belongs to one test, so a run replaces the last run's folder.
    child.home = home() + "/crash-" + scenario + "-" + std::to_string(counter++);
    fs::remove_all(child.home);
    // The child's VEXIL_HOME must exist before it starts, as the reporter writes beneath it.
    fs::create_directories(child.home);

    int fds[2];
    // Without a pipe no child runs; the Child is returned as built: exited false, status -1, empty
    // output.
    if (pipe(fds) != 0) return child;
    pid_t pid = fork();
    if (pid == 0) {
        // The child's stderr becomes the pipe's write end, so fail's messages land in
        // Child::output.
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        // Both original ends are closed, leaving stderr as the child's only write end; once it
        // closes, the parent's read sees end of file.
        close(fds[1]);
        struct rlimit noCore = {0, 0};
        // A core limit of zero keeps crashing children from leaving core files.
        setrlimit(RLIMIT_CORE, &noCore);
        setenv("VEXIL_HOME", child.home.c_str(), 1);
        // Runs this same test binary again with "--crash-child scenario", so the child starts
        // clean rather than as a fork of gtest's state; _exit(127) is reached only if exec fails.
        execl("/proc/self/exe", "crash-child", "--crash-child", scenario.c_str(), (char*)nullptr);
        _exit(127);
    }
    // The parent must close its own write end, or read below would never return 0.
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) child.output.append(buffer, (size_t)n);
    close(fds[0]);
    int status = 0;
    // WIFEXITED gives the exit code; WIFSIGNALED gives the signal that ended the child, e.g.
    // SIGSEGV for a crash the reporter let through.
    waitpid(pid, &status, 0);
    child.pid = pid;
    if (WIFEXITED(status)) {
        child.exited = true;
        child.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        child.status = WTERMSIG(status);
    }
    return child;
}

std::shared_ptr<VXCrashReport> decodeFile(const std::string& path) {
    std::vector<uint8_t> bytes = crashtest::readFile(path);
    VXCrashReporterError error;
    auto report = VXCrashReport::initWithData(bytes, &error);
    // EXPECT rather than ASSERT: the failure is recorded, nullptr is returned, and callers stop
    // with their own ASSERT_NE.
    EXPECT_NE(report, nullptr) << path << ": " << error.localizedDescription;
    return report;
}

std::shared_ptr<const VXCrashReportThreadInfo> crashedThread(const VXCrashReport& report) {
    std::shared_ptr<const VXCrashReportThreadInfo> crashed;
    int count = 0;
    // Every thread is checked; with several crashed threads the last one is returned, with none
    // nullptr.
    for (const auto& thread : report.threads()) {
        if (thread->crashed()) {
            crashed = thread;
            ++count;
        }
    }
    EXPECT_EQ(count, 1) << "crashed threads";
    return crashed;
}

// Where a function of this binary lies in the child that wrote report: its
// offset from the executable's base here (size from the symbol table),
// moved to the executable's base in the child.
Range rangeInChild(const VXCrashReport& report, const void* function) {
    Dl_info info;
    void* entry = nullptr;
    // RTLD_DL_SYMENT puts the symbol table entry in entry; both fail when the function is not an
    // exported symbol, and then its size is unknown.
    if (dladdr1(function, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) {
        ADD_FAILURE() << "no symbol for " << function;
        return {};
    }
    // The child ran this same executable, so its image in the report carries this binary's path.
    std::string self = fs::read_symlink("/proc/self/exe");
    for (const auto& image : report.images()) {
        if (image->imageName() != self) continue;
        // The symbol's offset from this process's load base; it is the same in the child, since
        // both map the same file, even when the bases differ.
        uint64_t offset = (uint64_t)(uintptr_t)info.dli_saddr - (uint64_t)(uintptr_t)info.dli_fbase;
        uint64_t start = image->imageBaseAddress() + offset;
        // A half-open range: e.g. offset 0x1200, size 0x40 and a child base B give [B+0x1200,
        // B+0x1240).
        return {start, start + static_cast<const ElfW(Sym)*>(entry)->st_size};
    }
    ADD_FAILURE() << "the executable is not among the report's images";
    return {};
}

bool anyFrameIn(const VXCrashReportStackFrames& frames, const Range& range) {
    for (const auto& frame : frames) {
        // True as soon as any frame's pc falls in the range; false for an empty list or an empty
        // Range.
        if (range.contains(frame->instructionPointer())) return true;
    }
    return false;
}

std::string listing(const VXCrashReportStackFrames& frames) {
    std::string text;
    char line[32];
    for (const auto& frame : frames) {
        // Each pc as " 0x" and hex, e.g. " 0x401a2b", appended for failure messages.
        snprintf(line, sizeof(line), " 0x%llx", (unsigned long long)frame->instructionPointer());
        text += line;
    }
    return text;
}

std::string framesOutsideImages(const VXCrashReport& report, const VXCrashReportStackFrames& frames) {
    std::string outside;
    // Starts at 1: frame 0 is the crashing pc, which in scenarios such as vxtest_call_null lies in
    // no image.
    for (size_t i = 1; i < frames.size(); ++i) {
        uint64_t pc = frames[i]->instructionPointer();
        bool inside = false;
        for (const auto& image : report.images())
            inside = inside || (pc >= image->imageBaseAddress() && pc < image->imageBaseAddress() + image->imageSize());
        // The result lists outside frames' indices, e.g. " 3 7"; empty when all are inside.
        if (!inside) outside += " " + std::to_string(i);
    }
    return outside;
}

Range libraryRangeInChild(const VXCrashReport& report, const char* name) {
    // The parent loads the library too, to learn the function's offset in its own mapping.
    void* library = dlopen(VXTEST_LIBRARY_THREAD, RTLD_NOW | RTLD_LOCAL);
    void* function = library != nullptr ? dlsym(library, name) : nullptr;
    Dl_info info;
    void* entry = nullptr;
    if (function == nullptr || dladdr1(function, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) {
        ADD_FAILURE() << "no symbol " << name << " in " << VXTEST_LIBRARY_THREAD;
        return {};
    }
    for (const auto& image : report.images()) {
        // Matched by the same path string the library was loaded with, so the report must name the
        // image by that exact string.
        if (image->imageName() != VXTEST_LIBRARY_THREAD) continue;
        // The same offset arithmetic as rangeInChild, moved to the library's base in the child.
        uint64_t start = image->imageBaseAddress() + ((uintptr_t)info.dli_saddr - (uintptr_t)info.dli_fbase);
        return {start, start + static_cast<const ElfW(Sym)*>(entry)->st_size};
    }
    ADD_FAILURE() << "the test library is not among the report's images";
    return {};
}

Child runPluginHost(const std::string& scenario, const char* lateLibrary) {
    static int counter = 0;
    Child child;
    // A separate counter and a "plugin-" prefix keep these folders apart from runChild's.
    child.home = home() + "/plugin-" + scenario + "-" + std::to_string(counter++);
    fs::remove_all(child.home);
    fs::create_directories(child.home);
    int fds[2];
    if (pipe(fds) != 0) return child;
    pid_t pid = fork();
    if (pid == 0) {
        // stdout is captured too, since the stacks scenario prints its result line on it.
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        setenv("VEXIL_HOME", child.home.c_str(), 1);
        // When lateLibrary is nullptr it ends the argument list, so the host gets only the plugin
        // and the scenario.
        execl(VXTEST_PLUGIN_HOST, "plugin-host", VXTEST_PLUGIN, scenario.c_str(), lateLibrary, (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) child.output.append(buffer, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    child.pid = pid;
    if (WIFEXITED(status)) {
        child.exited = true;
        child.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // Status is the signal number when the host was killed, else the exit code, as in
        // runChild.
        child.status = WTERMSIG(status);
    }
    return child;
}

}  // namespace frontendtest
