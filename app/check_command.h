#pragma once

#include <ostream>

#include "app/command_line.h"

namespace vx {

// The check command: checks the site configuration file (zel::ConfigFilePath()) against the
// program's keys (CheckConfigurationFile) and prints each problem as "FILE:LINE: error: TEXT" or
// "FILE:LINE: warning: TEXT" on `out`, then a one-line summary last. Writes nothing to the
// service's log. Returns kExitOk when there is no error (warnings allowed), else kExitFailure.
int RunCheck(const TCommandLine& commandLine, std::ostream& out);

}  // namespace vx
