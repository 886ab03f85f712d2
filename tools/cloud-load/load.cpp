// vexil-cloud-load: simulated devices against a real vexil-cloud-daemon
// process. Each device is a paired client (CKContainer over the HTTP
// transport, as the application runs it) of one of a few users; each picks a
// colour once a second (a record saved) and every other device of its user
// must receive it the way the application does: a push, then a fetch of the
// database's and the zone's changes. Prints delivery latency (median, p99),
// the picks that never arrived, and the daemon's CPU time and memory (from
// /proc of the daemon it starts).
//
// --idle-polls N adds N more paired devices that only hold their push long
// polls open (one thread of curl's multi interface for all of them) while
// /health is timed every 100 ms on a new connection.
//
// --database URI starts the daemons on that PostgreSQL database, and
// --daemons N starts N of them, the devices spread over them in turn (so
// every user's devices are served by several). --fill N first saves N records
// into the first user's zone through the first daemon, timed: every pick of
// that user then makes the other daemons catch up on a large user while they
// serve the small ones.
//
// Exit status 0 only when every pick was saved and reached every other device
// of its user (and the limits given with --max-p99 and --max-health-ms held).

#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CloudServer/Accounts.h"
#include "Platform/CloudKit/Container.h"
#include "Platform/CloudKit/Pairing.h"
#include "Platform/CloudKit/Transport.h"
#include "Platform/Foundation/Dispatch.h"

namespace fs = std::filesystem;
using namespace CloudKit;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kName = "vexil-cloud-load";
constexpr const char* kZone = "ZNLColorItemsZone";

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

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: vexil-cloud-load [--devices N] [--users N] [--seconds S] [--drain S]\n"
                 "                        [--idle-polls N] [--idle-seconds S] [--daemon PATH] [--memory]\n"
                 "                        [--history N] [--max-p99 SECONDS] [--max-health-ms MS] [--verbose]\n"
                 "                        [--database URI [--daemons N]] [--fill N]\n"
                 "  --devices        simulated devices picking once a second (default 20; 0: none)\n"
                 "  --users          users the devices are spread over (default: one per 5 devices)\n"
                 "  --seconds        how long they pick (default 10)\n"
                 "  --drain          longest wait for the last picks to arrive (default 15)\n"
                 "  --idle-polls     devices that only hold a push long poll open, while /health\n"
                 "                   is timed every 100 ms (default 0)\n"
                 "  --idle-seconds   how long /health is timed without picking devices (default 10)\n"
                 "  --daemon         the daemon to start (default: vexil-cloud-daemon of this build)\n"
                 "  --memory         the daemon keeps colours in memory (default: its SQLite file)\n"
                 "  --database URI   the daemons keep colours and accounts in this PostgreSQL database\n"
                 "  --daemons N      daemons on that database, the devices spread over them (default 1)\n"
                 "  --fill N         first save N records into the first user's zone, timed\n"
                 "  --history        each device keeps its last N picks, saving over the oldest, so\n"
                 "                   the database stops growing (default 0: every pick a new record)\n"
                 "  --max-p99        fail when the delivery latency's p99 is above this\n"
                 "  --max-health-ms  fail when a /health answer took longer than this\n");
}

bool parseNumber(const char* text, double min, double max, double& out) {
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (!end || *end || end == text || !(v >= min && v <= max)) return false;
    out = v;
    return true;
}

// --- the daemon process ----------------------------------------------------------

class DaemonProcess {
public:
    ~DaemonProcess() { stop(); }

    // Starts it on a free port; the URL, or none with the reason printed.
    std::optional<std::string> start(const std::string& path, const fs::path& dataHome, bool memory,
                                     const std::string& database) {
        // Built before the fork: the child of a threaded process allocates
        // nothing before exec. --memory keeps the accounts in the default
        // folder: this one.
        std::string dataHomeSetting = "XDG_DATA_HOME=" + dataHome.string();
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env.push_back(*e);
        env.push_back(dataHomeSetting.data());
        env.push_back(nullptr);
        std::string program = path, port = "--port", zero = "0", memoryFlag = "--memory", dataFlag = "--data",
                    data = (dataHome / "vexil-cloud").string(), databaseFlag = "--database", uri = database;
        // Every simulated device pairs from this one address.
        std::string pairingRate = "--pairing-rate=0";
        std::vector<char*> argv{program.data(), port.data(), zero.data(), pairingRate.data()};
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
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execve(program.c_str(), argv.data(), env.data());
            _exit(127);
        }
        close(out[1]);
        FILE* output = fdopen(out[0], "r");
        char line[512];
        const std::string marker = "listening on ";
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

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (output_) std::fclose(output_);
        output_ = nullptr;
    }

    // user + system CPU seconds.
    double cpuSeconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = 0;
        // Fields 3.. after the name: utime is the 14th field, stime the 15th.
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i == 14 || i == 15) ticks += std::atof(field.c_str());
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // A field of /proc/<pid>/status in its first number (kB for sizes).
    long status(const std::string& name) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
        return -1;
    }

    long openDescriptors() const {
        std::error_code ec;
        long n = 0;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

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

    void sent(const std::string& name, std::set<int> receivers, bool filled) {
        std::lock_guard lock(mutex);
        deliveriesExpected += static_cast<long>(receivers.size());
        picks[name] = Pick{Clock::now(), std::move(receivers), false, false, filled};
    }
    void saveEnded(const std::string& name, const OptionalError& error) {
        std::lock_guard lock(mutex);
        auto& pick = picks[name];
        pick.saved = !error;
        pick.failed = error.has_value();
        if (error) ++saveErrors[error->code];
    }
    void received(const std::string& name, int device) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        auto p = picks.find(name);
        if (p == picks.end()) {
            ++unexpected;
            return;
        }
        if (p->second.waitingFor.erase(device)) {
            const double latency = std::chrono::duration<double>(now - p->second.sent).count();
            latencies.push_back(latency);
            (p->second.filled ? filledLatencies : otherLatencies).push_back(latency);
        }
    }
    long deliveriesMissing() {
        std::lock_guard lock(mutex);
        long missing = 0;
        for (const auto& [name, pick] : picks)
            if (!pick.failed) missing += static_cast<long>(pick.waitingFor.size());
        return missing;
    }
};

// One simulated device: the application's client stack and its sync state.
class Device {
public:
    Device(int index, std::string user, const CloudAccount& account, const std::string& url, int history,
           Ledger& ledger)
        : index_(index), user_(std::move(user)), history_(history), ledger_(ledger) {
        auto transport = std::make_shared<HTTPTransport>(url, account.user, account.device,
                                                         HTTPTransport::Options{account.token, {}});
        container_ = CKContainer::make(transport);
    }

    int index() const { return index_; }
    const std::string& user() const { return user_; }
    CKContainer& container() { return *container_; }

    // Pushes and (re)connections both fetch, as the application does.
    void listen(std::atomic<int>& connected) {
        container_->setPushChannelConnectedHandler([this, &connected] {
            if (!connected_.exchange(true)) ++connected;
            fetch();
        });
        container_->registerForRemoteNotifications([this](const Dictionary&) { fetch(); });
    }

    // The pick's name in the ledger.
    static std::string pickName(int device, int sequence) {
        return std::to_string(device) + "-" + std::to_string(sequence);
    }

    void pick(int sequence) {
        const std::string name = pickName(index_, sequence);
        const int slot = history_ > 0 ? sequence % history_ : sequence;
        CKRecord record("ZNLColorItem", CKRecordID("pick-" + std::to_string(index_) + "-" + std::to_string(slot),
                                                   CKRecordZoneID(kZone)));
        char colour[8];
        std::snprintf(colour, sizeof colour, "#%06x", (index_ * 7919 + sequence * 104729) & 0xffffff);
        record.setObject("color", std::string(colour));
        record.setObject("pickedBy", "device-" + std::to_string(index_));
        record.setObject("pick", name);
        auto save =
            std::make_shared<CKModifyRecordsOperation>(std::vector<CKRecord>{record}, std::vector<CKRecordID>{});
        save->savePolicy = CKSavePolicy::changedKeys;
        Ledger* ledger = &ledger_;
        save->modifyRecordsCompletionBlock = [ledger, name](const auto&, const auto&, const OptionalError& error) {
            ledger->saveEnded(name, error);
        };
        container_->privateCloudDatabase()->add(save);
    }

    long fetches() const { return fetches_.load(); }
    long fetchesDone() const { return fetchesDone_.load(); }

private:
    // One fetch at a time; a push meanwhile fetches again after it.
    void fetch() {
        {
            std::lock_guard lock(mutex_);
            if (fetching_) {
                again_ = true;
                return;
            }
            fetching_ = true;
            again_ = false;
        }
        ++fetches_;
        auto databaseChanges = std::make_shared<CKFetchDatabaseChangesOperation>(databaseToken_);
        auto zones = std::make_shared<std::vector<CKRecordZoneID>>();
        databaseChanges->recordZoneWithIDChangedBlock = [zones](const CKRecordZoneID& z) { zones->push_back(z); };
        databaseChanges->fetchDatabaseChangesCompletionBlock = [this, zones](const CKServerChangeTokenPtr& token, bool,
                                                                             const OptionalError& error) {
            if (error) return finished();
            databaseToken_ = token;
            if (zones->empty()) return finished();
            std::map<CKRecordZoneID, CKFetchRecordZoneChangesOptions> options;
            for (const auto& z : *zones) options[z].previousServerChangeToken = zoneTokens_[z.zoneName];
            auto recordChanges = std::make_shared<CKFetchRecordZoneChangesOperation>(*zones, options);
            recordChanges->recordChangedBlock = [this](const CKRecord& r) {
                const Value value = r.objectForKey("pick");
                const std::string* pick = value.stringOrNull();
                // --fill's records are no picks.
                if (!pick && r.recordID().recordName.rfind("fill-", 0) == 0) return;
                ledger_.received(pick ? *pick : r.recordID().recordName, index_);
            };
            auto keep = [this](const CKRecordZoneID& z, const CKServerChangeTokenPtr& t) {
                if (t) zoneTokens_[z.zoneName] = t;
            };
            recordChanges->recordZoneChangeTokensUpdatedBlock = [keep](const CKRecordZoneID& z,
                                                                       const CKServerChangeTokenPtr& t,
                                                                       const std::optional<Data>&) { keep(z, t); };
            recordChanges->recordZoneFetchCompletionBlock =
                [keep](const CKRecordZoneID& z, const CKServerChangeTokenPtr& t, const std::optional<Data>&, bool,
                       const OptionalError& e) {
                    if (!e) keep(z, t);
                };
            recordChanges->fetchRecordZoneChangesCompletionBlock = [this](const OptionalError&) { finished(); };
            container_->privateCloudDatabase()->add(recordChanges);
        };
        container_->privateCloudDatabase()->add(databaseChanges);
    }

    // On the cloud queue.
    void finished() {
        bool again = false;
        {
            std::lock_guard lock(mutex_);
            fetching_ = false;
            again = again_;
        }
        ++fetchesDone_;
        if (again) fetch();
    }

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
bool prepareUser(Device& device) {
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
    bool ok = true;
    auto end = [&](const OptionalError& error) {
        std::lock_guard lock(mutex);
        ok = ok && !error;
        ++finished;
        done.notify_all();
    };
    auto zones = std::make_shared<CKModifyRecordZonesOperation>(
        std::vector<CKRecordZone>{CKRecordZone(CKRecordZoneID(kZone))}, std::vector<CKRecordZoneID>{});
    zones->modifyRecordZonesCompletionBlock = [&](auto&, auto&, const OptionalError& e) { end(e); };
    auto subscription = std::make_shared<CKModifySubscriptionsOperation>(
        std::vector<CKDatabaseSubscription>{CKDatabaseSubscription("private_changes")}, std::vector<std::string>{});
    subscription->modifySubscriptionsCompletionBlock = [&](auto&, auto&, const OptionalError& e) { end(e); };
    device.container().privateCloudDatabase()->add(zones);
    device.container().privateCloudDatabase()->add(subscription);
    std::unique_lock lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(60), [&] { return finished == 2; }) && ok;
}

// --- idle long polls and /health -------------------------------------------------

struct IdleResult {
    std::vector<double> healthMs;
    int healthFailures = 0;
    long pollsAnswered = 0, pollErrors = 0;
    int waitingAtEnd = 0;
};

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Holds one long poll per token open (each answered poll is sent again) and
// times /health on a new connection every 100 ms, until `stop`.
class IdlePolls {
public:
    IdlePolls(std::string url, std::vector<std::string> tokens) : url_(std::move(url)), tokens_(std::move(tokens)) {}

    void start() {
        polls_ = std::thread([this] { runPolls(); });
        health_ = std::thread([this] { runHealth(); });
    }
    IdleResult stop() {
        stop_ = true;
        if (multi_) curl_multi_wakeup(multi_);
        if (polls_.joinable()) polls_.join();
        if (health_.joinable()) health_.join();
        return result_;
    }
    int waiting() const { return waiting_.load(); }

private:
    void runPolls() {
        multi_ = curl_multi_init();
        const std::string body = R"({"wait":30})";
        std::vector<CURL*> handles;
        std::vector<curl_slist*> headers;
        for (const auto& token : tokens_) {
            CURL* c = curl_easy_init();
            curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
            h = curl_slist_append(h, ("Authorization: Bearer " + token).c_str());
            curl_easy_setopt(c, CURLOPT_URL, (url_ + "/v1/pushes").c_str());
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
            curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
            curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
            curl_multi_add_handle(multi_, c);
            handles.push_back(c);
            headers.push_back(h);
        }
        waiting_ = static_cast<int>(handles.size());
        while (!stop_) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
                if (m->msg != CURLMSG_DONE) continue;
                long status = 0;
                curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
                if (m->data.result == CURLE_OK && status == 200)
                    ++result_.pollsAnswered;
                else
                    ++result_.pollErrors;
                CURL* again = m->easy_handle;
                curl_multi_remove_handle(multi_, again);
                curl_multi_add_handle(multi_, again);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        result_.waitingAtEnd = waiting_;
        for (std::size_t i = 0; i < handles.size(); ++i) {
            curl_multi_remove_handle(multi_, handles[i]);
            curl_easy_cleanup(handles[i]);
            curl_slist_free_all(headers[i]);
        }
        CURLM* multi = multi_;
        multi_ = nullptr;
        curl_multi_cleanup(multi);
    }

    void runHealth() {
        while (!stop_) {
            CURL* c = curl_easy_init();
            curl_easy_setopt(c, CURLOPT_URL, (url_ + "/health").c_str());
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
            curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
            const auto begun = Clock::now();
            CURLcode rc = curl_easy_perform(c);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
            long status = 0;
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_cleanup(c);
            if (rc == CURLE_OK && status == 200)
                result_.healthMs.push_back(ms);
            else
                ++result_.healthFailures;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::string url_;
    std::vector<std::string> tokens_;
    std::atomic<bool> stop_{false};
    std::atomic<CURLM*> multi_{nullptr};
    std::atomic<int> waiting_{0};
    IdleResult result_;
    std::thread polls_, health_;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// Saves `count` records into the zone of a user in requests of 400 (the most
// a modify takes), as one more device of the user, paired with `code`.
// Rate-limited requests are sent again shortly after.
bool fill(const std::string& url, const std::string& code, int count) {
    constexpr int kPerRequest = 400;
    std::string error;
    auto account = pairWithServer(url, code, "filler", error);
    if (!account) {
        std::fprintf(stderr, "%s: the filling device did not pair: %s\n", kName, error.c_str());
        return false;
    }
    HTTPTransport transport(url, account->user, account->device, HTTPTransport::Options{account->token, {}});
    const wire::Json owner = CKCurrentUserDefaultName;
    for (int start = 0; start < count; start += kPerRequest) {
        wire::Json save = wire::Json::array();
        for (int i = start; i < std::min(count, start + kPerRequest); ++i) {
            char colour[8];
            std::snprintf(colour, sizeof colour, "#%06x", (i * 104729) & 0xffffff);
            save.push_back(wire::Json{
                {"type", "ZNLColorItem"},
                {"id", {{"name", "fill-" + std::to_string(i)}, {"zone", kZone}, {"owner", owner}}},
                {"fields", wire::Json::array({wire::Json::array({"color", {{"string", colour}}}),
                                              wire::Json::array({"colorName", {{"string", "a filled colour"}}})})},
                {"changed", wire::Json::array({"color", "colorName"})}});
        }
        const wire::Json body{{"policy", 2}, {"atomic", false}, {"save", save}};
        for (int attempt = 0;; ++attempt) {
            wire::Json reply = transport.send("modifyRecords", body);
            const long code = reply.contains("error") ? reply["error"].value("code", 0L) : 0;
            if (code == 0) break;
            if (attempt < 100 && (code == CKErrorRequestRateLimited || code == CKErrorServiceUnavailable)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            std::fprintf(stderr, "%s: filling failed: %s\n", kName, reply.dump().c_str());
            return false;
        }
    }
    return true;
}

std::string findDaemon() {
    std::error_code ec;
    const fs::path self = fs::canonical("/proc/self/exe", ec).parent_path();
    for (const fs::path& candidate :
         {self / "vexil-cloud-daemon", self.parent_path() / "cloud-daemon" / "vexil-cloud-daemon"})
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    return "vexil-cloud-daemon";
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--verbose" || arg == "--memory") {
            (arg == "--memory" ? options.memory : options.verbose) = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value\n", kName, arg.c_str());
            usage(stderr);
            return 2;
        }
        const char* value = argv[++i];
        double n = 0;
        if (arg == "--devices" && parseNumber(value, 0, 5000, n))
            options.devices = static_cast<int>(n);
        else if (arg == "--users" && parseNumber(value, 1, 5000, n))
            options.users = static_cast<int>(n);
        else if (arg == "--seconds" && parseNumber(value, 1, 86400, n))
            options.seconds = n;
        else if (arg == "--drain" && parseNumber(value, 1, 3600, n))
            options.drainSeconds = n;
        else if (arg == "--idle-polls" && parseNumber(value, 0, 100000, n))
            options.idlePolls = static_cast<int>(n);
        else if (arg == "--history" && parseNumber(value, 0, 1000000, n))
            options.history = static_cast<int>(n);
        else if (arg == "--idle-seconds" && parseNumber(value, 1, 86400, n))
            options.idleSeconds = n;
        else if (arg == "--max-p99" && parseNumber(value, 0, 3600, n))
            options.maxP99 = n;
        else if (arg == "--max-health-ms" && parseNumber(value, 0, 3600000, n))
            options.maxHealthMs = n;
        else if (arg == "--daemon")
            options.daemon = value;
        else if (arg == "--database")
            options.database = value;
        else if (arg == "--daemons" && parseNumber(value, 1, 64, n))
            options.daemons = static_cast<int>(n);
        else if (arg == "--fill" && parseNumber(value, 0, 1000000, n))
            options.fill = static_cast<int>(n);
        else {
            std::fprintf(stderr, "%s: bad argument %s %s\n", kName, arg.c_str(), value);
            usage(stderr);
            return 2;
        }
    }
    if (options.devices == 0 && options.idlePolls == 0) {
        std::fprintf(stderr, "%s: nothing to run: no devices and no idle polls\n", kName);
        return 2;
    }
    if (options.daemons > 1 && options.database.empty()) {
        std::fprintf(stderr, "%s: several daemons need --database (an SQLite folder has one writer)\n", kName);
        return 2;
    }
    if (options.daemon.empty()) options.daemon = findDaemon();
    const int users =
        options.users ? std::min(options.users, std::max(1, options.devices)) : std::max(1, (options.devices + 4) / 5);

    // Every device is a connection or more, every idle poll one.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    const fs::path dir = fs::temp_directory_path() / ("vexil-cloud-load-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data" / "vexil-cloud");
    fs::create_directories(dir / "home");
    setenv("VEXIL_HOME", (dir / "home").c_str(), 1);
    setenv("VEXIL_SECRET_STORE", "none", 1);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // Pairing codes for the picking devices (spent through the daemon, as
    // `vexil --pair` does) and paired tokens for the idle polls, made in the
    // daemon's account store before it starts.
    std::vector<std::string> codes, idleTokens;
    std::string fillCode;
    // Users of a run of its own: a database may hold an earlier run's.
    const std::string prefix = options.database.empty() ? "load-" : "load" + std::to_string(getpid()) + "-";
    try {
        std::unique_ptr<AccountStore> accounts;
        if (options.database.empty()) {
            accounts =
                std::make_unique<SQLiteAccountStore>((dir / "data" / "vexil-cloud" / "accounts.sqlite").string());
        } else {
            accounts = std::make_unique<PostgresAccountStore>(options.database);
        }
        for (int i = 0; i < options.devices; ++i)
            codes.push_back(accounts->addUser(prefix + std::to_string(i % users)));
        for (int i = 0; i < options.idlePolls; ++i)
            idleTokens.push_back(
                accounts->pair(accounts->addUser(prefix + "idle"), "idle-" + std::to_string(i))->token);
        if (options.fill > 0 && options.devices > 0) fillCode = accounts->addUser(prefix + "0");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kName, e.what());
        return 1;
    }

    // The first daemon is the one measured.
    std::vector<std::unique_ptr<DaemonProcess>> running;
    std::vector<std::string> urls;
    for (int i = 0; i < options.daemons; ++i) {
        running.push_back(std::make_unique<DaemonProcess>());
        auto started = running.back()->start(options.daemon, dir / ("data" + (i ? std::to_string(i) : std::string())),
                                             options.memory, options.database);
        if (!started) return 1;
        urls.push_back(*started);
        std::printf("daemon %s at %s (%s)\n", options.daemon.c_str(), started->c_str(),
                    !options.database.empty() ? "PostgreSQL storage"
                    : options.memory          ? "colours in memory"
                                              : "SQLite storage");
    }
    DaemonProcess& daemon = *running.front();
    const std::string* url = &urls.front();

    // The main queue delivers pushes: its run loop runs on a thread of its own.
    std::thread mainLoop([] { Foundation::RunLoop::main().run(); });

    Ledger ledger;
    std::vector<std::unique_ptr<Device>> devices;
    int status = 0;
    std::atomic<int> connected{0};
    for (int i = 0; i < options.devices; ++i) {
        std::string error;
        // Device i is of user i % users: each user's devices take the daemons in turn.
        const std::string& at = urls[static_cast<std::size_t>(i / users) % urls.size()];
        auto account = pairWithServer(at, codes[static_cast<std::size_t>(i)], "device-" + std::to_string(i), error);
        if (!account) {
            std::fprintf(stderr, "%s: device %d did not pair: %s\n", kName, i, error.c_str());
            status = 1;
            break;
        }
        devices.push_back(std::make_unique<Device>(i, account->user, *account, at, options.history, ledger));
    }
    std::map<std::string, std::vector<int>> byUser;
    for (auto& d : devices) byUser[d->user()].push_back(d->index());
    for (auto& [user, members] : byUser)
        if (status == 0 && !prepareUser(*devices[static_cast<std::size_t>(members.front())])) {
            std::fprintf(stderr, "%s: the zone or subscription of %s was not saved\n", kName, user.c_str());
            status = 1;
        }
    if (status == 0 && options.fill > 0 && !devices.empty()) {
        const auto begun = Clock::now();
        if (!fill(urls.front(), fillCode, options.fill)) status = 1;
        const double took = std::chrono::duration<double>(Clock::now() - begun).count();
        std::printf("filled %d records into %s through the first daemon in %.2f s (%.0f records/s)\n", options.fill,
                    devices.front()->user().c_str(), took, options.fill / std::max(took, 1e-9));
    }
    if (status == 0) {
        for (auto& d : devices) d->listen(connected);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (connected < static_cast<int>(devices.size()) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (connected < static_cast<int>(devices.size())) {
            std::fprintf(stderr, "%s: only %d of %zu devices connected their push channel\n", kName, connected.load(),
                         devices.size());
            status = 1;
        }
        // Each device's first fetch (a filled zone's whole) ends before the
        // picks begin: it is no pick's delay.
        const auto synced = Clock::now() + std::chrono::seconds(600);
        auto allFetched = [&] {
            return std::all_of(devices.begin(), devices.end(), [](const auto& d) { return d->fetchesDone() > 0; });
        };
        while (status == 0 && !allFetched() && Clock::now() < synced)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    std::unique_ptr<IdlePolls> idle;
    if (status == 0 && options.idlePolls > 0) {
        idle = std::make_unique<IdlePolls>(*url, idleTokens);
        idle->start();
        // Until the polls are in: the daemon holds a descriptor for each.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (daemon.openDescriptors() < options.idlePolls && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    const double cpuBefore = daemon.cpuSeconds();
    const long rssBefore = daemon.status("VmRSS");
    std::vector<long> rssSamples;
    long descriptorsPeak = 0;
    int threadsPeak = 0;
    const double runSeconds = options.devices > 0 ? options.seconds : options.idleSeconds;
    const auto begun = Clock::now();
    int picks = 0;
    if (status == 0) {
        // Picks spread evenly over each second, every device once a second.
        const auto step = std::chrono::duration<double>(1.0 / std::max(1, options.devices));
        auto next = begun;
        auto nextSample = begun + std::chrono::seconds(1);
        int sequence = 0;
        while (Clock::now() - begun < std::chrono::duration<double>(runSeconds)) {
            if (options.devices > 0) {
                std::this_thread::sleep_until(next);
                next += std::chrono::duration_cast<Clock::duration>(step);
                const int who = picks % options.devices;
                if (who == 0) ++sequence;
                Device& d = *devices[static_cast<std::size_t>(who)];
                std::set<int> others;
                for (int o : byUser[d.user()])
                    if (o != who) others.insert(o);
                ledger.sent(Device::pickName(who, sequence), std::move(others), options.fill > 0 && who % users == 0);
                d.pick(sequence);
                ++picks;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (Clock::now() >= nextSample) {
                nextSample += std::chrono::seconds(1);
                rssSamples.push_back(daemon.status("VmRSS"));
                descriptorsPeak = std::max(descriptorsPeak, daemon.openDescriptors());
                threadsPeak = std::max(threadsPeak, static_cast<int>(daemon.status("Threads")));
            }
        }
        // The last picks on their way.
        const auto deadline = Clock::now() + std::chrono::duration<double>(options.drainSeconds);
        while (ledger.deliveriesMissing() > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begun).count();
    const double cpu = daemon.cpuSeconds() - cpuBefore;
    const long rssFinal = daemon.status("VmRSS"), rssPeak = daemon.status("VmHWM");
    const int threadsFinal = static_cast<int>(daemon.status("Threads"));

    std::optional<IdleResult> idleResult;
    if (idle) idleResult = idle->stop();
    long fetches = 0;
    for (auto& d : devices) fetches += d->fetches();
    for (auto& d : running) d->stop();

    if (options.devices > 0) {
        std::lock_guard lock(ledger.mutex);
        long notArrived = 0, failed = 0;
        for (const auto& [name, pick] : ledger.picks) {
            if (pick.failed) ++failed;
            if (!pick.failed && !pick.waitingFor.empty()) {
                ++notArrived;
                if (options.verbose)
                    std::printf("  never arrived: %s at %zu devices\n", name.c_str(), pick.waitingFor.size());
            }
        }
        std::printf("%d devices of %d users picked for %.0f s: %d picks, %ld deliveries expected, %zu arrived\n",
                    options.devices, users, options.seconds, picks, ledger.deliveriesExpected, ledger.latencies.size());
        std::printf("delivery latency: median %.3f s, p99 %.3f s, max %.3f s\n", percentile(ledger.latencies, 0.5),
                    percentile(ledger.latencies, 0.99), percentile(ledger.latencies, 1.0));
        if (options.fill > 0)
            std::printf("  of the filled user: median %.3f s, p99 %.3f s; of the others: median %.3f s, p99 %.3f s\n",
                        percentile(ledger.filledLatencies, 0.5), percentile(ledger.filledLatencies, 0.99),
                        percentile(ledger.otherLatencies, 0.5), percentile(ledger.otherLatencies, 0.99));
        std::printf("picks never arrived: %ld; saves failed: %ld", notArrived, failed);
        for (const auto& [code, count] : ledger.saveErrors) std::printf(" (error %ld: %d)", code, count);
        std::printf("; fetches: %ld\n", fetches);
        if (notArrived || failed || ledger.unexpected) status = 1;
        if (options.maxP99 && percentile(ledger.latencies, 0.99) > *options.maxP99) {
            std::printf("FAIL: p99 above %.3f s\n", *options.maxP99);
            status = 1;
        }
    }
    if (idleResult) {
        std::printf("idle long polls: %d held open, %ld answered at their time, %ld failed\n", options.idlePolls,
                    idleResult->pollsAnswered, idleResult->pollErrors);
        std::printf("/health: %zu answers, median %.1f ms, max %.1f ms, %d failed\n", idleResult->healthMs.size(),
                    percentile(idleResult->healthMs, 0.5), percentile(idleResult->healthMs, 1.0),
                    idleResult->healthFailures);
        if (idleResult->healthFailures || idleResult->pollErrors) status = 1;
        if (options.maxHealthMs && percentile(idleResult->healthMs, 1.0) > *options.maxHealthMs) {
            std::printf("FAIL: /health slower than %.0f ms\n", *options.maxHealthMs);
            status = 1;
        }
    }
    std::printf(
        "daemon: CPU %.2f s in %.0f s (%.0f%% of a core); RSS %.1f MiB at the start, %.1f MiB at the end, "
        "peak %.1f MiB; threads %d (peak %d); descriptors peak %ld\n",
        cpu, elapsed, 100 * cpu / std::max(elapsed, 1e-9), rssBefore / 1024.0, rssFinal / 1024.0, rssPeak / 1024.0,
        threadsFinal, threadsPeak, descriptorsPeak);
    if (!rssSamples.empty()) {
        std::printf("daemon RSS each quarter of the run (MiB):");
        for (int q = 1; q <= 4; ++q)
            std::printf(" %.1f", rssSamples[std::min(rssSamples.size() - 1, rssSamples.size() * q / 4)] / 1024.0);
        std::printf("\n");
    }
    std::printf("%s\n", status == 0 ? "OK" : "FAILED");
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(dir, ec);
    // The devices' queues, pollers and the main loop are still at work (their
    // server gone): the process ends without unwinding them.
    std::_Exit(status);
}
