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
  // The account the service runs as (User= and Group=); empty: root.
  std::string User;
  // Folders the service may write besides its log and state folders (ReadWritePaths=), such as
  // the program's own logs/ folder. A folder that begins with "-" may be missing. The
  // configuration's folder is never among them: the service only reads it.
  std::vector<std::string> WritableFolders;
  // ProtectHome=: "yes" hides /home, /root and /run/user; "read-only" when the program or its
  // configuration lies there.
  std::string ProtectHome = "yes";
  // The instance's own state folder below kStateFolder (StateDirectory=kStateFolder/<name>, given
  // first so that $STATE_DIRECTORY names it); empty: kStateFolder itself.
  std::string StateSubfolder;
  // TimeoutStopSec: the seconds systemd waits for a stop before it kills the service. It must
  // exceed the longest wait a stop may have to sit out (the service's own bound, with a margin).
  int StopTimeoutSeconds = 90;
  // WatchdogSec: the seconds without a sign of progress (WATCHDOG=1) after which systemd restarts
  // the service; 0 leaves the watchdog off. It must exceed the longest single wait of the service's
  // work (a database call, an order post).
  int WatchdogSeconds = 0;
};

// The account, log folder and state folder of a packaged installation.
inline constexpr const char* kServiceUser = "vx-msg-service";
inline constexpr const char* kLogFolder = "/var/log/vx-msg-service";
inline constexpr const char* kStateFolder = "/var/lib/vx-msg-service";

// The unit file's text: a notify service (READY as soon as the delayed start is armed) stopped by
// SIGTERM, reloaded by SIGHUP (ExecReload), restarted on failure after 30 s, with the stop
// time-out and the watchdog above, the TZ setting and the
// master password credential described in comments, and a sandbox: read-only system, private
// /tmp and devices, no capabilities, no new privileges, the system calls of an ordinary service,
// Internet and local sockets only, and no core dumps (LimitCORE=0). systemd makes the log folder
// (LogsDirectory, kLogFolder) and the state folder (StateDirectory, kStateFolder, which holds the
// embedded database engine's lock files) for the service's account.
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
