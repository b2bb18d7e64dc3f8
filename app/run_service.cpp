#include "app/run_service.h"

#include <pwd.h>

#include <filesystem>
#include <memory>
#include <ostream>

#include "msgservice/config/config_check.h"
#include "msgservice/cycle/messaging_engine.h"
#include "msgservice/cycle/msg_service.h"
#include "msgservice/engine/exchanger_engine.h"
#include "msgservice/engine/vendor_transport.h"
#include "msgservice/metrics/metrics_endpoint.h"
#include "msgservice/metrics/metrics_settings.h"
#include "msgservice/metrics/prometheus_metrics.h"
#include "zelkit/core/process.h"
#include "zelkit/core/state_folder.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/logging/standard_error.h"
#include "zelkit/logging/zel_log_file.h"
#include "zelkit/service/service_application.h"
#include "zelkit/service/systemd_unit.h"
#include "zelkit/service/zel_service.h"

namespace vx {
namespace fs = std::filesystem;

namespace {

// Logs the problems of the configuration, and says them on standard error, where systemd's
// journal keeps them whatever log writer the configuration chose (or failed to choose). Returns
// the check.
TConfigCheck LogConfigurationProblems() {
  const TConfigCheck check = CheckConfigurationFile(zel::ConfigFilePath());
  auto& log = zel::ZelLogFile();
  const bool logOnStandardError = zel::LogReachesStandardError();
  for (const TConfigProblem& problem : check.problems) {
    const bool error = problem.severity == TProblemSeverity::kError;
    const std::string text =
        std::string(error ? "Configuration error: " : "Configuration warning: ") + problem.Where();
    if (error) {
      log.WriteError(text);
    } else {
      log.WriteWarning(text);
    }
    if (!logOnStandardError) {
      zel::WriteStandardErrorLine(error ? zel::kLevelError : zel::kLevelWarn,
                                  "VX_Msg_Service: " + text);
    }
  }
  return check;
}

// Whether the service may start on its configuration: not when the check finds an error (said in
// the log and on standard error).
bool ConfigurationUsable() {
  const TConfigCheck check = LogConfigurationProblems();
  if (check.Errors() == 0) return true;
  const std::string refusal = "The configuration " + check.file + " has " +
                              std::to_string(check.Errors()) +
                              " error(s); the service does not start";
  zel::ZelLogFile().WriteError(refusal);
  if (!zel::LogReachesStandardError()) {
    zel::WriteStandardErrorLine(zel::kLevelError, "VX_Msg_Service: " + refusal);
  }
  return false;
}

// The service's metrics: kept and served at /metrics when MetricsListen is set (`endpoint` then
// listens), else NullMessagingMetrics(). A setting that cannot be served is logged at ERROR and
// gives null: the service does not start.
std::shared_ptr<IMessagingMetrics> StartMetrics(std::unique_ptr<TMetricsEndpoint>& endpoint) {
  const std::string config = zel::ConfigFilePath();
  const TMetricsSettings settings = ReadMetricsSettings(config);
  if (settings.Listen.empty()) return NullMessagingMetrics();
  zel::IZelLogFile& log = zel::ZelLogFile();
  auto metrics = std::make_shared<TPrometheusMetrics>();
  try {
    endpoint = std::make_unique<TMetricsEndpoint>(settings, metrics->Registry());
  } catch (const std::exception& e) {
    log.WriteError(std::string("The metrics cannot be served: ") + e.what() + " (section [" +
                   zel::kOwnKeysSection + "] of " + config + ")");
    return nullptr;
  }
  if (!endpoint->Loopback()) {
    log.WriteWarning("MetricsAllowRemote is set: the metrics are served to other hosts on " +
                     endpoint->Address());
  }
  log.WriteInfo("Metrics served at http://" + endpoint->Address() + "/metrics");
  return metrics;
}

// The state folder made ready for the service, or empty (said in the log and on standard error)
// when it cannot be.
std::string PreparedStateFolder() {
  try {
    return zel::PreparePrivateFolder(ConfiguredStateFolder(zel::ConfigFilePath()));
  } catch (const std::exception& e) {
    const std::string text = std::string("The service state cannot be kept: ") + e.what();
    zel::ZelLogFile().WriteError(text);
    if (!zel::LogReachesStandardError()) {
      zel::WriteStandardErrorLine(zel::kLevelError, "VX_Msg_Service: " + text);
    }
    return {};
  }
}

}  // namespace

int RunService(const TCommandLine& commandLine) {
  if (commandLine.foreground) zel::EchoLogToStandardError();
  if (!ConfigurationUsable()) return kExitFailure;
  // Before the delayed start: a folder that cannot hold the state ends the service at once.
  const std::string stateFolder = PreparedStateFolder();
  if (stateFolder.empty()) return kExitFailure;
  // Before the service's start, so that a scraper sees the service during its delayed start too.
  std::unique_ptr<TMetricsEndpoint> metricsEndpoint;
  const std::shared_ptr<IMessagingMetrics> metrics = StartMetrics(metricsEndpoint);
  if (!metrics) return kExitFailure;
  zel::TServiceApplication application;
  application.SetTitle("VX Message Service");
  // An operator's reload (SIGHUP): the configuration is checked again (its problems logged; the
  // service goes on) and the logs reopened with the logging keys read again.
  application.SetReloadHandler([] {
    LogConfigurationProblems();
    zel::ReopenLogs();
  });

  // The messaging engine: one TDataExchangerBLI per client of a tick.
  std::optional<long> vendorTimeoutMs;
  if (commandLine.vendorTimeoutMs) vendorTimeoutMs = *commandLine.vendorTimeoutMs;
  // The engine reports through the cycle's tally, so that each tick's line counts its orders and
  // reports.
  const auto tally = std::make_shared<TTickTally>(metrics);
  std::shared_ptr<IMessagingEngine> engine = ExchangerMessagingEngine(vendorTimeoutMs, tally);
  TVXMsgService msgService(application.Loop(), engine);
  msgService.SetMetrics(tally);
  msgService.SetStateFolder(stateFolder);
  // The toolkit's plain module, registered beside the message service as in every toolkit
  // service program; systemd runs only the message service.
  zel::TZelService zelService(application.Loop(), "ZelService");

  if (commandLine.delayStartSeconds)
    msgService.SetDelayStartOverride(commandLine.delayStartSeconds);
  if (commandLine.tickIntervalMs) msgService.SetTickInterval(*commandLine.tickIntervalMs);

  int exitCode = 0;
  if (commandLine.ticks) {
    const int ticks = *commandLine.ticks;
    msgService.SetDelayStartOverride(0);
    msgService.SetTicksDrivenExternally(true);
    exitCode = application.Run(msgService, [&]() -> int {
      if (!msgService.ServiceStarted()) return kExitFailure;
      for (int i = 0; i < ticks; ++i) {
        application.PumpControl(0);
        if (msgService.StopRequested() || msgService.Terminated()) break;
        application.Loop().Invoke([&] { msgService.ProcessForClients(); });
      }
      return msgService.SelfTerminated() ? kExitFailure : kExitOk;
    });
  } else {
    exitCode = application.Run(msgService);
  }
  // The modules' timers go with the modules: stop the loop before they are destroyed.
  application.Loop().Stop();
  return exitCode;
}

int RunInstall(const TCommandLine& commandLine, std::ostream& out, std::ostream& err) {
  const std::string instance = zel::CommandLineValue("INSTANCE_ID");
  const std::string name = MsgServiceName(instance);
  if (commandLine.command == TCommand::kUninstall) {
    const std::string problem = zel::UninstallSystemdUnit(name, commandLine.root);
    if (!problem.empty()) {
      err << "VX_Msg_Service: uninstall of " << name << " failed: " << problem << "\n";
      return kExitFailure;
    }
    if (!commandLine.silent) {
      out << "Service " << name << " uninstalled (" << zel::SystemdUnitPath(commandLine.root, name)
          << " removed).\n";
    }
    return kExitOk;
  }

  const std::string executable = zel::ExecutablePath();
  zel::TSystemdUnitSettings unit;
  unit.ServiceName = name;
  unit.Description = "VX Message Service (" + name + ")";
  unit.Command.push_back(executable);
  if (!commandLine.configPath.empty()) {
    unit.Command.push_back("--config");
    unit.Command.push_back(zel::ConfigFilePath());
  }
  for (const auto& value : commandLine.values) unit.Command.push_back(value);
  const fs::path programFolder = fs::path(executable).parent_path();
  unit.WorkingDirectory = programFolder.string();
  unit.StopTimeoutSeconds = kUnitStopTimeoutSeconds;
  unit.WatchdogSeconds = kUnitWatchdogSeconds;
  // Instances never share their state.
  unit.StateSubfolder = instance;
  // The service never writes its configuration (its state goes to the unit's state folder); it
  // logs by default to the program's logs/ folder.
  const fs::path configFolder = commandLine.configPath.empty()
                                    ? programFolder
                                    : fs::path(zel::ConfigFilePath()).parent_path();
  unit.WritableFolders = {"-" + (programFolder / "logs").string()};
  const auto inHome = [](const fs::path& path) {
    const std::string text = path.string();
    return text.rfind("/home/", 0) == 0 || text.rfind("/root/", 0) == 0 ||
           text.rfind("/run/user/", 0) == 0;
  };
  if (inHome(programFolder) || inHome(configFolder)) unit.ProtectHome = "read-only";
  // The account the Debian package creates; without it the service would run as root, holding
  // every practice's database password with every right on the machine: only when asked for.
  if (::getpwnam(zel::kServiceUser) != nullptr) {
    unit.User = zel::kServiceUser;
  } else if (!commandLine.runAsRoot) {
    err << "VX_Msg_Service: install of " << name << " refused: the account " << zel::kServiceUser
        << " does not exist, and the unit would run the service as root. Create the account "
           "(useradd --system --user-group --no-create-home --shell /usr/sbin/nologin "
        << zel::kServiceUser
        << ") and install again, or give --run-as-root to run the service as root.\n";
    return kExitFailure;
  }

  const std::string problem = zel::InstallSystemdUnit(unit, commandLine.root);
  if (!problem.empty()) {
    err << "VX_Msg_Service: install of " << name << " failed: " << problem << "\n";
    return kExitFailure;
  }
  if (!commandLine.silent) {
    out << "Service " << name << " installed: " << zel::SystemdUnitPath(commandLine.root, name)
        << "\n";
    if (unit.User.empty()) {
      out << "The account " << zel::kServiceUser
          << " does not exist: the service runs as root, as asked (create the account and "
             "install again to run it as that account).\n";
    }
    if (commandLine.root.empty()) out << "Start it with: systemctl enable --now " << name << "\n";
  }
  return kExitOk;
}

}  // namespace vx
