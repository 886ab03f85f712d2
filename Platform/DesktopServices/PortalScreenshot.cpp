#include "Platform/DesktopServices/PortalScreenshot.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "Platform/DesktopServices/PortalRequest.h"

namespace DesktopServices {
namespace {

// response starts at 2, so an answer whose code cannot be read counts as a refusal, not a success.
struct Answer {
    bool done = false;
    std::uint32_t response = 2;
    std::string uri;
};

int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* a = static_cast<Answer*>(userdata);
    // done is set before parsing, so a malformed Response still ends the wait loop.
    a->done = true;
    if (sd_bus_message_read(m, "u", &a->response) < 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
    // Walks the results dict and keeps only the "uri" entry as a string. Every other value is
    // skipped so that reading stays aligned on the next entry.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        if (key && std::string(key) == "uri") {
            const char* uri = nullptr;
            if (sd_bus_message_read(m, "v", "s", &uri) >= 0 && uri) a->uri = uri;
        } else {
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    // Returning 0 lets any other handler matching the signal see it too.
    return 0;
}

// file:// URIs with %XX escapes, as the portal writes them.
std::string pathOfUri(const std::string& uri) {
    const std::string prefix = "file://";
    if (uri.rfind(prefix, 0) != 0) return {};
    std::string out;
    for (std::size_t i = prefix.size(); i < uri.size(); ++i) {
        if (uri[i] == '%' && i + 2 < uri.size()) {
            out += static_cast<char>(std::strtol(uri.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += uri[i];
        }
    }
    return out;
}

}  // namespace

std::shared_ptr<CoreGraphics::Image> portalScreenshot(std::string* error, double timeoutSeconds) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return nullptr;
    };
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return fail("no session bus");
    struct Closer {
        sd_bus* b;
        // Runs on every return below, so the private connection is flushed and closed on failure
        // too.
        ~Closer() { sd_bus_flush_close_unref(b); }
    } closer{bus};
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || !unique) return fail("no name on the session bus");
    // The request object's path is known before the call: subscribe first, so the answer cannot be missed.
    const PortalRequestPath request = portalRequestPath(unique, "vexil");
    const std::string& token = request.token;
    const std::string& path = request.path;
    Answer answer;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus, &slot, "org.freedesktop.portal.Desktop", path.c_str(),
                            "org.freedesktop.portal.Request", "Response", onResponse, &answer) < 0)
        return fail("cannot listen for the portal's answer");
    sd_bus_error err{};  // SD_BUS_ERROR_NULL, a C compound literal
    sd_bus_message* reply = nullptr;
    // The arguments are an empty parent window and an options dict of two entries. One is the
    // handle token matching the subscribed path, the other is interactive set to false. The result
    // itself comes only through the Response signal.
    const int r = sd_bus_call_method(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                     "org.freedesktop.portal.Screenshot", "Screenshot", &err, &reply, "sa{sv}", "", 2,
                                     "handle_token", "s", token.c_str(), "interactive", "b", 0);
    sd_bus_message_unref(reply);
    if (r < 0) {
        const std::string why = std::string("no screenshot portal (") + (err.name ? err.name : "?") + ")";
        sd_bus_error_free(&err);
        sd_bus_slot_unref(slot);
        return fail(why);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // sd_bus_process returns above 0 when it dispatched something, so the loop retries at once and
    // waits only when idle. With the default 10 seconds, that means about 200 idle waits at most.
    while (!answer.done && std::chrono::steady_clock::now() < end) {
        if (sd_bus_process(bus, nullptr) > 0) continue;
        sd_bus_wait(bus, 50000);  // 50 ms at most, then the deadline is checked again
    }
    // The match is released before any return, so onResponse can no longer write into the
    // stack-held Answer.
    sd_bus_slot_unref(slot);
    if (!answer.done) return fail("the screenshot portal did not answer");
    if (answer.response != 0) return fail("the screenshot portal refused");
    const std::string file = pathOfUri(answer.uri);
    auto image = file.empty() ? nullptr : CoreGraphics::Image::readPNG(file);
    // The portal's file is deleted even when reading it failed.
    if (!file.empty()) std::remove(file.c_str());
    if (!image) return fail("the screenshot portal gave no readable picture");
    return image;
}

}  // namespace DesktopServices
