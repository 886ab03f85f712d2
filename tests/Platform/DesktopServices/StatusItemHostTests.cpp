// The status item as an AppIndicator-like host sees it, on a bus of the
// test's own: every property such a host reads is there with its D-Bus type
// and a value (one missing or null makes GNOME's extension drop the item),
// the icon can be found by name in the item's IconThemePath, and in a Wayland
// session the host draws the menu and a click's point is never the item's place.

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSStatusBar.h"
#include "Platform/DesktopServices/StatusNotifier.h"
#include "tests/support/PrivateBus.h"

namespace {

using namespace std::chrono_literals;

// The host's side: a watcher that records the item, then reads it as a host does.
struct Host {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    // Holds the bus name the item registered with. It stays empty until RegisterStatusNotifierItem
    // arrives, which is handled on the thread in whileServing.
    std::string item;

    // Stores the name argument, storing a null as empty, and replies with no values.
    static int onRegister(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char* name = nullptr;
        sd_bus_message_read(m, "s", &name);
        static_cast<Host*>(userdata)->item = name ? name : "";
        return sd_bus_reply_method_return(m, "");
    }
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegister, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

    // Serves the watcher on the user bus. It returns false if the bus cannot be opened or the name
    // cannot be taken. Nothing processes this bus except the work passed to whileServing.
    bool open() {
        if (sd_bus_open_user(&bus) < 0) return false;
        sd_bus_add_object_vtable(bus, &slot, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", kVtable, this);
        return sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0) >= 0;
    }
    // Host has no thread of its own, so the slot and the bus are released here without a join.
    ~Host() {
        sd_bus_slot_unref(slot);
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

// Runs `work` on a thread of its own while the item's bus is served here (10 s at most).
bool whileServing(DesktopServices::StatusNotifier& notifier, const std::function<void()>& work) {
    // done is set only after work returns. The loop also ends at the deadline, and join then waits
    // for work however long it takes.
    std::atomic<bool> done{false};
    std::thread t([&] {
        work();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        // The item's bus is processed here while work makes blocking calls against it from the
        // other thread; without this loop GetAll would not be answered.
        notifier.process();
        std::this_thread::sleep_for(1ms);
    }
    t.join();
    return done;
}

TEST(StatusItemHost, EveryPropertyAHostReadsIsAnsweredWithItsTypeAndTheIconIsFoundByName) {
    bustest::PrivateBus privateBus;
    if (!privateBus.ready()) GTEST_SKIP() << "dbus-daemon cannot be started here";
    // mkdtemp replaces the XXXXXX in place and returns null on failure.
    char runtime[] = "/tmp/vexil-runtime-XXXXXX";
    ASSERT_TRUE(mkdtemp(runtime));
    const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string previousRuntime = oldRuntime ? oldRuntime : "";
    // Set before the notifier starts; the check below expects the icon directory directly under
    // this one.
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    Host host;
    ASSERT_TRUE(host.open());

    auto picture = std::make_shared<CoreGraphics::Image>(16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) picture->setPixel(x, y, {0.2, 0.3, 0.9, (x + y) % 3 ? 1.0 : 0.0});
    auto item = AppKit::NSStatusBar::systemStatusBar().statusItemWithLength(-1);
    item->button()->setImage(std::make_shared<AppKit::NSImage>(picture));
    std::string why;
    auto notifier = DesktopServices::StatusNotifier::start(item, &why);
    ASSERT_TRUE(notifier) << why;
    // With the host drawing the menu, ItemIsMenu is expected to be true below.
    notifier->setHostDrawsMenu(true);  // a Wayland session
    int placedAt = 0;
    // Counts activation callbacks; the Activate call below must not cause one.
    notifier->onActivatedAt([&](int, int) { ++placedAt; });

    // Every property with the type a host asks for, read the way it reads them (GetAll).
    std::map<std::string, std::string> types;
    std::map<std::string, std::string> strings;
    int itemIsMenu = -1, windowId = -1, pixmaps = 0;
    std::size_t pixmapBytes = 0;
    std::string toolTipTitle;
    std::string error;
    // Acts as the host: waits up to 5 s for the item to register, reads every property with
    // GetAll, then sends Activate.
    ASSERT_TRUE(whileServing(*notifier, [&] {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (host.item.empty() && std::chrono::steady_clock::now() < deadline) {
            if (sd_bus_process(host.bus, nullptr) > 0) continue;
            sd_bus_wait(host.bus, 20'000);
        }
        if (host.item.empty()) return;
        sd_bus_error err{};  // SD_BUS_ERROR_NULL is a C compound literal
        sd_bus_message* all = nullptr;
        if (sd_bus_call_method(host.bus, host.item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                               "GetAll", &err, &all, "s", "org.kde.StatusNotifierItem") < 0) {
            error = err.message ? err.message : "GetAll failed";
            sd_bus_error_free(&err);
            return;
        }
        sd_bus_message_enter_container(all, 'a', "{sv}");
        while (sd_bus_message_enter_container(all, 'e', "sv") > 0) {
            const char* name = nullptr;
            sd_bus_message_read(all, "s", &name);
            const char* contents = nullptr;
            // Peeks at the variant's contents signature, which is recorded as the property's type.
            sd_bus_message_peek_type(all, nullptr, &contents);
            const std::string key = name, type = contents ? contents : "";
            types[key] = type;
            sd_bus_message_enter_container(all, 'v', contents);
            if (type == "s" || type == "o") {
                const char* v = nullptr;
                // Both 's' and 'o' are read as C strings; a null is recorded as "(null)".
                sd_bus_message_read_basic(all, type[0], &v);
                strings[key] = v ? v : "(null)";
            } else if (type == "b" && key == "ItemIsMenu") {
                sd_bus_message_read(all, "b", &itemIsMenu);
            } else if (type == "i" && key == "WindowId") {
                sd_bus_message_read(all, "i", &windowId);
            } else if (type == "a(iiay)" && key == "IconPixmap") {
                sd_bus_message_enter_container(all, 'a', "(iiay)");
                while (sd_bus_message_enter_container(all, 'r', "iiay") > 0) {
                    int w = 0, h = 0;
                    const void* d = nullptr;
                    sd_bus_message_read(all, "ii", &w, &h);
                    sd_bus_message_read_array(all, 'y', &d, &pixmapBytes);
                    // A pixmap counts only when its byte length is width × height × 4; for
                    // example, a 16×16 icon needs 1024 bytes.
                    if (pixmapBytes == static_cast<std::size_t>(w) * h * 4) ++pixmaps;
                    sd_bus_message_exit_container(all);
                }
                sd_bus_message_exit_container(all);
            } else if (type == "(sa(iiay)ss)") {
                // ToolTip holds an icon name, pixmaps, a title and a text; only the title is kept.
                const char *icon = nullptr, *title = nullptr, *text = nullptr;
                sd_bus_message_enter_container(all, 'r', "sa(iiay)ss");
                sd_bus_message_read(all, "s", &icon);
                sd_bus_message_skip(all, "a(iiay)");
                sd_bus_message_read(all, "ss", &title, &text);
                sd_bus_message_exit_container(all);
                toolTipTitle = title ? title : "";
            } else {
                // Values of any other type are skipped whole, using the peeked signature.
                sd_bus_message_skip(all, contents);
            }
            // Leaves the variant first, then the dict entry.
            sd_bus_message_exit_container(all);
            sd_bus_message_exit_container(all);
        }
        sd_bus_message_unref(all);
        // A Wayland host's click: its point is not a screen point.
        sd_bus_call_method(host.bus, host.item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           &err, nullptr, "ii", 500, 20);
        // err is freed whether or not Activate failed, and the call's result is not checked.
        sd_bus_error_free(&err);
    }));
    ASSERT_FALSE(host.item.empty()) << "the item never registered";
    ASSERT_TRUE(error.empty()) << error;

    // Lists each property a host reads, with its signature. A property that is absent fails the
    // ASSERT below.
    const std::map<std::string, std::string> wanted = {
        {"Category", "s"},
        {"Id", "s"},
        {"Title", "s"},
        {"Status", "s"},
        {"WindowId", "i"},
        {"IconThemePath", "s"},
        {"IconName", "s"},
        {"IconPixmap", "a(iiay)"},
        {"OverlayIconName", "s"},
        {"OverlayIconPixmap", "a(iiay)"},
        {"AttentionIconName", "s"},
        {"AttentionIconPixmap", "a(iiay)"},
        {"AttentionMovieName", "s"},
        {"ToolTip", "(sa(iiay)ss)"},
        {"ItemIsMenu", "b"},
        {"Menu", "o"},
    };
    for (const auto& [name, type] : wanted) {
        // count() is checked before operator[] is used, because operator[] would insert an empty
        // type.
        ASSERT_TRUE(types.count(name)) << name << " is not answered";
        EXPECT_EQ(types[name], type) << name;
    }
    EXPECT_EQ(strings["Id"], "vexil");
    EXPECT_EQ(strings["Status"], "Active");
    EXPECT_EQ(strings["Menu"], "/MenuBar");
    EXPECT_EQ(windowId, 0);
    EXPECT_EQ(itemIsMenu, 1);
    EXPECT_EQ(toolTipTitle, "Vexil");
    EXPECT_EQ(pixmaps, 1);

    // The icon by name: <IconThemePath>/<IconName>.png, the picture with its outline.
    ASSERT_FALSE(strings["IconName"].empty());
    const std::string file = strings["IconThemePath"] + "/" + strings["IconName"] + ".png";
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    // The icon theme path is a directory directly inside the runtime directory.
    EXPECT_EQ(std::filesystem::path(strings["IconThemePath"]).parent_path(), std::filesystem::path(runtime));
    EXPECT_EQ(placedAt, 0) << "a Wayland host's click point was taken as the item's place";

    // A new picture gets a new name, and the old file goes.
    picture->setPixel(0, 0, {1, 0, 0, 1});
    item->button()->setImage(std::make_shared<AppKit::NSImage>(picture));
    // After the change the theme directory should hold only the new file, and the old name should
    // be gone.
    notifier->changed();
    std::size_t files = 0;
    // Counts every entry in the theme directory.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(strings["IconThemePath"])) ++files;
    EXPECT_EQ(files, 1u);
    EXPECT_FALSE(std::filesystem::exists(file));

    // The notifier is destroyed before the item is removed and before the runtime directory is
    // deleted.
    notifier.reset();
    AppKit::NSStatusBar::systemStatusBar().removeStatusItem(item);
    std::filesystem::remove_all(runtime);
    // An empty previous value unsets XDG_RUNTIME_DIR, so a variable that had been set but was
    // empty is not restored.
    if (previousRuntime.empty())
        unsetenv("XDG_RUNTIME_DIR");
    else
        setenv("XDG_RUNTIME_DIR", previousRuntime.c_str(), 1);
}

}  // namespace
