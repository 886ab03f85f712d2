#include "Platform/X11/Session.h"

#include <xcb/randr.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Platform/Wayland/OverlayPicker.h"
#include "Platform/X11/PortalPickColor.h"

namespace X11Display {

namespace {
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Freed = std::unique_ptr<T, FreeDeleter>;
}  // namespace

bool isXWaylandOutputName(const std::string& name) {
    const std::string prefix = "XWAYLAND";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

XWaylandSigns detectXWayland(xcb_connection_t* c, xcb_window_t root) {
    if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w) return {true, "WAYLAND_DISPLAY is set"};
    static const char kExtension[] = "XWAYLAND";
    Freed<xcb_query_extension_reply_t> ext(
        xcb_query_extension_reply(c, xcb_query_extension(c, std::strlen(kExtension), kExtension), nullptr));
    if (ext && ext->present) return {true, "the server has the XWAYLAND extension"};
    Freed<xcb_randr_get_screen_resources_current_reply_t> res(
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (!res) return {};
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(res.get());
    for (int i = 0; i < count; ++i) {
        Freed<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputs[i], res->config_timestamp), nullptr));
        if (!info) continue;
        const std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                               static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
        if (isXWaylandOutputName(name)) return {true, "its outputs are named " + name};
    }
    return {};
}

std::shared_ptr<void> startSessionPick(const AppKit::DisplayMagnifier& magnifier,
                                       std::function<void(const AppKit::DisplayPick&)> done) {
    if (auto overlay = WaylandDisplay::OverlayPicker::start(magnifier, done)) return overlay;
    return PortalColorPick::start(std::move(done));
}

}  // namespace X11Display
