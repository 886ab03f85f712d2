#pragma once
// This copy's cloud account: the server it was paired with, and the device
// token the server gave it.
//
// The token goes to the desktop's secret store (libsecret) where one answers;
// otherwise into the account file itself, which only the user can read
// (mode 0600, in the application's data folder). VEXIL_SECRET_STORE=none
// skips the secret store (tests, machines without a desktop).

#include <optional>
#include <string>

namespace CloudKit {

struct CloudAccount {
    std::string url, user, device, token;
};

// This installation's device id ($VEXIL_CLOUD_DEVICE, else made once and kept).
std::string persistedCloudDeviceId();

// Asks the server at `url` to pair this device with a code its admin command
// printed. The account, or none with `error` set (a code unknown, used or
// expired; a server that cannot be reached or whose certificate fails).
// `caFile` (default $VEXIL_CLOUD_CA) verifies a private authority's server.
std::optional<CloudAccount> pairWithServer(const std::string& url, const std::string& code, const std::string& deviceId,
                                           std::string& error, const std::string& caFile = {});

// Keeps the account; false with `error` when it cannot be written.
// `inSecretStore` tells where the token went.
bool saveCloudAccount(const CloudAccount& account, std::string& error, bool* inSecretStore = nullptr);
// The kept account with its token, or none.
std::optional<CloudAccount> loadCloudAccount();
// Where the account file lives.
std::string cloudAccountPath();

// `vexil --pair URL CODE`: pairs, keeps the account and says so on the
// output; the exit status.
int pairFromCommandLine(const std::string& url, const std::string& code);

}  // namespace CloudKit
