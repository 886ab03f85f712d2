/*
 * Publishes an NSStatusItem and its menu on the session bus, both served from one State. The item
 * is a StatusNotifierItem at /StatusNotifierItem, and the menu is a dbusmenu at /MenuBar. start
 * opens a private bus, takes a unique name, exports both vtables and asks the panel's watcher to
 * adopt the item. The main run loop then calls process on bus activity and before each wait. Menu
 * items get integer ids through idOf, shared by GetLayout, GetGroupProperties and the event
 * methods. process diffs a snapshot of the menu against what panels were last told and emits
 * update signals.
 */
#include "Platform/DesktopServices/StatusNotifier.h"

#include <cairo.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <vector>

#include "Platform/AppKit/HotKeys.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSMenu.h"
#include "Platform/AppKit/NSStatusBar.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/DesktopServices/ModalWait.h"
#include "Platform/DesktopServices/IconLook.h"
#include "Platform/DesktopServices/StatusIconFile.h"

namespace DesktopServices {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Converts the straight RGBA image into cairo's premultiplied ARGB32 and encodes it as PNG bytes
// in memory, for dbusmenu's icon-data.
std::vector<std::uint8_t> pngOf(const CoreGraphics::Image& image) {
    std::vector<std::uint8_t> out;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width(), image.height());
    auto* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    cairo_surface_flush(s);
    // Each pixel is stored as one native 32-bit word, as cairo ARGB32 expects. The flush before
    // the loop and mark_dirty after it bracket these direct writes to the surface memory.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const std::uint8_t* p = &image.bytes()[(static_cast<std::size_t>(y) * image.width() + x) * 4];
            const std::uint32_t a = p[3];
            // Rounds to nearest: colour 200 at alpha 128 gives (25600 + 127) / 255 = 100.
            auto premul = [a](std::uint8_t v) { return static_cast<std::uint32_t>((v * a + 127) / 255); };
            *reinterpret_cast<std::uint32_t*>(data + y * stride + x * 4) =
                (a << 24) | (premul(p[0]) << 16) | (premul(p[1]) << 8) | premul(p[2]);
        }
    cairo_surface_mark_dirty(s);
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* d, unsigned n) {
            // Each chunk cairo encodes is appended to `out`, which is passed in as the closure.
            auto* v = static_cast<std::vector<std::uint8_t>*>(closure);
            v->insert(v->end(), d, d + n);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(s);
    return out;
}

// The key equivalent as dbusmenu writes shortcuts: [["Control", "Super", "o"]].
std::vector<std::string> shortcutOf(const AppKit::NSMenuItem& item) {
    // An item without a key equivalent sends no shortcut property at all.
    if (item.keyEquivalent.empty()) return {};
    auto keys = AppKit::modifierKeyNames(item.keyEquivalentModifierMask);
    keys.push_back(item.keyEquivalent);
    return keys;
}

}  // namespace

// Every bus callback reaches this through its userdata pointer. It is owned by StatusNotifier, and
// its destructor removes the vtable slots and run loop callbacks that point at it.
struct StatusNotifier::State {
    sd_bus* bus = nullptr;
    sd_bus_slot* itemSlot = nullptr;
    sd_bus_slot* menuSlot = nullptr;
    std::string name;
    std::weak_ptr<AppKit::NSStatusItem> item;
    // Returned with each GetLayout reply and bumped on every announced change, so hosts can tell a
    // stale layout.
    std::uint32_t revision = 1;
    // Ids given to the model's items; 0 is the root. Stable while an item lives.
    std::map<const AppKit::NSMenuItem*, int> ids;
    std::map<int, std::weak_ptr<AppKit::NSMenuItem>> byId;
    int nextId = 1;
    // Run loop ids; 0 means not added.
    Foundation::RunLoop::SourceId source = 0, hook = 0;
    bool registered = false;
    std::string problem;  // set when the watcher refused the item
    std::function<void(int, int)> activatedAt;
    bool hostDrawsMenu = false;
    std::string iconName;  // the status icon's file in the IconThemePath, when written
    // What panels were last told: each item's properties and each menu's children, by id.
    std::map<int, std::string> shownProps;
    std::map<int, std::vector<int>> shownChildren;
    bool shownOnce = false;

    // Hook and source go first, so process cannot run on a half-destroyed state. The slots are
    // released before the bus closes.
    ~State() {
        if (hook) Foundation::RunLoop::main().removeBeforeWaitHook(hook);
        if (source) Foundation::RunLoop::main().removeSource(source);
        sd_bus_slot_unref(itemSlot);
        sd_bus_slot_unref(menuSlot);
        if (bus) sd_bus_flush_close_unref(bus);
    }

    // Returns the item's existing id or hands out nextId. When the address is known but its weak
    // entry has expired, a different object now lives there. Example: item A had id 3 and was
    // freed, then B reuses its address. byId[3] is expired, so B gets a fresh id such as 7 instead
    // of inheriting 3.
    int idOf(const std::shared_ptr<AppKit::NSMenuItem>& item) {
        auto [it, added] = ids.emplace(item.get(), nextId);
        if (added || byId[it->second].expired()) {
            if (!added && byId[it->second].lock() != item) it->second = nextId;  // an old address reused
            if (it->second == nextId) ++nextId;
            byId[it->second] = item;
        }
        return it->second;
    }

    // Null when the status item is gone or has no menu.
    std::shared_ptr<AppKit::NSMenu> rootMenu() const {
        auto i = item.lock();
        return i ? i->menu : nullptr;
    }
    // Id 0 is the root menu. Any other id maps to that item's submenu, or to null when the id is
    // unknown, freed or has none.
    std::shared_ptr<AppKit::NSMenu> menuOf(int id) {
        if (id == 0) return rootMenu();
        auto it = byId.find(id);
        auto i = it != byId.end() ? it->second.lock() : nullptr;
        return i ? i->submenu() : nullptr;
    }

    // Writes one a{sv} of dbusmenu properties; a null item stands for the root, which only says it
    // holds a submenu. Defaults are left out. enabled and visible are sent only when false, and
    // the toggle keys only for on (1) or mixed (-1).
    void appendProps(sd_bus_message* r, const std::shared_ptr<AppKit::NSMenuItem>& mi) {
        sd_bus_message_open_container(r, 'a', "{sv}");
        auto sv = [&](const char* key, const char* sig, auto v) { sd_bus_message_append(r, "{sv}", key, sig, v); };
        if (mi) {
            if (mi->isSeparatorItem()) {
                sv("type", "s", "separator");
            } else {
                sv("label", "s", mi->displayTitle().c_str());
                if (!mi->enabled) sv("enabled", "b", 0);
                if (mi->state != AppKit::NSControlStateValueOff) {
                    sv("toggle-type", "s", "checkmark");
                    sv("toggle-state", "i", mi->state == AppKit::NSControlStateValueOn ? 1 : -1);
                }
                if (mi->hasSubmenu()) sv("children-display", "s", "submenu");
                // The shortcut is an aas holding a single inner list, such as
                // [["Control","Super","o"]].
                if (const auto keys = shortcutOf(*mi); !keys.empty()) {
                    sd_bus_message_open_container(r, 'e', "sv");
                    sd_bus_message_append(r, "s", "shortcut");
                    sd_bus_message_open_container(r, 'v', "aas");
                    sd_bus_message_open_container(r, 'a', "as");
                    sd_bus_message_open_container(r, 'a', "s");
                    for (const auto& k : keys) sd_bus_message_append(r, "s", k.c_str());
                    sd_bus_message_close_container(r);
                    sd_bus_message_close_container(r);
                    sd_bus_message_close_container(r);
                    sd_bus_message_close_container(r);
                }
                if (mi->image)
                    if (auto bitmap = mi->image->bitmap(); bitmap && !bitmap->empty()) {
                        const auto png = pngOf(*bitmap);
                        sd_bus_message_open_container(r, 'e', "sv");
                        sd_bus_message_append(r, "s", "icon-data");
                        sd_bus_message_open_container(r, 'v', "ay");
                        sd_bus_message_append_array(r, 'y', png.data(), png.size());
                        sd_bus_message_close_container(r);
                        sd_bus_message_close_container(r);
                    }
            }
            if (mi->hidden) sv("visible", "b", 0);
        } else {
            sv("children-display", "s", "submenu");
        }
        sd_bus_message_close_container(r);
    }

    // Emits one (ia{sv}av) node and recurses into its children. depth drops by one per level and
    // stops at 0. So 1 gives the immediate children, 0 gives the node alone, and -1 never reaches
    // 0 and sends the whole tree.
    void appendNode(sd_bus_message* r, int id, const std::shared_ptr<AppKit::NSMenuItem>& mi, int depth) {
        sd_bus_message_open_container(r, 'r', "ia{sv}av");
        sd_bus_message_append(r, "i", id);
        appendProps(r, mi);
        sd_bus_message_open_container(r, 'a', "v");
        if (depth != 0)
            if (auto menu = mi ? mi->submenu() : rootMenu())
                for (const auto& child : menu->itemArray()) {
                    sd_bus_message_open_container(r, 'v', "(ia{sv}av)");
                    appendNode(r, idOf(child), child, depth - 1);
                    sd_bus_message_close_container(r);
                }
        sd_bus_message_close_container(r);
        sd_bus_message_close_container(r);
    }

    // A fingerprint of what appendProps would send for the item.
    static std::string propsKey(const std::shared_ptr<AppKit::NSMenuItem>& mi) {
        // Fields are joined by a unit separator so neighbouring values cannot run together. The
        // image enters by address, so a new image object counts as a change even with equal
        // pixels.
        if (!mi) return "root";
        std::ostringstream k;
        k << mi->isSeparatorItem() << '\x1f' << mi->displayTitle() << '\x1f' << mi->enabled << '\x1f'
          << static_cast<int>(mi->state) << '\x1f' << mi->hasSubmenu() << '\x1f' << mi->hidden << '\x1f'
          << mi->keyEquivalent << '\x1f' << mi->keyEquivalentModifierMask << '\x1f' << mi->image.get();
        return k.str();
    }
    // Records each item's fingerprint and each menu's child ids in display order. Past 16 submenu
    // levels it stops descending, though the item's own fingerprint is still kept.
    void walk(int id, const std::shared_ptr<AppKit::NSMenuItem>& mi, std::map<int, std::string>& props,
              std::map<int, std::vector<int>>& children, int depth) {
        props[id] = propsKey(mi);
        auto menu = mi ? mi->submenu() : rootMenu();
        if (!menu || depth > 16) return;
        auto& kids = children[id];
        for (const auto& child : menu->itemArray()) {
            const int childId = idOf(child);
            kids.push_back(childId);
            walk(childId, child, props, children, depth + 1);
        }
    }
    // Panels cache the layout and are never told the menu closed: whenever
    // the model's menu differs from what they were last told, say so.
    void announceChanges() {
        std::map<int, std::string> props;
        std::map<int, std::vector<int>> children;
        walk(0, nullptr, props, children, 0);
        // The first snapshot becomes the baseline and sends no signal.
        const bool first = !shownOnce;
        shownOnce = true;
        if (props == shownProps && children == shownChildren) return;
        std::vector<int> updated;
        for (const auto& [id, key] : props)
            if (auto old = shownProps.find(id); old != shownProps.end() && old->second != key) updated.push_back(id);
        const bool layoutChanged = children != shownChildren;
        shownProps = std::move(props);
        shownChildren = std::move(children);
        if (first) return;
        // Bumped before sending, so the signals below and later GetLayout replies carry the new
        // revision.
        ++revision;
        if (!updated.empty()) {
            sd_bus_message* m = nullptr;
            if (sd_bus_message_new_signal(bus, &m, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated") >= 0) {
                sd_bus_message_open_container(m, 'a', "(ia{sv})");
                for (int id : updated) {
                    std::shared_ptr<AppKit::NSMenuItem> mi;
                    if (id != 0) {
                        auto it = byId.find(id);
                        mi = it != byId.end() ? it->second.lock() : nullptr;
                        // Items freed since the snapshot are skipped; without this they would be
                        // sent as a null item, meaning the root's properties.
                        if (!mi) continue;
                    }
                    sd_bus_message_open_container(m, 'r', "ia{sv}");
                    sd_bus_message_append(m, "i", id);
                    appendProps(m, mi);
                    sd_bus_message_close_container(m);
                }
                sd_bus_message_close_container(m);
                // The removed-properties list is always empty.
                sd_bus_message_append(m, "a(ias)", 0);
                sd_bus_send(bus, m, nullptr);
                sd_bus_message_unref(m);
            }
        }
        (void)layoutChanged;  // hosts that merge only properties still refetch the whole tree
        // Sent for any difference, including changes to properties alone. Parent 0 makes hosts
        // refetch the whole menu.
        sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision, 0);
    }

    // The icon as a file too, for hosts that find it by name (refreshed: its name follows the picture).
    void refreshIconFile() {
        auto i = item.lock();
        auto image = i && i->button() ? i->button()->image() : nullptr;
        auto bitmap = image ? image->bitmap() : nullptr;
        // Nothing is written without a non-empty button image, and then iconName keeps its last
        // value.
        if (!bitmap || bitmap->empty()) return;
        // The outlined picture is what gets hashed and written. Passing the current iconName
        // deletes the old file once the new name differs. On a failed write, the previous name is
        // kept.
        if (auto file = writeStatusIconFile(withLightOutline(*bitmap), statusIconFolder(), iconName))
            iconName = file->name;
    }

    // Unknown or freed ids, disabled items, separators and items that open a submenu are ignored.
    // The choice itself is handed to whenNoModalDialog rather than run here.
    void clicked(int id) {
        auto it = byId.find(id);
        auto mi = it != byId.end() ? it->second.lock() : nullptr;
        if (!mi || !mi->enabled || mi->isSeparatorItem() || mi->hasSubmenu()) return;
        whenNoModalDialog([mi] { AppKit::NSApplication::shared().inputMenuItemChosen(mi); });
    }
};

namespace {

using State = StatusNotifier::State;

// Every property a host reads is answered, empty where Vexil has nothing to
// say: a host that finds one missing may drop the item altogether.
int propString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
               sd_bus_error*) {
    auto* s = static_cast<State*>(userdata);
    const std::string p = property;
    if (p == "IconName") {
        // The icon file is written on the first IconName request if nothing has written it yet.
        if (s->iconName.empty()) s->refreshIconFile();
        return sd_bus_message_append(reply, "s", s->iconName.c_str());
    }
    if (p == "IconThemePath") return sd_bus_message_append(reply, "s", statusIconFolder().c_str());
    // Every other string property, such as the overlay and attention names, falls through to "".
    const char* v = p == "Category" ? "ApplicationStatus"
                    : p == "Id"     ? "vexil"
                    : p == "Title"  ? "Vexil"
                    : p == "Status" ? "Active"
                                    : "";
    return sd_bus_message_append(reply, "s", v);
}
int propNoPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // An empty pixmap array, for the overlay and attention icons.
    return sd_bus_message_append(reply, "a(iiay)", 0);
}
int propWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // 0: no window is tied to the item.
    return sd_bus_message_append(reply, "i", 0);
}
int propItemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                   sd_bus_error*) {
    // Follows setHostDrawsMenu, which may change it after start even though the vtable marks it
    // constant.
    return sd_bus_message_append(reply, "b", static_cast<State*>(userdata)->hostDrawsMenu ? 1 : 0);
}
int propMenuPath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", kMenuPath);
}
int propIconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                   sd_bus_error*) {
    // The reply has one pixmap entry when the button has a non-empty image and an empty array
    // otherwise. The array is opened either way, so the reply always matches the declared
    // signature.
    auto* s = static_cast<State*>(userdata);
    sd_bus_message_open_container(reply, 'a', "(iiay)");
    auto item = s->item.lock();
    auto image = item && item->button() ? item->button()->image() : nullptr;
    if (auto plain = image ? image->bitmap() : nullptr; plain && !plain->empty()) {
        // With a light outline: the panel may be dark.
        const auto outlined = withLightOutline(*plain);
        const auto* bitmap = &outlined;
        // ARGB32 in network byte order.
        std::vector<std::uint8_t> px(static_cast<std::size_t>(bitmap->width()) * bitmap->height() * 4);
        // RGBA to ARGB byte order: bytes 10, 20, 30, 255 become 255, 10, 20, 30.
        for (std::size_t i = 0; i < px.size(); i += 4) {
            px[i] = bitmap->bytes()[i + 3];
            px[i + 1] = bitmap->bytes()[i];
            px[i + 2] = bitmap->bytes()[i + 1];
            px[i + 3] = bitmap->bytes()[i + 2];
        }
        sd_bus_message_open_container(reply, 'r', "iiay");
        sd_bus_message_append(reply, "ii", bitmap->width(), bitmap->height());
        sd_bus_message_append_array(reply, 'y', px.data(), px.size());
        sd_bus_message_close_container(reply);
    }
    return sd_bus_message_close_container(reply);
}
int propToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // No icon name, no pixmaps, the title "Vexil" and an empty body.
    return sd_bus_message_append(reply, "(sa(iiay)ss)", "", 0, "Vexil", "");
}
int onActivate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<State*>(userdata);
    int x = 0, y = 0;
    sd_bus_message_read(m, "ii", &x, &y);
    if (auto item = s->item.lock()) {
        // Activate counts as button 0; SecondaryActivate and ContextMenu share this handler and
        // count as 1.
        const int button = std::string(sd_bus_message_get_member(m)) == "Activate" ? 0 : 1;
        // Panels that do not know the point send 0, 0; a Wayland host's point is not a screen point.
        if ((x != 0 || y != 0) && !s->hostDrawsMenu && s->activatedAt) s->activatedAt(x, y);
        // The captured shared pointer keeps the status item alive until the deferred click runs.
        whenNoModalDialog([item, button] { AppKit::NSApplication::shared().inputStatusItemClicked(item, button); });
    }
    return sd_bus_reply_method_return(m, "");
}
// Scrolling is acknowledged and otherwise ignored.
int onScroll(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// SD_BUS_VTABLE_PROPERTY_CONST marks values that sd-bus treats as never changing. Status, the
// icons and the tooltip are left without it.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", propString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", propString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", propString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", propString, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", propWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", propString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", propString, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", propIconPixmap, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", propString, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", propNoPixmap, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", propString, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", propNoPixmap, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", propString, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", propToolTip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", propItemIsMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", propMenuPath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", onScroll, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// Parent 0 is the root. Any other id must still resolve to a live item, or the call fails with
// InvalidArgs. The reply is built by hand because appendNode writes the nested variants into it
// directly.
int onGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* s = static_cast<State*>(userdata);
    int parent = 0, depth = -1;
    if (int r = sd_bus_message_read(m, "ii", &parent, &depth); r < 0) return r;
    std::shared_ptr<AppKit::NSMenuItem> mi;
    if (parent != 0) {
        auto it = s->byId.find(parent);
        mi = it != s->byId.end() ? it->second.lock() : nullptr;
        if (!mi) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
    }
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    // The revision comes first, matching the u of u(ia{sv}av).
    sd_bus_message_append(reply, "u", s->revision);
    s->appendNode(reply, parent, mi, depth);
    // A null bus sends on the message's own bus.
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}
int onEvent(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<State*>(userdata);
    int id = 0;
    const char* what = nullptr;
    // Only the id and event name are used; the data variant and the uint after it are skipped.
    sd_bus_message_read(m, "is", &id, &what);
    const std::string kind = what ? what : "";
    sd_bus_message_skip(m, "vu");
    // Reply first: the action may run a modal piece of the program.
    const int r = sd_bus_reply_method_return(m, "");
    // Events other than "clicked" are acknowledged and dropped.
    if (kind == "clicked") s->clicked(id);
    return r;
}
int onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<State*>(userdata);
    std::vector<int> clicks;
    sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (sd_bus_message_enter_container(m, 'r', "isvu") > 0) {
        int id = 0;
        const char* what = nullptr;
        sd_bus_message_read(m, "is", &id, &what);
        // The ids are only collected here, so the reply can go out before any action runs.
        if (what && std::string(what) == "clicked") clicks.push_back(id);
        sd_bus_message_skip(m, "vu");
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    // The reply carries an empty list of unknown ids, sent before any click runs, as in onEvent.
    const int r = sd_bus_reply_method_return(m, "ai", 0);
    for (int id : clicks) s->clicked(id);
    return r;
}
// Answers false: the menu needs no update before being shown.
int onAboutToShow(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }
// Both lists are empty: no menu needs updating and no id is unknown.
int onAboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "aiai", 0, 0); }
int onGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<State*>(userdata);
    std::vector<int> wanted;
    sd_bus_message_enter_container(m, 'a', "i");
    int id = 0;
    while (sd_bus_message_read(m, "i", &id) > 0) wanted.push_back(id);
    sd_bus_message_exit_container(m);
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int i : wanted) {
        std::shared_ptr<AppKit::NSMenuItem> mi;
        if (i != 0) {
            auto it = s->byId.find(i);
            mi = it != s->byId.end() ? it->second.lock() : nullptr;
            // Unknown or freed ids are left out of the reply; id 0 yields the root's properties.
            if (!mi) continue;
        }
        sd_bus_message_open_container(reply, 'r', "ia{sv}");
        sd_bus_message_append(reply, "i", i);
        s->appendProps(reply, mi);
        sd_bus_message_close_container(reply);
    }
    sd_bus_message_close_container(reply);
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}
int onGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    (void)m;
    (void)userdata;
    // Reading a single property is refused, and the error points to GetGroupProperties.
    return sd_bus_error_set(error, SD_BUS_ERROR_NOT_SUPPORTED, "use GetGroupProperties");
}
int propVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3);
}
int propMenuStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "normal");
}

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", propVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", propMenuStatus, 0, 0),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", onGetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", onGetGroupProperties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", onGetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", onEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", onEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", onAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", onAboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_VTABLE_END};

}  // namespace

// Every failure returns nullptr and sets *error. The State built so far is destroyed then, which
// closes its bus.
std::unique_ptr<StatusNotifier> StatusNotifier::start(const std::shared_ptr<AppKit::NSStatusItem>& item,
                                                      std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return nullptr;
    };
    auto s = std::make_unique<State>();
    s->item = item;
    if (sd_bus_open_user(&s->bus) < 0) return fail("no session bus");
    static int counter = 0;
    // The counter keeps names distinct when several items start in one process. With pid 1234 they
    // are "org.kde.StatusNotifierItem-1234-1", then "-1234-2".
    s->name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    // With flags 0, a name already taken makes this fail.
    if (sd_bus_request_name(s->bus, s->name.c_str(), 0) < 0) return fail("cannot take the bus name " + s->name);
    State* raw = s.get();
    // Both objects are exported before registering, so the watcher can read the item as soon as it
    // learns the name.
    sd_bus_add_object_vtable(s->bus, &s->itemSlot, kItemPath, kItemInterface, kItemVtable, raw);
    sd_bus_add_object_vtable(s->bus, &s->menuSlot, kMenuPath, kMenuInterface, kMenuVtable, raw);
    // Asked of the bus daemon, never of the watcher itself: a watcher in this
    // very program (tests) could not answer a blocking call.
    sd_bus_error err{};  // SD_BUS_ERROR_NULL, a C compound literal
    sd_bus_message* owner = nullptr;
    int hasOwner = 0;
    // A failed call leaves hasOwner at 0 and ends in the same error as a missing watcher.
    if (sd_bus_call_method(s->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &err, &owner, "s", "org.kde.StatusNotifierWatcher") >= 0)
        sd_bus_message_read(owner, "b", &hasOwner);
    sd_bus_message_unref(owner);
    sd_bus_error_free(&err);
    if (!hasOwner) return fail("no status area on the panel (no StatusNotifierWatcher)");
    // The watcher's answer arrives later, dispatched by process. Until then registered() is false
    // and problem() empty.
    const int r = sd_bus_call_method_async(
        s->bus, nullptr, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        "RegisterStatusNotifierItem",
        [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
            auto* st = static_cast<State*>(userdata);
            // An error reply is recorded with its D-Bus error name, or "?" when it has none.
            if (const sd_bus_error* e = sd_bus_message_get_error(reply))
                st->problem = std::string("the panel refused the status item (") + (e->name ? e->name : "?") + ")";
            else
                st->registered = true;
            return 0;
        },
        raw, "s", s->name.c_str());
    if (r < 0) return fail("cannot reach the panel's StatusNotifierWatcher");
    // The lambdas below capture self as a raw pointer. State's destructor removes the source and
    // hook, so neither outlives the notifier.
    std::unique_ptr<StatusNotifier> notifier(new StatusNotifier(std::move(s)));
    StatusNotifier* self = notifier.get();
    auto& loop = Foundation::RunLoop::main();
    // The bus fd wakes the loop for incoming messages. The before-wait hook also drains messages
    // sd-bus has already read into its buffer, which would not wake the fd again, and runs
    // announceChanges each turn.
    raw->source = loop.addSource(sd_bus_get_fd(raw->bus), POLLIN, [self](short) { self->process(); });
    raw->hook = loop.addBeforeWaitHook([self] { self->process(); });
    return notifier;
}

StatusNotifier::StatusNotifier(std::unique_ptr<State> state) : s_(std::move(state)) {}
StatusNotifier::~StatusNotifier() = default;

const std::string& StatusNotifier::serviceName() const { return s_->name; }
bool StatusNotifier::registered() const { return s_->registered; }
const std::string& StatusNotifier::problem() const { return s_->problem; }

void StatusNotifier::onActivatedAt(std::function<void(int, int)> handler) { s_->activatedAt = std::move(handler); }

void StatusNotifier::setHostDrawsMenu(bool hostDrawsMenu) { s_->hostDrawsMenu = hostDrawsMenu; }

// Refreshes the icon file, then emits a new layout revision for the whole menu and NewIcon so
// hosts re-read IconName and IconPixmap. The flush sends both at once. shownProps is left
// untouched, so the next process may still announce the same menu change.
void StatusNotifier::changed() {
    s_->refreshIconFile();
    ++s_->revision;
    sd_bus_emit_signal(s_->bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", s_->revision, 0);
    sd_bus_emit_signal(s_->bus, kItemPath, kItemInterface, "NewIcon", "");
    sd_bus_flush(s_->bus);
}

void StatusNotifier::process() {
    // sd_bus_process returns above 0 while it handled a message; the loop stops when idle or on
    // error.
    while (sd_bus_process(s_->bus, nullptr) > 0) {}
    // Runs on every call, so a change in the menu model is noticed on the next loop turn even when
    // no bus message arrived.
    s_->announceChanges();
    // Sends the replies and signals queued above before the loop sleeps.
    sd_bus_flush(s_->bus);
}

}  // namespace DesktopServices
