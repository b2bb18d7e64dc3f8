#pragma once

// A database server of one fault-injection test (tests/support/private_servers.h) that the test
// may kill with SIGKILL in the middle of the program's work and start again, or freeze with
// SIGSTOP: the MariaDB server or the Firebird server, with the settings a practice or master on it
// needs.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/private_servers.h"
#include "tests/support/test_databases.h"

namespace vxtest::faults {

class TKillableServer {
 public:
  // Starts a server of `engine` in `folder`. Raises when it cannot start.
  TKillableServer(Engine engine, const std::filesystem::path& folder)
      : engine_(engine), folder_(folder) {
    if (engine == Engine::MariaDB) {
      mariadb_ = std::make_unique<PrivateMariaDb>(folder / "mariadb");
    } else {
      firebird_ = std::make_unique<PrivateFirebird>(folder / "firebird");
    }
  }

  // Why a killable server of `engine` cannot be had on this machine ("" when it can).
  static std::string Unavailable(Engine engine) { return PrivateServerUnavailable(engine); }

  // Host, port and credentials of the server.
  ServerSettings Settings() const {
    return mariadb_ ? mariadb_->Settings() : firebird_->Settings();
  }

  // Stops the server with SIGSTOP until the object returned is destroyed or thawed (at the latest
  // after `thawAfter`): its sessions stay open and nothing answers.
  std::unique_ptr<FrozenProcess> Freeze(std::chrono::seconds thawAfter) const {
    return std::make_unique<FrozenProcess>(mariadb_ ? mariadb_->Pid() : firebird_->Pid(),
                                           thawAfter);
  }

  // Kills the server process with SIGKILL and waits until it is gone.
  void Kill() {
    const std::filesystem::path pidFile =
        mariadb_ ? folder_ / "mariadb" / "mysqld.pid" : folder_ / "firebird" / "firebird.pid";
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    if (pid <= 0) throw std::runtime_error("no server process id in " + pidFile.string());
    ::kill(pid, SIGKILL);
    // The MariaDB server is this process's child; the Firebird server was started by a script.
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
      while (::kill(pid, 0) == 0 && !IsZombie(pid)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::filesystem::remove(pidFile);
  }

  // Starts the server again and waits until it answers.
  void Start() {
    if (mariadb_) {
      mariadb_->Start();
    } else {
      firebird_->Start();
    }
  }

 private:
  static bool IsZombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 3 && stat >> field; ++i) {
    }
    return field == "Z";
  }

  Engine engine_;
  std::filesystem::path folder_;
  std::unique_ptr<PrivateMariaDb> mariadb_;
  std::unique_ptr<PrivateFirebird> firebird_;
};

}  // namespace vxtest::faults
