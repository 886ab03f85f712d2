// The connection: opened, drained before each wait of the main run loop,
// each event handed to the concern it is about, and its loss said once.

#include "Platform/X11/X11Backend.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <cstdio>
#include <cstdlib>

#include "Platform/AppKit/NSApplication.h"
#include "Platform/X11/Scale.h"
#include "Platform/X11/Session.h"
#include "Platform/X11/SystemTray.h"
#include "Platform/X11/X11BackendState.h"

namespace X11Display {

using AppKit::CGRect;

// Teardown order: the status notifier and Wayland clipboards go first, then the run-loop source
// and hook so no callback reaches a dying State, then keysyms, the shared-memory segment and
// cairo's device, and the connection closes last.
X11Backend::State::~State() {
    statusNotifier.reset();
    waylandClipboard.reset(), pickClipboard.reset(), nextPickClipboard.reset();
    if (hook) Foundation::RunLoop::main().removeBeforeWaitHook(hook);
    if (source) Foundation::RunLoop::main().removeSource(source);
    if (keysyms) xcb_key_symbols_free(keysyms);
    detachShm();
    if (cairoDevice) {
        cairo_device_finish(cairoDevice);
        cairo_device_destroy(cairoDevice);
    }
    if (c) xcb_disconnect(c);
}

std::shared_ptr<X11Backend> X11Backend::open(const std::string& display, std::string* error) {
    // Returns nullptr after storing the reason; the State made so far is destroyed on the way out,
    // which disconnects if a connection was opened.
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return nullptr;
    };
    const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
    if (!name || !*name) return fail("DISPLAY is not set");
    int screenNumber = 0;
    auto s = std::make_unique<State>();
    s->c = xcb_connect(name, &screenNumber);
    // xcb_connect returns an error-flagged connection rather than null on failure; State's
    // destructor still disconnects it.
    if (!s->c || xcb_connection_has_error(s->c)) return fail(std::string("cannot connect to display ") + name);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(s->c));
    // screenNumber comes from the display name (":0.1" gives 1); the loop steps through the roots
    // to it, and a number past the last root fails below.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail("the display has no such screen");
    s->screen = it.data;
    s->screenNumber = screenNumber;
    s->displayName = name;
    // The inner break ends only the visual loop; the outer test on s->visual then stops walking
    // the depths.
    for (auto d = xcb_screen_allowed_depths_iterator(s->screen); d.rem && !s->visual; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == s->screen->root_visual) {
                s->visual = v.data;
                break;
            }
    if (!s->visual) return fail("no visual for the root window");
    s->keysyms = xcb_key_symbols_alloc(s->c);

    s->CLIPBOARD = s->atom("CLIPBOARD");
    s->UTF8_STRING = s->atom("UTF8_STRING");
    s->TARGETS = s->atom("TARGETS");
    s->VEXIL_SELECTION = s->atom("VEXIL_SELECTION");
    s->WM_PROTOCOLS = s->atom("WM_PROTOCOLS");
    s->WM_DELETE_WINDOW = s->atom("WM_DELETE_WINDOW");
    s->NET_WM_WINDOW_TYPE = s->atom("_NET_WM_WINDOW_TYPE");
    s->NET_WM_WINDOW_TYPE_NORMAL = s->atom("_NET_WM_WINDOW_TYPE_NORMAL");
    s->NET_WM_STATE = s->atom("_NET_WM_STATE");
    s->NET_WM_STATE_ABOVE = s->atom("_NET_WM_STATE_ABOVE");
    s->NET_WM_NAME = s->atom("_NET_WM_NAME");
    s->TRAY_SELECTION = s->atom(traySelectionName(screenNumber).c_str());
    s->TRAY_OPCODE = s->atom("_NET_SYSTEM_TRAY_OPCODE");
    s->MANAGER = s->atom("MANAGER");
    s->XEMBED_INFO = s->atom("_XEMBED_INFO");
    s->wm.intern(s->c);
    s->wmRunning = X11Display::windowManagerRunning(s->c, s->screen->root, s->wm);
    s->scale = desktopScale(s->c, s->screen->root);
    // The root's structure, child and property events feed the layout, manager and tray followers
    // through dispatch.
    const std::uint32_t rootMask[] = {kRootMask};
    xcb_change_window_attributes(s->c, s->screen->root, XCB_CW_EVENT_MASK, rootMask);
    if (const auto* ext = xcb_get_extension_data(s->c, &xcb_randr_id); ext && ext->present) {
        s->hasRandr = true;
        // RandR events are numbered from the extension's first event code; dispatch compares
        // against this base.
        s->randrEvent = ext->first_event;
        xcb_randr_select_input(s->c, s->screen->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    }

    if (const auto* ext = xcb_get_extension_data(s->c, &xcb_shm_id); ext && ext->present) s->hasShm = true;
    if (const auto signs = detectXWayland(s->c, s->screen->root); signs.xwayland) {
        s->xwayland = true;
        s->captureProblem =
            "this is a Wayland session (" + signs.reason + "), whose X server shows no other program's pixels";
    }
    if (const auto* ext = xcb_get_extension_data(s->c, &xcb_shape_id); ext && ext->present) s->hasShape = true;
    if (const auto* ext = xcb_get_extension_data(s->c, &xcb_input_id); ext && ext->present) {
        // 2.1 for smooth scrolling; a 2.0 server answers 2.0 and our windows keep core events.
        Freed v(xcb_input_xi_query_version_reply(s->c, xcb_input_xi_query_version(s->c, 2, 1), nullptr));
        s->hasXInput2 = v && v->major_version >= 2;
        // Example: 2.0 gives hasXInput2 true but xinput21 false; 2.1 or 3.0 give both true.
        s->xinput21 = v && (v->major_version > 2 || (v->major_version == 2 && v->minor_version >= 1));
        s->xinputOpcode = ext->major_opcode;
        if (s->xinput21) {
            // Device changes are told on the root, whichever window the pointer is over.
            struct {
                xcb_input_event_mask_t head;
                std::uint32_t bits;
            } select{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_DEVICE_CHANGED};
            xcb_input_xi_select_events(s->c, s->screen->root, 1, &select.head);
            // Every device's scroll axes are learned up front, so the first events already know
            // which valuators scroll.
            s->learnScrollAxes(XCB_INPUT_DEVICE_ALL);
        }
    }
    if (const auto* ext = xcb_get_extension_data(s->c, &xcb_xfixes_id); ext && ext->present) {
        // Only the asking matters here: the reply is freed unread, and the extension's event base
        // is kept for dispatch.
        std::free(xcb_xfixes_query_version_reply(s->c, xcb_xfixes_query_version(s->c, 5, 0), nullptr));
        s->hasXFixes = true;
        s->xfixesEvent = ext->first_event;
    }

    s->startClipboard();
    // Everything queued so far reaches the server before the loop first waits.
    xcb_flush(s->c);

    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<X11Backend> backend(new X11Backend(std::move(s)));
    X11Backend* self = backend.get();
    auto& loop = Foundation::RunLoop::main();
    // The lambdas hold a raw pointer; the source and hook are removed when State goes or when the
    // connection breaks, so they never run on a freed backend.
    backend->s_->source = loop.addSource(xcb_get_file_descriptor(backend->s_->c), POLLIN,
                                         [self](short) { self->processPendingEvents(); });
    // The hook drains events xcb already read into its queue while waiting for a reply, because
    // those leave nothing on the descriptor for the source to see.
    backend->s_->hook = loop.addBeforeWaitHook([self] { self->processPendingEvents(); });
    return backend;
}

X11Backend::X11Backend(std::unique_ptr<State> state) : s_(std::move(state)) {}
X11Backend::~X11Backend() = default;

// Each event goes to the concerns it is about, in the order they were always
// asked: where one takes an event, the ones after it do not see it.
void X11Backend::State::dispatch(xcb_generic_event_t* e) {
    // The top bit marks an event sent by another client; it is masked off to find the type and
    // passed on for configure notices as synthetic.
    const std::uint8_t type = e->response_type & 0x7f;
    switch (type) {
        case XCB_EXPOSE: {
            const auto& ev = *reinterpret_cast<xcb_expose_event_t*>(e);
            trayExposed(ev);
            windowExposed(ev);
            break;
        }
        case XCB_MOTION_NOTIFY: {
            const auto& ev = *reinterpret_cast<xcb_motion_notify_event_t*>(e);
            pointerMoved({ev.event, double(ev.event_x), double(ev.event_y), double(ev.root_x), double(ev.root_y),
                          ev.state, ev.time, 0});
            break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            const auto& ev = *reinterpret_cast<xcb_button_press_event_t*>(e);
            // A press or release on the tray icon stops here; anything else goes on to
            // pointerButton.
            if (!trayButton(ev, type == XCB_BUTTON_PRESS))
                pointerButton({ev.event, double(ev.event_x), double(ev.event_y), double(ev.root_x), double(ev.root_y),
                               ev.state, ev.time, ev.detail},
                              type == XCB_BUTTON_PRESS);
            break;
        }
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE:
            keyEvent(*reinterpret_cast<xcb_key_press_event_t*>(e), type == XCB_KEY_PRESS);
            break;
        case XCB_CLIENT_MESSAGE: {
            const auto& ev = *reinterpret_cast<xcb_client_message_event_t*>(e);
            // A tray manager's announcement is taken first; other client messages go to the
            // windows.
            if (!trayManagerMessage(ev)) windowMessage(ev);
            break;
        }
        case XCB_CONFIGURE_NOTIFY: {
            const auto& ev = *reinterpret_cast<xcb_configure_notify_event_t*>(e);
            // A notice the layout takes ends here; otherwise both the windows and the tray icon
            // may follow it.
            if (rootConfigured(ev)) break;
            windowConfigured(ev, (e->response_type & 0x80) != 0);
            trayIconConfigured(ev);
            break;
        }
        case XCB_DESTROY_NOTIFY: {
            const auto& ev = *reinterpret_cast<xcb_destroy_notify_event_t*>(e);
            rootChildDestroyed(ev);
            trayManagerDestroyed(ev);
            break;
        }
        case XCB_MAP_NOTIFY:
        case XCB_UNMAP_NOTIFY: {
            // The two share their layout up to the window.
            const auto& ev = *reinterpret_cast<xcb_map_notify_event_t*>(e);
            windowMapped(ev, type == XCB_MAP_NOTIFY);
            rootChildMapped(ev, type == XCB_MAP_NOTIFY);
            break;
        }
        case XCB_PROPERTY_NOTIFY:
            propertyChanged(*reinterpret_cast<xcb_property_notify_event_t*>(e));
            break;
        case XCB_SELECTION_REQUEST:
            serveSelection(*reinterpret_cast<xcb_selection_request_event_t*>(e));
            break;
        case XCB_SELECTION_CLEAR:
            clipboardLost();
            break;
        case XCB_SELECTION_NOTIFY:
            selectionArrived(*reinterpret_cast<xcb_selection_notify_event_t*>(e));
            break;
        case XCB_MAPPING_NOTIFY:
            keyboardMappingChanged(*reinterpret_cast<xcb_mapping_notify_event_t*>(e));
            break;
        case XCB_GE_GENERIC: {
            const auto& ge = *reinterpret_cast<xcb_ge_generic_event_t*>(e);
            // XInput 2 events not taken as pointer input are tried as raw input.
            if (!pointerInput(ge)) rawInput(ge);
            break;
        }
        default:
            // Extension events carry codes relative to each extension's base: a RandR screen
            // change only marks the layout to be read again, while an XFixes selection notice goes
            // to the clipboard follower.
            if (hasRandr && type == randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY) layoutStale = true;
            if (hasXFixes && type == xfixesEvent + XCB_XFIXES_SELECTION_NOTIFY)
                clipboardOwnerChanged(*reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e));
            break;
    }
}

void X11Backend::processPendingEvents() {
    State& s = *s_;
    // After a loss nothing is read or drawn; the source and hook are gone, but a direct call still
    // arrives here.
    if (s.lost) return;
    s.processStatusNotifier();
    while (xcb_generic_event_t* e = xcb_poll_for_event(s.c)) {
        s.dispatch(e);
        // xcb allocates each event on the heap, so each one is freed once handled.
        std::free(e);
    }
    // xcb_poll_for_event also returns null once the connection has broken, so the error is checked
    // after the drain.
    if (xcb_connection_has_error(s.c)) {
        connectionLost();
        return;
    }
    // Drawing after the drain paints all the damage from this batch once; the flush then sends
    // those requests before the loop waits.
    s.drawDamagedWindows();
    xcb_flush(s.c);
}

double X11Backend::backingScaleFactor() const { return s_->scale; }

void X11Backend::setConnectionLostHandler(std::function<void()> handler) { s_->onConnectionLost = std::move(handler); }

bool X11Backend::connectionLostAlready() const { return s_->lost; }

void X11Backend::connectionLost() {
    State& s = *s_;
    if (s.lost) return;
    s.lost = true;
    // Nothing more comes from this descriptor: off the run loop, so it cannot spin there.
    auto& loop = Foundation::RunLoop::main();
    if (s.source) loop.removeSource(s.source);
    if (s.hook) loop.removeBeforeWaitHook(s.hook);
    // These are zeroed so State's destructor does not remove them a second time.
    s.source = s.hook = 0;
    std::fprintf(stderr, "%s\n", lostDisplayLine(s.displayName, xcb_connection_has_error(s.c)).c_str());
    std::fflush(stderr);
    if (s.onConnectionLost)
        s.onConnectionLost();
    else
        AppKit::NSApplication::shared().terminate();
}

std::string lostDisplayLine(const std::string& display, int xcbError) {
    std::string why;
    switch (xcbError) {
        // Example: display ":0" with XCB_CONN_CLOSED_MEM_INSUFFICIENT gives a line ending ":0 (out
        // of memory); quitting."; plain errors and any code not listed take the default.
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            why = "an extension it needs is missing";
            break;
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            why = "out of memory";
            break;
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            why = "a request was too long";
            break;
        case XCB_CONN_CLOSED_PARSE_ERR:
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            why = "the display name is not valid";
            break;
        default:
            why = "the X server closed it or went away";
            break;
    }
    return "vexil: lost the connection to the X display " + display + " (" + why + "); quitting.";
}

void X11Backend::openURL(const std::string& url) {
    // xdg-open in a child of its own; the URL is one argument, never shell text.
    const pid_t pid = fork();
    if (pid == 0) {
        if (fork() == 0) {
            // If execlp fails, the grandchild falls through to _exit(0) like its parent.
            execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
        }
        _exit(0);
    }
    // A failed fork (negative pid) does nothing: no URL is opened and no error is reported.
    if (pid > 0) waitpid(pid, nullptr, 0);  // the grandchild runs on, adopted by init
}

void X11Backend::beep() {
    // Percent 0 rings at the server's base volume; the flush sends it now rather than at the next
    // drain.
    xcb_bell(s_->c, 0);
    xcb_flush(s_->c);
}

}  // namespace X11Display
