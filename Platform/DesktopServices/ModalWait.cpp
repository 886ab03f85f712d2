#include "Platform/DesktopServices/ModalWait.h"

#include "Platform/Foundation/Dispatch.h"

namespace DesktopServices {

void whenNoModalDialog(std::function<void()> task) {
    auto& loop = Foundation::RunLoop::main();
    if (loop.currentMode() != Foundation::RunLoopMode::ModalPanel) {
        task();
        return;
    }
    // A timer of the default mode fires only once that mode is back.
    Foundation::Timer::scheduled(0, false, [task = std::move(task)](Foundation::Timer&) { task(); },
                                 {Foundation::RunLoopMode::Default});
}

}  // namespace DesktopServices
