/*
 * Keeps one pairing state for the process and says in words where the cloud account stands. pair
 * trims and checks the fields, takes a new generation number and runs the server request and the
 * account save on a detached thread. The worker posts its result to the main queue, and finished
 * applies it only if no later pairing or reset has taken a newer generation since. Every phase or
 * status change goes through set, which posts kChangedNotification. Refusals from the transport
 * reach serverRefusedDevice on the main queue through watchForRefusals; the alert shows once until
 * the next successful pairing or reset.
 */
#include "picker/Shell/CloudPairing.h"

#include <thread>

#include "Platform/AppKit/NSAlert.h"
#include "Platform/CloudKit/Transport.h"
#include "Platform/Foundation/Diagnostics.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"

namespace {

// Strips spaces, tabs, CR and LF at both ends: "  x \n" gives "x", and an empty or all-blank
// string gives "".
std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::string pairedText(const CloudKit::CloudAccount& account) {
    return "Paired as " + account.user + " (device " + account.device + ") with " + account.url + ".";
}

}  // namespace

std::shared_ptr<CloudPairing> CloudPairing::shared() {
    // Made once on first call, and reload runs before any caller sees it, so the status is filled
    // from the kept account from the start.
    static const std::shared_ptr<CloudPairing> instance = [] {
        auto p = std::make_shared<CloudPairing>();
        p->reload();
        return p;
    }();
    return instance;
}

void CloudPairing::set(Phase phase, std::string status) {
    phase_ = phase;
    status_ = std::move(status);
    Foundation::NotificationCenter::defaultCenter().post(kChangedNotification);
}

void CloudPairing::reload() {
    // A running pairing's worker may be rewriting the kept account, so its result is left to
    // finished rather than overwritten here.
    if (phase_ == Phase::pairing) return;
    if (auto account = CloudKit::loadCloudAccount()) {
        pairedURL_ = account->url;
        pairedToken_ = account->token;
        set(Phase::paired, pairedText(*account));
    } else {
        pairedURL_.clear();
        pairedToken_.clear();
        set(Phase::notPaired, "Not paired: this device syncs with no cloud server.");
    }
}

void CloudPairing::resetForTests() {
    ++generation_;  // a pairing still running is no longer heard
    phase_ = Phase::notPaired;
    refusalTold_ = false;
    onPaired = nullptr;
    reload();
}

bool CloudPairing::pair(const std::string& rawURL, const std::string& rawCode) {
    if (phase_ == Phase::pairing) return false;  // the status already says it is pairing
    const std::string url = trimmed(rawURL), code = trimmed(rawCode);
    if (url.empty() || code.empty()) {
        set(Phase::failed, url.empty() ? "Cannot pair: enter the cloud server's URL."
                                       : "Cannot pair: enter the pairing code the server's admin gave you.");
        return false;
    }
    // The number is captured by value and compared in finished: with generation_ at 4 this pairing
    // is 5, and a resetForTests that makes it 6 drops the result of 5.
    const std::uint64_t generation = ++generation_;
    set(Phase::pairing, "Pairing with " + url + "…");
    // Weak so the worker never keeps the object alive; weak_from_this needs the object to be owned
    // by a shared_ptr, as shared() does.
    std::weak_ptr<CloudPairing> weak = weak_from_this();
    // The request may take up to its timeout: never on the main thread.
    std::thread([weak, generation, url, code] {
        std::string error;
        bool secret = false;
        auto account = CloudKit::pairWithServer(url, code, CloudKit::persistedCloudDeviceId(), error);
        bool ok = account.has_value();
        // A server that accepted the code but whose account cannot be saved still counts as a
        // failure; `secret` says where the token went.
        if (ok && !CloudKit::saveCloudAccount(*account, error, &secret)) {
            ok = false;
            error = "paired, but the account cannot be kept: " + error;
        }
        Foundation::DispatchQueue::main()->async(
            [weak, generation, ok, account = account.value_or(CloudKit::CloudAccount{}), secret, error] {
                if (auto self = weak.lock()) self->finished(generation, ok, account, secret, error);
            });
    }).detach();
    return true;
}

void CloudPairing::finished(std::uint64_t generation, bool ok, const CloudKit::CloudAccount& account,
                            bool inSecretStore, const std::string& error) {
    // A result from an older pairing or from before a reset changes nothing.
    if (generation != generation_) return;
    if (!ok) {
        set(Phase::failed, "Cannot pair: " + error + ".");
        Foundation::systemLog("vexil: cannot pair with the cloud server: " + error);
        return;
    }
    // Kept so serverRefusedDevice can tell a current refusal from one answering an older token.
    pairedURL_ = account.url;
    pairedToken_ = account.token;
    refusalTold_ = false;  // a later refusal is news again
    set(Phase::paired,
        pairedText(account) + (inSecretStore ? " The device token is in the desktop's secret store."
                                             : " The device token is kept in a file only you can read."));
    // Runs after set, so observers already see the paired status when sync restarts.
    if (onPaired) onPaired(account);
}

void CloudPairing::serverRefusedDevice(const std::string& url, const std::string& token) {
    if (phase_ == Phase::pairing) return;  // the pairing under way settles it
    // A refusal from the paired server carrying another token came from a request made before the
    // last pairing; a refusal from any other URL is still reported.
    if (url == pairedURL_ && token != pairedToken_) return;
    set(Phase::refused, "The cloud server at " + url +
                            " does not accept this device (it has no token there, or it was revoked): colours are "
                            "not syncing. Pair again with a new code from the server's admin.");
    // The status changes on every refusal; the log line and alert only on the first.
    if (refusalTold_) return;
    refusalTold_ = true;
    Foundation::systemLog("vexil: the cloud server at " + url + " refuses this device; pair it again in Preferences");
    // Posted as a later main-queue task instead of run here, so the modal alert starts after the
    // caller's work returns.
    Foundation::DispatchQueue::main()->async([url] {
        AppKit::NSAlert alert;
        alert.messageText = "The cloud server does not accept this device";
        alert.informativeText = "The server at " + url +
                                " answered that this device is not paired (its token is missing or was revoked), "
                                "so your colours are not syncing. Pair it again in Preferences with a new pairing "
                                "code from the server's admin.";
        alert.addButtonWithTitle("OK");
        alert.runModal();
    });
}

void CloudPairing::watchForRefusals() {
    std::weak_ptr<CloudPairing> weak = weak_from_this();
    // Whatever thread the transport calls from, state is touched only on the main queue; weak so
    // the handler does not keep the pairing alive.
    CloudKit::setNotAuthenticatedHandler([weak](const std::string& url, const std::string& token) {
        Foundation::DispatchQueue::main()->async([weak, url, token] {
            if (auto self = weak.lock()) self->serverRefusedDevice(url, token);
        });
    });
}
