// Keys: hot keys as grabs on the root (in every Lock and NumLock variant,
// grabbed again when the layout moves them); key events into the model.

#include "Platform/X11/X11BackendState.h"

#include <xcb/xcb_keysyms.h>

#include "Platform/AppKit/HotKeys.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/Foundation/Diagnostics.h"

namespace X11Display {

using AppKit::CGRect;

// Finds the keysym for the model's key code, then the first X keycode that carries it in the
// current layout. It grabs that keycode on the root once per Lock/NumLock variant and keeps the
// grab only if every variant succeeds. It returns false if the key code has no keysym, no key
// carries the keysym, or the server refuses any variant.
bool X11Backend::registerHotKey(std::uint16_t keyCode, AppKit::NSEventModifierFlags modifiers) {
    const auto sym = keysymForKeyCode(keyCode);
    if (!sym) return false;
    Freed<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(s_->keysyms, *sym));
    if (!codes || codes.p[0] == XCB_NO_SYMBOL) return false;
    const std::uint16_t base = xModifiers(modifiers);
    std::vector<xcb_void_cookie_t> cookies;
    // Every grab is sent before any is checked, so each check waits on a request that is already
    // queued.
    for (const auto extra : kLockVariants)
        cookies.push_back(xcb_grab_key_checked(s_->c, 1, s_->screen->root, base | extra, codes.p[0],
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool refused = false;
    for (auto cookie : cookies)
        if (xcb_generic_error_t* e = xcb_request_check(s_->c, cookie)) {
            refused = true;  // BadAccess: another program holds the combination
            std::free(e);
        }
    // A single refusal releases all variants, including those that succeeded, so the shortcut
    // never works with Lock on but fails with it off.
    if (refused) {
        for (const auto extra : kLockVariants) xcb_ungrab_key(s_->c, codes.p[0], s_->screen->root, base | extra);
        xcb_flush(s_->c);
        return false;
    }
    // The entry maps the model's code and normalized modifiers to the X keycode. keyEvent,
    // unregisterHotKey and grabHotKeysAgain all look it up under that same pair.
    s_->hotKeys[{keyCode, AppKit::HotKeyBinder::normalized(modifiers)}] = codes.p[0];
    return true;
}

// Runs after the key symbols are refreshed, so each lookup sees the new layout.
void X11Backend::State::grabHotKeysAgain() {
    // Only shortcuts whose key moved are grabbed again (a tool's brief scratch
    // mapping moves none of them).
    for (auto it = hotKeys.begin(); it != hotKeys.end();) {
        const auto sym = keysymForKeyCode(it->first.first);
        Freed<xcb_keycode_t> codes(sym ? xcb_key_symbols_get_keycode(keysyms, *sym) : nullptr);
        // Zero stands for "no key carries the symbol now". A shortcut whose keycode is unchanged
        // is skipped without touching its grabs.
        const xcb_keycode_t now = codes && codes.p[0] != XCB_NO_SYMBOL ? codes.p[0] : 0;
        if (now == it->second) {
            ++it;
            continue;
        }
        const std::uint16_t mods = xModifiers(it->first.second);
        // The old grabs are released under the keycode that was stored.
        for (const auto extra : kLockVariants) xcb_ungrab_key(c, it->second, screen->root, mods | extra);
        bool held = now != 0;
        if (held) {
            std::vector<xcb_void_cookie_t> cookies;
            for (const auto extra : kLockVariants)
                cookies.push_back(xcb_grab_key_checked(c, 1, screen->root, mods | extra, now, XCB_GRAB_MODE_ASYNC,
                                                       XCB_GRAB_MODE_ASYNC));
            for (auto cookie : cookies)
                if (xcb_generic_error_t* err = xcb_request_check(c, cookie)) {
                    held = false;
                    std::free(err);
                }
            // A partial regrab is undone in full, as in registerHotKey.
            if (!held)
                for (const auto extra : kLockVariants) xcb_ungrab_key(c, now, screen->root, mods | extra);
        }
        if (!held) {
            // The new layout has no such key, or another program holds it there.
            Foundation::systemLog("A shortcut of Vexil no longer works after the keyboard layout changed.");
            // erase returns the next entry, so the loop goes on without an invalid iterator.
            it = hotKeys.erase(it);
        } else {
            it->second = now;
            ++it;
        }
    }
    // A single flush sends every ungrab and grab made above.
    xcb_flush(c);
}

// An unknown pair does nothing. The release uses the stored keycode, which after a layout change
// can differ from a fresh lookup.
void X11Backend::unregisterHotKey(std::uint16_t keyCode, AppKit::NSEventModifierFlags modifiers) {
    auto it = s_->hotKeys.find({keyCode, AppKit::HotKeyBinder::normalized(modifiers)});
    if (it == s_->hotKeys.end()) return;
    const xcb_keycode_t code = it->second;
    s_->hotKeys.erase(it);
    for (const auto extra : kLockVariants) xcb_ungrab_key(s_->c, code, s_->screen->root, xModifiers(modifiers) | extra);
    xcb_flush(s_->c);
}

void X11Backend::State::keyEvent(const xcb_key_press_event_t& ev, bool press) {
    auto& app = AppKit::NSApplication::shared();
    // Column 0 gives the key's identity, so Shift does not change the model code.
    const xcb_keysym_t sym = xcb_key_symbols_get_keysym(keysyms, ev.detail, 0);
    const auto code = keyCodeForKeysym(sym);
    if (!code) return;
    const auto mods = modelModifiers(ev.state);
    // Only events reported on the root that match a registered pair count as shortcuts. A
    // shortcut's release is swallowed.
    if (ev.event == screen->root && hotKeys.count({*code, AppKit::HotKeyBinder::normalized(mods)})) {
        // Under a modal dialog of ours the model drops it.
        if (press) app.inputHotKeyPressed(*code, mods);
        return;
    }
    // Shift selects column 1, so the characters follow Shift, e.g. a lowercase letter becomes
    // uppercase. Lock is not consulted here.
    const xcb_keysym_t shown = xcb_key_symbols_get_keysym(keysyms, ev.detail, (ev.state & kXShift) ? 1 : 0);
    std::string chars;
    // Keysyms in the printable ASCII range equal their character. Four further keysyms map to
    // control characters, and any other key sends empty chars.
    if (shown >= 0x20 && shown < 0x7f)
        chars = std::string(1, static_cast<char>(shown));
    else if (shown == 0xff0d)
        chars = "\r";
    else if (shown == 0xff1b)
        chars = "\x1b";
    else if (shown == 0xff09)
        chars = "\t";
    else if (shown == 0xff08)
        chars = "\x7f";
    if (press)
        app.inputKeyDown(*code, chars, mods);
    else
        app.inputKeyUp(*code, chars, mods);
}

void X11Backend::State::keyboardMappingChanged(xcb_mapping_notify_event_t& ev) {
    // The refresh must come first, or the regrab would read the old layout.
    xcb_refresh_keyboard_mapping(keysyms, &ev);
    // A new layout moves keys: the shortcuts are grabbed again on the keys that carry them now.
    if (ev.request == XCB_MAPPING_KEYBOARD || ev.request == XCB_MAPPING_MODIFIER) grabHotKeysAgain();
}

}  // namespace X11Display
