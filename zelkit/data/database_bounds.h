#pragma once

#include <chrono>
#include <string>

// How long the service waits for a database server: the site configuration's bounds.
namespace zel {

struct TDatabaseBounds {
  // DatabaseCallTimeoutSeconds: the longest one call on an open session (a statement, a fetch, a
  // commit, a rollback) may take before it is cut (driver::CallWatchdog); connects are bounded by
  // it too.
  std::chrono::seconds callTimeout{60};
  // ServerRetrySeconds: how often a database server that did not answer in time is tried again.
  std::chrono::seconds serverRetry{30};
};

// The bounds of the executable's section (ExeFileName) of `iniPath`: keys
// DatabaseCallTimeoutSeconds and ServerRetrySeconds; the defaults for a missing key, a value below
// 1 and an empty path.
TDatabaseBounds ReadDatabaseBounds(const std::string& iniPath);

}  // namespace zel
