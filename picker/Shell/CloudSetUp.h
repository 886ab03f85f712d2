#pragma once
// The cloud set-up: the sync engine while "useCloudKit" is on, its
// "cloudKitNewData" observer, remote notifications, and a new start when the
// device is paired with another account.

#include <functional>
#include <memory>
#include <vector>

#include "Nimbus/SyncEngine.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Value.h"

class CloudSetUp {
public:
    CloudSetUp() = default;
    ~CloudSetUp() { stopObserving(); }
    CloudSetUp(const CloudSetUp&) = delete;
    CloudSetUp& operator=(const CloudSetUp&) = delete;

    std::shared_ptr<Nimbus::SyncEngine> syncEngine;

    // `onNewData` runs on each "cloudKitNewData" (on the posting thread);
    // `onPaired` when the device was paired with an account.
    void setUp(bool storeAvailable, std::function<void()> onNewData, std::function<void()> onPaired);
    // After a new pairing: a running engine is dropped and `setUpAgain` runs
    // (the next container reads the new account); nothing when sync was off.
    void restartAfterPairing(const std::function<void()>& setUpAgain);
    // Sends the library's changes up when sync runs.
    void pushAll();
    // A remote notification of our subscription, posted as a remote change.
    static void didReceiveRemoteNotification(const Foundation::Dictionary& userInfo);

private:
    void stopObserving();
    std::vector<Foundation::NotificationCenter::ObserverToken> newDataObservers_;
};
