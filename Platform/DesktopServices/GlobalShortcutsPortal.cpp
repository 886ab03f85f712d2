/*
 * Registers application-wide shortcuts through the desktop portal's GlobalShortcuts interface and
 * follows what the desktop actually binds. start opens a private session-bus connection,
 * subscribes to Activated and ShortcutsChanged, and begins a chain of asynchronous requests:
 * CreateSession, then ListShortcuts, then BindShortcuts when not every wanted shortcut was kept or
 * when bind asked for it. Every request goes through Session::call, which subscribes to its
 * Response signal before calling. Answers are dispatched in pump, which the main run loop's source
 * and before-wait hook drive. The callbacks update state, triggers, restored and declined and
 * announce each update through events.changed.
 */
#include "Platform/DesktopServices/GlobalShortcutsPortal.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "Platform/Foundation/Dispatch.h"
#include "Platform/DesktopServices/PortalRequest.h"

namespace DesktopServices {

namespace {
// Signal subscriptions in start also filter on this name, path and interface.
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr std::uint64_t kCallTimeoutUsec = 10'000'000;  // time for the bus to start the portal
}  // namespace

// Builds the preferred_trigger text: if modifierKeyNames lists Control then Shift, modifiers with
// key "P" give "CTRL+SHIFT+p". Any modifier name other than Control, Alt or Shift becomes LOGO. An
// empty key gives "", which appendShortcuts then leaves out.
std::string portalTrigger(AppKit::NSEventModifierFlags modifiers, const std::string& key) {
    if (key.empty()) return "";
    std::string trigger;
    for (const auto& name : AppKit::modifierKeyNames(modifiers))
        trigger += (name == "Control" ? "CTRL"
                    : name == "Alt"   ? "ALT"
                    : name == "Shift" ? "SHIFT"
                                      : "LOGO") +
                   std::string("+");
    // Key names as xkb spells them: lower-case letters, "Escape".
    std::string k = key;
    // Only single-character keys are lower-cased; longer names such as "F5" pass through
    // unchanged, and only "Esc" is renamed.
    if (k.size() == 1) k[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(k[0])));
    if (k == "Esc") k = "Escape";
    return trigger + k;
}

// Owned by GlobalShortcutsPortal on the heap; its address is the userdata of both signal
// subscriptions, so it must not move while the connection is open.
struct GlobalShortcutsPortal::Session {
    // One request: its Response subscription, then what the answer does.
    struct Request {
        // Request objects stay in `requests` until pump erases them, because both callbacks hold a
        // raw pointer to them.
        Session* owner = nullptr;
        sd_bus_slot* responseSlot = nullptr;
        sd_bus_slot* callSlot = nullptr;
        std::function<void(std::uint32_t, sd_bus_message*)> then;
        // Whichever comes first, the Response signal or an error reply to the call, sets this; the
        // other then does nothing.
        bool done = false;
    };

    sd_bus* bus = nullptr;
    sd_bus_slot* activatedSlot = nullptr;
    sd_bus_slot* changedSlot = nullptr;
    std::vector<std::unique_ptr<Request>> requests;
    Foundation::RunLoop::SourceId source = 0, hook = 0;
    // The connection's unique name, from which each request's path is built.
    std::string uniqueName;  // our name on the bus
    // The handle from CreateSession. It is empty until then, and bind uses that to defer.
    std::string session;
    std::vector<Shortcut> wanted;
    bool bindUnlessRestored = false;
    // Set by bind before a session exists; the ListShortcuts answer then binds even if every
    // shortcut was kept.
    bool pendingBind = false;
    State state = State::starting;
    bool restored = false;
    bool declined = false;
    std::string problem;
    // Shortcut id to the trigger description the desktop reported.
    std::map<std::string, std::string> triggers;
    Events events;

    ~Session() {
        if (hook) Foundation::RunLoop::main().removeBeforeWaitHook(hook);
        if (source) Foundation::RunLoop::main().removeSource(source);
        // Each request's slots are dropped before the connection closes; sd_bus_slot_unref takes a
        // null slot.
        for (auto& r : requests) {
            sd_bus_slot_unref(r->responseSlot);
            sd_bus_slot_unref(r->callSlot);
        }
        sd_bus_slot_unref(activatedSlot);
        sd_bus_slot_unref(changedSlot);
        // Closing the connection ends the portal's session with it.
        if (bus) sd_bus_flush_close_unref(bus);
    }

    void changed() {
        if (events.changed) events.changed();
    }
    void unavailable(const std::string& why) {
        state = State::unavailable;
        problem = why;
        changed();
    }

    // Calls `method` with `append` filling its arguments after a handle token
    // (options last, so the token goes in by `append`'s own hand: it gets it).
    void call(const char* method, const std::function<int(sd_bus_message*, const std::string& token)>& append,
              std::function<void(std::uint32_t, sd_bus_message*)> then) {
        // The path is where the portal emits Response for this token, so the match below listens
        // there.
        const PortalRequestPath requestPath = portalRequestPath(uniqueName, "vexil_shortcuts");
        const std::string& token = requestPath.token;
        const std::string& path = requestPath.path;
        auto request = std::make_unique<Request>();
        Request* raw = request.get();
        raw->owner = this;
        raw->then = std::move(then);
        // Subscribed before the call: the answer cannot come first.
        sd_bus_match_signal(
            bus, &raw->responseSlot, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
            [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                // Response's first argument is the portal's code: 0 success, 1 cancelled by the
                // person, 2 other. The default of 2 also covers a failed read. The results
                // dictionary is left unread in `m` for `then` to parse.
                auto* r = static_cast<Request*>(userdata);
                if (r->done) return 0;
                r->done = true;
                std::uint32_t response = 2;
                sd_bus_message_read(m, "u", &response);
                if (r->then) r->then(response, m);
                return 0;
            },
            raw);
        sd_bus_message* m = nullptr;
        int result = sd_bus_message_new_method_call(bus, &m, kPortal, kPortalPath, kInterface, method);
        if (result >= 0) result = append(m, token);
        // The reply callback acts only on an error. A successful reply just names the request
        // object, and the real answer comes later as Response.
        if (result >= 0)
            result = sd_bus_call_async(
                bus, &raw->callSlot, m,
                [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
                    auto* r = static_cast<Request*>(userdata);
                    if (const sd_bus_error* e = sd_bus_message_get_error(reply); e && !r->done) {
                        r->done = true;
                        r->owner->unavailable(std::string("the desktop portal offers no global shortcuts (") +
                                              (e->name ? e->name : "?") + ")");
                    }
                    return 0;
                },
                raw, kCallTimeoutUsec);
        sd_bus_message_unref(m);
        // Kept even when the call could not be made, with done set, so the next pump frees its
        // slots.
        requests.push_back(std::move(request));
        if (result < 0) {
            raw->done = true;
            unavailable("Vexil cannot ask the desktop portal");
        }
    }

    // Writes a(sa{sv}): each shortcut is its id and a dictionary with its description and, when
    // non-empty, its preferred_trigger. After the first negative result every later step is
    // skipped, and that code is returned.
    static int appendShortcuts(sd_bus_message* m, const std::vector<Shortcut>& list) {
        int r = sd_bus_message_open_container(m, 'a', "(sa{sv})");
        for (const auto& s : list) {
            if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sa{sv}");
            if (r >= 0) r = sd_bus_message_append(m, "s", s.id.c_str());
            if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
            if (r >= 0) r = sd_bus_message_append(m, "{sv}", "description", "s", s.description.c_str());
            if (r >= 0 && !s.preferredTrigger.empty())
                r = sd_bus_message_append(m, "{sv}", "preferred_trigger", "s", s.preferredTrigger.c_str());
            if (r >= 0) r = sd_bus_message_close_container(m);
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
    }

    // The a(sa{sv}) `shortcuts` of a Response's results: id → trigger_description.
    static std::map<std::string, std::string> readShortcuts(sd_bus_message* m) {
        std::map<std::string, std::string> found;
        if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return found;
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            if (key && std::strcmp(key, "shortcuts") == 0 && sd_bus_message_enter_container(m, 'v', "a(sa{sv})") > 0) {
                readShortcutList(m, found);
                sd_bus_message_exit_container(m);
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        return found;
    }
    // Reads the array itself, so it also serves ShortcutsChanged's second argument. A shortcut
    // without a string trigger_description maps to "", and a repeated id keeps its last trigger.
    static void readShortcutList(sd_bus_message* m, std::map<std::string, std::string>& found) {
        if (sd_bus_message_enter_container(m, 'a', "(sa{sv})") <= 0) return;
        while (sd_bus_message_enter_container(m, 'r', "sa{sv}") > 0) {
            const char* id = nullptr;
            sd_bus_message_read(m, "s", &id);
            std::string trigger;
            sd_bus_message_enter_container(m, 'a', "{sv}");
            while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(m, "s", &key);
                const char* contents = nullptr;
                sd_bus_message_peek_type(m, nullptr, &contents);
                if (key && std::strcmp(key, "trigger_description") == 0 && contents &&
                    std::strcmp(contents, "s") == 0) {
                    const char* v = nullptr;
                    sd_bus_message_read(m, "v", "s", &v);
                    trigger = v ? v : "";
                } else {
                    sd_bus_message_skip(m, "v");
                }
                sd_bus_message_exit_container(m);
            }
            // Two exits: first the options dictionary, then the shortcut's struct.
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
            if (id) found[id] = trigger;
        }
        sd_bus_message_exit_container(m);
    }

    void createSession() {
        // The session token is the fixed prefix followed by the process id, so a pid of 4242 gives
        // "vexil4242". `call` runs the append lambda before returning, so capturing this local by
        // reference holds.
        const std::string sessionToken = "vexil" + std::to_string(getpid());
        call(
            "CreateSession",
            [&](sd_bus_message* m, const std::string& token) {
                return sd_bus_message_append(m, "a{sv}", 2, "handle_token", "s", token.c_str(), "session_handle_token",
                                             "s", sessionToken.c_str());
            },
            [this](std::uint32_t response, sd_bus_message* m) {
                // Any non-zero code, a cancel included, ends in unavailable, and nothing is
                // retried.
                if (response != 0) return unavailable("the desktop portal gave no global shortcuts session");
                if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
                    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                        const char* key = nullptr;
                        sd_bus_message_read(m, "s", &key);
                        const char* contents = nullptr;
                        sd_bus_message_peek_type(m, nullptr, &contents);
                        // A string by the documentation, an object path from some backends.
                        if (key && std::strcmp(key, "session_handle") == 0 && contents &&
                            (std::strcmp(contents, "s") == 0 || std::strcmp(contents, "o") == 0)) {
                            const char* v = nullptr;
                            // The type peeked above decides the read, and both "s" and "o" come
                            // back as a char pointer.
                            sd_bus_message_enter_container(m, 'v', contents);
                            sd_bus_message_read_basic(m, contents[0], &v);
                            sd_bus_message_exit_container(m);
                            session = v ? v : "";
                        } else {
                            sd_bus_message_skip(m, "v");
                        }
                        sd_bus_message_exit_container(m);
                    }
                }
                if (session.empty()) return unavailable("the desktop portal named no global shortcuts session");
                // The next step is taken only once a session handle is known.
                listShortcuts();
            });
    }

    // What the desktop already keeps for Vexil: the person's keys from an earlier run.
    void listShortcuts() {
        call(
            "ListShortcuts",
            [&](sd_bus_message* m, const std::string& token) {
                return sd_bus_message_append(m, "oa{sv}", session.c_str(), 1, "handle_token", "s", token.c_str());
            },
            [this](std::uint32_t response, sd_bus_message* m) {
                std::map<std::string, std::string> kept;
                // A failed or cancelled list counts as nothing kept.
                if (response == 0) kept = readShortcuts(m);
                // With wanted {pick, library} and kept {pick}, all is false, so the state becomes
                // notBound and a bind follows only if bindUnlessRestored or pendingBind is set. An
                // empty wanted list is never restored.
                bool all = !wanted.empty();
                for (const auto& w : wanted) all = all && kept.count(w.id);
                if (all && !pendingBind) {
                    restored = true;
                    // The whole kept map is taken, including any ids beyond `wanted`.
                    triggers = std::move(kept);
                    state = State::bound;
                    changed();
                    return;
                }
                state = State::notBound;
                if (bindUnlessRestored || pendingBind) {
                    sendBind();
                    return;
                }
                changed();
            });
    }

    void sendBind() {
        pendingBind = false;
        // Stays starting while the desktop may be showing its dialog, until the answer arrives.
        state = State::starting;
        const auto list = wanted;
        call(
            "BindShortcuts",
            [&](sd_bus_message* m, const std::string& token) {
                int r = sd_bus_message_append(m, "o", session.c_str());
                if (r >= 0) r = appendShortcuts(m, list);
                // The empty string is the parent window identifier, followed by the options with
                // the handle token.
                if (r >= 0) r = sd_bus_message_append(m, "sa{sv}", "", 1, "handle_token", "s", token.c_str());
                return r;
            },
            [this](std::uint32_t response, sd_bus_message* m) {
                restored = false;
                // A code of 1 means the person cancelled the dialog; declined keeps that value
                // until the next bind answer.
                declined = response == 1;
                if (response == 0) {
                    // The desktop's dialog may have chosen other keys: its word stands.
                    triggers = readShortcuts(m);
                    state = State::bound;
                } else {
                    state = State::notBound;
                }
                changed();
            });
    }

    // Dispatches everything pending and flushes it. Then it erases answered requests here, outside
    // sd_bus_process, so a callback never frees the slot it runs from. Last, it sets the source's
    // watched events to what sd-bus needs now, POLLOUT included while output is queued.
    void pump() {
        if (!bus) return;
        while (sd_bus_process(bus, nullptr) > 0) {}
        sd_bus_flush(bus);
        // Answered requests leave (never from inside their own callbacks).
        for (auto it = requests.begin(); it != requests.end();) {
            if ((*it)->done) {
                sd_bus_slot_unref((*it)->responseSlot);
                sd_bus_slot_unref((*it)->callSlot);
                it = requests.erase(it);
            } else {
                ++it;
            }
        }
        if (const int ev = sd_bus_get_events(bus); ev >= 0 && source)
            Foundation::RunLoop::main().setSourceEvents(source, static_cast<short>(ev));
    }
};

namespace {

using Session = GlobalShortcutsPortal::Session;

// Activated carries the session handle and the shortcut id first. A signal for another session, or
// any signal before a session exists (an empty handle matches nothing), is ignored.
int onActivated(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<Session*>(userdata);
    const char *session = nullptr, *id = nullptr;
    if (sd_bus_message_read(m, "os", &session, &id) < 0 || !session || !id) return 0;
    if (s->session != session || !s->events.activated) return 0;
    // From the main queue: a pick may run a modal piece of the program.
    auto activated = s->events.activated;
    // The id is copied into a std::string because the message's memory is not kept after this
    // callback returns.
    Foundation::DispatchQueue::main()->async([activated, which = std::string(id)] { activated(which); });
    return 0;
}

// Replaces the whole trigger map with the list in the signal; restored and state are left as they
// are.
int onShortcutsChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<Session*>(userdata);
    const char* session = nullptr;
    if (sd_bus_message_read(m, "o", &session) < 0 || !session || s->session != session) return 0;
    // Changed in the desktop's own settings: taken as they are, never bound over.
    std::map<std::string, std::string> now;
    Session::readShortcutList(m, now);
    s->triggers = std::move(now);
    s->changed();
    return 0;
}

}  // namespace

GlobalShortcutsPortal::GlobalShortcutsPortal(std::unique_ptr<Session> s) : s_(std::move(s)) {}
GlobalShortcutsPortal::~GlobalShortcutsPortal() = default;

// Always returns an object, so callers read state and problem even on failure. The two early
// failures set unavailable without calling events.changed. Signals are matched before
// createSession, the source is added with the events sd-bus wants at that moment, and the final
// pump sends the queued CreateSession call.
std::unique_ptr<GlobalShortcutsPortal> GlobalShortcutsPortal::start(std::vector<Shortcut> wanted,
                                                                    bool bindUnlessRestored, Events events) {
    auto s = std::make_unique<Session>();
    s->wanted = std::move(wanted);
    s->bindUnlessRestored = bindUnlessRestored;
    s->events = std::move(events);
    Session* raw = s.get();
    std::unique_ptr<GlobalShortcutsPortal> portal(new GlobalShortcutsPortal(std::move(s)));
    if (sd_bus_open_user(&raw->bus) < 0) {
        raw->bus = nullptr;
        raw->state = State::unavailable;
        raw->problem = "there is no session bus to reach the desktop portal";
        return portal;
    }
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(raw->bus, &unique) < 0 || !unique) {
        raw->state = State::unavailable;
        raw->problem = "there is no name on the session bus";
        return portal;
    }
    raw->uniqueName = unique;
    sd_bus_match_signal(raw->bus, &raw->activatedSlot, kPortal, kPortalPath, kInterface, "Activated", onActivated, raw);
    sd_bus_match_signal(raw->bus, &raw->changedSlot, kPortal, kPortalPath, kInterface, "ShortcutsChanged",
                        onShortcutsChanged, raw);
    raw->createSession();
    auto& loop = Foundation::RunLoop::main();
    GlobalShortcutsPortal* self = portal.get();
    raw->source = loop.addSource(sd_bus_get_fd(raw->bus), static_cast<short>(sd_bus_get_events(raw->bus)),
                                 [self](short) { self->process(); });
    raw->hook = loop.addBeforeWaitHook([self] { self->process(); });
    raw->pump();
    return portal;
}

// `wanted` is replaced even when nothing is sent, so a deferred bind uses the latest list. Before
// a session exists, the ListShortcuts answer sends the bind.
void GlobalShortcutsPortal::bind(std::vector<Shortcut> wanted) {
    s_->wanted = std::move(wanted);
    if (s_->state == State::unavailable) return;
    if (s_->session.empty()) {
        s_->pendingBind = true;  // once the session is there
        return;
    }
    s_->sendBind();
    s_->pump();
}

GlobalShortcutsPortal::State GlobalShortcutsPortal::state() const { return s_->state; }
bool GlobalShortcutsPortal::restored() const { return s_->restored; }
bool GlobalShortcutsPortal::declined() const { return s_->declined; }
const std::string& GlobalShortcutsPortal::problem() const { return s_->problem; }
// The reference stays valid while the portal lives, but its contents are replaced on each bind or
// list answer and on ShortcutsChanged.
const std::map<std::string, std::string>& GlobalShortcutsPortal::triggers() const { return s_->triggers; }

void GlobalShortcutsPortal::process() { s_->pump(); }

}  // namespace DesktopServices
