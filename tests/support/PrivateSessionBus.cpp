// Linked into the binaries that use a session bus: before any test runs, a
// session bus of the process's own, on which nothing can be activated. A
// desktop's services (the real desktop portal above all) are never started by
// a test's call, so the tests behave alike whether or not the machine has them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class PrivateSessionBus : public testing::Environment {
public:
    void SetUp() override {
        std::string why;
        if (!start(&why)) std::fprintf(stderr, "private session bus: %s; the inherited bus is used\n", why.c_str());
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

private:
    bool start(std::string* why) {
        char pattern[] = "/tmp/vexil-bus.XXXXXX";
        if (!mkdtemp(pattern)) return *why = "no scratch folder", false;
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
        if (pipe2(out, O_CLOEXEC)) return *why = "no pipe", false;
        const std::string configArg = "--config-file=" + config.string();
        const std::string fdArg = "--print-address=" + std::to_string(out[1]);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the tests
            fcntl(out[1], F_SETFD, 0);
            execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", configArg.c_str(), fdArg.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        if (pid_ < 0) return close(out[0]), *why = "cannot start dbus-daemon", false;
        // The daemon prints its address once it listens.
        std::string address;
        pollfd p{out[0], POLLIN, 0};
        while (address.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
            char buf[256];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            address.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        if (address.find('\n') == std::string::npos) {
            TearDown();
            return *why = "dbus-daemon did not start", false;
        }
        address.erase(address.find('\n'));
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        return true;
    }

    pid_t pid_ = -1;
    std::filesystem::path dir_;
};

[[maybe_unused]] testing::Environment* const kBus = testing::AddGlobalTestEnvironment(new PrivateSessionBus);

}  // namespace
