// A copy of ours on the Wayland sessions of the big desktops, each started
// headless when it is installed (skipped with the reason when it is not):
// KWin offers data control, which sets the seat's clipboard directly (its
// XWayland bridge carries X copies only while an X window has the focus);
// mutter offers none, and its bridge hands our X copy to Wayland programs
// whatever has the focus. Either way `wl-paste` and an X client read it and
// the backend reports no problem. Each case starts its compositor in a
// session bus of its own and ends it (label `wayland`).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/AppKit/HeadlessBackend.h"
#include "Platform/AppKit/NSPasteboard.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/X11/X11Backend.h"
#include "support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;

// Runs the main loop until `done` or `seconds` (the loop serves our clipboard meanwhile).
bool spinUntil(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Foundation::RunLoop::main().runFor(0.005);
    }
    return true;
}

// The standard output of a program run to its end (10 s at most), the main loop running meanwhile.
std::optional<std::string> output(const std::vector<std::string>& argv) {
    char path[] = "/tmp/vexil-desktop-read-XXXXXX";
    const int out = mkstemp(path);
    if (out < 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out);
    int status = -1;
    if (!spinUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, 10)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text.str();
}

// A compositor run headless in a session bus of its own; it starts a shell
// that writes the session's environment (Wayland and X displays, X
// authority, bus) to a file, which is how the test learns them.
class DesktopSession {
public:
    ~DesktopSession() {
        if (group_ > 0) {
            kill(-group_, SIGTERM);
            int status = 0;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (waitpid(group_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            kill(-group_, SIGKILL);
            waitpid(group_, &status, 0);
            // The session's other processes come to us (subreaper) as they end: none is left a zombie.
            const auto reaped = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (waitpid(-group_, &status, WNOHANG) >= 0 && std::chrono::steady_clock::now() < reaped)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    // `command` runs the compositor; "{child}" in it stands for the program it starts in its session.
    bool start(std::vector<std::string> command, std::string* why) {
        char dir[] = "/tmp/vexil-desktop-XXXXXX";
        if (!mkdtemp(dir)) return *why = "no temporary folder", false;
        dir_ = dir;
        chmod(dir, 0700);
        const std::string envFile = dir_ + "/session-env", script = dir_ + "/report-env";
        {
            std::ofstream s(script);
            s << "#!/bin/sh\nenv > \"" << envFile << ".part\" && mv \"" << envFile << ".part\" \"" << envFile
              << "\"\nexec sleep 600\n";
        }
        chmod(script.c_str(), 0700);
        for (auto& a : command)
            if (a == "{child}") a = script;
        command.insert(command.begin(), {"dbus-run-session", "--"});
        const std::string log = dir_ + "/compositor.log";
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        group_ = fork();
        if (group_ == 0) {
            setsid();
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
            setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
            unsetenv("WAYLAND_DISPLAY"), unsetenv("DISPLAY"), unsetenv("XAUTHORITY");
            std::vector<char*> args;
            for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        const bool up = spinUntil([&] { return fs::exists(envFile) || waitpid(group_, nullptr, WNOHANG) != 0; }, 30);
        if (!up || !fs::exists(envFile)) {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            return *why = "the compositor did not start: " + text.str().substr(0, 2000), false;
        }
        std::ifstream in(envFile);
        for (std::string line; std::getline(in, line);)
            if (const auto eq = line.find('='); eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
        for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"})
            if (env_[name].empty()) return *why = std::string("the session has no ") + name, false;
        return true;
    }
    std::string env(const std::string& name) const {
        const auto it = env_.find(name);
        return it == env_.end() ? std::string() : it->second;
    }
    // This process joins the session (its displays; an X authority where the compositor needs one).
    void enter() const {
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY"}) {
            const std::string v = env(name);
            if (v.empty())
                unsetenv(name);
            else
                setenv(name, v.c_str(), 1);
        }
    }
    const std::string& dir() const { return dir_; }

private:
    pid_t group_ = -1;
    std::string dir_;
    std::map<std::string, std::string> env_;
};

// The process's environment as it was, back after the case.
struct SavedEnvironment {
    std::map<std::string, std::optional<std::string>> saved;
    SavedEnvironment() {
        for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY"}) {
            const char* v = std::getenv(name);
            saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
    }
    ~SavedEnvironment() {
        for (const auto& [name, v] : saved)
            if (v)
                setenv(name.c_str(), v->c_str(), 1);
            else
                unsetenv(name.c_str());
    }
};

// Our copy, as the application makes it, read back by a Wayland program
// (nothing of ours has the focus: the reader's own window has it) and by an X
// program.
void expectCopyReadEverywhere() {
    auto backend = X11Display::X11Backend::open("");
    ASSERT_TRUE(backend) << "no X display in the session";
    ASSERT_TRUE(backend->isXWayland());
    AppKit::setDisplayBackend(backend);
    struct Restore {
        ~Restore() { AppKit::setDisplayBackend(std::make_shared<AppKit::HeadlessBackend>()); }
    } restore;
    auto board = AppKit::NSPasteboard::generalPasteboard();
    board->declareTypes({AppKit::NSPasteboardTypeString});
    board->setString("#2A9D8F", AppKit::NSPasteboardTypeString);
    EXPECT_EQ(backend->pasteboardProblem(), "");
    EXPECT_EQ(output({"wl-paste", "--no-newline"}).value_or("(nothing)"), "#2A9D8F");
    EXPECT_EQ(output({"xclip", "-selection", "clipboard", "-o"}).value_or("(nothing)"), "#2A9D8F");
    // Still there a while later (nothing of ours was asked to keep a window up).
    Foundation::RunLoop::main().runFor(0.3);
    EXPECT_EQ(output({"wl-paste", "--no-newline"}).value_or("(nothing)"), "#2A9D8F");
}

void skipWithoutTools() {
    for (const char* tool : {"dbus-run-session", "wl-paste", "xclip", "Xwayland"})
        if (!vexil::test::programAvailable(tool)) GTEST_SKIP() << tool << " is not installed";
}

TEST(DesktopClipboard, OnKWinTheCopyGoesThroughDataControl) {
    skipWithoutTools();
    if (!vexil::test::programAvailable("kwin_wayland")) GTEST_SKIP() << "KWin (kwin-wayland) is not installed";
    SavedEnvironment saved;
    // A kwin_wayland carrying file capabilities cannot be started where new
    // privileges are refused (containers): a copy without them can. KWin
    // uses its own platform plugin only under its own name.
    DesktopSession session;
    std::string why;
    const fs::path copyDir = fs::temp_directory_path() / ("vexil-kwin-" + std::to_string(getpid()));
    fs::create_directories(copyDir);
    std::error_code failed;
    fs::copy_file("/usr/bin/kwin_wayland", copyDir / "kwin_wayland", fs::copy_options::overwrite_existing, failed);
    struct RemoveCopy {
        fs::path dir;
        ~RemoveCopy() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } removeCopy{copyDir};
    const std::string kwin = failed ? std::string("kwin_wayland") : (copyDir / "kwin_wayland").string();
    if (!session.start({kwin, "--virtual", "--xwayland", "--width", "1280", "--height", "800", "--socket", "vexil-kwin",
                        "--exit-with-session", "{child}"},
                       &why))
        GTEST_SKIP() << "KWin cannot run here: " << why;
    session.enter();
    expectCopyReadEverywhere();
}

// Mutter on its own has no keyboard, and Wayland programs read the clipboard
// only with the keyboard's focus: its remote desktop session adds one (and a
// pointer), held for the case.
TEST(DesktopClipboard, OnMutterTheXCopyReachesWaylandProgramsThroughItsBridge) {
    skipWithoutTools();
    if (!vexil::test::programAvailable("mutter")) GTEST_SKIP() << "mutter is not installed";
    SavedEnvironment saved;
    DesktopSession session;
    std::string why;
    if (!session.start({"mutter", "--headless", "--wayland", "--virtual-monitor", "1280x800", "--wayland-display",
                        "vexil-mutter", "--", "{child}"},
                       &why))
        GTEST_SKIP() << "mutter cannot run here: " << why;
    session.enter();

    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    std::unique_ptr<sd_bus, sd_bus* (*)(sd_bus*)> busHolder(bus, sd_bus_flush_close_unref);
    sd_bus_set_address(bus, session.env("DBUS_SESSION_BUS_ADDRESS").c_str());
    sd_bus_set_bus_client(bus, 1);
    ASSERT_GE(sd_bus_start(bus), 0);
    sd_bus_error error{};  // SD_BUS_ERROR_NULL is a compound literal, which clang refuses in C++
    sd_bus_message* reply = nullptr;
    const char* path = nullptr;
    // mutter runs the session's child before it has taken every bus name
    // (later on a busy machine): wait for the remote desktop's, boundedly.
    const auto named = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        int owned = 0;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", "org.gnome.Mutter.RemoteDesktop") >= 0) {
            sd_bus_message_read(reply, "b", &owned);
            reply = sd_bus_message_unref(reply);
        }
        if (owned) break;
        ASSERT_LT(std::chrono::steady_clock::now(), named) << "mutter never took org.gnome.Mutter.RemoteDesktop";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(sd_bus_call_method(bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                 "org.gnome.Mutter.RemoteDesktop", "CreateSession", &error, &reply, ""),
              0)
        << error.message;
    ASSERT_GE(sd_bus_message_read(reply, "o", &path), 0);
    const std::string remote = path;
    sd_bus_message_unref(reply);
    const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";
    ASSERT_GE(sd_bus_call_method(bus, "org.gnome.Mutter.RemoteDesktop", remote.c_str(), kSession, "Start", &error,
                                 nullptr, ""),
              0)
        << error.message;
    // A key tapped (Shift): the keyboard is the seat's from then on.
    for (int pressed : {1, 0})
        sd_bus_call_method(bus, "org.gnome.Mutter.RemoteDesktop", remote.c_str(), kSession, "NotifyKeyboardKeycode",
                           &error, nullptr, "ub", 42u, pressed);
    sd_bus_error_free(&error);
    expectCopyReadEverywhere();
}

}  // namespace
