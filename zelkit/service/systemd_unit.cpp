#include "zelkit/service/systemd_unit.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace zel {
namespace fs = std::filesystem;

namespace {

std::string Reload() {
  const int status = std::system("systemctl daemon-reload");
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "systemctl daemon-reload failed";
  }
  return {};
}

}  // namespace

std::string SystemdQuote(const std::string& argument) {
  bool plain = !argument.empty();
  for (char c : argument) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == '$' || c == '%' ||
        c == ';') {
      plain = false;
    }
  }
  if (plain) return argument;
  std::string quoted = "\"";
  for (char c : argument) {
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
    exec += (exec.empty() ? "" : " ") + SystemdQuote(argument);
  }
  const std::string stopTimeout = std::to_string(settings.StopTimeoutSeconds);
  return "# " + settings.ServiceName +
         ".service, written by \"VX_Msg_Service install\" and removed by \"uninstall\".\n"
         "# Pause: systemctl kill -s SIGUSR1 " +
         settings.ServiceName + "; continue: systemctl kill -s SIGUSR2 " + settings.ServiceName +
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
         stopTimeout +
         "\n"
         "# A start that cannot reach the master database ends the process with a failure.\n"
         "Restart=on-failure\n"
         "RestartSec=30\n"
         "# The service's local clock is the process time zone. Set TZ to the zone in which\n"
         "# the master's TIME_OFFSET values were written (the zone of the servers this\n"
         "# installation replaces); without it the host's zone applies. For example:\n"
         "#Environment=TZ=America/New_York\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string SystemdUnitPath(const std::string& root, const std::string& serviceName) {
  const fs::path base = root.empty() ? fs::path("/") : fs::path(root);
  return (base / "etc/systemd/system" / (serviceName + ".service")).string();
}

std::string InstallSystemdUnit(const TSystemdUnitSettings& settings, const std::string& root) {
  const fs::path path = SystemdUnitPath(root, settings.ServiceName);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return "cannot create " + path.parent_path().string() + ": " + ec.message();
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << SystemdUnitText(settings);
    out.close();
    if (!out) return "cannot write " + temporary.string();
  }
  fs::permissions(temporary,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return "cannot write " + path.string();
  }
  return root.empty() ? Reload() : std::string();
}

std::string UninstallSystemdUnit(const std::string& serviceName, const std::string& root) {
  const fs::path path = SystemdUnitPath(root, serviceName);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return "cannot remove " + path.string() + ": " + ec.message();
  return root.empty() ? Reload() : std::string();
}

}  // namespace zel
