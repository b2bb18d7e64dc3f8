/*
 * Turns TSystemdUnitSettings into unit file text, and installs or removes that file under an
 * optional root folder. SystemdUnitText runs each ExecStart argument and each writable folder
 * through SystemdQuote. SystemdUnitPath places the file in etc/systemd/system below the root.
 * InstallSystemdUnit writes a temporary file, sets its mode and renames it into place. Install and
 * uninstall run "systemctl daemon-reload" only when the root is empty, and both return an empty
 * text on success or a description of the failure.
 */
#include "zelkit/service/systemd_unit.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace zel {
namespace fs = std::filesystem;

namespace {

// std::system returns -1 when no child could be started. Otherwise it returns a wait status, which
// counts as success only for a normal exit with code 0.
std::string Reload() {
  const int status = std::system("systemctl daemon-reload");
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "systemctl daemon-reload failed";
  }
  return {};
}

}  // namespace

std::string SystemdQuote(const std::string& argument) {
  // An empty argument starts as not plain, so it is written as "" instead of vanishing from the
  // command line.
  bool plain = !argument.empty();
  for (char c : argument) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == '$' || c == '%' ||
        c == ';') {
      plain = false;
    }
  }
  // Only the listed characters force quoting. For example, a b becomes "a b" and 50% becomes
  // "50%%".
  if (plain) return argument;
  std::string quoted = "\"";
  for (char c : argument) {
    // Inside the quotes, a quote or backslash gets a backslash. "$" and "%" are doubled, which
    // systemd reads as literal characters rather than a variable or specifier.
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '$') {
      quoted += "$$";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string SystemdUnitText(const TSystemdUnitSettings& settings) {
  std::string exec;
  for (const auto& argument : settings.Command) {
    // Arguments are joined with single blanks: {"/opt/x", "a b"} yields /opt/x "a b".
    exec += (exec.empty() ? "" : " ") + SystemdQuote(argument);
  }
  std::string writable;
  for (const auto& folder : settings.WritableFolders) {
    // A leading "-" stays outside the quotes, so systemd still sees the optional-path prefix:
    // "-/srv/my logs" becomes -"/srv/my logs".
    const bool optional = !folder.empty() && folder[0] == '-';
    writable += (writable.empty() ? "" : " ") + std::string(optional ? "-" : "") +
                SystemdQuote(optional ? folder.substr(1) : folder);
  }
  const std::string name = settings.ServiceName;
  // The WatchdogSec line is written only for a positive WatchdogSeconds. StopTimeoutSeconds is
  // written as given.
  std::string text =
      "# " + name +
      ".service, written by \"VX_Msg_Service install\" and removed by \"uninstall\".\n"
      "# Pause: systemctl kill -s SIGUSR1 " +
      name + "; continue: systemctl kill -s SIGUSR2 " + name +
      ".\n"
      "[Unit]\n"
      "Description=" +
      settings.Description +
      "\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "# READY is sent as soon as the delayed start is armed; the clients are started\n"
      "# when the delay has passed.\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=" +
      exec +
      "\n"
      "WorkingDirectory=" +
      SystemdQuote(settings.WorkingDirectory) +
      "\n"
      "# A stop waits for the tick in progress, whose longest wait is an order post to\n"
      "# the vendor: the stop time-out is that post's longest time-out with a margin.\n"
      "KillSignal=SIGTERM\n"
      "TimeoutStopSec=" +
      std::to_string(settings.StopTimeoutSeconds) +
      "\n"
      "# SIGHUP reopens the log files and reads the logging keys again.\n"
      "ExecReload=/bin/kill -HUP $MAINPID\n" +
      (settings.WatchdogSeconds > 0
           ? "# The service says WATCHDOG=1 while it makes progress; one whose work hangs\n"
             "# past every bound of a database call or an order post is restarted.\n"
             "WatchdogSec=" +
                 std::to_string(settings.WatchdogSeconds) + "\n"
           : std::string()) +
      "# A start that cannot reach the master database ends the process with a failure.\n"
      "Restart=on-failure\n"
      "RestartSec=30\n"
      "# The service's local clock is the process time zone. Set TZ to the zone in which\n"
      "# the master's TIME_OFFSET values were written (the zone of the servers this\n"
      "# installation replaces); without it the host's zone applies. For example:\n"
      "#Environment=TZ=America/New_York\n"
      "# The master password may come from a credential file instead of PwdMaster in the\n"
      "# configuration: the file holds the same stored form (readable by root only).\n"
      "#LoadCredential=PwdMaster:/etc/vx-msg-service/PwdMaster\n"
      "\n"
      "# Sandbox. The service writes only its log folder and its state folder (the tick\n"
      "# counter); its configuration is read-only. It talks to databases and HTTPS servers.\n";
  // With an empty User, neither User= nor Group= is written. Otherwise the group takes the user's
  // name.
  if (!settings.User.empty()) {
    text += "User=" + settings.User + "\nGroup=" + settings.User + "\n";
  }
  // With StateSubfolder "a" the line reads "StateDirectory=vx-msg-service/a vx-msg-service",
  // subfolder first. ReadWritePaths is left out when WritableFolders yields nothing.
  text +=
      "LogsDirectory=vx-msg-service\n"
      "StateDirectory=" +
      (settings.StateSubfolder.empty() ? std::string()
                                       : "vx-msg-service/" + settings.StateSubfolder + " ") +
      "vx-msg-service\n"
      "Environment=VX_FATAL_LOG=" +
      std::string(kLogFolder) +
      "/VXLOGGER_FATAL_ERROR.LOG\n"
      "# Every program that opens an embedded database file must share this lock folder.\n"
      "Environment=VX_FIREBIRD_ROOT=" +
      std::string(kStateFolder) +
      "/firebird\n"
      "ProtectSystem=strict\n" +
      (writable.empty() ? std::string() : "ReadWritePaths=" + writable + "\n") +
      "ProtectHome=" + settings.ProtectHome +
      "\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "NoNewPrivileges=yes\n"
      "CapabilityBoundingSet=\n"
      "AmbientCapabilities=\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallFilter=~@privileged @resources\n"
      "SystemCallErrorNumber=EPERM\n"
      "SystemCallArchitectures=native\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "ProcSubset=pid\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "RemoveIPC=yes\n"
      "KeyringMode=private\n"
      "UMask=0077\n"
      "# No core dumps: the process holds decrypted database passwords.\n"
      "LimitCORE=0\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

std::string SystemdUnitPath(const std::string& root, const std::string& serviceName) {
  // An empty root gives /etc/systemd/system/<name>.service. A root of /mnt gives
  // /mnt/etc/systemd/system/<name>.service.
  const fs::path base = root.empty() ? fs::path("/") : fs::path(root);
  return (base / "etc/systemd/system" / (serviceName + ".service")).string();
}

std::string InstallSystemdUnit(const TSystemdUnitSettings& settings, const std::string& root) {
  const fs::path path = SystemdUnitPath(root, settings.ServiceName);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return "cannot create " + path.parent_path().string() + ": " + ec.message();
  // Writing to a ".tmp" file beside the target and renaming it means the final name never holds a
  // half-written unit.
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << SystemdUnitText(settings);
    out.close();
    // close flushes the buffer, so this single check covers the open, the write and the flush.
    if (!out) return "cannot write " + temporary.string();
  }
  // Mode 0644. The rename below reuses ec, so only a rename failure reaches the returned text.
  fs::permissions(temporary,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  // The rename replaces an existing unit file. On failure, the temporary file is removed before
  // returning.
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return "cannot write " + path.string();
  }
  // A unit written under another root is not loaded here, so the reload runs only for the live
  // system.
  return root.empty() ? Reload() : std::string();
}

std::string UninstallSystemdUnit(const std::string& serviceName, const std::string& root) {
  const fs::path path = SystemdUnitPath(root, serviceName);
  std::error_code ec;
  // With an error code, remove treats a missing file as no error, so uninstalling twice succeeds.
  fs::remove(path, ec);
  if (ec) return "cannot remove " + path.string() + ": " + ec.message();
  return root.empty() ? Reload() : std::string();
}

}  // namespace zel
