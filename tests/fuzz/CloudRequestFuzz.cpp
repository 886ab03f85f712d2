// Reads arbitrary bytes as a request to the cloud daemon: the first byte
// picks the method, the rest is the body, decoded as the daemon decodes it
// (depth checked before parsing) and handed to a server that lives across
// inputs, so requests build on each other. Any answer is fine; a crash, a
// sanitizer report, an uncaught exception or a reply without a JSON object
// is a finding.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CloudServer/Server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace CloudKit;
    static const char* const methods[] = {
        method::fetchDatabaseChanges, method::fetchZoneChanges, method::modifyZones,        method::modifySubscriptions,
        method::modifyRecords,        method::longLivedIDs,     method::longLivedOperation, method::runLongLived,
        method::finishLongLived,      method::accountStatus,    method::registerForPushes,  "noSuchMethod",
    };
    static CloudServer* server = [] {
        auto* s = new CloudServer();
        CloudServer::Limits limits;
        limits.recordsPerZone = 2000;
        limits.zonesPerUser = 20;
        limits.longLivedPerDevice = 50;
        limits.requestLogLimit = 100;
        s->setLimits(limits);
        s->setBatchLimit(50);
        return s;
    }();
    if (size == 0) return 0;
    const char* m = methods[data[0] % (sizeof methods / sizeof methods[0])];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    wire::Json body = wire::parseBounded(text);
    if (body.is_discarded() || !body.is_object()) return 0;
    wire::Json reply = server->handle("user", (data[0] & 0x80) ? "d1" : "d2", m, body);
    if (!reply.is_object()) std::abort();
    (void)reply.dump();
    return 0;
}
