// Who may use the daemon: paired devices only, each confined to its user's
// database whatever its headers say; and HTTPS that the client verifies.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/CloudKit/Container.h"
#include "Platform/CloudKit/Daemon.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/CloudKit/Pairing.h"
#include "Platform/CloudKit/Transport.h"

using namespace CloudKit;
using wire::Json;
namespace fs = std::filesystem;

// ThreadSanitizer reads this hook for its default suppressions; the one entry silences reports
// whose stacks pass through libmicrohttpd.so, so only races in the code under test fail the run.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libmicrohttpd.so\n"; }

namespace {

// Every test uses this one zone under the default owner, so a second user's request names exactly
// the zone that holds the first user's record.
const Json kZone{{"zone", "Z"}, {"owner", "__defaultOwner__"}};

// The body of a modifyZones call that creates kZone.
Json saveZone() { return Json{{"save", Json::array({kZone})}}; }
// Builds a modifyRecords body saving record "r1" of type "T" in kZone, with field "k" set to
// `text`; fields travel as [key, value] pairs. Every call names the same record, so a later save
// from another device aims at the same record in whatever database it reaches.
Json saveRecord(const std::string& text) {
    return Json{{"policy", 2},
                {"save", Json::array({Json{{"type", "T"},
                                           {"id", Json{{"name", "r1"}, {"zone", "Z"}, {"owner", "__defaultOwner__"}}},
                                           {"fields", Json::array({Json::array({"k", Json{{"string", text}}})})}}})}};
}

// Gives 0 for a reply without "error", otherwise the error's "code", or -1 when that error carries
// no code; e.g. {"error":{"code":9}} gives 9.
int errorCode(const Json& reply) { return reply.contains("error") ? reply["error"].value("code", -1) : 0; }

// A daemon with accounts kept in memory.
struct SecuredDaemon {
    // The in-process server behind the daemon; its request log and push counts show what each
    // device really reached.
    std::shared_ptr<CloudServer> server = std::make_shared<CloudServer>();
    // Pairing codes, device tokens and revocations live in an in-memory SQLite database, so
    // nothing outlives the test.
    std::shared_ptr<AccountStore> accounts = std::make_shared<SQLiteAccountStore>(":memory:");
    std::unique_ptr<CloudDaemon> daemon;
    // Any accounts passed in are replaced by the store above, so every daemon here checks tokens
    // against it. Binding port 0 lets the system pick a free port, and the result must be positive
    // before start() is called.
    explicit SecuredDaemon(CloudDaemon::Options options = {}) {
        options.accounts = accounts;
        daemon = std::make_unique<CloudDaemon>(server, options);
        EXPECT_GT(daemon->bind("127.0.0.1", 0), 0);
        daemon->start();
    }
    // A transport of a device paired through the daemon; `headerUser` is what
    // its X-Vexil-User header claims.
    std::shared_ptr<HTTPTransport> device(const std::string& user, const std::string& id,
                                          const std::string& headerUser = {}) {
        std::string error;
        // addUser issues a pairing code for `user`; pairWithServer trades it for an account
        // holding the device's token, or fills `error` and returns nothing.
        auto account = pairWithServer(daemon->url(), accounts->addUser(user), id, error);
        EXPECT_TRUE(account) << error;
        if (!account) return nullptr;
        EXPECT_EQ(account->user, user);
        // The header name is only a claim that can be set freely; the token from pairing is what
        // the daemon must go by.
        return std::make_shared<HTTPTransport>(daemon->url(), headerUser.empty() ? user : headerUser, id,
                                               HTTPTransport::Options{account->token, {}});
    }
};

}  // namespace

TEST(CloudSecurity, OnlyPairedDevicesReachTheirOwnUsersData) {
    SecuredDaemon d;
    auto bob = d.device("bob", "A");
    ASSERT_EQ(errorCode(bob->send("modifyZones", saveZone())), 0);
    ASSERT_EQ(errorCode(bob->send("modifyRecords", saveRecord("bob's"))), 0);
    // Alice's device has the same id as Bob's and claims to be Bob.
    auto alice = d.device("alice", "A", "bob");
    // Reads the zone through Bob's own device, to check after each attack that his record is still
    // there.
    auto bobsRecord = [&] {
        auto reply = bob->send("fetchZoneChanges", Json{{"zone", kZone}});
        return reply.dump();
    };

    struct Case {
        const char* what;
        std::shared_ptr<CKTransport> transport;
        const char* method;
        Json body;
        // With -1 the reply's code is not checked, only that it leaks nothing of Bob's.
        int wantedError;  // -1: any error
    };
    // Claims Bob and his device id in headers but carries no token at all.
    auto stranger = std::make_shared<HTTPTransport>(d.daemon->url(), "bob", "A");  // headers, no token
    // Sends a token that pairing never issued.
    auto forger = std::make_shared<HTTPTransport>(d.daemon->url(), "bob", "A", HTTPTransport::Options{"00ff", {}});
    // The zone deletion expects success: it lands in Alice's own database, and the check after it
    // proves Bob's zone and record survive.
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
        if (c.wantedError >= 0) {
            EXPECT_EQ(errorCode(reply), c.wantedError) << reply.dump();
        }
        // Holds whether the request failed or succeeded: no reply may carry Bob's text.
        EXPECT_EQ(reply.dump().find("bob's"), std::string::npos);  // nothing of Bob's shows
        std::string now = bobsRecord();
        // Bob's record must still read back after each case, so neither the forged save nor
        // Alice's delete touched his database.
        EXPECT_NE(now.find("bob's"), std::string::npos) << now;  // and it is untouched
    }
    // Alice's own device "A" works on her own database, beside Bob's "A".
    EXPECT_EQ(errorCode(alice->send("modifyZones", saveZone())), 0);
    EXPECT_EQ(errorCode(alice->send("modifyRecords", saveRecord("alice's"))), 0);
    // Alice now reads her own "alice's" record, while Bob's text stays in his zone.
    EXPECT_NE(alice->send("fetchZoneChanges", Json{{"zone", kZone}}).dump().find("alice's"), std::string::npos);
    EXPECT_NE(bobsRecord().find("bob's"), std::string::npos);
    std::set<std::string> seen;
    // The server logs device ids as user/id, so the two devices both named "A" appear as distinct
    // entries and Alice's requests are logged under her name, not the "bob" of her header.
    for (const auto& e : d.server->requestLog()) seen.insert(e.userId + " " + e.deviceId);
    EXPECT_EQ(seen, (std::set<std::string>{"alice alice/A", "bob bob/A"}));
}

TEST(CloudSecurity, ChangeNoticesReachOnlyTheirUsersDevicesWhateverTheirIds) {
    SecuredDaemon d;
    auto bobA = d.device("bob", "A");
    auto bobB = d.device("bob", "B");
    // Shares Bob's device id and names him in its header, so routing by id or header would wrongly
    // send it Bob's notices.
    auto aliceA = d.device("alice", "A", "bob");  // Bob's device id, and his name in the header
    ASSERT_EQ(errorCode(bobA->send("modifyZones", saveZone())), 0);
    // A content-available subscription in Bob's database, so a change there queues a notice for
    // his devices.
    ASSERT_EQ(errorCode(bobA->send("modifySubscriptions",
                                   Json{{"save", Json::array({Json{{"id", "s"}, {"contentAvailable", true}}})},
                                        {"delete", Json::array()}})),
              0);
    // The push sinks may run on another thread, so the counters are read and written only under
    // this mutex.
    std::mutex mutex;
    std::condition_variable arrived;
    int bobs = 0, alices = 0;
    // Only Bob's sink wakes the waiter; Alice's just counts, since the test waits for Bob's notice
    // and then checks that hers never came.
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
    // The change comes from Bob's other device, so the notice has to reach bobA through his
    // account rather than echo back to its sender.
    ASSERT_EQ(errorCode(bobB->send("modifyRecords", saveRecord("bob's"))), 0);
    std::unique_lock lock(mutex);
    // Waits up to 20 seconds; the predicate guards against spurious wakeups and a notice that
    // arrived before the wait began.
    EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return bobs > 0; }));
    // The notice was queued for Bob's devices alone when the change was made.
    EXPECT_EQ(alices, 0);
    // The server's own count for Alice's prefixed device id, which covers notices that never
    // reached the sink.
    EXPECT_EQ(d.server->pushesDelivered("alice/A"), 0u);
    // The sinks lock this mutex themselves, so it is released before they are cleared. Clearing
    // them keeps a late notice from calling lambdas that refer to these locals after the test
    // returns.
    lock.unlock();
    bobA->setPushSink({});
    aliceA->setPushSink({});
}

TEST(CloudSecurity, PairingCodesWorkOnceAndRevokedDevicesAreRefused) {
    SecuredDaemon d;
    std::string error;
    // addUser returns a fresh pairing code for the user.
    std::string code = d.accounts->addUser("carol");
    auto first = pairWithServer(d.daemon->url(), code, "laptop", error);
    ASSERT_TRUE(first) << error;
    // A code is spent by its first pairing, so a second device cannot reuse it.
    EXPECT_FALSE(pairWithServer(d.daemon->url(), code, "phone", error));  // spent
    EXPECT_NE(error.find("unknown, used or expired"), std::string::npos) << error;
    // A code issued with -1 as its second argument is refused as expired.
    EXPECT_FALSE(pairWithServer(d.daemon->url(), d.accounts->addUser("carol", -1), "phone", error));  // expired
    // A code the store never issued.
    EXPECT_FALSE(pairWithServer(d.daemon->url(), "WRONG-CODE1", "phone", error));
    // Even with a valid code, a device id containing '/' is refused; ids are logged as user/id.
    EXPECT_FALSE(pairWithServer(d.daemon->url(), d.accounts->addUser("carol"), "bad/id", error));
    // Only the hash of the token is kept.
    EXPECT_FALSE(first->token.empty());
    // The digest is 64 characters, the hex form of a 32-byte SHA-256.
    EXPECT_EQ(AccountStore::sha256(first->token).size(), 64u);

    HTTPTransport laptop(d.daemon->url(), "carol", "laptop", HTTPTransport::Options{first->token, {}});
    EXPECT_EQ(errorCode(laptop.send("modifyZones", saveZone())), 0);
    // Pairing the same device again replaces its token.
    auto again = pairWithServer(d.daemon->url(), d.accounts->addUser("carol"), "laptop", error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(errorCode(laptop.send("modifyZones", saveZone())), CKErrorNotAuthenticated);
    HTTPTransport repaired(d.daemon->url(), "carol", "laptop", HTTPTransport::Options{again->token, {}});
    EXPECT_EQ(errorCode(repaired.send("modifyZones", saveZone())), 0);
    // revoke is true when it removed a device and false when there was none, so the second call
    // reports nothing removed.
    EXPECT_TRUE(d.accounts->revoke("carol", "laptop"));
    EXPECT_EQ(errorCode(repaired.send("modifyZones", saveZone())), CKErrorNotAuthenticated);
    EXPECT_FALSE(d.accounts->revoke("carol", "laptop"));
    EXPECT_TRUE(d.accounts->devices("carol").empty());
}

TEST(CloudSecurity, TheAccountFileIsPrivateAndTheDefaultContainerUsesIt) {
    // A home directory named by process id keeps parallel test runs apart; anything left by an
    // earlier run is removed first.
    const fs::path home = fs::temp_directory_path() / ("vexil-account-" + std::to_string(::getpid()));
    fs::remove_all(home);
    ::setenv("VEXIL_HOME", home.c_str(), 1);
    ::setenv("VEXIL_SECRET_STORE", "none", 1);
    ::unsetenv(kCloudURLVariable);
    ::unsetenv(kCloudDeviceVariable);
    SecuredDaemon d;
    // Pairing from the command line returns 0 on success and writes the account file under
    // VEXIL_HOME.
    EXPECT_EQ(pairFromCommandLine(d.daemon->url(), d.accounts->addUser("dana")), 0);
    struct stat st {};
    ASSERT_EQ(::stat(cloudAccountPath().c_str(), &st), 0);
    // Only the owner may read or write the file that holds the device token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto loaded = loadCloudAccount();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->user, "dana");
    EXPECT_EQ(loaded->device, persistedCloudDeviceId());
    // The stored token is the one the daemon accepts, not a hash or a placeholder.
    EXPECT_TRUE(d.accounts->authenticate(loaded->token));

    // The application's container speaks as the paired device.
    auto exec = Foundation::TestExecutor::install();
    // Drops any default container set earlier, so the one used below belongs to the account just
    // paired.
    CKContainer::setDefaultContainer(nullptr);
    std::optional<CKAccountStatus> status;
    CKContainer::defaultContainer()->accountStatus([&](CKAccountStatus s, const OptionalError&) { status = s; });
    EXPECT_TRUE(exec->runUntil([&] { return status.has_value(); }));
    EXPECT_EQ(status, CKAccountStatus::available);
    auto log = d.server->requestLog();
    ASSERT_FALSE(log.empty());
    // The first request the daemon saw came from Dana's paired device, logged under her prefixed
    // id.
    EXPECT_EQ(log[0].deviceId, "dana/" + loaded->device);
    CKContainer::setDefaultContainer(nullptr);
    fs::remove_all(home);
    ::unsetenv("VEXIL_HOME");
}

namespace {

// A private authority and a certificate it signed for 127.0.0.1, made now
// (no key is kept in the repository); and a second, unrelated authority.
struct Certificates {
    // A per-process directory for the keys and certificates; it is removed when the object is
    // destroyed.
    fs::path dir = fs::temp_directory_path() / ("vexil-tls-" + std::to_string(::getpid()));
    bool made = false;
    Certificates() {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string d = dir.string();
        // Each key is a fresh P-256 key written without a passphrase (-nodes), so the server can
        // load it unattended.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::ofstream(dir / "ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
        // Makes two self-signed authorities, then a key and signing request for the server that
        // the first authority signs with the extension file; each certificate lasts one day and
        // every step must succeed for the next to run.
        std::string script = "cd '" + d + "' && openssl req -x509" + ec +
                             " -keyout ca.key -out ca.pem -days 1 -subj /CN=Vexil-Test-CA && openssl req -x509" + ec +
                             " -keyout other.key -out other.pem -days 1 -subj /CN=Other-CA && openssl req" + ec +
                             " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && openssl x509 -req -in "
                             "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 -extfile "
                             "ext) >/dev/null 2>&1";
        // The "(" added here closes before the redirect, so the whole chain's output is silenced;
        // `made` is true only if the chain exits with 0.
        made = std::system(("(" + script).c_str()) == 0;
    }
    ~Certificates() { fs::remove_all(dir); }
    // Gives the full path of a file in the certificate directory, as in certs / "ca.pem".
    std::string operator/(const char* name) const { return (dir / name).string(); }
};

}  // namespace

TEST(CloudSecurity, HTTPSIsVerifiedAgainstTheGivenAuthority) {
    Certificates certs;
    ASSERT_TRUE(certs.made) << "openssl could not make the test certificates";
    // Giving a certificate and key makes the daemon serve TLS, which the next line checks from its
    // https URL.
    SecuredDaemon d(CloudDaemon::Options{nullptr, certs / "server.pem", certs / "server.key"});
    ASSERT_EQ(d.daemon->url().rfind("https://127.0.0.1:", 0), 0u) << d.daemon->url();
    std::string error;
    // The system's authorities, or another one, do not vouch for this server.
    EXPECT_FALSE(pairWithServer(d.daemon->url(), d.accounts->addUser("erin"), "one", error));
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    // Each attempt uses a fresh pairing code, so only trust decides the outcome; an unrelated
    // authority is refused.
    EXPECT_FALSE(pairWithServer(d.daemon->url(), d.accounts->addUser("erin"), "one", error, certs / "other.pem"));
    auto account = pairWithServer(d.daemon->url(), d.accounts->addUser("erin"), "one", error, certs / "ca.pem");
    ASSERT_TRUE(account) << error;

    // The transport checks the server against the same authority that pairing trusted.
    HTTPTransport trusted(d.daemon->url(), "erin", "one", HTTPTransport::Options{account->token, certs / "ca.pem"});
    EXPECT_EQ(errorCode(trusted.send("modifyZones", saveZone())), 0);
    HTTPTransport unverified(d.daemon->url(), "erin", "one",
                             HTTPTransport::Options{account->token, certs / "other.pem"});
    // A handshake refused by the client ends before any request reaches the daemon, so this is a
    // network failure, not an authentication error.
    EXPECT_EQ(errorCode(unverified.send("modifyZones", saveZone())), CKErrorNetworkFailure);
    // Plain HTTP to the TLS port is not served either.
    std::string plain = d.daemon->url().replace(0, 5, "http");
    HTTPTransport cleartext(plain, "erin", "one", HTTPTransport::Options{account->token, {}});
    // The TLS port does not answer plain HTTP with data, so this too is a network failure.
    EXPECT_EQ(errorCode(cleartext.send("modifyZones", saveZone())), CKErrorNetworkFailure);
}
