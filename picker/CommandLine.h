#pragma once
// The application's own command-line options (--help, --version) and the
// commands a person binds to keys in the desktop's settings (--pick,
// --library...), which go to the running copy.

#include <optional>

#include "Platform/DesktopServices/AppBus.h"

namespace vexil {

// Handles the options; -1 when the application should go on starting, else
// the exit status (0 after --help/--version, 2 for a usage error). One command
// at most (`command`, when given, receives it; without it a command is a usage error).
int handleCommandLine(int argc, char** argv, std::optional<DesktopServices::AppCommand>* command = nullptr);

// Hands `command` to the copy running in this session: the exit status (0
// taken, 1 with a line on standard error), or -1 when no copy runs and this
// process should start the application and perform it.
int sendToRunningCopy(DesktopServices::AppCommand command);

// 0 when the bundle's resources are where the application looks; else says
// where it looked and how to point it elsewhere, and answers 1.
int checkResources();

}  // namespace vexil
