/*
 * Serves a CloudServer over HTTP, or HTTPS when a certificate or key is given, through an httplib
 * server kept in Impl. The constructor registers every route. Each /v1 request except pairing
 * first identifies its caller, either from headers when there is no AccountStore or from a paired
 * device's bearer token. It then either long-polls for pushes or hands the method named in the
 * path to the server. The caller must call bind before run or start, and stop both releases
 * waiting long polls and joins the listening thread.
 */
#include "Platform/CloudKit/Daemon.h"
#include "Platform/Foundation/ThreadSignalStack.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace CloudKit {

using wire::Json;

// Holds the plain or SSL server, the host and the port that bind chose (-1 before a successful
// bind or after a failed one), the cause of a failed bind, and the thread that start runs the
// server on.
struct CloudDaemon::Impl {
    std::unique_ptr<httplib::Server> http;
    bool tls = false;
    std::string host;
    int port = -1;
    std::string bindError;
    std::thread thread;
};

namespace {

// The body, null when it is not JSON, or discarded when it nests deeper
// than any request may (checked before parsing).
Json parseBody(const httplib::Request& req) {
    // An empty body reads as an empty object, so a request without a body behaves like one sending
    // {}.
    if (req.body.empty()) return Json::object();
    // A body that nests too deeply comes back as discarded and a syntax error comes back as null,
    // so callers can answer the first with a 400 and the second as a body that is not an object.
    if (!wire::jsonDepthWithin(req.body)) return Json(Json::value_t::discarded);
    // The null callback and false for exceptions make a parse error yield discarded instead of
    // throwing.
    Json body = Json::parse(req.body, nullptr, false);
    return body.is_discarded() ? Json() : body;
}

void reply(httplib::Response& res, const Json& json, int status = 200) {
    res.status = status;
    res.set_content(json.dump(), "application/json");
}

// httplib's bind says only whether it worked; a socket bound the same way
// says why not.
std::string bindFailureCause(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return "cannot resolve \"" + host + "\": " + gai_strerror(rc);
    std::string cause = "unknown error";
    // Tries each resolved address until one binds and listens. `cause` keeps the errno message of
    // the most recent failure, or "unknown error" if no attempt failed before one succeeded.
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            cause = std::system_category().message(errno);
            continue;
        }
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        bool bound = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
        if (!bound) cause = std::system_category().message(errno);
        ::close(fd);
        if (bound) break;
    }
    freeaddrinfo(found);
    return cause;
}

}  // namespace

bool CloudDaemon::isLoopbackAddress(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    // A host name, or anything else that is not an address literal, fails both parses and is not
    // loopback.
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // Accepts ::ffff:127.x.y.z as well; byte 12 is the first octet of the embedded IPv4 address.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

CloudDaemon::CloudDaemon(std::shared_ptr<CloudServer> server) : CloudDaemon(std::move(server), Options{}) {}

CloudDaemon::CloudDaemon(std::shared_ptr<CloudServer> server, Options options)
    : server_(std::move(server)), impl_(std::make_unique<Impl>()) {
    // Setting either file selects TLS, and both paths go to the SSL server. A pair that does not
    // load throws here, so no daemon is built.
    if (!options.certificateFile.empty() || !options.keyFile.empty()) {
        auto ssl = std::make_unique<httplib::SSLServer>(options.certificateFile.c_str(), options.keyFile.c_str());
        if (!ssl->is_valid())
            throw std::runtime_error("cannot use the certificate " + options.certificateFile + " with the key " +
                                     options.keyFile);
        impl_->http = std::move(ssl);
        impl_->tls = true;
    } else {
        impl_->http = std::make_unique<httplib::Server>();
    }
    auto& http = *impl_->http;
    // The route handlers keep only a raw pointer. The daemon owns server_ for as long as impl_ and
    // its handlers exist.
    CloudServer* srv = server_.get();
    std::shared_ptr<AccountStore> accounts = options.accounts;

    // The caller's user and device as the server knows them, or none with the
    // reply already written.
    auto identify = [accounts](const httplib::Request& req,
                               httplib::Response& res) -> std::optional<std::pair<std::string, std::string>> {
        if (!accounts) {
            std::string user = req.get_header_value("X-Vexil-User");
            std::string device = req.get_header_value("X-Vexil-Device");
            if (user.empty() || device.empty()) {
                reply(res, Json{{"message", "X-Vexil-User and X-Vexil-Device are required"}}, 400);
                return std::nullopt;
            }
            return std::pair{user, device};
        }
        std::string authorization = req.get_header_value("Authorization");
        const std::string scheme = "Bearer ";
        std::optional<AccountStore::Device> device;
        try {
            // A prefix test: an Authorization header without "Bearer " leaves `device` empty and
            // leads to the 401.
            if (authorization.rfind(scheme, 0) == 0)
                device = accounts->authenticate(authorization.substr(scheme.size()));
        } catch (const std::exception& e) {
            // A failure inside the AccountStore is reported as 503, not as a bad token.
            reply(res, Json{{"message", e.what()}}, 503);
            return std::nullopt;
        }
        if (!device) {
            res.set_header("WWW-Authenticate", "Bearer");
            reply(res, Json{{"message", "a paired device's token is required"}}, 401);
            return std::nullopt;
        }
        return std::pair{device->user, device->user + "/" + device->device};
    };

    // httplib's default sets SO_REUSEPORT, which lets a second daemon bind a
    // port in use; SO_REUSEADDR alone only allows a restart over TIME_WAIT.
    http.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Runs before any route. Unhandled lets routing go on; Handled ends the request with the 403
    // already written.
    http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.path.rfind("/admin/", 0) != 0 || isLoopbackAddress(req.remote_addr))
            return httplib::Server::HandlerResponse::Unhandled;
        reply(res, Json{{"message", "the /admin endpoints answer only on loopback"}}, 403);
        return httplib::Server::HandlerResponse::Handled;
    });

    // Needs no identification, so it answers even when accounts are configured.
    http.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });

    // Clients keep their connections between requests, and an idle kept
    // connection holds one of httplib's threads (for its keep-alive timeout,
    // 5 s) beside each device's long poll: more threads than httplib's
    // default of about one per core.
    http.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };

    // A request holds at most 400 records: 4 MiB is room enough.
    http.set_payload_max_length(kMaxRequestBytes);

    // Trades a pairing code and a device name for a token. An unknown, used or expired code gets
    // 403, and an AccountStore exception gets 503.
    http.Post("/v1/pair", [accounts](const httplib::Request& req, httplib::Response& res) {
        if (!accounts) {
            reply(res, Json{{"message", "this daemon has no accounts"}}, 404);
            return;
        }
        Json body = parseBody(req);
        if (!body.is_object() || !body.contains("code") || !body["code"].is_string() || !body.contains("device") ||
            !body["device"].is_string()) {
            reply(res, Json{{"message", "a pairing needs \"code\" and \"device\""}}, 400);
            return;
        }
        try {
            auto paired = accounts->pair(body["code"].get<std::string>(), body["device"].get<std::string>());
            if (!paired) {
                reply(res, Json{{"message", "the pairing code is unknown, used or expired"}}, 403);
                return;
            }
            reply(res, Json{{"user", paired->user}, {"device", paired->device}, {"token", paired->token}});
        } catch (const std::exception& e) {
            reply(res, Json{{"message", e.what()}}, 503);
        }
    });

    // Registered before the generic /v1 pattern, which "pushes" would also match, so that it takes
    // this path.
    http.Post("/v1/pushes", [srv, identify](const httplib::Request& req, httplib::Response& res) {
        auto who = identify(req, res);
        if (!who) return;
        Json body = parseBody(req);
        // The long-poll wait defaults to 20 seconds and is clamped to [0, 30]: a request asking
        // for 45 waits 30, and one asking for -1 returns at once.
        double wait =
            body.is_object() && body.contains("wait") && body["wait"].is_number() ? body["wait"].get<double>() : 20;
        wait = std::clamp(wait, 0.0, 30.0);
        Json pushes = Json::array();
        // takePushes may block for up to `wait` seconds and returns what arrived for this user and
        // device.
        for (const auto& p : srv->takePushes(who->first, who->second, wait))
            pushes.push_back(wire::encodeValue(Value(p)));
        reply(res, Json{{"pushes", std::move(pushes)}});
    });

    // The letters after /v1/ name the server method. A body that is not an object gets a 200
    // carrying an encoded CKError under "error", the form the client decodes as an operation
    // error, while excessive nesting is an HTTP 400.
    http.Post(R"(/v1/([A-Za-z]+))", [srv, identify](const httplib::Request& req, httplib::Response& res) {
        auto who = identify(req, res);
        if (!who) return;
        Json body = parseBody(req);
        if (body.is_discarded()) {
            reply(res, Json{{"message", "the body is nested too deeply"}}, 400);
            return;
        }
        if (!body.is_object()) {
            reply(res, Json{{"error",
                             wire::encodeError(makeCKError(CKErrorInvalidArguments, "body is not a JSON object"))}});
            return;
        }
        reply(res, srv->handle(who->first, who->second, req.matches[1].str(), body));
    });
}

// Adds a route with no caller identification. A body that is not an object is passed as {}, and an
// exception from the endpoint becomes a 400. Any method other than "GET" is registered as POST,
// and paths under /admin/ are still limited to loopback by the pre-routing handler.
void CloudDaemon::addEndpoint(const std::string& method, const std::string& path, Endpoint endpoint) {
    auto handler = [endpoint = std::move(endpoint)](const httplib::Request& req, httplib::Response& res) {
        Json body = parseBody(req);
        if (body.is_discarded()) {
            reply(res, Json{{"message", "the body is nested too deeply"}}, 400);
            return;
        }
        try {
            auto [status, json] = endpoint(body.is_object() ? body : Json::object());
            reply(res, json, status);
        } catch (const std::exception& e) {
            reply(res, Json{{"message", e.what()}}, 400);
        }
    };
    if (method == "GET") {
        impl_->http->Get(path, handler);
    } else {
        impl_->http->Post(path, handler);
    }
}

CloudDaemon::~CloudDaemon() { stop(); }

// Port 0 asks the system for a free port and returns the one chosen; a failure returns -1 and
// leaves the probed cause in bindError.
int CloudDaemon::bind(const std::string& host, int port) {
    impl_->host = host;
    impl_->bindError.clear();
    if (port == 0) {
        impl_->port = impl_->http->bind_to_any_port(host.c_str());
    } else {
        impl_->port = impl_->http->bind_to_port(host.c_str(), port) ? port : -1;
    }
    if (impl_->port < 0) impl_->bindError = bindFailureCause(host, port);
    return impl_->port;
}

const std::string& CloudDaemon::bindError() const { return impl_->bindError; }

// Blocks the calling thread until stop is called from elsewhere.
void CloudDaemon::run() { impl_->http->listen_after_bind(); }

void CloudDaemon::start() {
    // Without a successful bind there is nothing to listen on, so start returns without a thread.
    if (impl_->port < 0) return;
    impl_->thread = std::thread([this] {
        Foundation::ThreadSignalStack signalStack;
        impl_->http->listen_after_bind();
    });
    // stop() only reaches a server that is already listening.
    while (!impl_->http->is_running()) std::this_thread::yield();
}

void CloudDaemon::stop() {
    // Releases requests blocked in takePushes first, so their handlers can finish while the HTTP
    // server shuts down.
    server_->stopWaiting();
    impl_->http->stop();
    // Also covers a daemon that never started or ran on the caller's thread: there is no thread to
    // join.
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string CloudDaemon::url() const {
    // An IPv6 literal needs brackets in a URL.
    bool v6 = impl_->host.find(':') != std::string::npos;
    return (impl_->tls ? "https://" : "http://") + (v6 ? "[" + impl_->host + "]" : impl_->host) + ":" +
           std::to_string(impl_->port);
}

}  // namespace CloudKit
