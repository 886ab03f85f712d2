/*
 * Adds test-only admin endpoints to a daemon, each turning a JSON body into one call on the
 * daemon's server: injected errors, dropped replies, account status, offline devices, held pushes,
 * expired tokens and the batch limit. Every POST hook runs its action and then answers 200 with
 * {"ok": true}. GET /admin/log returns the server's request log as JSON.
 */
#include "tests/CloudServer/FaultHooks.h"

#include <nlohmann/json.hpp>

namespace CloudKit {

using wire::Json;

void addFaultHooks(CloudDaemon& daemon) {
    CloudServer* srv = &daemon.server();
    // Captures the daemon by reference only while registering; each endpoint keeps just its
    // action, which reaches the server through srv, so the server must outlive the endpoints.
    auto admin = [&daemon](const char* path, std::function<void(const Json&)> action) {
        daemon.addEndpoint("POST", std::string("/admin/") + path, [action](const Json& body) {
            action(body);
            return std::pair<int, Json>(200, Json{{"ok", true}});
        });
    };
    admin("inject", [srv](const Json& b) {
        CloudServer::Fault f;
        f.method = wire::stringMember(b, "method");
        // Absent members fall back: code to CKErrorServiceUnavailable, times to 1, and device and
        // zone to empty; retryAfter is set only when it is a number.
        f.code = b.value("code", static_cast<long>(CKErrorServiceUnavailable));
        if (b.contains("retryAfter") && b["retryAfter"].is_number()) f.retryAfter = b["retryAfter"].get<double>();
        f.times = b.value("times", 1);
        f.deviceId = b.value("device", "");
        f.zoneName = b.value("zone", "");
        srv->injectError(f);
    });
    admin("drop", [srv](const Json& b) {
        srv->dropReplies(wire::stringMember(b, "method"), b.value("times", 1), b.value("device", ""));
    });
    admin("account", [srv](const Json& b) {
        int status = b.value("status", 1);
        // Checked before the cast so only values 0 to 4 become a CKAccountStatus; the throw skips
        // the 200 reply.
        if (status < 0 || status > 4) throw std::runtime_error("status is 0 to 4");
        srv->setAccountStatus(wire::stringMember(b, "device"), static_cast<CKAccountStatus>(status));
    });
    admin("offline",
          [srv](const Json& b) { srv->setOffline(wire::stringMember(b, "device"), b.value("offline", true)); });
    admin("hold", [srv](const Json&) { srv->holdPushes(); });
    admin("release", [srv](const Json&) { srv->releasePushes(); });
    admin("expire", [srv](const Json& b) {
        std::string user = wire::stringMember(b, "user");
        // With "database" true the database tokens expire; otherwise the zone tokens do, for the
        // named zone or an empty name when none is given.
        if (b.value("database", false)) {
            srv->expireDatabaseTokens(user);
        } else {
            srv->expireZoneTokens(user, b.value("zone", ""));
        }
    });
    admin("batch-limit", [srv](const Json& b) { srv->setBatchLimit(b.value("limit", 200u)); });
    daemon.addEndpoint("GET", "/admin/log", [srv](const Json&) {
        Json log = Json::array();
        for (const auto& e : srv->requestLog())
            log.push_back(Json{{"user", e.userId},
                               {"device", e.deviceId},
                               {"method", e.method},
                               {"saves", e.saves},
                               {"deletes", e.deletes},
                               {"zone", e.zoneName},
                               {"error", e.errorCode}});
        return std::pair<int, Json>(200, log);
    });
}

}  // namespace CloudKit
