/*
 * Asks the desktop portal's Screenshot.PickColor for a colour without blocking: start returns at
 * once and the result reaches the `done` callback later from the main dispatch queue. Exchange
 * owns the bus connection and its slots, and is registered with the main run loop as an fd source
 * plus a before-wait hook that both pump the bus. The pick keeps itself alive through
 * Exchange::keepAlive until finish, which hands every outcome, including early failures inside
 * start, to one queued task that tears the bus down and then calls back.
 */
#include "Platform/DesktopServices/PortalPickColor.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "Platform/Foundation/Dispatch.h"
#include "Platform/DesktopServices/PortalRequest.h"

namespace DesktopServices {

namespace {
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr std::uint64_t kCallTimeoutUsec = 10'000'000;  // time for the bus to start the portal
}  // namespace

struct PortalColorPick::Exchange {
    sd_bus* bus = nullptr;
    sd_bus_slot* responseSlot = nullptr;
    sd_bus_slot* handleSlot = nullptr;
    sd_bus_slot* ownerSlot = nullptr;
    sd_bus_slot* callSlot = nullptr;
    Foundation::RunLoop::SourceId source = 0;
    Foundation::RunLoop::SourceId hook = 0;
    std::string expectedPath;
    std::function<void(const AppKit::DisplayPick&)> done;
    bool finished = false;
    std::shared_ptr<PortalColorPick> keepAlive;  // until the answer

    ~Exchange() { teardown(); }

    // The bus leaves the run loop and closes (never from inside one of its callbacks).
    void teardown() {
        // Every id and pointer is reset (sd_bus_slot_unref returns null), so the destructor's
        // teardown after the queued one does nothing.
        if (hook) Foundation::RunLoop::main().removeBeforeWaitHook(hook);
        if (source) Foundation::RunLoop::main().removeSource(source);
        hook = source = 0;
        responseSlot = sd_bus_slot_unref(responseSlot);
        handleSlot = sd_bus_slot_unref(handleSlot);
        ownerSlot = sd_bus_slot_unref(ownerSlot);
        callSlot = sd_bus_slot_unref(callSlot);
        if (bus) sd_bus_flush_close_unref(bus);
        bus = nullptr;
    }

    // Once: the answer goes out from the main queue, and the bus leaves the run loop there.
    void finish(AppKit::DisplayPick result) {
        if (finished) return;
        finished = true;
        // Moving keepAlive out ends the pick's hold on itself; the task's copy keeps the pick, and
        // with it this Exchange, alive until the task has run.
        auto self = std::move(keepAlive);
        auto callback = std::move(done);
        // Whoever else holds the pick, its bus is closed by then: nothing is left polling.
        Foundation::DispatchQueue::main()->async([self, exchange = this, callback, result] {
            exchange->teardown();
            if (callback) callback(result);
        });
    }
    // Failures carry opaque black, like the cancel case, with `why` as the message.
    void fail(const std::string& why) { finish({AppKit::DisplayPick::Outcome::failed, {0, 0, 0, 1}, why}); }

    void pump() {
        if (!bus) return;
        // Stops dispatching after finish so no further signal is handled once the outcome is
        // fixed.
        while (!finished && sd_bus_process(bus, nullptr) > 0) {}
        sd_bus_flush(bus);
        // Keeps the run loop polling for what sd-bus now waits on, including writing while output
        // is queued; skipped once the source is gone.
        if (const int events = sd_bus_get_events(bus); events >= 0 && source)
            Foundation::RunLoop::main().setSourceEvents(source, static_cast<short>(events));
    }
};

namespace {

using Exchange = PortalColorPick::Exchange;

// Response codes: 1 is a cancel, any other non-zero a failure, 0 a colour read from the `color`
// entry as three doubles.
int onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* x = static_cast<Exchange*>(userdata);
    std::uint32_t response = 2;
    if (sd_bus_message_read(m, "u", &response) < 0) {
        x->fail("the desktop's colour picker gave an answer Vexil cannot read");
        return 0;
    }
    if (response == 1) {
        x->finish({AppKit::DisplayPick::Outcome::cancelled, {0, 0, 0, 1}, {}});
        return 0;
    }
    if (response != 0) {
        // 2: the portal could not run a picker at all (none for this desktop, or it failed).
        x->fail("the desktop portal has no working colour picker here");
        return 0;
    }
    bool found = false;
    double rgb[3] = {0, 0, 0};
    if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            if (key && std::string(key) == "color" && sd_bus_message_enter_container(m, 'v', "(ddd)") > 0) {
                found = sd_bus_message_read(m, "(ddd)", &rgb[0], &rgb[1], &rgb[2]) > 0;
                sd_bus_message_exit_container(m);
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
    }
    // Every channel must be finite and within 0..1: (1.2, 0, 0) or a NaN counts as no colour, as
    // does a missing entry.
    for (double& v : rgb)
        if (!std::isfinite(v) || v < 0 || v > 1) found = false;
    if (!found) {
        x->fail("the desktop's colour picker answered without a colour");
        return 0;
    }
    x->finish({AppKit::DisplayPick::Outcome::picked, {rgb[0], rgb[1], rgb[2], 1}, {}});
    return 0;
}

// Ignored by finish when the answer already came.
int onOwnerChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<Exchange*>(userdata)->fail("the desktop portal went away");
    return 0;
}

// An error reply (no Screenshot interface, or the 10 s call timeout) fails at once; success passes
// the reply on to followPortalReply with both signal handlers.
int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* x = static_cast<Exchange*>(userdata);
    if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
        x->fail(std::string("the desktop portal offers no colour picker (") + (e->name ? e->name : "?") + ")");
        return 0;
    }
    followPortalReply(m, x->expectedPath, &x->handleSlot, onResponse, &x->ownerSlot, onOwnerChanged, x);
    return 0;
}

}  // namespace

PortalColorPick::PortalColorPick(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
PortalColorPick::~PortalColorPick() = default;

std::shared_ptr<PortalColorPick> PortalColorPick::start(std::function<void(const AppKit::DisplayPick&)> done) {
    auto x = std::make_unique<Exchange>();
    x->done = std::move(done);
    Exchange* raw = x.get();
    std::shared_ptr<PortalColorPick> pick(new PortalColorPick(std::move(x)));
    // From here the pick holds itself, so dropping the returned pointer does not cancel the
    // request.
    raw->keepAlive = pick;
    if (sd_bus_open_user(&raw->bus) < 0) {
        raw->bus = nullptr;
        raw->fail("there is no session bus to reach the desktop portal");
        // Even this early failure is delivered through the main queue, so the caller gets the pick
        // before `done` runs.
        return pick;
    }
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(raw->bus, &unique) < 0 || !unique) {
        raw->fail("there is no name on the session bus");
        return pick;
    }
    // The request's path follows from our name and the token: subscribe first, so the answer cannot be missed.
    const PortalRequestPath request = portalRequestPath(unique, "vexil_pick");
    const std::string& token = request.token;
    raw->expectedPath = request.path;
    if (sd_bus_match_signal(raw->bus, &raw->responseSlot, nullptr, raw->expectedPath.c_str(),
                            "org.freedesktop.portal.Request", "Response", onResponse, raw) < 0) {
        raw->fail("Vexil cannot listen for the desktop portal's answer");
        return pick;
    }
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(raw->bus, &m, kPortal, kPortalPath, "org.freedesktop.portal.Screenshot",
                                           "PickColor");
    // An empty parent window and a one-entry option dict holding the handle token.
    if (r >= 0) r = sd_bus_message_append(m, "sa{sv}", "", 1, "handle_token", "s", token.c_str());
    if (r >= 0) r = sd_bus_call_async(raw->bus, &raw->callSlot, m, onReply, raw, kCallTimeoutUsec);
    sd_bus_message_unref(m);
    if (r < 0) {
        raw->fail("Vexil cannot ask the desktop portal");
        return pick;
    }
    auto& loop = Foundation::RunLoop::main();
    // The run-loop callbacks hold only a weak pointer; the pick stays alive through keepAlive or
    // the queued finish task.
    std::weak_ptr<PortalColorPick> weak = pick;
    raw->source =
        loop.addSource(sd_bus_get_fd(raw->bus), static_cast<short>(sd_bus_get_events(raw->bus)), [weak](short revents) {
            auto me = weak.lock();
            if (!me) return;
            // The bus is pumped before the error check, so an answer already waiting on a closing
            // socket still wins over the loss.
            me->x_->pump();
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                me->x_->source = 0;  // the run loop drops it after this call
                me->x_->fail("the session bus went away");
            }
        });
    // Call timeouts, and what the bus read while another source ran.
    raw->hook = loop.addBeforeWaitHook([weak] {
        if (auto me = weak.lock()) me->x_->pump();
    });
    // Sends the queued PickColor call and sets the source's events before start returns.
    raw->pump();
    return pick;
}

}  // namespace DesktopServices
