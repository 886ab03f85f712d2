// What the parts of vexil-cloud-load share: its options (Options.cpp), the
// daemon it starts (Daemon.cpp), the picking devices and the ledger of their
// deliveries (Devices.cpp) and the idle long polls (IdlePolls.cpp); load.cpp
// runs them and prints the report.
#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CloudKit/Container.h"
#include "Platform/CloudKit/Pairing.h"

namespace cloudload {

namespace fs = std::filesystem;
using namespace CloudKit;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kName = "vexil-cloud-load";
inline constexpr const char* kZone = "ZNLColorItemsZone";

struct Options {
    int devices = 20;
    int users = 0;  // 0: one per 5 devices
    double seconds = 10;
    double drainSeconds = 15;
    int idlePolls = 0;
    double idleSeconds = 10;  // without pick devices
    int history = 0;          // records a device keeps (0: every pick a new one)
    std::string daemon;
    bool memory = false;
    std::string database;  // PostgreSQL URI; empty: SQLite
    int daemons = 1;
    int fill = 0;
    std::optional<double> maxP99;
    std::optional<double> maxHealthMs;
    bool verbose = false;
};

void usage(FILE* out);
bool parseNumber(const char* text, double min, double max, double& out);

// --- the daemon process ----------------------------------------------------------

class DaemonProcess {
public:
    ~DaemonProcess() { stop(); }

    // Starts it on a free port; the URL, or none with the reason printed.
    std::optional<std::string> start(const std::string& path, const fs::path& dataHome, bool memory,
                                     const std::string& database);
    void stop();
    // user + system CPU seconds.
    double cpuSeconds() const;
    // A field of /proc/<pid>/status in its first number (kB for sizes).
    long status(const std::string& name) const;
    long openDescriptors() const;

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

std::string findDaemon();

// --- picks and their deliveries -------------------------------------------------

struct Pick {
    Clock::time_point sent;
    std::set<int> waitingFor;  // devices that have not fetched it yet
    bool saved = false;
    bool failed = false;
    bool filled = false;  // a pick of the user --fill filled
};

struct Ledger {
    std::mutex mutex;
    std::map<std::string, Pick> picks;                    // by record name
    std::vector<double> latencies;                        // seconds, one per delivery
    std::vector<double> filledLatencies, otherLatencies;  // the same, of the filled user and of the others
    long deliveriesExpected = 0;
    long unexpected = 0;  // a record no pick made
    std::map<long, int> saveErrors;

    void sent(const std::string& name, std::set<int> receivers, bool filled);
    void saveEnded(const std::string& name, const OptionalError& error);
    void received(const std::string& name, int device);
    long deliveriesMissing();
};

// One simulated device: the application's client stack and its sync state.
class Device {
public:
    Device(int index, std::string user, const CloudAccount& account, const std::string& url, int history,
           Ledger& ledger);

    int index() const { return index_; }
    const std::string& user() const { return user_; }
    CKContainer& container() { return *container_; }

    // Pushes and (re)connections both fetch, as the application does.
    void listen(std::atomic<int>& connected);

    // The pick's name in the ledger.
    static std::string pickName(int device, int sequence);

    void pick(int sequence);

    long fetches() const { return fetches_.load(); }
    long fetchesDone() const { return fetchesDone_.load(); }

private:
    // One fetch at a time; a push meanwhile fetches again after it.
    void fetch();
    // On the cloud queue.
    void finished();

    int index_;
    std::string user_;
    int history_;
    Ledger& ledger_;
    std::shared_ptr<CKContainer> container_;
    // Sync state: touched only on the container's cloud queue.
    CKServerChangeTokenPtr databaseToken_;
    std::map<std::string, CKServerChangeTokenPtr> zoneTokens_;
    std::mutex mutex_;
    bool fetching_ = false, again_ = false;
    std::atomic<bool> connected_{false};
    std::atomic<long> fetches_{0}, fetchesDone_{0};
};

// Runs an operation's setup on a device and waits for it, bounded.
bool prepareUser(Device& device);

// Saves `count` records into the zone of a user in requests of 400 (the most
// a modify takes), as one more device of the user, paired with `code`.
// Rate-limited requests are sent again shortly after.
bool fill(const std::string& url, const std::string& code, int count);

// --- idle long polls and /health -------------------------------------------------

struct IdleResult {
    std::vector<double> healthMs;
    int healthFailures = 0;
    long pollsAnswered = 0, pollErrors = 0;
    int waitingAtEnd = 0;
};

// Holds one long poll per token open (each answered poll is sent again) and
// times /health on a new connection every 100 ms, until `stop`.
class IdlePolls {
public:
    IdlePolls(std::string url, std::vector<std::string> tokens) : url_(std::move(url)), tokens_(std::move(tokens)) {}

    void start();
    IdleResult stop();
    int waiting() const { return waiting_.load(); }

private:
    void runPolls();
    void runHealth();

    std::string url_;
    std::vector<std::string> tokens_;
    std::atomic<bool> stop_{false};
    std::atomic<CURLM*> multi_{nullptr};
    std::atomic<int> waiting_{0};
    IdleResult result_;
    std::thread polls_, health_;
};

}  // namespace cloudload
