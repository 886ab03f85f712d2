#pragma once
// What the X11 backend holds, shared by its files, one per concern:
// X11Backend.cpp (the connection and event dispatch), X11Screens.cpp
// (monitors, panels, the window manager), X11Windows.cpp, X11Input.cpp
// (pointer, grabs, raw input), X11Keys.cpp (hot keys, key events),
// X11Tray.cpp (the status item), X11Capture.cpp, X11Clipboard.cpp.
// Private to Platform/X11: nothing outside includes it.

#include <cairo.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/AppKit/NSWindow.h"
#include "Platform/Wayland/WaylandClipboard.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/X11/Atoms.h"
#include "Platform/X11/KeyTable.h"
#include "Platform/X11/Monitors.h"
#include "Platform/X11/SmoothScroll.h"
#include "Platform/DesktopServices/StatusNotifier.h"
#include "Platform/X11/WindowManager.h"
#include "Platform/X11/X11Backend.h"

namespace X11Display {

// A reply xcb allocated, freed when it goes.
template <typename T>
struct Freed {
    T* p;
    explicit Freed(T* ptr) : p(ptr) {}
    ~Freed() { std::free(p); }
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// The variants of a grab that Lock and NumLock add, so a shortcut works with either on.
inline constexpr std::uint16_t kLockVariants[] = {0, kXLock, kXMod2, kXLock | kXMod2};

// What the root tells us of: panels mapping and moving (struts), a window
// manager starting (its check property), a tray starting (MANAGER).
inline constexpr std::uint32_t kRootMask =
    XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
inline constexpr int kTitleBar = static_cast<int>(AppKit::NSWindow::kTitleBarHeight);

struct Shot {
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // xRGB, rows top first
};

// The status bar's own windows: on X11 the item lives in the panel only.
bool isStatusBarWindow(const AppKit::NSWindow& window);

struct X11Backend::State {
    // --- The connection (X11Backend.cpp)
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_visualtype_t* visual = nullptr;
    int screenNumber = 0;
    std::string displayName;
    Foundation::RunLoop::SourceId source = 0, hook = 0;
    bool lost = false;  // the connection broke: nothing more is read or drawn
    std::function<void()> onConnectionLost;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // work deferred past a dialog checks it
    bool hasXFixes = false, hasShape = false, hasShm = false;
    // cairo's state for this connection, kept by cairo per connection pointer:
    // finished before the connection closes, or a later connection at the
    // same address would be drawn through the stale state (and show nothing).
    cairo_device_t* cairoDevice = nullptr;
    void keepCairoDevice(cairo_surface_t* surface) {
        if (!cairoDevice && surface) cairoDevice = cairo_device_reference(cairo_surface_get_device(surface));
    }
    std::uint8_t xfixesEvent = 0;

    ~State();

    // Reads one event and hands it to the concerns it is about.
    void dispatch(xcb_generic_event_t* e);

    double screenHeight() const { return screen->height_in_pixels; }
    // Points to pixels: the desktop's scale (GDK_SCALE, else Xft.dpi / 96), whole numbers only.
    double scale = 1;
    int px(double points) const { return static_cast<int>(std::lround(points * scale)); }
    // Model y grows upwards from the bottom of the screen; X's downwards.
    AppKit::CGPoint modelPoint(double x, double y) const { return {x / scale, (screenHeight() - y) / scale}; }
    int xTop(const AppKit::CGRect& frame) const {
        return static_cast<int>(std::lround(screenHeight() - frame.maxY() * scale));
    }
    AppKit::CGRect modelRect(const RootRect& r) const {
        return AppKit::CGRectMake(r.x / scale, (screenHeight() - r.y - r.height) / scale, r.width / scale,
                                  r.height / scale);
    }
    xcb_atom_t atom(const char* name) { return internAtom(c, name); }

    // --- Monitors, panels and the window manager (X11Screens.cpp)
    WindowManagerAtoms wm;
    bool wmRunning = false;
    // Monitors and the room panels leave on them, read again after the root says something changed.
    bool hasRandr = false;
    std::uint8_t randrEvent = 0;
    std::vector<Monitor> monitors;
    std::vector<RootRect> usable;
    bool layoutStale = true;
    // The manager's clients (a panel inside the manager's frame is no root
    // child): we hear of their properties, so struts set after the manager
    // took the panel are seen too.
    std::set<xcb_window_t> followedClients;
    void refreshLayout();
    std::optional<RootRect> workArea();
    void followManagedPanels();
    // Events that may move panels or start or end the manager. A notice about
    // the root's own children is the layout's alone: true when taken.
    bool rootConfigured(const xcb_configure_notify_event_t& ev);
    void rootChildDestroyed(const xcb_destroy_notify_event_t& ev);
    void rootChildMapped(const xcb_map_notify_event_t& ev, bool mapped);
    void propertyChanged(const xcb_property_notify_event_t& ev);

    // --- Our windows (X11Windows.cpp)
    xcb_atom_t WM_DELETE_WINDOW = 0, WM_PROTOCOLS = 0, NET_WM_WINDOW_TYPE = 0, NET_WM_WINDOW_TYPE_NORMAL = 0,
               NET_WM_STATE = 0, NET_WM_STATE_ABOVE = 0, NET_WM_NAME = 0;
    struct Win {
        xcb_window_t id = 0;
        std::weak_ptr<AppKit::NSWindow> model;
        bool mapped = false, dirty = true, overrideRedirect = false, shaped = false;
        // The manager draws its title bar: the X window is the content only.
        bool decorated = false;
        AppKit::CGRect frame{};
        std::string title;
        int contentHeight() const {
            return std::max(1, static_cast<int>(std::lround(frame.height())) - (decorated ? kTitleBar : 0));
        }
    };
    std::map<long, Win> windows;  // by model window number
    std::map<xcb_window_t, long> numberOfXWindow;
    // Our borderless windows kept off the screen while a dialog is up.
    std::set<long> heldBackUnderDialog;
    // Places our windows left a moment ago: the programs below may not have
    // drawn there again yet (a window without a background keeps our pixels).
    std::vector<std::pair<RootRect, std::chrono::steady_clock::time_point>> vacated;
    void draw(Win& win, AppKit::NSWindow& window);
    void drawDamagedWindows();
    // A point of an event: relative to the window of ours it came to (the
    // manager may have put that window elsewhere than the model asked), else on the root.
    AppKit::CGPoint eventPoint(xcb_window_t event, double eventX, double eventY, double rootX, double rootY);
    // A dialog of ours (other than `except`) is on the screen.
    bool dialogMapped(const AppKit::NSWindow* except) const;
    void holdBackUnderDialog();
    RootRect placeOf(const Win& win) const;
    void vacate(const Win& win);
    void followManagedWindow(const xcb_configure_notify_event_t& ev, bool synthetic);
    void windowExposed(const xcb_expose_event_t& ev);
    void windowConfigured(const xcb_configure_notify_event_t& ev, bool synthetic);
    void windowMapped(const xcb_map_notify_event_t& ev, bool mapped);
    void windowMessage(const xcb_client_message_event_t& ev);

    // --- Pointer, grabs and raw input (X11Input.cpp)
    int buttonDown = -1;
    std::uint32_t lastClickTime = 0;
    int lastClickButton = -1;
    long clickCount = 0;
    xcb_cursor_t blankCursor = 0;
    std::uint8_t xinputOpcode = 0;
    bool hasXInput2 = false;
    bool grabbing = false;
    bool menuGrab = false;  // a menu of ours is open: clicks elsewhere close it
    // A pointer event on one of our windows, core or XInput 2 alike.
    struct Pointer {
        xcb_window_t event = 0;
        double eventX = 0, eventY = 0, rootX = 0, rootY = 0;
        std::uint16_t state = 0;  // modifiers
        std::uint32_t time = 0, button = 0;
    };
    void pointerMoved(const Pointer& ev);
    void pointerButton(const Pointer& ev, bool press);
    // Our windows take their pointer events through XInput 2 (2.1: smooth
    // scrolling, and the server's wheel buttons made from it flagged as such).
    bool xinput21 = false;
    SmoothScroll smoothScroll;
    void selectPointerEvents(xcb_window_t window);
    // What `device` (all: 0) scrolls with, asked of the server.
    void learnScrollAxes(std::uint16_t device);
    // XInput 2 events of our windows and devices: true when taken.
    bool pointerInput(const xcb_ge_generic_event_t& ge);
    void rawInput(const xcb_ge_generic_event_t& ge);
    // The pointer is in a window of ours, at any depth below `child` (a root child: maybe a manager's frame).
    bool pointerOverOurWindow(xcb_window_t child);

    // --- Keys (X11Keys.cpp)
    xcb_key_symbols_t* keysyms = nullptr;
    // The shortcuts held, with the X key each is grabbed on now.
    std::map<std::pair<std::uint16_t, AppKit::NSEventModifierFlags>, xcb_keycode_t> hotKeys;
    void grabHotKeysAgain();
    void keyEvent(const xcb_key_press_event_t& ev, bool press);
    void keyboardMappingChanged(xcb_mapping_notify_event_t& ev);

    // --- The status item: the panel's watcher, else a tray icon (X11Tray.cpp)
    std::unique_ptr<DesktopServices::StatusNotifier> statusNotifier;
    bool statusTried = false;
    std::string statusProblem;
    std::weak_ptr<AppKit::NSStatusItem> statusItem;
    std::optional<RootRect> sniPlace;  // where the panel last said it clicked the item
    // Without a watcher: an icon docked in the system tray, following its manager.
    bool followingTray = false;
    xcb_window_t trayIcon = 0, trayManager = 0;
    bool trayDocked = false;
    int traySide = 0, iconWidth = 0, iconHeight = 0;
    xcb_atom_t TRAY_SELECTION = 0, TRAY_OPCODE = 0, MANAGER = 0, XEMBED_INFO = 0;
    // The watcher's bus traffic; a watcher that went away sends the item to the tray.
    void processStatusNotifier();
    // The status item could not go on the panel's watcher: dock in the tray
    // if there is one, else say so once; either way, follow trays that come later.
    void followTray(const std::string& why);
    void dockTrayIcon();
    void undockTrayIcon();
    void drawTrayIcon();
    void trayIconClicked(int button);
    std::optional<RootRect> trayIconPlace();
    void trayExposed(const xcb_expose_event_t& ev);
    bool trayButton(const xcb_button_press_event_t& ev, bool press);  // true: a click on the icon
    bool trayManagerMessage(const xcb_client_message_event_t& ev);    // true: a tray started
    void trayIconConfigured(const xcb_configure_notify_event_t& ev);
    void trayManagerDestroyed(const xcb_destroy_notify_event_t& ev);

    // --- Capture (X11Capture.cpp)
    Shot beforeMap;  // the screen as it was before our last window mapped
    bool beforeMapFromPortal = false;
    std::string captureProblem;
    // A Wayland session's X server: its root reads back black, so it is never read.
    bool xwayland = false;
    std::shared_ptr<void> sessionPick;  // the pick running on the Wayland side
    bool sessionPicking = false;
    std::set<long> heldBackForPick;  // passing windows kept off the screen while it runs
    void* shmAddr = nullptr;
    std::size_t shmBytes = 0;
    xcb_shm_seg_t shmSeg = 0;
    bool attachShm();
    void detachShm();
    bool shmSnapshot(int x, int y, int w, int h, Shot& out);
    // The root cannot be read (XWayland): the portal's picture of the whole
    // screen, kept as the picture from before our windows mapped.
    bool portalSnapshot();
    // Our passing windows: the one a capture leaves out (the magnifier) and
    // those shown to nobody's captures (sharing type none: the notice).
    long leftOutWindow = 0;
    bool passing(long number, const Win& win) const;
    // Where the passing windows are, or left a moment ago: captures read these places from `beforeMap`.
    std::vector<RootRect> passingWindowPlaces();
    // The screen now, with what lies under our passing windows taken from the
    // picture from before they mapped: what the person sees, less those.
    bool snapshotWithoutUs(int x, int y, int w, int h, Shot& out);
    // Before a window of ours maps: the screen as it is without it.
    void rememberScreenBeforeMap();

    // --- The clipboard (X11Clipboard.cpp)
    // On a Wayland session our copies also go to the seat's clipboard directly:
    // through data control where the compositor offers it (kept for the
    // program's life), else through the data device of the connection our
    // overlay picked on (kept until another program copies).
    std::unique_ptr<WaylandDisplay::WaylandClipboard> waylandClipboard;
    bool waylandClipboardTried = false;
    std::unique_ptr<WaylandDisplay::WaylandClipboard> pickClipboard;      // offering
    std::unique_ptr<WaylandDisplay::WaylandClipboard> nextPickClipboard;  // the last pick's, for its copy
    // Our overlay picked: the next copy is its colour, which Wayland programs
    // get only from us (sway hands them X copies only while an X window has the focus).
    bool pickCopyExpected = false;
    // Why the last copy reached no Wayland program (empty: it did, or it needs not).
    std::string pasteboardProblem;
    void offerOnWayland(const std::string& text);
    // Our offer on the seat's clipboard, while it stands.
    const WaylandDisplay::WaylandClipboard* waylandOffer() const;
    xcb_window_t clipboardOwner = 0;
    xcb_atom_t CLIPBOARD = 0, UTF8_STRING = 0, TARGETS = 0, VEXIL_SELECTION = 0;
    std::string clipboardText;
    bool ownsClipboard = false;
    // An unmapped window of our own owns the clipboard and hears of other owners.
    void startClipboard();
    void serveSelection(const xcb_selection_request_event_t& r);
    void clipboardLost() { ownsClipboard = false; }
    // The compositor's window manager (XWayland's) owns this window.
    bool ownedByTheCompositor(xcb_window_t owner);
    void selectionArrived(const xcb_selection_notify_event_t& ev);
    void clipboardOwnerChanged(const xcb_xfixes_selection_notify_event_t& ev);
};

}  // namespace X11Display
