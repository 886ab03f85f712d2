// The general pasteboard on CLIPBOARD: served as UTF8_STRING while we own
// it; another program's text read back when XFixes says it took the clipboard.
// On a Wayland session a copy is also set as the seat's clipboard through
// data control, else through the data device of the connection our picker
// picked on: the compositor hands X copies to Wayland programs only while an
// X window has the focus.

#include "Platform/X11/X11BackendState.h"

#include <xcb/xfixes.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSPasteboard.h"

namespace X11Display {

using AppKit::CGRect;

void X11Backend::State::startClipboard() {
    clipboardOwner = xcb_generate_id(c);
    const std::uint32_t ownerMask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, clipboardOwner, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, ownerMask);
    if (hasXFixes)
        xcb_xfixes_select_selection_input(c, clipboardOwner, CLIPBOARD,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
}

void X11Backend::pasteboardWritten() {
    const auto text = AppKit::NSPasteboard::generalPasteboard()->stringForType(AppKit::NSPasteboardTypeString);
    s_->clipboardText = text.value_or("");
    xcb_set_selection_owner(s_->c, s_->clipboardOwner, s_->CLIPBOARD, XCB_CURRENT_TIME);
    s_->ownsClipboard = true;
    xcb_flush(s_->c);
    s_->pasteboardProblem.clear();
    // Types declared, the text not yet written: the Wayland side waits for it.
    if (s_->xwayland && text) s_->offerOnWayland(*text);
}

std::string X11Backend::pasteboardProblem() const { return s_->pasteboardProblem; }

void X11Backend::State::offerOnWayland(const std::string& text) {
    const bool pickCopy = std::exchange(pickCopyExpected, false);
    if (waylandClipboard && !waylandClipboard->connected()) waylandClipboard.reset(), waylandClipboardTried = false;
    if (!waylandClipboard && !waylandClipboardTried) {
        waylandClipboardTried = true;
        std::string why;
        waylandClipboard = WaylandDisplay::WaylandClipboard::connect(&why);
        // Mutter offers no data control: its bridge hands the X clipboard to Wayland programs.
        if (!waylandClipboard) std::fprintf(stderr, "vexil: no Wayland data control: %s\n", why.c_str());
    }
    if (waylandClipboard && waylandClipboard->offer(text)) {
        pickClipboard.reset(), nextPickClipboard.reset();
        return;
    }
    // No data control: the connection of the last pick, while its serial still
    // sets the clipboard; the one before stands until then.
    if (nextPickClipboard) {
        if (nextPickClipboard->offer(text)) {
            pickClipboard = std::move(nextPickClipboard);
            return;
        }
        nextPickClipboard.reset();
    }
    if (pickClipboard && pickClipboard->offer(text)) return;
    pickClipboard.reset();
    // Copies from our windows reach Wayland programs through the compositor's
    // bridge (an X window has the focus then); a pick of our overlay's, made
    // over anything, does not.
    if (pickCopy)
        pasteboardProblem =
            "Wayland programs cannot paste it, only X programs: the compositor took it neither through data "
            "control nor through the picker's connection.";
}

const WaylandDisplay::WaylandClipboard* X11Backend::State::waylandOffer() const {
    if (waylandClipboard && waylandClipboard->offering()) return waylandClipboard.get();
    if (pickClipboard && pickClipboard->offering()) return pickClipboard.get();
    return nullptr;
}

void X11Backend::State::serveSelection(const xcb_selection_request_event_t& r) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    n.property = XCB_NONE;
    const xcb_atom_t property = r.property != XCB_NONE ? r.property : r.target;
    if (r.selection == CLIPBOARD && ownsClipboard) {
        if (r.target == TARGETS) {
            const xcb_atom_t targets[] = {TARGETS, UTF8_STRING};
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM, 32, 2, targets);
            n.property = property;
        } else if (r.target == UTF8_STRING) {
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, property, UTF8_STRING, 8, clipboardText.size(),
                                clipboardText.data());
            n.property = property;
        }
    }
    xcb_send_event(c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
}

void X11Backend::State::selectionArrived(const xcb_selection_notify_event_t& ev) {
    if (ev.property == XCB_NONE || ev.requestor != clipboardOwner) return;
    Freed r(xcb_get_property_reply(c, xcb_get_property(c, 1, clipboardOwner, ev.property, XCB_ATOM_ANY, 0, 1 << 22),
                                   nullptr));
    if (r && r->type == UTF8_STRING) {
        const auto* data = static_cast<const char*>(xcb_get_property_value(r.p));
        std::string text(data, xcb_get_property_value_length(r.p));
        // The compositor's bridge taking the X clipboard for our own Wayland offer: our copy, not another's.
        if (const auto* offer = waylandOffer(); offer && text == offer->offeredText()) return;
        AppKit::NSApplication::shared().inputPasteboardChangedByOtherProgram(text);
    }
}

bool X11Backend::State::ownedByTheCompositor(xcb_window_t owner) {
    // The compositor's window manager makes its windows on one connection:
    // the same client bits as the window it names on the root.
    Freed p(xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, wm.supportingCheck, XCB_ATOM_WINDOW, 0, 1),
                                   nullptr));
    if (!p || xcb_get_property_value_length(p.p) < 4) return false;
    const xcb_window_t check = *static_cast<const xcb_window_t*>(xcb_get_property_value(p.p));
    const std::uint32_t mask = xcb_get_setup(c)->resource_id_mask;
    return check != XCB_NONE && (check & ~mask) == (owner & ~mask);
}

void X11Backend::State::clipboardOwnerChanged(const xcb_xfixes_selection_notify_event_t& ev) {
    if (ev.selection != CLIPBOARD || ev.owner == XCB_NONE || ev.owner == clipboardOwner) return;
    // The compositor's bridge took the X clipboard for our own Wayland offer:
    // X programs would then read it only while an X window has the focus
    // (sway). The X clipboard is ours again, with the same text; the Wayland
    // one stays our offer.
    const auto* offer = waylandOffer();
    if (xwayland && offer && clipboardText == offer->offeredText() && ownedByTheCompositor(ev.owner)) {
        xcb_set_selection_owner(c, clipboardOwner, CLIPBOARD, XCB_CURRENT_TIME);
        ownsClipboard = true;
        xcb_flush(c);
        return;
    }
    // Another program took the clipboard: read what it holds, as text.
    xcb_convert_selection(c, clipboardOwner, CLIPBOARD, UTF8_STRING, VEXIL_SELECTION, ev.selection_timestamp);
}

}  // namespace X11Display
