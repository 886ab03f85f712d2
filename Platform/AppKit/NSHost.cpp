/*
 * Gives the machine's display name. The name is the PRETTY_HOSTNAME entry of /etc/machine-info
 * with any matching outer quotes removed, or the gethostname result when that entry is absent or
 * empty. An override set through setLocalizedName, guarded by gHostMutex, replaces the lookup
 * until resetLocalizedName.
 */
#include "Platform/AppKit/NSHost.h"

#include <unistd.h>

#include <fstream>
#include <mutex>

namespace AppKit {

namespace {
std::mutex gHostMutex;
// Kept apart from gOverride so that an override of nullopt still counts, making localizedName
// return no name.
bool gOverridden = false;
std::optional<std::string> gOverride;

std::optional<std::string> machineName() {
    std::ifstream info("/etc/machine-info");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
        // 16 is the length of the "PRETTY_HOSTNAME=" prefix matched above.
        std::string value = line.substr(16);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    char name[256] = {};
    // Passing one byte less than the buffer keeps the last byte zero, so the name is terminated
    // even when cut short.
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
}
}  // namespace

std::shared_ptr<NSHost> NSHost::currentHost() {
    static auto host = std::make_shared<NSHost>();
    return host;
}

std::optional<std::string> NSHost::localizedName() const {
    {
        std::lock_guard lock(gHostMutex);
        if (gOverridden) return gOverride;
    }
    return machineName();
}

void NSHost::setLocalizedName(std::optional<std::string> name) {
    std::lock_guard lock(gHostMutex);
    gOverridden = true;
    gOverride = std::move(name);
}

void NSHost::resetLocalizedName() {
    std::lock_guard lock(gHostMutex);
    gOverridden = false;
    gOverride.reset();
}

}  // namespace AppKit
