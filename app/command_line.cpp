/*
 * Turns the program's argument list into a TCommandLine. Each argument is sorted in turn: one
 * starting with "-" is looked up in the option table and its apply function fills the result,
 * SILENT and known NAME=VALUE arguments are recorded, and anything else must be one of the command
 * words, given at most once. After the loop, a --help or --version seen returns the result
 * unchecked. Otherwise the chosen command is stored and options that belong to other commands are
 * refused. Every usage error is raised as TCommandLineError.
 */
#include "app/command_line.h"

#include <functional>
#include <string_view>

#include "zelkit/core/text.h"

namespace vx {
namespace {

// One option: its spellings, whether it takes a value (given as the next argument or after "="),
// and what it sets.
struct TOptionSpec {
  // Exact spellings, compared with ==; only the part of an argument before any "=" is matched
  // against them.
  std::vector<std::string_view> names;
  bool takesValue;
  // Receives the result being built and the value text, which is empty for an option that takes
  // none; it may throw TCommandLineError to refuse the value.
  std::function<void(TCommandLine&, const std::string&)> apply;
};

// One command word.
struct TCommandSpec {
  std::string_view name;
  TCommand command;
};

// A whole decimal number in [minimum, maximum]; anything else is wrong usage.
int NumberOption(const std::string& option, const std::string& value, int minimum, int maximum) {
  int number = 0;
  size_t used = 0;
  // std::stoi throws on text with no leading digits or on a number outside int, and either case
  // sets used to 0. A value read only in part is refused too: for "12x", used is 2, which differs
  // from the size 3, so the message quotes "12x".
  try {
    number = std::stoi(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The empty test is needed on its own. For "", std::stoi throws and used stays 0, which equals
  // the size 0, and number 0 lies inside --ticks' range 0..100000000, so the value would otherwise
  // pass.
  if (value.empty() || used != value.size() || number < minimum || number > maximum) {
    throw TCommandLineError(option + " needs a whole number from " + std::to_string(minimum) +
                            " to " + std::to_string(maximum) + ", not \"" + value + "\"");
  }
  return number;
}

// NAME=VALUE arguments the program reads (names compare without regard to letter case).
constexpr std::string_view kValueNames[] = {"INSTANCE_ID", "ID"};

// Built once on the first call as a static local, because the std::function members rule out
// constexpr. Each spelling appears in one entry only.
const std::vector<TOptionSpec>& Options() {
  static const std::vector<TOptionSpec> options = {
      {{"--help", "-h"},
       false,
       [](TCommandLine& cl, const std::string&) { cl.command = TCommand::kHelp; }},
      {{"--version"},
       false,
       [](TCommandLine& cl, const std::string&) {
         // --help wins whatever the order. After "--help --version" the command stays kHelp, and
         // after "--version --help" it ends as kHelp, since --help sets it unconditionally.
         if (cl.command != TCommand::kHelp) cl.command = TCommand::kVersion;
       }},
      {{"--config"},
       true,
       [](TCommandLine& cl, const std::string& v) {
         // Reached both for "--config=" and for "--config" followed by an empty argument.
         if (v.empty()) throw TCommandLineError("--config needs a file path");
         cl.configPath = v;
       }},
      {{"--ticks"},
       true,
       [](TCommandLine& cl, const std::string& v) {
         // Zero is allowed here, unlike the two millisecond options below, whose minimum is 1.
         cl.ticks = NumberOption("--ticks", v, 0, 100000000);
       }},
      {{"--delay-start"},
       true,
       [](TCommandLine& cl, const std::string& v) {
         cl.delayStartSeconds = NumberOption("--delay-start", v, 0, 86400);
       }},
      {{"--tick-interval"},
       true,
       [](TCommandLine& cl, const std::string& v) {
         cl.tickIntervalMs = NumberOption("--tick-interval", v, 1, 86400000);
       }},
      {{"--vendor-timeout"},
       true,
       [](TCommandLine& cl, const std::string& v) {
         cl.vendorTimeoutMs = NumberOption("--vendor-timeout", v, 1, 86400000);
       }},
      {{"--foreground"}, false, [](TCommandLine& cl, const std::string&) { cl.foreground = true; }},
      {{"--json"}, false, [](TCommandLine& cl, const std::string&) { cl.json = true; }},
      {{"--root"},
       true,
       [](TCommandLine& cl, const std::string& v) {
         if (v.empty()) throw TCommandLineError("--root needs a folder");
         cl.root = v;
       }},
  };
  return options;
}

// Command words compare exactly, so "Status" is not recognised, unlike SILENT and the NAME=VALUE
// names.
constexpr TCommandSpec kCommands[] = {
    {"encrypt-password", TCommand::kEncryptPassword},
    {"install", TCommand::kInstall},
    {"uninstall", TCommand::kUninstall},
    {"status", TCommand::kStatus},
    {"check", TCommand::kCheck},
};

// True only for NAME=VALUE with a non-empty NAME listed in kValueNames. "=x", "-a=b" and "FOO=1"
// all give false, and "FOO=1" then fails in ParseCommandLine as an unknown command or argument.
bool IsValueArgument(const std::string& arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0 || arg[0] == '-') return false;
  const std::string_view name(arg.data(), eq);
  for (const auto known : kValueNames) {
    if (zel::SameText(name, known)) return true;
  }
  return false;
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine result;
  bool informational = false;  // --help or --version seen
  bool commandSeen = false;
  // Kept apart from result.command until the end, so that a --help met after the command word
  // still decides what is returned.
  TCommand command = TCommand::kRunService;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Any argument beginning with "-" is treated as an option, so a lone "-" is reported as an
    // unknown option.
    if (arg.rfind("-", 0) == 0) {
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const TOptionSpec* spec = nullptr;
      for (const auto& option : Options()) {
        for (const auto spelling : option.names) {
          // There is no early exit: the last matching entry wins, and since spellings are unique
          // it is the only one.
          if (name == spelling) spec = &option;
        }
      }
      if (spec == nullptr) throw TCommandLineError("unknown option " + name);
      std::string value;
      if (spec->takesValue) {
        if (eq != std::string::npos) {
          value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
          // The next argument is consumed as the value even when it starts with "-", so "--config
          // -x" sets configPath to "-x".
          value = args[++i];
        } else {
          throw TCommandLineError(name + " needs a value");
        }
      } else if (eq != std::string::npos) {
        throw TCommandLineError(name + " takes no value");
      }
      spec->apply(result, value);
      // Only --help and --version change result.command during the loop, so this marks one of them
      // as seen.
      if (result.command != TCommand::kRunService) informational = true;
      continue;
    }
    if (zel::SameText(arg, "SILENT")) {
      result.silent = true;
      continue;
    }
    if (IsValueArgument(arg)) {
      result.values.push_back(arg);
      continue;
    }
    const TCommandSpec* found = nullptr;
    for (const auto& spec : kCommands) {
      if (arg == spec.name) found = &spec;
    }
    // Tested before the duplicate check, so "check nonsense" reports the unknown word rather than
    // two commands.
    if (found == nullptr) throw TCommandLineError("unknown command or argument " + arg);
    if (commandSeen) throw TCommandLineError("more than one command given (" + arg + ")");
    commandSeen = true;
    command = found->command;
  }
  // The checks below are skipped, so "--help --json install" prints the help rather than a usage
  // error.
  if (informational) return result;
  result.command = command;
  const bool installing = command == TCommand::kInstall || command == TCommand::kUninstall;
  if (!installing && !result.root.empty()) {
    throw TCommandLineError("--root is only for install and uninstall");
  }
  if (!installing && result.silent)
    throw TCommandLineError("SILENT is only for install and uninstall");
  if (command != TCommand::kStatus && result.json) {
    throw TCommandLineError("--json is only for status");
  }
  // The optional fields test whether the option was given, not its value, so "status --ticks 0" is
  // refused even though ticks is 0.
  if (command != TCommand::kRunService &&
      (result.ticks || result.delayStartSeconds || result.tickIntervalMs ||
       result.vendorTimeoutMs || result.foreground)) {
    throw TCommandLineError(
        "--ticks, --delay-start, --tick-interval, --vendor-timeout and --foreground are only for "
        "running the service");
  }
  return result;
}

std::string UsageText() {
  return R"(Usage: VX_Msg_Service [options] [command] [NAME=VALUE ...]

Sends the practices' queued patient messages and follows their delivery.

Commands:
  (none)             Run the service until it is stopped: SIGTERM or SIGINT
                     stop it, SIGUSR1 pauses and SIGUSR2 continues it, SIGHUP
                     checks the configuration again and reopens the log with
                     the logging keys read again. Under
                     systemd (Type=notify) it reports READY once the delayed
                     start is armed; the clients are started 60 s later.
  install            Write the systemd unit VXMsgService.service (with
                     INSTANCE_ID=NAME: VXMessageService_NAME.service) to
                     /etc/systemd/system, running this program with the same
                     --config, INSTANCE_ID= and ID= arguments, and reload
                     systemd. Then: systemctl enable --now VXMsgService.
  uninstall          Remove that unit and reload systemd (stop it first).
  status             Show each practice of the zone: messages by kind and
                     stage, the oldest queued message, failures of the last
                     24 hours, the coming week's appointments by confirmation
                     status, credits recorded, the service's VXSERVICE row and
                     the tick counter. Reads only, in short read-only
                     transactions; never writes the log. A practice that
                     cannot be read is shown with its error. Exits 1 only
                     when nothing could be read.
  check              Check the configuration file: every section and key
                     against those the program knows (an unknown one is
                     shown with the nearest known name), the kind of each
                     value, the form of stored passwords; each problem as
                     FILE:LINE: error: TEXT, then a summary line. Exits 0
                     when there is no error, 1 otherwise. The service runs
                     the same checks when it starts and refuses to start
                     on an error.
  encrypt-password   Read one password line from standard input and print its
                     stored forms, one a line:
                       current: <Base64>          vxsetup.ini and CREDENTIALS
                       cloud: <hexadecimal>       older form (PwdMaster, cloud
                                                  client credentials)
                       on-premise: <text>         older form (PwdMed, PwdImg)
                     A form that cannot hold the password says so instead.

Options:
  --config PATH      Read the site configuration from PATH instead of
                     vxsetup.ini in the executable's folder. The file must
                     exist.
  --ticks N          Start at once (no delay), run N ticks back to back
                     without waiting, then stop. Exits 0 when the start
                     completed, 1 when the client list could not be built
                     (for example the master database cannot be reached).
  --delay-start S    Wait S seconds before starting instead of 60.
  --tick-interval MS Milliseconds between ticks instead of 10000.
  --vendor-timeout MS
                     Give up on a request to the vendor or the portal after
                     MS milliseconds instead of 180000 (a longer FTP_APP of
                     the vendor account still applies).
  --foreground       Show the log on standard error as well, whatever log
                     writer the configuration selects (none included).
  --root DIR         install / uninstall: work below DIR instead of / and do
                     not reload systemd (packaging, tests).
  --json             status: print one JSON object instead of the table.
  --help, -h         Show this text and exit.
  --version          Show the version and exit.

Arguments:
  INSTANCE_ID=NAME   Run as the service instance NAME
                     (VXMessageService_NAME).
  ID=NUMBER          Site identifier: the program-data folder gets NUMBER/.
  SILENT             install / uninstall: print nothing on success.

Exit codes: 0 success (a service stopped by a signal included), 1 failure
(an error in the configuration; the client list could not be built; install
or uninstall failed; status could read nothing; check found an error), 2
wrong usage or a --config that is missing or a folder.
)";
}

}  // namespace vx
