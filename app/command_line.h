#pragma once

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
};

struct TCommandLine {
  TCommand command = TCommand::kRunService;
  // --config PATH; empty when not given.
  std::string configPath;
  // NAME=VALUE arguments, as given; the program reads them later through zel::CommandLineValue.
  std::vector<std::string> values;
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
