#include "picker/Shell/AppDelegate.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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
#include "Platform/AppKit/NSImage.h"
#include "Platform/AppKit/NSPasteboard.h"
#include "Platform/CloudKit/Container.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Diagnostics.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/PropertyList.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/ObjectStore/Realm.h"
#include "picker/Colors/CNColorNames.h"
#include "picker/Colors/NSColorAdditions.h"
#include "picker/Library/FolderIndex.h"
#include "picker/Library/LibraryStore.h"
#include "picker/Library/ZNLColorsLibrary.h"
#include "picker/Library/ZNLErrorHandler.h"
#include "picker/LibrarySync/LibrarySync.h"
#include "picker/Shell/CloudPairing.h"
#include "picker/Shell/ReviewPrompt.h"

using namespace AppKit;

namespace {

constexpr long kRecentSeparatorIndex = 7;
constexpr long kFirstRecentTag = 9;
constexpr std::size_t kMostRecentItems = 10;
// Deployment configuration: the telemetry app secret is an Info key, like the endpoints.
constexpr const char* kAppSecretInfoKey = "DerAvedurAppSecret";

Foundation::UserDefaults& defaults() { return Foundation::UserDefaults::standard(); }

// The History folder's live colours, newest first.
std::optional<ObjectStore::Results<ZNLColorItem>> historyList(const std::shared_ptr<ZNLColorFolder>& folder) {
    if (!folder) return std::nullopt;
    try {
        return folder->objects().filter(ObjectStore::Predicate("isDeleted == false")).sorted("created", false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Its first `count`, from the folder index: a pick's menu refresh reads the
// few colours it shows, not every colour of the library.
std::vector<std::shared_ptr<ZNLColorItem>> newestInHistory(const std::shared_ptr<ZNLColorFolder>& folder,
                                                           std::size_t count) {
    if (!folder) return {};
    if (auto index = libraryservice::FolderIndex::of(*folder)) return index->newestColors(*folder, count);
    auto list = historyList(folder);
    if (!list) return {};
    auto all = list->objects();
    if (all.size() > count) all.resize(count);
    return all;
}

NSImageRef swatchImage(const NSColorRef& color) {
    const RGBA fill = toRGBA(color);
    return NSImage::imageWithSize({26.0, 26.0}, false, [fill](CGRect dst, CoreGraphics::DrawingContext& ctx) {
        ctx.fillRoundedRect(dst, 3.0, fill);
        return true;
    });
}

}  // namespace

void ZNLSettings::registerDefaults() {
    auto& d = defaults();
    if (d.objectForKey("useCloudKit").isNull()) d.set("useCloudKit", true);
}

AppDelegate::AppDelegate()
    : pick_(PickUseCase::Outlets{// The use case lives in this delegate: `this` outlives it.
                                 [this](const std::string& line, const NSColorRef& swatch) {
                                     if (auto origin = statusItemOrigin())
                                         showFloatingColor(line, swatch, false, origin->x, origin->y);
                                 },
                                 [this] {
                                     if (syncEngine) syncEngine->pushAll();
                                 },
                                 [this](const ShownFormat& format, const PickedColor& picked) {
                                     recentTexts_.remember(picked.hex, picked.colorName, format, picked.text);
                                     refreshFormat_ = format;
                                     refreshRecentItems();
                                     refreshFormat_.reset();
                                 }}) {}

AppDelegate::~AppDelegate() {
    if (pasteboardObserver) pasteboardObserver->stop();
    for (auto t : newDataObservers_) Foundation::NotificationCenter::defaultCenter().removeObserver(t);
}

std::shared_ptr<AppDelegate> AppDelegate::shared() {
    return std::dynamic_pointer_cast<AppDelegate>(NSApp().delegateRef());
}

// --- launch -------------------------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
    resetCloudSyncFlags();
    registerSettingsDefaults();
    becomeStatusMenuDelegate();
    configureLibraryStore();
    // The store's alert can be up when the application is ended (SIGTERM,
    // logout): nothing is started after that, as its end has already run.
    if (NSApp().isTerminated()) return;
    repairItemOwners();
    registerBundleDefaults();
    registerFixedDefaults();
    startTelemetry();
    createDefaultFolder();
    if (NSApp().isTerminated()) return;
    setUpStatusItem();
    setUpShortcuts();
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
    std::filesystem::create_directories(folder, ec);
    if (ec) return "the folder " + folder + " cannot be created (" + ec.message() + ")";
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
        told = settleLibraryFile();
    } catch (const std::exception& e) {
        told.push_back(std::string("The colour library's folder could not be checked: ") + e.what());
    }
    auto tell = [&] {
        std::string text;
        for (const auto& part : told) text += (text.empty() ? "" : "\n\n") + part;
        if (!text.empty()) showWarningAlert(text);
    };
    std::optional<ObjectStore::RealmError> failure;
    try {
        auto realm = ObjectStore::Realm::open();
        storeAvailable_ = true;
        tell();
        libraryservice::tellIfReadOnly(*realm);
        // Kept open: every later open on the main thread finds this instance.
        store_ = std::move(realm);
        return;
    } catch (const ObjectStore::RealmError& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure = ObjectStore::RealmError(ObjectStore::ErrorCode::invalidDatabase, e.what());
    }
    // A damaged library: what can be read goes into a new one, and the
    // alert says what came back and where the damaged file is kept.
    if (isDamagedLibraryError(failure->code())) {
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
    told.push_back("The colour library cannot be opened, so colours are neither kept nor synced in this session: " +
                   folderProblem(Foundation::applicationSupportDirectory()).value_or(failure->error().description));
    tell();
}

void AppDelegate::repairItemOwners() {
    if (storeAvailable_) ::repairItemOwners();
}

void AppDelegate::registerBundleDefaults() {
    auto path = Foundation::Bundle::main().pathForResource("UserDefaults", "plist");
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return;
    Foundation::Data data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto value = Foundation::valueFromPropertyList(data);
    if (!value || !value->isDictionary()) return;
    defaults().registerDefaults(value->asDictionary());
}

void AppDelegate::registerFixedDefaults() {
    defaults().registerDefaults(Foundation::Dictionary{
        {"NSApplicationCrashOnExceptions", true}, {"hexWithHashtag", true}, {"capitalizedHex", true}});
}

void AppDelegate::startTelemetry() {
    DAVUtility::setApplicationHiddenProvider([] { return NSApp().isHidden(); });
    // A build without a secret sends no telemetry.
    auto secret = Foundation::Bundle::main().objectForInfoDictionaryKey(kAppSecretInfoKey);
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

void AppDelegate::setUpStatusItem() {
    statusItem = NSStatusBar::systemStatusBar().statusItemWithLength(NSVariableStatusItemLength);
    if (auto button = statusItem->button()) button->setImage(NSImage::imageNamed("Image"));
    statusItem->menu = statusMenu.lock();
}

void AppDelegate::scheduleReadyNotice() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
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

void AppDelegate::setUpClipboardMonitor() {
    // Never two watchers: the previous one stops, and so does the only one
    // when the option is off.
    if (pasteboardObserver) pasteboardObserver->stop();
    pasteboardObserver.reset();
    if (!defaults().boolForKey("monitorClipboard")) return;
    pasteboardObserver = CLPasteboard::make(std::weak_ptr<CLPasteboardDelegate>(shared_from_this()));
}

void AppDelegate::setUpCloudKit() {
    // A server that refuses this device is told where a person sees it; a new
    // pairing syncs through its account at once.
    auto pairing = CloudPairing::shared();
    pairing->watchForRefusals();
    std::weak_ptr<AppDelegate> me = weak_from_this();
    pairing->onPaired = [me](const CloudKit::CloudAccount&) {
        auto self = me.lock();
        if (!self) return;
        CloudKit::CKContainer::setDefaultContainer(nullptr);  // the next one reads the new account
        if (!self->syncEngine) return;
        self->syncEngine.reset();
        for (auto t : self->newDataObservers_) Foundation::NotificationCenter::defaultCenter().removeObserver(t);
        self->newDataObservers_.clear();
        self->setUpCloudKit();
    };
    if (!defaults().boolForKey("useCloudKit")) return;
    if (!storeAvailable_) return;
    auto container = CloudKit::CKContainer::defaultContainer();
    syncEngine = librarysync::startCloudSync(container);
    NSApp().registerForRemoteNotificationTypes(7);
    if (container)
        container->registerForRemoteNotifications(
            [](const Foundation::Dictionary& userInfo) { NSApp().inputRemoteNotification(userInfo); });
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    newDataObservers_.push_back(Foundation::NotificationCenter::defaultCenter().addObserver(
        Nimbus::name(Nimbus::Notifications::cloudKitNewData), [weak](const Foundation::Notification&) {
            if (auto self = weak.lock()) self->cloudKitDidUpdateData();
        }));
}

void AppDelegate::observeStore() {
    if (!storeAvailable_) return;
    std::shared_ptr<ObjectStore::Realm> realm;
    try {
        realm = ObjectStore::Realm::open();
    } catch (const ObjectStore::RealmError&) {
        return;
    }
    std::weak_ptr<AppDelegate> weak = weak_from_this();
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
    if (clickMonitor) NSEvent::removeMonitor(clickMonitor);
}

void AppDelegate::didReceiveRemoteNotification(const Foundation::Dictionary& userInfo) {
    auto notification = CloudKit::CKNotification::fromRemoteNotificationDictionary(userInfo);
    if (!notification || notification->subscriptionID != Nimbus::NimbusConstant::subscriptionID) return;
    Foundation::NotificationCenter::defaultCenter().post(
        Nimbus::name(Nimbus::Notifications::cloudKitDataDidChangeRemotely), nullptr, userInfo);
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

std::optional<CGPoint> AppDelegate::statusItemOrigin() const {
    if (!statusItem) return std::nullopt;
    auto button = statusItem->button();
    if (!button || !button->window()) return std::nullopt;
    // Where the item really is (a panel's icon may be anywhere): its bottom
    // left corner, or its top left on a panel along the bottom of its screen,
    // the side the notice shows on.
    const CGRect f = statusItem->frame();
    auto screen = statusItem->screen();
    if (screen && f.midY() < screen->frame().midY()) return CGPoint{f.minX(), f.maxY()};
    return f.origin;
}

void AppDelegate::showFloatingColor(const std::string& text, const NSColorRef& color, bool hideColor, double x,
                                    double y) {
    if (!floatingWindow) {
        floatingWindow = ARFloatingWindow::create();
        floatingWindow->setFormat(std::nullopt);
        floatingWindow->setBackgroundColor(NSColor::colorWithRed(0.13, 0.13, 0.13, 1.0));
        floatingWindow->setWindowOffset({0, 0});
    }
    auto notice = floatingWindow;
    notice->setColor(color, hideColor);
    notice->setStringValue(text);
    const double w = notice->frame().size.width;
    double left = x - w * 0.5;
    double bottom = y - 25.0;
    // Centred on x under the point, above it when the point is low on its
    // screen (an icon on a bottom panel), and kept on that screen: an item at
    // the right end of a panel would otherwise push half the text off it.
    std::shared_ptr<NSScreen> screen;
    for (auto& s : NSScreen::screens())
        if (s->frame().contains({x, y}) || (!screen && s->frame().contains({x, y - 1}))) screen = s;
    if (!screen) screen = NSScreen::mainScreen();
    if (screen) {
        const CGRect s = screen->frame();
        left = std::max(s.minX(), std::min(left, s.maxX() - w));
        if (y < s.midY()) bottom = y + 5.0;
        const CGRect room = screen->visibleFrame();
        const double h = notice->frame().size.height;
        if (room.height() >= h) bottom = std::max(room.minY(), std::min(bottom, room.maxY() - h));
    }
    notice->positionAtScreenPoint({left, bottom});
    notice->show();
    // Weak: a notice window that is gone is neither hidden nor faded.
    std::weak_ptr<ARFloatingWindow> weak = notice;
    Foundation::DispatchQueue::main()->after(noticeTime(), [weak] {
        auto w = weak.lock();
        if (w && !w->isClosed()) w->hide();
    });
}

double AppDelegate::boundedNoticeTime(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return kNoticeTime;
    return std::clamp(seconds, kShortestNotice, kLongestNotice);
}

double AppDelegate::noticeTime() {
    auto stored = Foundation::UserDefaults::standard().objectForKey("infoDisplayTime");
    if (stored.isNull()) return kNoticeTime;
    return boundedNoticeTime(Foundation::UserDefaults::standard().doubleForKey("infoDisplayTime"));
}

// --- status menu --------------------------------------------------------------------------

void AppDelegate::buildRecentItems(NSMenu& menu) {
    if (!storeAvailable_) return;
    // Reading the menu never makes a History the user deleted come back.
    auto folder = ZNLColorsLibrary::existingHistoryFolder();
    if (!folder) return;
    const auto colours = newestInHistory(folder, kMostRecentItems);
    const std::size_t n = colours.size();
    if (n == 0) return;
    // Only a colour not shown before in this format is named and formatted.
    recentTexts_.begin(refreshFormat_ ? *refreshFormat_ : ShownFormat::current());
    auto separator = NSMenuItem::separatorItem();
    menu.insertItem(separator, kRecentSeparatorIndex);
    recentItems.push_back(separator);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = colours[i];
        const ColorText& shown = recentTexts_.text(c->color(), c->colorName());
        const std::string& text = shown.text;
        NSAttributedString title(shown.tableName + "\n", NSFont::systemFontOfSize(12.0));
        title.append(text, NSFont::systemFontOfSize(10.0), NSColor::darkGrayColor());
        auto item = NSMenuItem::make(text, [weak](NSMenuItem& sender) {
            if (auto self = weak.lock()) self->handleRecentItemClick(sender);
        });
        item->actionName = "handleRecentItemClickWithSender:";
        item->attributedTitle = title;
        item->image = swatchImage(shown.color);
        item->tag = kFirstRecentTag + static_cast<long>(i);
        menu.insertItem(item, kFirstRecentTag + static_cast<long>(i));
        recentItems.push_back(item);
    }
    recentTexts_.end();
}

void AppDelegate::refreshRecentItems() {
    Foundation::printLine("Update menu");
    if (isMenuVisible) return;
    auto menu = statusMenu.lock();
    if (!menu) return;
    for (const auto& item : recentItems) menu->removeItem(item);
    recentItems.clear();
    buildRecentItems(*menu);
    Foundation::printLine("Update menu done");
}

void AppDelegate::handleRecentItemClick(NSMenuItem& sender) {
    if (!storeAvailable_) return;
    const long index = sender.tag - kFirstRecentTag;
    if (index < 0) return;
    const auto colours =
        newestInHistory(ZNLColorsLibrary::existingHistoryFolder(), static_cast<std::size_t>(index) + 1);
    if (static_cast<std::size_t>(index) >= colours.size()) return;
    const auto& c = colours[static_cast<std::size_t>(index)];
    const ColorText shown = ColorText::of(c->color(), c->colorName(), ShownFormat::current().format);
    copyToPasteboard(shown.text);
    if (auto origin = statusItemOrigin()) showFloatingColor(shown.notice(), shown.color, false, origin->x, origin->y);
}

void AppDelegate::clearHistory() {
    if (storeAvailable_) {
        if (auto folder = ZNLColorsLibrary::existingHistoryFolder()) {
            // Flagged, not removed: the sync engine sends the deletions up and
            // removes the colours once the cloud has them, so they never come
            // back from another device. Every query leaves flagged colours out.
            std::vector<std::shared_ptr<ZNLColorItem>> live;
            if (auto list = historyList(folder)) live = list->objects();
            auto& service = ZNLColorsLibrary::shared().colorService();
            for (const auto& item : live) service.update(item, [](ZNLColorItem& i) { markDeleted(i); });
        }
    }
    refreshRecentItems();
}

void AppDelegate::buildFormatsMenu() {
    auto path = Foundation::Bundle::main().pathForResource("formats", "json");
    if (!path) return;
    auto menu = formatsMenu.lock();
    std::ifstream in(*path, std::ios::binary);
    if (in && menu) {
        Foundation::Data data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        try {
            Formats list = Formats::decode(data);
            if (list.formats)
                for (const auto& format : *list.formats) addFormatItem(format);
        } catch (const FormatListError&) {
            // No format items; the current format is still shown.
        }
    }
    const ColorFormat current = currentColorFormat();
    if (auto item = formatsMenuItem.lock()) {
        item->title = current.name;
        item->image = NSImage::imageNamed(current.image);
    }
}

void AppDelegate::addFormatItem(const ColorFormat& format) {
    auto menu = formatsMenu.lock();
    if (!menu) return;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    auto item = NSMenuItem::make(format.name, [weak](NSMenuItem& sender) {
        if (auto self = weak.lock()) self->handleFormatChange(sender);
    });
    item->actionName = "handleFormatChangeWithSender:";
    item->tag = static_cast<long>(format.id);
    // The icon is looked up off the main thread and set on it.
    std::weak_ptr<NSMenuItem> weakItem = item;
    const std::string imageName = format.image;
    Foundation::DispatchQueue::global()->async([weakItem, imageName] {
        auto image = NSImage::imageNamed(imageName);
        Foundation::DispatchQueue::main()->async([weakItem, image] {
            if (auto i = weakItem.lock()) i->image = image;
        });
    });
    item->state = defaults().integerForKey("colorFormat") == format.id ? NSControlStateValueOn : NSControlStateValueOff;
    menu->addItem(item);
}

void AppDelegate::handleFormatChange(NSMenuItem& sender) {
    defaults().set("colorFormat", static_cast<std::int64_t>(sender.tag));
    if (auto menu = formatsMenu.lock())
        for (const auto& item : menu->itemArray()) item->state = NSControlStateValueOff;
    sender.state = NSControlStateValueOn;
    if (auto item = formatsMenuItem.lock()) {
        item->title = sender.title;
        item->image = sender.image;
    }
    refreshRecentItems();
}

void AppDelegate::menuWillOpen(NSMenu&) { isMenuVisible = true; }
void AppDelegate::menuDidClose(NSMenu&) { isMenuVisible = false; }

// --- picked colours -----------------------------------------------------------------------

void AppDelegate::didPickColor(const NSColorRef& color) { pick_.pick(color); }

void AppDelegate::addClipboardColor(const std::string& text) {
    if (ignoreLastClipboardItem) {
        ignoreLastClipboardItem = false;
        // Only the library's own copy is dropped: a later copy (another
        // change count) is a colour the user wants.
        const auto own = std::exchange(ignoredChangeCount, std::nullopt);
        if (!own || *own == NSPasteboard::generalPasteboard()->changeCount()) return;
    }
    std::string hex = text;
    if (hex.empty() || hex[0] != '#') hex = "#" + hex;
    auto isHex = [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    };
    const std::size_t digits = hex.size() - 1;
    if (digits != 3 && digits != 6) return;
    for (std::size_t i = 1; i < hex.size(); ++i)
        if (!isHex(hex[i])) return;
    // Three digits are one digit a channel ("#fff" is white), six are read as they are.
    didPickColor(digits == 3 ? colorWithHex(hex) : colorWithHexRGB(hex));
}

void AppDelegate::ignoreOwnCopy() {
    ignoreLastClipboardItem = true;
    ignoredChangeCount = NSPasteboard::generalPasteboard()->changeCount();
}
