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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CloudServer/Accounts.h"
#include "Platform/CloudKit/Container.h"
#include "Platform/CloudKit/Pairing.h"
#include "Platform/CloudKit/Transport.h"
#include "Platform/Foundation/Dispatch.h"
#include "tools/cloud-load/Load.h"

using namespace cloudload;

namespace {

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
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
