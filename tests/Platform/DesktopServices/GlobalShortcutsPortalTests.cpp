// Global shortcuts through a fake portal on a bus of the test's own (its own
// thread): the session is made, the shortcuts the desktop already keeps are
// taken as they are (restored), others are bound with the stored keys as
// preferred triggers, the desktop's own choice of keys stands, and an
// activation of our session (only ours) reaches the application.

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Dispatch.h"
#include "Platform/DesktopServices/GlobalShortcutsPortal.h"
#include "FakePortalRequest.h"
#include "tests/support/PrivateBus.h"

namespace {

using namespace std::chrono_literals;
using DesktopServices::GlobalShortcutsPortal;

// Plays the global shortcuts portal. It claims the portal's well-known name on the user bus, which
// is the private bus the test starts, and serves three methods from its own thread. Its state
// persists across sessions, so a second start sees what an earlier accepted bind kept.
class FakeShortcutsPortal {
public:
    // What the person answers in the desktop's dialog (0 accept, 1 decline),
    // and the keys the desktop picks instead of a preferred trigger.
    std::atomic<std::uint32_t> answer{0};
    // Maps a shortcut id to the keys the desktop keeps instead of that shortcut's preferred
    // trigger. The test fills it before any portal is started, and onBind reads it.
    std::map<std::string, std::string> desktopChoice;

    FakeShortcutsPortal() {
        // If the bus cannot be opened, or the name cannot be taken, ready_ stays false and no
        // thread starts, so tests check ready() first.
        if (sd_bus_open_user(&bus_) < 0) return;
        sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/portal/desktop",
                                 "org.freedesktop.portal.GlobalShortcuts", kVtable, this);
        // The name is requested only after the vtable is added, so a call that arrives as soon as
        // the name is owned already finds the object.
        if (sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0) return;
        ready_ = true;
        // The serving thread processes one message at a time until none is pending. It then waits
        // up to 20000 µs (sd_bus_wait takes microseconds), so a stop_ that has been set is seen
        // within about 20 ms.
        thread_ = std::thread([this] {
            while (!stop_) {
                {
                    // The handlers run inside sd_bus_process, so holding mutex_ here keeps their
                    // writes to sessions_, session_, binds_ and kept_ exclusive with the accessors
                    // and with activate().
                    std::lock_guard lock(mutex_);
                    if (sd_bus_process(bus_, nullptr) > 0) continue;
                }
                // The wait happens outside the lock, so activate() and the accessors are not held
                // up while the bus is idle.
                sd_bus_wait(bus_, 20000);
            }
        });
    }
    // The thread is joined before the slot and the bus are released, because it uses both until it
    // sees stop_.
    ~FakeShortcutsPortal() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_slot_unref(slot_);
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }

    int sessions() {
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    // Every BindShortcuts: id → preferred trigger.
    std::vector<std::map<std::string, std::string>> binds() {
        std::lock_guard lock(mutex_);
        return binds_;
    }
    std::string lastSession() {
        std::lock_guard lock(mutex_);
        return session_;
    }
    // Emits Activated on the portal object, carrying the given session handle, the shortcut id, a
    // uint64 of 1 and an empty options dictionary. Taking mutex_ keeps the emission off the bus
    // while the serving thread is processing. The flush sends the signal now rather than on the
    // thread's next turn.
    void activate(const std::string& session, const std::string& id) {
        std::lock_guard lock(mutex_);
        sd_bus_emit_signal(bus_, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts",
                           "Activated", "osta{sv}", session.c_str(), id.c_str(), std::uint64_t{1}, 0);
        sd_bus_flush(bus_);
    }

private:
    // The Response with the shortcuts the desktop keeps.
    void respondWithKept(const std::string& path, std::uint32_t code) {
        // Builds Response(u code, a{sv}) with one entry, "shortcuts", holding an array of (id,
        // {description, trigger_description}) built from kept_. The trigger is sent as its
        // description. When kept_ is empty, the array is empty.
        sd_bus_message* s = nullptr;
        sd_bus_message_new_signal(bus_, &s, path.c_str(), "org.freedesktop.portal.Request", "Response");
        sd_bus_message_append(s, "u", code);
        sd_bus_message_open_container(s, 'a', "{sv}");
        sd_bus_message_open_container(s, 'e', "sv");
        sd_bus_message_append(s, "s", "shortcuts");
        sd_bus_message_open_container(s, 'v', "a(sa{sv})");
        sd_bus_message_open_container(s, 'a', "(sa{sv})");
        // The 2 is the count of dictionary entries that follow for each shortcut.
        for (const auto& [id, trigger] : kept_)
            sd_bus_message_append(s, "(sa{sv})", id.c_str(), 2, "description", "s", "?", "trigger_description", "s",
                                  trigger.c_str());
        // Four closes, innermost first: the shortcuts array, the variant, the dict entry, and the
        // dictionary.
        sd_bus_message_close_container(s);
        sd_bus_message_close_container(s);
        sd_bus_message_close_container(s);
        sd_bus_message_close_container(s);
        sd_bus_send(bus_, s, nullptr);
        sd_bus_message_unref(s);
    }
    // Replies with the request path, then emits Response on that path with a new session handle.
    // Each call numbers the session one higher, so a second start gets ".../vexil2" and sessions()
    // returns 2.
    static int onCreateSession(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeShortcutsPortal*>(userdata);
        const std::string path = fakeRequestPath(m, readHandleToken(m));
        const int r = sd_bus_reply_method_return(m, "o", path.c_str());
        self->session_ = "/org/freedesktop/portal/desktop/session/x/vexil" + std::to_string(++self->sessions_);
        sd_bus_emit_signal(self->bus_, path.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", 0u, 1,
                           "session_handle", "s", self->session_.c_str());
        return r;
    }
    static int onList(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeShortcutsPortal*>(userdata);
        // Skips the session handle, so every session is answered with the same kept set.
        sd_bus_message_skip(m, "o");
        const std::string path = fakeRequestPath(m, readHandleToken(m));
        const int r = sd_bus_reply_method_return(m, "o", path.c_str());
        // Answers with code 0 and kept_. On a first run kept_ is empty; on later runs it holds
        // what the last accepted bind stored.
        self->respondWithKept(path, 0);
        return r;
    }
    // Records the ids asked for with their preferred triggers, then answers with kept_. Only an
    // accepted answer (0) replaces kept_, so a declined bind leaves the earlier shortcuts in
    // place.
    static int onBind(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeShortcutsPortal*>(userdata);
        sd_bus_message_skip(m, "o");
        std::map<std::string, std::string> asked;
        sd_bus_message_enter_container(m, 'a', "(sa{sv})");
        // Each shortcut is a struct of an id string and an options dictionary. A shortcut without
        // preferred_trigger is recorded with an empty string.
        while (sd_bus_message_enter_container(m, 'r', "sa{sv}") > 0) {
            const char* id = nullptr;
            sd_bus_message_read(m, "s", &id);
            std::string preferred;
            sd_bus_message_enter_container(m, 'a', "{sv}");
            while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(m, "s", &key);
                if (std::string(key) == "preferred_trigger") {
                    const char* v = nullptr;
                    sd_bus_message_read(m, "v", "s", &v);
                    preferred = v;
                } else {
                    sd_bus_message_skip(m, "v");
                }
                sd_bus_message_exit_container(m);
            }
            // Leaves the options dictionary first, then the struct.
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
            // If an id appears twice, the later entry overwrites the earlier one.
            asked[id] = preferred;
        }
        sd_bus_message_exit_container(m);
        // Skips the parent window string, so readHandleToken starts at the trailing options.
        sd_bus_message_skip(m, "s");
        const std::string path = fakeRequestPath(m, readHandleToken(m));
        self->binds_.push_back(asked);
        const int r = sd_bus_reply_method_return(m, "o", path.c_str());
        if (self->answer == 0) {
            // The desktop keeps what the person chose, by id, for the next run.
            self->kept_.clear();
            // Example: asked {pick: CTRL+LOGO+o, library: CTRL+LOGO+i} with desktopChoice {pick:
            // Ctrl+Alt+P} keeps {pick: Ctrl+Alt+P, library: CTRL+LOGO+i}.
            for (const auto& [id, preferred] : asked) {
                auto choice = self->desktopChoice.find(id);
                self->kept_[id] = choice != self->desktopChoice.end() ? choice->second : preferred;
            }
        }
        // A declined bind still gets a Response, with code 1 and the shortcuts kept before.
        self->respondWithKept(path, self->answer);
        return r;
    }
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("CreateSession", "a{sv}", "o", onCreateSession, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ListShortcuts", "oa{sv}", "o", onList, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("BindShortcuts", "oa(sa{sv})sa{sv}", "o", onBind, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    int sessions_ = 0;
    std::string session_;
    std::vector<std::map<std::string, std::string>> binds_;
    std::map<std::string, std::string> kept_;
};

// Turns the main run loop (the portal's bus is one of its sources) until `done`, 10 s at most.
bool turnUntil(const std::function<bool()>& done) {
    // Each pass turns the main loop for about 0.02 s. done() is evaluated once more after the
    // deadline, so a result that arrives on the last pass still counts.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) Foundation::RunLoop::main().runFor(0.02);
    return done();
}

// Builds both shortcuts; only the keys of "pick" vary between calls.
std::vector<GlobalShortcutsPortal::Shortcut> ours(const std::string& pickKeys) {
    return {{"pick", "Pick a colour", pickKeys}, {"library", "Show the colour library", "CTRL+LOGO+i"}};
}

// Two starts share one fake. The first start finds nothing kept and binds; the second restores
// what the first bind kept.
TEST(GlobalShortcutsPortal, BindsRestoresRebindsAndPassesOnOnlyItsOwnActivations) {
    bustest::PrivateBus privateBus;
    if (!privateBus.ready()) GTEST_SKIP() << "dbus-daemon cannot be started here";
    FakeShortcutsPortal fake;
    ASSERT_TRUE(fake.ready());
    // Set before the start, because onBind reads it during the first bind.
    fake.desktopChoice["pick"] = "Ctrl+Alt+P";  // the person chose other keys in the desktop's dialog

    std::vector<std::string> activated;
    GlobalShortcutsPortal::Events events;
    events.activated = [&](const std::string& id) { activated.push_back(id); };
    {
        // This portal ends with its scope before the second start, while the fake and its kept_
        // outlive it.
        auto portal = GlobalShortcutsPortal::start(ours("CTRL+LOGO+o"), true, events);
        ASSERT_TRUE(turnUntil([&] { return portal->state() == GlobalShortcutsPortal::State::bound; }))
            << portal->problem();
        // ListShortcuts returned nothing on this first run, so the portal had to bind.
        EXPECT_FALSE(portal->restored());
        ASSERT_EQ(fake.binds().size(), 1u);
        EXPECT_EQ(fake.binds()[0],
                  (std::map<std::string, std::string>{{"pick", "CTRL+LOGO+o"}, {"library", "CTRL+LOGO+i"}}));
        // The reported trigger is the desktop's choice, not the preferred keys that were sent.
        EXPECT_EQ(portal->triggers().at("pick"), "Ctrl+Alt+P");

        fake.activate(fake.lastSession(), "pick");
        // The middle activation names another session. Only the two for lastSession() should reach
        // events.activated, and in order.
        fake.activate("/org/freedesktop/portal/desktop/session/x/someone_else", "library");
        fake.activate(fake.lastSession(), "library");
        // Waits for at least two ids. If the foreign activation were passed on, the comparison
        // below would show it.
        ASSERT_TRUE(turnUntil([&] { return activated.size() >= 2; }));
        EXPECT_EQ(activated, (std::vector<std::string>{"pick", "library"}));
    }

    // The next run: the desktop keeps them, so nothing is bound and no dialog shows.
    auto portal = GlobalShortcutsPortal::start(ours("CTRL+LOGO+o"), true, events);
    // The second start makes a second CreateSession, and ListShortcuts now returns the two kept
    // shortcuts.
    ASSERT_TRUE(turnUntil([&] { return portal->state() == GlobalShortcutsPortal::State::bound; }));
    EXPECT_TRUE(portal->restored());
    EXPECT_EQ(fake.sessions(), 2);
    // The count is still 1, so no BindShortcuts was sent on restore.
    EXPECT_EQ(fake.binds().size(), 1u);
    EXPECT_EQ(portal->triggers().at("pick"), "Ctrl+Alt+P") << "the desktop's choice stands";

    // A change in Preferences binds again with the new keys; declined, nothing is bound.
    fake.answer = 1;
    // The fake's answer is 1 at this point, so this bind is declined. The fake records the bind
    // but keeps kept_ unchanged.
    portal->bind(ours("CTRL+SHIFT+LOGO+p"));
    // Waits for both conditions: the second bind is recorded and the portal reports the decline.
    ASSERT_TRUE(turnUntil([&] { return fake.binds().size() == 2 && portal->declined(); }));
    EXPECT_EQ(fake.binds()[1].at("pick"), "CTRL+SHIFT+LOGO+p");
    EXPECT_EQ(portal->state(), GlobalShortcutsPortal::State::notBound);
}

// No fake here, so nothing owns the portal's name on the private bus.
TEST(GlobalShortcutsPortal, WithoutThePortalItSaysSoAndBindsNothing) {
    bustest::PrivateBus privateBus;
    if (!privateBus.ready()) GTEST_SKIP() << "dbus-daemon cannot be started here";
    auto portal = GlobalShortcutsPortal::start(ours("CTRL+LOGO+o"), true, {});
    ASSERT_TRUE(turnUntil([&] { return portal->state() == GlobalShortcutsPortal::State::unavailable; }));
    EXPECT_NE(portal->problem().find("no global shortcuts"), std::string::npos) << portal->problem();
    // Calling bind on an unavailable portal changes nothing.
    portal->bind(ours("CTRL+LOGO+p"));  // harmless
    EXPECT_EQ(portal->state(), GlobalShortcutsPortal::State::unavailable);
}

// As these cases show, modifiers come out as CTRL, ALT, SHIFT and LOGO joined by "+". A single
// letter is lowercased, Esc is written as Escape, and an empty key gives an empty trigger.
TEST(GlobalShortcutsPortal, TriggersAreWrittenTheXdgWay) {
    using namespace AppKit;
    EXPECT_EQ(DesktopServices::portalTrigger(NSEventModifierFlagControl | NSEventModifierFlagCommand, "O"),
              "CTRL+LOGO+o");
    EXPECT_EQ(DesktopServices::portalTrigger(NSEventModifierFlagOption | NSEventModifierFlagShift, "F5"),
              "ALT+SHIFT+F5");
    EXPECT_EQ(DesktopServices::portalTrigger(NSEventModifierFlagControl, "Esc"), "CTRL+Escape");
    EXPECT_EQ(DesktopServices::portalTrigger(NSEventModifierFlagControl, ""), "");
}

}  // namespace
