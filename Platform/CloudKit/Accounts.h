#pragma once
// Who may use the cloud daemon: users, their paired devices, and one-time
// pairing codes. A device holds a bearer token; only its SHA-256 is stored,
// so a copy of the data folder does not hand out working tokens.
//
// One SQLite file (WAL) in the daemon's data folder, read on every request
// rather than cached, so that the admin commands change it while the daemon
// runs: a revoked device is refused from its next request.
//
// Device ids are per user: two users may each have a device "A".

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CloudKit {

struct AccountError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class AccountStore {
public:
    // Opens (creating when missing) the file; ":memory:" keeps nothing.
    // Throws AccountError.
    explicit AccountStore(const std::string& path);
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    // Letters, digits, '.', '_', '-' and '@'; 1 to 64 characters.
    static bool validUserName(const std::string& name);
    // Device ids the clients make: printable, no '/', 1 to 128 characters.
    static bool validDeviceId(const std::string& id);

    // Adds the user when missing and returns a new pairing code for one
    // device, valid for `lifetimeSeconds`.
    std::string addUser(const std::string& name, double lifetimeSeconds = 24 * 3600.0);

    struct Paired {
        std::string user, device, token;
    };
    // Spends a pairing code: the device (re)paired with a new token, or none
    // when the code is unknown, spent or expired. A device id paired before
    // by the same user gets a new token and the old one stops working.
    std::optional<Paired> pair(const std::string& code, const std::string& deviceId);

    struct Device {
        std::string user, device;
    };
    // The device a token belongs to, or none.
    std::optional<Device> authenticate(const std::string& token) const;
    // Whether the device was paired; its token stops working at once.
    bool revoke(const std::string& user, const std::string& device);
    // Paired devices (of one user when given).
    std::vector<Device> devices(const std::string& user = {}) const;
    bool hasUser(const std::string& name) const;

    // Hex SHA-256 of a text.
    static std::string sha256(const std::string& text);

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace CloudKit
