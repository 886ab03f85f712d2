/*
 * Starts the cloud daemon as a child process and measures it through its /proc entries. start
 * builds the argument list and environment before forking, runs the daemon with its standard
 * output on a pipe, and reads that pipe until a "listening on " line gives the URL. The read end
 * is kept in output_ until stop sends SIGTERM, reaps the child and closes it. cpuSeconds, status
 * and openDescriptors read /proc by pid_, so they are meaningful only between a successful start
 * and stop. findDaemon chooses which executable start should run.
 */
#include "tools/cloud-load/Load.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace cloudload {

// --- the daemon process ----------------------------------------------------------

std::optional<std::string> DaemonProcess::start(const std::string& path, const fs::path& dataHome, bool memory,
                                                const std::string& database) {
    // Built before the fork: the child of a threaded process allocates
    // nothing before exec. --memory keeps the accounts in the default
    // folder: this one.
    std::string dataHomeSetting = "XDG_DATA_HOME=" + dataHome.string();
    // Copies every inherited variable except XDG_DATA_HOME and then appends the replacement, so
    // the child sees exactly one setting, the one pointing at dataHome.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env.push_back(*e);
    env.push_back(dataHomeSetting.data());
    env.push_back(nullptr);
    std::string program = path, port = "--port", zero = "0", memoryFlag = "--memory", dataFlag = "--data",
                data = (dataHome / "vexil-cloud").string(), databaseFlag = "--database", uri = database;
    // Every simulated device pairs from this one address.
    std::string pairingRate = "--pairing-rate=0";
    // No fixed port is chosen here; the daemon's URL is read back from its output instead.
    std::vector<char*> argv{program.data(), port.data(), zero.data(), pairingRate.data()};
    // A database URI wins over --memory, which wins over the on-disk folder dataHome/vexil-cloud
    // passed with --data.
    if (!uri.empty()) {
        argv.push_back(databaseFlag.data());
        argv.push_back(uri.data());
    } else if (memory) {
        argv.push_back(memoryFlag.data());
    } else {
        argv.push_back(dataFlag.data());
        argv.push_back(data.data());
    }
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return std::nullopt;
    pid_ = fork();
    if (pid_ < 0) {
        close(out[0]);
        close(out[1]);
        return std::nullopt;
    }
    if (pid_ == 0) {
        // The pipe's write end becomes the child's stdout; both original descriptors are closed so
        // fd 1 is the only copy left.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        // execve returns only on failure; _exit(127) ends the child without running the parent's
        // exit handlers or flushing copied stdio buffers.
        execve(program.c_str(), argv.data(), env.data());
        _exit(127);
    }
    // The parent closes its write end so fgets reaches end of file when the child exits, instead
    // of blocking forever.
    close(out[1]);
    FILE* output = fdopen(out[0], "r");
    char line[512];
    const std::string marker = "listening on ";
    // Lines without the marker are skipped; if the daemon exits without printing it, the loop ends
    // at end of file and start fails.
    while (output && std::fgets(line, sizeof line, output)) {
        std::string text = line;
        auto at = text.find(marker);
        if (at == std::string::npos) continue;
        std::string url = text.substr(at + marker.size());
        while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
        output_ = output;
        return url;
    }
    if (output) std::fclose(output);
    std::fprintf(stderr, "%s: the daemon %s did not start\n", kName, path.c_str());
    return std::nullopt;
}

void DaemonProcess::stop() {
    // A pid_ of zero or below means not started or already stopped, so repeated calls do nothing.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Reaping the child keeps it from lingering as a zombie.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (output_) std::fclose(output_);
    output_ = nullptr;
}

double DaemonProcess::cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself contain spaces or ')', so parsing starts after
    // the last ')'; close + 2 skips ") ".
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 3.. after the name: utime is the 14th field, stime the 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    // Times are in clock ticks: for example 250 user plus 50 system ticks at 100 ticks per second
    // gives 3.0 seconds; an unreadable stat file gives 0.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Returns the number after "name:" in the status file, for example "VmRSS:   1234 kB" gives 1234,
// since atol skips the spaces and stops at " kB"; -1 when no line matches.
long DaemonProcess::status(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    return -1;
}

// Any error, such as the process having exited, ends the count early; a directory that cannot be
// opened gives 0.
long DaemonProcess::openDescriptors() const {
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

std::string findDaemon() {
    std::error_code ec;
    // If canonical fails it returns an empty path, and both candidates become relative paths.
    const fs::path self = fs::canonical("/proc/self/exe", ec).parent_path();
    for (const fs::path& candidate :
         {self / "vexil-cloud-daemon", self.parent_path() / "cloud-daemon" / "vexil-cloud-daemon"})
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // execve does not search PATH, so this bare name resolves against the working directory.
    return "vexil-cloud-daemon";
}

}  // namespace cloudload
