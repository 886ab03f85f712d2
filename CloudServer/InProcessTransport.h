#pragma once
// A client's transport to a server in the same process: the tests' and the
// tools' simulated devices sharing one server.

#include <memory>
#include <string>

#include "CloudServer/Server.h"
#include "Platform/CloudKit/Transport.h"

namespace CloudKit {

class InProcessTransport : public CKTransport {
public:
    InProcessTransport(std::shared_ptr<CloudServer> server, std::string userId, std::string deviceId);
    ~InProcessTransport() override;
    wire::Json send(const std::string& methodName, wire::Json body) override;
    void setPushSink(PushSink sink) override;
    const std::string& deviceId() const override { return deviceId_; }

private:
    std::shared_ptr<CloudServer> server_;
    std::string userId_, deviceId_;
};

}  // namespace CloudKit
