#pragma once

// What the zone benchmarks share: a hosting zone of practices registered in an embedded master,
// and the service over it driven tick by tick. Included by one translation unit per bench program.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "msgservice/cycle/msg_service.h"
#include "msgservice/engine/exchanger_engine.h"
#include "tools/tenant/registration.h"
#include "zelkit/core/config_path.h"
#include "zelkit/core/text.h"
#include "zelkit/data/aes_cryptographic.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_connections.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/service/event_loop.h"

namespace benchsupport {

namespace fs = std::filesystem;
namespace drv = zel::driver;

inline fs::path SourceDir() {
  if (const char* dir = std::getenv("VX_SOURCE_DIR"); dir && *dir) return dir;
  return fs::path(__FILE__).parent_path().parent_path();
}

inline void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline void Exec(drv::IConnection& c, const std::string& sql) {
  c.Prepare(sql)->Execute(nullptr, {});
}

inline std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

inline std::string Option(int argc, char** argv, const std::string& name,
                          const std::string& fallback) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
  }
  return fallback;
}

// A hosting zone for the benchmarks: an embedded Firebird master in a temporary folder and the
// practices registered in it (embedded Firebird files or MariaDB users of one schema). Removes
// what it made when it ends.
class Site {
 public:
  Site() : folder_(fs::temp_directory_path() / ("vx-zone-bench-" + std::to_string(getpid()))) {
    fs::create_directories(folder_);
    master_.SetProviderName("InterBase");
    master_.SetDatabase((folder_ / "master.fdb").string());
    master_.SetUsername("SYSDBA");
    Run("bash '" + (SourceDir() / "scripts" / "create-db.sh").string() + "' firebird master '" +
        master_.Database() + "' --force >/dev/null");
  }
  ~Site() {
    master_.Disconnect();
    for (const auto& user : mariaUsers_) {
      try {
        Exec(*mariaAdmin_, "DROP USER '" + user + "'@'127.0.0.1'");
      } catch (const std::exception&) {
      }
    }
    if (mariaAdmin_) {
      try {
        Exec(*mariaAdmin_, "DROP DATABASE IF EXISTS " + mariaDb_);
        Exec(*mariaAdmin_, "SET GLOBAL max_connections = " + std::to_string(mariaMaxBefore_));
        Exec(*mariaAdmin_,
             "SET GLOBAL max_prepared_stmt_count = " + std::to_string(mariaPreparedBefore_));
      } catch (const std::exception&) {
      }
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Registers `count` practices in `zone` (databases made on first use) and returns the path of
  // a configuration file naming the master and the zone, with `ownKeys` in the service's section.
  std::string Zone(const std::string& engine, int zone, int count,
                   const std::string& ownKeys = {}) {
    for (int i = 0; i < count; ++i) {
      vxtenant::Practice p;
      p.name = "Practice " + std::to_string(zone) + "-" + std::to_string(i);
      p.corvaneID = zone * 10000 + i;
      p.zone = zone;
      p.product = zel::UpperCase(zel::ExeFileName());
      // Four kinds, all in one database.
      for (const char* kind : {"MEDICAL", "IMAGE", "DOCUMENT", "LOG"}) {
        vxtenant::Database d;
        d.kind = kind;
        if (engine == "firebird") {
          d.path = folder_.string() + "/";
          d.name = FirebirdPractice(i);
        } else {
          d.serverType = 2;
          d.server = std::getenv("VX_TEST_MYSQL_HOST");
          d.port = std::atoi(std::getenv("VX_TEST_MYSQL_PORT"));
          d.name = MariaPractice();
        }
        p.databases.push_back(d);
      }
      p.credentials.user = engine == "firebird" ? "SYSDBA" : MariaUser(i);
      p.credentials.password = engine == "firebird" ? "embedded" : "pw-" + std::to_string(i);
      vxtenant::RegisterPractice(master_, p);
    }
    const std::string config = (folder_ / ("vxsetup-" + std::to_string(zone) + ".ini")).string();
    std::ofstream(config) << "[IB]\nMasterProvider=InterBase\nNetPathMaster=" << folder_.string()
                          << "/\nMasterDBName=master.fdb\nUsrMaster=SYSDBA\nPwdMaster="
                          << zel::AESEncryptHex("embedded") << "\nZone=" << zone << "\n["
                          << zel::kOwnKeysSection << "]\n"
                          << ownKeys;
    master_.Disconnect();
    return config;
  }

  // The sessions an idle visit holds of a practice's four database kinds: the medical one (the
  // others open only for a step that uses them).
  static constexpr int kSessionsPerVisit = 1;

  // A bare session's settings for practice `i`'s embedded database.
  drv::ConnectParams FirebirdPracticeParams(int i, int pageBuffers) {
    drv::ConnectParams p;
    p.provider = std::string(drv::kProviderInterBase);
    p.database = (folder_ / FirebirdPractice(i)).string();
    p.user = "SYSDBA";
    p.pageBuffers = pageBuffers;
    return p;
  }

 private:
  std::string FirebirdPractice(int i) {
    const fs::path templateFile = folder_ / "practice-template.fdb";
    if (!fs::exists(templateFile)) {
      Run("bash '" + (SourceDir() / "scripts" / "create-db.sh").string() + "' firebird practice '" +
          templateFile.string() + "' --force >/dev/null");
    }
    const std::string name = "practice-" + std::to_string(i) + ".fdb";
    if (!fs::exists(folder_ / name)) fs::copy_file(templateFile, folder_ / name);
    return name;
  }
  drv::IConnection& MariaAdmin() {
    if (!mariaAdmin_) {
      drv::ConnectParams p;
      p.provider = "MySQL";
      p.server = std::getenv("VX_TEST_MYSQL_HOST");
      p.port = std::atoi(std::getenv("VX_TEST_MYSQL_PORT"));
      p.user = std::getenv("VX_TEST_MYSQL_USER");
      p.password = std::getenv("VX_TEST_MYSQL_PASSWORD");
      mariaAdmin_ = drv::OpenConnection(p);
      auto st = mariaAdmin_->Prepare("SELECT @@GLOBAL.max_connections");
      st->Execute(nullptr, {});
      st->Fetch();
      mariaMaxBefore_ = st->Get(0).AsInt64();
      // Up to four sessions per practice may stay open, and the floor opens as many again:
      // 1,000 practices need at most 8,000 of them.
      Exec(*mariaAdmin_, "SET GLOBAL max_connections = 9000");
      // Each practice's medical session keeps about ten statements prepared, and the floor's
      // sessions as many again: 1,000 practices pass the server's default of 16,382.
      auto prepared = mariaAdmin_->Prepare("SELECT @@GLOBAL.max_prepared_stmt_count");
      prepared->Execute(nullptr, {});
      prepared->Fetch();
      mariaPreparedBefore_ = prepared->Get(0).AsInt64();
      prepared.reset();
      Exec(*mariaAdmin_, "SET GLOBAL max_prepared_stmt_count = 100000");
    }
    return *mariaAdmin_;
  }
  std::string MariaPractice() {
    if (mariaDb_.empty()) {
      mariaDb_ = "vx_zone_bench_" + std::to_string(getpid());
      const std::string command =
          "bash '" + (SourceDir() / "scripts" / "create-db.sh").string() + "' mariadb practice " +
          mariaDb_ + " --force --host " + std::getenv("VX_TEST_MYSQL_HOST") + " --port " +
          std::getenv("VX_TEST_MYSQL_PORT") + " --user " + std::getenv("VX_TEST_MYSQL_USER") +
          " --password " + std::getenv("VX_TEST_MYSQL_PASSWORD") + " >/dev/null";
      Run(command);
      MariaAdmin();
    }
    return mariaDb_;
  }
  std::string MariaUser(int i) {
    const std::string user = "vxtick" + std::to_string(getpid()) + "_" + std::to_string(i);
    if (std::find(mariaUsers_.begin(), mariaUsers_.end(), user) == mariaUsers_.end()) {
      Exec(MariaAdmin(),
           "CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'pw-" + std::to_string(i) + "'");
      Exec(MariaAdmin(), "GRANT ALL ON " + mariaDb_ + ".* TO '" + user + "'@'127.0.0.1'");
      mariaUsers_.push_back(user);
    }
    return user;
  }

  fs::path folder_;
  zel::TZel_Connection master_;
  std::unique_ptr<drv::IConnection> mariaAdmin_;
  int64_t mariaMaxBefore_ = 200;
  int64_t mariaPreparedBefore_ = 16382;
  std::string mariaDb_;
  std::vector<std::string> mariaUsers_;
};

// The service over one zone, started as the program starts it (no delay) and driven tick by tick
// on its event loop; stopped when it ends.
class Service {
 public:
  explicit Service(const std::string& config) {
    // As with --config: the service host then keeps this file instead of its own folder's.
    zel::SetConfigFilePath(config);
    zel::SetConfigFileFromCommandLine(true);
    loop_.Start();
    service_ = std::make_unique<vx::TVXMsgService>(loop_, vx::ExchangerMessagingEngine());
    service_->SetTicksDrivenExternally(true);
    service_->SetDelayStartOverride(0);
    std::async(std::launch::async, [&] {
      bool started = true;
      service_->ServiceStart(started);
    }).get();
    if (!service_->ServiceStarted()) throw std::runtime_error("the service did not start");
  }
  ~Service() {
    std::async(std::launch::async, [&] {
      bool stopped = false;
      service_->ServiceStop(stopped);
    }).get();
    service_.reset();
    loop_.Stop();
  }
  void Tick() {
    loop_.Invoke([this] { service_->ProcessForClients(); });
  }
  zel::TZelConnectionList& List() { return *service_->connectionList; }

 private:
  zel::TEventLoop loop_;
  std::unique_ptr<vx::TVXMsgService> service_;
};

}  // namespace benchsupport
