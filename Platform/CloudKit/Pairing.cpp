/*
 * Pairs this installation with a cloud server over HTTP and keeps the resulting account on disk.
 * pairWithServer posts the pairing code and device id to the server's pair endpoint and builds a
 * CloudAccount from the JSON reply. saveCloudAccount tries the desktop secret store first and puts
 * the token into the account file only when that fails. loadCloudAccount reads the file back and,
 * when it holds no token, asks the secret store using the same url, user and device attributes.
 * pairFromCommandLine chains the device id, the pairing and the save, and reports on the standard
 * streams.
 */
#include "Platform/CloudKit/Pairing.h"

#include <curl/curl.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Platform/CloudKit/Transport.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/Text.h"

namespace CloudKit {

namespace fs = std::filesystem;
using wire::Json;

namespace {

const SecretSchema* tokenSchema() {
    // Built once on first call and shared by storing and lookup, so both match secrets by the same
    // three attributes; the zero-initialised entries after the third attribute end libsecret's
    // attribute list.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.vexil.CloudToken";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "url";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "user";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[2].name = "device";
        s.attributes[2].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// Whether to ask the secret store at all: not without a session bus (GDBus
// would try to start one), nor when told not to.
bool secretStoreWanted() {
    // Only the exact value "none" turns the store off; any other value, or none at all, falls
    // through to the bus check.
    if (const char* v = std::getenv("VEXIL_SECRET_STORE"); v && std::string(v) == "none") return false;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An unset or empty bus address counts as no session bus.
    return bus && *bus;
}

// True only when the secret store took the token; any error is freed and dropped, so the caller
// falls back to keeping the token in the account file.
bool storeSecret(const CloudAccount& account) {
    if (!secretStoreWanted()) return false;
    GError* error = nullptr;
    std::string label = "Vexil cloud device token for " + account.user + " at " + account.url;
    // The varargs attribute list is name/value pairs ended by nullptr, and must match
    // lookupSecret's pairs for the secret to be found again.
    gboolean ok = secret_password_store_sync(tokenSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             account.token.c_str(), nullptr, &error, "url", account.url.c_str(), "user",
                                             account.user.c_str(), "device", account.device.c_str(), nullptr);
    if (error) g_error_free(error);
    return ok;
}

// An off store, a lookup error and a missing entry all give none.
std::optional<std::string> lookupSecret(const CloudAccount& account) {
    if (!secretStoreWanted()) return std::nullopt;
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(tokenSchema(), nullptr, &error, "url", account.url.c_str(), "user",
                                                account.user.c_str(), "device", account.device.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!secret) return std::nullopt;
    // Copied out before secret_password_free, since libsecret's returned password must be released
    // with that call.
    std::string token = secret;
    secret_password_free(secret);
    return token;
}

// curl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA; returning
// less than size * count would make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

std::string cloudAccountPath() { return Foundation::applicationSupportDirectory() + "/cloud-account.json"; }

std::string persistedCloudDeviceId() {
    // The environment variable wins outright; otherwise the kept file's first line; otherwise a
    // new id is made and kept.
    if (const char* env = std::getenv(kCloudDeviceVariable); env && *env) return env;
    std::string path = Foundation::applicationSupportDirectory() + "/cloud-device-id";
    {
        std::ifstream in(path);
        std::string id;
        // An empty first line counts as no id, so a new one is made and the file overwritten.
        if (in && std::getline(in, id) && !id.empty()) return id;
    }
    std::string id = Foundation::makeUUIDString();
    // Whole or not at all: a torn file would make this copy a new device.
    std::error_code ec;
    // The error code keeps a failure here from throwing.
    fs::create_directories(fs::path(path).parent_path(), ec);
    Foundation::writeFileAtomically(path, id + "\n");
    return id;
}

std::optional<CloudAccount> pairWithServer(const std::string& url, const std::string& code, const std::string& deviceId,
                                           std::string& error, const std::string& caFile) {
    std::string base = url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    static std::once_flag curlInit;
    // curl_global_init must run once before any easy handle is made; call_once does that across
    // every call and thread.
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // The handle is cleaned up on every return path by the deleter.
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        error = "cannot start a request";
        return std::nullopt;
    }
    std::string ca = caFile;
    // An explicit caFile wins over the environment; with neither, curl uses its default
    // certificate bundle.
    if (ca.empty())
        if (const char* env = std::getenv(kCloudCAVariable); env && *env) ca = env;
    std::string payload = Json{{"code", code}, {"device", deviceId}}.dump();
    std::string response;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string endpoint = base + "/v1/pair";
    curl_easy_setopt(curl.get(), CURLOPT_URL, endpoint.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
    // An explicit size, so curl sends the payload bytes as given; payload must outlive
    // curl_easy_perform.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    // Stops curl from using signals for the timeout.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    if (!ca.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca.c_str());
    CURLcode rc = curl_easy_perform(curl.get());
    // The header list is no longer needed once the transfer has ended.
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // Transport failures are reported first; status stays 0 when no reply arrived.
    if (rc != CURLE_OK) {
        error = "cannot reach " + base + ": " + curl_easy_strerror(rc);
        return std::nullopt;
    }
    // Parsed even for error statuses so a server message can be shown.
    Json reply = wire::parseBounded(response);
    if (status != 200) {
        // For example, 403 with {"message":"code expired"} reports "code expired", while 502 with
        // an HTML body reports "the server answered HTTP 502".
        error = reply.is_object() && reply.contains("message") && reply["message"].is_string()
                    ? reply["message"].get<std::string>()
                    : "the server answered HTTP " + std::to_string(status);
        return std::nullopt;
    }
    if (!reply.is_object() || !reply.contains("token") || !reply["token"].is_string() || !reply.contains("user") ||
        !reply["user"].is_string()) {
        error = "the server's answer is not a pairing";
        return std::nullopt;
    }
    // The account keeps the trimmed base, not the url as given.
    return CloudAccount{base, reply["user"].get<std::string>(), deviceId, reply["token"].get<std::string>()};
}

bool saveCloudAccount(const CloudAccount& account, std::string& error, bool* inSecretStore) {
    // The token goes into the file only when the secret store did not take it.
    bool secret = storeSecret(account);
    if (inSecretStore) *inSecretStore = secret;
    Json file{{"url", account.url}, {"user", account.user}, {"device", account.device}};
    if (!secret) file["token"] = account.token;
    std::string path = cloudAccountPath();
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    Foundation::Error failure;
    // Mode 0600 because the file may hold the token.
    if (!Foundation::writeFileAtomically(path, file.dump(2) + "\n", &failure, 0600)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// None when the file is missing or not a JSON object, or when url or user is empty; a missing
// device or token is left empty.
std::optional<CloudAccount> loadCloudAccount() {
    std::ifstream in(cloudAccountPath());
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    Json file = wire::parseBounded(text.str());
    if (!file.is_object()) return std::nullopt;
    CloudAccount account;
    for (auto [key, field] : {std::pair{"url", &account.url},
                              {"user", &account.user},
                              {"device", &account.device},
                              {"token", &account.token}})
        if (file.contains(key) && file[key].is_string()) *field = file[key].get<std::string>();
    if (account.url.empty() || account.user.empty()) return std::nullopt;
    // A token in the file wins; the secret store is asked only without one, and if it has none
    // either, the account comes back with an empty token.
    if (account.token.empty())
        if (auto token = lookupSecret(account)) account.token = *token;
    return account;
}

int pairFromCommandLine(const std::string& url, const std::string& code) {
    std::string error;
    auto account = pairWithServer(url, code, persistedCloudDeviceId(), error);
    if (!account) {
        std::fprintf(stderr, "vexil: cannot pair with %s: %s\n", url.c_str(), error.c_str());
        return 1;
    }
    bool secret = false;
    if (!saveCloudAccount(*account, error, &secret)) {
        std::fprintf(stderr, "vexil: paired, but %s\n", error.c_str());
        return 1;
    }
    std::printf("Paired with %s as %s; the device token is kept %s.\n", account->url.c_str(), account->user.c_str(),
                secret ? "in the desktop's secret store" : ("in " + cloudAccountPath()).c_str());
    // A failed flush of standard output still turns into exit status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace CloudKit
