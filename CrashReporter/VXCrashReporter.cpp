/*
 * Sets up a process-wide crash reporter: it works out where reports live, installs signal and
 * uncaught-exception handlers once per process, and writes live reports on demand. Enabling fills
 * the shared global writer (`g_writer`), the crash paths and the image list that the crash-time
 * handlers read. Paths are computed in the constructor, before any enable. A live report goes the
 * other way: it uses its own writer and a temporary file, reads the file back into memory, and
 * deletes it. The pending report of an earlier run is only read or unlinked here, and report files
 * from an older cache location are moved into the state directory when a default reporter is
 * built.
 */
#include "CrashReporter/VXCrashReporter.h"

#include "CrashReporter/VXCrashAsync.h"
#include "CrashReporter/VXCrashAsyncThreadState.h"
#include "CrashReporter/VXCrashLogWriter.h"
#include "CrashReporter/VXCrashReporterInternal.h"
#include "CrashReporter/VXCrashSharedImageList.h"
#include "CrashReporter/VXCrashSignalHandler.h"
#include "CrashReporter/VXCrashUncaughtException.h"

#include "VexilConfig.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <climits>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace {

using namespace vxcrash::reporter_internal;

// Caps the temporary file that a live report is written into at 256 KiB.
constexpr off_t kReportSizeLimit = 256 * 1024;  // live reports too
constexpr const char *kQueuedReportsName = "queued_reports";
constexpr const char *kPendingReportName = "live_report.vxcrash";

// Guards `g_processEnabled`, so that only one enable in the whole process can get past the check.
std::mutex g_enableLock;
bool g_processEnabled = false;
std::atomic<bool> g_uncaughtExceptionSeen{false};

std::mutex g_mainBundleLock;
VXCrashReporterBundle g_mainBundle{"com.tarnwick.vexil", VEXIL_BUILD_NUMBER, VEXIL_VERSION};

void uncaught_exception_handler(const VXCrashUncaughtException &exception) {
    bool expected = false;
    // Only the first caller records its exception and aborts. Any later caller, on any thread,
    // returns at once, so a report never carries a second exception's data.
    if (!g_uncaughtExceptionSeen.compare_exchange_strong(expected, true)) return;
    vxcrash_log_writer_set_exception(&g_writer, exception.name.c_str(), exception.reason.c_str(),
                                     exception.callStackReturnAddresses.data(),
                                     exception.callStackReturnAddresses.size());
    // The report is written by the SIGABRT handler.
    abort();
}

// An unset variable and one set to an empty value both come back as "", and callers treat both as
// absent.
std::string env(const char *name) {
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

std::string home_directory() {
    std::string home = env("HOME");
    if (!home.empty()) return home;
    struct passwd entry;
    struct passwd *found = nullptr;
    // Scratch space that `getpwuid_r` uses for the strings of the entry it fills in.
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    // Used when `HOME` is empty and the password database gives no directory.
    return "/tmp";
}

std::string temporary_directory() {
    std::string vexilHome = env("VEXIL_HOME");
    // `VEXIL_HOME` takes precedence over `TMPDIR`. For example, `VEXIL_HOME=/x` gives "/x/tmp",
    // which `liveReport` creates if it is missing.
    if (!vexilHome.empty()) return vexilHome + "/tmp";
    std::string tmp = env("TMPDIR");
    return tmp.empty() ? "/tmp" : tmp;
}

// mkdir -p with mode 0755 for each folder it makes.
bool make_directories(const std::string &path, VXCrashReporterError *error) {
    struct stat st;
    // An existing directory succeeds at once. An existing non-directory fails with `ENOTDIR`
    // without trying to create anything.
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        vxcrash_set_posix_error(error, ENOTDIR, "Could not create the directory " + path);
        return false;
    }
    // Stops at each "/" and at the end of the path. For "/a/b" it creates "/a" and then "/a/b".
    // Starting at 1 skips the root, and `EEXIST` is tolerated for parts that already exist.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            vxcrash_set_posix_error(error, errno, "Could not create the directory " + part);
            return false;
        }
    }
    // Checks again because `EEXIST` on the final component may come from a regular file of that
    // name.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        vxcrash_set_posix_error(error, ENOTDIR, "Could not create the directory " + path);
        return false;
    }
    return true;
}

bool read_whole_file(const std::string &path, std::vector<uint8_t> *out, int *errnum) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *errnum = errno;
        return false;
    }
    out->clear();
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        // A read interrupted by a signal is retried rather than reported as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *errnum = errno;
            close(fd);
            return false;
        }
        if (n == 0) break;
        out->insert(out->end(), buffer, buffer + n);
    }
    close(fd);
    return true;
}

// Removes the temporary files of writers that died part-way
// ("live_report.vxcrash.<pid>.tmp" of a process that is gone).
void remove_dead_writers_files(const std::string &directory) {
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) return;
    const std::string prefix = std::string(kPendingReportName) + ".";
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Requires at least one character between the prefix and ".tmp". For example,
        // "live_report.vxcrash.1234.tmp" yields the digits "1234".
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        // At most 9 digits keeps the value within `pid_t`'s range before the cast. Names with no
        // digits or with other characters are skipped.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9)
            continue;
        pid_t pid = (pid_t)std::stol(digits);
        // Only `ESRCH` (no such process) deletes the file. A live process, or one we may not
        // signal (`EPERM`), keeps its temporary file.
        if (kill(pid, 0) != 0 && errno == ESRCH) unlink((directory + "/" + name).c_str());
    }
    closedir(dir);
}

// Bundles the writer, the output file and the signal info, so they can go through the single
// context pointer of `vxcrash_async_thread_state_current`.
struct LiveWrite {
    vxcrash_log_writer_t *writer;
    vxcrash_async_file_t *file;
    const vxcrash_log_signal_info_t *siginfo;
};

// The top of the calling thread's stack, found once per thread (0 when unknown).
uintptr_t own_stack_top() {
    // Cached per thread. If the lookup fails, `top` stays 0 and the lookup is tried again on the
    // next call.
    thread_local uintptr_t top = 0;
    if (top == 0) {
        pthread_attr_t attr;
        void *low = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            if (pthread_attr_getstack(&attr, &low, &size) == 0) top = (uintptr_t)low + size;
            pthread_attr_destroy(&attr);
        }
    }
    return top;
}

// Rows kept across live reports.
vxcrash_async_unwind_cache_t *live_unwind_cache() {
    // Built once, thread-safely, as a function-local static and never freed, so its rows carry
    // over from one live report to the next.
    static vxcrash_async_unwind_cache_t *cache = [] {
        auto *made = new vxcrash_async_unwind_cache_t();
        vxcrash_async_unwind_cache_init(made);
        return made;
    }();
    return cache;
}

vxcrash_error_t write_live_from_state(vxcrash_async_thread_state_t *state, void *context) {
    auto *live = static_cast<LiveWrite *>(context);
    // Everything from this frame up to the stack's top is mapped: the walk of
    // this thread, which starts above it, reads it in place.
    volatile char here = 0;
    uintptr_t top = own_stack_top();
    // The stack grows downward, so the range is set only when the known top lies above this frame.
    // With an unknown top of 0 the writer's fields are left as they were.
    if (top > (uintptr_t)&here) {
        // Rounds down to a 4096-byte boundary. For example, 0x7ffd1234 becomes 0x7ffd1000.
        live->writer->own_stack_start = (uintptr_t)&here & ~(uintptr_t)4095;
        live->writer->own_stack_end = top;
    }
    return vxcrash_log_writer_write(live->writer, vxcrash_async_gettid(), vxcrash_shared_image_list(), live->file,
                                    live->siginfo, state);
}

}  // namespace

// --- bundle -------------------------------------------------------------------

VXCrashReporterBundle VXCrashReporterBundle::mainBundle() {
    // Returns a copy under the lock, so the caller never sees a half-replaced bundle.
    std::lock_guard<std::mutex> lock(g_mainBundleLock);
    return g_mainBundle;
}

void VXCrashReporterBundle::setMainBundle(const VXCrashReporterBundle &bundle) {
    std::lock_guard<std::mutex> lock(g_mainBundleLock);
    g_mainBundle = bundle;
}

std::string vxcrash_user_state_directory() {
    std::string vexilHome = env("VEXIL_HOME");
    if (!vexilHome.empty()) return vexilHome + "/.local/state";
    std::string xdg = env("XDG_STATE_HOME");
    // A relative `XDG_STATE_HOME` is ignored and the home-based default is used instead.
    if (!xdg.empty() && xdg[0] == '/') return xdg;
    return home_directory() + "/.local/state";
}

std::string vxcrash_user_cache_directory() {
    std::string vexilHome = env("VEXIL_HOME");
    if (!vexilHome.empty()) return vexilHome + "/.cache";
    std::string xdg = env("XDG_CACHE_HOME");
    if (!xdg.empty() && xdg[0] == '/') return xdg;
    return home_directory() + "/.cache";
}

// --- reporter -----------------------------------------------------------------

std::shared_ptr<VXCrashReporter> VXCrashReporter::sharedReporter() {
    // Built on the first call from the main bundle as it is at that moment. A later
    // `setMainBundle` does not change this instance.
    static std::shared_ptr<VXCrashReporter> shared = std::make_shared<VXCrashReporter>(
        VXCrashReporterBundle::mainBundle(), VXCrashReporterConfig::defaultConfiguration());
    return shared;
}

VXCrashReporter::VXCrashReporter() : VXCrashReporter(VXCrashReporterConfig::defaultConfiguration()) {}

VXCrashReporter::VXCrashReporter(std::shared_ptr<VXCrashReporterConfig> configuration)
    : VXCrashReporter(VXCrashReporterBundle::mainBundle(), std::move(configuration)) {}

namespace {

std::string identifier_of(const VXCrashReporterBundle &bundle) {
    // An empty identifier counts as missing, and the process's short invocation name is used in
    // its place.
    if (bundle.bundleIdentifier && !bundle.bundleIdentifier->empty()) return *bundle.bundleIdentifier;
    const char *name = program_invocation_short_name;
    if (name == nullptr || name[0] == '\0')
        throw VXCrashReporterException("Can not determine process identifier or process name");
    fprintf(stderr, "[VXCrashReporter] Warning -- bundle identifier, using process name %s\n", name);
    return name;
}

std::string version_of(const VXCrashReporterBundle &bundle) {
    // A missing version becomes an empty string after a warning, not an error.
    if (bundle.bundleVersion) return *bundle.bundleVersion;
    fprintf(stderr, "[VXCrashReporter] Warning -- bundle version unavailable\n");
    return "";
}

}  // namespace

VXCrashReporter::VXCrashReporter(const VXCrashReporterBundle &bundle,
                                 std::shared_ptr<VXCrashReporterConfig> configuration)
    : VXCrashReporter(identifier_of(bundle), version_of(bundle), bundle.bundleShortVersionString,
                      std::move(configuration)) {}

VXCrashReporter::VXCrashReporter(std::string applicationIdentifier, std::string appVersion,
                                 std::optional<std::string> appMarketingVersion,
                                 std::shared_ptr<VXCrashReporterConfig> configuration)
    : m_configuration(configuration ? std::move(configuration) : VXCrashReporterConfig::defaultConfiguration()),
      m_applicationIdentifier(std::move(applicationIdentifier)),
      m_applicationVersion(std::move(appVersion)),
      m_applicationMarketingVersion(std::move(appMarketingVersion)) {
    // The image list follows the process from the first reporter on.
    vxcrash_shared_image_list();

    std::string leaf = m_applicationIdentifier;
    for (char &c : leaf) {
        // Makes the identifier a single path component, for example "a/b" becomes "a_b", so it
        // cannot create nested directories under the base.
        if (c == '/') c = '_';
    }
    std::string base = m_configuration->crashReportBaseDirectory();
    m_crashReportDirectory = (base.empty() ? vxcrash_user_state_directory() : base) + "/" + leaf;
    m_temporaryDirectory = temporary_directory();
    // Legacy reports are adopted only for the default location. A configured base directory never
    // pulls files from the cache directory.
    if (base.empty()) vxcrash_adopt_legacy_reports(vxcrash_user_cache_directory() + "/" + leaf, m_crashReportDirectory);
}

void vxcrash_adopt_legacy_reports(const std::string &legacyDirectory, const std::string &directory) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The error-code overloads keep filesystem failures from throwing; adoption is best effort and
    // reports nothing.
    if (legacyDirectory == directory || !fs::is_directory(legacyDirectory, ec)) return;
    // A file already at the new place stays; the old one then waits for a
    // later start rather than being overwritten.
    auto move = [](const fs::path &from, const fs::path &to) {
        std::error_code error;
        // Skips anything that is not a regular file, and any target that already exists.
        if (!fs::is_regular_file(from, error) || fs::exists(to, error)) return;
        fs::create_directories(to.parent_path(), error);
        fs::rename(from, to, error);
        // Runs only when the rename failed: the file is copied, and the source is removed only if
        // the copy succeeded.
        if (error && fs::copy_file(from, to, error))  // another file system
            fs::remove(from, error);
    };
    const fs::path legacy(legacyDirectory);
    move(legacy / kPendingReportName, fs::path(directory) / kPendingReportName);
    const fs::path queued = legacy / kQueuedReportsName;
    if (fs::is_directory(queued, ec)) {
        for (const auto &entry : fs::directory_iterator(queued, ec))
            move(entry.path(), fs::path(directory) / kQueuedReportsName / entry.path().filename());
    }
    // Removed only when emptied.
    fs::remove(queued, ec);
    // Removing a non-empty directory fails quietly into `ec`, so leftover files keep the legacy
    // directory in place.
    fs::remove(legacy, ec);
}

std::string VXCrashReporter::queuedCrashReportDirectory() const {
    return m_crashReportDirectory + "/" + kQueuedReportsName;
}

std::string VXCrashReporter::crashReportPath() const { return m_crashReportDirectory + "/" + kPendingReportName; }

// Tests only that the file exists; it does not check whether the file is readable or valid.
bool VXCrashReporter::hasPendingCrashReport() const { return access(crashReportPath().c_str(), F_OK) == 0; }

std::optional<std::vector<uint8_t>> VXCrashReporter::loadPendingCrashReportData(VXCrashReporterError *error) const {
    std::vector<uint8_t> data;
    int errnum = 0;
    if (!read_whole_file(crashReportPath(), &data, &errnum)) {
        // The POSIX error code from the failed open or read is passed on together with the path.
        vxcrash_set_posix_error(error, errnum, "Could not read " + crashReportPath());
        return std::nullopt;
    }
    return data;
}

bool VXCrashReporter::purgePendingCrashReport(VXCrashReporterError *error) {
    // A missing file fails with `ENOENT`, so purging when nothing is pending returns false.
    if (unlink(crashReportPath().c_str()) != 0) {
        vxcrash_set_posix_error(error, errno, "Could not remove " + crashReportPath());
        return false;
    }
    return true;
}

bool VXCrashReporter::setCrashCallbacks(const VXCrashReporterCallbacks *callbacks, VXCrashReporterError *error) {
    if (m_enabled) throw VXCrashReporterException("The crash reporter has alread been enabled");
    if (callbacks == nullptr) {
        // The callbacks live in process-wide atomics, so setting them on any reporter affects what
        // every crash handler calls.
        g_callbackFunction.store(nullptr);
        g_callbackContext.store(nullptr);
        return true;
    }
    if (callbacks->version != 0) {
        vxcrash_set_reporter_error(error, VXCrashReporterErrorUnknown,
                                   "Unsupported crash callbacks version " + std::to_string(callbacks->version));
        return false;
    }
    // The context is stored before the function, so a reader that loads the function and then the
    // context sees the matching context.
    g_callbackContext.store(callbacks->context);
    g_callbackFunction.store(callbacks->handleSignal);
    return true;
}

void VXCrashReporter::setCustomData(std::optional<std::vector<uint8_t>> data) {
    m_customData = std::move(data);
    // Before enable, the data is only kept in `m_customData`; `enableCrashReporter` hands it to
    // the global writer.
    if (g_writerReady.load()) {
        if (m_customData)
            vxcrash_log_writer_set_custom_data(&g_writer, m_customData->data(), m_customData->size());
        else
            vxcrash_log_writer_set_custom_data(&g_writer, nullptr, 0);
    }
}

bool VXCrashReporter::enableCrashReporter(VXCrashReporterError *error) {
    {
        std::lock_guard<std::mutex> lock(g_enableLock);
        // Checked and set under the lock, so of concurrent enables exactly one proceeds.
        if (g_processEnabled) {
            vxcrash_set_reporter_error(error, VXCrashReporterErrorResourceBusy,
                                       "A VXCrashReporter instance has already been enabled");
            return false;
        }
        g_processEnabled = true;
    }
    if (m_enabled) throw VXCrashReporterException("The crash reporter has alread been enabled");

    // The process-wide flag stays set from here on, also when a later step
    // fails: a second enable, of any reporter, ends at the check above.
    if (!make_directories(m_crashReportDirectory, error) || !make_directories(queuedCrashReportDirectory(), error))
        return false;
    // Runs after the directory exists, clearing temporary files left by writers whose process is
    // gone.
    remove_dead_writers_files(m_crashReportDirectory);

    const char *marketing = m_applicationMarketingVersion ? m_applicationMarketingVersion->c_str() : nullptr;
    if (vxcrash_log_writer_init(&g_writer, m_applicationIdentifier.c_str(), m_applicationVersion.c_str(), marketing,
                                m_configuration->symbolicationStrategy() & 3u, false) != VXCRASH_ESUCCESS) {
        vxcrash_set_reporter_error(error, VXCrashReporterErrorOperatingSystem,
                                   "Could not read the process information");
        return false;
    }
    // From here on, `setCustomData` writes straight into the global writer.
    g_writerReady.store(true);
    if (m_customData) vxcrash_log_writer_set_custom_data(&g_writer, m_customData->data(), m_customData->size());

    // Enabled once per process: the paths live as long as it does.
    g_crashPaths.store(new CrashPaths{strdup(crashReportPath().c_str()), strdup(m_crashReportDirectory.c_str()),
                                      strdup(queuedCrashReportDirectory().c_str()), getpid()});
    g_imageList.store(vxcrash_shared_image_list());

    uint32_t type = m_configuration->signalHandlerType();
    // Any other handler type installs no signal handlers, but the remaining steps still run.
    if (type == VXCrashReporterSignalHandlerTypeBSD || type == VXCrashReporterSignalHandlerTypeMach) {
        for (int signo : VXCrashSignalHandler::kCrashSignals) {
            if (!VXCrashSignalHandler::sharedHandler().registerHandlerForSignal(signo, crash_signal_callback, nullptr,
                                                                                error))
                return false;
        }
    }

    if (m_configuration->shouldRegisterUncaughtExceptionHandler())
        vxcrash_set_uncaught_exception_handler(uncaught_exception_handler);

    // Set only when every step succeeded. A failed enable leaves this reporter not enabled while
    // the process flag stays set.
    m_enabled = true;
    return true;
}

__attribute__((noinline)) std::optional<std::vector<uint8_t>> VXCrashReporter::generateLiveReport(
    VXCrashReporterError *error) {
    // `noinline` keeps this a real frame, so the return address is the point in the caller just
    // after the call.
    uint64_t caller = (uint64_t)(uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0));
    return liveReport(vxcrash_async_gettid(), caller, error);
}

__attribute__((noinline)) std::optional<std::vector<uint8_t>> VXCrashReporter::generateLiveReportWithThread(
    pid_t thread, VXCrashReporterError *error) {
    uint64_t caller = (uint64_t)(uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0));
    return liveReport(thread, caller, error);
}

std::optional<std::vector<uint8_t>> VXCrashReporter::liveReport(pid_t thread, uint64_t callerAddress,
                                                                VXCrashReporterError *error) {
    // The result is ignored. If the directory cannot be made, `mkstemp` fails below and reports
    // `errno`.
    mkdir(m_temporaryDirectory.c_str(), 0755);
    std::string path = m_temporaryDirectory + "/live_crash_report.XXXXXX";
    // `mkstemp` replaces the trailing "XXXXXX" in place and opens the file exclusively, so
    // concurrent live reports get distinct files.
    int fd = mkstemp(path.data());
    if (fd < 0) {
        vxcrash_set_error(error, VXCrashReporterPOSIXErrorDomain, errno, "Failed to create temporary path");
        return std::nullopt;
    }

    // A separate writer per live report, so the global writer used for crashes is left untouched.
    auto writer = std::make_unique<vxcrash_log_writer_t>();
    const char *marketing = m_applicationMarketingVersion ? m_applicationMarketingVersion->c_str() : nullptr;
    vxcrash_error_t result =
        vxcrash_log_writer_init(writer.get(), m_applicationIdentifier.c_str(), m_applicationVersion.c_str(), marketing,
                                m_configuration->symbolicationStrategy() & 3u, true);
    vxcrash_async_file_t file;
    vxcrash_async_file_init(&file, fd, kReportSizeLimit);
    if (result == VXCRASH_ESUCCESS) {
        if (m_customData) vxcrash_log_writer_set_custom_data(writer.get(), m_customData->data(), m_customData->size());
        writer->unwind_cache = live_unwind_cache();

        // The report is labelled as a `SIGTRAP`/`TRAP_TRACE` at the caller's address.
        vxcrash_log_bsd_signal_info_t bsd = {SIGTRAP, TRAP_TRACE, callerAddress};
        vxcrash_log_signal_info_t siginfo = {&bsd, nullptr};
        // Another thread is written directly with no captured state. The calling thread instead
        // captures its own registers and writes from within `write_live_from_state`.
        if (thread != vxcrash_async_gettid()) {
            result =
                vxcrash_log_writer_write(writer.get(), thread, vxcrash_shared_image_list(), &file, &siginfo, nullptr);
        } else {
            LiveWrite live{writer.get(), &file, &siginfo};
            result = vxcrash_async_thread_state_current(write_live_from_state, &live);
        }
        vxcrash_log_writer_close(writer.get());
    }
    vxcrash_error_t closed = vxcrash_async_file_close(&file);
    // The first error is the one reported: a close failure replaces the result only if writing
    // itself succeeded.
    if (result == VXCRASH_ESUCCESS && closed != VXCRASH_ESUCCESS) result = closed;

    std::optional<std::vector<uint8_t>> data;
    if (result != VXCRASH_ESUCCESS) {
        fprintf(stderr, "[VXCrashReporter] Write failed with error %s\n", vxcrash_async_strerror(result));
        vxcrash_set_reporter_error(error, VXCrashReporterErrorUnknown, "Failed to write the crash report to disk");
    } else {
        std::vector<uint8_t> bytes;
        int errnum = 0;
        // The report is returned only if the whole file can be read back; otherwise an error is
        // set and the result is empty.
        if (read_whole_file(path, &bytes, &errnum))
            data = std::move(bytes);
        else
            vxcrash_set_reporter_error(error, VXCrashReporterErrorUnknown,
                                       "Unable to open live crash report for reading");
    }

    vxcrash_log_writer_free(writer.get());
    // The temporary file is removed on every path after `mkstemp` succeeded, failed writes
    // included; a failed unlink is only logged.
    if (unlink(path.c_str()) != 0)
        fprintf(stderr, "[VXCrashReporter] Failure occurred deleting live crash report: %s\n", strerror(errno));
    return data;
}
