/*
 * The application delegate's behaviour: a launch that runs its steps in a fixed order, and
 * handlers that pass work on to the status menu, the notice, the clipboard watcher, the cloud
 * set-up and the pick use case. checkLibraryStore opens the library once, salvages a damaged one
 * when it can, and records in storeAvailable_ whether later steps may use the store. Steps that
 * need the store, such as owner repair, the default folders and the observation, return early when
 * it is missing. Defaults come from three layers: the settings default, the bundle's
 * UserDefaults.plist and fixed values. Callbacks that can outlive the delegate capture it weakly,
 * and the menu's handlers copy storeAvailable_ into the menu before each use.
 */
#include "picker/Shell/AppDelegate.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "DerAvedur/DerAvedur/DAVDerAvedur.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "DerAvedurAnalytics/DerAvedurAnalytics/DAVAnalytics.h"
#include "DerAvedurAnalytics/DerAvedurAnalytics/Internals/Session/DAVSessionTracker.h"
#include "DerAvedurCrashes/DerAvedurCrashes/DAVCrashes.h"
#include "Nimbus/Keys.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/ObjectStore/Realm.h"
#include "picker/Library/LibraryStore.h"
#include "picker/Library/ZNLColorsLibrary.h"
#include "picker/Library/ZNLErrorHandler.h"

using namespace AppKit;

namespace {

// Deployment configuration: the telemetry app secret is an Info key, like the endpoints.
constexpr const char* kAppSecretInfoKey = "DerAvedurAppSecret";

// The standard user defaults, shared by every step here.
Foundation::UserDefaults& defaults() { return Foundation::UserDefaults::standard(); }

}  // namespace

void ZNLSettings::registerDefaults() {
    auto& d = defaults();
    // Written only when there is no value, so a stored false is kept.
    if (d.objectForKey("useCloudKit").isNull()) d.set("useCloudKit", true);
}

// pick_ is declared after menu_, notice_ and cloud_, so it is built from members that already
// exist.
AppDelegate::AppDelegate()
    // The use case lives in this delegate: `this` outlives it.
    : pick_(menu_, notice_, cloud_, [this] { refreshRecentItems(); }) {}

// The collaborators stop their watchers and observers themselves.
AppDelegate::~AppDelegate() = default;

std::shared_ptr<AppDelegate> AppDelegate::shared() {
    // Null when the application's delegate is of another class.
    return std::dynamic_pointer_cast<AppDelegate>(NSApp().delegateRef());
}

// --- launch -------------------------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
    // The menu items' actions come back here, to the delegate's handlers.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // A weak capture, so the closures stored in menu_, which the delegate owns, do not keep the
    // delegate alive.
    menu_.onRecentClick = [weak](NSMenuItem& sender) {
        if (auto self = weak.lock()) self->handleRecentItemClick(sender);
    };
    menu_.onFormatChosen = [weak](NSMenuItem& sender) {
        if (auto self = weak.lock()) self->handleFormatChange(sender);
    };
    // Runs at every launch, so each start begins with the cached subscription removed and both
    // zone flags false.
    resetCloudSyncFlags();
    registerSettingsDefaults();
    becomeStatusMenuDelegate();
    configureLibraryStore();
    // The store's alert can be up when the application is ended (SIGTERM,
    // logout): nothing is started after that, as its end has already run.
    if (NSApp().isTerminated()) return;
    // Steps from here on that need the store check storeAvailable_ themselves.
    repairItemOwners();
    registerBundleDefaults();
    registerFixedDefaults();
    startTelemetry();
    createDefaultFolder();
    if (NSApp().isTerminated()) return;
    setUpStatusItem();
    setUpShortcuts();
    // Recent items are built only when the status menu outlet is connected.
    if (auto menu = statusMenu.lock()) buildRecentItems(*menu);
    buildFormatsMenu();
    scheduleReadyNotice();
    setUpClipboardMonitor();
    setUpCloudKit();
    observeStore();
}

void AppDelegate::resetCloudSyncFlags() {
    auto& d = defaults();
    d.removeObjectForKey(Nimbus::value(Nimbus::NimbusKey::subscriptionIsLocallyCachedKey));
    d.set("ZNLColorFoldernimbus.keys.hasCustomZoneCreatedKey", false);
    d.set("ZNLColorItemnimbus.keys.hasCustomZoneCreatedKey", false);
}

void AppDelegate::registerSettingsDefaults() { ZNLSettings::registerDefaults(); }

void AppDelegate::becomeStatusMenuDelegate() {
    if (auto menu = statusMenu.lock()) menu->delegate = std::weak_ptr<NSMenuDelegate>(shared_from_this());
}

void AppDelegate::configureLibraryStore() {
    ::configureLibraryStore();
    checkLibraryStore();
}

namespace {
// Why the library's folder cannot hold the library, when it cannot: the
// folder cannot be made or written (a home without write permission).
std::optional<std::string> folderProblem(const std::string& folder) {
    std::error_code ec;
    // The error-code overload does not throw, and a folder that already exists is not an error.
    std::filesystem::create_directories(folder, ec);
    if (ec) return "the folder " + folder + " cannot be created (" + ec.message() + ")";
    // errno is read right after the failed access call, so the message gives that call's reason.
    if (::access(folder.c_str(), W_OK) != 0)
        return "the folder " + folder + " cannot be written (" + std::strerror(errno) + ")";
    return std::nullopt;
}
}  // namespace

void AppDelegate::checkLibraryStore() {
    // What was settled before the open and what the open found go into one
    // alert. Nothing the library file holds ends the application.
    std::vector<std::string> told;
    try {
        // An exception from the settle step becomes one more paragraph of the alert, not an end of
        // the application.
        told = settleLibraryFile();
    } catch (const std::exception& e) {
        told.push_back(std::string("The colour library's folder could not be checked: ") + e.what());
    }
    auto tell = [&] {
        std::string text;
        // Parts are joined by a blank line: the parts "A" and "B" give "A\n\nB".
        for (const auto& part : told) text += (text.empty() ? "" : "\n\n") + part;
        // No alert is shown when there is nothing to say.
        if (!text.empty()) showWarningAlert(text);
    };
    std::optional<ObjectStore::RealmError> failure;
    try {
        auto realm = ObjectStore::Realm::open();
        storeAvailable_ = true;
        tell();
        // The read-only notice comes after the combined alert.
        libraryservice::tellIfReadOnly(*realm);
        // Kept open: every later open on the main thread finds this instance.
        store_ = std::move(realm);
        return;
    } catch (const ObjectStore::RealmError& e) {
        failure = e;
    } catch (const std::exception& e) {
        // Any other exception is treated as an invalidDatabase error, so it is checked for damage
        // like the store's own errors.
        failure = ObjectStore::RealmError(ObjectStore::ErrorCode::invalidDatabase, e.what());
    }
    // A damaged library: what can be read goes into a new one, and the
    // alert says what came back and where the damaged file is kept.
    if (isDamagedLibraryError(failure->code())) {
        // A salvage yields its message on success; with no message, control falls through to the
        // unavailable case below.
        if (auto salvaged = salvageLibraryStore()) {
            storeAvailable_ = true;
            try {
                store_ = ObjectStore::Realm::open();
            } catch (const std::exception&) {
                // Each step opens it again and tells what fails.
            }
            told.push_back(*salvaged);
            tell();
            return;
        }
    }
    // Why, in the alert; the steps that need the store are skipped.
    storeAvailable_ = false;
    // The folder problem is preferred over the store's error: a home without write permission
    // gives the folder text in place of the error description.
    told.push_back("The colour library cannot be opened, so colours are neither kept nor synced in this session: " +
                   folderProblem(Foundation::applicationSupportDirectory()).value_or(failure->error().description));
    tell();
}

void AppDelegate::repairItemOwners() {
    if (storeAvailable_) ::repairItemOwners();
}

void AppDelegate::registerBundleDefaults() {
    auto path = Foundation::Bundle::main().pathForResource("UserDefaults", "plist");
    // A missing resource, an unreadable file or a plist that is not a dictionary registers
    // nothing, and no error is shown.
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return;
    Foundation::Data data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto value = Foundation::valueFromPropertyList(data);
    if (!value || !value->isDictionary()) return;
    // Registered defaults apply only to keys that have no stored value.
    defaults().registerDefaults(value->asDictionary());
}

void AppDelegate::registerFixedDefaults() {
    defaults().registerDefaults(Foundation::Dictionary{
        {"NSApplicationCrashOnExceptions", true}, {"hexWithHashtag", true}, {"capitalizedHex", true}});
}

void AppDelegate::startTelemetry() {
    // The provider asks the application each time it is called.
    DAVUtility::setApplicationHiddenProvider([] { return NSApp().isHidden(); });
    // A build without a secret sends no telemetry.
    auto secret = Foundation::Bundle::main().objectForInfoDictionaryKey(kAppSecretInfoKey);
    // An absent key or a non-string value leaves the service unconfigured, and the next line then
    // returns.
    if (secret.isString()) DAVDerAvedur::configureWithAppSecret(secret.asString());
    if (!DAVDerAvedur::isConfigured()) return;
    DAVDerAvedur::startService(DAVAnalytics::serviceClass());
    DAVDerAvedur::startService(DAVCrashes::serviceClass());
}

void AppDelegate::createDefaultFolder() {
    if (!storeAvailable_) return;
    ZNLColorsLibrary::createDefaultFolder();
    // History is there from launch on (made again when it was deleted); the
    // menu's refreshes only read it.
    ZNLColorsLibrary::historyFolder();
}

void AppDelegate::setUpStatusItem() { menu_.setUpStatusItem(); }

void AppDelegate::scheduleReadyNotice() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // One second after launch; if the delegate is gone or the status item has no origin, no notice
    // is shown.
    Foundation::DispatchQueue::main()->after(1.0, [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (auto origin = self->statusItemOrigin())
            self->showFloatingColor("Vexil is ready to use", NSColor::whiteColor(), true, origin->x, origin->y);
    });
}

bool AppDelegate::showRunningNotice() {
    auto origin = statusItemOrigin();
    if (!origin) return false;
    showFloatingColor("Vexil is running", NSColor::whiteColor(), true, origin->x, origin->y);
    return true;
}

void AppDelegate::setUpClipboardMonitor() { clipboard_.setUp(std::weak_ptr<CLPasteboardDelegate>(shared_from_this())); }

void AppDelegate::setUpCloudKit() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // storeAvailable_ lets the cloud set-up skip sync when the store is missing. The third closure
    // runs after pairing and calls setUpCloudKit again, which registers fresh closures.
    cloud_.setUp(
        storeAvailable_,
        [weak] {
            if (auto self = weak.lock()) self->cloudKitDidUpdateData();
        },
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->cloud_.restartAfterPairing([&self] { self->setUpCloudKit(); });
        });
}

void AppDelegate::observeStore() {
    if (!storeAvailable_) return;
    std::shared_ptr<ObjectStore::Realm> realm;
    try {
        // On the main thread this finds the instance kept in store_. An open that fails skips the
        // observation without an alert.
        realm = ObjectStore::Realm::open();
    } catch (const ObjectStore::RealmError&) {
        return;
    }
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // The observation lasts as long as token is held. Only the Initial change refreshes the menu
    // here, and it is delivered on the main queue.
    token = realm->objects<ZNLColorItem>().observe(
        [weak](const ObjectStore::CollectionChange<ZNLColorItem>& change) {
            auto self = weak.lock();
            if (!self) return;
            if (change.kind == ObjectStore::CollectionChange<ZNLColorItem>::Kind::Initial) self->refreshRecentItems();
        },
        Foundation::DispatchQueue::main());
}

// --- lifecycle ----------------------------------------------------------------------------

void AppDelegate::applicationWillTerminate() { removeClickMonitor(); }

void AppDelegate::removeClickMonitor() {
    // Only removed when a monitor was set.
    if (clickMonitor) NSEvent::removeMonitor(clickMonitor);
}

void AppDelegate::didReceiveRemoteNotification(const Foundation::Dictionary& userInfo) {
    CloudSetUp::didReceiveRemoteNotification(userInfo);
}

void AppDelegate::applicationDidHide() {
    Foundation::NotificationCenter::defaultCenter().post(kDAVApplicationDidEnterBackgroundNotification);
}

void AppDelegate::applicationWillUnhide() {
    Foundation::NotificationCenter::defaultCenter().post(kDAVApplicationWillEnterForegroundNotification);
}

void AppDelegate::cloudKitDidUpdateData() {
    // Posted on the cloud queue: the menu belongs to the main thread.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    Foundation::runOnMain([weak] {
        if (auto self = weak.lock()) self->refreshRecentItems();
    });
}

void AppDelegate::quitItemPressed() { NSApp().terminate(); }

// --- floating notice ----------------------------------------------------------------------

std::optional<CGPoint> AppDelegate::statusItemOrigin() const { return menu_.statusItemOrigin(); }

void AppDelegate::showFloatingColor(const std::string& text, const NSColorRef& color, bool hideColor, double x,
                                    double y) {
    notice_.show(text, color, hideColor, x, y);
}

// --- status menu --------------------------------------------------------------------------

void AppDelegate::buildRecentItems(NSMenu& menu) {
    // Each menu call first copies the launch result, so the menu knows whether it may read the
    // store.
    menu_.storeAvailable = storeAvailable_;
    menu_.buildRecentItems(menu);
}

void AppDelegate::refreshRecentItems() {
    menu_.storeAvailable = storeAvailable_;
    // The rebuild goes through the virtual buildRecentItems, so an override is used on refresh as
    // well.
    menu_.refresh([this](NSMenu& menu) { buildRecentItems(menu); });
}

void AppDelegate::handleRecentItemClick(NSMenuItem& sender) {
    menu_.storeAvailable = storeAvailable_;
    auto shown = menu_.recentColor(sender);
    // Nothing happens when the menu yields no colour for the sender.
    if (!shown) return;
    copyToPasteboard(shown->text);
    // Unlike the launch notices, this one shows the colour's swatch.
    if (auto origin = statusItemOrigin()) showFloatingColor(shown->notice(), shown->color, false, origin->x, origin->y);
}

void AppDelegate::clearHistory() {
    menu_.storeAvailable = storeAvailable_;
    menu_.clearHistory();
    // The menu is rebuilt after clearing, so the removed colours leave the list.
    refreshRecentItems();
}

void AppDelegate::buildFormatsMenu() { menu_.buildFormatsMenu(); }
void AppDelegate::addFormatItem(const ColorFormat& format) { menu_.addFormatItem(format); }

void AppDelegate::handleFormatChange(NSMenuItem& sender) {
    menu_.chooseFormat(sender);
    // The recent items are rebuilt after the format choice changes.
    refreshRecentItems();
}

void AppDelegate::menuWillOpen(NSMenu&) { isMenuVisible = true; }
void AppDelegate::menuDidClose(NSMenu&) { isMenuVisible = false; }

// --- picked colours -----------------------------------------------------------------------

void AppDelegate::didPickColor(const NSColorRef& color) { pick_.pick(color); }

void AppDelegate::addClipboardColor(const std::string& text) {
    // Only text the clipboard watcher turns into a colour becomes a pick.
    if (auto color = clipboard_.colorToPick(text)) didPickColor(color);
}

void AppDelegate::ignoreOwnCopy() { clipboard_.ignoreOwnCopy(); }
