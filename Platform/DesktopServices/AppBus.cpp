/*
 * Lets a later start of the program hand a command to the copy already running, over the user's
 * session bus. The kCommands table ties each command to its command-line option, bus method and
 * help text. serve takes the well-known name, exports one method per command through onCommand and
 * joins the main run loop with a descriptor source and a before-wait hook, both of which call
 * process. onCommand replies at once and posts the handler to the main dispatch queue.
 * sendAppCommand opens its own connection, may wait for an owner of the name, then makes the call
 * with auto-start off and turns bus errors into a SendOutcome.
 */
#include "Platform/DesktopServices/AppBus.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>

#include "Platform/Foundation/Dispatch.h"

namespace DesktopServices {

namespace {

// The table the lookup functions and onCommand search. kVtable lists the same method names
// separately, so a new command needs an entry in both.
const AppCommandName kCommands[] = {
    {AppCommand::pick, "--pick", "Pick", "pick a colour from the screen"},
    {AppCommand::library, "--library", "ShowLibrary", "show or hide the colour library"},
    {AppCommand::preferences, "--preferences", "ShowPreferences", "open Preferences"},
    {AppCommand::newColor, "--new-color", "NewColor", "open the editor on a new colour"},
    {AppCommand::newPalette, "--new-palette", "NewPalette", "make a new palette"},
    {AppCommand::show, "--show", "Show",
     "show that Vexil runs (its notice by the icon); a plain second start does this"},
};

// Five seconds, in the microseconds sd_bus_call takes, for the running copy to answer.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

}  // namespace

// Returns the static table itself, so the pointer stays valid for the whole process; `count` is
// written through and must not be null.
const AppCommandName* appCommandNames(std::size_t* count) {
    *count = std::size(kCommands);
    return kCommands;
}

// The match must be exact: "--pick" gives pick, while "--Pick" or "pick" gives nullopt.
std::optional<AppCommand> appCommandForOption(const std::string& option) {
    for (const auto& c : kCommands)
        if (option == c.option) return c.command;
    return std::nullopt;
}

// Gives an empty string when no entry matches.
const char* methodOf(AppCommand command) {
    for (const auto& c : kCommands)
        if (c.command == command) return c.method;
    return "";
}

// Lives on the heap behind s_, so its address, given to sd-bus as the vtable's userdata, stays
// fixed when the unique_ptr moves into AppBus.
struct AppBus::State {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    std::function<void(AppCommand)> handler;
    Foundation::RunLoop::SourceId source = 0, hook = 0;

    // The run-loop hook and source go first, so process is not called on a connection being
    // closed. The object slot, which may be null, is dropped before the connection is flushed and
    // closed.
    ~State() {
        if (hook) Foundation::RunLoop::main().removeBeforeWaitHook(hook);
        if (source) Foundation::RunLoop::main().removeSource(source);
        sd_bus_slot_unref(slot);
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

namespace {

// One callback serves all six methods and picks the command by the incoming member name. The empty
// reply is queued before the command runs, and r, the reply's result, is what sd-bus gets back.
int onCommand(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<AppBus::State*>(userdata);
    const char* member = sd_bus_message_get_member(m);
    // Answered first: the command may open a modal piece of the program.
    const int r = sd_bus_reply_method_return(m, "");
    for (const auto& c : kCommands)
        if (member && std::strcmp(member, c.method) == 0) {
            // From the main queue, never inside the bus's own dispatch.
            auto handler = s->handler;
            const AppCommand command = c.command;
            Foundation::DispatchQueue::main()->async([handler, command] {
                if (handler) handler(command);
            });
        }
    return r;
}

// Every method takes and returns nothing and any local caller may use it; the names must match the
// method column of kCommands.
const sd_bus_vtable kVtable[] = {SD_BUS_VTABLE_START(0),
                                 SD_BUS_METHOD("Pick", "", "", onCommand, SD_BUS_VTABLE_UNPRIVILEGED),
                                 SD_BUS_METHOD("ShowLibrary", "", "", onCommand, SD_BUS_VTABLE_UNPRIVILEGED),
                                 SD_BUS_METHOD("ShowPreferences", "", "", onCommand, SD_BUS_VTABLE_UNPRIVILEGED),
                                 SD_BUS_METHOD("NewColor", "", "", onCommand, SD_BUS_VTABLE_UNPRIVILEGED),
                                 SD_BUS_METHOD("NewPalette", "", "", onCommand, SD_BUS_VTABLE_UNPRIVILEGED),
                                 SD_BUS_METHOD("Show", "", "", onCommand, SD_BUS_VTABLE_UNPRIVILEGED),
                                 SD_BUS_VTABLE_END};

// Asks the bus daemon whether kAppBusName has an owner now. A failed call or read leaves `owned`
// at 0, so false means either no owner or no answer.
bool nameHasOwner(sd_bus* bus) {
    sd_bus_error err{};  // SD_BUS_ERROR_NULL is a C compound literal
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           &err, &reply, "s", kAppBusName) >= 0)
        sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    return owned != 0;
}

}  // namespace

// State is built first, so the vtable's userdata already points at the heap object AppBus will
// own. On each early failure the unique_ptr destroys State, which closes the connection. The
// source and hook capture the raw AppBus pointer and are removed in ~State, which runs as AppBus
// is destroyed.
std::unique_ptr<AppBus> AppBus::serve(std::function<void(AppCommand)> handler, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return nullptr;
    };
    auto s = std::make_unique<State>();
    s->handler = std::move(handler);
    if (sd_bus_open_user(&s->bus) < 0) return fail("no session bus");
    if (sd_bus_add_object_vtable(s->bus, &s->slot, kAppBusPath, kAppBusInterface, kVtable, s.get()) < 0)
        return fail("cannot serve " + std::string(kAppBusPath));
    // Never queued: a second owner-to-be must learn at once that a copy runs.
    if (const int r = sd_bus_request_name(s->bus, kAppBusName, 0); r < 0)
        return fail(r == -EEXIST ? std::string("another process owns ") + kAppBusName
                                 : std::string("cannot take the bus name ") + kAppBusName + ": " + std::strerror(-r));
    std::unique_ptr<AppBus> bus(new AppBus(std::move(s)));
    AppBus* self = bus.get();
    auto& loop = Foundation::RunLoop::main();
    // Only POLLIN is watched; output left queued is pushed by the flush in process, which the
    // before-wait hook runs on every loop turn.
    self->s_->source = loop.addSource(sd_bus_get_fd(self->s_->bus), POLLIN, [self](short) { self->process(); });
    self->s_->hook = loop.addBeforeWaitHook([self] { self->process(); });
    return bus;
}

AppBus::AppBus(std::unique_ptr<State> state) : s_(std::move(state)) {}
AppBus::~AppBus() = default;

// Dispatches until sd_bus_process reports nothing handled (0) or an error (negative), then flushes
// the replies onCommand queued.
void AppBus::process() {
    while (sd_bus_process(s_->bus, nullptr) > 0) {}
    sd_bus_flush(s_->bus);
}

// Uses a short-lived connection of its own for each send. Closer closes it on every return path
// below.
SendOutcome sendAppCommand(AppCommand command, int waitMs, const std::function<bool()>& giveUp, std::string* error) {
    auto failed = [&](const std::string& why) {
        if (error) *error = why;
        return SendOutcome::failed;
    };
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return SendOutcome::noBus;
    struct Closer {
        sd_bus* b;
        ~Closer() { sd_bus_flush_close_unref(b); }
    } closer{bus};

    if (waitMs > 0) {
        // Subscribed before asking, so an owner arriving in between is not missed.
        bool appeared = false;
        sd_bus_slot* match = nullptr;
        sd_bus_match_signal(
            bus, &match, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                const char *name = nullptr, *from = nullptr, *to = nullptr;
                if (sd_bus_message_read(m, "sss", &name, &from, &to) >= 0 && name &&
                    std::strcmp(name, kAppBusName) == 0 && to && *to)
                    *static_cast<bool*>(userdata) = true;
                return 0;
            },
            &appeared);
        // With waitMs 2000, the loop below gives up about two seconds from here.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        // Checked after the match is in place, so an owner that arrived before the subscription is
        // found here and one that arrives after sets `appeared` through the signal.
        appeared = appeared || nameHasOwner(bus);
        while (!appeared && std::chrono::steady_clock::now() < deadline) {
            if (giveUp && giveUp()) break;
            // A positive result means a message was handled (maybe the signal), so `appeared` is
            // tested again before any wait.
            if (sd_bus_process(bus, nullptr) > 0) continue;
            // Short waits: `giveUp` (a lock coming free) has no descriptor to wait on.
            sd_bus_wait(bus, 50'000);
        }
        sd_bus_slot_unref(match);
        // Reached only when waiting was asked for; with waitMs 0 a missing owner shows up as a
        // call error below and still maps to noCopy.
        if (!appeared) return SendOutcome::noCopy;
    }

    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, kAppBusName, kAppBusPath, kAppBusInterface, methodOf(command)) < 0)
        return failed("cannot build the call");
    // An installed activation file must not start a copy outside this session's environment.
    sd_bus_message_set_auto_start(call, 0);
    sd_bus_error err{};  // SD_BUS_ERROR_NULL is a C compound literal
    sd_bus_message* reply = nullptr;
    // Blocks for at most kCallTimeoutUsec.
    const int r = sd_bus_call(bus, call, kCallTimeoutUsec, &err, &reply);
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    SendOutcome outcome = SendOutcome::delivered;
    if (r < 0) {
        // These errors mean nobody owns the name, or the owner went away or did not answer in
        // time; they count as noCopy rather than a refusal.
        const bool gone = sd_bus_error_has_names(&err, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                                                 SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_DISCONNECTED);
        if (gone) {
            outcome = SendOutcome::noCopy;
        } else {
            // Uses the bus's message when there is one, otherwise the text of the negated code: r
            // = -EACCES gives "Permission denied".
            outcome = failed(std::string("the running copy refused the command (") +
                             (err.message ? err.message : std::strerror(-r)) + ")");
        }
    }
    sd_bus_error_free(&err);
    return outcome;
}

}  // namespace DesktopServices
