/*
 * Runs a private PostgreSQL for tests. start finds the binaries and makes a temporary folder,
 * handed to nobody when running as root. It then calls run for initdb and for pg_ctl start; run
 * spawns each tool with its output appended to commands.log. The server listens only on a unix
 * socket in that folder, named by the chosen port, and uri and createDatabase build connection
 * strings for it. running_ tells the destructor whether to stop the server before deleting the
 * folder.
 */
#include "TestPostgres.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vexil::test {

namespace {

// Binds a loopback socket to port 0 so the kernel picks a free port, reads it back and closes the
// socket; if any step fails it falls back to 54329. With listen_addresses empty, the port only
// names the socket file in the folder.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 54329;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

}  // namespace

std::string TestPostgres::binaries() {
    // A non-empty environment setting wins. Otherwise each version folder holding both initdb and
    // pg_ctl is compared as a string and the greatest kept, so 16/bin beats 15/bin. A missing
    // /usr/lib/postgresql sets ec and yields empty.
    if (const char* dir = std::getenv("VEXIL_TEST_PG_BIN"); dir && *dir) return dir;
    std::error_code ec;
    std::string best;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        std::string bin = entry.path().string() + "/bin";
        if (std::filesystem::exists(bin + "/initdb") && std::filesystem::exists(bin + "/pg_ctl") && bin > best)
            best = bin;
    }
    return best;
}

TestPostgres::~TestPostgres() {
    if (running_) stopServer();
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

bool TestPostgres::run(const std::vector<std::string>& command) {
    std::vector<std::string> full;
    // As root, runuser -u nobody is prefixed, since PostgreSQL refuses to run as root; posix_spawn
    // takes argv[0] as a path and does not search PATH.
    if (::geteuid() == 0) full = {"/usr/sbin/runuser", "-u", "nobody", "--"};
    full.insert(full.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = folder_ + "/commands.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout and stderr both go to commands.log in append mode, so on failure error_ holds the
    // output of every command run so far.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The test's own folder may be closed to nobody.
    posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        error_ = command[0] + " failed: " + text.str();
        return false;
    }
    return true;
}

bool TestPostgres::start() {
    bin_ = binaries();
    if (bin_.empty()) {
        error_ = "PostgreSQL is not installed";
        return false;
    }
    // A short path: the socket's name must fit in 107 bytes.
    char folder[] = "/tmp/vexil-pg-XXXXXX";
    if (!::mkdtemp(folder)) {
        error_ = "cannot make a temporary folder";
        return false;
    }
    folder_ = folder;
    if (::geteuid() == 0) {
        passwd* nobody = ::getpwnam("nobody");
        if (!nobody || ::chown(folder, nobody->pw_uid, nobody->pw_gid) != 0) {
            error_ = "cannot hand the folder to nobody";
            return false;
        }
    }
    port_ = freePort();
    if (!run({bin_ + "/initdb", "-D", folder_ + "/data", "-U", "vexil", "-A", "trust", "-E", "UTF8", "--locale=C",
              "--no-sync"}))
        return false;
    return startServer();
}

bool TestPostgres::startServer() {
    // Bounded waits: pg_ctl gives up after 60 s.
    const std::string options =
        "-k " + folder_ + " -p " + std::to_string(port_) + " -c listen_addresses='' -c fsync=off -c max_connections=40";
    if (!run({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-l", folder_ + "/server.log", "-w", "-t", "60", "-o", options,
              "start"}))
        return false;
    running_ = true;
    return true;
}

bool TestPostgres::stopServer() {
    // Cleared before stopping so the destructor does not try again even when pg_ctl fails.
    running_ = false;
    return run({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-w", "-t", "60", "-m", "fast", "stop"});
}

std::string TestPostgres::uri(const std::string& database) const {
    return "postgresql:///" + database + "?host=" + folder_ + "&port=" + std::to_string(port_) + "&user=vexil";
}

std::string TestPostgres::createDatabase() {
    const std::string name = "cloud" + std::to_string(++databases_);
    // Connects to the postgres maintenance database to create cloud1, cloud2 and so on; the
    // counter advances even when creation fails, and PQfinish runs on every path.
    PGconn* conn = PQconnectdb(uri("postgres").c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
        PGresult* r = PQexec(conn, ("CREATE DATABASE " + name).c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
    }
    if (!ok) error_ = PQerrorMessage(conn);
    PQfinish(conn);
    return ok ? uri(name) : std::string();
}

}  // namespace vexil::test
