// Who may use the daemon: paired devices only, each confined to its user's
// database whatever its headers say; and HTTPS that the client verifies.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/CloudKit/Container.h"
#include "CloudServer/Daemon.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/CloudKit/Pairing.h"
#include "Platform/CloudKit/Transport.h"

using namespace CloudKit;
using wire::Json;
namespace fs = std::filesystem;

// ThreadSanitizer reads this hook at startup; the returned rule hides race reports from code that
// libmicrohttpd.so calls, so only this program's own races fail the run.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libmicrohttpd.so\n"; }

namespace {

// The one zone every test works in; each user's database gets its own zone of this name, so the
// same identity can exist for Bob and Alice at once.
const Json kZone{{"zone", "Z"}, {"owner", "__defaultOwner__"}};

Json saveZone() { return Json{{"save", Json::array({kZone})}}; }
// Always saves record "r1" in zone Z, so a later call with other text targets the same record and
// would overwrite it rather than add one.
Json saveRecord(const std::string& text) {
    return Json{{"policy", 2},
                {"save", Json::array({Json{{"type", "T"},
                                           {"id", Json{{"name", "r1"}, {"zone", "Z"}, {"owner", "__defaultOwner__"}}},
                                           {"fields", Json::array({Json::array({"k", Json{{"string", text}}})})}}})}};
}

// Gives 0 when the reply has no "error" member and -1 when it has one without a "code". For
// example, {"error":{"code":7}} gives 7.
int errorCode(const Json& reply) { return reply.contains("error") ? reply["error"].value("code", -1) : 0; }

// A daemon with accounts kept in memory.
struct SecuredDaemon {
    // Each constructor sets this from its argument, so this default value is only a fallback.
    std::shared_ptr<CloudServer> server = std::make_shared<CloudServer>();
    // ":memory:" gives each fixture its own empty SQLite database, so users and tokens never leak
    // between tests.
    std::shared_ptr<AccountStore> accounts = std::make_shared<SQLiteAccountStore>(":memory:");
    std::unique_ptr<CloudDaemon> daemon;
    // Delegates with a fresh server and no setUp step.
    explicit SecuredDaemon(CloudDaemon::Options options = {})
        : SecuredDaemon(std::make_shared<CloudServer>(), {}, std::move(options)) {}
    // `setUp` runs before the daemon starts.
    SecuredDaemon(std::shared_ptr<CloudServer> s, const std::function<void(CloudDaemon&)>& setUp,
                  CloudDaemon::Options options = {})
        : server(std::move(s)) {
        // Replaces whatever store the caller put in the options, so a null store in the options
        // (as the HTTPS test passes) is fine.
        options.accounts = accounts;
        daemon = std::make_unique<CloudDaemon>(server, options);
        // Runs before bind and start, so limits and logs set here already apply to the first
        // request.
        if (setUp) setUp(*daemon);
        // Port 0 lets the system choose a free port. The check is non-fatal, so the daemon is
        // still started even if it fails.
        EXPECT_GT(daemon->bind("127.0.0.1", 0), 0);
        daemon->start();
    }
    // A transport of a device paired through the daemon; `headerUser` is what
    // its X-Vexil-User header claims.
    std::shared_ptr<HTTPTransport> device(const std::string& user, const std::string& id,
                                          const std::string& headerUser = {}) {
        std::string error;
        // addUser yields a fresh pairing code for `user`, which is spent here at once. The
        // returned account carries the token the daemon issued.
        auto account = pairWithServer(daemon->url(), accounts->addUser(user), id, error);
        EXPECT_TRUE(account) << error;
        if (!account) return nullptr;
        EXPECT_EQ(account->user, user);
        // The second option is left empty here; the HTTPS test puts the path of an authority's
        // certificate in that place.
        return std::make_shared<HTTPTransport>(daemon->url(), headerUser.empty() ? user : headerUser, id,
                                               HTTPTransport::Options{account->token, {}});
    }
};

}  // namespace

// Each refused or misdirected call below must leave Bob's record readable by Bob and must not echo
// it to the caller.
TEST(CloudSecurity, OnlyPairedDevicesReachTheirOwnUsersData) {
    SecuredDaemon d;
    auto bob = d.device("bob", "A");
    ASSERT_EQ(errorCode(bob->send("modifyZones", saveZone())), 0);
    ASSERT_EQ(errorCode(bob->send("modifyRecords", saveRecord("bob's"))), 0);
    // Alice's device has the same id as Bob's and claims to be Bob.
    auto alice = d.device("alice", "A", "bob");
    // Reads through Bob's own transport, so this shows the true state of Bob's data after each
    // case.
    auto bobsRecord = [&] {
        auto reply = bob->send("fetchZoneChanges", Json{{"zone", kZone}});
        return reply.dump();
    };

    struct Case {
        const char* what;
        std::shared_ptr<CKTransport> transport;
        const char* method;
        Json body;
        int wantedError;  // -1: any error
    };
    // Built without options, so it sends the identity headers but no Authorization token.
    auto stranger = std::make_shared<HTTPTransport>(d.daemon->url(), "bob", "A");  // headers, no token
    // A token the daemon never issued.
    auto forger = std::make_shared<HTTPTransport>(d.daemon->url(), "bob", "A", HTTPTransport::Options{"00ff", {}});
    // Alice's cases differ in expectation. Her reads and changes only need to fail or stay in her
    // own database. Her zone delete succeeds (0) because it acts on her own empty database, which
    // the check of Bob's record then confirms.
    const Case cases[] = {
        {"no token", stranger, "fetchZoneChanges", Json{{"zone", kZone}}, CKErrorNotAuthenticated},
        {"an unknown token", forger, "modifyRecords", saveRecord("forged"), CKErrorNotAuthenticated},
        {"another user reads", alice, "fetchZoneChanges", Json{{"zone", kZone}}, -1},
        {"another user changes", alice, "modifyRecords", saveRecord("alice's"), -1},
        {"another user deletes the zone", alice, "modifyZones", Json{{"delete", Json::array({kZone})}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json reply = c.transport->send(c.method, c.body);
        // For -1 any outcome is accepted here; the leak and integrity checks below still apply.
        if (c.wantedError >= 0) {
            EXPECT_EQ(errorCode(reply), c.wantedError) << reply.dump();
        }
        EXPECT_EQ(reply.dump().find("bob's"), std::string::npos);  // nothing of Bob's shows
        std::string now = bobsRecord();
        EXPECT_NE(now.find("bob's"), std::string::npos) << now;  // and it is untouched
    }
    // Alice's own device "A" works on her own database, beside Bob's "A".
    EXPECT_EQ(errorCode(alice->send("modifyZones", saveZone())), 0);
    EXPECT_EQ(errorCode(alice->send("modifyRecords", saveRecord("alice's"))), 0);
    EXPECT_NE(alice->send("fetchZoneChanges", Json{{"zone", kZone}}).dump().find("alice's"), std::string::npos);
    EXPECT_NE(bobsRecord().find("bob's"), std::string::npos);
    // Entries are keyed "user/device", so both devices named "A" appear apart. Alice's header
    // naming Bob never shows as a user, and the tokenless and forged calls add no entry with any
    // other identity.
    std::set<std::string> seen;
    for (const auto& e : d.server->requestLog()) seen.insert(e.userId + " " + e.deviceId);
    EXPECT_EQ(seen, (std::set<std::string>{"alice alice/A", "bob bob/A"}));
}

TEST(CloudSecurity, ChangeNoticesReachOnlyTheirUsersDevicesWhateverTheirIds) {
    SecuredDaemon d;
    auto bobA = d.device("bob", "A");
    auto bobB = d.device("bob", "B");
    // Shares Bob's device id and header user, so a notice routed by either would reach her.
    auto aliceA = d.device("alice", "A", "bob");  // Bob's device id, and his name in the header
    ASSERT_EQ(errorCode(bobA->send("modifyZones", saveZone())), 0);
    // A content-available subscription in Bob's database is what makes a change there produce a
    // notice.
    ASSERT_EQ(errorCode(bobA->send("modifySubscriptions",
                                   Json{{"save", Json::array({Json{{"id", "s"}, {"contentAvailable", true}}})},
                                        {"delete", Json::array()}})),
              0);
    std::mutex mutex;
    std::condition_variable arrived;
    int bobs = 0, alices = 0;
    // Bob's sink signals the waiting test thread. Alice's sink only counts, since nothing waits
    // for her.
    bobA->setPushSink([&](const Dictionary&) {
        std::lock_guard lock(mutex);
        ++bobs;
        arrived.notify_all();
    });
    aliceA->setPushSink([&](const Dictionary&) {
        std::lock_guard lock(mutex);
        ++alices;
    });
    ASSERT_EQ(errorCode(bobA->send("registerForPushes", Json::object())), 0);
    ASSERT_EQ(errorCode(aliceA->send("registerForPushes", Json::object())), 0);
    // The change comes from Bob's other device "B", so the notice has to be routed to "A" by user
    // rather than echoed to the sender.
    ASSERT_EQ(errorCode(bobB->send("modifyRecords", saveRecord("bob's"))), 0);
    std::unique_lock lock(mutex);
    // The predicate is checked under the lock, so a push that lands before the wait begins is not
    // missed. Twenty seconds bounds a lost notice.
    EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return bobs > 0; }));
    // The notice was queued for Bob's devices alone when the change was made.
    EXPECT_EQ(alices, 0);
    // Notices are counted per "user/device" key, so Alice's "A" is asked for under her own user.
    EXPECT_EQ(d.server->pushesDelivered("alice/A"), 0u);
    // Released before the sinks are cleared. A sink arriving on another thread takes this mutex,
    // and clearing the sinks stops later calls into the locals captured by reference.
    lock.unlock();
    bobA->setPushSink({});
    aliceA->setPushSink({});
}

TEST(CloudSecurity, PairingCodesWorkOnceAndRevokedDevicesAreRefused) {
    SecuredDaemon d;
    std::string error;
    std::string code = d.accounts->addUser("carol");
    auto first = pairWithServer(d.daemon->url(), code, "laptop", error);
    ASSERT_TRUE(first) << error;
    // A code pairs one device only. The message is the same for a bad, spent or expired code, so
    // it does not say which.
    EXPECT_FALSE(pairWithServer(d.daemon->url(), code, "phone", error));  // spent
    EXPECT_NE(error.find("unknown, used or expired"), std::string::npos) << error;
    // An addUser lifetime of -1 gives a code that is already past its expiry.
    EXPECT_FALSE(pairWithServer(d.daemon->url(), d.accounts->addUser("carol", -1), "phone", error));  // expired
    EXPECT_FALSE(pairWithServer(d.daemon->url(), "WRONG-CODE1", "phone", error));
    // Device ids are logged joined to their user by a slash, and an id holding one is refused.
    EXPECT_FALSE(pairWithServer(d.daemon->url(), d.accounts->addUser("carol"), "bad/id", error));
    // Only the hash of the token is kept.
    EXPECT_FALSE(first->token.empty());
    // The token itself is non-empty, and its SHA-256 digest is 64 hex characters, i.e. 32 bytes.
    EXPECT_EQ(AccountStore::sha256(first->token).size(), 64u);

    HTTPTransport laptop(d.daemon->url(), "carol", "laptop", HTTPTransport::Options{first->token, {}});
    EXPECT_EQ(errorCode(laptop.send("modifyZones", saveZone())), 0);
    // Pairing the same device again replaces its token.
    auto again = pairWithServer(d.daemon->url(), d.accounts->addUser("carol"), "laptop", error);
    ASSERT_TRUE(again) << error;
    // Re-pairing "laptop" made its first token stop working, not just added a second one.
    EXPECT_EQ(errorCode(laptop.send("modifyZones", saveZone())), CKErrorNotAuthenticated);
    HTTPTransport repaired(d.daemon->url(), "carol", "laptop", HTTPTransport::Options{again->token, {}});
    EXPECT_EQ(errorCode(repaired.send("modifyZones", saveZone())), 0);
    // revoke reports true only when it removed something, so the second call gives false.
    EXPECT_TRUE(d.accounts->revoke("carol", "laptop"));
    EXPECT_EQ(errorCode(repaired.send("modifyZones", saveZone())), CKErrorNotAuthenticated);
    EXPECT_FALSE(d.accounts->revoke("carol", "laptop"));
    EXPECT_TRUE(d.accounts->devices("carol").empty());
}

TEST(CloudSecurity, TheAccountFileIsPrivateAndTheDefaultContainerUsesIt) {
    // The process id keeps parallel test runs from sharing one account directory.
    const fs::path home = fs::temp_directory_path() / ("vexil-account-" + std::to_string(::getpid()));
    fs::remove_all(home);
    ::setenv("VEXIL_HOME", home.c_str(), 1);
    ::setenv("VEXIL_SECRET_STORE", "none", 1);
    ::unsetenv(kCloudURLVariable);
    ::unsetenv(kCloudDeviceVariable);
    SecuredDaemon d;
    // Returns 0 on success, like a process exit status, and writes the account file under
    // VEXIL_HOME.
    EXPECT_EQ(pairFromCommandLine(d.daemon->url(), d.accounts->addUser("dana")), 0);
    struct stat st {};
    ASSERT_EQ(::stat(cloudAccountPath().c_str(), &st), 0);
    // Only the owner may read or write the file that holds the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto loaded = loadCloudAccount();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->user, "dana");
    // The paired device id is the one kept for this installation, so the account and the persisted
    // id agree.
    EXPECT_EQ(loaded->device, persistedCloudDeviceId());
    EXPECT_TRUE(d.accounts->authenticate(loaded->token));

    // The application's container speaks as the paired device.
    auto exec = Foundation::TestExecutor::install();
    // Clearing the default container makes the next defaultContainer() build one from the account
    // file just written.
    CKContainer::setDefaultContainer(nullptr);
    std::optional<CKAccountStatus> status;
    CKContainer::defaultContainer()->accountStatus([&](CKAccountStatus s, const OptionalError&) { status = s; });
    EXPECT_TRUE(exec->runUntil([&] { return status.has_value(); }));
    // "available" shows the container reached the daemon with a valid token.
    EXPECT_EQ(status, CKAccountStatus::available);
    auto log = d.server->requestLog();
    ASSERT_FALSE(log.empty());
    // The request was logged under the paired user and device, proving the container used the
    // stored account rather than its defaults.
    EXPECT_EQ(log[0].deviceId, "dana/" + loaded->device);
    // Cleared again so later tests do not inherit a container bound to this daemon, which ends
    // with the test.
    CKContainer::setDefaultContainer(nullptr);
    fs::remove_all(home);
    ::unsetenv("VEXIL_HOME");
}

namespace {

// A private authority and a certificate it signed for 127.0.0.1, made now
// (no key is kept in the repository); and a second, unrelated authority.
struct Certificates {
    // One directory per process, removed at the start in case an earlier run left it.
    fs::path dir = fs::temp_directory_path() / ("vexil-tls-" + std::to_string(::getpid()));
    bool made = false;
    Certificates() {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string d = dir.string();
        // P-256 keys; -nodes leaves them unencrypted so the daemon can load them without a
        // passphrase.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The subject alternative names let the certificate match a client connecting to the IP
        // 127.0.0.1.
        std::ofstream(dir / "ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        // The script makes two self-signed authorities, then a server key and request, and signs
        // the request with the first authority only. Everything lives one day.
        std::string script = "cd '" + d + "' && openssl req -x509" + ec +
                             " -keyout ca.key -out ca.pem -days 1 -subj /CN=Vexil-Test-CA && openssl req -x509" + ec +
                             " -keyout other.key -out other.pem -days 1 -subj /CN=Other-CA && openssl req" + ec +
                             " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && openssl x509 -req -in "
                             "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 -extfile "
                             "ext) >/dev/null 2>&1";
        // The script ends in ")", so this opening parenthesis makes a subshell whose output is
        // discarded. `made` is true only if every step exited with 0.
        made = std::system(("(" + script).c_str()) == 0;
    }
    ~Certificates() { fs::remove_all(dir); }
    // certs / "server.pem" gives the full path of that file in the directory as a string.
    std::string operator/(const char* name) const { return (dir / name).string(); }
};

}  // namespace

TEST(CloudSecurity, HTTPSIsVerifiedAgainstTheGivenAuthority) {
    Certificates certs;
    ASSERT_TRUE(certs.made) << "openssl could not make the test certificates";
    // The options hold a null account store (replaced by the fixture's), the server certificate
    // and its key.
    SecuredDaemon d(CloudDaemon::Options{nullptr, certs / "server.pem", certs / "server.key"});
    // rfind with position 0 tests for a prefix: the daemon must advertise HTTPS on the loopback
    // address.
    ASSERT_EQ(d.daemon->url().rfind("https://127.0.0.1:", 0), 0u) << d.daemon->url();
    std::string error;
    // The system's authorities, or another one, do not vouch for this server.
    EXPECT_FALSE(pairWithServer(d.daemon->url(), d.accounts->addUser("erin"), "one", error));
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    EXPECT_FALSE(pairWithServer(d.daemon->url(), d.accounts->addUser("erin"), "one", error, certs / "other.pem"));
    auto account = pairWithServer(d.daemon->url(), d.accounts->addUser("erin"), "one", error, certs / "ca.pem");
    ASSERT_TRUE(account) << error;

    HTTPTransport trusted(d.daemon->url(), "erin", "one", HTTPTransport::Options{account->token, certs / "ca.pem"});
    EXPECT_EQ(errorCode(trusted.send("modifyZones", saveZone())), 0);
    HTTPTransport unverified(d.daemon->url(), "erin", "one",
                             HTTPTransport::Options{account->token, certs / "other.pem"});
    // Verification failure shows as a network failure rather than an authentication error, even
    // with a valid token.
    EXPECT_EQ(errorCode(unverified.send("modifyZones", saveZone())), CKErrorNetworkFailure);
    // Plain HTTP to the TLS port is not served either.
    std::string plain = d.daemon->url().replace(0, 5, "http");
    HTTPTransport cleartext(plain, "erin", "one", HTTPTransport::Options{account->token, {}});
    EXPECT_EQ(errorCode(cleartext.send("modifyZones", saveZone())), CKErrorNetworkFailure);
}

namespace {

struct HttpReply {
    // Stays 0 when curl gets no HTTP response at all, such as on a timeout or a TLS failure.
    long status = 0;
    std::string body, retryAfter;
};

// A POST as any client sends it; `token` empty: no Authorization header.
HttpReply post(const std::string& url, const std::string& body, const std::string& token = {}) {
    // A raw client, so the tests control exactly which headers and bytes reach the daemon.
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    HttpReply reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // The length is given explicitly, so curl sends exactly body.size() bytes instead of measuring
    // a C string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
            static_cast<HttpReply*>(out)->body.append(data, size * n);
            return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(
        curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
            // curl hands over one header line at a time, with its CRLF still attached.
            std::string line(data, size * n);
            // Matches the exact casing the daemon sends. For example, "Retry-After: 10\r\n" loses
            // its first 12 characters and then all whitespace, leaving "10".
            if (line.rfind("Retry-After:", 0) == 0) {
                line = line.substr(12);
                line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return std::isspace(c); }),
                           line.end());
                static_cast<HttpReply*>(out)->retryAfter = line;
            }
            return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    // The status is read only when the transfer completed, so a failed one leaves it at 0.
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// The device id is fixed, so only the code varies between tries.
std::string pairBody(const std::string& code) { return Json{{"code", code}, {"device", "guess"}}.dump(); }

// The lines a daemon logs, gathered from its threads.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    DaemonLog::Sink sink() {
        // Captures this, so a LogLines must outlive every daemon log that writes to it; the tests
        // declare it before the daemon.
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    // The lines holding `text`.
    std::vector<std::string> with(const std::string& text) {
        std::lock_guard lock(mutex);
        std::vector<std::string> found;
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) found.push_back(l);
        return found;
    }
};

}  // namespace

TEST(CloudSecurity, PairingTriesAreLimitedPerAddressWithRetryAfter) {
    auto exec = Foundation::TestExecutor::install();
    SecuredDaemon d(std::make_shared<CloudServer>(),
                    [](CloudDaemon& daemon) { daemon.setPairingLimit(3, 6); });  // one every 10 s after 3
    const std::string url = d.daemon->url() + "/v1/pair";
    // Each wrong code is refused with 403 and still spends one of the address's three tries.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post(url, pairBody("WRONG-CODE" + std::to_string(i))).status, 403);
    // Beyond the burst even a right code waits: a guesser learns nothing.
    const std::string code = d.accounts->addUser("gina");
    // The code is valid, but the limit is checked first, so 429 here reveals nothing about the
    // code.
    HttpReply limited = post(url, pairBody(code));
    EXPECT_EQ(limited.status, 429) << limited.body;
    EXPECT_EQ(limited.retryAfter, "10");
    // The test executor's clock moves 9 seconds, one short of the promised 10.
    exec->advance(9);
    EXPECT_EQ(post(url, pairBody(code)).status, 429);
    exec->advance(1);
    EXPECT_EQ(post(url, pairBody(code)).status, 200);
    // The one try freed by the wait was spent by the success, so the address is limited again.
    EXPECT_EQ(post(url, pairBody("WRONG-CODE9")).status, 429);

    // Each address has its own tries; an IPv6 host counts by its /64.
    PairingLimiter limiter(2, 60);
    // The two IPv4 hosts and the two IPv6 /64 networks (2001:db8:: and 2001:db8:0:1::) each get
    // their own two tries.
    for (const char* address : {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8:0:1::1"}) {
        EXPECT_EQ(limiter.admit(address), 0) << address;
        EXPECT_EQ(limiter.admit(address), 0) << address;
    }
    EXPECT_GT(limiter.admit("192.0.2.1"), 0);
    // 2001:db8::ffff:1 lies in the same /64 as 2001:db8::1, so it shares that spent allowance.
    EXPECT_GT(limiter.admit("2001:db8::ffff:1"), 0);
    // A period of 0 switches the limit off.
    EXPECT_EQ(PairingLimiter(1, 0).admit("192.0.2.1"), 0);  // no limit
    EXPECT_EQ(PairingLimiter(1, 0).admit("192.0.2.1"), 0);
}

namespace {

// Colours that can be told to fail being written.
struct BreakableStorage : CloudStorage {
    // Atomic because the test flips it while daemon threads may be committing.
    std::atomic<bool> fail{false};
    StorageSnapshot load() override { return {}; }
    void commit(const StorageBatch&) override {
        // The failing commit makes the daemon report a database failure with this reason.
        if (fail) throw StorageError("disk full");
    }
    std::string describe() const override { return "breakable"; }
};

}  // namespace

TEST(CloudSecurity, EveryRefusalClassIsLoggedAtMostOncePerInterval) {
    auto exec = Foundation::TestExecutor::install();
    LogLines log;
    // Normal level, with repeats of one refusal class shown at most once per 60 seconds.
    auto daemonLog = std::make_shared<DaemonLog>(DaemonLog::Level::normal, 60, log.sink());
    SecuredDaemon d(std::make_shared<CloudServer>(), [&](CloudDaemon& daemon) {
        daemon.setLog(daemonLog);
        // One pairing try per address, which the device pairing below uses up.
        daemon.setPairingLimit(1, 1);
    });
    CloudServer::Limits limits;
    limits.zonesPerUser = 1;
    // Refill is negligible over the test's 122 simulated seconds, so the device gets three
    // requests and then stays limited.
    limits.requestsPerSecond = 0.001;
    limits.requestBurst = 3;
    d.server->setLimits(limits);
    const std::string url = d.daemon->url();
    // The pairing is logged, and it spends the address's single try, so the next pairing request
    // is refused with 429.
    auto hana = d.device("hana", "A");  // pairing: 1 try of the address spent

    // Three refusals of one class; only the first is written now.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post(url + "/v1/fetchZoneChanges", "{}").status, 401);
    EXPECT_EQ(post(url + "/v1/pair", pairBody("WRONG-CODE1")).status, 429);
    // One byte over the size cap, with a token present, so the size check alone refuses it.
    EXPECT_EQ(post(url + "/v1/fetchZoneChanges", std::string(kMaxRequestBytes + 1, ' '), "x").status, 413);
    // Quota: a second zone; rate: the fourth request of the device.
    EXPECT_EQ(errorCode(hana->send("modifyZones", saveZone())), 0);
    Json second{{"save", Json::array({Json{{"zone", "Y"}, {"owner", "__defaultOwner__"}}})}};
    // zonesPerUser of 1 refuses Hana's second zone. This is her second request.
    EXPECT_EQ(errorCode(hana->send("modifyZones", second)), CKErrorQuotaExceeded);
    hana->send("fetchDatabaseChanges", Json::object());
    // Her fourth request exceeds the burst of 3. Its log line is held back because the pairing's
    // 429 already used this interval.
    EXPECT_EQ(errorCode(hana->send("fetchDatabaseChanges", Json::object())), CKErrorRequestRateLimited);

    EXPECT_EQ(log.with("401 unauthorized").size(), 1u);
    EXPECT_EQ(log.with("429 rate limited").size(), 1u);  // the pairing's; the device's waits its turn
    EXPECT_EQ(log.with("413 too large").size(), 1u);
    ASSERT_EQ(log.with("quota exceeded").size(), 1u);
    EXPECT_NE(log.with("quota exceeded")[0].find("hana/A"), std::string::npos);
    EXPECT_EQ(log.with("paired device A of user hana from 127.0.0.1").size(), 1u);

    // A minute later the next of a class is written with the count left out.
    exec->advance(61);
    // The pairing allowance has refilled by now, so the wrong code gets 403 instead of 429.
    EXPECT_EQ(post(url + "/v1/pair", pairBody("WRONG-CODE2")).status, 403);
    EXPECT_EQ(errorCode(hana->send("fetchDatabaseChanges", Json::object())), CKErrorRequestRateLimited);
    EXPECT_EQ(log.with("403 forbidden").size(), 1u);
    // This line reports the device refusal suppressed earlier as "1 more of this class".
    ASSERT_EQ(log.with("429 rate limited").size(), 2u);
    EXPECT_NE(log.with("429 rate limited")[1].find("1 more of this class"), std::string::npos)
        << log.with("429 rate limited")[1];
    EXPECT_EQ(post(url + "/v1/fetchZoneChanges", "{}").status, 401);
    ASSERT_EQ(log.with("401 unauthorized").size(), 2u);
    // Counts the two 401s from the first burst that were not written.
    EXPECT_NE(log.with("401 unauthorized")[1].find("2 more of this class"), std::string::npos);
    // A flood that stopped is counted without waiting for its next line.
    EXPECT_EQ(post(url + "/v1/fetchZoneChanges", "{}").status, 401);
    exec->advance(61);
    daemonLog->flush();
    // flush writes the summary of the suppressed 401 even though no later 401 came to carry it.
    EXPECT_EQ(log.with("401 unauthorized: 1 more in the last 61 s, not shown").size(), 1u);

    // Database failures, with their reason; and all that --quiet keeps.
    auto storage = std::make_unique<BreakableStorage>();
    // The server takes ownership, and this pointer stays valid while `broken` holds it.
    BreakableStorage* breakable = storage.get();
    LogLines quietLines;
    auto quietLog = std::make_shared<DaemonLog>(DaemonLog::Level::quiet, 60, quietLines.sink());
    SecuredDaemon broken(std::make_shared<CloudServer>(std::move(storage)),
                         [&](CloudDaemon& daemon) { daemon.setLog(quietLog); });
    // Pairing happens under the quiet level, and the final count shows it writes nothing.
    auto ivo = broken.device("ivo", "A");
    breakable->fail = true;
    // The thrown StorageError becomes a service-unavailable reply rather than ending the daemon.
    EXPECT_EQ(errorCode(ivo->send("modifyZones", saveZone())), CKErrorServiceUnavailable);
    EXPECT_EQ(post(broken.daemon->url() + "/v1/fetchZoneChanges", "{}").status, 401);
    ASSERT_EQ(quietLines.with("database failure").size(), 1u);
    EXPECT_NE(quietLines.with("database failure")[0].find("disk full"), std::string::npos);
    // The lines are read directly, so the mutex the sink uses is held for the check.
    std::lock_guard lock(quietLines.mutex);
    EXPECT_EQ(quietLines.lines.size(), 1u);  // no refusal, no pairing
}
