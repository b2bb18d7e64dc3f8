#pragma once

// Test helpers for the service host and the message-service cycle: a site (a master database, a
// site configuration file naming it, practice databases registered as clients), an event loop,
// and a service module started on it the way the host starts it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/private_servers.h"
#include "tests/support/schema_database.h"
#include "tests/tenants/tenant_fixture.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/driver/firebird_driver.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/service/event_loop.h"
#include "zelkit/service/zel_service.h"

namespace vxtest::service {

namespace fs = std::filesystem;
using tenants::Args;
using tenants::Join;
using tenants::MasterSite;

// A practice database built from db/*.sql on one engine, with what a site needs to know of it.
class PracticeDatabase {
 public:
  // `server`: a server of the test's own (see SchemaDatabase); empty: the MariaDB test server
  // or embedded Firebird.
  PracticeDatabase(Engine engine, const fs::path& folder, const std::string& name,
                   std::optional<ServerSettings> server = std::nullopt)
      : db_(engine, folder, name, Schema::Practice, {}, server) {
    if (engine == Engine::MariaDB) server_ = db_.Server();
    if (engine == Engine::Firebird) firebirdServer_ = server;
  }

  // The registration options that place a MEDICAL database here, with credentials.
  Args Registration() const {
    Args args = {"--database", "MEDICAL"};
    if (firebirdServer_) {
      const fs::path file(db_.Target());
      return Join(
          Join({"--user", firebirdServer_->user, "--password", firebirdServer_->password}, args),
          {"--server-type", "1", "--server",
           firebirdServer_->host + "/" + std::to_string(firebirdServer_->port), "--path",
           file.parent_path().string() + "/", "--db-name", file.filename().string()});
    }
    if (!server_) {
      const fs::path file(db_.Target());
      return Join(Join({"--user", "SYSDBA", "--password", "embedded"}, args),
                  {"--server-type", "1", "--path", file.parent_path().string() + "/", "--db-name",
                   file.filename().string()});
    }
    return Join(Join({"--user", server_->user, "--password", server_->password}, args),
                {"--server-type", "2", "--server", server_->host, "--port",
                 std::to_string(server_->port), "--db-name", db_.Target()});
  }

  std::vector<std::string> Rows(const std::string& sql) const { return db_.Rows(sql); }
  void Exec(const std::string& sql) const { db_.Exec(sql); }
  const std::string& Target() const { return db_.Target(); }
  // The [IB] section of a single-practice site (no master password) whose medical database this
  // is; `image` and `docs` name the image and document databases beside it.
  std::string SinglePracticeConfig(const std::string& image = "images",
                                   const std::string& docs = "docs") const {
    if (!server_) {
      const fs::path file(db_.Target());
      // A Firebird server is reached through "host/port:" before the folder.
      const std::string where = firebirdServer_ ? firebirdServer_->host + "/" +
                                                      std::to_string(firebirdServer_->port) + ":"
                                                : "";
      const std::string password =
          zel::VXEncryptString(firebirdServer_ ? firebirdServer_->password : "embedded", true);
      return "[IB]\nProvider=InterBase\nNetPathMed=" + where + file.parent_path().string() +
             "/\nDBNameMedical=" + file.filename().string() + "\nDBNameImage=" + image +
             ".fdb\nDBNameDoc=" + docs +
             ".fdb\nUsrMed=" + (firebirdServer_ ? firebirdServer_->user : "SYSDBA") +
             "\nPwdMed=" + password + (firebirdServer_ ? "\nPwdImg=" + password : "") + "\n";
    }
    return "[IB]\nProvider=MySQL\nServerName=" + server_->host +
           "\nPortNumber=" + std::to_string(server_->port) + "\nDBNameMedical=" + db_.Target() +
           "\nDBNameImage=" + image + "\nDBNameDoc=" + docs + "\nUsrMed=" + server_->user +
           "\nPwdMed=" + zel::VXEncryptString(server_->password, true) +
           "\nPwdImg=" + zel::VXEncryptString(server_->password, true) + "\n";
  }
  // A new connection of the test's own to this database.
  std::unique_ptr<zel::driver::IConnection> Connect() const { return db_.Connect(); }
  // Fills `connection` with this database's settings (not connected).
  void ApplyTo(zel::TZel_Connection& connection) const { db_.ApplyTo(connection); }

 private:
  SchemaDatabase db_;
  std::optional<ServerSettings> server_;          // MariaDB
  std::optional<ServerSettings> firebirdServer_;  // Firebird served over TCP
};

// A single-practice site on one engine: the practice's medical database and, when asked, its
// image and document databases (empty) beside it, named by a vxsetup.ini without a master
// password that is made the configuration file (with `extra` appended).
class SinglePracticeSite {
 public:
  SinglePracticeSite(Engine engine, const fs::path& folder, bool withOptionalDatabases,
                     const std::string& extra = {})
      : medical_(engine, folder, "medical") {
    std::string image = "images", docs = "docs";
    if (withOptionalDatabases) {
      if (engine == Engine::Firebird) {
        for (const std::string& name : {image, docs}) {
          zel::driver::ConnectParams p;
          p.provider = "InterBase";
          p.user = "SYSDBA";
          p.database = (folder / (name + ".fdb")).string();
          zel::driver::CreateFirebirdDatabase(p)->Close();
        }
      } else {
        optional_.push_back(std::make_unique<TestDatabase>(Engine::MariaDB));
        optional_.push_back(std::make_unique<TestDatabase>(Engine::MariaDB));
        image = optional_[0]->params().database;
        docs = optional_[1]->params().database;
      }
    }
    configPath_ = MasterSite::WriteSiteConfig(folder, medical_.SinglePracticeConfig(image, docs));
    if (!extra.empty()) std::ofstream(configPath_, std::ios::app) << extra;
    zel::SetConfigFileFromCommandLine(true);
  }
  ~SinglePracticeSite() {
    zel::SetConfigFilePath("");
    zel::SetConfigFileFromCommandLine(false);
  }

  PracticeDatabase& Medical() { return medical_; }
  const std::string& ConfigPath() const { return configPath_; }

 private:
  PracticeDatabase medical_;
  std::vector<std::unique_ptr<TestDatabase>> optional_;
  std::string configPath_;
};

// Why a PrivatePracticeSite of `engine` cannot be had here ("" when it can).
inline std::string PrivatePracticeUnavailable(Engine engine) {
  if (std::string why = Unavailable(Engine::Firebird); !why.empty()) return why;
  return PrivateServerUnavailable(engine);
}

// A single-practice site whose medical, image and document databases live on a server of this
// test alone (a private Firebird or MariaDB server), so that the server can be stopped and started
// again under running code. The configuration file names the practice without a master password.
class PrivatePracticeSite {
 public:
  PrivatePracticeSite(Engine engine, const fs::path& folder) {
    std::string image = "images", docs = "docs";
    if (engine == Engine::Firebird) {
      firebird_ = std::make_unique<PrivateFirebird>(folder / "firebird");
      const ServerSettings server = firebird_->Settings();
      medical_ = std::make_unique<PracticeDatabase>(engine, server.dataFolder, "medical", server);
      for (const std::string& name : {image, docs}) {
        zel::driver::ConnectParams p;
        p.provider = "InterBase";
        p.server = server.host;
        p.port = server.port;
        p.user = server.user;
        p.password = server.password;
        p.database = server.dataFolder + "/" + name + ".fdb";
        zel::driver::CreateFirebirdDatabase(p)->Close();
      }
    } else {
      mariadb_ = std::make_unique<PrivateMariaDb>(folder / "mariadb");
      image = "vx_images";
      docs = "vx_docs";
      mariadb_->Client("CREATE DATABASE " + image + "; CREATE DATABASE " + docs + ";");
      medical_ =
          std::make_unique<PracticeDatabase>(engine, folder, "medical", mariadb_->Settings());
    }
    MasterSite::WriteSiteConfig(folder, medical_->SinglePracticeConfig(image, docs));
    zel::SetConfigFileFromCommandLine(true);
  }
  ~PrivatePracticeSite() {
    zel::SetConfigFilePath("");
    zel::SetConfigFileFromCommandLine(false);
  }
  void StopServer() {
    if (firebird_) firebird_->Stop();
    if (mariadb_) mariadb_->Stop();
  }
  void StartServer() {
    if (firebird_) firebird_->Start();
    if (mariadb_) mariadb_->Start();
  }

 private:
  // The servers outlive the database on them.
  std::unique_ptr<PrivateFirebird> firebird_;
  std::unique_ptr<PrivateMariaDb> mariadb_;
  std::unique_ptr<PracticeDatabase> medical_;
};

// A master on one engine with its site configuration file (made the configuration file, as
// --config does), and clients registered for `product`.
class Site {
 public:
  // `masterServer`: a server of the test's own for the master (see MasterSite).
  Site(Engine engine, const fs::path& folder,
       std::optional<ServerSettings> masterServer = std::nullopt)
      : folder_(folder), master_(engine, folder, {}, std::move(masterServer)) {
    configPath_ = master_.WriteConfig(1);
    zel::SetConfigFileFromCommandLine(true);
  }
  ~Site() {
    zel::SetConfigFilePath("");
    zel::SetConfigFileFromCommandLine(false);
  }

  // Registers client `name` (customer number `corvaneID`) whose medical database is `medical`;
  // `password`, when given, is registered instead of the database's own.
  void AddClient(const std::string& name, int corvaneID, const PracticeDatabase& medical,
                 const std::string& product = tenants::ThisProduct(),
                 const std::string& password = {}) {
    Args registration = medical.Registration();
    const auto flag = std::find(registration.begin(), registration.end(), "--password");
    if (!password.empty() && flag != registration.end()) *std::next(flag) = password;
    master_.Register(Join({"--name", name, "--corvane-id", std::to_string(corvaneID), "--zone", "1",
                           "--product", product},
                          registration));
  }
  // Registers a client whose medical database does not exist.
  void AddMissingClient(const std::string& name, int corvaneID,
                        const std::string& product = tenants::ThisProduct()) {
    master_.Register({"--name",        name,
                      "--corvane-id",  std::to_string(corvaneID),
                      "--zone",        "1",
                      "--product",     product,
                      "--user",        "SYSDBA",
                      "--password",    "embedded",
                      "--database",    "MEDICAL",
                      "--server-type", "1",
                      "--path",        folder_.string() + "/",
                      "--db-name",     "missing-" + name + ".fdb"});
  }
  // Appends lines to the configuration file (after the sections written for the master).
  void AppendConfig(const std::string& text) { std::ofstream(configPath_, std::ios::app) << text; }

  const std::string& ConfigPath() const { return configPath_; }
  MasterSite& Master() { return master_; }

 private:
  fs::path folder_;
  MasterSite master_;
  std::string configPath_;
};

// Runs `fn` on a thread of its own, as the service thread runs ServiceStart and ServiceStop.
inline void OnServiceThread(const std::function<void()>& fn) {
  std::async(std::launch::async, fn).get();
}

// Starts `module` as the host does, at once (delay 0): ServiceStart on a service thread.
inline void StartNow(zel::TZelService& module) {
  module.SetDelayStartOverride(0);
  OnServiceThread([&] {
    bool started = true;
    module.ServiceStart(started);
  });
}

// Runs the stop sequence as the host does.
inline void StopService(zel::TZelService& module) {
  OnServiceThread([&] {
    bool stopped = false;
    module.ServiceStop(stopped);
  });
}

// Waits (without a time limit of its own: the test runner's applies) until `done` holds.
inline void WaitUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Lines of `log` at `level` whose text is exactly `text`.
inline int CountLines(const zel::capture::TCapturedLog& log, const std::string& level,
                      const std::string& text) {
  int n = 0;
  for (const auto& line : log.Lines()) {
    if (line.level == level && line.text == text) ++n;
  }
  return n;
}

}  // namespace vxtest::service
