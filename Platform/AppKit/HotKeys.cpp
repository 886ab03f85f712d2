/*
 * Keeps the program's system-wide shortcuts. Each binding pairs a key code and a normalized
 * modifier mask with a callback under a numeric id, and registering one first asks the display
 * backend to grab the combination. NSApplication's input door passes each press the display
 * reports to hotKeyPressed, which runs the matching callback. The free functions turn key codes
 * and modifier masks into the text shown for a shortcut, such as "Ctrl+Shift+A".
 */
#include "Platform/AppKit/HotKeys.h"

#include "Platform/AppKit/DisplayBackend.h"

namespace AppKit {

// One binder for the whole program, built on first use.
HotKeyBinder& HotKeyBinder::shared() {
    static HotKeyBinder b;
    return b;
}

NSEventModifierFlags HotKeyBinder::normalized(NSEventModifierFlags m) {
    // Keeps only Shift, Control, Option and Command, so other bits in a mask don't make two
    // presses of one shortcut look different. Every lookup and every backend call uses this form.
    return m & (NSEventModifierFlagShift | NSEventModifierFlagControl | NSEventModifierFlagOption |
                NSEventModifierFlagCommand);
}

HotKeyBinder::Result HotKeyBinder::registerHotKey(std::uint16_t keyCode, NSEventModifierFlags modifiers,
                                                  Callback callback) {
    modifiers = normalized(modifiers);
    // A duplicate within this program is refused before the backend is asked, so the display never
    // gets a second grab for one combination. The result then carries no id, only a sentence for
    // the person.
    if (isRegistered(keyCode, modifiers)) return {std::nullopt, "The shortcut is already in use by this program."};
    // When the backend refuses the grab, no binding is stored.
    if (!displayBackend().registerHotKey(keyCode, modifiers))
        return {std::nullopt, "The shortcut is already in use by another program."};
    // Ids come from a counter that only grows, so an id is not handed out twice while the binder
    // lives. resetForTests clears the bindings but leaves next_ as it is.
    Id id = next_++;
    bindings_[id] = {keyCode, modifiers, std::move(callback)};
    return {id, {}};
}

void HotKeyBinder::unregisterHotKey(Id id) {
    auto it = bindings_.find(id);
    // An unknown or already removed id does nothing, so unregistering twice is a no-op.
    if (it == bindings_.end()) return;
    // The backend releases the grab before the binding is erased.
    displayBackend().unregisterHotKey(it->second.keyCode, it->second.modifiers);
    bindings_.erase(it);
}

bool HotKeyBinder::isRegistered(std::uint16_t keyCode, NSEventModifierFlags modifiers) const {
    modifiers = normalized(modifiers);
    for (auto& [id, b] : bindings_)
        if (b.keyCode == keyCode && b.modifiers == modifiers) return true;
    return false;
}

bool HotKeyBinder::hotKeyPressed(std::uint16_t keyCode, NSEventModifierFlags modifiers) {
    modifiers = normalized(modifiers);
    for (auto& [id, b] : bindings_)
        if (b.keyCode == keyCode && b.modifiers == modifiers) {
            // The copy keeps the callback alive if it erases its own binding, and returning right
            // after means the loop never touches the erased entry. The result is true for any
            // match, even one with an empty callback.
            auto cb = b.callback;  // the callback may unregister itself
            if (cb) cb();
            return true;
        }
    return false;
}

// Drops bindings without telling the backend to release its grabs.
void HotKeyBinder::resetForTests() { bindings_.clear(); }

std::string keyCodeString(std::uint16_t keyCode) {
    // Display names for platform key codes. A code missing from this table yields an empty string.
    static const std::map<std::uint16_t, std::string> names = {
        {0, "A"},      {1, "S"},          {2, "D"},    {3, "F"},        {4, "H"},      {5, "G"},       {6, "Z"},
        {7, "X"},      {8, "C"},          {9, "V"},    {11, "B"},       {12, "Q"},     {13, "W"},      {14, "E"},
        {15, "R"},     {16, "Y"},         {17, "T"},   {18, "1"},       {19, "2"},     {20, "3"},      {21, "4"},
        {22, "6"},     {23, "5"},         {24, "="},   {25, "9"},       {26, "7"},     {27, "-"},      {28, "8"},
        {29, "0"},     {30, "]"},         {31, "O"},   {32, "U"},       {33, "["},     {34, "I"},      {35, "P"},
        {37, "L"},     {38, "J"},         {39, "'"},   {40, "K"},       {41, ";"},     {42, "\\"},     {43, ","},
        {44, "/"},     {45, "N"},         {46, "M"},   {47, "."},       {50, "`"},     {36, "Return"}, {48, "Tab"},
        {49, "Space"}, {51, "Backspace"}, {53, "Esc"}, {117, "Delete"}, {123, "Left"}, {124, "Right"}, {125, "Down"},
        {126, "Up"},   {122, "F1"},       {120, "F2"}, {99, "F3"},      {118, "F4"},   {96, "F5"},     {97, "F6"},
        {98, "F7"},    {100, "F8"},       {101, "F9"}, {109, "F10"},    {103, "F11"},  {111, "F12"}};
    auto it = names.find(keyCode);
    return it == names.end() ? std::string() : it->second;
}

// The order is fixed as Control, Alt, Shift, Super whatever the bits are, with Option shown as Alt
// and Command as Super.
std::vector<std::string> modifierKeyNames(NSEventModifierFlags m) {
    std::vector<std::string> names;
    if (m & NSEventModifierFlagControl) names.push_back("Control");
    if (m & NSEventModifierFlagOption) names.push_back("Alt");
    if (m & NSEventModifierFlagShift) names.push_back("Shift");
    if (m & NSEventModifierFlagCommand) names.push_back("Super");
    return names;
}

std::string modifierFlagsString(NSEventModifierFlags m) {
    std::string s;
    // Each name gets a trailing '+', and Control is shortened to Ctrl. For example, Option|Command
    // gives "Alt+Super+", and no modifiers give an empty string.
    for (const auto& name : modifierKeyNames(m)) s += (name == "Control" ? "Ctrl" : name) + "+";
    return s;
}

// For example, Control with "Q" gives "Ctrl+Q".
std::string shortcutText(NSEventModifierFlags modifiers, const std::string& key) {
    return modifierFlagsString(modifiers) + key;
}

}  // namespace AppKit
