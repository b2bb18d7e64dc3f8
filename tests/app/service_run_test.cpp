// The VX_Msg_Service binary run as systemd runs it: --ticks against a real master, signals
// delivered to a real child process, the notifications sent to NOTIFY_SOCKET, and the unit
// written by install --root.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "msgservice/engine/vendor_transport.h"
#include "tests/app/service_binary.h"
#include "tests/service/service_fixture.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/service/systemd_unit.h"

extern char** environ;

namespace vx {
namespace {

namespace fs = std::filesystem;
using vxtest::Engine;
using vxtest::ShellQuote;
using vxtest::service::PracticeDatabase;

using vxtest::app::kProduct;
using vxtest::app::ReadFile;

// A site whose clients are registered for the service binary, with a configuration that sends
// the log to a text file at TRACE level.
class ServiceBinaryTest : public testing::Test, public vxtest::app::ServiceBinarySite {
 protected:
  void SetUp() override {
    if (std::string why = vxtest::Unavailable(Engine::Firebird); !why.empty()) GTEST_SKIP() << why;
  }
  void AddClients(int count) {
    practice_ = std::make_unique<PracticeDatabase>(Engine::Firebird, Dir().path(), "practice");
    for (int i = 0; i < count; ++i) {
      Site().AddClient("Client" + std::to_string(i), 1001 + i, *practice_, kProduct);
    }
  }

  std::unique_ptr<PracticeDatabase> practice_;
};

TEST_F(ServiceBinaryTest, TicksRunTheStartTheTicksAndTheStop) {
  AddClients(2);
  const int code = Wait(Spawn({"--ticks", "3"}));
  EXPECT_EQ(code, 0) << ReadFile(Dir().path() / "stderr");
  EXPECT_EQ(StoredTickCounter(), 2);
  EXPECT_EQ(practice_->Rows("SELECT SERVICE_STATUS FROM VXSERVICE WHERE SERVICE_NAME = "
                            "'VX_Msg_Service.exe'"),
            std::vector<std::string>({"RUNNING"}));
  EXPECT_EQ(CountMessage("Service started."), 1);
  EXPECT_EQ(CountMessage("Enter: ProcessForClients"), 3);
  EXPECT_EQ(CountMessage("Exit: ProcessForClients"), 3);
  EXPECT_EQ(CountMessage("Logs are closing"), 1);
  // Ticks 0, 1, 2 dispatch on tick 0 only, once per client.
  EXPECT_EQ(CountMessage("Exit: DispatchArchiveMessages"), 2);
}

// A single-practice site (no master password) on each engine: the program serves the practice
// named in vxsetup.ini; a practice database that does not exist is logged at every attempt and
// the service keeps running, as for any client that cannot be reached.
TEST_F(ServiceBinaryTest, ASinglePracticeSiteIsServedOnBothEngines) {
  for (const Engine engine : {Engine::Firebird, Engine::MariaDB}) {
    SCOPED_TRACE(vxtest::EngineName(engine));
    if (!vxtest::Unavailable(engine).empty()) continue;
    const fs::path folder = Dir().path() / vxtest::EngineName(engine);
    fs::create_directories(folder);
    fs::remove_all(Dir().path() / "logs");
    const std::string logger =
        "[VX_Msg_Service.exe]\nUseTextLogger=1\nDebugLevel=TRACE\n"
        "LogPathOverride=" +
        (Dir().path() / "logs").string() + "/\n";
    vxtest::service::SinglePracticeSite single(engine, folder, false, logger);
    ConfigOverride = single.ConfigPath();
    EXPECT_EQ(Wait(Spawn({"--ticks", "2"})), 0) << ReadFile(Dir().path() / "stderr");
    EXPECT_EQ(single.Medical().Rows("SELECT SERVICE_STATUS FROM VXSERVICE WHERE SERVICE_NAME = "
                                    "'VX_Msg_Service.exe'"),
              std::vector<std::string>({"RUNNING"}));
    EXPECT_EQ(StoredTickCounter(), 1);
    EXPECT_EQ(CountMessage("Connected"), 1);
    EXPECT_EQ(CountMessage("Service started."), 1);
    EXPECT_EQ(CountMessage("Exit: ProcessForClients"), 2);
    const auto clean = Messages();
    EXPECT_FALSE(std::any_of(clean.begin(), clean.end(), [](const std::string& m) {
      return m.rfind("ZelServiceStart.InitilizingConnection: ", 0) == 0;
    }));

    // The practice database is gone: each attempt says so, and the service still starts.
    fs::remove_all(Dir().path() / "logs");
    std::ofstream(ConfigOverride, std::ios::trunc)
        << (engine == Engine::Firebird
                ? "[IB]\nProvider=InterBase\nNetPathMed=" + folder.string() +
                      "/\nDBNameMedical=gone.fdb\nUsrMed=SYSDBA\n"
                : "[IB]\nProvider=MySQL\nServerName=" + vxtest::MariaDbServer()->host +
                      "\nPortNumber=" + std::to_string(vxtest::MariaDbServer()->port) +
                      "\nDBNameMedical=vx_gone_database\nUsrMed=" + vxtest::MariaDbServer()->user +
                      "\nPwdMed=" + zel::VXEncryptString(vxtest::MariaDbServer()->password, true) +
                      "\n")
        << logger;
    EXPECT_EQ(Wait(Spawn({"--ticks", "1"})), 0) << ReadFile(Dir().path() / "stderr");
    const auto messages = Messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.rfind("ZelServiceStart.InitilizingConnection: ", 0) == 0;
    }));
    EXPECT_EQ(CountMessage("Service started."), 1);
  }
  ConfigOverride.clear();
}

TEST_F(ServiceBinaryTest, AMasterThatCannotBeReachedFailsTheStart) {
  std::ofstream(Site().ConfigPath(), std::ios::trunc)
      << "[IB]\nZone=1\nMasterProvider=InterBase\nNetPathMaster=" << Dir().path().string()
      << "/nowhere/\nMasterDBName=master.fdb\nUsrMaster=SYSDBA\nPwdMaster="
      << zel::AESEncryptHex("embedded") << "\n"
      << "[VX_Msg_Service.exe]\nUseTextLogger=1\nLogPathOverride="
      << (Dir().path() / "logs").string() << "/\n";
  EXPECT_EQ(Wait(Spawn({"--ticks", "2"})), 1);
  const auto messages = Messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("ZelServiceStart.CreateConnectionList: ", 0) == 0;
  }));
  EXPECT_EQ(CountMessage("Enter: ProcessForClients"), 0);

  // No configuration at all (none beside the binary, none named): the start fails as well.
  fs::remove(Site().ConfigPath());
  EXPECT_EQ(vxtest::RunCommand(ShellQuote(VX_MSG_SERVICE_BINARY) + " --ticks 1").status, 1);
}

TEST_F(ServiceBinaryTest, SignalsPauseContinueAndStopARunningService) {
  AddClients(1);
  const pid_t pid = Spawn({"--delay-start", "0", "--tick-interval", "30"});
  WaitForMessage("Exit: ProcessForClients", 3);

  ::kill(pid, SIGUSR1);
  WaitForMessage("Exit: PauseProcessing");
  ::kill(pid, SIGUSR2);
  WaitForMessage("Exit:  RestartProcessing");
  const int ticksAtContinue = CountMessage("Exit: ProcessForClients");
  WaitForMessage("Exit: ProcessForClients", ticksAtContinue + 2);

  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);

  // Ticks never overlap, none runs while paused, and none starts after the stop.
  const auto messages = Messages();
  bool inTick = false, paused = false, stopping = false;
  for (const auto& m : messages) {
    if (m == "Enter: ProcessForClients") {
      EXPECT_FALSE(inTick) << "a tick began inside another";
      EXPECT_FALSE(paused) << "a tick ran while paused";
      EXPECT_FALSE(stopping) << "a tick ran after the stop";
      inTick = true;
    } else if (m == "Exit: ProcessForClients") {
      inTick = false;
    } else if (m == "Exit: PauseProcessing") {
      paused = true;
    } else if (m == "Enter: RestartProcessing") {
      paused = false;
    } else if (m == "Service stopping") {
      EXPECT_FALSE(inTick) << "the stop ran inside a tick";
      stopping = true;
    }
  }
  EXPECT_TRUE(stopping);
  EXPECT_EQ(CountMessage("Logs are closing"), 1);
  EXPECT_EQ(CountMessage("Service Execution is stopping."), 1);
}

TEST_F(ServiceBinaryTest, ASignalStormStopsTheServiceOnce) {
  AddClients(1);
  const pid_t pid = Spawn({"--delay-start", "0", "--tick-interval", "10"});
  WaitForMessage("Exit: ProcessForClients", 1);
  const int signals[] = {SIGUSR1, SIGUSR2, SIGTERM, SIGUSR1, SIGINT, SIGUSR2, SIGTERM};
  for (int round = 0; round < 30; ++round) {
    for (int signal : signals) ::kill(pid, signal);
  }
  EXPECT_EQ(Wait(pid), 0) << "the process survived the storm and stopped normally";
  EXPECT_EQ(CountMessage("Service stopping"), 1);
  EXPECT_EQ(CountMessage("Logs are closing"), 1);
}

TEST_F(ServiceBinaryTest, SystemdHearsReadyBeforeTheDelayedStartAndStoppingAtTheEnd) {
  AddClients(1);
  const std::string socketPath = (Dir().path() / "notify.sock").string();
  const int fd = vxtest::app::BoundNotifySocket(socketPath);
  ASSERT_GE(fd, 0);

  // A delay far longer than the test: READY must come while the start is still pending.
  const pid_t pid = Spawn({"--delay-start", "3600"}, {"NOTIFY_SOCKET=" + socketPath});
  std::string received;
  while (received.find("READY=1") == std::string::npos) {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) received.append(buffer, static_cast<size_t>(n)).append("\n");
  }
  EXPECT_NE(received.find("STATUS=Starting in 3600 seconds."), std::string::npos) << received;
  EXPECT_EQ(CountMessage("Service started."), 0);
  ::kill(pid, SIGTERM);
  while (received.find("STOPPING=1") == std::string::npos) {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) received.append(buffer, static_cast<size_t>(n)).append("\n");
  }
  EXPECT_EQ(Wait(pid), 0);
  ::close(fd);
}

// Under a unit with WatchdogSec=, systemd passes WATCHDOG_USEC: the program then says WATCHDOG=1
// on NOTIFY_SOCKET well within that time, during the delayed start (its event loop is free) and
// while it ticks; without WATCHDOG_USEC it says nothing of the kind.
TEST_F(ServiceBinaryTest, TheWatchdogIsToldWhileTheServiceMovesOn) {
  AddClients(1);
  const std::string socketPath = (Dir().path() / "watchdog.sock").string();
  const int fd = vxtest::app::BoundNotifySocket(socketPath);
  ASSERT_GE(fd, 0);
  const timeval wait{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // The notifications received within `seconds`, one per line.
  const auto receive = [fd](double seconds) {
    std::string received;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) received.append(buffer, static_cast<size_t>(n)).append("\n");
    }
    return received;
  };
  const auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("WATCHDOG=1"); at != std::string::npos;
         at = text.find("WATCHDOG=1", at + 1)) {
      ++n;
    }
    return n;
  };

  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {{"delayed start", {"--delay-start", "3600"}},
               {"ticking", {"--delay-start", "0", "--tick-interval", "20"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0.6 s: systemd would restart a service that said nothing for that long.
    const pid_t pid = Spawn(c.args, {"NOTIFY_SOCKET=" + socketPath, "WATCHDOG_USEC=600000"});
    receive(1.0);  // the start
    const std::string during = receive(2.0);
    EXPECT_GE(count(during), 4u) << during;
    ::kill(pid, SIGTERM);
    EXPECT_EQ(Wait(pid), 0);
    receive(0.2);
  }
  const pid_t unwatched = Spawn({"--delay-start", "3600"}, {"NOTIFY_SOCKET=" + socketPath});
  const std::string quiet = receive(1.5);
  EXPECT_NE(quiet.find("READY=1"), std::string::npos) << quiet;
  EXPECT_EQ(count(quiet), 0u) << quiet;
  ::kill(unwatched, SIGTERM);
  EXPECT_EQ(Wait(unwatched), 0);
  ::close(fd);
}

// ---- install / uninstall -----------------------------------------------------------------------

bool ServiceAccountExists() { return ::getpwnam(zel::kServiceUser) != nullptr; }

TEST(ServiceInstall, InstallWritesTheUnitAndUninstallRemovesIt) {
  vxtest::TempDir dir;
  const std::string config = dir.File("site config.ini");
  std::ofstream(config) << "[IB]\n";
  const std::string root = dir.File("root");
  // Without the service's account, install writes a unit that runs as root only when asked to.
  const std::string asRoot = ServiceAccountExists() ? "" : " --run-as-root";
  const auto run = [&](const std::string& args) {
    return vxtest::RunCommand(ShellQuote(VX_MSG_SERVICE_BINARY) + " " + args);
  };

  auto installed = run("install --root " + ShellQuote(root) + " --config " + ShellQuote(config) +
                       " INSTANCE_ID=east ID=7" + asRoot);
  ASSERT_EQ(installed.status, 0) << installed.output;
  const fs::path unit = fs::path(root) / "etc/systemd/system/VXMessageService_east.service";
  EXPECT_NE(installed.output.find(unit.string()), std::string::npos) << installed.output;
  const std::string text = ReadFile(unit);
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(text.find("RestartSec=30\n"), std::string::npos);
  EXPECT_NE(text.find("#Environment=TZ="), std::string::npos);
  std::smatch timeout;
  ASSERT_TRUE(std::regex_search(text, timeout, std::regex("TimeoutStopSec=(\\d+)")));
  EXPECT_EQ(std::stoi(timeout[1]), kUnitStopTimeoutSeconds);
  EXPECT_GE(std::stoi(timeout[1]), kVendorMaxTimeoutMs / 1000 + 30)
      << "the stop time-out must exceed the longest vendor post the configuration allows";
  EXPECT_NE(text.find("ExecStart=" + std::string(VX_MSG_SERVICE_BINARY) + " --config \"" + config +
                      "\" INSTANCE_ID=east ID=7\n"),
            std::string::npos)
      << text;

  // systemd's own check of the unit, where the tool can run here. It reports problems of the
  // unit as lines naming the file (some with exit code 0), and problems of the sandbox otherwise.
  if (vxtest::RunCommand("systemd-analyze --version").status == 0) {
    const auto verified = vxtest::RunCommand("systemd-analyze verify " + ShellQuote(unit.string()));
    if (verified.status != 0 &&
        verified.output.find(unit.filename().string()) == std::string::npos) {
      std::cout << "systemd-analyze verify cannot run here: " << verified.output << "\n";
    } else {
      EXPECT_EQ(verified.status, 0) << verified.output;
      EXPECT_EQ(verified.output.find(unit.filename().string()), std::string::npos)
          << verified.output;
    }
  }

  // The sandbox: systemd's own exposure score of the unit (0 safest, 10 unprotected).
  if (vxtest::RunCommand("systemd-analyze --version").status == 0) {
    const auto security = vxtest::RunCommand("systemd-analyze security --offline=true --no-pager " +
                                             ShellQuote(unit.string()));
    std::smatch score;
    if (std::regex_search(security.output, score,
                          std::regex("Overall exposure level for [^:]+: ([0-9.]+)"))) {
      std::cout << "systemd-analyze security: exposure " << score[1] << "\n";
      EXPECT_LT(std::stod(score[1]), 3.0) << security.output;
    } else {
      std::cout << "systemd-analyze security cannot run here: " << security.output << "\n";
    }
  }
  for (const char* setting :
       {"ProtectSystem=strict\n", "NoNewPrivileges=yes\n", "PrivateTmp=yes\n",
        "PrivateDevices=yes\n", "CapabilityBoundingSet=\n", "SystemCallFilter=@system-service\n",
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n", "LogsDirectory=vx-msg-service\n",
        "LimitCORE=0\n"}) {
    EXPECT_NE(text.find(setting), std::string::npos) << setting;
  }
  // The configuration's folder is read-only for the service (its state has a folder of its own).
  EXPECT_EQ(text.find(dir.path().string() + " "), std::string::npos) << text;
  // The instance's state folder is its own, named first so that $STATE_DIRECTORY is it.
  EXPECT_NE(text.find("StateDirectory=vx-msg-service/east vx-msg-service\n"), std::string::npos)
      << text;

  auto silent = run("install SILENT --root " + ShellQuote(root) + asRoot);
  EXPECT_EQ(silent.status, 0);
  EXPECT_EQ(silent.output, "");
  EXPECT_TRUE(fs::exists(fs::path(root) / "etc/systemd/system/VXMsgService.service"));

  auto removed = run("uninstall --root " + ShellQuote(root) + " INSTANCE_ID=east");
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_TRUE(fs::exists(fs::path(root) / "etc/systemd/system/VXMsgService.service"));
  EXPECT_EQ(run("uninstall SILENT --root " + ShellQuote(root)).status, 0);
  EXPECT_FALSE(fs::exists(fs::path(root) / "etc/systemd/system/VXMsgService.service"));
}

TEST(ServiceInstall, WithoutTheAccountARootUnitIsWrittenOnlyWhenAskedFor) {
  if (ServiceAccountExists()) GTEST_SKIP() << "the account " << zel::kServiceUser << " exists here";
  vxtest::TempDir dir;
  const std::string root = dir.File("root");
  const fs::path unit = fs::path(root) / "etc/systemd/system/VXMsgService.service";
  const auto install = [&](const std::string& extra) {
    return vxtest::RunCommand(ShellQuote(VX_MSG_SERVICE_BINARY) + " install --root " +
                              ShellQuote(root) + extra);
  };

  const auto refused = install("");
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("refused"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("--run-as-root"), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(unit)) << "a unit running as root was written";

  const auto asked = install(" --run-as-root");
  EXPECT_EQ(asked.status, 0) << asked.output;
  EXPECT_NE(asked.output.find("runs as root"), std::string::npos) << asked.output;
  ASSERT_TRUE(fs::exists(unit));
  EXPECT_EQ(ReadFile(unit).find("\nUser="), std::string::npos);
}

TEST(ServiceInstall, ThePackagedUnitIsTheOneInstallWrites) {
  zel::TSystemdUnitSettings settings;
  settings.ServiceName = "VXMsgService";
  settings.Description = "VX Message Service (VXMsgService)";
  settings.Command = {"/opt/vx-msg-service/VX_Msg_Service", "--config",
                      "/etc/vx-msg-service/vxsetup.ini"};
  settings.WorkingDirectory = "/opt/vx-msg-service";
  settings.StopTimeoutSeconds = kUnitStopTimeoutSeconds;
  settings.WatchdogSeconds = kUnitWatchdogSeconds;
  settings.User = zel::kServiceUser;
  EXPECT_EQ(ReadFile(vxtest::SourceDir() / "packaging/systemd/VXMsgService.service"),
            zel::SystemdUnitText(settings));
}

// The template unit runs one instance per configuration: the packaged unit with the instance's
// name in its description, configuration, INSTANCE_ID and state folder, and nothing else changed.
TEST(ServiceInstall, TheTemplateUnitIsThePackagedUnitPerInstance) {
  std::string expected = ReadFile(vxtest::SourceDir() / "packaging/systemd/VXMsgService.service");
  const std::vector<std::pair<std::string, std::string>> perInstance = {
      {"(VXMsgService)", "(VXMessageService_%i)"},
      {"--config /etc/vx-msg-service/vxsetup.ini\n",
       "--config /etc/vx-msg-service/%i/vxsetup.ini INSTANCE_ID=%i\n"},
      {"\nStateDirectory=vx-msg-service\n", "\nStateDirectory=vx-msg-service/%i vx-msg-service\n"},
  };
  for (const auto& [from, to] : perInstance) {
    const size_t at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  }
  std::string actual = ReadFile(vxtest::SourceDir() / "packaging/systemd/VX_Msg_Service@.service");
  // The comment at the head says how to use it.
  const auto body = [](const std::string& text) { return text.substr(text.find("[Unit]")); };
  EXPECT_EQ(body(actual), body(expected));
  EXPECT_NE(actual.find("systemctl enable --now VX_Msg_Service@"), std::string::npos);
}

TEST(ServiceCommandLine, NewOptionsAreCheckedAndDescribed) {
  const auto run = [&](const std::string& args) {
    return vxtest::RunCommand(ShellQuote(VX_MSG_SERVICE_BINARY) + " " + args);
  };
  const auto help = run("--help");
  for (const char* word :
       {"install", "uninstall", "--ticks", "--delay-start", "--tick-interval", "--foreground",
        "--root", "SILENT", "SIGUSR1", "status", "--json", "--run-as-root"}) {
    EXPECT_NE(help.output.find(word), std::string::npos) << word;
  }
  for (const char* bad :
       {"--ticks abc", "--ticks -1", "--delay-start", "--tick-interval 0", "--root /tmp",
        "install --ticks 2", "SILENT", "install uninstall", "status --ticks 1", "install --json",
        "status --run-as-root", "uninstall --run-as-root"}) {
    EXPECT_EQ(run(bad).status, 2) << bad;
  }
}

}  // namespace
}  // namespace vx
