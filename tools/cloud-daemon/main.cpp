// vexil-cloud-daemon: a loopback cloud database shared by application
// processes. Point each process at it with VEXIL_CLOUD_URL.

#include <getopt.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "CloudServer/Daemon.h"
#include "CloudServer/DataFolder.h"
#include "VexilConfig.h"

namespace {

// Used in every message and also as argv[0], so getopt_long's own errors carry this name.
constexpr const char* kName = "vexil-cloud-daemon";

// Printed on standard output by --help and -h.
const char* const kUsage =
    "usage: vexil-cloud-daemon [--host ADDRESS] [--port PORT] [--data DIR]\n"
    "                          [--memory | --database postgresql://...]\n"
    "                          [--cert FILE --key FILE] [--batch-limit N] [--request-rate N]\n"
    "                          [--pairing-rate N] [--quiet | --verbose]\n"
    "       vexil-cloud-daemon [--data DIR | --database URI] add-user NAME\n"
    "       vexil-cloud-daemon [--data DIR | --database URI] devices [NAME]\n"
    "       vexil-cloud-daemon [--data DIR | --database URI] revoke NAME DEVICE\n"
    "       vexil-cloud-daemon [--data DIR] backup DEST\n"
    "       vexil-cloud-daemon [--data DIR] restore BACKUP\n"
    "  --host ADDRESS    address to listen on (default 127.0.0.1); any address other\n"
    "                    than loopback lets other machines reach the database\n"
    "  --port PORT       port to listen on (default 8741; 0 picks a free one)\n"
    "  --data DIR        folder of the database (default $XDG_DATA_HOME/vexil-cloud,\n"
    "                    that is ~/.local/share/vexil-cloud); it is made 0700 and\n"
    "                    its files 0600, whatever modes they had\n"
    "  --memory          keep no colours: the database is lost when the daemon ends\n"
    "                    (for tests; accounts stay in the default data folder)\n"
    "  --database URI    keep the colours and the accounts in a PostgreSQL database\n"
    "                    instead of a data folder (postgresql://USER@HOST/NAME, or\n"
    "                    libpq key=value text; the password from ~/.pgpass or\n"
    "                    PGPASSWORD); several daemons, on one machine or several,\n"
    "                    may serve one database behind a load balancer, each telling\n"
    "                    the others' devices of changes and knowing every paired\n"
    "                    device. Tables are made when missing. No data folder is\n"
    "                    used, so --data does not go with it\n"
    "  --cert FILE       serve HTTPS with this certificate (PEM, with its chain)\n"
    "  --key FILE        ...and this private key (PEM)\n"
    "  --batch-limit N   most changes per fetch reply (default 200)\n"
    "  --request-rate N  requests per second a device may make, 0 for no limit\n"
    "                    (default 50, in bursts of up to 4 times as many)\n"
    "  --pairing-rate N  tries of pairing codes a minute per client address, in\n"
    "                    bursts of as many (default 10; 0 for no limit); beyond,\n"
    "                    /v1/pair answers 429 with Retry-After\n"
    "  --quiet           log database failures only\n"
    "  --verbose         log every request too\n"
    "  --help            show this text\n"
    "  --version         show the version\n"
    "Accounts: every request needs a paired device's token. 'add-user NAME' makes\n"
    "the user when new and prints a one-time pairing code (valid 24 hours); on each\n"
    "device run 'vexil --pair URL CODE' with the daemon's URL. 'devices' lists the\n"
    "paired devices, 'revoke NAME DEVICE' refuses a device's token from its next\n"
    "request, on every daemon of the database. These work while daemons run; give\n"
    "them the daemons' --data or --database.\n"
    "Backups: 'backup DEST' copies the colours and the accounts (cloud.sqlite and\n"
    "accounts.sqlite) into the folder DEST, as one consistent state, while the\n"
    "daemon serves; a backup in DEST is replaced only by a whole new one.\n"
    "'restore BACKUP' puts one back, with the daemon stopped; the database it\n"
    "replaces is kept in a folder replaced-<time> of the data folder. Devices\n"
    "paired since the backup pair again; a device revoked since must be revoked\n"
    "again. A PostgreSQL database is backed up with pg_dump and put back with\n"
    "pg_restore (daemons stopped).\n"
    "Log: one line on standard error at start with the configuration, one per\n"
    "pairing, refusal (401, 403, 413, 429, quotas) and database failure, at\n"
    "most one per minute of each kind (then a count of those left out), and\n"
    "one at stop.\n"
    "Security: without --cert and --key the daemon speaks plain HTTP; other\n"
    "machines should reach it only over HTTPS. Either give it a certificate, or\n"
    "keep it on 127.0.0.1 behind a reverse proxy that ends TLS (nginx, Caddy...)\n"
    "and forwards https://cloud.example/ to http://127.0.0.1:8741/, passing the\n"
    "Authorization header on and with a read timeout above 40 s (the push long\n"
    "poll waits 20 s). Clients verify certificates; VEXIL_CLOUD_CA names the\n"
    "certificate of a private authority.\n"
    "SIGINT, SIGTERM and SIGHUP end the daemon; every change it acknowledged is\n"
    "already on disk.\n"
    "Capacity: a device's waiting push poll holds a connection, not a thread, so\n"
    "one daemon serves thousands of devices; it raises its open-file limit to the\n"
    "hard limit (ulimit -Hn), which bounds its connections.\n";

// Standard output may be a full disk or a closed pipe: a text that did not
// arrive is a failure the caller must see.
int writeOut(const std::string& text) {
    // errno is cleared so that a failure which sets no errno is reported as "write error" rather
    // than a stale cause.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // The flush runs even after a short write, and success needs both the whole write and the
    // flush.
    if (std::fflush(stdout) == 0 && written) return 0;
    const int error = errno;
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", kName,
                 error ? std::strerror(error) : "write error");
    return 1;
}

std::string defaultDataFolder() {
    // XDG_DATA_HOME is used only when it is absolute; a relative value falls back to HOME, and no
    // HOME gives ./.local/share/vexil-cloud.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/vexil-cloud";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/vexil-cloud";
}

// Exit status 2 marks a usage error, as opposed to 1 for a runtime failure.
int usageError() {
    std::fprintf(stderr, "Try '%s --help' for more information.\n", kName);
    return 2;
}

bool parseNumber(const char* text, long min, long max, long& out) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // strtol's out-of-range errno, trailing text such as "80x", an empty or non-numeric text (end
    // == text) and values outside min..max are all refused; leading spaces and a sign are
    // accepted.
    if (errno != 0 || !end || *end || end == text || value < min || value > max) return false;
    out = value;
    return true;
}

// Everyone's colours and tokens: the folder and its databases are this
// account's alone, also when a package or a service manager made it 0755.
// The data folder must be this account's: it is made private, and files
// root made in it (running an admin command) would lock the daemon out of
// its own database.
bool ownedHere(const std::string& data) {
    struct stat folder {};
    // A folder that does not exist yet passes, so it can be made; so does one owned by the
    // effective user.
    if (::stat(data.c_str(), &folder) != 0 || folder.st_uid == ::geteuid()) return true;
    // Without a passwd entry the numeric uid is shown instead of a name.
    const passwd* owner = ::getpwuid(folder.st_uid);
    const std::string name = owner ? owner->pw_name : std::to_string(folder.st_uid);
    if (::geteuid() == 0) {
        std::fprintf(stderr,
                     "%s: the data folder %s belongs to the user %s: run this as that user (sudo -u %s %s ...)\n",
                     kName, data.c_str(), name.c_str(), name.c_str(), kName);
    } else {
        // The message tells apart a folder this account cannot enter or write, reporting the errno
        // from access, from one it could use but cannot make private.
        const bool writable = ::access(data.c_str(), W_OK | X_OK) == 0;
        std::fprintf(stderr, "%s: cannot use the data folder %s: %s (it belongs to the user %s)\n", kName, data.c_str(),
                     writable ? "it cannot be made private" : std::strerror(errno), name.c_str());
    }
    return false;
}

bool makeDataFolder(const std::string& data) {
    if (!ownedHere(data)) return false;
    try {
        // makePrivateFolder reports failure by throwing, and the exception text is printed.
        CloudKit::makePrivateFolder(data);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kName, e.what());
        return false;
    }
}

// These words count only as the first non-option argument.
bool isAdminCommand(const std::string& word) {
    return word == "add-user" || word == "devices" || word == "revoke" || word == "backup" || word == "restore";
}

int backupCommand(const std::string& data, const std::string& database, int argc, char** argv) {
    // argv starts at the command word, so argv[1] is its operand.
    const std::string command = argv[0];
    // Backup and restore take exactly one operand: the destination or the backup folder.
    if (argc != 2) {
        std::fprintf(stderr, "%s: %s takes a folder\n", kName, command.c_str());
        return usageError();
    }
    // With --database both commands refuse and point to PostgreSQL's tools; the exit status is 1,
    // not a usage error.
    if (!database.empty()) {
        std::fprintf(stderr,
                     "%s: a PostgreSQL database is %s with PostgreSQL's own tools: pg_dump -Fc -f FILE "
                     "DATABASE, and pg_restore --clean -d DATABASE FILE with the daemons stopped\n",
                     kName, command == "backup" ? "backed up" : "put back");
        return 1;
    }
    try {
        if (command == "backup") {
            CloudKit::backupDataFolder(data, argv[1]);
            return writeOut(std::string("Backed up ") + data + " into " + argv[1] + "\n");
        }
        // Ownership is checked only for restore, which writes into the data folder; backup goes
        // straight to the copy.
        if (!ownedHere(data)) return 1;
        // The returned path is empty when there was nothing to put aside.
        const std::string replaced = CloudKit::restoreDataFolder(argv[1], data);
        return writeOut(std::string("Put the backup ") + argv[1] + " back into " + data + ".\n" +
                        (replaced.empty() ? "" : "The database it replaced is kept in " + replaced + ".\n") +
                        "Devices paired since the backup pair again; revoke again any device revoked since "
                        "('devices' lists the paired ones).\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kName, e.what());
        return 1;
    }
}

// `database` when given, else the accounts of the data folder.
int adminCommand(const std::string& data, const std::string& database, int argc, char** argv) {
    const std::string command = argv[0];
    if (command == "backup" || command == "restore") return backupCommand(data, database, argc, argv);
    // The counts include the command word: add-user NAME is 2 and revoke NAME DEVICE is 3; devices
    // takes 1 or 2, checked on its own.
    const int wanted = command == "add-user" ? 2 : command == "revoke" ? 3 : -1;
    if ((wanted > 0 && argc != wanted) || (command == "devices" && argc > 2)) {
        std::fprintf(stderr, "%s: %s takes %s\n", kName, command.c_str(),
                     command == "add-user" ? "a user name"
                     : command == "revoke" ? "a user and a device"
                                           : "at most a user");
        return usageError();
    }
    // Without a database the folder is made private before the SQLite accounts file is opened in
    // it.
    if (database.empty() && !makeDataFolder(data)) return 1;
    try {
        std::unique_ptr<CloudKit::AccountStore> store;
        if (database.empty()) {
            store = std::make_unique<CloudKit::SQLiteAccountStore>(data + "/accounts.sqlite");
        } else {
            store = std::make_unique<CloudKit::PostgresAccountStore>(database);
        }
        CloudKit::AccountStore& accounts = *store;
        if (command == "add-user") {
            // Existence is read before addUser, so the message can say whether the user is new; a
            // code is printed either way.
            const bool existed = accounts.hasUser(argv[1]);
            std::string code = accounts.addUser(argv[1]);
            return writeOut(std::string(existed ? "User " : "Added user ") + argv[1] +
                            ". Pairing code for one device (valid 24 hours): " + code +
                            "\nOn the device: vexil --pair <this daemon's URL> " + code + "\n");
        }
        if (command == "revoke") {
            // A false return means the user has no such device; the exit status is 1.
            if (!accounts.revoke(argv[1], argv[2])) {
                std::fprintf(stderr, "%s: %s has no paired device '%s'\n", kName, argv[1], argv[2]);
                return 1;
            }
            return writeOut(std::string("Revoked ") + argv[1] + "'s device " + argv[2] + "\n");
        }
        std::string text;
        // One tab-separated user and device per line; with no name, an empty string goes to
        // devices(). No devices prints nothing and still returns 0.
        for (const auto& d : accounts.devices(argc > 1 ? argv[1] : "")) text += d.user + "\t" + d.device + "\n";
        return writeOut(text);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kName, e.what());
        return 1;
    }
}

}  // namespace

// Parses the options, rejects conflicting ones and hands admin commands off. To serve, it blocks
// the stop signals, builds the storage, accounts and server, then sets the limits. The daemon is
// made, bound, given the higher open-file limit and started, and the main thread waits for a
// signal before stopping it.
int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    long port = 8741;
    long batchLimit = 200;
    long requestRate = 50;
    long pairingRate = 10;
    std::string data;
    bool memory = false;
    std::string database;
    auto level = CloudKit::DaemonLog::Level::normal;

    std::string certificate, key;
    // Values start at 1 and end at 14, so none is 0 or collides with 'h' or the '?' that
    // getopt_long returns for errors.
    enum {
        kHost = 1,
        kPort,
        kBatchLimit,
        kData,
        kMemory,
        kRequestRate,
        kCert,
        kKey,
        kDatabase,
        kPairingRate,
        kQuiet,
        kVerbose,
        kHelp,
        kVersion
    };
    // The all-null entry ends the table for getopt_long.
    const option options[] = {
        {"host", required_argument, nullptr, kHost},
        {"port", required_argument, nullptr, kPort},
        {"batch-limit", required_argument, nullptr, kBatchLimit},
        {"data", required_argument, nullptr, kData},
        {"memory", no_argument, nullptr, kMemory},
        {"request-rate", required_argument, nullptr, kRequestRate},
        {"cert", required_argument, nullptr, kCert},
        {"key", required_argument, nullptr, kKey},
        {"database", required_argument, nullptr, kDatabase},
        {"pairing-rate", required_argument, nullptr, kPairingRate},
        {"quiet", no_argument, nullptr, kQuiet},
        {"verbose", no_argument, nullptr, kVerbose},
        {"help", no_argument, nullptr, kHelp},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    // getopt_long prints its own "unrecognized option" / "requires an
    // argument" messages under the program's name.
    argv[0] = const_cast<char*>(kName);
    int choice;
    // The leading '+' stops parsing at the first non-option, so the words after an admin command
    // stay in order as its operands.
    while ((choice = getopt_long(argc, argv, "+h", options, nullptr)) != -1) {
        switch (choice) {
            case kHost:
                // An empty host is refused here, whereas an empty --cert or --key is kept and
                // later counts as not given.
                if (!*optarg) {
                    std::fprintf(stderr, "%s: the host is empty\n", kName);
                    return usageError();
                }
                host = optarg;
                break;
            case kPort:
                // Port 0 is allowed; the usage text says it picks a free port.
                if (!parseNumber(optarg, 0, 65535, port)) {
                    std::fprintf(stderr, "%s: invalid port '%s' (0 to 65535)\n", kName, optarg);
                    return usageError();
                }
                break;
            case kBatchLimit:
                if (!parseNumber(optarg, 1, 100000, batchLimit)) {
                    std::fprintf(stderr, "%s: invalid batch limit '%s' (1 to 100000)\n", kName, optarg);
                    return usageError();
                }
                break;
            case kData:
                if (!*optarg) {
                    std::fprintf(stderr, "%s: the data folder is empty\n", kName);
                    return usageError();
                }
                data = optarg;
                break;
            case kMemory:
                memory = true;
                break;
            case kRequestRate:
                if (!parseNumber(optarg, 0, 1000000, requestRate)) {
                    std::fprintf(stderr, "%s: invalid request rate '%s' (0 to 1000000)\n", kName, optarg);
                    return usageError();
                }
                break;
            case kCert:
                certificate = optarg;
                break;
            case kKey:
                key = optarg;
                break;
            case kDatabase:
                if (!*optarg) {
                    std::fprintf(stderr, "%s: the database is empty\n", kName);
                    return usageError();
                }
                // libpq would read a path as a socket folder and fail
                // with words about sockets.
                if (!CloudKit::PostgresStorage::isDatabaseURI(optarg) && !std::strchr(optarg, '=')) {
                    std::fprintf(stderr,
                                 "%s: '%s' is not a postgresql:// URI (nor libpq key=value text); a folder of "
                                 "SQLite files is given with --data\n",
                                 kName, optarg);
                    return usageError();
                }
                database = optarg;
                break;
            case kPairingRate:
                if (!parseNumber(optarg, 0, 1000000, pairingRate)) {
                    std::fprintf(stderr, "%s: invalid pairing rate '%s' (0 to 1000000)\n", kName, optarg);
                    return usageError();
                }
                break;
            // --quiet and --verbose overwrite each other, so the last one given wins.
            case kQuiet:
                level = CloudKit::DaemonLog::Level::quiet;
                break;
            case kVerbose:
                level = CloudKit::DaemonLog::Level::verbose;
                break;
            case 'h':
            case kHelp:
                // Help goes to standard output; the exit status is 0 unless the write fails.
                return writeOut(kUsage);
            case kVersion:
                return writeOut(std::string(kName) + " " + VEXIL_VERSION + "\n");
            // An unknown option or a missing argument gets '?' from getopt_long, which has already
            // printed its own message.
            default:
                return usageError();
        }
    }
    // The accounts are in the database: a data folder beside it would be
    // one nobody reads (devices paired there would be refused).
    if (!database.empty() && !data.empty()) {
        std::fprintf(stderr, "%s: --data and --database exclude each other (the accounts are in the database too)\n",
                     kName);
        return usageError();
    }
    // Admin commands get the default folder when --data is absent; --memory, --cert, --key and the
    // rate options do not affect them.
    if (optind < argc && isAdminCommand(argv[optind]))
        return adminCommand(data.empty() ? defaultDataFolder() : data, database, argc - optind, argv + optind);
    if (optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument '%s'\n", kName, argv[optind]);
        return usageError();
    }
    // Both must be given or neither; an empty value counts as not given.
    if (certificate.empty() != key.empty()) {
        std::fprintf(stderr, "%s: --cert and --key go together\n", kName);
        return usageError();
    }
    // The --memory conflicts are checked only when serving, after the admin commands have been
    // handed off.
    if (memory && !data.empty()) {
        std::fprintf(stderr, "%s: --data and --memory exclude each other\n", kName);
        return usageError();
    }
    if (memory && !database.empty()) {
        std::fprintf(stderr, "%s: --database and --memory exclude each other\n", kName);
        return usageError();
    }

    // Signals are taken by sigwait below, not by a handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The terminal or session going away ends the daemon as the others do.
    sigaddset(&signals, SIGHUP);
    // Blocked before anything else is built, so threads made later inherit the mask and these
    // signals stay pending for sigtimedwait below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::shared_ptr<CloudKit::CloudServer> server;
    std::shared_ptr<CloudKit::AccountStore> accounts;
    std::string where;  // of the colours
    try {
        // The storage and the accounts open the same database text, and the server is built around
        // that storage right here.
        if (!database.empty()) {
            auto storage = std::make_unique<CloudKit::PostgresStorage>(database);
            where = "in " + storage->describe();
            accounts = std::make_shared<CloudKit::PostgresAccountStore>(database);
            server = std::make_shared<CloudKit::CloudServer>(std::move(storage));
        } else {
            // --memory also reaches this branch, so its accounts still live in the data folder,
            // which is made private here.
            if (data.empty()) data = defaultDataFolder();
            if (!makeDataFolder(data)) return 1;
            where = "in " + data;
            accounts = std::make_shared<CloudKit::SQLiteAccountStore>(data + "/accounts.sqlite");
        }
        // In each of the three cases the server is set: the database branch builds it above,
        // --memory builds an empty one, and otherwise it uses cloud.sqlite.
        if (memory) {
            server = std::make_shared<CloudKit::CloudServer>();
        } else if (database.empty()) {
            server = std::make_shared<CloudKit::CloudServer>(
                std::make_unique<CloudKit::SQLiteStorage>(data + "/cloud.sqlite"));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kName, e.what());
        return 1;
    }
    // batchLimit is already within 1..100000 from parsing.
    server->setBatchLimit(static_cast<std::size_t>(batchLimit));
    CloudKit::CloudServer::Limits limits;
    // These limits are fixed here, with no options for them; longLivedLifetime is 604800 seconds,
    // which is seven days.
    limits.recordsPerZone = 1000000;
    limits.zonesPerUser = 100;
    limits.longLivedPerDevice = 1000;
    limits.longLivedLifetime = 7 * 24 * 3600.0;
    limits.requestsPerSecond = static_cast<double>(requestRate);
    // The default 50 gives a burst of 200; a rate of 0 passes 0 for both.
    limits.requestBurst = 4.0 * static_cast<double>(requestRate);
    limits.requestLogLimit = 0;  // nothing reads it here
    server->setLimits(limits);
    auto log = std::make_shared<CloudKit::DaemonLog>(level);
    std::unique_ptr<CloudKit::CloudDaemon> daemonOwner;
    try {
        daemonOwner =
            std::make_unique<CloudKit::CloudDaemon>(server, CloudKit::CloudDaemon::Options{accounts, certificate, key});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kName, e.what());
        return 1;
    }
    CloudKit::CloudDaemon& daemon = *daemonOwner;
    daemon.setLog(log);
    // The pairing rate serves as both the rate and the burst size.
    daemon.setPairingLimit(static_cast<double>(pairingRate), static_cast<double>(pairingRate));
    // A negative return means the bind failed; bindError gives the reason.
    if (daemon.bind(host, static_cast<int>(port)) < 0) {
        std::fprintf(stderr, "%s: cannot listen on %s port %ld: %s\n", kName, host.c_str(), port,
                     daemon.bindError().c_str());
        return 1;
    }
    // This is only a warning: the daemon keeps serving on a non-loopback address, except
    // "localhost", without TLS.
    if (!CloudKit::CloudDaemon::isLoopbackAddress(host) && host != "localhost" && certificate.empty()) {
        std::fprintf(stderr,
                     "%s: warning: listening on %s, not a loopback address, without TLS: device tokens and "
                     "colours cross the network readable; give --cert and --key or serve behind a TLS "
                     "reverse proxy\n",
                     kName, host.c_str());
    }
    // Each connection, a waiting push poll too, is a descriptor: as many as
    // the system lets this process have.
    rlimit files{};
    // The soft limit is raised to the hard limit; a setrlimit failure is ignored.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // The limit is read again, so the log line reports the limit actually in force.
    getrlimit(RLIMIT_NOFILE, &files);
    try {
        // start runs only after a successful bind; a failure there ends the process with status 1.
        daemon.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kName, e.what());
        return 1;
    }
    std::printf("%s keeps its database %s\n", kName, memory ? "in memory, for this run only" : where.c_str());
    std::printf("%s listening on %s\n", kName, daemon.url().c_str());
    // The flush matters when standard output is a pipe, which is fully buffered; the reader then
    // sees the URL at once.
    std::fflush(stdout);
    // The operator's summary of the configuration, in one line of the log.
    const std::string rate = requestRate ? std::to_string(requestRate) + " requests a second per device (bursts of " +
                                               std::to_string(4 * requestRate) + ")"
                                         : "no request rate limit";
    log->info(std::string(VEXIL_VERSION) + " started: " + daemon.url() + (certificate.empty() ? "" : " (TLS)") +
              "; colours " + (memory ? "in memory" : where) + "; accounts " +
              (database.empty() ? "in " + data + "/" + CloudKit::kAccountsFile : "in the same database") + "; " + rate +
              "; " +
              (pairingRate ? std::to_string(pairingRate) + " pairing tries a minute per address" : "no pairing limit") +
              "; batch limit " + std::to_string(batchLimit) + "; open files up to " +
              std::to_string(static_cast<unsigned long long>(files.rlim_cur)) + "; log " +
              (level == CloudKit::DaemonLog::Level::verbose ? "verbose" : "normal"));

    // Waits for a signal; now and then the log tells what it left out.
    const timespec tick{10, 0};
    int received;
    while ((received = sigtimedwait(&signals, nullptr, &tick)) < 0) log->flush();
    // The daemon is stopped before the final forced flush, so that flush also covers anything
    // logged while stopping.
    daemon.stop();
    log->flush(true);
    // The null check guards strsignal, falling back to "a signal".
    log->info(std::string("stopped by ") + (strsignal(received) ? strsignal(received) : "a signal"));
    std::printf("%s stopped\n", kName);
    return 0;
}
