#include "picker/Shell/VexilApplication.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Diagnostics.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/DesktopServices/AppBus.h"
#include "Platform/Backends/BackendChoice.h"
#include "Platform/X11/Dialogs.h"
#include "Platform/X11/X11Backend.h"
#include "Platform/DesktopServices/DesktopNotification.h"
#include "picker/Shell/MainInterface.h"
#include "picker/Shell/PortalShortcuts.h"
#include "picker/Shell/WindowServices.h"
#include "picker/Shell/ZNLShortcutController.h"
#include "picker/Views/Editor/ZNLColorChooserViewController.h"
#include "picker/Views/Palettes/RCPalettesViewController.h"

namespace vexil {

void launchApplication(const std::shared_ptr<AppDelegate>& delegate) {
    auto& app = AppKit::NSApp();
    app.strongDelegate = delegate;
    app.finishLaunching();
}

namespace {
// The editor's owner for the shell's new colours: it hands a save to the
// application delegate and closes the editor it was given. Editors do not own
// their owner, so one lives for the process.
class NewColorEditorOwner : public ZNLColorChooserDelegate {
public:
    explicit NewColorEditorOwner(std::weak_ptr<AppDelegate> delegate) : delegate_(std::move(delegate)) {}
    void colorChooserDidCancel(ZNLColorChooserViewController& editor) override { editor.closeWindow(); }
    void colorChooserDidSave(const AppKit::NSColorRef& color, const std::string& name,
                             ZNLColorChooserViewController& editor) override {
        auto close = [&editor] { editor.closeWindow(); };
        if (auto delegate = delegate_.lock())
            delegate->colorChooserDidSave(color, name, close);
        else
            close();
    }

private:
    std::weak_ptr<AppDelegate> delegate_;
};

// The editor, palettes and library windows are linked in: the status menu opens them.
void linkWindows() {
    auto& services = WindowServices::shared();
    services.showNewColorEditor = [](const AppKit::NSColorRef& color, const std::weak_ptr<AppDelegate>& delegate) {
        // One application delegate for the process, so one owner for every editor.
        static const auto owner = std::make_shared<NewColorEditorOwner>(delegate);
        ZNLColorChooserViewController::open(color, nullptr, owner);
    };
    services.showPalettesWindow = [] { openPalettesWindow(); };
    services.notifyDesktop = [](const std::string& summary, const std::string& body) {
        return DesktopServices::notifyDesktop(summary, body);
    };
    linkLibraryWindow();
}

constexpr int kNoLock = -1, kHeldElsewhere = -2;

// SIGINT, SIGTERM and SIGHUP (the session or terminal going away) end the
// application as Quit does, from the run loop.
int watchTerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) return -1;
    Foundation::RunLoop::main().addSource(fd, POLLIN, [fd](short) {
        signalfd_siginfo info;
        while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {}
        AppKit::NSApp().terminate();
    });
    return fd;
}
}  // namespace

static int holdInstanceLock(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return kNoLock;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? kHeldElsewhere : kNoLock;
}

// Where the lock goes when the library's folder cannot hold it (an unwritable
// home): the session's runtime folder, else /tmp, named after that folder so
// it is still one copy per home.
std::string instanceLockElsewhere(const std::string& libraryFolder) {
    char name[64];
    std::snprintf(name, sizeof name, "vexil-%u-%016zx.lock", static_cast<unsigned>(getuid()),
                  std::hash<std::string>{}(libraryFolder));
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && ::access(runtime, W_OK) == 0) return std::string(runtime) + "/" + name;
    return std::string("/tmp/") + name;
}

void performAppCommand(DesktopServices::AppCommand command) {
    using DesktopServices::AppCommand;
    auto& shortcuts = ZNLShortcutController::shared();
    auto delegate = AppDelegate::shared();
    // A pick or the library asked for (a desktop shortcut bound to `vexil
    // --pick`, the shortcuts portal) under a modal dialog is dropped, as our own shortcuts are.
    if ((command == AppCommand::pick || command == AppCommand::library) && AppKit::NSApp().modalDialogRunning()) {
        AppKit::NSApp().beep();
        return;
    }
    switch (command) {
        case AppCommand::pick:
            if (shortcuts.magnifierAction) shortcuts.magnifierAction();
            break;
        case AppCommand::library:
            if (shortcuts.libraryAction) shortcuts.libraryAction();
            break;
        case AppCommand::preferences:
            if (delegate) delegate->showPreferences();
            break;
        case AppCommand::newColor:
            if (delegate) delegate->addNewColor();
            break;
        case AppCommand::newPalette:
            if (delegate) delegate->newPalette();
            break;
        case AppCommand::show:
            // A second start: the running copy says so where the person looks,
            // by its icon, or in a desktop notification when it has no icon.
            if (!delegate || !delegate->showRunningNotice())
                DesktopServices::notifyDesktop("Vexil is running", "Its colour tools are in the Vexil icon's menu.");
            break;
    }
}

namespace {
// How long a command waits for a copy that holds the home but is not yet on
// the bus (it is starting): a launch takes well under a second.
constexpr int kHandOverWaitMs = 10'000;

// Another copy holds the home: the command goes to it, or, should that copy
// end meanwhile, this process takes the lock (returned) and runs instead.
int handOver(DesktopServices::AppCommand command, const std::string& lockPath) {
    int retaken = kHeldElsewhere;
    auto lockCameFree = [&] {
        retaken = holdInstanceLock(lockPath);
        return retaken >= 0;
    };
    std::string error;
    const auto outcome = DesktopServices::sendAppCommand(command, kHandOverWaitMs, lockCameFree, &error);
    if (outcome == DesktopServices::SendOutcome::delivered) return kHeldElsewhere;
    if (retaken < 0) lockCameFree();  // the owner may have just ended
    if (retaken >= 0) return retaken;
    const std::string line =
        outcome == DesktopServices::SendOutcome::failed ? error
        : outcome == DesktopServices::SendOutcome::noBus
            ? "Vexil is already running, and without a session bus this command cannot reach it"
            : "Vexil is already running but does not answer on the session bus (in another session?)";
    Foundation::systemLog("vexil: " + line);
    DesktopServices::notifyDesktop("Vexil did not take the command", line);
    return kNoLock;
}
}  // namespace

int runApplication(std::optional<DesktopServices::AppCommand> command) {
    // One copy per home: a second one would add a second icon, menu and set of
    // grabs over the same library. The lock dies with its process, so a killed
    // copy never blocks the next start.
    const std::string libraryFolder = Foundation::applicationSupportDirectory();
    std::string lockPath = libraryFolder + "/" + kInstanceLockName;
    int lock = holdInstanceLock(lockPath);
    if (lock == kNoLock) lock = holdInstanceLock(lockPath = instanceLockElsewhere(libraryFolder));
    if (lock == kHeldElsewhere) {
        // A plain second start (a launcher) brings the running copy forward,
        // so the person sees something happen.
        const bool plain = !command;
        if (plain) command = DesktopServices::AppCommand::show;
        lock = handOver(*command, lockPath);
        if (plain && lock < 0) {
            std::printf("Vexil is already running\n");
            std::fflush(stdout);
            return 0;
        }
        if (lock == kHeldElsewhere) return 0;
        if (lock == kNoLock) return 1;
    }
    if (lock == kNoLock) Foundation::systemLog("vexil: cannot lock " + lockPath + "; not checking for another copy.");
    // Watched from here on: a copy others can see (it holds the lock) ends
    // as Quit does when told to, even before its run loop starts.
    const int signals = watchTerminationSignals();
    // On the bus at once, so a command started together with this copy finds it soon.
    std::string busProblem;
    auto commands = DesktopServices::AppBus::serve(
        [](DesktopServices::AppCommand c) {
            Foundation::systemLog(std::string("vexil: ") + DesktopServices::methodOf(c) + ", asked by another process");
            performAppCommand(c);
        },
        &busProblem);
    if (!commands && command && lock == kNoLock &&
        DesktopServices::sendAppCommand(*command, 0, nullptr) == DesktopServices::SendOutcome::delivered)
        return 0;  // no lock to tell, but the name did: a copy runs and took the command
    if (!commands)
        Foundation::systemLog("vexil: commands such as `vexil --pick` cannot reach this copy: " + busProblem);

    auto choice = Backends::makeDisplayBackend();
    if (!choice.message.empty()) Foundation::systemLog(choice.message);
    if (!choice.backend) {
        // Started from a launcher nobody reads standard error: tell the desktop too.
        DesktopServices::notifyDesktop("Vexil cannot start", choice.message);
        if (signals >= 0) ::close(signals);
        if (lock >= 0) ::close(lock);
        return 1;
    }
    if (!choice.isX11)
        Foundation::systemLog(
            "vexil: running without a screen (VEXIL_BACKEND=headless): the status item cannot be seen; the "
            "tour (vexil-tour) shows it in pictures.");
    AppKit::setDisplayBackend(choice.backend);
    auto status = std::make_shared<int>(0);
    if (choice.isX11) {
        // Alerts and save panels a person answers on the display.
        X11Display::installDialogs();
        // A display that goes away (logout, server restart) ends the program as
        // Quit does, so the store's pending work finishes, but as a failure.
        std::static_pointer_cast<X11Display::X11Backend>(choice.backend)->setConnectionLostHandler([status] {
            *status = 1;
            AppKit::NSApp().terminate();
        });
    }
    linkWindows();
    launchApplication(makeAppDelegate());
    // A Wayland session: X key grabs see keys only while an X window has focus.
    const bool wayland = choice.isX11 && std::static_pointer_cast<X11Display::X11Backend>(choice.backend)->isXWayland();
    if (wayland) startPortalShortcuts();
    if (command) Foundation::DispatchQueue::main()->async([c = *command] { performAppCommand(c); });
    Foundation::RunLoop::main().run();
    stopPortalShortcuts();
    commands.reset();
    if (signals >= 0) ::close(signals);
    if (lock >= 0) ::close(lock);
    return *status;
}

}  // namespace vexil
