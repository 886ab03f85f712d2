// vexil-sync-soak: two copies of the application (vexil-sync-driver, each its
// own home, the same cloud user) against a loopback cloud daemon. Per seed:
// rounds of random edits on both copies under the daemon's faults (retry-after,
// dropped replies, service unavailable without a delay, expired tokens, a copy
// offline, a copy killed and restarted, the server restarted on its data or
// replaced by an empty one), then both settle, both relaunch and
// settle again; both libraries are compared field by field with each other
// and with the server. Exit status 0 only when every run ends identical with
// nothing lost, nothing resurrected and no folder number used twice.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Nimbus/Keys.h"
#include "CloudServer/Daemon.h"
#include "Platform/CloudKit/Wire.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using CloudKit::CloudServer;

namespace {

// Defaults for one soak. main overrides them from the command line, within the ranges it passes to
// parseInt.
struct Options {
    int seeds = 10;
    unsigned firstSeed = 1;
    int rounds = 6;
    int edits = 8;
    double settleSeconds = 120;
    // When unset, the relaunch settle uses settleSeconds.
    std::optional<double> relaunchSettleSeconds;
    bool forcedPulls = true;
    // When empty, main fills it with vexil-sync-driver from this executable's directory.
    std::string driver;
    bool verbose = false;
};

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: vexil-sync-soak [--seeds N] [--first-seed S] [--rounds R] [--edits E]\n"
                 "                       [--settle SECONDS] [--relaunch-settle SECONDS] [--no-pulls]\n"
                 "                       [--driver PATH] [--verbose]\n"
                 "  --seeds       runs, one per seed (default 10)\n"
                 "  --first-seed  seed of the first run (default 1)\n"
                 "  --rounds      rounds of edits and faults per run (default 6)\n"
                 "  --edits       edits per copy and round (default 8)\n"
                 "  --settle      longest wait for both copies to agree, in seconds (default 120)\n"
                 "  --relaunch-settle  the same after both relaunch (default: --settle)\n"
                 "  --no-pulls    never ask a copy to pull: they must find changes themselves\n"
                 "  --driver      the application driver (default: vexil-sync-driver beside this program)\n");
}

// The whole text must be a decimal number in [min, max]. Empty text, trailing characters as in
// "10s", and values out of range fail and leave out untouched. An overflow returns LONG_MAX, which
// the max check rejects.
bool parseInt(const char* text, long min, long max, long& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!end || *end || end == text || v < min || v > max) return false;
    out = v;
    return true;
}

// One application process with a line protocol on its standard input and output.
constexpr const char* kUser = "soak-user";

// One driver process. It owns the process id and the parent's ends of both pipes, and all three
// return to -1 after kill or quit. start can therefore be called again on the same object, both
// for the kill fault and for the relaunch.
class Copy {
public:
    Copy(std::string name, std::string driver, std::string home, std::string url, std::string token)
        : name_(std::move(name)),
          driver_(std::move(driver)),
          home_(std::move(home)),
          url_(std::move(url)),
          token_(std::move(token)) {}
    // Kills the driver, so no copy outlives its Run, even on an early return.
    ~Copy() { kill(); }

    bool start() {
        // The child of this threaded process may only call what is safe
        // after fork (another thread may hold the allocator's lock): its
        // environment is made before.
        std::vector<std::string> settings{"VEXIL_HOME=" + home_, "VEXIL_CLOUD_URL=" + url_,
                                          std::string("VEXIL_CLOUD_USER=") + kUser, "VEXIL_CLOUD_DEVICE=" + name_,
                                          "VEXIL_CLOUD_TOKEN=" + token_};
        // The child's environment is the parent's minus every VEXIL_ variable, plus this copy's
        // five settings. The pointers point into settings and environ, which stay valid up to
        // execve.
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "VEXIL_", 6) != 0) env.push_back(*e);
        for (auto& setting : settings) env.push_back(setting.data());
        env.push_back(nullptr);
        char* argv[] = {driver_.data(), nullptr};
        // Close-on-exec: the other copy must not hold this one's pipes open.
        int in[2], out[2];
        // in carries commands: the parent writes in[1] and the child reads in[0] as standard
        // input. out carries answers: the child writes out[1] as standard output and the parent
        // reads out[0].
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        pid_ = fork();
        if (pid_ < 0) {
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            return false;
        }
        // dup2 clears close-on-exec on descriptors 0 and 1, so only they survive execve. If execve
        // fails, the 127 exit shows up below as "exited with status 127".
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execve(driver_.c_str(), argv, env.data());
            _exit(127);
        }
        // The parent closes the child's ends. Reads then see end of file once the child exits, and
        // the child's stdin sees end of file once toChild_ is closed.
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        // Leftover bytes from a previous process of this copy must not be read as the new
        // process's answers.
        buffer_.clear();
        auto ready = readLine(60);
        if (ready && ready->value("ready", false)) return true;
        // Why, for the run's notes.
        int status = 0;
        // WNOHANG leaves a child that is still running to the kill below. That covers a copy that
        // hung, or one that answered something other than ready.
        pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_ && WIFEXITED(status))
            startFailure_ = "exited with status " + std::to_string(WEXITSTATUS(status));
        else if (ended == pid_ && WIFSIGNALED(status))
            startFailure_ = "ended by signal " + std::to_string(WTERMSIG(status));
        else
            startFailure_ = ready ? "answered " + ready->dump() : "no answer within 60 s";
        // The child is already reaped, so only the pipes need closing. kill would otherwise wait
        // on a process that no longer exists.
        if (ended == pid_) {
            closePipes();
            return false;
        }
        // A copy that hangs at start: where, when a debugger is at hand.
        if (!ready && access("/usr/bin/gdb", X_OK) == 0) {
            // Stacks are taken only when there was no answer within the timeout, written to this
            // process's standard error before the copy is killed.
            std::string command = "/usr/bin/gdb -batch -p " + std::to_string(pid_) + " -ex 'thread apply all bt' 1>&2";
            if (std::system(command.c_str()) != 0) std::fprintf(stderr, "vexil-sync-soak: no stacks of %d\n", pid_);
        }
        kill();
        return false;
    }

    const std::string& startFailure() const { return startFailure_; }

    // Sends one command and returns the next JSON line as its answer. Returns nullopt when no
    // process runs, when the write is short or fails, on timeout, or on end of file.
    std::optional<Json> ask(const std::string& command, double timeout = 60) {
        if (pid_ <= 0) return std::nullopt;
        std::string line = command + "\n";
        if (write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
        return readLine(timeout);
    }

    // SIGKILL lets no termination code run in the driver. This is how the kill fault loses
    // whatever the copy had not yet stored or pushed.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        closePipes();
    }

    // An orderly end: the quit command can take up to 30 s, then the exit is awaited for up to 300
    // × 10 ms = 3 s before the copy is killed.
    void quit() {
        if (pid_ <= 0) return;
        ask("quit", 30);
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child is reaped, so the kill below is skipped; the pipes are still closed
                // after the loop.
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) kill();
        closePipes();
    }

    const std::string& name() const { return name_; }

private:
    // Also sets pid_ to -1, which ask, kill and quit read as "not running".
    void closePipes() {
        if (toChild_ >= 0) close(toChild_);
        if (fromChild_ >= 0) close(fromChild_);
        toChild_ = fromChild_ = -1;
        pid_ = -1;
    }

    // Returns the first line that starts with '{' and parses as JSON, dropping every other line.
    // The deadline covers the whole call, not each read.
    std::optional<Json> readLine(double timeout) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.empty() || line[0] != '{') continue;  // the application's own diagnostics
                try {
                    return Json::parse(line);
                } catch (const std::exception&) {
                    continue;
                }
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // duration_cast truncates, so less than 1 ms remaining counts as none and the call
            // gives up.
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fromChild_, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left.count()));
            // On a poll timeout or an interrupted poll the loop goes round again, and the deadline
            // check above ends it.
            if (r <= 0) continue;
            char chunk[65536];
            ssize_t n = read(fromChild_, chunk, sizeof chunk);
            // End of file (the child has exited) or a read error ends the wait. Any partial line
            // stays in buffer_.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::string name_, driver_, home_, url_, token_, startFailure_;
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    std::string buffer_;
};

// What the edits promise: added objects, deletions, and per field the last
// value each copy wrote.
struct Expectations {
    // Maps each id to the type its add reported.
    std::map<std::string, std::string> added;  // id -> type
    std::set<std::string> deleted;
    // Keyed by (id, field). For each copy it holds the last value that copy wrote, wrapped as
    // {"string": value} to match the wire encoding in state answers.
    std::map<std::pair<std::string, std::string>, std::map<std::string, Json>> lastValues;

    // Called once per copy and round in order, so a later set from the same copy replaces its
    // earlier one. Adds and deletions only accumulate.
    void record(const std::string& copy, const Json& edits) {
        for (const auto& e : edits) {
            std::string op = e.value("op", "");
            std::string id = e.value("id", "");
            if (op == "add") added[id] = e.value("type", "");
            if (op == "delete") deleted.insert(id);
            // Every recorded value is wrapped as a string, including "color", whose value is the
            // item's stored colour.
            if (op == "set") lastValues[{id, e.value("field", "")}][copy] = Json{{"string", e.value("value", "")}};
        }
    }
};

// A colour whose folder was deleted keeps a reference to it on the server
// while no copy can show it: such a reference does not count.
Json comparable(Json objects) {
    // A snapshot entry counts as a folder when it has a folderId field. An owner whose ref name
    // matches no folder in the same snapshot is erased. For example, a colour owned by a folder
    // flagged deleted keeps no owner in any of the three libraries, so all three compare alike.
    std::set<std::string> folders;
    for (const auto& [id, fields] : objects.items())
        if (fields.contains("folderId")) folders.insert(id);
    for (auto& [id, fields] : objects.items())
        if (fields.contains("owner") && !folders.count(fields["owner"]["ref"].value("name", ""))) fields.erase("owner");
    return objects;
}

// Collects the soak user's records from both zones, leaving out restore fields. The result has the
// same shape as a state answer's objects.
Json serverLibrary(CloudServer& server) {
    Json objects = Json::object();
    for (const char* zone : {"ZNLColorFoldersZone", "ZNLColorItemsZone"})
        for (const auto& r : server.records(kUser, zone)) {
            Json fields = Json::object();
            for (const auto& key : r.allKeys())
                if (!Nimbus::isRestoreField(key)) fields[key] = CloudKit::wire::encodeValue(r.objectForKey(key));
            // Records whose isDeleted is {"int": 1} are skipped, as state leaves flagged objects
            // out of "objects".
            if (fields.contains("isDeleted") && fields["isDeleted"] == Json{{"int", 1}}) continue;
            objects[r.recordID().recordName] = fields;
        }
    return comparable(objects);
}

struct RunResult {
    bool identicalAfterSettling = false;
    bool identicalAfterRelaunch = false;
    int lostEdits = 0;
    int resurrected = 0;
    int duplicateNumbers = 0;
    // Summed over all three libraries by evaluate.
    int extraHistories = 0;  // "History" folders beyond one, per library
    std::string notes;
};

// Runs one seed in its own directory, with its own daemon and two copies. rng_ is seeded with the
// seed and decides every fault, victim, pause and edit seed; process timing can still vary.
class Run {
public:
    Run(unsigned seed, const Options& options) : seed_(seed), options_(options), rng_(seed) {}

    RunResult go() {
        RunResult result;
        // The name holds this process id and the seed, so concurrent soaks and separate seeds
        // never share a directory. Any leftover from an earlier run is removed first.
        fs::path dir =
            fs::temp_directory_path() / ("vexil-sync-soak-" + std::to_string(getpid()) + "-" + std::to_string(seed_));
        fs::remove_all(dir);
        fs::create_directories(dir / "A");
        fs::create_directories(dir / "B");
        fs::create_directories(dir / "cloud");
        const std::string database = (dir / "cloud" / "cloud.sqlite").string();
        // The daemon stores its database as the shipped one does, so it can
        // be restarted on it (or on none) while the copies run.
        // The copies are paired devices with tokens, as with the shipped
        // daemon; the accounts outlive a lost colour database.
        auto accounts = std::make_shared<CloudKit::SQLiteAccountStore>((dir / "accounts.sqlite").string());
        std::map<std::string, std::string> tokens;
        // A and B are paired as two devices of one user. Each token reaches its copy through
        // VEXIL_CLOUD_TOKEN.
        for (const char* name : {"A", "B"}) tokens[name] = accounts->pair(accounts->addUser(kUser), name)->token;
        // The server knows a paired device as "<user>/<device>".
        auto device = [](const std::string& name) { return std::string(kUser) + "/" + name; };
        std::shared_ptr<CloudServer> server;
        std::unique_ptr<CloudKit::CloudDaemon> daemon;
        // Port 0 lets the daemon choose a port, which is then read back from its URL after the
        // last ':'. A nonzero port binds that same port again, so the copies' URL stays valid
        // after a restart. Returns -1 when binding fails.
        auto startDaemon = [&](int port) {
            server = std::make_shared<CloudServer>(std::make_unique<CloudKit::SQLiteStorage>(database));
            daemon = std::make_unique<CloudKit::CloudDaemon>(server, CloudKit::CloudDaemon::Options{accounts, {}, {}});
            if (daemon->bind("127.0.0.1", port) < 0) return -1;
            daemon->start();
            return port ? port : std::stoi(daemon->url().substr(daemon->url().rfind(':') + 1));
        };
        // The daemon is stopped before the server it serves is dropped.
        auto stopDaemon = [&] {
            daemon->stop();
            daemon.reset();
            server.reset();
        };
        int port = startDaemon(0);
        if (port < 0) {
            result.notes = "no port for the daemon";
            return result;
        }
        std::vector<std::unique_ptr<Copy>> copies;
        // Each copy gets the first daemon's URL. It stays right because every restart reuses the
        // same port.
        for (const char* name : {"A", "B"})
            copies.push_back(
                std::make_unique<Copy>(name, options_.driver, (dir / name).string(), daemon->url(), tokens[name]));
        for (auto& c : copies)
            if (!c->start()) {
                result.notes = "copy " + c->name() + " did not start: " + c->startFailure();
                // A copy that did not start ends the run with both identical flags false, so the
                // seed fails.
                return finish(result, *daemon, dir);
            }

        for (int round = 0; round < options_.rounds; ++round) {
            // Faults 0 to 10. Zero and the values with no case (6, 9, 10) do nothing here; 6 acts
            // after the edits and 9 and 10 after the pause. The victim is drawn every round, so
            // the draw order stays fixed, but only faults 5 and 6 use it.
            const int fault = static_cast<int>(rng_() % 11);
            const std::string victim = rng_() % 2 ? "A" : "B";
            switch (fault) {
                case 1:
                    // Rate limiting with a 0.5 s retry-after. Faults 3 and 7 give nullopt, the
                    // "service unavailable without a delay" cases.
                    server->injectError({"modifyRecords", CloudKit::CKErrorRequestRateLimited, 0.5, 2});
                    break;
                case 2:
                    // One or two modifyRecords replies are dropped.
                    server->dropReplies("modifyRecords", 1 + static_cast<int>(rng_() % 2));
                    break;
                case 3:
                    server->injectError({"modifyRecords", CloudKit::CKErrorServiceUnavailable, std::nullopt, 3});
                    break;
                case 4:
                    // Either zone tokens or database tokens expire, chosen by another draw.
                    if (rng_() % 2)
                        server->expireZoneTokens(kUser);
                    else
                        server->expireDatabaseTokens(kUser);
                    break;
                case 5:
                    // The victim is offline through both copies' edits and the pause below, then
                    // back online before any daemon restart.
                    server->setOffline(device(victim), true);
                    break;
                case 7:
                    server->injectError({"fetchZoneChanges", CloudKit::CKErrorServiceUnavailable, std::nullopt, 2});
                    break;
                case 8:
                    server->dropReplies("fetchZoneChanges", 1);
                    break;
                default:
                    break;
            }
            for (auto& c : copies) {
                // Each copy edits with a fresh seed drawn from rng_. A copy that does not answer
                // adds no expectations and the round goes on.
                auto answer = c->ask("edit " + std::to_string(rng_()) + " " + std::to_string(options_.edits));
                if (!answer) {
                    result.notes += "copy " + c->name() + " did not answer edits; ";
                    continue;
                }
                // Only edits the driver reported as made become promises.
                expect_.record(c->name(), (*answer)["edits"]);
            }
            // Killed after a random 0–49 ms. Its edits were already answered, so they must survive
            // the restart and still reach the server.
            if (fault == 6) {  // killed right after its edits were committed
                Copy& c = *copies[victim == "A" ? 0 : 1];
                std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 50));
                c.kill();
                if (!c.start()) result.notes += "copy " + victim + " did not restart: " + c.startFailure() + "; ";
            }
            // A 100–299 ms pause leaves sync traffic in flight when the daemon may be restarted.
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng_() % 200));
            if (fault == 5) server->setOffline(device(victim), false);
            if (fault == 9 || fault == 10) {
                // Stopped mid-sync (all it acknowledged is stored), then
                // started on the same data, or on none (the folder lost).
                if (options_.verbose)
                    std::fprintf(stderr, "seed %u round %d: the server %s\n", seed_, round,
                                 fault == 9 ? "restarts on its data" : "is replaced by an empty one");
                stopDaemon();
                // Removing the cloud directory makes the new daemon start on an empty database.
                // The accounts store lies outside it, so tokens stay valid.
                if (fault == 10) {
                    std::error_code ec;
                    fs::remove_all(dir / "cloud", ec);
                    fs::create_directories(dir / "cloud", ec);
                }
                // Bound to the same port so the copies' URL still reaches it. If binding fails,
                // the run ends as failed.
                if (startDaemon(port) < 0) {
                    result.notes += "the daemon did not restart on its port; ";
                    return finish(result, *daemon, dir);
                }
            }
        }

        // All faults are cleared and both copies are online before settling, so settling runs
        // without injected faults.
        server->clearFaults();
        server->setOffline(device("A"), false);
        server->setOffline(device("B"), false);
        Json a, b;
        // a and b end as the last states read. The second settle overwrites them, so evaluate
        // judges the libraries after relaunch.
        result.identicalAfterSettling = settle(copies, *server, a, b, result, options_.settleSeconds);
        // The relaunch is an orderly quit, then a start on the same home directory.
        for (auto& c : copies) c->quit();
        for (auto& c : copies)
            if (!c->start()) result.notes += "copy " + c->name() + " did not relaunch: " + c->startFailure() + "; ";
        result.identicalAfterRelaunch =
            settle(copies, *server, a, b, result, options_.relaunchSettleSeconds.value_or(options_.settleSeconds));
        evaluate(a, b, serverLibrary(*server), result);
        for (auto& c : copies) c->quit();
        return finish(result, *daemon, dir);
    }

private:
    // Stops the daemon and deletes the run directory. The copies are killed afterwards by Copy's
    // destructor, when go returns.
    RunResult finish(RunResult result, CloudKit::CloudDaemon& daemon, const fs::path& dir) {
        daemon.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
        return result;
    }

    // Polls until both copies report nothing pending, hold the same objects, and match the server.
    // The deadline is checked only at the top of the loop, so one pass can run past it by the
    // length of its ask timeouts.
    bool settle(std::vector<std::unique_ptr<Copy>>& copies, CloudServer& server, Json& a, Json& b, RunResult& result,
                double seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            // With forced pulls each copy is asked to sync on every pass, then given 400 ms
            // instead of 200 ms.
            if (options_.forcedPulls)
                for (auto& c : copies) c->ask("sync");
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.forcedPulls ? 400 : 200));
            auto sa = copies[0]->ask("state"), sb = copies[1]->ask("state");
            // A missing state answer skips this pass and leaves a and b as they were.
            if (!sa || !sb) continue;
            a = *sa;
            b = *sb;
            // comparable is applied to each copy's objects, as serverLibrary applies it to the
            // server's.
            a["objects"] = comparable(a["objects"]);
            b["objects"] = comparable(b["objects"]);
            if (a["pending"] == 0 && b["pending"] == 0 && a["objects"] == b["objects"] &&
                a["objects"] == serverLibrary(server))
                return true;
        }
        // Verbose notes list up to six differing entries. For the first difference they add what
        // each copy's explain knows of the record and, if it has an owner, of its folder.
        if (options_.verbose) {
            result.notes += "not settled: pending " + a["pending"].dump() + "/" + b["pending"].dump() + "; ";
            Json cloud = serverLibrary(server);
            int shown = 0;
            for (const Json* lib : {&a["objects"], &b["objects"], &cloud})
                for (const auto& [id, fields] : lib->items()) {
                    std::string where;
                    // where names each library that lacks the id or holds other fields for it. An
                    // entry identical everywhere leaves it empty and adds no note.
                    if (!a["objects"].contains(id) || a["objects"][id] != fields) where += "A ";
                    if (!b["objects"].contains(id) || b["objects"][id] != fields) where += "B ";
                    if (!cloud.contains(id) || cloud[id] != fields) where += "server ";
                    if (!where.empty() && shown++ < 6)
                        result.notes += id + " differs on " + where + fields.dump() + "; ";
                    // shown is incremented for every difference, so it equals 1 only right after
                    // the first difference.
                    if (!where.empty() && shown == 1) {
                        // The type is inferred from folderId, the same test comparable uses.
                        std::string type = fields.contains("folderId") ? "ZNLColorFolder" : "ZNLColorItem";
                        for (auto& c : copies)
                            if (auto e = c->ask("explain " + type + " " + id))
                                result.notes += "\n  " + c->name() + " knows " + e->dump();
                        if (fields.contains("owner")) {
                            std::string folder = fields["owner"]["ref"]["name"];
                            for (auto& c : copies)
                                if (auto e = c->ask("explain ZNLColorFolder " + folder))
                                    result.notes += "\n  " + c->name() + " knows its folder " + e->dump();
                        }
                        result.notes += "\n";
                    }
                }
        }
        return false;
    }

    // Every count is per promise: it increases once when any of the three libraries breaks the
    // promise, thanks to the break.
    void evaluate(const Json& a, const Json& b, const Json& cloud, RunResult& result) {
        const Json* libraries[] = {&a["objects"], &b["objects"], &cloud};
        for (const auto& [id, type] : expect_.added) {
            // Ids deleted later are skipped here; the resurrection check below covers them.
            if (expect_.deleted.count(id)) continue;
            for (const Json* lib : libraries)
                if (!lib->contains(id)) {
                    ++result.lostEdits;
                    if (options_.verbose) result.notes += "missing " + type + " " + id + "; ";
                    break;
                }
        }
        // Each field must hold the last value written by one of the copies, since concurrent
        // writes from A and B may settle either way. For example, if A last wrote "Moss 4" and B
        // last wrote "Ink 9", either passes, but A's earlier "Fog 1" counts as a lost edit.
        for (const auto& [key, byCopy] : expect_.lastValues) {
            const auto& [id, field] = key;
            if (expect_.deleted.count(id)) continue;
            for (const Json* lib : libraries) {
                if (!lib->contains(id)) continue;  // counted above when it was promised
                // A missing field compares as null, which no recorded value equals, so it counts
                // as lost.
                const Json& value = (*lib)[id].contains(field) ? (*lib)[id][field] : Json();
                bool known = false;
                for (const auto& [copy, last] : byCopy) known = known || last == value;
                if (!known) {
                    ++result.lostEdits;
                    if (options_.verbose) {
                        result.notes += "lost " + field + " of " + id + ": holds " + value.dump() + ", last written";
                        for (const auto& [copy, last] : byCopy) result.notes += " by " + copy + " " + last.dump();
                        result.notes += "; ";
                    }
                    break;
                }
            }
        }
        // Any deleted id still present in any library counts once.
        for (const auto& id : expect_.deleted)
            for (const Json* lib : libraries)
                if (lib->contains(id)) {
                    ++result.resurrected;
                    if (options_.verbose) result.notes += "resurrected " + id + "; ";
                    break;
                }
        // Libraries are counted separately: two History folders in one library add one, whatever
        // the others hold.
        for (const Json* lib : libraries) {
            int histories = 0;
            for (const auto& [id, fields] : lib->items())
                if (fields.contains("folderId") && fields.value("folderName", Json()) == Json{{"string", "History"}})
                    ++histories;
            if (histories > 1) {
                result.extraHistories += histories - 1;
                if (options_.verbose) result.notes += std::to_string(histories) + " History folders; ";
            }
        }
        for (const Json* lib : libraries) {
            // Counts each folderId value within one library. Every use beyond the first adds one;
            // for example, three folders sharing number 4 add two.
            std::map<Json, int> numbers;
            for (const auto& [id, fields] : lib->items())
                if (fields.contains("folderId")) ++numbers[fields["folderId"]];
            for (const auto& [number, count] : numbers)
                if (count > 1) result.duplicateNumbers += count - 1;
        }
    }

    unsigned seed_;
    const Options& options_;
    std::mt19937 rng_;
    Expectations expect_;
};

}  // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a dead copy's pipe makes write fail inside ask instead of
    // ending this process.
    signal(SIGPIPE, SIG_IGN);
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--verbose") {
            options.verbose = true;
            continue;
        }
        if (arg == "--no-pulls") {
            options.forcedPulls = false;
            continue;
        }
        // Apart from --help, --verbose and --no-pulls, every flag takes the next argument as its
        // value.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "vexil-sync-soak: %s needs a value\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        const char* value = argv[++i];
        long n = 0;
        // A value that fails parsing or its range falls through to the bad-argument branch and
        // exit status 2.
        if (arg == "--seeds" && parseInt(value, 1, 100000, n))
            options.seeds = static_cast<int>(n);
        else if (arg == "--first-seed" && parseInt(value, 0, 1L << 31, n))
            options.firstSeed = static_cast<unsigned>(n);
        else if (arg == "--rounds" && parseInt(value, 1, 1000, n))
            options.rounds = static_cast<int>(n);
        else if (arg == "--edits" && parseInt(value, 1, 1000, n))
            options.edits = static_cast<int>(n);
        else if (arg == "--settle" && parseInt(value, 1, 3600, n))
            options.settleSeconds = static_cast<double>(n);
        else if (arg == "--relaunch-settle" && parseInt(value, 1, 3600, n))
            options.relaunchSettleSeconds = static_cast<double>(n);
        else if (arg == "--driver")
            options.driver = value;
        else {
            std::fprintf(stderr, "vexil-sync-soak: bad argument %s %s\n", arg.c_str(), value);
            usage(stderr);
            return 2;
        }
    }
    // Reads /proc/self/exe to find this executable's directory.
    if (options.driver.empty())
        options.driver = (fs::canonical("/proc/self/exe").parent_path() / "vexil-sync-driver").string();
    // A missing or non-executable driver fails with status 2 before any run starts.
    if (access(options.driver.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "vexil-sync-soak: no driver at %s\n", options.driver.c_str());
        return 2;
    }

    int settled = 0, relaunched = 0, lost = 0, resurrected = 0, duplicates = 0, histories = 0;
    // Seeds run one after another, starting at firstSeed, each in a fresh Run.
    for (int i = 0; i < options.seeds; ++i) {
        unsigned seed = options.firstSeed + static_cast<unsigned>(i);
        RunResult r = Run(seed, options).go();
        settled += r.identicalAfterSettling;
        relaunched += r.identicalAfterRelaunch;
        lost += r.lostEdits;
        resurrected += r.resurrected;
        duplicates += r.duplicateNumbers;
        histories += r.extraHistories;
        // Each seed's line is flushed at once, so progress is visible while later seeds run.
        std::printf(
            "seed %u: identical after settling %s, after relaunch %s, lost edits %d, resurrected %d, "
            "duplicate folder numbers %d, extra History folders %d%s%s\n",
            seed, r.identicalAfterSettling ? "yes" : "NO", r.identicalAfterRelaunch ? "yes" : "NO", r.lostEdits,
            r.resurrected, r.duplicateNumbers, r.extraHistories, r.notes.empty() ? "" : " — ", r.notes.c_str());
        std::fflush(stdout);
    }
    std::printf(
        "%d seeds: identical after settling %d, identical after relaunch %d, lost edits %d, "
        "resurrected deletions %d, duplicate folder numbers %d, extra History folders %d\n",
        options.seeds, settled, relaunched, lost, resurrected, duplicates, histories);
    // Status 0 only when every seed settled both before and after relaunch and every counter
    // stayed at zero.
    const bool clean = settled == options.seeds && relaunched == options.seeds && lost == 0 && resurrected == 0 &&
                       duplicates == 0 && histories == 0;
    return clean ? 0 : 1;
}
