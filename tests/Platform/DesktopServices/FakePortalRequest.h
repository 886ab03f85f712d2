#pragma once
// What the fake portals do with every request call: take its handle token
// and spell the request path the way a portal does, independently of the
// code under test.

#include <systemd/sd-bus.h>

#include <string>

// The handle_token among the options the call is at ("t" without one).
inline std::string readHandleToken(sd_bus_message* m) {
    std::string token = "t";
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        if (std::string(key) == "handle_token") {
            const char* t = nullptr;
            sd_bus_message_read(m, "v", "s", &t);
            token = t;
        } else {
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return token;
}

// The request object's path for the caller of `m` and its token.
inline std::string fakeRequestPath(sd_bus_message* m, const std::string& token) {
    std::string sender = sd_bus_message_get_sender(m) + 1;
    for (auto& ch : sender)
        if (ch == '.') ch = '_';
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}
