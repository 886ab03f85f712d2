#pragma once
// The cloud account as Preferences shows it: pairing this device with a
// server's URL and a code its admin command printed, off the main thread, and
// where the account stands, in words. A server that refuses the device (it
// answers 401: no token, or one that was revoked) is said in the status and,
// once, in an alert: sync does not go on failing unseen.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/CloudKit/Pairing.h"

class CloudPairing : public std::enable_shared_from_this<CloudPairing> {
public:
    enum class Phase { notPaired, pairing, paired, failed, refused };

    static std::shared_ptr<CloudPairing> shared();

    // Starts pairing with the server at `url`; the result comes to the main
    // queue. False, with the status saying why, while another pairing runs or
    // when a field is empty.
    bool pair(const std::string& url, const std::string& code);

    Phase phase() const { return phase_; }
    // "Paired as USER (device DEVICE) with URL", the error in words, or what is going on.
    const std::string& status() const { return status_; }
    // The server the account was paired with (empty: none).
    const std::string& pairedURL() const { return pairedURL_; }

    // Reads the kept account again (a pairing from the command line meanwhile).
    void reload();
    // Main queue: the cloud server at `url` refused this device's `token`. The
    // status says so; the first time since the last pairing, an alert too. A
    // token other than the one kept for that server is a request from before
    // the last pairing: nothing to tell.
    void serverRefusedDevice(const std::string& url, const std::string& token);
    // The cloud transport's 401s come to serverRefusedDevice, on the main queue.
    void watchForRefusals();

    // Runs on the main queue once a pairing is kept (the application starts
    // syncing through the new account).
    std::function<void(const CloudKit::CloudAccount&)> onPaired;

    // Posted (default centre, main queue) whenever phase or status change.
    static constexpr const char* kChangedNotification = "VXCloudPairingChanged";

    // Back to what the kept account says, forgetting notices and any pairing still running (tests).
    void resetForTests();

private:
    void set(Phase phase, std::string status);
    void finished(std::uint64_t generation, bool ok, const CloudKit::CloudAccount& account, bool inSecretStore,
                  const std::string& error);

    Phase phase_ = Phase::notPaired;
    std::string status_;
    std::string pairedURL_, pairedToken_;
    std::uint64_t generation_ = 0;
    bool refusalTold_ = false;
};
