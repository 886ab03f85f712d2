#pragma once
// The loopback HTTP face of a CloudServer, so that application processes can
// share one cloud database (tools/cloud-daemon runs it).
//
//   POST /v1/<method>   a request of the wire protocol; header
//                       "Authorization: Bearer <token>"; JSON body; JSON reply
//   POST /v1/pushes     {"wait": seconds} long poll; {"pushes": [userInfo...]}
//   POST /v1/pair       {"code", "device"}: {"user", "device", "token"}, or
//                       403 for a code unknown, spent or expired, or 429
//                       with Retry-After beyond the tries of the caller's
//                       address (PairingLimiter)
//   GET  /health        "ok"
//
// With an account store the user and device come from the token alone: a
// request without a known token is answered 401 and the headers
// "X-Vexil-User" and "X-Vexil-Device" are ignored. Without one (tests and the
// sync soak, never the shipped daemon) the daemon is open and takes the user
// and device from those headers.
//
// With accounts the server sees a device as "<user>/<device>", so device ids
// are per user; open, as the header names it (the tests address it so).
//
// A body larger than kMaxRequestBytes is answered 413, one nested deeper
// than wire::kMaxJsonDepth 400 (checked before it is parsed).
//
// The fault hooks of the tests (tests/CloudServer/FaultHooks.h) are
// added with addEndpoint under /admin/; the shipped daemon has none. The
// /admin endpoints have no authentication, so they answer only requests from
// a loopback address (403 otherwise), whatever address the daemon is bound
// to. The listening socket never shares its port (no SO_REUSEPORT), so a
// second daemon on a port in use fails to bind instead of splitting the
// requests between two databases.
//
// Connections are served by libmicrohttpd on one event thread (epoll). A
// request that needs the server is suspended and handed to a few worker
// threads; a push long poll then waits in the server (waitForPushes) with no
// thread at all, and one timer thread ends the polls whose time is up. An
// idle poll costs its connection's memory, not a thread.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "CloudServer/Accounts.h"
#include "CloudServer/DaemonLog.h"
#include "CloudServer/Server.h"

namespace CloudKit {

inline constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;
// Threads for the requests that do work (storage, accounts); a waiting push
// poll holds none, only its connection.
inline constexpr std::size_t kWorkerThreads = 4;
// Seconds a kept connection may idle, or stall mid-request, before it closes.
inline constexpr unsigned kIdleConnectionSeconds = 5;
// Open connections at most (each is a descriptor: the daemon raises its limit).
inline constexpr unsigned kMaxConnections = 20000;

// The tries of pairing codes per client address (an IPv6 address counts per
// /64, as one host commonly holds the whole prefix): a burst, then one per
// 60 / perMinute seconds of Foundation::clock(). Guessing a code of ten
// letters and digits then takes ages. Behind a reverse proxy every caller is
// the proxy's address: the limit is then the daemon's as a whole.
class PairingLimiter {
public:
    // perMinute 0: no limit.
    PairingLimiter(double burst, double perMinute);
    // 0 when the try may go ahead (it is counted); else the seconds until
    // the address may try again.
    double admit(const std::string& address);

private:
    struct Bucket {
        double allowance = 0;
        double last = 0;
    };
    std::string keyOf(const std::string& address) const;
    double burst_, perSecond_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

class CloudDaemon {
public:
    struct Options {
        std::shared_ptr<AccountStore> accounts;  // none: open, for tests only
        std::string certificateFile, keyFile;    // both: HTTPS
    };
    // Open: every caller is whom its headers say (tests only).
    explicit CloudDaemon(std::shared_ptr<CloudServer> server);
    // Throws std::runtime_error when the certificate or key cannot be used.
    CloudDaemon(std::shared_ptr<CloudServer> server, Options options);
    ~CloudDaemon();
    CloudDaemon(const CloudDaemon&) = delete;
    CloudDaemon& operator=(const CloudDaemon&) = delete;

    // Binds the address; port 0 picks a free port. The bound port, or -1 with
    // the cause in bindError() ("Address already in use", a host that does
    // not resolve, ...).
    int bind(const std::string& host, int port);
    const std::string& bindError() const;
    // Serves until stop() (blocks).
    void run();
    // Serves on a thread of its own.
    void start();
    void stop();
    std::string url() const;

    // An extra endpoint, added before the daemon starts: GET or POST `path`,
    // answered with a status and JSON (an exception: 400 with its message).
    using Endpoint = std::function<std::pair<int, wire::Json>(const wire::Json& body)>;
    void addEndpoint(const std::string& method, const std::string& path, Endpoint endpoint);
    // Where refusals, database failures and pairings are told (none by
    // default); set before the daemon starts.
    void setLog(std::shared_ptr<DaemonLog> log);
    // Tries of pairing codes per client address (default 10 in a burst,
    // then 10 a minute; 0 a minute: no limit); set before the daemon starts.
    void setPairingLimit(double burst, double perMinute);
    CloudServer& server() { return *server_; }

    // 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses, as text.
    static bool isLoopbackAddress(const std::string& address);

private:
    struct Impl;
    std::shared_ptr<CloudServer> server_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace CloudKit
