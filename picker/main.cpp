/*
 * Runs the program in order: command-line handling, then handing a command to a running copy, then
 * a resource check, and only then the application.
 */
#include "picker/CommandLine.h"
#include "picker/Shell/VexilApplication.h"

int main(int argc, char** argv) {
    std::optional<DesktopServices::AppCommand> command;
    if (int status = vexil::handleCommandLine(argc, argv, &command); status >= 0) return status;
    if (command)
        if (int status = vexil::sendToRunningCopy(*command); status >= 0) return status;
    if (int status = vexil::checkResources(); status != 0) return status;
    return vexil::runApplication(command);
}
