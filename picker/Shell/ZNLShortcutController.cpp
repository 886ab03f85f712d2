/*
 * Keeps global shortcuts in user defaults and turns them into registered hot keys. A shortcut is
 * archived as its key code and modifier flags, and the coding class registered below rebuilds it
 * when the data is read. The binder keeps one entry per defaults key, holding its action, hot key
 * and last error, and registers the hot key again whenever the stored value changes. The
 * controller registers default shortcuts with both enabled flags on. It binds each shortcut only
 * through the flag observers that registerDefaults adds, so nothing is bound before that call.
 */
#include "picker/Shell/ZNLShortcutController.h"

#include "picker/Shell/Preferences.h"

#include "Platform/Foundation/Diagnostics.h"

using namespace AppKit;

namespace {

Foundation::UserDefaults& defaults() { return Foundation::UserDefaults::standard(); }

// Registers at static initialisation how an archived "MASShortcut" is rebuilt; archivedData and
// fromData name this variable, so both paths refer to the registration.
const bool kRegistered = [] {
    Foundation::registerCodingClass("MASShortcut",
                                    [](Foundation::KeyedUnarchiver& coder) -> std::shared_ptr<Foundation::Coding> {
                                        const auto code = coder.decodeIntegerForKey("KeyCode");
                                        const auto flags = coder.decodeIntegerForKey("ModifierFlags");
                                        // Out-of-range values give no object rather than a
                                        // truncated shortcut; for example, key code 70000 would
                                        // otherwise wrap to 4464 in the uint16 cast.
                                        if (code < 0 || code > 0xffff || flags < 0) return nullptr;
                                        return std::make_shared<MASShortcut>(static_cast<std::uint16_t>(code),
                                                                             static_cast<NSEventModifierFlags>(flags));
                                    });
    return true;
}();

}  // namespace

// --- shortcut -----------------------------------------------------------------------------

void MASShortcut::encodeWithCoder(Foundation::KeyedArchiver& coder) const {
    // Both fields are written as 64-bit integers to match the decodeIntegerForKey reads on the way
    // back.
    coder.encode("KeyCode", static_cast<std::int64_t>(keyCode_));
    coder.encode("ModifierFlags", static_cast<std::int64_t>(modifierFlags_));
}

std::optional<Foundation::Data> MASShortcut::archivedData() const {
    (void)kRegistered;
    // The archiver takes a shared object, so the const shortcut is copied into a new one instead
    // of sharing this.
    auto copy = std::make_shared<MASShortcut>(*this);
    return Foundation::KeyedArchiver::archivedData(Foundation::Value(copy));
}

std::shared_ptr<MASShortcut> MASShortcut::fromData(const Foundation::Data& data) {
    (void)kRegistered;
    return Foundation::KeyedUnarchiver::unarchivedObject<MASShortcut>(data);
}

// --- binder -------------------------------------------------------------------------------

MASShortcutBinder& MASShortcutBinder::shared() {
    static MASShortcutBinder binder;
    return binder;
}

MASShortcutBinder::~MASShortcutBinder() = default;

void MASShortcutBinder::bindShortcutWithDefaultsKey(const std::string& key, std::function<void()> action) {
    // An earlier binding for the key is broken first, so its hot key and observer are released
    // rather than left registered beside the new ones.
    breakBindingWithDefaultsKey(key);
    auto& b = bindings_[key];
    b.action = std::move(action);
    b.observed = &defaults();
    // The count check skips a key whose binding was broken before the change arrived, where
    // bindings_.at in rebind would throw.
    b.observer = defaults().addObserver(key, [this, key](const Foundation::Value&, const Foundation::Value&) {
        if (bindings_.count(key)) rebind(key);
    });
    rebind(key);
}

void MASShortcutBinder::rebind(const std::string& key) {
    auto& b = bindings_.at(key);
    // The old hot key is always released and the error cleared first, so a failure below leaves
    // the key unbound, with only the new reason recorded.
    if (b.hotKey) HotKeyBinder::shared().unregisterHotKey(*b.hotKey);
    b.hotKey.reset();
    b.error.clear();
    // Data that is not a shortcut binds nothing; the stored value stays.
    auto shortcut = ZNLShortcutController::shortcutForKey(key);
    if (!shortcut) return;
    auto action = b.action;
    const auto keyCode = shortcut->keyCode();
    const auto modifiers = shortcut->modifierFlags();
    // The action, key code and modifiers are captured by value, so the hot key callback never
    // refers to the map entry, which may be erased.
    auto result = HotKeyBinder::shared().registerHotKey(keyCode, modifiers, [action, keyCode, modifiers] {
        // While a recorder records, our own combinations are typed into it.
        if (auto* recorder = MASShortcutView::recordingView(); recorder && recorder->recordKey(keyCode, modifiers))
            return;
        if (action) action();
    });
    if (result.id) {
        b.hotKey = result.id;
        return;
    }
    // An empty error from the hot key binder still leaves a reason for lastError.
    b.error = result.error.empty() ? "the shortcut is taken" : result.error;
    Foundation::systemLog("The shortcut " + shortcut->modifierFlagsString() + shortcut->keyCodeString() + " (" + key +
                          ") cannot be used: " + b.error);
}

void MASShortcutBinder::breakBindingWithDefaultsKey(const std::string& key) {
    auto it = bindings_.find(key);
    if (it == bindings_.end()) return;
    if (it->second.hotKey) HotKeyBinder::shared().unregisterHotKey(*it->second.hotKey);
    // The observer is removed only from the defaults object it was added to.
    if (it->second.observed == &defaults()) defaults().removeObserver(it->second.observer);
    bindings_.erase(it);
}

// A key with a binding entry whose registration failed counts as unbound.
bool MASShortcutBinder::isBound(const std::string& key) const {
    auto it = bindings_.find(key);
    return it != bindings_.end() && it->second.hotKey.has_value();
}

std::string MASShortcutBinder::lastError(const std::string& key) const {
    auto it = bindings_.find(key);
    return it == bindings_.end() ? std::string() : it->second.error;
}

void MASShortcutBinder::resetForTests() {
    while (!bindings_.empty()) breakBindingWithDefaultsKey(bindings_.begin()->first);
}

// --- controller ---------------------------------------------------------------------------

ZNLShortcutController& ZNLShortcutController::shared() {
    static ZNLShortcutController controller;
    return controller;
}

// Registers default shortcuts for both actions with both enabled flags on. It then observes the
// flags, which bind or break each shortcut, and the shortcut values, which call the update
// actions.
void ZNLShortcutController::registerDefaults() {
    // Registering again (a second launch in one process) replaces the observations.
    removeObservations();
    observed_ = &defaults();
    auto magnifier = MASShortcut::shortcutWithKeyCode(kMagnifierKeyCode, kDefaultModifiers)->archivedData();
    auto library = MASShortcut::shortcutWithKeyCode(kLibraryKeyCode, kDefaultModifiers)->archivedData();
    Foundation::Dictionary registered{{"libraryShortcutEnabled", true}, {"magnifierShortcutEnabled", true}};
    // A default whose archiving failed is simply not registered, so that key reads as no shortcut.
    if (magnifier) registered.set("magnifierShortcut", *magnifier);
    if (library) registered.set("libraryShortcut", *library);
    defaults().registerDefaults(registered);

    for (const char* key : {"libraryShortcutEnabled", "magnifierShortcutEnabled"}) {
        const std::string k = key;
        observers_.push_back(defaults().addObserver(
            k, [this, k](const Foundation::Value&, const Foundation::Value& value) { enabledChanged(k, value); },
            true));
    }
    observableKeyPath_ = std::string("values.") + "libraryShortcut";
    magnifierObservableKeyPath_ = std::string("values.") + "magnifierShortcut";
    observers_.push_back(defaults().addObserver(
        "libraryShortcut",
        [this](const Foundation::Value&, const Foundation::Value&) {
            if (libraryShortcutUpdateAction) libraryShortcutUpdateAction();
        },
        true));
    observers_.push_back(defaults().addObserver(
        "magnifierShortcut",
        [this](const Foundation::Value&, const Foundation::Value&) {
            if (magnifierShortcutUpdateAction) magnifierShortcutUpdateAction();
        },
        true));
}

void ZNLShortcutController::enabledChanged(const std::string& key, const Foundation::Value&) {
    // The stored flag is read rather than the value passed in, so the current defaults decide.
    const bool on = defaults().boolForKey(key);
    auto& binder = MASShortcutBinder::shared();
    if (key == "libraryShortcutEnabled") {
        if (on)
            binder.bindShortcutWithDefaultsKey("libraryShortcut", [this] {
                if (libraryAction) libraryAction();
            });
        else
            binder.breakBindingWithDefaultsKey("libraryShortcut");
    } else if (key == "magnifierShortcutEnabled") {
        if (on)
            binder.bindShortcutWithDefaultsKey("magnifierShortcut", [this] {
                if (magnifierAction) magnifierAction();
            });
        else
            binder.breakBindingWithDefaultsKey("magnifierShortcut");
    }
}

void ZNLShortcutController::removeObservations() {
    if (observed_ == &defaults())
        for (auto id : observers_) defaults().removeObserver(id);
    observed_ = nullptr;
    observers_.clear();
    // Resets the shared binder too, which breaks every binding it holds, including any not made by
    // this controller.
    MASShortcutBinder::shared().resetForTests();
}

void ZNLShortcutController::resetForTests() {
    removeObservations();
    magnifierAction = libraryAction = libraryShortcutUpdateAction = magnifierShortcutUpdateAction = nullptr;
}

std::shared_ptr<MASShortcut> ZNLShortcutController::shortcutWithData(const std::optional<Foundation::Data>& data) {
    if (!data) return nullptr;
    return MASShortcut::fromData(*data);
}

std::shared_ptr<MASShortcut> ZNLShortcutController::shortcutForKey(const std::string& key) {
    auto value = defaults().objectForKey(key);
    // A missing key or a value of another type gives no shortcut rather than an error.
    if (!value.isData()) return nullptr;
    return shortcutWithData(value.asData());
}

std::string ZNLShortcutController::shortcutStringForKey(const std::string& key) {
    auto s = shortcutForKey(key);
    // Modifiers come before the key, and the text is empty when no shortcut is stored.
    return s ? s->modifierFlagsString() + s->keyCodeString() : std::string();
}

std::optional<std::string> ZNLShortcutController::magnifierShortcutKeyCode() {
    auto s = shortcutForKey("magnifierShortcut");
    return s ? std::optional<std::string>(s->keyCodeString()) : std::nullopt;
}

std::optional<std::string> ZNLShortcutController::libraryShortcutKeyCode() {
    auto s = shortcutForKey("libraryShortcut");
    return s ? std::optional<std::string>(s->keyCodeString()) : std::nullopt;
}

NSEventModifierFlags ZNLShortcutController::magnifierShortcutModifiers() {
    auto s = shortcutForKey("magnifierShortcut");
    // With no stored shortcut, 0 stands for no modifiers.
    return s ? s->modifierFlags() : 0;
}

NSEventModifierFlags ZNLShortcutController::libraryShortcutModifiers() {
    auto s = shortcutForKey("libraryShortcut");
    return s ? s->modifierFlags() : 0;
}
