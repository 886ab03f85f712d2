/*
 * Forwards each client call straight to a shared CloudServer, under the user and device it was
 * built with, and registers the device's push sink there. Destruction registers an empty sink, so
 * the server no longer calls into it.
 */
#include "CloudServer/InProcessTransport.h"

#include <nlohmann/json.hpp>

namespace CloudKit {

using wire::Json;

InProcessTransport::InProcessTransport(std::shared_ptr<CloudServer> server, std::string userId, std::string deviceId)
    : server_(std::move(server)), userId_(std::move(userId)), deviceId_(std::move(deviceId)) {}

InProcessTransport::~InProcessTransport() { server_->setPushSink(deviceId_, {}); }

Json InProcessTransport::send(const std::string& methodName, Json body) {
    return server_->handle(userId_, deviceId_, methodName, std::move(body));
}

void InProcessTransport::setPushSink(PushSink sink) { server_->setPushSink(deviceId_, std::move(sink)); }

}  // namespace CloudKit
