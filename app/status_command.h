#pragma once

#include <ostream>

#include "app/command_line.h"

namespace vx {

// The status command: reads every practice of the configured zone (ReadZoneStatus) and prints the
// table, or JSON with --json, on `out`. Writes nothing to the service's log. Returns kExitOk when
// anything could be read (practices that could not be read are rows with their error), else
// kExitFailure with the reason on `err` (and, with --json, the JSON object on `out` as well).
int RunStatus(const TCommandLine& commandLine, std::ostream& out, std::ostream& err);

}  // namespace vx
