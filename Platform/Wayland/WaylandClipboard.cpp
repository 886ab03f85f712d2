#include "Platform/Wayland/WaylandClipboard.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wayland/wlr-data-control-unstable-v1-client-protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "Platform/Foundation/Dispatch.h"

namespace WaylandDisplay {

namespace {

// The types a reader may ask for: the MIME ones Wayland programs use and the
// X names a bridge or an older program asks by.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};

// Writes all of `text`; a reader that went away costs no SIGPIPE (which
// would end the program): the signal is held back for this thread and, if
// the write raised it, taken before it is let through again.
void writeText(int fd, const std::string& text) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    std::size_t at = 0;
    bool broken = false;
    while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken = n < 0 && errno == EPIPE;
            break;
        }
        at += static_cast<std::size_t>(n);
    }
    if (broken && !wasPending) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

struct WaylandClipboard::State {
    Path path = Path::dataControl;
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    // Data control.
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    zwlr_data_control_source_v1* source = nullptr;  // ours while it is the selection
    // The core data device.
    wl_data_device_manager* coreManager = nullptr;
    wl_data_device* coreDevice = nullptr;
    wl_data_source* coreSource = nullptr;  // ours while it is the selection
    std::uint32_t serial = 0;
    bool spent = false;  // our selection was replaced: the serial is of no more use
    std::string text;
    Foundation::RunLoop::SourceId loopSource = 0, hook = 0;
    bool broken = false;

    ~State() { close(); }

    void close() {
        auto& loop = Foundation::RunLoop::main();
        if (hook) loop.removeBeforeWaitHook(hook);
        if (loopSource) loop.removeSource(loopSource);
        hook = loopSource = 0;
        if (source) zwlr_data_control_source_v1_destroy(source);
        if (device) zwlr_data_control_device_v1_destroy(device);
        if (manager) zwlr_data_control_manager_v1_destroy(manager);
        if (coreSource) wl_data_source_destroy(coreSource);
        if (coreDevice) wl_data_device_release(coreDevice);
        if (coreManager) wl_data_device_manager_destroy(coreManager);
        if (seat) wl_seat_release(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
        source = nullptr, device = nullptr, manager = nullptr, seat = nullptr, registry = nullptr, display = nullptr;
        coreSource = nullptr, coreDevice = nullptr, coreManager = nullptr;
    }

    // Reads what arrived and answers it (a reader asking for the text); never blocks.
    void pump() {
        if (!display || broken) return;
        while (wl_display_prepare_read(display) != 0)
            if (wl_display_dispatch_pending(display) < 0) return lose();
        wl_display_flush(display);
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            if (wl_display_read_events(display) < 0) return lose();
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) < 0) return lose();
        wl_display_flush(display);
    }
    // The compositor went away, or (data device) nothing is left to offer:
    // the connection closes.
    void lose() {
        if (broken) return;
        broken = true;
        // Not from inside the run loop's call of our source: the loop drops it after.
        Foundation::DispatchQueue::main()->async([this, alive = alive_] {
            if (!alive.expired()) close();
        });
    }
    // The connection becomes a source of the main run loop.
    void serve() {
        auto& loop = Foundation::RunLoop::main();
        loopSource = loop.addSource(wl_display_get_fd(display), POLLIN, [this](short revents) {
            pump();
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                loopSource = 0;  // the run loop drops it after this call
                lose();
            }
        });
        hook = loop.addBeforeWaitHook([this] {
            if (display && !broken) wl_display_flush(display);
        });
    }
    std::shared_ptr<bool> aliveToken = std::make_shared<bool>(true);
    std::weak_ptr<bool> alive_ = aliveToken;
};

namespace {

using State = WaylandClipboard::State;
bool gDataControlAllowed = true;

void sourceSend(void* data, zwlr_data_control_source_v1*, const char*, std::int32_t fd) {
    writeText(fd, static_cast<State*>(data)->text);
    ::close(fd);
}
void sourceCancelled(void* data, zwlr_data_control_source_v1* source) {
    // Another program copied: its text is the clipboard now.
    auto& s = *static_cast<State*>(data);
    if (s.source == source) s.source = nullptr;
    zwlr_data_control_source_v1_destroy(source);
}
const zwlr_data_control_source_v1_listener kSourceListener = {sourceSend, sourceCancelled};

// Offers of other programs' selections: not read here (the X side follows
// copies), only let go of.
void offerType(void*, zwlr_data_control_offer_v1*, const char*) {}
const zwlr_data_control_offer_v1_listener kOfferListener = {offerType};

void deviceDataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, nullptr);
}
void deviceSelection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    if (offer) zwlr_data_control_offer_v1_destroy(offer);
}
void deviceFinished(void* data, zwlr_data_control_device_v1*) {
    // The seat went: the device is of no more use.
    auto& s = *static_cast<State*>(data);
    s.lose();
}
void devicePrimary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    if (offer) zwlr_data_control_offer_v1_destroy(offer);
}
const zwlr_data_control_device_v1_listener kDeviceListener = {deviceDataOffer, deviceSelection, deviceFinished,
                                                              devicePrimary};

// --- the core data device -------------------------------------------------------------------

void coreSourceTarget(void*, wl_data_source*, const char*) {}
void coreSourceSend(void* data, wl_data_source*, const char*, std::int32_t fd) {
    writeText(fd, static_cast<State*>(data)->text);
    ::close(fd);
}
void coreSourceCancelled(void* data, wl_data_source* source) {
    // Another program copied. Our serial cannot set the clipboard again, so
    // the connection has nothing left to do.
    auto& s = *static_cast<State*>(data);
    if (s.coreSource != source) return wl_data_source_destroy(source);
    wl_data_source_destroy(source);
    s.coreSource = nullptr;
    s.spent = true;
    s.lose();
}
void coreSourceDropPerformed(void*, wl_data_source*) {}
void coreSourceFinished(void*, wl_data_source*) {}
void coreSourceAction(void*, wl_data_source*, std::uint32_t) {}
const wl_data_source_listener kCoreSourceListener = {coreSourceTarget,        coreSourceSend,     coreSourceCancelled,
                                                     coreSourceDropPerformed, coreSourceFinished, coreSourceAction};

// Offers come only while a surface of the connection has the focus: let go of.
void coreDeviceDataOffer(void*, wl_data_device*, wl_data_offer*) {}
void coreDeviceEnter(void*, wl_data_device*, std::uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t, wl_data_offer* o) {
    if (o) wl_data_offer_destroy(o);
}
void coreDeviceLeave(void*, wl_data_device*) {}
void coreDeviceMotion(void*, wl_data_device*, std::uint32_t, wl_fixed_t, wl_fixed_t) {}
void coreDeviceDrop(void*, wl_data_device*) {}
void coreDeviceSelection(void*, wl_data_device*, wl_data_offer* o) {
    if (o) wl_data_offer_destroy(o);
}
const wl_data_device_listener kCoreDeviceListener = {coreDeviceDataOffer, coreDeviceEnter, coreDeviceLeave,
                                                     coreDeviceMotion,    coreDeviceDrop,  coreDeviceSelection};

void registryGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                    std::uint32_t version) {
    auto& s = *static_cast<State*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !s.seat) {
        s.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
    } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && gDataControlAllowed) {
        // Version 1: the clipboard only, no primary selection events.
        s.manager = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    }
}
void registryRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {registryGlobal, registryRemove};

}  // namespace

WaylandClipboard::WaylandClipboard(std::unique_ptr<State> s) : s_(std::move(s)) {}
WaylandClipboard::~WaylandClipboard() = default;

void WaylandClipboard::setDataControlAllowed(bool allowed) { gDataControlAllowed = allowed; }

std::unique_ptr<WaylandClipboard> WaylandClipboard::connect(std::string* why) {
    auto refuse = [&](const std::string& reason) -> std::unique_ptr<WaylandClipboard> {
        if (why) *why = reason;
        return nullptr;
    };
    auto s = std::make_unique<State>();
    s->display = wl_display_connect(nullptr);
    if (!s->display) return refuse("no Wayland connection");
    s->registry = wl_display_get_registry(s->display);
    wl_registry_add_listener(s->registry, &kRegistryListener, s.get());
    if (wl_display_roundtrip(s->display) < 0) return refuse("the Wayland connection broke");
    if (!s->manager) return refuse("the compositor offers no data control");
    if (!s->seat) return refuse("the compositor has no seat");
    s->device = zwlr_data_control_manager_v1_get_data_device(s->manager, s->seat);
    zwlr_data_control_device_v1_add_listener(s->device, &kDeviceListener, s.get());
    if (wl_display_roundtrip(s->display) < 0) return refuse("the Wayland connection broke");
    s->serve();
    return std::unique_ptr<WaylandClipboard>(new WaylandClipboard(std::move(s)));
}

std::unique_ptr<WaylandClipboard> WaylandClipboard::adopt(wl_display* display, wl_seat* seat,
                                                          wl_data_device_manager* manager, std::uint32_t serial) {
    auto s = std::make_unique<State>();
    s->path = Path::dataDevice;
    s->display = display, s->seat = seat, s->coreManager = manager, s->serial = serial;
    if (!display || !seat || !manager) return nullptr;  // what was handed over closes with `s`
    s->coreDevice = wl_data_device_manager_get_data_device(manager, seat);
    wl_data_device_add_listener(s->coreDevice, &kCoreDeviceListener, s.get());
    s->serve();
    return std::unique_ptr<WaylandClipboard>(new WaylandClipboard(std::move(s)));
}

bool WaylandClipboard::offer(const std::string& text) {
    State& s = *s_;
    if (!s.display || s.broken) return false;
    if (s.path == Path::dataDevice) {
        if (s.spent || !s.coreDevice) return false;
        // The old source goes first: a reader still served by it gets the old text, never half of two.
        if (s.coreSource) wl_data_source_destroy(s.coreSource);
        s.text = text;
        s.coreSource = wl_data_device_manager_create_data_source(s.coreManager);
        wl_data_source_add_listener(s.coreSource, &kCoreSourceListener, &s);
        for (const char* type : kTextTypes) wl_data_source_offer(s.coreSource, type);
        wl_data_device_set_selection(s.coreDevice, s.coreSource, s.serial);
        return wl_display_flush(s.display) >= 0 || errno == EAGAIN;
    }
    if (!s.device) return false;
    // The old source goes first: a reader still served by it gets the old text, never half of two.
    if (s.source) zwlr_data_control_source_v1_destroy(s.source);
    s.text = text;
    s.source = zwlr_data_control_manager_v1_create_data_source(s.manager);
    zwlr_data_control_source_v1_add_listener(s.source, &kSourceListener, &s);
    for (const char* type : kTextTypes) zwlr_data_control_source_v1_offer(s.source, type);
    zwlr_data_control_device_v1_set_selection(s.device, s.source);
    return wl_display_flush(s.display) >= 0 || errno == EAGAIN;
}

bool WaylandClipboard::offering() const { return (s_->source != nullptr || s_->coreSource != nullptr) && !s_->broken; }
const std::string& WaylandClipboard::offeredText() const { return s_->text; }
bool WaylandClipboard::connected() const { return s_->display != nullptr && !s_->broken; }
WaylandClipboard::Path WaylandClipboard::path() const { return s_->path; }

}  // namespace WaylandDisplay
