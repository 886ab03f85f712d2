#include "Platform/CloudKit/Transport.h"
#include "Platform/Foundation/ThreadSignalStack.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace CloudKit {

using wire::Json;

namespace {

Json networkFailure(const std::string& what) {
    return Json{{"error", wire::encodeError(makeCKError(CKErrorNetworkFailure, what))}};
}

std::mutex notAuthenticatedMutex;
std::function<void(const std::string&, const std::string&)> notAuthenticatedHandler;

void tellNotAuthenticated(const std::string& baseURL, const std::string& token) {
    std::function<void(const std::string&, const std::string&)> handler;
    {
        std::lock_guard lock(notAuthenticatedMutex);
        handler = notAuthenticatedHandler;
    }
    if (handler) handler(baseURL, token);
}

}  // namespace

void setNotAuthenticatedHandler(std::function<void(const std::string& baseURL, const std::string& token)> handler) {
    std::lock_guard lock(notAuthenticatedMutex);
    notAuthenticatedHandler = std::move(handler);
}

// --- no cloud ------------------------------------------------------------------

Json NoCloudTransport::send(const std::string& methodName, Json) {
    if (methodName == "accountStatus") return Json{{"status", static_cast<int>(CKAccountStatus::noAccount)}};
    if (methodName == "longLivedIDs") return Json{{"ids", Json::array()}};
    return Json{{"error", wire::encodeError(makeCKError(CKErrorNotAuthenticated))}};
}

// --- HTTP ----------------------------------------------------------------------

// Who the requests speak for, shared by the requests and the poller.
struct Credentials {
    std::string user, device, token, caFile;
};

struct HTTPTransport::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    PushSink sink;
    CKTransport::ConnectedSink connected;
    bool stopping = false;
    std::atomic<bool> stop{false};
    // The poller's multi handle (guarded by mutex): stopping wakes its wait
    // at once, so it never needs to look every second.
    CURLM* waiting = nullptr;
    Credentials credentials;
};

// Idle curl handles: each keeps its connection open for the next request.
struct HTTPTransport::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;
    ~Pool() {
        for (CURL* c : idle) curl_easy_cleanup(c);
    }
    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* c = idle.back();
                idle.pop_back();
                return c;
            }
        }
        return curl_easy_init();
    }
    void give(CURL* c) {
        std::lock_guard lock(mutex);
        // A burst of parallel requests leaves no more than a few behind.
        if (idle.size() < 4) {
            idle.push_back(c);
            return;
        }
        curl_easy_cleanup(c);
    }
};

namespace {

std::once_flag curlInit;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Runs a request that `shared`'s stop ends early. The easy interface would
// wake every second to ask (its progress callback); this one sleeps in
// curl_multi_poll until the socket, curl's own timers or a wakeup call it.
// The multi handle is the poller's for its whole life: it keeps the
// connection open from one long poll to the next.
CURLcode performStoppable(CURL* curl, HTTPTransport::Shared& shared) {
    CURLM* multi = nullptr;
    {
        std::lock_guard lock(shared.mutex);
        multi = shared.waiting;
    }
    if (!multi) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi, curl);
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    for (;;) {
        if (shared.stop.load()) break;
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        int queued = 0;
        bool done = false;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
                result = message->data.result;
                done = true;
            }
        }
        if (done) break;
        if (running == 0) {
            result = CURLE_RECV_ERROR;
            break;
        }
        // The request's own timeout bounds this wait (curl's timer ends the poll).
        if (curl_multi_poll(multi, nullptr, 0, 60'000, nullptr) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
    }
    curl_multi_remove_handle(multi, curl);
    return result;
}

void initCurl() {
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// POSTs JSON on `curl` (kept open for the next request); the parsed reply, or
// nullopt with `error` set and `status` the HTTP status (0: none).
std::optional<Json> post(CURL* curl, const std::string& url, const Credentials& who, const Json& body,
                         long timeoutSeconds, HTTPTransport::Shared* shared, std::string& error, long& status) {
    status = 0;
    if (!curl) {
        error = "cannot start a request";
        return std::nullopt;
    }
    curl_easy_reset(curl);
    std::string payload = body.dump();
    std::string response;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("X-Vexil-User: " + who.user).c_str());
    headers = curl_slist_append(headers, ("X-Vexil-Device: " + who.device).c_str());
    if (!who.token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + who.token).c_str());
    if (!who.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, who.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    // A connection idle as long as the daemon keeps one (5 s) may be closing
    // as the request goes out, and the request then fails: not reused.
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 3L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = shared ? performStoppable(curl, *shared) : curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        error = curl_easy_strerror(rc);
        return std::nullopt;
    }
    if (status != 200) {
        error = "HTTP status " + std::to_string(status);
        return std::nullopt;
    }
    Json reply = wire::parseBounded(response);
    if (reply.is_discarded() || !reply.is_object()) {
        error = "reply is not a JSON object";
        return std::nullopt;
    }
    return reply;
}

}  // namespace

static void pollPushes(const std::shared_ptr<HTTPTransport::Shared>& shared, const std::string& url);

HTTPTransport::HTTPTransport(std::string baseURL, std::string userId, std::string deviceId)
    : HTTPTransport(std::move(baseURL), std::move(userId), std::move(deviceId), Options{}) {}

HTTPTransport::HTTPTransport(std::string baseURL, std::string userId, std::string deviceId, Options options)
    : baseURL_(std::move(baseURL)),
      userId_(std::move(userId)),
      deviceId_(std::move(deviceId)),
      shared_(std::make_shared<Shared>()),
      pool_(std::make_shared<Pool>()) {
    initCurl();
    while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
    if (options.caFile.empty())
        if (const char* ca = std::getenv(kCloudCAVariable); ca && *ca) options.caFile = ca;
    shared_->credentials = Credentials{userId_, deviceId_, std::move(options.token), std::move(options.caFile)};
}

HTTPTransport::~HTTPTransport() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        shared_->sink = nullptr;
        shared_->stop = true;
        if (shared_->waiting) curl_multi_wakeup(shared_->waiting);
    }
    shared_->wake.notify_all();
    if (!poller_.joinable()) return;
    // The last owner may let go from inside a push the poller delivers; the
    // poller then ends on its own (it holds only what it shares).
    if (poller_.get_id() == std::this_thread::get_id()) {
        poller_.detach();
    } else {
        poller_.join();
    }
}

Json HTTPTransport::send(const std::string& methodName, Json body) {
    std::string error;
    long status = 0;
    CURL* curl = pool_->take();
    auto reply = post(curl, baseURL_ + "/v1/" + methodName, shared_->credentials, body, 60, nullptr, error, status);
    if (curl) pool_->give(curl);
    if (status == 401) {
        tellNotAuthenticated(baseURL_, shared_->credentials.token);
        return Json{{"error", wire::encodeError(makeCKError(
                                  CKErrorNotAuthenticated,
                                  "the cloud server at " + baseURL_ + " does not know this device: pair it again"))}};
    }
    if (!reply) return networkFailure("cloud daemon at " + baseURL_ + ": " + error);
    return *reply;
}

void HTTPTransport::setConnectedSink(ConnectedSink sink) {
    std::lock_guard lock(shared_->mutex);
    shared_->connected = std::move(sink);
}

void HTTPTransport::setPushSink(PushSink sink) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->sink = std::move(sink);
    }
    if (!poller_.joinable()) {
        poller_ = std::thread([shared = shared_, url = baseURL_ + "/v1/pushes"] {
            Foundation::ThreadSignalStack signalStack;
            pollPushes(shared, url);
        });
    }
}

static void pollPushes(const std::shared_ptr<HTTPTransport::Shared>& shared, const std::string& url) {
    bool lost = false;
    // The poller's own connection, open from one poll to the next (kept in
    // the multi handle's cache; the multi goes first, as curl asks).
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), curl_multi_cleanup);
    {
        std::lock_guard lock(shared->mutex);
        shared->waiting = multi.get();
    }
    struct Unpublish {
        HTTPTransport::Shared& shared;
        ~Unpublish() {
            std::lock_guard lock(shared.mutex);
            shared.waiting = nullptr;
        }
    } unpublish{*shared};
    for (;;) {
        {
            std::lock_guard lock(shared->mutex);
            if (shared->stopping) return;
        }
        std::string error;
        long status = 0;
        auto reply = post(curl.get(), url, shared->credentials, Json{{"wait", 20}}, 40, shared.get(), error, status);
        if (reply && reply->contains("pushes") && (*reply)["pushes"].is_array()) {
            if (lost) {
                lost = false;
                CKTransport::ConnectedSink connected;
                {
                    std::lock_guard lock(shared->mutex);
                    connected = shared->connected;
                }
                if (connected) connected();
            }
            for (const auto& p : (*reply)["pushes"]) {
                Dictionary userInfo;
                try {
                    Value v = wire::decodeValue(p);
                    if (const auto* d = v.dictionaryOrNull()) userInfo = *d;
                } catch (const std::exception&) {
                    continue;
                }
                CKTransport::PushSink sink;
                {
                    std::lock_guard lock(shared->mutex);
                    sink = shared->sink;
                }
                if (sink) sink(userInfo);
            }
            continue;
        }
        // The daemon is away: try again shortly, unless stopping. A device it
        // does not know (revoked, or a lost account store) asks less often.
        lost = true;
        if (status == 401)
            tellNotAuthenticated(url.substr(0, url.size() - std::string("/v1/pushes").size()),
                                 shared->credentials.token);
        std::unique_lock lock(shared->mutex);
        shared->wake.wait_for(lock, std::chrono::seconds(status == 401 ? 30 : 1), [&] { return shared->stopping; });
    }
}

}  // namespace CloudKit
