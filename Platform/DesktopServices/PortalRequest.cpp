/*
 * Builds the object path where a portal request will answer, and follows the portal once the call
 * has replied. portalRequestPath runs before the call so the caller can subscribe to Response
 * first. followPortalReply runs on the reply. It adds matches for the portal's own request path
 * and for the portal leaving the bus, into slots the caller later releases.
 */
#include "Platform/DesktopServices/PortalRequest.h"

#include <unistd.h>

#include <atomic>

namespace DesktopServices {

PortalRequestPath portalRequestPath(const std::string& uniqueName, const std::string& tokenPrefix) {
    static std::atomic<int> counter{0};
    // The empty check keeps substr(1) from throwing on an empty string. Object path elements take
    // no dots, so ":1.42" becomes "1_42".
    std::string sender = uniqueName.empty() ? uniqueName : uniqueName.substr(1);
    for (auto& ch : sender)
        if (ch == '.') ch = '_';
    PortalRequestPath out;
    // With prefix "vexil", pid 1234 and the third call, the token is "vexil1234_3". The atomic
    // counter keeps tokens distinct across threads.
    out.token = tokenPrefix + std::to_string(getpid()) + "_" + std::to_string(++counter);
    out.path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + out.token;
    return out;
}

void followPortalReply(sd_bus_message* reply, const std::string& expectedPath, sd_bus_slot** handleSlot,
                       sd_bus_message_handler_t onResponse, sd_bus_slot** ownerSlot,
                       sd_bus_message_handler_t onOwnerGone, void* userdata) {
    sd_bus* bus = sd_bus_message_get_bus(reply);
    const char* handle = nullptr;
    // No match is added when the reply carries no handle or names the path already subscribed.
    if (sd_bus_message_read(reply, "o", &handle) >= 0 && handle && expectedPath != handle) {
        // An older portal chose the request path itself: listen there too.
        sd_bus_match_signal(bus, handleSlot, nullptr, handle, "org.freedesktop.portal.Request", "Response", onResponse,
                            userdata);
    }
    // The portal ending without an answer must not leave the request open.
    if (const char* owner = sd_bus_message_get_sender(reply)) {
        // arg0 is the portal's unique name, so only that connection's owner changes reach
        // onOwnerGone.
        const std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',") +
                                 "arg0='" + owner + "'";
        sd_bus_add_match(bus, ownerSlot, rule.c_str(), onOwnerGone, userdata);
    }
}

}  // namespace DesktopServices
