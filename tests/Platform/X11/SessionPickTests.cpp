// Picking in a Wayland session: the X server is recognised as XWayland and its
// root never read; the portal's PickColor against a fake portal on the session
// bus (dbus-run-session gives a private one), run on a thread of its own.

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "Platform/AppKit/HeadlessBackend.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/DesktopServices/PortalPickColor.h"
#include "Platform/X11/Session.h"
#include "Platform/X11/X11Backend.h"
#include "Platform/DesktopServices/FakePortalRequest.h"

using AppKit::DisplayPick;

namespace {

// Screenshot.PickColor as a portal answers it: the Response signal is sent
// before the method's reply, so a caller that subscribed late misses it.
class FakeColorPortal {
public:
    // `offerPickColor` false: an older portal with Screenshot alone.
    FakeColorPortal(std::optional<std::uint32_t> answer, CoreGraphics::RGBA color, bool offerPickColor = true)
        : answer_(answer), color_(color) {
        // Every constructor step can fail: on any failure ready_ stays false and no worker thread
        // starts, so a test that checks ready() skips or fails before relying on this portal.
        if (sd_bus_open_user(&bus_) < 0) return;
        // The vtable chosen here decides whether the object has PickColor at all. Both tables
        // carry Screenshot, so the older-portal case still has the interface, just without
        // PickColor.
        sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Screenshot",
                                 offerPickColor ? kVtable : kScreenshotOnly, this);
        if (sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0) return;
        ready_ = true;
        // Only this thread touches bus_ after construction. A pending answerLater is sent first,
        // then queued messages are processed. sd_bus_process returning more than 0 means it did
        // work, so the loop runs again at once. Otherwise it waits at most 20000 µs, which bounds
        // how long stop_ or answerNow_ go unnoticed to about 20 ms.
        thread_ = std::thread([this] {
            while (!stop_) {
                // exchange(false) reads and clears the flag in one step, so one answerLater sends
                // exactly one Response.
                if (answerNow_.exchange(false)) emit();
                if (sd_bus_process(bus_, nullptr) > 0) continue;
                sd_bus_wait(bus_, 20000);
            }
        });
    }
    ~FakeColorPortal() {
        // The worker is joined before the slot and bus are released, so it can never run on a
        // freed bus. The flush in flush_close sends anything still queued.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_slot_unref(slot_);
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }
    // With no answer given at construction: the person clicks now.
    void answerLater(std::uint32_t answer) {
        // answer_ is written before the atomic flag is set, so once the bus thread sees the flag
        // it also sees the answer.
        answer_ = answer;
        answerNow_ = true;
    }
    // This counts PickColor calls. It is atomic because the bus thread increments it and the test
    // thread reads it.
    std::atomic<int> calls{0};

private:
    void emit() {
        // There is nothing to send until PickColor has given a request path and an answer is
        // known. With no answer at construction, the emit inside onPickColor returns here, and
        // answerLater sends it later.
        if (path_.empty() || !answer_) return;
        sd_bus_message* m = nullptr;
        // The Response signal carries a uint response code and an a{sv} of results.
        sd_bus_message_new_signal(bus_, &m, path_.c_str(), "org.freedesktop.portal.Request", "Response");
        sd_bus_message_append(m, "u", *answer_);
        sd_bus_message_open_container(m, 'a', "{sv}");
        // Only code 0 carries results: a "color" entry whose variant holds (ddd) red, green and
        // blue. Codes 1 and 2 send an empty dict.
        if (*answer_ == 0) {
            sd_bus_message_open_container(m, 'e', "sv");
            sd_bus_message_append(m, "s", "color");
            sd_bus_message_open_container(m, 'v', "(ddd)");
            sd_bus_message_append(m, "(ddd)", color_.r, color_.g, color_.b);
            sd_bus_message_close_container(m);
            sd_bus_message_close_container(m);
        }
        sd_bus_message_close_container(m);
        sd_bus_send(bus_, m, nullptr);
        sd_bus_message_unref(m);
        // The flush pushes the signal out now rather than at the next process or wait call.
        sd_bus_flush(bus_);
    }
    static int onPickColor(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeColorPortal*>(userdata);
        ++self->calls;
        const char* parent = nullptr;
        // This reads the parent-window string only to advance the message past the first argument.
        sd_bus_message_read(m, "s", &parent);
        self->path_ = fakeRequestPath(m, readHandleToken(m));
        // The signal is emitted before the reply below, as a portal does. A caller that subscribes
        // only after reading the returned path misses it.
        self->emit();
        return sd_bus_reply_method_return(m, "o", self->path_.c_str());
    }
    static int onScreenshot(sd_bus_message* m, void*, sd_bus_error*) {
        // The reply is a fixed request path and no Response ever follows it.
        return sd_bus_reply_method_return(m, "o", "/org/freedesktop/portal/desktop/request/x/y");
    }
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("PickColor", "sa{sv}", "o", onPickColor, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Screenshot", "sa{sv}", "o", onScreenshot, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_VTABLE_END};
    static constexpr sd_bus_vtable kScreenshotOnly[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Screenshot", "sa{sv}", "o", onScreenshot, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::optional<std::uint32_t> answer_;
    CoreGraphics::RGBA color_;
    std::string path_;
    bool ready_ = false;
    std::atomic<bool> stop_{false}, answerNow_{false};
    std::thread thread_;
};

// Runs the production main loop until the pick ends or 5 s pass.
std::optional<DisplayPick> runUntilEnded(std::optional<DisplayPick>& result, double seconds = 5) {
    // duration<double> lets callers pass fractional waits such as 0.3 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!result && std::chrono::steady_clock::now() < end) Foundation::RunLoop::main().runFor(0.01);
    // nullopt here means the pick did not end within the time given.
    return result;
}

const CoreGraphics::RGBA kRed{0xE6 / 255.0, 0x39 / 255.0, 0x46 / 255.0, 1};

TEST(PortalPickColor, TheAnswerIsThePortalsColourACancelOrAReason) {
    struct Case {
        const char* name;
        // An answer of none builds no FakeColorPortal at all, so nothing owns the portal name on
        // the bus.
        std::optional<std::uint32_t> answer;  // none: no portal on the bus
        bool offerPickColor;
        DisplayPick::Outcome outcome;
        const char* problem;
    };
    // Response 2 leads to a different reason than a missing PickColor method. A missing method and
    // a missing portal both read as "offers no colour picker".
    const Case cases[] = {
        {"picked", 0u, true, DisplayPick::Outcome::picked, ""},
        {"cancelled", 1u, true, DisplayPick::Outcome::cancelled, ""},
        {"ended otherwise", 2u, true, DisplayPick::Outcome::failed, "no working colour picker"},
        {"an older portal", 0u, false, DisplayPick::Outcome::failed, "offers no colour picker"},
        {"no portal", std::nullopt, true, DisplayPick::Outcome::failed, "offers no colour picker"},
    };
    sd_bus* probe = nullptr;
    // This skips only when no session bus can be opened at all. The probe connection is closed
    // straight away.
    if (sd_bus_open_user(&probe) < 0) GTEST_SKIP() << "no session bus of our own";
    sd_bus_flush_close_unref(probe);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The portal lives in an optional scoped to one case, so it is destroyed, and the portal
        // name released, before the next case registers again.
        std::optional<FakeColorPortal> portal;
        if (c.answer) {
            portal.emplace(*c.answer, kRed, c.offerPickColor);
            ASSERT_TRUE(portal->ready());
        }
        std::optional<DisplayPick> result;
        int calls = 0;
        auto pick = DesktopServices::PortalColorPick::start([&](const DisplayPick& r) {
            ++calls;
            result = r;
        });
        ASSERT_TRUE(runUntilEnded(result));
        EXPECT_EQ(result->outcome, c.outcome);
        // find("") is 0, so an empty expected problem matches any text. The actual text is printed
        // on failure.
        EXPECT_NE(result->problem.find(c.problem), std::string::npos) << result->problem;
        if (c.outcome == DisplayPick::Outcome::picked) {
            EXPECT_EQ(result->color, kRed);
        }
        // The loop runs 20 ms more so that a second delivery of the result would show up in calls.
        Foundation::RunLoop::main().runFor(0.02);
        EXPECT_EQ(calls, 1);
    }
}

TEST(PortalPickColor, ItStaysOnTheBusUntilThePersonAnswers) {
    // With no answer, PickColor records the request path but sends nothing until answerLater.
    FakeColorPortal portal(std::nullopt, kRed);
    if (!portal.ready()) GTEST_SKIP() << "no session bus of our own";
    std::optional<DisplayPick> result;
    auto pick = DesktopServices::PortalColorPick::start([&](const DisplayPick& r) { result = r; });
    // Dropping the handle must not end the pick. The result still arrives once the portal answers.
    pick.reset();  // the pick keeps itself until the answer
    // No result within 0.3 s, while PickColor was called once, shows the pick is waiting rather
    // than failed.
    EXPECT_FALSE(runUntilEnded(result, 0.3));
    EXPECT_EQ(portal.calls, 1);
    portal.answerLater(0);
    ASSERT_TRUE(runUntilEnded(result));
    EXPECT_EQ(result->outcome, DisplayPick::Outcome::picked);
    EXPECT_EQ(result->color, kRed);
}

// The X server of a Wayland session: its root is never read, and the pick goes to the portal.
TEST(XWaylandSession, TheRootIsNeverReadAndThePickGoesToThePortal) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    {
        // On a plain X server a 4×4 root capture works and runPick declines the pick. The block
        // closes this backend before the next is opened.
        auto plain = X11Display::X11Backend::open("");
        ASSERT_TRUE(plain);
        if (plain->isXWayland()) GTEST_SKIP() << "this display is XWayland already";
        EXPECT_TRUE(plain->captureScreen(AppKit::CGRectMake(0, 0, 4, 4), 0));
        EXPECT_FALSE(plain->runPick({}, [](const DisplayPick&) {}));
    }
    const char* before = std::getenv("WAYLAND_DISPLAY");
    // The value is copied because a later setenv may invalidate the pointer getenv returned.
    const std::string saved = before ? before : "";
    // A WAYLAND_DISPLAY naming no compositor, set while opening, makes the backend treat this X
    // server as XWayland. It is restored right after open.
    setenv("WAYLAND_DISPLAY", "vexil-test-no-such-compositor", 1);
    auto backend = X11Display::X11Backend::open("");
    if (before)
        setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
    else
        unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(backend);
    EXPECT_TRUE(backend->isXWayland());
    // The capture is refused, and its reason names the Wayland session.
    EXPECT_FALSE(backend->captureScreen(AppKit::CGRectMake(0, 0, 4, 4), 0));
    EXPECT_NE(backend->captureProblem().find("Wayland session"), std::string::npos) << backend->captureProblem();

    FakeColorPortal portal(0u, kRed);
    if (!portal.ready()) GTEST_SKIP() << "no session bus of our own";
    std::optional<DisplayPick> result;
    // WAYLAND_DISPLAY is set again for the whole pick, until the run loop delivers the result.
    setenv("WAYLAND_DISPLAY", "vexil-test-no-such-compositor", 1);
    const bool taken = backend->runPick({}, [&](const DisplayPick& r) { result = r; });
    // True means the backend took the pick itself and asked the portal, which answers 0 with kRed.
    ASSERT_TRUE(taken);
    ASSERT_TRUE(runUntilEnded(result));
    if (before)
        setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
    else
        unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(result->outcome, DisplayPick::Outcome::picked);
    EXPECT_EQ(result->color, kRed);
}

// A wlroots desktop whose compositor we cannot reach: its portal's picker
// reads its own overlay over X windows, so it is not asked; the pick fails.
TEST(XWaylandSession, OnAnUnreachableWlrootsDesktopThePortalIsNotTrusted) {
    // The portal would answer 0 at once. A failure, with calls at 0, therefore shows it was never
    // asked, rather than asked and refused.
    FakeColorPortal portal(0u, kRed);
    if (!portal.ready()) GTEST_SKIP() << "no session bus of our own";
    const char* before = std::getenv("XDG_CURRENT_DESKTOP");
    const std::string saved = before ? before : "";
    setenv("XDG_CURRENT_DESKTOP", "sway", 1);
    setenv("WAYLAND_DISPLAY", "vexil-test-no-such-compositor", 1);
    std::optional<DisplayPick> result;
    auto pick = X11Display::startSessionPick({}, [&](const DisplayPick& r) { result = r; });
    ASSERT_TRUE(runUntilEnded(result));
    unsetenv("WAYLAND_DISPLAY");
    if (before)
        setenv("XDG_CURRENT_DESKTOP", saved.c_str(), 1);
    else
        unsetenv("XDG_CURRENT_DESKTOP");
    EXPECT_EQ(result->outcome, DisplayPick::Outcome::failed);
    EXPECT_NE(result->problem.find("no Wayland connection"), std::string::npos) << result->problem;
    EXPECT_EQ(portal.calls, 0);
}

// Weston: no screen copy for us and a portal that cannot pick. The person is
// told that this session cannot read the screen, not that a picker ended.
TEST(XWaylandSession, WhenNothingCanReadTheScreenThatIsTheCauseGiven) {
    // Response 2 is what ends the portal's attempt here.
    FakeColorPortal portal(2u, kRed);
    if (!portal.ready()) GTEST_SKIP() << "no session bus of our own";
    const char* before = std::getenv("XDG_CURRENT_DESKTOP");
    const std::string saved = before ? before : "";
    setenv("XDG_CURRENT_DESKTOP", "weston", 1);
    setenv("WAYLAND_DISPLAY", "vexil-test-no-such-compositor", 1);
    std::optional<DisplayPick> result;
    auto pick = X11Display::startSessionPick({}, [&](const DisplayPick& r) { result = r; });
    ASSERT_TRUE(runUntilEnded(result));
    unsetenv("WAYLAND_DISPLAY");
    if (before)
        setenv("XDG_CURRENT_DESKTOP", saved.c_str(), 1);
    else
        unsetenv("XDG_CURRENT_DESKTOP");
    // The portal is asked once. Its answer of 2 must turn into the session-wide reason, not "no
    // working colour picker".
    EXPECT_EQ(portal.calls, 1);
    EXPECT_EQ(result->outcome, DisplayPick::Outcome::failed);
    // rfind(text, 0) == 0 tests that the problem starts with this sentence.
    EXPECT_EQ(result->problem.rfind("Nothing in this session lets Vexil read the screen", 0), 0u) << result->problem;
}

}  // namespace
