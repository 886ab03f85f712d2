/*
 * Sends one desktop notification through Notify on the session bus and reports only whether that
 * call succeeded. Each call opens its own connection and closes it again. The call sends no
 * actions, empty hints and an expire_timeout of -1, and the notification id in the reply is
 * discarded.
 */
#include "Platform/DesktopServices/DesktopNotification.h"

#include <systemd/sd-bus.h>

namespace DesktopServices {

bool notifyDesktop(const std::string& summary, const std::string& body) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, a C compound literal
    sd_bus_message* reply = nullptr;
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    const int r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i",
                                     "Vexil", 0u, "com.tarnwick.vexil", summary.c_str(), body.c_str(), 0, 0, -1);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
}

}  // namespace DesktopServices
