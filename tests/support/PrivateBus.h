#pragma once
// A session bus of the test's own, made DBUS_SESSION_BUS_ADDRESS while it
// lives, on which nothing can be activated: nothing reaches the desktop's
// panel or portal, and the tests behave alike whether or not the machine has
// them. Ready only once dbus-daemon says it listens (its socket file appears
// before it accepts connections).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace bustest {

class PrivateBus {
public:
    PrivateBus() { ready_ = start(); }
    ~PrivateBus() {
        if (ready_) {
            if (previous_)
                setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
            else
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        stop();
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    bool ready() const { return ready_; }
    // Why it is not ready.
    const std::string& problem() const { return problem_; }

private:
    bool fail(const char* why) {
        problem_ = why;
        stop();
        return false;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }

    bool start() {
        char pattern[] = "/tmp/vexil-bus.XXXXXX";
        if (!mkdtemp(pattern)) return fail("no scratch folder");
        dir_ = pattern;
        const auto services = dir_ / "services";  // empty: nothing to activate
        std::filesystem::create_directories(services);
        const auto config = dir_ / "session.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig>\n  <type>session</type>\n"
                              << "  <listen>unix:dir=" << dir_.string() << "</listen>\n"
                              << "  <servicedir>" << services.string() << "</servicedir>\n"
                              << "  <policy context=\"default\">\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                                 "  </policy>\n</busconfig>\n";
        int out[2];
        if (pipe2(out, O_CLOEXEC)) return fail("no pipe");
        const std::string configArg = "--config-file=" + config.string();
        const std::string fdArg = "--print-address=" + std::to_string(out[1]);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the tests
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            fcntl(out[1], F_SETFD, 0);
            execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", configArg.c_str(), fdArg.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        if (pid_ < 0) {
            close(out[0]);
            return fail("cannot start dbus-daemon");
        }
        // The daemon prints its address once it listens (10 s at most).
        std::string address;
        pollfd p{out[0], POLLIN, 0};
        while (address.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
            char buf[256];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            address.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        if (address.find('\n') == std::string::npos) return fail("dbus-daemon did not start");
        address.erase(address.find('\n'));
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        return true;
    }

    pid_t pid_ = -1;
    std::filesystem::path dir_;
    std::optional<std::string> previous_;
    std::string problem_;
    bool ready_ = false;
};

}  // namespace bustest
