/*
 * Asks the desktop portal's FileChooser for a save location and blocks in a modal run-loop wait
 * until it answers. portalSaveFile opens its own session-bus connection, subscribes to the
 * Response signal on the request path derived from its unique name and a token, then sends
 * SaveFile with the title, proposed name, filters and start folder built by the helpers below.
 * Exchange is the state its bus callbacks share: onReply, onResponse and onOwnerChanged set its
 * flags, and the modal wait ends once `done` is true.
 */
#include "Platform/DesktopServices/PortalFileChooser.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Platform/AppKit/ModalPanels.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/DesktopServices/PortalRequest.h"

namespace DesktopServices {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr std::uint64_t kCallTimeoutUsec = 10'000'000;  // time for the bus to start the portal

// Owns the connection and every slot, so destroying it on any return from portalSaveFile drops all
// handlers and closes the bus.
struct Exchange {
    sd_bus* bus = nullptr;
    bool replied = false;  // the call was answered (with a request handle or an error)
    bool done = false;     // a Response came, or the portal went away
    // Set only by onResponse, so it tells a real answer apart from the errors that also set
    // `done`.
    bool answered = false;
    std::string error;
    std::string expectedPath;
    // Starts at 2, the portal's "ended otherwise" code, so a Response whose code cannot be read
    // counts as a cancel.
    std::uint32_t response = 2;
    std::string uri;
    sd_bus_slot* responseSlot = nullptr;
    sd_bus_slot* handleSlot = nullptr;
    sd_bus_slot* ownerSlot = nullptr;
    sd_bus_slot* callSlot = nullptr;
    ~Exchange() {
        sd_bus_slot_unref(responseSlot);
        sd_bus_slot_unref(handleSlot);
        sd_bus_slot_unref(ownerSlot);
        sd_bus_slot_unref(callSlot);
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* x = static_cast<Exchange*>(userdata);
    // The first ending wins: a Response after the portal was lost, or after an earlier Response,
    // is ignored.
    if (x->done) return 0;
    x->done = true;
    x->answered = true;
    if (sd_bus_message_read(m, "u", &x->response) < 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        if (key && std::string(key) == "uris" && sd_bus_message_enter_container(m, 'v', "as") > 0) {
            if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
                const char* uri = nullptr;
                while (sd_bus_message_read(m, "s", &uri) > 0)
                    if (uri && x->uri.empty()) x->uri = uri;
                sd_bus_message_exit_container(m);
            }
            sd_bus_message_exit_container(m);
        } else {
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    AppKit::modalConditionChanged();
    return 0;
}

// Leaves `answered` false, so portalSaveFile returns nothing with this error as `why`, unless a
// Response already ended the exchange.
int onOwnerChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto* x = static_cast<Exchange*>(userdata);
    if (!x->done) {
        x->done = true;
        x->error = "the portal went away";
        AppKit::modalConditionChanged();
    }
    return 0;
}

// Answer to the SaveFile call itself: an error (no FileChooser, or the 10 s call timeout) ends the
// exchange; success passes the reply to followPortalReply with the expected path and both signal
// handlers.
int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* x = static_cast<Exchange*>(userdata);
    x->replied = true;
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        x->done = true;
        x->error = std::string("no file chooser portal (") + (e->name ? e->name : "?") + ")";
        AppKit::modalConditionChanged();
        return 0;
    }
    followPortalReply(m, x->expectedPath, &x->handleSlot, onResponse, &x->ownerSlot, onOwnerChanged, x);
    return 0;
}

// One (sa(us)) filter with a single pattern; the 0 in the (us) pair marks the string as a glob,
// not a MIME type.
int appendFilter(sd_bus_message* m, const PortalFilter& f) {
    int r = sd_bus_message_open_container(m, 'r', "sa(us)");
    if (r >= 0) r = sd_bus_message_append(m, "s", f.name.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "a(us)", 1, 0u, f.glob.c_str());
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

}  // namespace

// For {"png", ""}: one filter, named "PNG file (*.png)" with glob "*.png"; empty types are
// dropped, and the name upper-cases each byte of the type.
std::vector<PortalFilter> portalFilters(const std::vector<std::string>& allowedFileTypes) {
    std::vector<PortalFilter> out;
    for (const auto& type : allowedFileTypes) {
        if (type.empty()) continue;
        std::string upper;
        for (char c : type) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back({upper + " file (*." + type + ")", "*." + type});
    }
    return out;
}

std::string documentsFolder() {
    const std::string home = Foundation::homeDirectory();
    auto isDir = [](const std::string& p) {
        std::error_code ec;
        return !p.empty() && std::filesystem::is_directory(p, ec);
    };
    // xdg-user-dirs: XDG_DOCUMENTS_DIR="$HOME/Documents" in the user's config.
    const char* configVar = std::getenv("XDG_CONFIG_HOME");
    const char* standIn = std::getenv("VEXIL_HOME");  // a home of its own: its own settings too
    // XDG_CONFIG_HOME is used only when it is non-empty and VEXIL_HOME is unset or empty;
    // otherwise the file is read from <home>/.config.
    const std::string config = configVar && *configVar && !(standIn && *standIn) ? configVar : home + "/.config";
    std::ifstream dirs(config + "/user-dirs.dirs");
    for (std::string line; std::getline(dirs, line);) {
        const std::string key = "XDG_DOCUMENTS_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // Example: home /home/a and the line XDG_DOCUMENTS_DIR="$HOME/Docs" give /home/a/Docs; a
        // value that is relative, equal to the home or not a directory goes on to the next
        // matching line.
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        // A folder set to the home itself means "no Documents folder" there.
        if (!value.empty() && value.front() == '/' && value != home && isDir(value)) return value;
    }
    // With no usable entry, or no readable file (getline then reads nothing): ~/Documents, else
    // the home, else an empty string, which portalSaveFile takes as no start folder.
    if (isDir(home + "/Documents")) return home + "/Documents";
    return isDir(home) ? home : std::string();
}

std::string proposedName(const AppKit::NSSavePanel& panel) {
    if (!panel.nameFieldStringValue.empty()) return panel.nameFieldStringValue;
    const std::string type = panel.allowedFileTypes.empty() ? "" : panel.allowedFileTypes.front();
    // An empty first type gives plain "Untitled" rather than "Untitled.".
    return type.empty() ? "Untitled" : "Untitled." + type;
}

std::string pathOfFileURI(const std::string& uri) {
    const std::string prefix = "file://";
    if (uri.rfind(prefix, 0) != 0) return {};
    std::size_t i = prefix.size();
    // "file://host/path": only the local host's files are ours to write.
    if (i < uri.size() && uri[i] != '/') {
        const auto slash = uri.find('/', i);
        if (slash == std::string::npos || uri.substr(i, slash - i) != "localhost") return {};
        i = slash;
    }
    std::string out;
    for (; i < uri.size(); ++i) {
        // Decodes %XX only when two hex digits follow: "/a%20b" becomes "/a b", while a trailing
        // "%2" or a "%zz" is copied as it stands.
        if (uri[i] == '%' && i + 2 < uri.size() && std::isxdigit(static_cast<unsigned char>(uri[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(uri[i + 2]))) {
            out += static_cast<char>(std::strtol(uri.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += uri[i];
        }
    }
    // A decoded %00 would cut the path short when handed to C file calls, so such a URI gives no
    // path.
    if (out.find('\0') != std::string::npos) return {};
    return out;
}

std::optional<AppKit::NSSavePanel::Answer> portalSaveFile(const AppKit::NSSavePanel& panel, std::string* why) {
    auto fail = [&](const std::string& reason) -> std::optional<AppKit::NSSavePanel::Answer> {
        if (why) *why = reason;
        return std::nullopt;
    };
    auto x = std::make_unique<Exchange>();
    if (sd_bus_open_user(&x->bus) < 0) {
        x->bus = nullptr;
        return fail("no session bus");
    }
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(x->bus, &unique) < 0 || !unique) return fail("no name on the session bus");
    // The request's path follows from our name and the token: subscribe first, so the answer cannot be missed.
    const PortalRequestPath request = portalRequestPath(unique, "vexil_save");
    const std::string& token = request.token;
    x->expectedPath = request.path;
    if (sd_bus_match_signal(x->bus, &x->responseSlot, nullptr, x->expectedPath.c_str(),
                            "org.freedesktop.portal.Request", "Response", onResponse, x.get()) < 0)
        return fail("cannot listen for the portal's answer");

    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(x->bus, &m, kPortal, kPortalPath, "org.freedesktop.portal.FileChooser",
                                           "SaveFile");
    const std::string title = panel.title.empty() ? "Save" : panel.title;
    // An empty parent window: the dialog is tied to no window of ours.
    if (r >= 0) r = sd_bus_message_append(m, "ss", "", title.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    // Appends one {sv} option; each step runs only while `r` is non-negative, so the first failure
    // sticks and the remaining appends are skipped.
    auto entry = [&](const char* key, const char* type, auto&&... values) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", key);
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', type);
        if (r >= 0) r = sd_bus_message_append(m, type, values...);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
    };
    entry("handle_token", "s", token.c_str());
    entry("modal", "b", 1);
    const std::string name = proposedName(panel);
    if (!name.empty()) entry("current_name", "s", name.c_str());
    if (!panel.prompt.empty()) entry("accept_label", "s", panel.prompt.c_str());
    const auto filters = portalFilters(panel.allowedFileTypes);
    if (!filters.empty() && r >= 0) {
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "filters");
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sa(us))");
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sa(us))");
        for (const auto& f : filters)
            if (r >= 0) r = appendFilter(m, f);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "current_filter");
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(sa(us))");
        if (r >= 0) r = appendFilter(m, filters.front());
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    // A folder named by the panel wins; otherwise the Documents lookup, and no current_folder
    // option when that finds nothing.
    const std::string folder = panel.directory && !panel.directory->empty() ? *panel.directory : documentsFolder();
    if (!folder.empty() && r >= 0) {
        // A byte string with its terminating zero, as the portal wants folders.
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", "current_folder");
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ay");
        // Example: "/home/a" goes out as 8 bytes, the 7 characters and the zero.
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', folder.c_str(), folder.size() + 1);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_call_async(x->bus, &x->callSlot, m, onReply, x.get(), kCallTimeoutUsec);
    sd_bus_message_unref(m);
    if (r < 0) return fail("cannot ask the portal");

    // The bus is a source of the main run loop while the portal's dialog is up.
    auto& loop = Foundation::RunLoop::main();
    sd_bus* bus = x->bus;
    // Dispatches everything sd-bus has queued, running the callbacks above, then writes out
    // pending messages such as the SaveFile call itself.
    auto pump = [bus] {
        while (sd_bus_process(bus, nullptr) > 0) {}
        sd_bus_flush(bus);
    };
    bool lost = false;
    const auto source =
        loop.addSource(sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), [&lost, pump](short revents) {
            // An error or hang-up on the bus socket is recorded here and turned into a failure by
            // the wait below, unless an answer has already ended the exchange.
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) lost = true;
            pump();
        });
    pump();
    AppKit::runModalUntil([&] {
        pump();  // timeouts of the call, and what came while another source ran
        if (lost && !x->done) {
            x->done = true;
            x->error = "the session bus went away";
        }
        if (const int events = sd_bus_get_events(bus); events >= 0)
            loop.setSourceEvents(source, static_cast<short>(events));
        return x->done;
    });
    loop.removeSource(source);
    // `answered` stays false after a call error, the portal leaving or the bus closing, so each
    // gives nothing with `why` set.
    if (!x->answered) return fail(x->error.empty() ? "the portal did not answer" : x->error);
    // 1: cancelled; 2: the dialog ended otherwise (its window closed, Escape on
    // some desktops). Either way the person said no: never a second dialog.
    if (x->response != 0) return AppKit::NSSavePanel::Answer{};
    const std::string path = pathOfFileURI(x->uri);
    if (path.empty()) return fail("the portal chose no local file (" + x->uri + ")");
    return AppKit::NSSavePanel::Answer{AppKit::NSModalResponseOK, path};
}

}  // namespace DesktopServices
