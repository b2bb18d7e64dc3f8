#pragma once

// Test helpers for the tenant list: a real master database built from db/*.sql on one engine, a
// site configuration file naming it, practices registered with vx-register-practice, client
// databases (embedded Firebird files, databases on the Firebird and MariaDB test servers) and
// database users with passwords.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/schema_database.h"
#include "tests/support/shell_command.h"
#include "tests/support/test_databases.h"
#include "zelkit/core/text.h"
#include "zelkit/data/aes_cryptographic.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_util.h"

namespace vxtest::tenants {

namespace fs = std::filesystem;
namespace drv = zel::driver;

using Args = std::vector<std::string>;

inline std::string RegisterTool() {
#ifdef VX_REGISTER_PRACTICE_BINARY
  return VX_REGISTER_PRACTICE_BINARY;
#else
  return (fs::path(zel::ModuleFolder()).parent_path().parent_path() / "bin" /
          "vx-register-practice")
      .string();
#endif
}

// The product name under which the test binary reads its clients (ExeFileName, upper case).
inline std::string ThisProduct() { return zel::UpperCase(zel::ExeFileName()); }

// A unique name part for users and databases of this process.
inline std::string Unique(const std::string& stem) {
  static int counter = 0;
  return stem + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// The tool's options that place a database where `db` is: an embedded Firebird file, a file of
// the Firebird test server, or a database of the MariaDB test server.
inline Args Location(const TestDatabase& db) {
  const drv::ConnectParams& p = db.params();
  if (db.engine() == Engine::MariaDB) {
    return {"--server-type",        "2",         "--server", p.server, "--port",
            std::to_string(p.port), "--db-name", p.database};
  }
  const fs::path file(p.database);
  Args args = {"--server-type", "1",
               "--path",        file.parent_path().string() + "/",
               "--db-name",     file.filename().string()};
  if (!p.server.empty()) {
    args.push_back("--server");
    args.push_back(p.server + "/" + std::to_string(p.port));
  }
  return args;
}

inline Args Join(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A database user with a password on the server of `db` (the Firebird test server or the MariaDB
// test server), allowed into `db`; dropped at the end.
class DatabaseUser {
 public:
  DatabaseUser(TestDatabase& db, const std::string& password)
      : db_(db), name_(zel::UpperCase(Unique("VXT_U"))), password_(password) {
    if (db.engine() == Engine::MariaDB) {
      db.Exec("CREATE USER '" + name_ + "'@'127.0.0.1' IDENTIFIED BY '" + password + "'");
      db.Exec("GRANT ALL ON `" + db.params().database + "`.* TO '" + name_ + "'@'127.0.0.1'");
    } else {
      db.Exec("CREATE USER " + name_ + " PASSWORD '" + password + "'");
    }
  }
  ~DatabaseUser() {
    try {
      if (db_.engine() == Engine::MariaDB) {
        db_.Exec("DROP USER '" + name_ + "'@'127.0.0.1'");
      } else {
        db_.Exec("DROP USER " + name_);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "dropping user " << name_ << ": " << e.what();
    }
  }
  DatabaseUser(const DatabaseUser&) = delete;
  DatabaseUser& operator=(const DatabaseUser&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Password() const { return password_; }

 private:
  TestDatabase& db_;
  std::string name_;
  std::string password_;
};

// A master database on one engine, with a site configuration file beside it.
class MasterSite {
 public:
  // `options` change the master's schema (SchemaOptions::password2021 = false: an older master).
  // `server`: a server of the test's own that serves the master (see SchemaDatabase); empty:
  // the MariaDB test server, or embedded Firebird.
  MasterSite(Engine engine, const fs::path& folder, const SchemaOptions& options = {},
             std::optional<ServerSettings> server = std::nullopt)
      : folder_(Created(folder)), db_(engine, folder, "master", Schema::Master, options, server) {
    if (engine == Engine::MariaDB) server_ = db_.Server();
    if (engine == Engine::Firebird) firebirdServer_ = server;
  }

  Engine engine() const { return db_.IsFirebird() ? Engine::Firebird : Engine::MariaDB; }
  const std::string& Provider() const {
    static const std::string interbase = "InterBase", mysql = "MySQL";
    return db_.IsFirebird() ? interbase : mysql;
  }
  std::unique_ptr<drv::IConnection> Connect() const { return db_.Connect(); }
  // Runs a statement on the master ("%s" around DATABASES are filled for its provider).
  void Exec(const std::string& sql) const {
    auto conn = Connect();
    ExecSql(*conn, zel::FormatForProvider(sql, Provider()));
  }

  // The tool's options naming this master.
  Args MasterArgs() const {
    if (firebirdServer_) {
      return {"--master-provider", "InterBase",
              "--master-database", FirebirdServerPrefix() + db_.Target(),
              "--master-user",     firebirdServer_->user,
              "--master-password", firebirdServer_->password};
    }
    if (!server_) return {"--master-provider", "InterBase", "--master-database", db_.Target()};
    return {"--master-provider", "MySQL",       "--master-database", db_.Target(),
            "--master-server",   server_->host, "--master-port",     std::to_string(server_->port),
            "--master-user",     server_->user, "--master-password", server_->password};
  }

  // Writes vxsetup.ini naming this master for zone `zone` and makes it the configuration file.
  // `extraIB` and `system` are added to the sections IB and SYSTEM.
  std::string WriteConfig(int zone = 1, const std::string& extraIB = {},
                          const std::string& system = {}) const {
    std::string ib = "[IB]\nZone=" + std::to_string(zone) + "\n";
    if (firebirdServer_) {
      const fs::path file(db_.Target());
      ib += "MasterProvider=InterBase\nNetPathMaster=" + FirebirdServerPrefix() +
            file.parent_path().string() + "/\nMasterDBName=" + file.filename().string() +
            "\nUsrMaster=" + firebirdServer_->user +
            "\nPwdMaster=" + zel::AESEncryptHex(firebirdServer_->password) + "\n";
    } else if (!server_) {
      const fs::path file(db_.Target());
      ib += "MasterProvider=InterBase\nNetPathMaster=" + file.parent_path().string() +
            "/\nMasterDBName=" + file.filename().string() +
            "\nUsrMaster=SYSDBA\nPwdMaster=" + zel::AESEncryptHex("embedded") + "\n";
    } else {
      ib += "MasterProvider=MySQL\nNetPathMaster=" + server_->host +
            "\nMasterDBName=" + db_.Target() +
            "\nMasterPortNumber=" + std::to_string(server_->port) + "\nUsrMaster=" + server_->user +
            "\nPwdMaster=" + zel::AESEncryptHex(server_->password) + "\n";
    }
    return WriteSiteConfig(folder_, ib + extraIB, system);
  }

  // Runs vx-register-practice with this master's options and `args`; a failure fails the test.
  void Register(const Args& args) const {
    CommandResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  CommandResult Run(const Args& args) const {
    std::string command = ShellQuote(RegisterTool());
    for (const auto& a : Join(MasterArgs(), args)) command += " " + ShellQuote(a);
    return RunCommand(command);
  }

  // Writes a site configuration file and makes it the one TZelConnectionSetup reads.
  static std::string WriteSiteConfig(const fs::path& folder, const std::string& ib,
                                     const std::string& system = {}) {
    const std::string path = (folder / "vxsetup.ini").string();
    std::ofstream out(path, std::ios::trunc);
    out << ib;
    if (!system.empty()) out << "[SYSTEM]\n" << system;
    out.close();
    zel::SetConfigFilePath(path);
    return path;
  }

 private:
  static fs::path Created(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
  }

  // "host/port:" of the Firebird server that serves the master.
  std::string FirebirdServerPrefix() const {
    return firebirdServer_->host + "/" + std::to_string(firebirdServer_->port) + ":";
  }

  fs::path folder_;
  SchemaDatabase db_;
  std::optional<ServerSettings> server_;          // MariaDB
  std::optional<ServerSettings> firebirdServer_;  // Firebird served over TCP
};

// The practice options of the tool: name, customer number, zone and the test binary as product.
inline Args PracticeArgs(const std::string& name, int corvaneID, int zone = 1) {
  return {"--name",       name,
          "--corvane-id", std::to_string(corvaneID),
          "--zone",       std::to_string(zone),
          "--product",    ThisProduct()};
}

// True when no captured line contains `secret`.
inline testing::AssertionResult NoLineContains(const zel::capture::TCapturedLog& log,
                                               const std::string& secret) {
  for (const auto& line : log.Lines()) {
    if (line.text.find(secret) != std::string::npos) {
      return testing::AssertionFailure() << "log line reveals a secret: " << line.text;
    }
  }
  return testing::AssertionSuccess();
}

// The number of captured lines at `level` that start with `prefix`.
inline int CountStartingWith(const zel::capture::TCapturedLog& log, const std::string& level,
                             const std::string& prefix) {
  int n = 0;
  for (const auto& line : log.Lines()) {
    if (line.level == level && line.text.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// A test run with a fresh master on each engine (MariaDB skips without the test server).
class MasterTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (std::string why = Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    master_ = std::make_unique<MasterSite>(GetParam(), dir_.path());
  }
  void TearDown() override { zel::SetConfigFilePath(""); }

  MasterSite& master() { return *master_; }
  TempDir dir_;
  zel::capture::TLogCaptureScope capture_;
  std::unique_ptr<MasterSite> master_;
};

}  // namespace vxtest::tenants
