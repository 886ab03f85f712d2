#include "CloudServer/Daemon.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/ThreadSignalStack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace CloudKit {

using wire::Json;

namespace {

using Clock = std::chrono::steady_clock;

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    bool askForBearer = false;  // 401: "WWW-Authenticate: Bearer"
    long retryAfter = 0;        // seconds, for a 429
};

Reply jsonReply(const Json& json, int status = 200) { return Reply{status, json.dump(), "application/json", false}; }

Reply message(int status, const std::string& text) { return jsonReply(Json{{"message", text}}, status); }

// One request from its headers to its reply. A request that needs the
// server (storage, accounts, a long poll) is suspended while a worker or the
// push wait answers it, so the connection thread never waits.
// Answers handed to suspended connections and not yet written: stopping
// waits for them, so no one is left with a closed connection instead.
struct Unsent {
    std::mutex mutex;
    std::condition_variable written;
    int count = 0;
    void add(int n) {
        std::lock_guard lock(mutex);
        count += n;
        if (count == 0) written.notify_all();
    }
    void waitUntilWritten(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        written.wait_for(lock, bound, [&] { return count == 0; });
    }
};

struct Exchange {
    MHD_Connection* connection = nullptr;
    Unsent* unsent = nullptr;
    std::string method, path, remote;
    std::string authorization, headerUser, headerDevice;
    std::string body;
    bool tooLarge = false;
    std::mutex mutex;
    std::optional<Reply> reply;  // set while suspended; sent once resumed
    bool counted = false;        // in `unsent` until the exchange completes
};

// The body, null when it is not JSON, or discarded when it nests deeper
// than any request may (checked before parsing).
Json parseBody(const std::string& text) {
    if (text.empty()) return Json::object();
    if (!wire::jsonDepthWithin(text)) return Json(Json::value_t::discarded);
    Json body = Json::parse(text, nullptr, false);
    return body.is_discarded() ? Json() : body;
}

std::string header(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? value : "";
}

std::string remoteAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return {};
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text));
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text));
    return text;
}

MHD_Result send(MHD_Connection* connection, const Reply& reply) {
    MHD_Response* response =
        MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", reply.contentType.c_str());
    if (reply.askForBearer) MHD_add_response_header(response, "WWW-Authenticate", "Bearer");
    if (reply.retryAfter > 0)
        MHD_add_response_header(response, "Retry-After", std::to_string(reply.retryAfter).c_str());
    MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
}

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return static_cast<bool>(in) || in.eof();
}

// A few threads for the requests that do real work; none is tied to a
// connection.
class Workers {
public:
    explicit Workers(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                Foundation::ThreadSignalStack signalStack;
                run();
            });
    }
    ~Workers() { stop(); }
    // False once stopping: the caller answers the request itself.
    bool post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }
    // Runs what is queued, then ends the threads.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The ends of the long polls' waits: one thread for all of them.
class PollTimers {
public:
    explicit PollTimers(CloudServer& server) : server_(server) {
        thread_ = std::thread([this] {
            Foundation::ThreadSignalStack signalStack;
            run();
        });
    }
    ~PollTimers() { stop(); }
    void add(Clock::time_point due, std::uint64_t ticket) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            waits_[ticket] = due_.emplace(due, ticket);
        }
        wake_.notify_one();
    }
    // The wait ended on its own: its timer goes. (A timer left for a wait
    // that has ended only ends nothing when it is due.)
    void cancel(std::uint64_t ticket) {
        std::lock_guard lock(mutex_);
        if (auto w = waits_.find(ticket); w != waits_.end()) {
            due_.erase(w->second);
            waits_.erase(w);
        }
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (due_.empty()) {
                wake_.wait(lock);
                continue;
            }
            // A copy: a cancel while waiting may erase the first entry.
            const Clock::time_point first = due_.begin()->first;
            if (wake_.wait_until(lock, first) != std::cv_status::timeout && !stopping_) continue;
            std::vector<std::uint64_t> tickets;
            const auto now = Clock::now();
            while (!due_.empty() && due_.begin()->first <= now) {
                tickets.push_back(due_.begin()->second);
                waits_.erase(due_.begin()->second);
                due_.erase(due_.begin());
            }
            lock.unlock();
            for (auto ticket : tickets) server_.endPushWait(ticket);
            lock.lock();
        }
    }
    CloudServer& server_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::uint64_t> due_;
    std::unordered_map<std::uint64_t, std::multimap<Clock::time_point, std::uint64_t>::iterator> waits_;
    bool stopping_ = false;
    std::thread thread_;
};

// Binds a listening socket the way the daemon serves: no SO_REUSEPORT, so a
// second daemon on a port in use fails instead of splitting the requests
// between two databases; SO_REUSEADDR only allows a restart over TIME_WAIT.
int listenOn(const std::string& host, int port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = "cannot resolve \"" + host + "\": " + gai_strerror(rc);
        return -1;
    }
    error = "unknown error";
    int bound = -1;
    for (addrinfo* ai = found; ai && bound < 0; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            error = std::system_category().message(errno);
            continue;
        }
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            bound = fd;
        } else {
            error = std::system_category().message(errno);
            ::close(fd);
        }
    }
    freeaddrinfo(found);
    return bound;
}

int boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return -1;
}

}  // namespace

struct CloudDaemon::Impl {
    std::shared_ptr<CloudServer> server;
    std::shared_ptr<AccountStore> accounts;
    std::shared_ptr<DaemonLog> log;
    std::unique_ptr<PairingLimiter> pairing;
    bool tls = false;
    std::string certificate, key;  // PEM text
    std::string host;
    int port = -1;
    int listenFd = -1;
    std::string bindError;
    std::map<std::pair<std::string, std::string>, Endpoint> endpoints;  // (method, path)
    MHD_Daemon* http = nullptr;
    std::unique_ptr<Workers> workers;
    std::unique_ptr<PollTimers> timers;
    std::atomic<bool> stopping{false};
    Unsent unsent;
    std::mutex runMutex;
    std::condition_variable stopped;
    bool ended = false;
    // Users with a request on a worker, and their requests waiting behind
    // it: a user's requests run one after another on the worker that has the
    // user, so requests of one user never hold every worker while those of
    // others wait.
    std::mutex usersMutex;
    std::map<std::string, std::deque<std::function<void()>>> busyUsers;

    ~Impl() {
        if (listenFd >= 0) ::close(listenFd);
    }

    static MHD_Result access(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                             const char* upload, std::size_t* uploadSize, void** context) {
        return static_cast<Impl*>(cls)->serve(connection, url, method, upload, uploadSize, context);
    }

    static void completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
        auto* ex = static_cast<Exchange*>(*context);
        *context = nullptr;
        if (!ex) return;
        // The reply may have been written on another thread.
        bool counted = false;
        {
            std::lock_guard lock(ex->mutex);
            counted = ex->counted;
        }
        if (counted) ex->unsent->add(-1);
        delete ex;
    }

    MHD_Result serve(MHD_Connection* connection, const char* url, const char* method, const char* upload,
                     std::size_t* uploadSize, void** context) {
        // The library's own thread gets the alternate stack every thread of
        // ours has, for the crash reporter.
        thread_local Foundation::ThreadSignalStack signalStack;
        auto* ex = static_cast<Exchange*>(*context);
        if (!ex) {
            ex = new Exchange;
            *context = ex;
            ex->connection = connection;
            ex->unsent = &unsent;
            ex->method = method;
            ex->path = url;
            ex->remote = remoteAddress(connection);
            ex->authorization = header(connection, "Authorization");
            ex->headerUser = header(connection, "X-Vexil-User");
            ex->headerDevice = header(connection, "X-Vexil-Device");
            // The /admin endpoints have no authentication: this machine only.
            if (ex->path.rfind("/admin/", 0) == 0 && !isLoopbackAddress(ex->remote)) {
                note(DaemonLog::Class::forbidden, *ex, "/admin asked from an address other than loopback");
                return send(connection, message(403, "the /admin endpoints answer only on loopback"));
            }
            // A request holds at most 400 records: 4 MiB is room enough.
            const std::string length = header(connection, "Content-Length");
            if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > kMaxRequestBytes) {
                note(DaemonLog::Class::tooLarge, *ex, "a body of " + length + " bytes");
                return send(connection, message(413, "the request is larger than the daemon takes"));
            }
            return MHD_YES;
        }
        if (*uploadSize) {
            if (!ex->tooLarge && ex->body.size() + *uploadSize <= kMaxRequestBytes) {
                ex->body.append(upload, *uploadSize);
            } else {
                ex->tooLarge = true;
                ex->body.clear();
            }
            *uploadSize = 0;
            return MHD_YES;
        }
        {
            std::lock_guard lock(ex->mutex);
            if (ex->reply) return send(connection, *ex->reply);
        }
        if (ex->tooLarge) {
            note(DaemonLog::Class::tooLarge, *ex, "a body over " + std::to_string(kMaxRequestBytes) + " bytes");
            return send(connection, message(413, "the request is larger than the daemon takes"));
        }
        if (ex->method == "GET" && ex->path == "/health") return send(connection, Reply{200, "ok", "text/plain"});
        std::function<void(Exchange*)> work = route(*ex);
        if (!work) return send(connection, message(404, "no such endpoint"));
        if (stopping) return send(connection, message(503, "the daemon is stopping"));
        MHD_suspend_connection(connection);
        if (!workers->post([ex, work = std::move(work)] { work(ex); }))
            finish(ex, message(503, "the daemon is stopping"));
        return MHD_YES;
    }

    // Answers a suspended request (from any thread).
    static void finish(Exchange* ex, Reply reply) {
        MHD_Connection* connection = ex->connection;
        {
            std::lock_guard lock(ex->mutex);
            ex->reply = std::move(reply);
            if (!ex->counted) {
                ex->counted = true;
                ex->unsent->add(1);
            }
        }
        MHD_resume_connection(connection);
    }

    // The work of a request, run on a worker; none for an unknown one.
    std::function<void(Exchange*)> route(const Exchange& ex) {
        if (auto e = endpoints.find({ex.method, ex.path}); e != endpoints.end()) {
            const Endpoint* endpoint = &e->second;
            return [endpoint](Exchange* x) {
                Json body = parseBody(x->body);
                if (body.is_discarded()) return finish(x, message(400, "the body is nested too deeply"));
                try {
                    auto [status, json] = (*endpoint)(body.is_object() ? body : Json::object());
                    finish(x, jsonReply(json, status));
                } catch (const std::exception& error) {
                    finish(x, message(400, error.what()));
                }
            };
        }
        if (ex.method != "POST" || ex.path.rfind("/v1/", 0) != 0) return nullptr;
        const std::string name = ex.path.substr(4);
        if (name.empty() || !std::all_of(name.begin(), name.end(),
                                         [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }))
            return nullptr;
        if (name == "pair") return [this](Exchange* x) { pair(x); };
        if (name == "pushes") return [this](Exchange* x) { poll(x); };
        return [this, name](Exchange* x) { request(x, name); };
    }

    // The caller's user and device as the server knows them, or none with
    // the reply already sent.
    std::optional<std::pair<std::string, std::string>> identify(Exchange* ex) {
        if (!accounts) {
            if (ex->headerUser.empty() || ex->headerDevice.empty()) {
                finish(ex, message(400, "X-Vexil-User and X-Vexil-Device are required"));
                return std::nullopt;
            }
            return std::pair{ex->headerUser, ex->headerDevice};
        }
        const std::string scheme = "Bearer ";
        std::optional<AccountStore::Device> device;
        try {
            if (ex->authorization.rfind(scheme, 0) == 0)
                device = accounts->authenticate(ex->authorization.substr(scheme.size()));
        } catch (const std::exception& e) {
            note(DaemonLog::Class::database, *ex, std::string("the accounts cannot be read: ") + e.what());
            finish(ex, message(503, e.what()));
            return std::nullopt;
        }
        if (!device) {
            note(DaemonLog::Class::unauthorized, *ex,
                 ex->authorization.empty() ? "no device token" : "a device token unknown or revoked");
            Reply reply = message(401, "a paired device's token is required");
            reply.askForBearer = true;
            finish(ex, std::move(reply));
            return std::nullopt;
        }
        return std::pair{device->user, device->user + "/" + device->device};
    }

    void pair(Exchange* ex) {
        if (!accounts) return finish(ex, message(404, "this daemon has no accounts"));
        // Before the body is read: a guess beyond the limit learns nothing.
        if (const double wait = pairing->admit(ex->remote); wait > 0) {
            const long seconds = static_cast<long>(std::ceil(wait));
            note(DaemonLog::Class::rateLimited, *ex,
                 "pairing tries beyond the limit of the address (the next in " + std::to_string(seconds) + " s)");
            Reply reply = message(
                429, "too many pairing tries from this address: try again in " + std::to_string(seconds) + " s");
            reply.retryAfter = seconds;
            return finish(ex, std::move(reply));
        }
        Json body = parseBody(ex->body);
        if (!body.is_object() || !body.contains("code") || !body["code"].is_string() || !body.contains("device") ||
            !body["device"].is_string())
            return finish(ex, message(400, "a pairing needs \"code\" and \"device\""));
        try {
            auto paired = accounts->pair(body["code"].get<std::string>(), body["device"].get<std::string>());
            if (!paired) {
                note(DaemonLog::Class::forbidden, *ex, "a pairing code unknown, used or expired");
                return finish(ex, message(403, "the pairing code is unknown, used or expired"));
            }
            if (log) log->info("paired device " + paired->device + " of user " + paired->user + " from " + ex->remote);
            finish(ex, jsonReply(Json{{"user", paired->user}, {"device", paired->device}, {"token", paired->token}}));
        } catch (const std::exception& e) {
            note(DaemonLog::Class::database, *ex, std::string("the accounts cannot be written: ") + e.what());
            finish(ex, message(503, e.what()));
        }
    }

    // An event of the log about a request, with where it came from.
    void note(DaemonLog::Class kind, const Exchange& ex, const std::string& text) {
        if (log) log->event(kind, ex.remote + " " + ex.method + " " + ex.path + ": " + text);
    }

    static bool overQuota(const Json& error) {
        try {
            for (const auto& [id, item] : partialErrors(wire::decodeError(error)))
                if (item.code == CKErrorQuotaExceeded) return true;
        } catch (const std::exception&) {}
        return false;
    }

    // What the server's reply refused, for the log.
    void noteReply(const Exchange& ex, const std::string& who, const Json& reply) {
        if (!log || !reply.is_object()) return;
        const auto* error = reply.contains("error") && reply["error"].is_object() ? &reply["error"] : nullptr;
        const long code = error ? error->value("code", 0L) : 0;
        if (log->verbose())
            log->detail(ex.remote + " " + who + " " + ex.path + ": " + (code ? "error " + std::to_string(code) : "ok"));
        if (!error) return;
        const std::string text = who + " " + ex.path.substr(4) + ": " + error->value("description", std::string());
        if (code == CKErrorRequestRateLimited) {
            log->event(DaemonLog::Class::rateLimited, text);
        } else if (code == CKErrorServiceUnavailable) {
            log->event(DaemonLog::Class::database, text);
        } else if (code == CKErrorQuotaExceeded || (code == CKErrorPartialFailure && overQuota(*error))) {
            log->event(DaemonLog::Class::quota, text);
        }
    }

    // The long poll: the connection stays suspended, holding no thread,
    // until the server hands the device its pushes, a newer poll of the
    // device ends this one, or its time is up.
    void poll(Exchange* ex) {
        auto who = identify(ex);
        if (!who) return;
        Json body = parseBody(ex->body);
        double wait =
            body.is_object() && body.contains("wait") && body["wait"].is_number() ? body["wait"].get<double>() : 20;
        wait = std::clamp(wait, 0.0, 30.0);
        PollTimers* pollTimers = timers.get();
        struct Wait {
            std::atomic<std::uint64_t> ticket{0};
            std::atomic<bool> ended{false};
        };
        // `ex` may be answered and gone before waitForPushes returns.
        auto state = std::make_shared<Wait>();
        const auto due =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
        std::uint64_t ticket =
            server->waitForPushes(who->first, who->second, [ex, pollTimers, state](std::vector<Dictionary> pushes) {
                state->ended = true;
                if (std::uint64_t t = state->ticket.load()) pollTimers->cancel(t);
                Json list = Json::array();
                for (const auto& p : pushes) list.push_back(wire::encodeValue(Value(p)));
                finish(ex, jsonReply(Json{{"pushes", std::move(list)}}));
            });
        state->ticket = ticket;
        if (!state->ended) pollTimers->add(due, ticket);
    }

    void request(Exchange* ex, const std::string& name) {
        auto who = identify(ex);
        if (!who) return;
        Json body = parseBody(ex->body);
        if (body.is_discarded()) return finish(ex, message(400, "the body is nested too deeply"));
        if (!body.is_object())
            return finish(ex, jsonReply(Json{{"error", wire::encodeError(makeCKError(CKErrorInvalidArguments,
                                                                                     "body is not a JSON object"))}}));
        serially(who->first, [this, ex, user = who->first, device = who->second, name,
                              body = std::make_shared<Json>(std::move(body))] {
            // A job that threw would leave the user's queue busy for good:
            // every later request of the user would wait unanswered.
            try {
                Json reply = server->handle(user, device, name, std::move(*body));
                noteReply(*ex, device, reply);
                finish(ex, jsonReply(reply));
            } catch (const std::exception&) {
                finish(ex, message(500, "the request failed"));
            }
        });
    }

    // Runs `job` now, or after the user's request that runs already (on
    // that one's worker).
    void serially(const std::string& user, std::function<void()> job) {
        {
            std::lock_guard lock(usersMutex);
            auto [queue, idle] = busyUsers.try_emplace(user);
            if (!idle) {
                queue->second.push_back(std::move(job));
                return;
            }
        }
        for (;;) {
            job();
            std::lock_guard lock(usersMutex);
            auto queue = busyUsers.find(user);
            if (queue->second.empty()) {
                busyUsers.erase(queue);
                return;
            }
            job = std::move(queue->second.front());
            queue->second.pop_front();
        }
    }
};

PairingLimiter::PairingLimiter(double burst, double perMinute)
    : burst_(std::max(1.0, burst)), perSecond_(std::max(perMinute, 0.0) / 60) {}

std::string PairingLimiter::keyOf(const std::string& address) const {
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1 || IN6_IS_ADDR_V4MAPPED(&v6)) return address;
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &v6, text, sizeof(text));
    return text;
}

double PairingLimiter::admit(const std::string& address) {
    // Addresses tracked at most: beyond, a new one waits (a guesser with
    // countless addresses must not grow the daemon without bound).
    constexpr std::size_t kMostAddresses = 100000;
    if (perSecond_ <= 0) return 0;
    const double now = Foundation::clock().uptime();
    const std::string key = keyOf(address);
    std::lock_guard lock(mutex_);
    auto refilled = [&](const Bucket& b) { return std::min(burst_, b.allowance + (now - b.last) * perSecond_); };
    auto found = buckets_.find(key);
    if (found == buckets_.end()) {
        if (buckets_.size() >= kMostAddresses / 2) {
            // Forget the addresses that are back to a full burst.
            for (auto b = buckets_.begin(); b != buckets_.end();)
                b = refilled(b->second) >= burst_ ? buckets_.erase(b) : std::next(b);
        }
        if (buckets_.size() >= kMostAddresses) return 1 / perSecond_;
        found = buckets_.emplace(key, Bucket{burst_, now}).first;
    }
    Bucket& b = found->second;
    b.allowance = refilled(b);
    b.last = now;
    if (b.allowance >= 1) {
        b.allowance -= 1;
        return 0;
    }
    return std::max((1 - b.allowance) / perSecond_, 1e-3);
}

bool CloudDaemon::isLoopbackAddress(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

CloudDaemon::CloudDaemon(std::shared_ptr<CloudServer> server) : CloudDaemon(std::move(server), Options{}) {}

CloudDaemon::CloudDaemon(std::shared_ptr<CloudServer> server, Options options)
    : server_(std::move(server)), impl_(std::make_unique<Impl>()) {
    impl_->server = server_;
    impl_->accounts = options.accounts;
    impl_->pairing = std::make_unique<PairingLimiter>(10, 10);
    if (!options.certificateFile.empty() || !options.keyFile.empty()) {
        const std::string unusable =
            "cannot use the certificate " + options.certificateFile + " with the key " + options.keyFile;
        if (!readFile(options.certificateFile, impl_->certificate) || !readFile(options.keyFile, impl_->key))
            throw std::runtime_error(unusable + ": " + std::strerror(errno));
        // The library takes the pair only when it starts: a daemon without a
        // socket tries it now (GnuTLS: the key must match the certificate).
        MHD_Daemon* trial = MHD_start_daemon(MHD_USE_TLS | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr, &Impl::access,
                                             impl_.get(), MHD_OPTION_HTTPS_MEM_KEY, impl_->key.c_str(),
                                             MHD_OPTION_HTTPS_MEM_CERT, impl_->certificate.c_str(), MHD_OPTION_END);
        if (!trial) throw std::runtime_error(unusable);
        MHD_stop_daemon(trial);
        impl_->tls = true;
    }
}

void CloudDaemon::setLog(std::shared_ptr<DaemonLog> log) {
    impl_->log = log;
    if (log)
        server_->setFailureLog(
            [log](const std::string& reason) { log->event(DaemonLog::Class::database, "the database: " + reason); });
}

void CloudDaemon::setPairingLimit(double burst, double perMinute) {
    impl_->pairing = std::make_unique<PairingLimiter>(burst, perMinute);
}

void CloudDaemon::addEndpoint(const std::string& method, const std::string& path, Endpoint endpoint) {
    impl_->endpoints[{method, path}] = std::move(endpoint);
}

CloudDaemon::~CloudDaemon() { stop(); }

int CloudDaemon::bind(const std::string& host, int port) {
    impl_->host = host;
    impl_->bindError.clear();
    if (impl_->listenFd >= 0) ::close(impl_->listenFd);
    impl_->listenFd = listenOn(host, port, impl_->bindError);
    impl_->port = impl_->listenFd >= 0 ? boundPort(impl_->listenFd) : -1;
    if (impl_->listenFd >= 0) impl_->bindError.clear();
    return impl_->port;
}

const std::string& CloudDaemon::bindError() const { return impl_->bindError; }

void CloudDaemon::run() {
    start();
    std::unique_lock lock(impl_->runMutex);
    impl_->stopped.wait(lock, [&] { return impl_->ended || !impl_->http; });
}

void CloudDaemon::start() {
    if (impl_->port < 0 || impl_->http) return;
    impl_->workers = std::make_unique<Workers>(kWorkerThreads);
    impl_->timers = std::make_unique<PollTimers>(*server_);
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_LISTEN_SOCKET, impl_->listenFd, nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::completed), nullptr},
        // An idle kept connection (and one that stalls mid-request) closes
        // after this many seconds; a suspended long poll never times out.
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(kIdleConnectionSeconds), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(kMaxConnections), nullptr},
        // Headers and the read buffer of one connection (bodies are gathered
        // apart): half the library's default, as most connections only wait.
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(16 * 1024), nullptr},
    };
    if (impl_->tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(impl_->key.c_str())});
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(impl_->certificate.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    const unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (impl_->tls ? MHD_USE_TLS : 0);
    impl_->http = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::access, impl_.get(), MHD_OPTION_ARRAY,
                                   options.data(), MHD_OPTION_END);
    if (!impl_->http) {
        impl_->timers.reset();
        impl_->workers.reset();
        throw std::runtime_error("cannot serve on " + url() + ": the HTTP server did not start");
    }
    impl_->listenFd = -1;  // the server's now; quiescing hands it back
}

void CloudDaemon::stop() {
    if (!impl_->http) return;
    // New connections wait in no queue of ours; each suspended request is
    // answered (pushes end empty, queued work runs) before the server goes,
    // so none is left suspended.
    impl_->stopping = true;
    const int listening = MHD_quiesce_daemon(impl_->http);
    server_->stopWaiting();
    impl_->workers->stop();
    impl_->timers->stop();
    // The library's thread writes those answers; a client that reads
    // nothing is not waited for long.
    impl_->unsent.waitUntilWritten(std::chrono::seconds(2));
    MHD_stop_daemon(impl_->http);
    impl_->http = nullptr;
    if (listening >= 0) ::close(listening);
    impl_->workers.reset();
    impl_->timers.reset();
    {
        std::lock_guard lock(impl_->runMutex);
        impl_->ended = true;
    }
    impl_->stopped.notify_all();
}

std::string CloudDaemon::url() const {
    // An IPv6 literal needs brackets in a URL.
    bool v6 = impl_->host.find(':') != std::string::npos;
    return (impl_->tls ? "https://" : "http://") + (v6 ? "[" + impl_->host + "]" : impl_->host) + ":" +
           std::to_string(impl_->port);
}

}  // namespace CloudKit
