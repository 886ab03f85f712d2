// Two containers talking HTTP to a loopback daemon, with real threads: the
// daemon's, and each transport's push poll.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/CloudKit/Container.h"
#include "CloudServer/Daemon.h"
#include "Platform/Foundation/Dispatch.h"
#include "tests/CloudServer/FaultHooks.h"

using namespace CloudKit;

// Debian ships libmicrohttpd built without ThreadSanitizer: what its threads
// do is invisible to the sanitizer, so accesses it reports from inside that
// library are not ours to judge.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libmicrohttpd.so\n"; }

// Device A creates the zone and a database subscription, then saves a record. Device B, on the
// same user, must get one push naming that subscription and then fetch the record. Finally the
// daemon is stopped, and a fresh container must fail with a network error instead of waiting.
TEST(CloudDaemon, TwoProcessesShareOneDatabaseAndGetPushes) {
    // Each wait below goes through the installed executor's runUntil, whose result says whether
    // the condition came true.
    auto exec = Foundation::TestExecutor::install();
    auto server = std::make_shared<CloudServer>();
    CloudDaemon daemon(server);
    // Port 0 lets the system choose a free port; bind returns the chosen port, so any value above
    // 0 means it is listening.
    ASSERT_GT(daemon.bind("127.0.0.1", 0), 0);
    daemon.start();

    auto a = CKContainer::make(std::make_shared<HTTPTransport>(daemon.url(), "user", "A"));
    auto b = CKContainer::make(std::make_shared<HTTPTransport>(daemon.url(), "user", "B"));
    int pushes = 0;
    std::string subscription;
    // B's callback counts every push and keeps the subscription id of the last one it can parse.
    b->registerForRemoteNotifications([&](const Dictionary& info) {
        ++pushes;
        if (auto n = CKNotification::fromRemoteNotificationDictionary(info)) subscription = n->subscriptionID;
    });

    bool ready = false;
    auto zones = std::make_shared<CKModifyRecordZonesOperation>(
        std::vector<CKRecordZone>{CKRecordZone(CKRecordZoneID("ZNLColorItemsZone"))}, std::vector<CKRecordZoneID>{});
    a->privateCloudDatabase()->add(zones);
    auto sub = std::make_shared<CKModifySubscriptionsOperation>(
        std::vector<CKDatabaseSubscription>{CKDatabaseSubscription("private_changes")}, std::vector<std::string>{});
    // ready turns true only when the subscription was stored without an error.
    sub->modifySubscriptionsCompletionBlock = [&](auto&, auto&, const OptionalError& e) { ready = !e; };
    a->privateCloudDatabase()->add(sub);
    ASSERT_TRUE(exec->runUntil([&] { return ready; }));
    // B must have registered for pushes exactly once before A saves, so B is already listening
    // when the save's push is sent.
    ASSERT_TRUE(exec->runUntil([&] { return server->requestCount("registerForPushes", "B") == 1; }));

    CKRecord record("ZNLColorItem", CKRecordID("c1", CKRecordZoneID("ZNLColorItemsZone")));
    record.setObject("color", "#123456");
    auto save = std::make_shared<CKModifyRecordsOperation>(std::vector<CKRecord>{record}, std::vector<CKRecordID>{});
    // A long-lived save that stores only the changed keys; its completion must report exactly one
    // record, and B must receive one push for it.
    save->savePolicy = CKSavePolicy::changedKeys;
    save->configuration.longLived = true;
    bool saved = false;
    save->modifyRecordsCompletionBlock = [&](const auto& records, const auto&, const OptionalError& e) {
        saved = !e && records.size() == 1;
    };
    a->privateCloudDatabase()->add(save);
    ASSERT_TRUE(exec->runUntil([&] { return saved && pushes == 1; }));
    EXPECT_EQ(subscription, "private_changes");

    // B fetches the zone's changes with no options and must see A's record with its colour.
    std::vector<CKRecord> fetched;
    auto fetch = std::make_shared<CKFetchRecordZoneChangesOperation>(
        std::vector<CKRecordZoneID>{CKRecordZoneID("ZNLColorItemsZone")},
        std::map<CKRecordZoneID, CKFetchRecordZoneChangesOptions>{});
    fetch->recordChangedBlock = [&](const CKRecord& r) { fetched.push_back(r); };
    b->privateCloudDatabase()->add(fetch);
    ASSERT_TRUE(exec->runUntil([&] { return !fetched.empty(); }));
    EXPECT_EQ(fetched[0].objectForKey("color"), Value("#123456"));
    // Once the long-lived save has completed, the server keeps no long-lived operation id for A.
    EXPECT_TRUE(server->longLivedOperationIDs("A").empty());

    // The containers are released before the daemon stops.
    b.reset();
    a.reset();
    daemon.stop();

    // A daemon that is gone is a network failure, not a hang.
    auto orphan = CKContainer::make(std::make_shared<HTTPTransport>(daemon.url(), "user", "A"));
    OptionalError error;
    // The same record again, saved from a container built on the stopped daemon's address. The
    // wait ends only when an error arrives, and its code must be a network failure.
    auto late = std::make_shared<CKModifyRecordsOperation>(std::vector<CKRecord>{record}, std::vector<CKRecordID>{});
    late->modifyRecordsCompletionBlock = [&](const auto&, const auto&, const OptionalError& e) { error = e; };
    orphan->privateCloudDatabase()->add(late);
    ASSERT_TRUE(exec->runUntil([&] { return error.has_value(); }));
    EXPECT_EQ(error->code, CKErrorNetworkFailure);
}

// The default container is built from the cloud URL and user variables. With no URL it reports no
// account. Pointed at a running daemon, it reports an available account after exactly one request,
// made as that user and with a device id.
TEST(CloudDaemon, TheDefaultContainerFollowsTheEnvironment) {
    auto exec = Foundation::TestExecutor::install();
    // Asks the current default container for its account status and waits for the answer;
    // couldNotDetermine stands in when no answer comes.
    auto status = [&] {
        std::optional<CKAccountStatus> result;
        CKContainer::defaultContainer()->accountStatus([&](CKAccountStatus s, const OptionalError&) { result = s; });
        EXPECT_TRUE(exec->runUntil([&] { return result.has_value(); }));
        return result.value_or(CKAccountStatus::couldNotDetermine);
    };
    ::unsetenv(kCloudURLVariable);
    EXPECT_EQ(status(), CKAccountStatus::noAccount);  // no cloud configured

    auto server = std::make_shared<CloudServer>();
    CloudDaemon daemon(server);
    ASSERT_GT(daemon.bind("127.0.0.1", 0), 0);
    daemon.start();
    ::setenv(kCloudURLVariable, daemon.url().c_str(), 1);
    ::setenv(kCloudUserVariable, "someone", 1);
    // Clearing the default container makes the next defaultContainer() call build a new one from
    // the variables just set.
    CKContainer::setDefaultContainer(nullptr);
    EXPECT_EQ(status(), CKAccountStatus::available);
    auto log = server->requestLog();
    // Exactly one request reaches the server for the status.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].userId, "someone");
    EXPECT_FALSE(log[0].deviceId.empty());  // an id kept for this installation
    // Cleared again so no later test inherits a container bound to this daemon.
    CKContainer::setDefaultContainer(nullptr);
    daemon.stop();
}

namespace {

// The status of one request sent over a plain socket to address:port, or 0.
int statusOf(const std::string& address, int port, const std::string& method, const std::string& path) {
    // Sends one whole HTTP/1.1 request with the two-byte body "{}" and Connection: close, then
    // reads the first bytes of the reply.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    int status = 0;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
        std::string request = method + " " + path +
                              " HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\n"
                              "Connection: close\r\n\r\n{}";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char reply[64] = {};
            // MSG_WAITALL waits for 63 bytes or for the server to close, which Connection: close
            // allows on a short reply. More than 12 bytes covers "HTTP/1.1 200" plus one more, and
            // sscanf skips the minor version, so "HTTP/1.1 403 Forbidden" gives 403. A failed
            // connect, send or read leaves 0.
            if (::recv(fd, reply, sizeof(reply) - 1, MSG_WAITALL) > 12) std::sscanf(reply, "HTTP/1.%*d %d", &status);
        }
    }
    // The socket is closed whether or not the connection succeeded.
    if (fd >= 0) ::close(fd);
    return status;
}

// An IPv4 address of this machine other than loopback, when it has one.
std::optional<std::string> externalAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    // Stops at the first IPv4 entry that is not loopback; entries without an address, or of
    // another family, are skipped.
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
        if (!CloudDaemon::isLoopbackAddress(text)) found = text;
    }
    // The list from getifaddrs is freed on every path once it has been obtained.
    freeifaddrs(list);
    return found;
}

}  // namespace

// A port in use is an error with its cause; the second daemon must not share
// the port and split the clients between two databases.
TEST(CloudDaemon, APortInUseFailsToBindAndSaysWhy) {
    // A second daemon on the first one's port must fail with -1 and the system's message. A host
    // name that cannot be resolved must fail with a message that starts with the name in quotes.
    CloudDaemon first(std::make_shared<CloudServer>());
    int port = first.bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    first.start();
    CloudDaemon second(std::make_shared<CloudServer>());
    EXPECT_EQ(second.bind("127.0.0.1", port), -1);
    EXPECT_EQ(second.bindError(), "Address already in use");
    CloudDaemon unresolvable(std::make_shared<CloudServer>());
    EXPECT_EQ(unresolvable.bind("no-such-host.invalid", 0), -1);
    // rfind from position 0 can only match at the start, so 0 means the message begins with that
    // prefix; the full message is printed when it does not.
    EXPECT_EQ(unresolvable.bindError().rfind("cannot resolve \"no-such-host.invalid\": ", 0), 0u)
        << unresolvable.bindError();
    // The first daemon still answers after the failed binds.
    EXPECT_EQ(statusOf("127.0.0.1", port, "GET", "/health"), 200);
    first.stop();
}

TEST(CloudDaemon, LoopbackAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},  {"127.255.0.9", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
        {"0.0.0.0", false},   {"192.0.2.2", false},  {"::", false}, {"::ffff:10.0.0.1", false},
        {"128.0.0.1", false}, {"localhost", false},  {"", false},   {"fe80::1", false},
    };
    for (const auto& [address, loopback] : cases)
        EXPECT_EQ(CloudDaemon::isLoopbackAddress(address), loopback) << address;
}

// Bound to every address, the daemon still keeps /admin to this machine.
TEST(CloudDaemon, AdminEndpointsAnswerOnlyOnLoopback) {
    CloudDaemon daemon(std::make_shared<CloudServer>());
    addFaultHooks(daemon);
    int port = daemon.bind("0.0.0.0", 0);
    ASSERT_GT(port, 0);
    daemon.start();
    // From loopback, both admin calls succeed.
    EXPECT_EQ(statusOf("127.0.0.1", port, "POST", "/admin/hold"), 200);
    EXPECT_EQ(statusOf("127.0.0.1", port, "POST", "/admin/release"), 200);
    auto external = externalAddress();
    if (external) {
        // From another address of this machine, the admin endpoints answer 403 while /health still
        // answers 200.
        EXPECT_EQ(statusOf(*external, port, "POST", "/admin/hold"), 403);
        EXPECT_EQ(statusOf(*external, port, "GET", "/admin/log"), 403);
        EXPECT_EQ(statusOf(*external, port, "GET", "/health"), 200);
    }
    daemon.stop();
    // The skip comes after stop, so the daemon is stopped either way and the loopback checks still
    // count.
    if (!external) GTEST_SKIP() << "no address other than loopback to connect from";
}

// The push poller keeps one connection from poll to poll: a server that
// answers every poll at once sees its requests arrive on one connection.
TEST(CloudTransport, ThePushPollerReusesItsConnection) {
    // A one-connection HTTP server on a loopback port the system picks; getsockname reads that
    // port back into address.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    std::mutex mutex;
    std::condition_variable changed;
    int connections = 0, requests = 0;
    std::atomic<bool> done{false};
    // One connection at a time is all a single poller needs.
    std::thread server([&] {
        // Every poll waits at most 50 ms, so the thread notices done soon after it is set.
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) continue;
            {
                std::lock_guard lock(mutex);
                ++connections;
            }
            std::string buffer;
            char chunk[4096];
            // Requests are cut from the buffer as they complete: the header end, then
            // Content-Length bytes of body. Each one at once gets an empty push list, whose body
            // is 13 bytes, and is counted as a request.
            while (!done) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 50) <= 0) continue;
                ssize_t n = ::read(c, chunk, sizeof chunk);
                if (n <= 0) break;
                buffer.append(chunk, static_cast<std::size_t>(n));
                for (;;) {
                    auto end = buffer.find("\r\n\r\n");
                    if (end == std::string::npos) break;
                    std::size_t body = 0;
                    auto at = buffer.find("Content-Length: ");
                    // stoul reads the digits after the 16-character header name and stops at the
                    // line end. A Content-Length found past the header end belongs to a later
                    // request and is ignored.
                    if (at != std::string::npos && at < end) body = std::stoul(buffer.substr(at + 16));
                    // A request whose body has not fully arrived waits for the next read.
                    if (buffer.size() < end + 4 + body) break;
                    buffer.erase(0, end + 4 + body);
                    const std::string reply =
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                        "13\r\n\r\n{\"pushes\":[]}";
                    if (::write(c, reply.data(), reply.size()) < 0) break;
                    std::lock_guard lock(mutex);
                    ++requests;
                    changed.notify_all();
                }
            }
            ::close(c);
        }
    });

    {
        // The transport lives only inside this block and is expected to poll for pushes once it
        // has a push sink. The server answers each poll at once, so the polls follow each other
        // quickly.
        auto transport =
            std::make_shared<HTTPTransport>("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "user", "A");
        transport->setPushSink([](const Dictionary&) {});
        std::unique_lock lock(mutex);
        // Five answered polls within 20 seconds, all of them over the single connection counted so
        // far.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return requests >= 5; }));
        EXPECT_EQ(connections, 1);
    }
    // done is set only after the transport is gone, and the server thread is joined before the
    // listener closes.
    done = true;
    server.join();
    ::close(listener);
}

namespace {

// A connection that sends requests and reads whole replies, by hand.
struct RawConnection {
    int fd = -1;
    std::string pending;
    // fd stays -1 when the socket or the connection fails; post then returns false and reply
    // returns nothing.
    explicit RawConnection(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RawConnection() {
        if (fd >= 0) ::close(fd);
    }
    // One POST carrying the fixed user u and the given device id; true only when the whole request
    // was sent.
    bool post(const std::string& path, const std::string& device, const std::string& body) {
        std::string request = "POST " + path +
                              " HTTP/1.1\r\nHost: test\r\nX-Vexil-User: u\r\nX-Vexil-Device: " + device +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return fd >= 0 &&
               ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    // The body of a whole reply when one has come within `timeout`.
    std::optional<std::string> reply(std::chrono::milliseconds timeout) {
        // A whole reply is taken from pending first. Otherwise the socket is polled for the time
        // left and any bytes read are appended. With a timeout of 0 this is a single check that
        // does not block.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                auto at = pending.find("Content-Length: ");
                if (at != std::string::npos && at < end) {
                    std::size_t length = std::stoul(pending.substr(at + 16));
                    if (pending.size() >= end + 4 + length) {
                        std::string body = pending.substr(end + 4, length);
                        pending.erase(0, end + 4 + length);
                        return body;
                    }
                }
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (fd < 0) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            // poll gets the time left, never below 0. A timed-out or interrupted poll gives up
            // only once the deadline has passed, while a closed connection or a read error gives
            // up at once.
            if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) {
                if (left.count() <= 0) return std::nullopt;
                continue;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) return std::nullopt;
            pending.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

// The Threads: count from /proc/self/status, or -1 when the line is missing; stoi skips the
// whitespace after the colon.
int threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

}  // namespace

// Many more devices than the daemon has threads wait in their long polls at
// once: each holds a connection, no thread, and every one hears of a change.
TEST(CloudDaemon, WaitingPushPollsHoldNoThread) {
    // Zone Z and subscription s are set up by calling the server directly as device writer,
    // without going through HTTP.
    auto server = std::make_shared<CloudServer>();
    CloudDaemon daemon(server);
    const int port = daemon.bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    daemon.start();
    server->handle(
        "u", "writer", "modifyZones",
        nlohmann::json{{"save", nlohmann::json::array({{{"zone", "Z"}, {"owner", CKCurrentUserDefaultName}}})}});
    server->handle("u", "writer", "modifySubscriptions",
                   nlohmann::json{{"save", nlohmann::json::array({nlohmann::json{{"id", "s"}}})}});
    // The thread count is taken before the 300 polls, each of which asks to wait 30 seconds as its
    // own device, p0 to p299.
    const int threadsBefore = threadsOfThisProcess();
    constexpr int kPolls = 300;
    std::vector<std::unique_ptr<RawConnection>> polls;
    for (int i = 0; i < kPolls; ++i) {
        polls.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(polls.back()->post("/v1/pushes", "p" + std::to_string(i), R"({"wait":30})"));
    }
    // While all 300 wait, /health is still answered, and the process has grown by at most two
    // threads.
    EXPECT_EQ(statusOf("127.0.0.1", port, "GET", "/health"), 200);
    EXPECT_LE(threadsOfThisProcess(), threadsBefore + 2);

    // Changes until every poll has had its notice (a poll still on its way
    // in hears of the next one).
    std::vector<bool> answered(kPolls, false);
    int left = kPolls, changes = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    // Each round saves record r with a new integer value, so every round is a change, and then
    // checks every unanswered poll. Poll 0 gets 200 ms while it is unanswered; the others are read
    // without blocking.
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        auto record =
            nlohmann::json{{"type", "T"},
                           {"id", {{"name", "r"}, {"zone", "Z"}, {"owner", CKCurrentUserDefaultName}}},
                           {"fields", nlohmann::json::array({nlohmann::json::array({"k", {{"int", ++changes}}})})}};
        server->handle("u", "writer", "modifyRecords",
                       nlohmann::json{{"policy", 2}, {"save", nlohmann::json::array({record})}});
        for (int i = 0; i < kPolls; ++i) {
            if (answered[i]) continue;
            auto body = polls[i]->reply(std::chrono::milliseconds(i == 0 ? 200 : 0));
            if (!body) continue;
            auto reply = nlohmann::json::parse(*body, nullptr, false);
            // Each answered poll must carry exactly one push.
            EXPECT_TRUE(reply.is_object() && reply["pushes"].size() == 1) << *body;
            answered[i] = true;
            --left;
        }
    }
    EXPECT_EQ(left, 0) << "polls without their notice after " << changes << " changes";

    // A poll whose time is up is answered empty; stopping answers the rest.
    // (Devices that have no notice waiting since their last poll.)
    ASSERT_TRUE(polls[0]->post("/v1/pushes", "new0", R"({"wait":0.2})"));
    EXPECT_EQ(polls[0]->reply(std::chrono::seconds(10)), R"({"pushes":[]})");
    // Of two polls of one device, the newer ends the older at once; the
    // newer then surely waits when the daemon stops.
    ASSERT_TRUE(polls[1]->post("/v1/pushes", "new1", R"({"wait":30})"));
    ASSERT_TRUE(polls[2]->post("/v1/pushes", "new1", R"({"wait":30})"));
    RawConnection* waiting = nullptr;
    // Up to 100 rounds, each giving the two connections a 50 ms check apiece.
    for (int round = 0; round < 100 && !waiting; ++round)
        for (int i : {1, 2})
            if (polls[i]->reply(std::chrono::milliseconds(50)) == R"({"pushes":[]})") waiting = polls[3 - i].get();
    ASSERT_TRUE(waiting) << "neither poll of one device ended the other";
    // Stopping the daemon must answer the poll still waiting with the empty list.
    daemon.stop();
    EXPECT_EQ(waiting->reply(std::chrono::seconds(10)), R"({"pushes":[]})");
}
