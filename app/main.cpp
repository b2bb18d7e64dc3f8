/*
 * Entry point: parses the arguments, answers --help and --version at once, sets the configuration
 * file path, then hands over to the chosen command. A usage error exits with kExitUsage before
 * anything else runs. The check, status and service runs are each followed by
 * zel::driver::ShutdownFirebird(); encrypt-password and install return straight away.
 */
#include <filesystem>
#include <iostream>

#include "app/check_command.h"
#include "app/command_line.h"
#include "app/encrypt_password.h"
#include "app/run_service.h"
#include "app/status_command.h"
#include "zelkit/core/process.h"
#include "zelkit/core/version.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/driver/firebird_driver.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/service/service_application.h"

int main(int argc, char** argv) {
  // Before any thread exists: the control signals are received on the main thread only.
  zel::TServiceApplication::Initialize();
  zel::SetProcessArguments(argc, argv);
  // argv[0] is the program name and is skipped; with argc 0 the range is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vx::TCommandLine commandLine;
  try {
    commandLine = vx::ParseCommandLine(args);
  } catch (const vx::TCommandLineError& e) {
    std::cerr << "VX_Msg_Service: " << e.what() << "\nRun 'VX_Msg_Service --help' for usage.\n";
    return vx::kExitUsage;
  }

  // Handled before the configuration path is looked at, so help and version work even when the
  // --config file is missing.
  switch (commandLine.command) {
    case vx::TCommand::kHelp:
      std::cout << vx::UsageText();
      return vx::kExitOk;
    case vx::TCommand::kVersion:
      std::cout << "VX_Msg_Service " << zel::kProductVersion << "\n";
      return vx::kExitOk;
    default:
      break;
  }

  if (!commandLine.configPath.empty()) {
    std::error_code ec;
    // A path that cannot even be looked at is let through: reading it says why.
    const auto type = std::filesystem::status(commandLine.configPath, ec).type();
    if (type == std::filesystem::file_type::directory) {
      std::cerr << "VX_Msg_Service: --config " << commandLine.configPath
                << " is a folder, not a configuration file\n";
      return vx::kExitUsage;
    }
    if (type == std::filesystem::file_type::not_found) {
      std::cerr << "VX_Msg_Service: configuration file not found: " << commandLine.configPath
                << "\n";
      return vx::kExitUsage;
    }
    // Stored as an absolute path resolved against the current working folder at start-up, so later
    // readers of ConfigFilePath do not depend on it.
    zel::SetConfigFilePath(std::filesystem::absolute(commandLine.configPath, ec).string());
    zel::SetConfigFileFromCommandLine(true);
  } else if (commandLine.command == vx::TCommand::kRunService ||
             commandLine.command == vx::TCommand::kCheck) {
    // The service's own configuration: vxsetup.ini beside the executable.
    zel::SetConfigFilePath(
        (std::filesystem::path(zel::ModuleFolder()) / "vxsetup.ini").lexically_normal().string());
  }

  switch (commandLine.command) {
    case vx::TCommand::kEncryptPassword:
      return vx::RunEncryptPassword(std::cin, std::cout, std::cerr);
    case vx::TCommand::kInstall:
    case vx::TCommand::kUninstall:
      return vx::RunInstall(commandLine, std::cout, std::cerr);
    case vx::TCommand::kCheck: {
      const int result = vx::RunCheck(commandLine, std::cout);
      zel::driver::ShutdownFirebird();
      return result;
    }
    case vx::TCommand::kStatus: {
      const int result = vx::RunStatus(commandLine, std::cout, std::cerr);
      zel::driver::ShutdownFirebird();
      return result;
    }
    case vx::TCommand::kRunService:
    // Any other value falls through to the service run, but kHelp and kVersion have already
    // returned above.
    default: {
      const int result = vx::RunService(commandLine);
      zel::driver::ShutdownFirebird();
      return result;
    }
  }
}
