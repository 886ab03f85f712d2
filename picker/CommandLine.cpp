/*
 * Handles the application's own arguments before it starts: pairing with a cloud daemon, --help
 * and --version, or at most one command for the running copy. handleCommandLine returns either an
 * exit status or -1 to let the start go on, and stores a command only when the caller gives it a
 * place to. sendToRunningCopy then tries to deliver that command to an existing copy.
 * checkResources reports whether the bundle's resources can be found. Usage errors print a message
 * and the full usage text to standard error and give status 2.
 */
#include "picker/CommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/CloudKit/Pairing.h"
#include "Platform/Foundation/Bundle.h"
#include "VexilConfig.h"

namespace vexil {

namespace {
std::string usageText() {
    std::string text =
        "usage: vexil [--help | --version | --pair URL CODE | COMMAND]\n"
        "Vexil, a colour picker for the menu bar.\n"
        "  --help          show this text\n"
        "  --version       show the version\n"
        "  --pair URL CODE sync through the cloud daemon at URL, with a pairing code\n"
        "                  from 'vexil-cloud-daemon add-user'\n"
        "Commands, for the running copy (started first when none runs):\n";
    std::size_t count = 0;
    const auto* names = DesktopServices::appCommandNames(&count);
    // Appends each command the desktop services report, with its option padded to 16 columns so
    // the help texts line up; resize also cuts a longer option to 16 characters.
    for (std::size_t i = 0; i < count; ++i) {
        std::string option = names[i].option;
        option.resize(16, ' ');
        text += "  " + option + names[i].help + "\n";
    }
    return text;
}

int usageError(const char* argument) {
    // An argument starting with '-' is reported as an option, anything else as an argument; the
    // status is 2 either way.
    std::fprintf(stderr, argument[0] == '-' ? "vexil: unrecognized option '%s'\n" : "vexil: unexpected argument '%s'\n",
                 argument);
    std::fprintf(stderr, "%s", usageText().c_str());
    return 2;
}

// Standard output may be a full disk or a closed pipe: a text that did not
// arrive is a failure the caller must see.
int writeOut(const std::string& text) {
    // errno is cleared first so a code left by an earlier call isn't reported; a failure that sets
    // no code is reported as "write error".
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // Both the write and the flush must succeed, since buffered output reaches the pipe or disk
    // only when it is flushed.
    if (std::fflush(stdout) == 0 && written) return 0;
    const int error = errno;
    std::fprintf(stderr, "vexil: cannot write to standard output: %s\n", error ? std::strerror(error) : "write error");
    return 1;
}
}  // namespace

int handleCommandLine(int argc, char** argv, std::optional<DesktopServices::AppCommand>* command) {
    // With no arguments the application just starts.
    if (argc < 2) return -1;
    // --pair is recognised only as the first argument, and it takes exactly two more.
    if (std::string(argv[1]) == "--pair") {
        if (argc != 4) {
            std::fprintf(stderr, "vexil: --pair takes the server's URL and a pairing code\n%s", usageText().c_str());
            return 2;
        }
        return CloudKit::pairFromCommandLine(argv[2], argv[3]);
    }
    // Every argument must be an option we know: `vexil --version --bogus` is a
    // usage error, not a version. --help wins over --version, as elsewhere.
    bool help = false, version = false;
    std::optional<DesktopServices::AppCommand> asked;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            help = true;
        } else if (option == "--version") {
            version = true;
        } else if (auto c = DesktopServices::appCommandForOption(option); c && command && !asked) {
            asked = c;
        } else {
            return usageError(argv[i]);
        }
    }
    // A command mixed with --help or --version is a usage error naming whichever of the two was
    // given.
    if (asked && (help || version)) return usageError(help ? "--help" : "--version");
    if (asked) {
        *command = asked;
        // -1 tells the caller to go on and send or perform the command.
        return -1;
    }
    if (help)
        return writeOut(std::string(usageText()) + "Resources: " + Foundation::Bundle::main().resourcePath() +
                        "\nSee vexil(1) for the environment variables and files.\n");
    return writeOut(std::string("vexil ") + VEXIL_VERSION + "\n");
}

int sendToRunningCopy(DesktopServices::AppCommand command) {
    std::string error;
    // delivered ends this process with 0; failed prints the text that sendAppCommand wrote into
    // error.
    switch (DesktopServices::sendAppCommand(command, 0, nullptr, &error)) {
        case DesktopServices::SendOutcome::delivered:
            return 0;
        case DesktopServices::SendOutcome::noCopy:
        // No session bus: whether a copy runs cannot be told; starting one
        // settles it (the lock keeps it single).
        case DesktopServices::SendOutcome::noBus:
            return -1;
        case DesktopServices::SendOutcome::failed:
            break;
    }
    std::fprintf(stderr, "vexil: %s\n", error.c_str());
    return 1;
}

int checkResources() {
    const auto& bundle = Foundation::Bundle::main();
    // Only formats.json is looked up; finding it counts as the resources being present.
    if (bundle.pathForResource("formats", "json")) return 0;
    std::fprintf(stderr,
                 "vexil: the application's resources are missing from %s; reinstall Vexil or set "
                 "VEXIL_RESOURCES to their folder\n",
                 bundle.resourcePath().c_str());
    return 1;
}

}  // namespace vexil
