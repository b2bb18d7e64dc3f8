#pragma once

#include <iosfwd>

#include "app/command_line.h"

// Running the service and installing it as a systemd unit.
namespace vx {

// Runs the message service until it is stopped (no command), or with --ticks the start at once,
// N ticks back to back and the stop. zel::TServiceApplication::Initialize must have run first.
// Returns the exit code: 0 after a stop (or after the ticks), 1 when the start could not build
// the client list.
int RunService(const TCommandLine& commandLine);

// install / uninstall: writes or removes the systemd unit of the service named by INSTANCE_ID and
// reloads systemd (not with --root). Messages go to `out` unless SILENT; failures to `err`.
// Returns kExitOk or kExitFailure.
int RunInstall(const TCommandLine& commandLine, std::ostream& out, std::ostream& err);

}  // namespace vx
