#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The command line of VX_Msg_Service: options, commands and NAME=VALUE arguments.
namespace vx {

// What the program was asked to do.
enum class TCommand {
  kRunService,       // no command given
  kHelp,             // --help, -h
  kVersion,          // --version
  kEncryptPassword,  // encrypt-password
  kInstall,          // install: write the systemd unit
  kUninstall,        // uninstall: remove the systemd unit
  kStatus,           // status: show the practices' messaging at a glance
  kCheck,            // check: check the configuration and what it names
};

struct TCommandLine {
  TCommand command = TCommand::kRunService;
  // --config PATH; empty when not given.
  std::string configPath;
  // NAME=VALUE arguments, as given; the program reads them later through zel::CommandLineValue.
  std::vector<std::string> values;
  // --ticks N: start at once, run N ticks back to back, stop.
  std::optional<int> ticks;
  // --delay-start SECONDS: the delayed start's wait instead of 60 s.
  std::optional<int> delayStartSeconds;
  // --tick-interval MS: milliseconds between ticks instead of 10000.
  std::optional<int> tickIntervalMs;
  // --vendor-timeout MS: the HTTP time-out of the vendor and portal requests instead of 180000
  // (a CORRESPONDENT.FTP_APP above it still lengthens it).
  std::optional<int> vendorTimeoutMs;
  // --foreground: log to the console (standard error) as well.
  bool foreground = false;
  // --root DIR: install / uninstall into DIR instead of / (no systemctl daemon-reload).
  std::string root;
  // SILENT: install / uninstall print nothing on success.
  bool silent = false;
  // --json: status prints JSON instead of the table.
  bool json = false;
};

// Wrong usage: an unknown option or command, a missing option value, two commands. The message
// says what was wrong; the program exits with kExitUsage.
class TCommandLineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Parses the arguments after the program name. --help and --version win over any command given
// with them. Raises TCommandLineError on wrong usage.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);

// The text printed by --help.
std::string UsageText();

}  // namespace vx
