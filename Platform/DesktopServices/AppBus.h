#pragma once
// The running copy's commands on the session bus: the well-known name of the
// application's id with a small method interface, so a command a person binds
// in the desktop's own shortcut settings (`vexil --pick`) reaches the copy
// that runs, on X11 and Wayland alike. The bus is a source of the main run
// loop; a call is answered at once and its command runs from there.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace DesktopServices {

inline constexpr const char* kAppBusName = "com.tarnwick.vexil";
inline constexpr const char* kAppBusPath = "/com/tarnwick/vexil";
inline constexpr const char* kAppBusInterface = "com.tarnwick.vexil.Commands";

// What another process may ask of the running copy.
enum class AppCommand { pick, library, preferences, newColor, newPalette, show };

struct AppCommandName {
    AppCommand command;
    const char* option;  // on the command line: "--pick"
    const char* method;  // on the bus: "Pick"
    const char* help;    // for --help
};
// Every command, in the order --help lists them.
const AppCommandName* appCommandNames(std::size_t* count);
std::optional<AppCommand> appCommandForOption(const std::string& option);
const char* methodOf(AppCommand command);

class AppBus {
public:
    // Takes the name and serves the commands; `handler` runs on the main run
    // loop. nullptr with `error` set when there is no session bus or another
    // process owns the name.
    static std::unique_ptr<AppBus> serve(std::function<void(AppCommand)> handler, std::string* error = nullptr);
    ~AppBus();
    // Runs what the bus holds (the run-loop source does this too).
    void process();

    struct State;

private:
    explicit AppBus(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

enum class SendOutcome {
    delivered,  // the running copy took the command
    noCopy,     // nobody owns the name (or its owner went away before answering)
    noBus,      // no session bus: whether a copy runs cannot be told
    failed,     // the owner refused the call: `error` says why
};

// Sends `command` to the copy that owns the name. With `waitMs` > 0 and no
// owner yet, waits that long for one to appear (a copy still starting), and
// stops early once `giveUp` says so (polled while waiting). Never starts anything
// through bus activation.
SendOutcome sendAppCommand(AppCommand command, int waitMs, const std::function<bool()>& giveUp,
                           std::string* error = nullptr);

}  // namespace DesktopServices
