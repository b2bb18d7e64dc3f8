#pragma once

#include <string>
#include <vector>

// The systemd unit of a service module: its text, and install / uninstall.
namespace zel {

struct TSystemdUnitSettings {
  // The unit is ServiceName + ".service" ("VXMsgService", "VXMessageService_<INSTANCE_ID>").
  std::string ServiceName;
  // The unit's Description.
  std::string Description;
  // The program and its arguments (quoted for systemd by SystemdUnitText).
  std::vector<std::string> Command;
  std::string WorkingDirectory;
  // TimeoutStopSec: the seconds systemd waits for a stop before it kills the service. It must
  // exceed the longest wait a stop may have to sit out (the service's own bound, with a margin).
  int StopTimeoutSeconds = 90;
};

// The unit file's text: a notify service (READY as soon as the delayed start is armed) stopped by
// SIGTERM, restarted on failure after 30 s, with the stop time-out above and the TZ setting
// described in a comment.
std::string SystemdUnitText(const TSystemdUnitSettings& settings);

// One argument of ExecStart, quoted when it holds blanks, quotes, backslashes, "$" or "%".
std::string SystemdQuote(const std::string& argument);

// Where the unit file goes: `root` + "/etc/systemd/system/" + name + ".service" (root empty: the
// system's own folder).
std::string SystemdUnitPath(const std::string& root, const std::string& serviceName);

// Writes the unit file (0644, folders created), then, when `root` is empty, runs
// "systemctl daemon-reload". Returns an empty text, or what went wrong.
std::string InstallSystemdUnit(const TSystemdUnitSettings& settings, const std::string& root);
// Removes the unit file (a missing file is not an error), then, when `root` is empty, runs
// "systemctl daemon-reload". Returns an empty text, or what went wrong.
std::string UninstallSystemdUnit(const std::string& serviceName, const std::string& root);

}  // namespace zel
