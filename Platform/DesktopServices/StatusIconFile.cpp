/*
 * Writes the status icon as a PNG named after a hash of its size and pixels. A changed picture
 * gets a new name, and an unchanged one reuses the file already there. The caller passes back the
 * name it last got, so the outdated file is deleted once the new one exists. statusIconFolder
 * picks the session's runtime folder when it exists, else the cache folder.
 */
#include "Platform/DesktopServices/StatusIconFile.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "Platform/Foundation/Directories.h"

namespace DesktopServices {

std::optional<StatusIconFile> writeStatusIconFile(const CoreGraphics::Image& image, const std::string& folder,
                                                  const std::string& previous) {
    if (image.empty() || folder.empty()) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Errors land in ec and are ignored, so a folder that cannot be made shows up as a failed
    // write below. replace with owner_all leaves the mode at 0700.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    // FNV-1a over the size and pixels.
    std::uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](std::uint8_t b) { hash = (hash ^ b) * 1099511628211ull; };
    // Width and height are each mixed as four little-endian bytes, so a 16×32 and a 32×16 image
    // with the same bytes get different names.
    for (int v : {image.width(), image.height()})
        for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(v >> (8 * i)));
    for (auto b : image.bytes()) mix(b);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    StatusIconFile file{folder, std::string("vexil-status-") + hex};
    const std::string path = folder + "/" + file.name + ".png";
    if (!std::filesystem::exists(path, ec)) {
        // Whole or not at all: a host may read it the moment it is named.
        const std::string partial = path + ".part" + std::to_string(getpid());
        if (!image.writePNG(partial) || std::rename(partial.c_str(), path.c_str()) != 0) {
            std::remove(partial.c_str());
            return std::nullopt;
        }
    }
    // Runs only once the new file exists. It never runs when the name is unchanged, because that
    // would delete the current icon.
    if (!previous.empty() && previous != file.name) std::filesystem::remove(folder + "/" + previous + ".png", ec);
    return file;
}

std::string statusIconFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // XDG_RUNTIME_DIR is used only when it is set, non-empty and an existing directory.
    if (runtime && *runtime && std::filesystem::is_directory(runtime)) return std::string(runtime) + "/vexil-icons";
    return Foundation::cachesDirectory() + "/vexil-icons";
}

}  // namespace DesktopServices
