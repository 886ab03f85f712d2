#pragma once
// Who may use the cloud daemon: users, their paired devices, and one-time
// pairing codes. A device holds a bearer token; only its SHA-256 is stored,
// so a copy of the database does not hand out working tokens.
//
// Two stores keep them, read on every request rather than cached, so that
// the admin commands change them while daemons run: a revoked device is
// refused from its next request.
//   SQLiteAccountStore    accounts.sqlite (WAL) in one daemon's data folder
//   PostgresAccountStore  tables of their own in the PostgreSQL database of
//                         the colours, shared by every daemon serving it
//
// Device ids are per user: two users may each have a device "A".

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CloudKit {

// Invalid input, or a store that cannot be opened, read or written.
struct AccountError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class AccountStore {
public:
    virtual ~AccountStore() = default;

    // Letters, digits, '.', '_', '-' and '@'; 1 to 64 characters.
    static bool validUserName(const std::string& name);
    // Device ids the clients make: printable, no '/', 1 to 128 characters.
    static bool validDeviceId(const std::string& id);

    // Adds the user when missing and returns a new pairing code for one
    // device, valid for `lifetimeSeconds`.
    virtual std::string addUser(const std::string& name, double lifetimeSeconds = 24 * 3600.0) = 0;

    struct Paired {
        std::string user, device, token;
    };
    // Spends a pairing code: the device (re)paired with a new token, or none
    // when the code is unknown, spent or expired. A device id paired before
    // by the same user gets a new token and the old one stops working. Two
    // callers spending one code at once: one device is paired.
    virtual std::optional<Paired> pair(const std::string& code, const std::string& deviceId) = 0;

    struct Device {
        std::string user, device;
    };
    // The device a token belongs to, or none.
    virtual std::optional<Device> authenticate(const std::string& token) const = 0;
    // Whether the device was paired; its token stops working at once.
    virtual bool revoke(const std::string& user, const std::string& device) = 0;
    // Paired devices (of one user when given).
    virtual std::vector<Device> devices(const std::string& user = {}) const = 0;
    virtual bool hasUser(const std::string& name) const = 0;

    // Hex SHA-256 of a text.
    static std::string sha256(const std::string& text);

protected:
    // A code to type (ten letters and digits, shown as XXXXX-XXXXX); the
    // store keeps sha256(normalCode(code)).
    static std::string newPairingCode();
    // What was typed, as it was made: no '-' or spaces, upper case.
    static std::string normalCode(const std::string& typed);
    // A device's token: 256 random bits in hex.
    static std::string newToken();
    // Throws AccountError for an invalid name.
    static void checkUserName(const std::string& name);
};

class SQLiteAccountStore : public AccountStore {
public:
    // Opens (creating when missing) the file; ":memory:" keeps nothing.
    // Throws AccountError.
    explicit SQLiteAccountStore(const std::string& path);
    ~SQLiteAccountStore() override;
    SQLiteAccountStore(const SQLiteAccountStore&) = delete;
    SQLiteAccountStore& operator=(const SQLiteAccountStore&) = delete;

    std::string addUser(const std::string& name, double lifetimeSeconds = 24 * 3600.0) override;
    std::optional<Paired> pair(const std::string& code, const std::string& deviceId) override;
    std::optional<Device> authenticate(const std::string& token) const override;
    bool revoke(const std::string& user, const std::string& device) override;
    std::vector<Device> devices(const std::string& user = {}) const override;
    bool hasUser(const std::string& name) const override;

private:
    struct Impl;
    Impl* impl_;
};

// Several daemons, on several machines, share one PostgreSQL database: a
// device paired through one is known to all, and a revoke is seen by each
// at its next request. Times (expiry of codes) are the database's clock,
// so the daemons' clocks need not agree. Connections are kept for reuse
// (one per thread using the store at once), tokens are not: every request
// asks the database.
class PostgresAccountStore : public AccountStore {
public:
    // `conninfo` as for PostgresStorage; makes the tables when missing.
    // Throws AccountError when the database cannot be reached or set up.
    explicit PostgresAccountStore(const std::string& conninfo);
    ~PostgresAccountStore() override;
    PostgresAccountStore(const PostgresAccountStore&) = delete;
    PostgresAccountStore& operator=(const PostgresAccountStore&) = delete;

    std::string addUser(const std::string& name, double lifetimeSeconds = 24 * 3600.0) override;
    std::optional<Paired> pair(const std::string& code, const std::string& deviceId) override;
    std::optional<Device> authenticate(const std::string& token) const override;
    bool revoke(const std::string& user, const std::string& device) override;
    std::vector<Device> devices(const std::string& user = {}) const override;
    bool hasUser(const std::string& name) const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace CloudKit
