#pragma once
// A session bus of the test's own: a dbus-daemon started for the fixture and
// made DBUS_SESSION_BUS_ADDRESS while it lives, so nothing reaches the
// desktop's panel or portal and the test runs whether or not one exists.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace bustest {

class PrivateBus {
public:
    PrivateBus() {
        char folder[] = "/tmp/vexil-bus-XXXXXX";
        if (!mkdtemp(folder)) return;
        folder_ = folder;
        const std::string socket = folder_ + "/bus";
        const std::string address = "--address=unix:path=" + socket;
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int r = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (r != 0) {
            pid_ = 0;
            return;
        }
        // Ready once its socket exists (10 s at most).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!std::filesystem::exists(socket)) return;
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        ready_ = true;
    }
    ~PrivateBus() {
        if (ready_) {
            if (previous_)
                setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
            else
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    bool ready() const { return ready_; }

private:
    pid_t pid_ = 0;
    std::string folder_;
    std::optional<std::string> previous_;
    bool ready_ = false;
};

}  // namespace bustest
