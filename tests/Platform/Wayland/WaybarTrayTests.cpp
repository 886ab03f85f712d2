// The status item in waybar's tray on headless sway: the application itself
// (over XWayland) with waybar as the panel, a native window of one colour
// under the bar, input through the virtual pointer. waybar's look is pinned
// (a bar of one colour along the top with the tray alone at its right end),
// so where the icon and the menus are is read from the screen. One session
// serves every case (label `wayland`).

#include <cairo.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SwaySession.h"
#include "support/TestEnvironment.h"

using WaylandTests::SwaySession;

namespace {

constexpr long kDesktop = 0x2A9D8F;  // the native window under the bar
constexpr long kBar = 0x1D2430;
constexpr int kBarHeight = 30;
constexpr const char* kPicked = "2A9D8F";

// Waits (bounded) for `done`, looking again as fast as the screen and the bus answer.
bool waitFor(const std::function<bool()>& done, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done())
        if (std::chrono::steady_clock::now() > end) return false;
    return true;
}

std::string upper(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// --- the screen ----------------------------------------------------------------------------

struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;  // inclusive
    bool empty() const { return x1 < x0; }
    int midX() const { return (x0 + x1) / 2; }
    int midY() const { return (y0 + y1) / 2; }
    void add(int x, int y) { x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y); }
};

std::string describe(const Box& b) {
    return b.empty() ? "nothing"
                     : "(" + std::to_string(b.x0) + ", " + std::to_string(b.y0) + ")-(" + std::to_string(b.x1) + ", " +
                           std::to_string(b.y1) + ")";
}

int lightness(std::uint32_t rgb) { return (((rgb >> 16) & 0xFF) * 3 + ((rgb >> 8) & 0xFF) * 6 + (rgb & 0xFF)) / 10; }

// The pointer waits in the bottom right corner between steps: the compositor draws
// it into what the tests read, so that corner is never looked at.
constexpr int kParkX = 1279, kParkY = 799, kCursorRoom = 32;
bool parked(int x, int y) { return x > kParkX - kCursorRoom && y > kParkY - kCursorRoom; }

// Where a picture taken at (left, top) is not `colour`, in layout points.
Box differing(const WaylandDisplay::OutputPicture& p, long colour, int left, int top) {
    Box b;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (static_cast<long>(p.at(x, y)) != colour && !parked(left + x, top + y)) b.add(left + x, top + y);
    return b;
}

// The first label of a menu drawn light with dark text, in the columns `menu` spans (the menu
// may begin over the bar): the middle of its first row of text.
std::optional<std::pair<int, int>> firstLabel(const WaylandDisplay::OutputPicture& p, const Box& menu) {
    if (menu.empty()) return std::nullopt;
    // The menu's body: its first row that is mostly light.
    int bodyTop = -1, bodyLeft = p.width, bodyRight = -1;
    for (int y = 0; y <= menu.y1 && bodyTop < 0; ++y) {
        int light = 0;
        for (int x = menu.x0; x <= menu.x1; ++x) light += lightness(p.at(x, y)) > 200;
        if (light > (menu.x1 - menu.x0) / 2) bodyTop = y;
    }
    if (bodyTop < 0) return std::nullopt;
    for (int x = menu.x0; x <= menu.x1; ++x)
        if (lightness(p.at(x, bodyTop)) > 200) bodyLeft = std::min(bodyLeft, x), bodyRight = std::max(bodyRight, x);
    int textTop = -1, textBottom = -1, textLeft = -1;
    for (int y = bodyTop; y <= menu.y1; ++y) {
        int firstDark = -1;
        for (int x = bodyLeft; x <= bodyRight && firstDark < 0; ++x)
            if (lightness(p.at(x, y)) < 110) firstDark = x;
        if (firstDark >= 0) {
            if (textTop < 0) textTop = y, textLeft = firstDark;
            textLeft = std::min(textLeft, firstDark);
            textBottom = y;
        } else if (textTop >= 0) {
            break;
        }
    }
    if (textTop < 0) return std::nullopt;
    return std::pair{textLeft + 12, (textTop + textBottom) / 2};
}

// --- the bus -------------------------------------------------------------------------------

struct MenuEntry {
    int id = 0;
    std::string label, type;
    bool visible = true;
    std::vector<MenuEntry> children;
};

bool readEntry(sd_bus_message* m, MenuEntry& e) {
    if (sd_bus_message_enter_container(m, 'r', "ia{sv}av") <= 0) return false;
    sd_bus_message_read(m, "i", &e.id);
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        const std::string k = key ? key : "";
        if (k == "label" || k == "type") {
            const char* v = nullptr;
            sd_bus_message_read(m, "v", "s", &v);
            (k == "label" ? e.label : e.type) = v ? v : "";
        } else if (k == "visible") {
            int v = 1;
            sd_bus_message_read(m, "v", "b", &v);
            e.visible = v;
        } else {
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_enter_container(m, 'a', "v");
    while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
        e.children.emplace_back();
        readEntry(m, e.children.back());
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    return true;
}

// The test's own connection to the session's bus, where waybar keeps the watcher.
struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() {
        if (bus) sd_bus_flush_close_unref(bus);
    }
    bool open() { return sd_bus_open_user(&bus) >= 0; }

    bool hasOwner(const char* name) {
        sd_bus_message* reply = nullptr;
        int owned = 0;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", name) >= 0)
            sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        return owned;
    }
    // The items on the watcher, as "service/path".
    std::vector<std::string> registeredItems() {
        char** items = nullptr;
        std::vector<std::string> out;
        if (sd_bus_get_property_strv(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                     "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", nullptr,
                                     &items) < 0)
            return out;
        for (char** i = items; i && *i; ++i) {
            out.emplace_back(*i);
            std::free(*i);
        }
        std::free(items);
        return out;
    }
    std::optional<bool> itemIsMenu(const std::string& service, const std::string& path) {
        sd_bus_message* reply = nullptr;
        int v = 0;
        const int r = sd_bus_get_property(bus, service.c_str(), path.c_str(), "org.kde.StatusNotifierItem",
                                          "ItemIsMenu", nullptr, &reply, "b");
        if (r >= 0) sd_bus_message_read(reply, "b", &v);
        sd_bus_message_unref(reply);
        if (r < 0) return std::nullopt;
        return v != 0;
    }
    std::string menuPath(const std::string& service, const std::string& path) {
        sd_bus_message* reply = nullptr;
        const char* v = nullptr;
        std::string out;
        if (sd_bus_get_property(bus, service.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "Menu", nullptr,
                                &reply, "o") >= 0 &&
            sd_bus_message_read(reply, "o", &v) >= 0 && v)
            out = v;
        sd_bus_message_unref(reply);
        return out;
    }
    // The menu's visible entries at the top level, as the host reads them.
    std::vector<MenuEntry> menu(const std::string& service, const std::string& path) {
        sd_bus_message* reply = nullptr;
        MenuEntry root;
        std::uint32_t revision = 0;
        if (sd_bus_call_method(bus, service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout", nullptr,
                               &reply, "iias", 0, -1, 0) >= 0 &&
            sd_bus_message_read(reply, "u", &revision) >= 0)
            readEntry(reply, root);
        sd_bus_message_unref(reply);
        std::vector<MenuEntry> shown;
        for (auto& e : root.children)
            if (e.visible) shown.push_back(std::move(e));
        return shown;
    }
    bool activate(const std::string& service, const std::string& path, int x, int y) {
        return sd_bus_call_method(bus, service.c_str(), path.c_str(), "org.kde.StatusNotifierItem", "Activate", nullptr,
                                  nullptr, "ii", x, y) >= 0;
    }
};

// The clipboard as an X client reads it; empty when it cannot be read.
std::string clipboardText() {
    std::string out;
    if (FILE* p = popen("timeout 5 xclip -o -selection clipboard 2>/dev/null", "r")) {
        char buf[256];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

class WaybarTray : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vexil::test::programAvailable("waybar")) {
            skipReason = "waybar is not installed";
            return;
        }
        std::string why;
        session = SwaySession::shared(&why);
        if (!session) {
            skipReason = why;
            return;
        }
        const char* home = std::getenv("VEXIL_HOME");
        logs = home ? home : session->runtimeDir();
        problem = start();
    }
    static void TearDownTestSuite() { bus.reset(); }

    void SetUp() override {
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
        ASSERT_TRUE(problem.empty()) << problem << logTails();
    }
    void TearDown() override {
        if (HasFailure()) saveShot(testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    // waybar with a pinned look, the window under it, then the application: empty when all show.
    static std::string start() {
        const std::string dir = session->runtimeDir() + "/waybar";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::ofstream(dir + "/config") << R"({"layer": "top", "position": "top", "height": )" << kBarHeight
                                       << R"(, "modules-right": ["tray"], "tray": {"icon-size": 20, "spacing": 4}})";
        std::ofstream(dir + "/style.css") << "window#waybar { background: #1D2430; border: none; }\n"
                                             "#tray { padding: 0 6px; margin: 0; }\n";
        session->spawn({VEXIL_TEST_WAYLAND_WINDOW, kPicked});
        // Its own settings folder, the toolkit's stock theme and no accessibility bus to look for.
        session->spawn({"env", "NO_AT_BRIDGE=1", "GTK_THEME=Adwaita", "XDG_CONFIG_HOME=" + dir, "waybar", "-c",
                        dir + "/config", "-s", dir + "/style.css"},
                       logs + "/waybar.log");
        bus = std::make_unique<Bus>();
        if (!bus->open()) return "no session bus";
        if (!waitFor([] { return bus->hasOwner("org.kde.StatusNotifierWatcher"); }))
            return "waybar's tray never took the StatusNotifierWatcher name";
        auto& screen = session->client();
        park();
        if (!waitFor(
                [&] { return screen.pixelAt(640, kBarHeight / 2) == kBar && screen.pixelAt(640, 400) == kDesktop; }))
            return "the bar and the window never showed";
        session->spawn({VEXIL_TEST_APP}, logs + "/vexil.log");
        std::vector<std::string> items;
        if (!waitFor([&] { return !(items = bus->registeredItems()).empty(); }, 30))
            return "the status item never registered with waybar's watcher";
        if (items.size() != 1) return "more than one item on the watcher";
        const auto slash = items[0].find('/');
        if (slash == std::string::npos) return "the watcher lists " + items[0];
        service = items[0].substr(0, slash);
        itemPath = items[0].substr(slash);
        menuPath = bus->menuPath(service, itemPath);
        // The icon: whatever is not the bar's colour in the bar.
        if (!waitFor([&] { return !(icon = barContent()).empty(); })) return "no icon drawn in the bar";
        // "Vexil is ready to use", a second after the start.
        if (!waitFor([&] { return !(readyNotice = belowBar()).empty(); })) return "no notice that Vexil is ready";
        saveShot("ready");
        return "";
    }

    static Box barContent() {
        auto p = session->client().picture(0, 0, 1280, kBarHeight);
        return p ? differing(*p, kBar, 0, 0) : Box{};
    }
    // What covers the window below the bar.
    static Box belowBar() {
        auto p = session->client().picture(0, kBarHeight, 1280, 800 - kBarHeight);
        return p ? differing(*p, kDesktop, 0, kBarHeight) : Box{0, 0, 1279, 799};  // unreadable counts as covered
    }
    // Until nothing covers the window (a notice fades, a menu closes).
    static bool clear() {
        return waitFor([] { return belowBar().empty(); }, 15);
    }

    // The whole output as PNG in the test's home (kept when a case fails).
    static void saveShot(const std::string& name) {
        if (!session) return;
        auto p = session->client().picture(0, 0, 1280, 800);
        if (!p) return;
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, p->width, p->height);
        cairo_surface_flush(s);
        unsigned char* data = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < p->height; ++y)
            for (int x = 0; x < p->width; ++x)
                *reinterpret_cast<std::uint32_t*>(data + y * stride + x * 4) = p->at(x, y);
        cairo_surface_mark_dirty(s);
        cairo_surface_write_to_png(s, (logs + "/" + name + ".png").c_str());
        cairo_surface_destroy(s);
    }

    static std::string logTails() {
        std::string out;
        for (const char* name : {"vexil.log", "waybar.log"}) {
            std::ifstream in(logs + "/" + name);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            out += std::string("\n--- ") + name + "\n";
            for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i)
                out += lines[i] + "\n";
        }
        return out;
    }

    static void park() { session->client().moveTo(kParkX, kParkY); }

    // A pick has been asked for: once its magnifier shows over the window, a click ends it, and
    // the colour is then in the library (among the menu's recent colours) and on the clipboard.
    static void pickAndExpectTheColour() {
        // A magnifier about the pointer (larger than the pointer itself).
        const int x = 400, y = 500;
        auto& pointer = session->client();
        bool wiggle = false;
        Box around;
        auto near = [&] {
            auto p = session->client().picture(x - 80, y - 80, 160, 160);
            return p ? differing(*p, kDesktop, x - 80, y - 80) : Box{0, 0, 1279, 799};
        };
        ASSERT_TRUE(waitFor([&] {
            // The overlay maps under a still pointer: a quarter-point wiggle (the same pixel) makes it enter.
            pointer.moveTo(wiggle ? x : x + 0.25, y);
            wiggle = !wiggle;
            around = near();
            return around.x0 < x - 30 && around.x1 > x + 30 && around.y0 < y - 30 && around.y1 > y + 30;
        })) << "no pick started: "
            << describe(around) << logTails();
        saveShot("pick");
        pointer.moveTo(x, y);
        pointer.click();
        park();
        auto recent = [] {
            for (const auto& e : bus->menu(service, menuPath))
                if (upper(e.label).find(kPicked) != std::string::npos) return true;
            return false;
        };
        EXPECT_TRUE(waitFor(recent)) << "the picked colour is not among the recent ones" << logTails();
        if (vexil::test::programAvailable("xclip")) {
            EXPECT_TRUE(waitFor([] { return upper(clipboardText()).find(kPicked) != std::string::npos; }))
                << "the clipboard holds '" << clipboardText() << "'";
        }
        EXPECT_TRUE(waitFor([&] { return near().empty(); })) << "the pick's overlay stayed: " << describe(near());
    }

    // The first label of the menu that covers the window.
    static std::optional<std::pair<int, int>> menuLabel(Box& menu) {
        std::optional<std::pair<int, int>> label;
        waitFor([&] {
            menu = belowBar();
            auto screen = session->client().picture(0, 0, 1280, 800);
            return screen && (label = firstLabel(*screen, menu));
        });
        return label;
    }
    static void clickIcon(std::uint32_t button) {
        auto& pointer = session->client();
        pointer.moveTo(icon.midX(), icon.midY());
        pointer.click(button);
    }

    static inline SwaySession* session = nullptr;
    static inline std::unique_ptr<Bus> bus;
    static inline std::string skipReason, problem, logs, service, itemPath, menuPath;
    static inline Box icon, readyNotice;
};

TEST_F(WaybarTray, TheItemShowsAtTheRightEndOfTheBarAndItsNoticeUnderIt) {
    EXPECT_GT(icon.x0, 1280 - 48) << describe(icon);
    EXPECT_LE(icon.x1 - icon.x0, 24) << describe(icon);
    EXPECT_LE(icon.y1 - icon.y0, 24) << describe(icon);
    EXPECT_EQ(bus->itemIsMenu(service, itemPath), std::optional<bool>(true)) << "a Wayland host has no place to give";
    EXPECT_EQ(menuPath, "/MenuBar");
    // The notice at the top right corner, under the bar: the host gave no place, and none is made up.
    EXPECT_GT(readyNotice.x0, 640) << describe(readyNotice);
    EXPECT_LE(readyNotice.y0, kBarHeight + 8) << describe(readyNotice);
}

TEST_F(WaybarTray, PickColorInTheHostsMenuStartsAPickThatAClickEnds) {
    ASSERT_TRUE(clear()) << describe(belowBar());
    // What the host shows first is "Pick Color".
    const auto entries = bus->menu(service, menuPath);
    ASSERT_FALSE(entries.empty());
    ASSERT_EQ(entries.front().label, "Pick Color");

    clickIcon(BTN_RIGHT);
    park();
    Box menu;
    const auto label = menuLabel(menu);
    ASSERT_TRUE(label) << "no menu under the icon: " << describe(menu);
    saveShot("menu");
    EXPECT_GT(menu.x1, 1280 - 48) << "the menu is not under the icon: " << describe(menu);
    session->client().moveTo(label->first, label->second);
    session->client().click();
    pickAndExpectTheColour();
}

// A left click: waybar draws the menu itself (the item is a menu); a host
// that sends Activate instead, with a point of its own widget, gets our menu
// at the top right of the output, never at the point it gave.
TEST_F(WaybarTray, ALeftClickNeverOpensOurMenuAtTheFarLeft) {
    ASSERT_TRUE(clear()) << describe(belowBar());
    clickIcon(BTN_LEFT);
    park();
    Box menu;
    ASSERT_TRUE(waitFor([&] { return !(menu = belowBar()).empty(); })) << "no menu on a left click";
    saveShot("left-click");
    EXPECT_GT(menu.x0, 640) << "a menu at the far left: " << describe(menu);
    // A click elsewhere closes it (the bar takes no keys, so Escape would reach the window).
    session->client().moveTo(200, 600);
    session->client().click();
    park();
    ASSERT_TRUE(clear()) << "the host's menu stayed open: " << describe(belowBar());

    ASSERT_TRUE(bus->activate(service, itemPath, 10, 12));
    ASSERT_TRUE(waitFor([&] { return !(menu = belowBar()).empty(); })) << "Activate opened nothing";
    saveShot("activate");
    EXPECT_GT(menu.x0, 640) << "our menu at the far left: " << describe(menu);
    EXPECT_LE(menu.y0, kBarHeight + 2) << "our menu is not under the bar: " << describe(menu);
    ASSERT_TRUE(bus->activate(service, itemPath, 10, 12));  // a second click closes it
    EXPECT_TRUE(clear()) << "our menu stayed open: " << describe(belowBar());
}

// Our own menu, opened by such a host over XWayland: its "Pick Color" starts
// a pick on the compositor that a click ends, as the host's menu does.
TEST_F(WaybarTray, PickColorInOurOwnMenuStartsAPickToo) {
    ASSERT_TRUE(clear()) << describe(belowBar());
    if (vexil::test::programAvailable("xclip"))
        if (FILE* p = popen("xclip -selection clipboard -i", "w")) {
            std::fputs("nothing yet", p);
            pclose(p);
        }
    ASSERT_TRUE(bus->activate(service, itemPath, 10, 12));
    Box menu;
    const auto label = menuLabel(menu);
    ASSERT_TRUE(label) << "Activate opened no menu: " << describe(menu);
    session->client().moveTo(label->first, label->second);
    session->client().click();
    pickAndExpectTheColour();
}

}  // namespace
