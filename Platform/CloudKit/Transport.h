#pragma once
// How a client reaches the server: over HTTP to the daemon, or, in tests and
// tools, in process (CloudServer/InProcessTransport.h).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/CloudKit/Types.h"
#include "Platform/CloudKit/Wire.h"

namespace CloudKit {

class CKTransport {
public:
    using PushSink = std::function<void(const Dictionary& userInfo)>;
    virtual ~CKTransport() = default;
    // One request and its reply (see CloudServer::handle). A server that
    // cannot be reached answers {"error": 4 network failure}. The body is the
    // transport's: the server in process may keep it.
    virtual wire::Json send(const std::string& methodName, wire::Json body) = 0;
    // Delivers this device's pushes to `sink` (on a transport thread); an empty
    // sink stops delivery.
    virtual void setPushSink(PushSink sink) = 0;
    // Told (on a transport thread) when the push channel reaches the server
    // again after losing it; pushes sent meanwhile may be lost.
    using ConnectedSink = std::function<void()>;
    virtual void setConnectedSink(ConnectedSink) {}
    virtual const std::string& deviceId() const = 0;
    // False when no cloud is configured for this process: nothing it asks can
    // ever change its answer, so nobody needs to ask again later.
    virtual bool reachesCloud() const { return true; }
};

// Requests are POST <base>/v1/<method> with the header "Authorization:
// Bearer <token>" (and, for an open test daemon, "X-Vexil-User" and
// "X-Vexil-Device") and a JSON body; pushes come from a long poll of
// POST <base>/v1/pushes on a thread of the transport. A 401 answers 9 (not
// authenticated). Connections are kept and reused: the poller has its own,
// requests take one from a small pool, so they run side by side.
// HTTPS certificates are verified, against the system's authorities or the
// file of `caFile` (default: $VEXIL_CLOUD_CA).
class HTTPTransport : public CKTransport {
public:
    struct Options {
        std::string token;
        std::string caFile;
    };
    HTTPTransport(std::string baseURL, std::string userId, std::string deviceId);
    HTTPTransport(std::string baseURL, std::string userId, std::string deviceId, Options options);
    ~HTTPTransport() override;
    wire::Json send(const std::string& methodName, wire::Json body) override;
    void setPushSink(PushSink sink) override;
    void setConnectedSink(ConnectedSink sink) override;
    const std::string& deviceId() const override { return deviceId_; }

    struct Shared;

private:
    std::string baseURL_, userId_, deviceId_;
    std::shared_ptr<Shared> shared_;
    struct Pool;
    std::shared_ptr<Pool> pool_;
    std::thread poller_;
};

// Told whenever a cloud server answers 401 (it does not know this device: no
// token, or a revoked one), with the server's base URL and the token that was
// sent (a transport left from before a new pairing sends the old one), on the
// thread that heard it. One handler for the process; none: nobody is told.
void setNotAuthenticatedHandler(std::function<void(const std::string& baseURL, const std::string& token)> handler);

// Environment variables the default container reads.
inline constexpr const char* kCloudURLVariable = "VEXIL_CLOUD_URL";
inline constexpr const char* kCloudUserVariable = "VEXIL_CLOUD_USER";
inline constexpr const char* kCloudDeviceVariable = "VEXIL_CLOUD_DEVICE";
inline constexpr const char* kCloudTokenVariable = "VEXIL_CLOUD_TOKEN";
inline constexpr const char* kCloudCAVariable = "VEXIL_CLOUD_CA";

// The transport of a machine with no cloud configured: no account, and every
// database request fails with 9 (not authenticated).
class NoCloudTransport : public CKTransport {
public:
    wire::Json send(const std::string& methodName, wire::Json body) override;
    void setPushSink(PushSink) override {}
    const std::string& deviceId() const override { return deviceId_; }
    bool reachesCloud() const override { return false; }

private:
    std::string deviceId_ = "local";
};

}  // namespace CloudKit
