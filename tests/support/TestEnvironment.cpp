/*
 * Gives a test binary started by hand a scratch home of its own. If VEXIL_HOME is unset,
 * prepareEnvironment makes a temporary folder, points VEXIL_HOME, HOME and the XDG folders into
 * it, fills in resource and font defaults, and fixes the time zone and locale. It records the
 * folder in gScratchHome, which finishEnvironment reads: the folder is deleted after a passing
 * run, and kept and printed after a failing one. An empty gScratchHome means no folder was made,
 * so finishEnvironment then does nothing.
 */
#include "support/TestEnvironment.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace vexil::test {
namespace {
std::string gScratchHome;
}

void prepareEnvironment() {
    // A non-empty VEXIL_HOME returns at once, leaving TZ and LC_ALL untouched as well.
    if (const char* home = std::getenv("VEXIL_HOME"); home && *home) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexil-test-XXXXXX";
    // mkdtemp rewrites the six X characters in place, so pattern must be a writable buffer.
    if (!mkdtemp(pattern.data())) {
        std::perror("cannot make a scratch VEXIL_HOME");
        std::exit(1);
    }
    gScratchHome = pattern;
    setenv("VEXIL_HOME", gScratchHome.c_str(), 1);
    // The programs a test starts (openbox, sway, a daemon) write into the
    // scratch home too, never into the runner's.
    setenv("HOME", gScratchHome.c_str(), 1);
    for (auto [name, sub] : {std::pair{"XDG_CONFIG_HOME", "/.config"}, std::pair{"XDG_CACHE_HOME", "/.cache"},
                             std::pair{"XDG_DATA_HOME", "/.local/share"}, std::pair{"XDG_STATE_HOME", "/.local/state"}})
        setenv(name, (gScratchHome + sub).c_str(), 1);
    if (const char* resources = std::getenv("VEXIL_RESOURCES"); !resources || !*resources)
        setenv("VEXIL_RESOURCES", VEXIL_TEST_RESOURCES, 1);
    // Snapshots compare text drawn with the DejaVu faces only.
    if (const char* fonts = std::getenv("FONTCONFIG_FILE"); !fonts || !*fonts)
        setenv("FONTCONFIG_FILE", VEXIL_TEST_FONTS_CONF, 1);
    setenv("TZ", "UTC", 1);
    // tzset makes the C library reread TZ now, not only at its next time call.
    tzset();
    setenv("LC_ALL", "C.UTF-8", 1);
}

void finishEnvironment(int result) {
    // Nothing was made, either because the launcher set VEXIL_HOME or because prepareEnvironment
    // was not called.
    if (gScratchHome.empty()) return;
    if (result == 0) {
        std::error_code ec;
        // The error_code overload swallows removal failures instead of throwing.
        std::filesystem::remove_all(gScratchHome, ec);
    } else {
        std::fprintf(stderr, "test files kept in %s\n", gScratchHome.c_str());
    }
}

bool programAvailable(const char* name) {
    // The shell's command -v exits 0 only when it finds the name; its output is discarded.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace vexil::test
