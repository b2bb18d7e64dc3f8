#pragma once

// Real databases for tests: a fresh embedded Firebird database in a temporary folder, a fresh
// database on the MariaDB test server, a Firebird database served over TCP by the Firebird test
// server, and a parameterisation of a test over both engines.
//
// The servers come from scripts/test-servers.sh (scripts/test.sh starts them and exports the
// VX_TEST_* variables). Without the variables, tests that need a server skip with a message
// naming what is missing; embedded Firebird needs no server and is always available.
//
// Typical use:
//   class MyTest : public vxtest::DatabaseTest {};
//   TEST_P(MyTest, Works) {
//     db().Exec("CREATE TABLE T (ID INTEGER)");
//     auto conn = db().Connect();
//     ...
//   }
//   INSTANTIATE_TEST_SUITE_P(Engines, MyTest, vxtest::AllEngines(), vxtest::EngineParamName);

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelkit/data/driver/driver.h"

namespace zel {
class TZel_Connection;
}

namespace zel::driver {
// Shows values in gtest messages as kind and text.
void PrintTo(const Value& v, std::ostream* os);
}  // namespace zel::driver

namespace vxtest {

enum class Engine { Firebird, MariaDB };

// "Firebird" / "MariaDB".
std::string EngineName(Engine e);
// For INSTANTIATE_TEST_SUITE_P's name generator.
std::string EngineParamName(const testing::TestParamInfo<Engine>& info);
// Both engines, Firebird first.
testing::internal::ParamGenerator<Engine> AllEngines();

// A temporary folder removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Connection settings of the test servers, from the environment.
struct ServerSettings {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string dataFolder;  // Firebird: folder the server keeps test databases in
};
// Empty when the VX_TEST_MYSQL_* variables are not set.
std::optional<ServerSettings> MariaDbServer();
// Empty when the VX_TEST_FB_* variables are not set.
std::optional<ServerSettings> FirebirdServer();
// Settings that reach `server` as its user (provider of `e`; no database named).
zel::driver::ConnectParams ServerParams(Engine e, const ServerSettings& server);
// Fills `conn` with `params` (provider, server, port, database, user, password); not connected.
void ApplyParams(const zel::driver::ConnectParams& params, zel::TZel_Connection& conn);
// Why an engine's fresh database cannot be had ("" when it can).
std::string Unavailable(Engine e);

// One fresh, empty database, dropped (MariaDB) or deleted (Firebird) on destruction.
class TestDatabase {
 public:
  // Raises when the engine is unavailable (check Unavailable first) or creation fails.
  explicit TestDatabase(Engine e);
  // A Firebird database created over TCP by the Firebird test server (password checked).
  static std::unique_ptr<TestDatabase> OnFirebirdServer();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  Engine engine() const { return engine_; }
  // Settings that open this database (provider, server, port, database, user, password).
  const zel::driver::ConnectParams& params() const { return params_; }
  // A new connection to the database.
  std::unique_ptr<zel::driver::IConnection> Connect() const;
  // Fills a TZel_Connection with this database's settings (not connected).
  void ApplyTo(zel::TZel_Connection& conn) const;

  // Runs one statement (autocommit) on the fixture's own connection.
  void Exec(const std::string& sql, const std::vector<zel::driver::Value>& params = {});
  // Runs a query and returns all rows.
  std::vector<std::vector<zel::driver::Value>> Query(
      const std::string& sql, const std::vector<zel::driver::Value>& params = {});
  // The fixture's own connection.
  zel::driver::IConnection& connection() { return *conn_; }

  // Picks the statement text for this engine.
  const std::string& Sql(const std::string& firebird, const std::string& mariadb) const {
    return engine_ == Engine::Firebird ? firebird : mariadb;
  }
  // Column type of an integer key the database assigns on insert.
  std::string IdentityType() const;
  // Column types by purpose: text BLOB, binary BLOB, timestamp with milliseconds.
  std::string MemoType() const;
  std::string BlobType() const;
  std::string TimestampType() const;

 private:
  TestDatabase() = default;

  Engine engine_ = Engine::Firebird;
  std::unique_ptr<TempDir> dir_;
  std::string mariaDbName_;
  zel::driver::ConnectParams params_;
  std::unique_ptr<zel::driver::IConnection> conn_;
};

// A test run once per engine with a fresh database; skips when the engine is unavailable.
class DatabaseTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override;
  void TearDown() override { db_.reset(); }
  TestDatabase& db() { return *db_; }
  Engine engine() const { return GetParam(); }

 private:
  std::unique_ptr<TestDatabase> db_;
};

// Runs `sql` on `conn` in autocommit and returns all rows.
std::vector<std::vector<zel::driver::Value>> QueryRows(
    zel::driver::IConnection& conn, const std::string& sql,
    const std::vector<zel::driver::Value>& params = {});
// Runs `sql` on `conn` in autocommit; returns the affected row count.
int64_t ExecSql(zel::driver::IConnection& conn, const std::string& sql,
                const std::vector<zel::driver::Value>& params = {});

}  // namespace vxtest
