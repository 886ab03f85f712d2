// The status item on the panel's StatusNotifierWatcher: registration, the
// exported menu and a click on it, against a watcher on the session bus.
#include "Platform/X11/X11DisplayFixture.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <map>

#include "Platform/AppKit/NSMenu.h"
#include "Platform/AppKit/NSStatusBar.h"

namespace x11test {
namespace {

// The panel's part: a StatusNotifierWatcher on the session bus that records registrations.
struct TestWatcher {
    // Opened in the constructor and flushed and closed in the destructor.
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    // Each service name received through RegisterStatusNotifierItem, in arrival order.
    std::vector<std::string> items;
    // True only when the bus opened and the watcher name was acquired; the test skips otherwise.
    bool ready = false;

    // Reads the single string argument, stores a null one as an empty name, and sends an empty
    // reply so the caller's call completes.
    static int onRegister(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char* name = nullptr;
        sd_bus_message_read(m, "s", &name);
        static_cast<TestWatcher*>(userdata)->items.push_back(name ? name : "");
        return sd_bus_reply_method_return(m, "");
    }
    // One method, taking a string and returning nothing, callable by unprivileged peers.
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegister, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

    TestWatcher() {
        if (sd_bus_open_user(&bus) < 0) return;
        sd_bus_add_object_vtable(bus, &slot, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", kVtable, this);
        // A failure to get the name, for instance because a panel's watcher already has it, leaves
        // ready false.
        ready = sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0) >= 0;
    }
    // The name is released before the bus is closed so the next test can claim it.
    ~TestWatcher() {
        sd_bus_slot_unref(slot);
        if (bus) {
            sd_bus_release_name(bus, "org.kde.StatusNotifierWatcher");
            sd_bus_flush_close_unref(bus);
        }
    }
    // Dispatches queued messages until sd_bus_process reports nothing left (0) or an error
    // (negative).
    void process() {
        while (bus && sd_bus_process(bus, nullptr) > 0) {}
    }
    // A call to the item, answered while the test's run loop turns.
    sd_bus_message* call(X11Display& test, const std::string& service, const char* path, const char* interface,
                         const char* member, const std::function<void(sd_bus_message*)>& args);
};

// Sent asynchronously because the answer comes only while waitForAnswer turns the test's loop.
sd_bus_message* TestWatcher::call(X11Display& test, const std::string& service, const char* path, const char* interface,
                                  const char* member, const std::function<void(sd_bus_message*)>& args) {
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(bus, &m, service.c_str(), path, interface, member);
    args(m);
    struct Answer {
        sd_bus_message* reply = nullptr;
        bool done = false;
    } answer;
    // A null slot leaves the pending call to the bus, and a timeout of 0 means the bus default.
    sd_bus_call_async(
        bus, nullptr, m,
        [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
            auto* a = static_cast<Answer*>(userdata);
            // The reply is referenced because sd-bus drops it after the callback; the caller must
            // unref it. Error replies arrive here too, so callers check is_method_error.
            a->reply = sd_bus_message_ref(reply);
            a->done = true;
            return 0;
        },
        &answer, 0);
    sd_bus_message_unref(m);
    test.waitForAnswer([&] { return answer.done; });
    // Stays null if no answer came within the wait.
    return answer.reply;
}

// Reads a layout node into "id label [props]" lines, children indented.
void readNode(sd_bus_message* m, int indent, std::vector<std::string>& out, std::map<std::string, int>& idByLabel) {
    int id = 0;
    // A node is a struct of its id, its property dictionary and its children as variants.
    sd_bus_message_enter_container(m, 'r', "ia{sv}av");
    sd_bus_message_read(m, "i", &id);
    // The line starts with indent spaces; the label is spliced in after them at the end. With
    // indent 2, label Pick Color and properties " shortcut=Control+Super+o", the result is "  Pick
    // Color shortcut=Control+Super+o".
    std::string line(static_cast<std::size_t>(indent), ' ');
    std::string label;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        const char* contents = nullptr;
        char type = 0;
        // The variant's content signature picks how its value is read.
        sd_bus_message_peek_type(m, &type, &contents);
        const std::string k = key, c = contents;
        if (c == "s") {
            const char* v = nullptr;
            // The label is kept apart; other string properties are appended as key=value.
            sd_bus_message_read(m, "v", "s", &v);
            if (k == "label")
                label = v;
            else
                line += " " + k + "=" + v;
        } else if (c == "i") {
            int v = 0;
            sd_bus_message_read(m, "v", "i", &v);
            line += " " + k + "=" + std::to_string(v);
        } else if (c == "ay") {
            sd_bus_message_enter_container(m, 'v', "ay");
            const void* d = nullptr;
            std::size_t n = 0;
            sd_bus_message_read_array(m, 'y', &d, &n);
            sd_bus_message_exit_container(m);
            // Byte arrays of more than 8 bytes whose bytes 1 to 3 spell PNG are shown as png,
            // anything else as ?.
            line += " " + k + (n > 8 && std::memcmp(static_cast<const char*>(d) + 1, "PNG", 3) == 0 ? "=png" : "=?");
        } else if (c == "aas") {
            sd_bus_message_enter_container(m, 'v', "aas");
            sd_bus_message_enter_container(m, 'a', "as");
            sd_bus_message_enter_container(m, 'a', "s");
            std::string keys;
            const char* key2 = nullptr;
            while (sd_bus_message_read(m, "s", &key2) > 0) keys += (keys.empty() ? "" : "+") + std::string(key2);
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
            line += " " + k + "=" + keys;
        } else {
            // Values of any other type are skipped unread.
            sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    out.push_back(line.substr(0, static_cast<std::size_t>(indent)) + label +
                  line.substr(static_cast<std::size_t>(indent)));
    // A later node with the same label overwrites the id; the root and the separator both have an
    // empty label, so the separator's id ends up under "".
    idByLabel[label] = id;
    sd_bus_message_enter_container(m, 'a', "v");
    // Each child variant holds a whole node, read one level deeper with indent plus 2.
    while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
        readNode(m, indent + 2, out, idByLabel);
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
}

TEST_F(X11Display, TheStatusItemRegistersExportsItsMenuAndAMenuClickArrives) {
    TestWatcher watcher;
    if (!watcher.ready) GTEST_SKIP() << "no session bus";
    // Serves the watcher's bus while the test waits, so registrations and the replies to its calls
    // are dispatched.
    pump = [&] { watcher.process(); };
    int picks = 0, copies = 0;
    auto menu = std::make_shared<NSMenu>("Status");
    auto pick = NSMenuItem::make(
        "Pick Color", [&](NSMenuItem&) { ++picks; }, "o");
    // Control plus Command must be exported as the shortcut Control+Super+o checked below.
    pick->keyEquivalentModifierMask = NSEventModifierFlagControl | NSEventModifierFlagCommand;
    menu->addItem(pick);
    menu->addItem(NSMenuItem::separatorItem());
    // A 4x4 single-colour swatch, so the item exports an icon, shown as png.
    auto swatch = std::make_shared<CoreGraphics::Image>(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) swatch->setPixel(x, y, {0x41 / 255.0, 0x66 / 255.0, 0xF5 / 255.0, 1});
    auto colour = NSMenuItem::make("Ultramarine", [&](NSMenuItem&) { ++copies; });
    colour->image = std::make_shared<NSImage>(swatch);
    colour->state = NSControlStateValueOn;
    menu->addItem(colour);
    auto formats = NSMenuItem::make("Formats");
    auto sub = std::make_shared<NSMenu>("Formats");
    sub->addItem(NSMenuItem::make("CSS Hex"));
    formats->setSubmenu(sub);
    menu->addItem(formats);
    auto item = NSStatusBar::systemStatusBar().statusItemWithLength(-1);
    item->menu = menu;
    // Export starts here; an empty service name means it failed, and statusItemProblem says why.
    backend->statusItemChanged(*item);

    const std::string service = backend->statusItemService();
    ASSERT_FALSE(service.empty()) << backend->statusItemProblem();
    ASSERT_TRUE(waitFor([&] { return !watcher.items.empty(); }));
    // The first registration the watcher receives must name the item's service.
    EXPECT_EQ(watcher.items[0], service);

    // The layout is asked for from the root id 0 with depth -1 and no property names, which must
    // return the whole tree.
    sd_bus_message* layout = watcher.call(*this, service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                          [](sd_bus_message* m) { sd_bus_message_append(m, "iias", 0, -1, 0); });
    ASSERT_TRUE(layout);
    ASSERT_FALSE(sd_bus_message_is_method_error(layout, nullptr));
    std::uint32_t revision = 0;
    // The reply leads with the layout revision, kept to compare with later updates.
    sd_bus_message_read(layout, "u", &revision);
    std::vector<std::string> lines;
    std::map<std::string, int> ids;
    readNode(layout, 0, lines, ids);
    sd_bus_message_unref(layout);
    // The root has an empty label, so its line begins with a space.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         " children-display=submenu",
                         "  Pick Color shortcut=Control+Super+o",
                         "   type=separator",
                         "  Ultramarine toggle-type=checkmark toggle-state=1 icon-data=png",
                         "  Formats children-display=submenu",
                         "    CSS Hex",
                     }));

    // Real panels send clicks in groups.
    sd_bus_message* reply =
        watcher.call(*this, service, "/MenuBar", "com.canonical.dbusmenu", "EventGroup", [&](sd_bus_message* m) {
            // One (id, event, data, timestamp) entry: a click on the colour's item.
            sd_bus_message_open_container(m, 'a', "(isvu)");
            sd_bus_message_append(m, "(isvu)", ids["Ultramarine"], "clicked", "i", 0, 0u);
            sd_bus_message_close_container(m);
        });
    ASSERT_TRUE(reply);
    sd_bus_message_unref(reply);
    EXPECT_TRUE(waitFor([&] { return copies == 1; }));
    reply = watcher.call(*this, service, "/MenuBar", "com.canonical.dbusmenu", "Event", [&](sd_bus_message* m) {
        sd_bus_message_append(m, "isvu", ids["Pick Color"], "clicked", "i", 0, 0u);
    });
    ASSERT_TRUE(reply);
    sd_bus_message_unref(reply);
    EXPECT_TRUE(waitFor([&] { return picks == 1; }));

    // Group properties, as panels ask for them when a menu opens.
    reply = watcher.call(*this, service, "/MenuBar", "com.canonical.dbusmenu", "GetGroupProperties",
                         [&](sd_bus_message* m) {
                             // An id array holding one id, then an empty property list.
                             sd_bus_message_append(m, "ai", 1, ids["Pick Color"]);
                             sd_bus_message_append(m, "as", 0);
                         });
    ASSERT_TRUE(reply);
    ASSERT_FALSE(sd_bus_message_is_method_error(reply, nullptr));
    sd_bus_message_enter_container(reply, 'a', "(ia{sv})");
    int groups = 0;
    // Each struct entry is counted; one asked id must give exactly one group.
    while (sd_bus_message_enter_container(reply, 'r', "ia{sv}") > 0) {
        ++groups;
        sd_bus_message_skip(reply, "ia{sv}");
        sd_bus_message_exit_container(reply);
    }
    sd_bus_message_unref(reply);
    EXPECT_EQ(groups, 1);

    // A change of the model's menu (a new format ticked) reaches the panel
    // by itself: the panel is never told the menu closed, so it caches.
    struct Heard {
        std::vector<std::uint32_t> revisions;
        std::vector<int> updatedIds;
    } heard;
    sd_bus_slot* layoutSlot = nullptr;
    sd_bus_slot* propsSlot = nullptr;
    sd_bus_match_signal(
        watcher.bus, &layoutSlot, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated",
        [](sd_bus_message* m, void* userdata, sd_bus_error*) {
            // Only the revision, the signal's first argument, is read.
            std::uint32_t r = 0;
            sd_bus_message_read(m, "u", &r);
            static_cast<Heard*>(userdata)->revisions.push_back(r);
            return 0;
        },
        &heard);
    sd_bus_match_signal(
        watcher.bus, &propsSlot, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
        [](sd_bus_message* m, void* userdata, sd_bus_error*) {
            // Each entry's id is recorded and its properties skipped.
            sd_bus_message_enter_container(m, 'a', "(ia{sv})");
            while (sd_bus_message_enter_container(m, 'r', "ia{sv}") > 0) {
                int id = 0;
                sd_bus_message_read(m, "i", &id);
                sd_bus_message_skip(m, "a{sv}");
                sd_bus_message_exit_container(m);
                static_cast<Heard*>(userdata)->updatedIds.push_back(id);
            }
            return 0;
        },
        &heard);
    // Two changes at once: the colour unticked and CSS Hex ticked.
    colour->state = NSControlStateValueOff;
    sub->itemArray()[0]->state = NSControlStateValueOn;
    // Waits for a layout signal and for at least two updated item ids.
    ASSERT_TRUE(waitFor([&] { return !heard.revisions.empty() && heard.updatedIds.size() >= 2; }));
    EXPECT_GT(heard.revisions.back(), revision);
    EXPECT_NE(std::find(heard.updatedIds.begin(), heard.updatedIds.end(), ids["Ultramarine"]), heard.updatedIds.end());
    layout = watcher.call(*this, service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          [](sd_bus_message* m) { sd_bus_message_append(m, "iias", 0, -1, 0); });
    ASSERT_TRUE(layout);
    std::uint32_t newRevision = 0;
    sd_bus_message_read(layout, "u", &newRevision);
    lines.clear();
    readNode(layout, 0, lines, ids);
    sd_bus_message_unref(layout);
    // A fresh GetLayout must carry the revision the last signal announced.
    EXPECT_EQ(newRevision, heard.revisions.back());
    // Unticked, the item exports no toggle properties at all, only its icon.
    EXPECT_EQ(lines[3], "  Ultramarine icon-data=png");
    EXPECT_EQ(lines[5], "    CSS Hex toggle-type=checkmark toggle-state=1");
    // Nothing changed, nothing said (two calls answered: the item has looked again in between).
    const std::size_t said = heard.revisions.size();
    // Two AboutToShow calls, each answered, must produce no new layout signal.
    for (int i = 0; i < 2; ++i)
        sd_bus_message_unref(watcher.call(*this, service, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow",
                                          [](sd_bus_message* m) { sd_bus_message_append(m, "i", 0); }));
    EXPECT_EQ(heard.revisions.size(), said);
    sd_bus_slot_unref(layoutSlot);
    sd_bus_slot_unref(propsSlot);

    // The panel says where it clicked the item: the item is there, on the panel's band.
    const double H = screen->height_in_pixels;
    // The panel reports its click at X point (1000, 12), so model point (1000, H - 12) must fall
    // inside the item's frame.
    reply = watcher.call(*this, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         [](sd_bus_message* m) { sd_bus_message_append(m, "ii", 1000, 12); });
    ASSERT_TRUE(reply);
    sd_bus_message_unref(reply);
    EXPECT_TRUE(item->frame().contains({1000, H - 12})) << item->frame().minX() << "," << item->frame().minY();
    // The button's own window must have no X window.
    EXPECT_EQ(backend->xWindowFor(item->button()->window()->windowNumber()), 0u);
    NSStatusBar::systemStatusBar().removeStatusItem(item);
}

}  // namespace
}  // namespace x11test
