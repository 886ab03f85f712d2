#pragma once
// What every desktop portal request goes through: the handle token and the
// request path known before the call (so its Response is listened for
// before it can come), and, on the call's reply, the path an older portal
// chose itself and the portal leaving the bus without an answer.

#include <systemd/sd-bus.h>

#include <string>

namespace DesktopServices {

struct PortalRequestPath {
    std::string token;
    std::string path;
};

// `uniqueName` is our name on the bus (":1.42"); the token starts with `tokenPrefix`.
PortalRequestPath portalRequestPath(const std::string& uniqueName, const std::string& tokenPrefix);

// On a call's reply: listens for Response on the handle it names when that
// differs from `expectedPath`, and calls `onOwnerGone` when the replying
// portal's name leaves the bus. The slots belong to the caller.
void followPortalReply(sd_bus_message* reply, const std::string& expectedPath, sd_bus_slot** handleSlot,
                       sd_bus_message_handler_t onResponse, sd_bus_slot** ownerSlot,
                       sd_bus_message_handler_t onOwnerGone, void* userdata);

}  // namespace DesktopServices
