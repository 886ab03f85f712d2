/*
 * Connects cloud sync at start-up. setUp wires the shared pairing first (refusal alerts and the
 * paired callback) even with sync off, then, only with "useCloudKit" on and the store available,
 * starts the engine from the default container, registers for remote notifications and observes
 * "cloudKitNewData". restartAfterPairing forgets the cached container and, when an engine ran,
 * drops it and its observers before the caller sets up again. Remote notifications are filtered to
 * our subscription and posted again as a remote change.
 */
#include "picker/Shell/CloudSetUp.h"

#include "Nimbus/Keys.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/CloudKit/Container.h"
#include "Platform/Foundation/UserDefaults.h"
#include "picker/LibrarySync/LibrarySync.h"
#include "picker/Shell/CloudPairing.h"

void CloudSetUp::setUp(bool storeAvailable, std::function<void()> onNewData, std::function<void()> onPaired) {
    // A server that refuses this device is told where a person sees it; a new
    // pairing syncs through its account at once.
    auto pairing = CloudPairing::shared();
    pairing->watchForRefusals();
    pairing->onPaired = [onPaired = std::move(onPaired)](const CloudKit::CloudAccount&) {
        if (onPaired) onPaired();
    };
    // The pairing wiring above runs regardless, so Preferences can pair while sync is off.
    if (!Foundation::UserDefaults::standard().boolForKey("useCloudKit")) return;
    if (!storeAvailable) return;
    auto container = CloudKit::CKContainer::defaultContainer();
    syncEngine = librarysync::startCloudSync(container);
    AppKit::NSApp().registerForRemoteNotificationTypes(7);
    if (container)
        container->registerForRemoteNotifications(
            [](const Foundation::Dictionary& userInfo) { AppKit::NSApp().inputRemoteNotification(userInfo); });
    // The token is kept so stopObserving can remove this observer.
    newDataObservers_.push_back(Foundation::NotificationCenter::defaultCenter().addObserver(
        Nimbus::name(Nimbus::Notifications::cloudKitNewData),
        [onNewData = std::move(onNewData)](const Foundation::Notification&) {
            if (onNewData) onNewData();
        }));
}

void CloudSetUp::restartAfterPairing(const std::function<void()>& setUpAgain) {
    // Done even with sync off, so a later setUp reads the new account.
    CloudKit::CKContainer::setDefaultContainer(nullptr);  // the next one reads the new account
    if (!syncEngine) return;
    syncEngine.reset();
    // Removed before setUpAgain, or onNewData would run twice for each notification.
    stopObserving();
    if (setUpAgain) setUpAgain();
}

void CloudSetUp::pushAll() {
    if (syncEngine) syncEngine->pushAll();
}

void CloudSetUp::didReceiveRemoteNotification(const Foundation::Dictionary& userInfo) {
    auto notification = CloudKit::CKNotification::fromRemoteNotificationDictionary(userInfo);
    // Payloads that are not CloudKit notifications, or belong to another subscription, are
    // ignored.
    if (!notification || notification->subscriptionID != Nimbus::NimbusConstant::subscriptionID) return;
    Foundation::NotificationCenter::defaultCenter().post(
        Nimbus::name(Nimbus::Notifications::cloudKitDataDidChangeRemotely), nullptr, userInfo);
}

void CloudSetUp::stopObserving() {
    for (auto t : newDataObservers_) Foundation::NotificationCenter::defaultCenter().removeObserver(t);
    newDataObservers_.clear();
}
