#pragma once
// A pick through the desktop portal's Screenshot.PickColor (GNOME, KDE): the
// desktop shows its own pick cursor; the colour comes back as (ddd) in the
// Request's Response signal, which is subscribed before the call. The bus is
// a source of the main run loop until the portal answers, however long the
// person takes: a caller that leaves the bus makes the portal drop the request.

#include <functional>
#include <memory>

#include "Platform/AppKit/DisplayBackend.h"

namespace DesktopServices {

class PortalColorPick {
public:
    // Starts the request. `done` runs once on the main queue: picked (the
    // portal's colour), cancelled (response 1), or failed with the reason (no
    // session bus, no portal or no PickColor in it, the portal went away).
    // The pick keeps itself alive until then.
    static std::shared_ptr<PortalColorPick> start(std::function<void(const AppKit::DisplayPick&)> done);
    ~PortalColorPick();

    struct Exchange;

private:
    explicit PortalColorPick(std::unique_ptr<Exchange> x);
    std::unique_ptr<Exchange> x_;
};

}  // namespace DesktopServices
