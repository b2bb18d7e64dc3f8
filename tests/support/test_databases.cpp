/*
 * Implements the fixtures of test_databases.h. Embedded Firebird databases live in a TempDir,
 * fresh MariaDB databases are named "vxt_<pid>_<n>" on the test server, and served Firebird files
 * go in the server's data folder. Server settings come from VX_TEST_* environment variables.
 * ServerParams turns them into driver ConnectParams, and the constructors then add the database.
 * Each TestDatabase keeps one open connection for Exec and Query. Its destructor closes that
 * connection before dropping the database. QueryRows and ExecSql prepare, execute with positional
 * values, and either fetch the rows or return the affected row count.
 */
#include "tests/support/test_databases.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ostream>

#include "zelkit/data/driver/firebird_driver.h"
#include "zelkit/data/zel_conn.h"

namespace zel::driver {
// Prints the kind name, then the value's text in parentheses for non-null values. Bytes, and any
// text longer than 200 characters, show only their size, e.g. "Text(250 bytes)". The kinds array
// is indexed by the enum's integer value.
void PrintTo(const Value& v, std::ostream* os) {
  static const char* const kinds[] = {"NULL", "Int64", "Double",   "Decimal",
                                      "Text", "Bytes", "DateTime", "Boolean"};
  *os << kinds[static_cast<int>(v.GetKind())];
  if (v.IsNull()) return;
  const std::string text = v.AsString();
  if (v.GetKind() == Value::Kind::Bytes || text.size() > 200) {
    *os << "(" << text.size() << " bytes)";
  } else if (v.GetKind() == Value::Kind::DateTime) {
    *os << "(" << zel::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v.AsDateTime()) << ")";
  } else {
    *os << "(" << text << ")";
  }
}
}  // namespace zel::driver

namespace vxtest {

namespace driver = zel::driver;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The pid separates concurrent test processes, and the atomic counter separates databases within
// one process, e.g. "4711_0", then "4711_1".
std::string UniqueSuffix() {
  static std::atomic<int> counter{0};
  return std::to_string(getpid()) + "_" + std::to_string(counter++);
}

}  // namespace

std::string EngineName(Engine e) { return e == Engine::Firebird ? "Firebird" : "MariaDB"; }

std::string EngineParamName(const testing::TestParamInfo<Engine>& info) {
  return EngineName(info.param);
}

testing::internal::ParamGenerator<Engine> AllEngines() {
  return testing::ValuesIn(std::vector<Engine>{Engine::Firebird, Engine::MariaDB});
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vx-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The error_code overload keeps the destructor from throwing; a failed removal is ignored.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Port and user are required, and the password may be empty. The host defaults to 127.0.0.1.
// std::stoi throws on a port that is not a number.
std::optional<ServerSettings> MariaDbServer() {
  ServerSettings s;
  s.host = Env("VX_TEST_MYSQL_HOST");
  const std::string port = Env("VX_TEST_MYSQL_PORT");
  s.user = Env("VX_TEST_MYSQL_USER");
  s.password = Env("VX_TEST_MYSQL_PASSWORD");
  if (port.empty() || s.user.empty()) return std::nullopt;
  if (s.host.empty()) s.host = "127.0.0.1";
  s.port = std::stoi(port);
  return s;
}

// Port, password and data folder are required. The user defaults to SYSDBA and the host to
// 127.0.0.1.
std::optional<ServerSettings> FirebirdServer() {
  ServerSettings s;
  s.host = Env("VX_TEST_FB_HOST");
  const std::string port = Env("VX_TEST_FB_PORT");
  s.user = Env("VX_TEST_FB_USER");
  s.password = Env("VX_TEST_FB_PASSWORD");
  s.dataFolder = Env("VX_TEST_FB_DATA");
  if (port.empty() || s.password.empty() || s.dataFolder.empty()) return std::nullopt;
  if (s.host.empty()) s.host = "127.0.0.1";
  if (s.user.empty()) s.user = "SYSDBA";
  s.port = std::stoi(port);
  return s;
}

// The database is left empty; callers set it afterwards.
driver::ConnectParams ServerParams(Engine e, const ServerSettings& server) {
  driver::ConnectParams params;
  params.provider =
      std::string(e == Engine::Firebird ? driver::kProviderInterBase : driver::kProviderMySQL);
  params.server = server.host;
  params.port = server.port;
  params.user = server.user;
  params.password = server.password;
  return params;
}

void ApplyParams(const driver::ConnectParams& params, zel::TZel_Connection& conn) {
  conn.SetProviderName(params.provider);
  conn.SetServer(params.server);
  conn.SetPort(params.port);
  conn.SetDatabase(params.database);
  conn.SetUsername(params.user);
  conn.SetPassword(params.password);
}

// Only MariaDB can be missing here; Firebird always gets an empty reason because it runs embedded.
std::string Unavailable(Engine e) {
  if (e == Engine::MariaDB && !MariaDbServer()) {
    return "no MariaDB test server: VX_TEST_MYSQL_PORT/USER/PASSWORD are not set (run "
           "scripts/test-servers.sh start and eval \"$(scripts/test-servers.sh env)\")";
  }
  return {};
}

// The Firebird branch leaves params_.server empty, so the destructor drops nothing and the file
// goes with dir_. dir_ is declared before conn_, so it is destroyed after the connection.
TestDatabase::TestDatabase(Engine e) : engine_(e) {
  if (e == Engine::Firebird) {
    dir_ = std::make_unique<TempDir>();
    params_.provider = std::string(driver::kProviderInterBase);
    params_.database = dir_->File("test.fdb");
    params_.user = "SYSDBA";
    conn_ = driver::CreateFirebirdDatabase(params_);
    return;
  }
  const auto server = MariaDbServer();
  if (!server) throw std::runtime_error(Unavailable(e));
  params_ = ServerParams(e, *server);
  // This admin connection names no database and is closed when admin goes out of scope.
  auto admin = driver::OpenConnection(params_);
  mariaDbName_ = "vxt_" + UniqueSuffix();
  // Dropping first removes a database of the same name left behind, e.g. by an earlier run with
  // the same pid.
  ExecSql(*admin, "DROP DATABASE IF EXISTS " + mariaDbName_);
  ExecSql(*admin, "CREATE DATABASE " + mariaDbName_ + " CHARACTER SET utf8mb4");
  params_.database = mariaDbName_;
  conn_ = driver::OpenConnection(params_);
}

std::unique_ptr<TestDatabase> TestDatabase::OnFirebirdServer() {
  const auto server = FirebirdServer();
  if (!server) throw std::runtime_error("no Firebird test server: VX_TEST_FB_* are not set");
  // The private default constructor leaves the fields for this function to set. The non-empty
  // server host marks the database as served, so the destructor drops it.
  std::unique_ptr<TestDatabase> db(new TestDatabase());
  db->engine_ = Engine::Firebird;
  db->params_ = ServerParams(Engine::Firebird, *server);
  db->params_.database = server->dataFolder + "/t_" + UniqueSuffix() + ".fdb";
  db->conn_ = driver::CreateFirebirdDatabase(db->params_);
  return db;
}

// For MariaDB the fixture's own connection is closed first, and the drop runs on a separate
// connection with no database named. Errors become a test failure instead of leaving the
// destructor.
TestDatabase::~TestDatabase() {
  if (engine_ == Engine::MariaDB && !mariaDbName_.empty()) {
    try {
      if (conn_ != nullptr) conn_->Close();
      auto admin_params = params_;
      admin_params.database.clear();
      auto admin = driver::OpenConnection(admin_params);
      ExecSql(*admin, "DROP DATABASE IF EXISTS " + mariaDbName_);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "dropping test database " << mariaDbName_ << ": " << e.what();
    }
    return;
  }
  if (conn_ != nullptr) conn_->Close();
  // Only databases from OnFirebirdServer have a server host. If the server's drop fails, the file
  // is deleted directly by its path.
  if (!params_.server.empty()) {
    // Served by the Firebird server (as root): drop it through a connection of its own.
    try {
      driver::DropFirebirdDatabase(params_);
    } catch (const std::exception&) {
      std::error_code ec;
      std::filesystem::remove(params_.database, ec);
    }
  }
  // Embedded files go with the temporary folder.
}

std::unique_ptr<driver::IConnection> TestDatabase::Connect() const {
  return driver::OpenConnection(params_);
}

void TestDatabase::ApplyTo(zel::TZel_Connection& conn) const { ApplyParams(params_, conn); }

void TestDatabase::Exec(const std::string& sql, const std::vector<driver::Value>& params) {
  ExecSql(*conn_, sql, params);
}

std::vector<std::vector<driver::Value>> TestDatabase::Query(
    const std::string& sql, const std::vector<driver::Value>& params) {
  return QueryRows(*conn_, sql, params);
}

std::string TestDatabase::IdentityType() const {
  return Sql("INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY",
             "INTEGER AUTO_INCREMENT PRIMARY KEY");
}
std::string TestDatabase::MemoType() const { return Sql("BLOB SUB_TYPE TEXT", "LONGTEXT"); }
std::string TestDatabase::BlobType() const { return Sql("BLOB SUB_TYPE 0", "LONGBLOB"); }
std::string TestDatabase::TimestampType() const { return Sql("TIMESTAMP", "DATETIME(3)"); }

// GTEST_SKIP returns from SetUp, so db_ stays null and the test body does not run.
void DatabaseTest::SetUp() {
  const std::string why = Unavailable(GetParam());
  if (!why.empty()) GTEST_SKIP() << why;
  db_ = std::make_unique<TestDatabase>(GetParam());
}

std::vector<std::vector<driver::Value>> QueryRows(driver::IConnection& conn, const std::string& sql,
                                                  const std::vector<driver::Value>& params) {
  auto st = conn.Prepare(sql);
  st->Execute(nullptr, params);
  std::vector<std::vector<driver::Value>> rows;
  while (st->Fetch()) {
    std::vector<driver::Value> row;
    // Each row holds one value per result column, in column order.
    for (size_t i = 0; i < st->Columns().size(); ++i) row.push_back(st->Get(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

int64_t ExecSql(driver::IConnection& conn, const std::string& sql,
                const std::vector<driver::Value>& params) {
  auto st = conn.Prepare(sql);
  st->Execute(nullptr, params);
  return st->AffectedRows();
}

}  // namespace vxtest
