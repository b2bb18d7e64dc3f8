#include "app/command_line.h"

#include <functional>
#include <string_view>

#include "zelkit/core/text.h"

namespace vx {
namespace {

// One option: its spellings, whether it takes a value (given as the next argument or after "="),
// and what it sets.
struct TOptionSpec {
  std::vector<std::string_view> names;
  bool takesValue;
  std::function<void(TCommandLine&, const std::string&)> apply;
};

// One command word.
struct TCommandSpec {
  std::string_view name;
  TCommand command;
};

// NAME=VALUE arguments the program reads (names compare without regard to letter case).
constexpr std::string_view kValueNames[] = {"INSTANCE_ID", "ID"};

const std::vector<TOptionSpec>& Options() {
  static const std::vector<TOptionSpec> options = {
      {{"--help", "-h"},
       false,
       [](TCommandLine& cl, const std::string&) { cl.command = TCommand::kHelp; }},
      {{"--version"},
       false,
       [](TCommandLine& cl, const std::string&) {
         if (cl.command != TCommand::kHelp) cl.command = TCommand::kVersion;
       }},
      {{"--config"},
       true,
       [](TCommandLine& cl, const std::string& v) {
         if (v.empty()) throw TCommandLineError("--config needs a file path");
         cl.configPath = v;
       }},
  };
  return options;
}

constexpr TCommandSpec kCommands[] = {
    {"encrypt-password", TCommand::kEncryptPassword},
};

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
  TCommand command = TCommand::kRunService;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.rfind("-", 0) == 0) {
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      const TOptionSpec* spec = nullptr;
      for (const auto& option : Options()) {
        for (const auto spelling : option.names) {
          if (name == spelling) spec = &option;
        }
      }
      if (spec == nullptr) throw TCommandLineError("unknown option " + name);
      std::string value;
      if (spec->takesValue) {
        if (eq != std::string::npos) {
          value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          throw TCommandLineError(name + " needs a value");
        }
      } else if (eq != std::string::npos) {
        throw TCommandLineError(name + " takes no value");
      }
      spec->apply(result, value);
      if (result.command != TCommand::kRunService) informational = true;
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
    if (found == nullptr) throw TCommandLineError("unknown command or argument " + arg);
    if (commandSeen) throw TCommandLineError("more than one command given (" + arg + ")");
    commandSeen = true;
    command = found->command;
  }
  if (!informational) result.command = command;
  return result;
}

std::string UsageText() {
  return R"(Usage: VX_Msg_Service [options] [command] [NAME=VALUE ...]

Sends the practices' queued patient messages and follows their delivery.

Commands:
  encrypt-password   Read one password line from standard input and print its
                     stored forms, one a line:
                       current: <Base64>          vxsetup.ini and CREDENTIALS
                       cloud: <hexadecimal>       older form (PwdMaster, cloud
                                                  client credentials)
                       on-premise: <text>         older form (PwdMed, PwdImg)
                     A form that cannot hold the password says so instead.
  (none)             Run the service.

Options:
  --config PATH      Read the site configuration from PATH instead of
                     vxsetup.ini in the executable's folder. The file must
                     exist.
  --help, -h         Show this text and exit.
  --version          Show the version and exit.

Arguments:
  INSTANCE_ID=NAME   Run as the service instance NAME
                     (VXMessageService_NAME).
  ID=NUMBER          Site identifier: the program-data folder gets NUMBER/.

Exit codes: 0 success, 1 failure, 2 wrong usage or a missing --config file.
)";
}

}  // namespace vx
