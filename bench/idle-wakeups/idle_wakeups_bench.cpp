// How often the application wakes at rest. `vexil` (this build's) is started
// on the display this program runs under, with VEXIL_HOME in a scratch
// folder and no cloud configured, left --settle seconds to finish starting
// (its ready notice, the first telemetry batch), then watched for --window
// seconds. Each of its threads' context switches (/proc/PID/task/*/status,
// voluntary and involuntary) counts as a wake-up: a thread that returns from
// a wait and runs switches in once. Run under
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bench_idle_wakeups
// Counters: wakeups_per_minute (goal: 0) and cpu_ms_per_minute. There is no
// reference to take turns with: the goal is absolute (a program that waits
// in poll() with no timeout wakes 0 times). Each repetition starts a new copy.
//
//   bench_idle_wakeups [--settle=S] [--window=S] [Google Benchmark flags]

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

double gSettle = 20;
double gWindow = 60;
bool gFailed = false;

struct Sample {
    std::map<int, unsigned long long> switches;  // by thread id
    unsigned long long cpuTicks = 0;
};

unsigned long long field(const std::string& text, const char* name) {
    const auto at = text.find(name);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + std::strlen(name), nullptr, 10);
}

bool sample(pid_t pid, Sample* out) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(base + "/task", error)) {
        std::ifstream in(entry.path() / "status");
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        if (s.empty()) continue;  // the thread ended meanwhile
        out->switches[std::atoi(entry.path().filename().c_str())] =
            field(s, "\nvoluntary_ctxt_switches:") + field(s, "\nnonvoluntary_ctxt_switches:");
    }
    if (error) return false;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command's closing parenthesis: state is the 3rd, utime the 14th, stime the 15th.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) rest >> skip;
    unsigned long long user = 0, system = 0;
    rest >> user >> system;
    out->cpuTicks = user + system;
    return true;
}

// Waits (bounded) for the child to end; true when it did.
bool reap(pid_t pid, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void BM_IdleWakeups(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        gFailed = true;
        state.SkipWithError("no DISPLAY: run under xvfb-run");
        return;
    }
    for (auto _ : state) {
        char home[] = "/tmp/vexil-idle-XXXXXX";
        if (::mkdtemp(home) == nullptr) {
            gFailed = true;
            state.SkipWithError("cannot make a scratch VEXIL_HOME");
            return;
        }
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "VEXIL_", 6) != 0) env.emplace_back(*e);
        }
        env.push_back(std::string("VEXIL_HOME=") + home);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char app[] = VEXIL_APP_PATH;
        char* argv[] = {app, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, app, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            gFailed = true;
            state.SkipWithError("cannot start vexil");
            std::filesystem::remove_all(home);
            return;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(gSettle));
        Sample before, after;
        const bool first = sample(pid, &before);
        std::this_thread::sleep_for(std::chrono::duration<double>(gWindow));
        const bool second = sample(pid, &after);
        const bool exited = ::waitpid(pid, nullptr, WNOHANG) == pid;
        if (!exited) {
            ::kill(pid, SIGTERM);
            if (!reap(pid, 10)) {
                ::kill(pid, SIGKILL);
                reap(pid, 10);
            }
        }
        std::filesystem::remove_all(home);
        if (exited || !first || !second) {
            gFailed = true;
            state.SkipWithError("vexil ended while being watched");
            return;
        }
        unsigned long long wakeups = 0;
        for (const auto& [tid, count] : after.switches) {
            const auto was = before.switches.find(tid);
            wakeups += count - (was == before.switches.end() ? 0 : was->second);
        }
        const double minutes = gWindow / 60.0;
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        state.SetIterationTime(gWindow);
        state.counters["wakeups_per_minute"] = static_cast<double>(wakeups) / minutes;
        state.counters["cpu_ms_per_minute"] =
            static_cast<double>(after.cpuTicks - before.cpuTicks) * 1000.0 / tick / minutes;
        state.counters["threads"] = static_cast<double>(after.switches.size());
    }
}

BENCHMARK(BM_IdleWakeups)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--settle=", 9) == 0) {
            gSettle = std::atof(argv[i] + 9);
        } else if (std::strncmp(argv[i], "--window=", 9) == 0) {
            gWindow = std::atof(argv[i] + 9);
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (!(gSettle >= 0) || !(gWindow > 0)) {
        std::fprintf(stderr, "--settle must be >= 0 and --window > 0 seconds\n");
        return 2;
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return gFailed ? 1 : 0;
}
