#pragma once
// The status icon as a file a panel can find by name: hosts that look the
// icon up in a theme (GNOME's AppIndicator extension) add the item's
// IconThemePath to their search path and load <name>.png from it. The name
// follows the picture, so a host that caches icons by name still sees a change.

#include <optional>
#include <string>

#include "Platform/CoreGraphics/Drawing.h"

namespace DesktopServices {

struct StatusIconFile {
    std::string folder;  // the IconThemePath
    std::string name;    // the IconName: <folder>/<name>.png
};

// Writes `image` into `folder` (made private when missing) as
// vexil-status-<hash>.png, whole or not at all, and removes the file named
// `previous` there. Nothing when the folder cannot be written.
std::optional<StatusIconFile> writeStatusIconFile(const CoreGraphics::Image& image, const std::string& folder,
                                                  const std::string& previous = "");

// Where the running copy keeps it: $XDG_RUNTIME_DIR/vexil-icons (a session's
// own, gone at logout), else the cache folder.
std::string statusIconFolder();

}  // namespace DesktopServices
