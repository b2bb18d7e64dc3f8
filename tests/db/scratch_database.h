#pragma once

// Test helpers for the tests of the schema files and of scripts/create-db.sh: a scratch database
// that create-db.sh builds on embedded Firebird (a file in a temporary folder) or on the MariaDB
// test server (a database with a unique name, dropped afterwards), and the engines' catalogs read
// in engine-neutral terms. The MariaDB server comes from the VX_TEST_MYSQL_* variables
// (tests/support/test_databases.h); without them the MariaDB cases skip. Other tests build their
// databases with tests/support/schema_database.h, from the same files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/shell_command.h"
#include "tests/support/test_databases.h"
#include "tests/support/text_rows.h"
#include "zelkit/data/driver/driver.h"

namespace vxtest::schema {

namespace fs = std::filesystem;
namespace drv = zel::driver;

using vxtest::CommandResult;
using vxtest::ExecStatement;
using vxtest::Params;
using vxtest::RunCommand;
using vxtest::ShellQuote;
using vxtest::SourceDir;
using vxtest::TextRows;

// One column as the catalog describes it, in engine-neutral terms: type "INTEGER", "SMALLINT",
// "BIGINT", "VARCHAR(n)", "CHAR(n)", "TIMESTAMP", "DATE", "TIME", "TEXT" (character large
// object) or "BINARY" (binary large object); NOT NULL; default value text ("" for none).
struct ColumnDesc {
  std::string type;
  bool notNull = false;
  std::string defaultValue;
  friend bool operator==(const ColumnDesc&, const ColumnDesc&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const ColumnDesc& c) {
  return out << c.type << (c.notNull ? " NOT NULL" : "")
             << (c.defaultValue.empty() ? "" : " DEFAULT " + c.defaultValue);
}

// Table name -> column name -> description, names in upper case.
using Catalog = std::map<std::string, std::map<std::string, ColumnDesc>>;

// A database built by create-db.sh on one engine.
class ScratchDatabase {
 public:
  // `folder` holds the Firebird file; `name` makes the file or database name readable.
  ScratchDatabase(vxtest::Engine engine, const fs::path& folder, const std::string& name)
      : engine_(engine) {
    if (IsFirebird()) {
      target_ = (folder / (name + ".fdb")).string();
    } else {
      static int counter = 0;
      target_ =
          "vx_schema_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" + name;
      server_ = vxtest::MariaDbServer();
    }
  }
  ~ScratchDatabase() {
    if (server_) {
      try {
        auto conn = ConnectServer();
        ExecStatement(*conn, "DROP DATABASE IF EXISTS `" + target_ + "`");
      } catch (const std::exception&) {
        // The server went away: nothing left to clean up there.
      }
    }
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  bool IsFirebird() const { return engine_ == vxtest::Engine::Firebird; }
  // File path (Firebird) or database name (MariaDB).
  const std::string& Target() const { return target_; }

  // Runs scripts/create-db.sh <engine> <kind> <target> <options> (with the test server's
  // connection options for MariaDB).
  CommandResult Create(const std::string& kind, const std::string& options = {}) const {
    std::string command = ShellQuote((SourceDir() / "scripts" / "create-db.sh").string()) +
                          (IsFirebird() ? " firebird " : " mariadb ") + kind + " " +
                          ShellQuote(target_);
    if (server_) {
      command += " --host " + ShellQuote(server_->host) + " --port " +
                 std::to_string(server_->port) + " --user " + ShellQuote(server_->user) +
                 " --password " + ShellQuote(server_->password);
    }
    if (!options.empty()) command += " " + options;
    return RunCommand(command);
  }

  std::unique_ptr<drv::IConnection> Connect() const {
    drv::ConnectParams params = ServerParams();
    params.database = target_;
    return drv::OpenConnection(params);
  }

  // True when the database exists.
  bool Exists() const {
    if (IsFirebird()) return fs::exists(target_);
    auto conn = ConnectServer();
    return TextRows(*conn,
                    "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = :NAME",
                    {{"NAME", drv::Value::FromText(target_)}})
               .at(0) != "0";
  }

  // The table name as statements must write it (DATABASES is a reserved word in MySQL).
  std::string Table(const std::string& name) const {
    return !IsFirebird() && name == "DATABASES" ? "`DATABASES`" : name;
  }

  Catalog Columns(drv::IConnection& conn) const;
  // Table -> the key column the database fills, with the Firebird generator that feeds it
  // ("" on MariaDB, where the column is AUTO_INCREMENT).
  std::map<std::string, std::pair<std::string, std::string>> GeneratedKeys(
      drv::IConnection& conn) const;

 private:
  drv::ConnectParams ServerParams() const {
    drv::ConnectParams params;
    if (IsFirebird()) {
      params.provider = std::string(drv::kProviderInterBase);
      params.user = "SYSDBA";
    } else {
      params.provider = std::string(drv::kProviderMySQL);
      params.server = server_->host;
      params.port = server_->port;
      params.user = server_->user;
      params.password = server_->password;
    }
    return params;
  }
  std::unique_ptr<drv::IConnection> ConnectServer() const {
    return drv::OpenConnection(ServerParams());
  }

  vxtest::Engine engine_;
  std::string target_;
  std::optional<vxtest::ServerSettings> server_;  // MariaDB
};

// The tables and columns of the database open on `conn`, from its engine's catalog.
inline Catalog CatalogOf(vxtest::Engine engine, drv::IConnection& conn) {
  const bool firebird = engine == vxtest::Engine::Firebird;
  Catalog catalog;
  if (firebird) {
    auto rows =
        vxtest::QueryRows(conn,
                          "SELECT TRIM(RF.RDB$RELATION_NAME), TRIM(RF.RDB$FIELD_NAME), "
                          "F.RDB$FIELD_TYPE, COALESCE(F.RDB$FIELD_SUB_TYPE, 0), "
                          "COALESCE(F.RDB$CHARACTER_LENGTH, 0), "
                          "COALESCE(RF.RDB$NULL_FLAG, F.RDB$NULL_FLAG, 0), RF.RDB$DEFAULT_SOURCE "
                          "FROM RDB$RELATION_FIELDS RF "
                          "JOIN RDB$RELATIONS R ON R.RDB$RELATION_NAME = RF.RDB$RELATION_NAME "
                          "JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
                          "WHERE COALESCE(R.RDB$SYSTEM_FLAG, 0) = 0");
    for (const auto& r : rows) {
      ColumnDesc c;
      int type = r[2].AsInteger(), subType = r[3].AsInteger(), length = r[4].AsInteger();
      switch (type) {
        case 7:
          c.type = "SMALLINT";
          break;
        case 8:
          c.type = "INTEGER";
          break;
        case 16:
          c.type = "BIGINT";
          break;
        case 14:
          c.type = "CHAR(" + std::to_string(length) + ")";
          break;
        case 37:
          c.type = "VARCHAR(" + std::to_string(length) + ")";
          break;
        case 35:
          c.type = "TIMESTAMP";
          break;
        case 12:
          c.type = "DATE";
          break;
        case 13:
          c.type = "TIME";
          break;
        case 261:
          c.type = subType == 1 ? "TEXT" : "BINARY";
          break;
        default:
          c.type = "FIREBIRD TYPE " + std::to_string(type);
      }
      c.notNull = r[5].AsInteger() == 1;
      if (!r[6].IsNull()) {
        c.defaultValue = std::regex_replace(r[6].AsString(), std::regex("^\\s*DEFAULT\\s+"), "");
      }
      catalog[r[0].AsString()][r[1].AsString()] = c;
    }
  } else {
    auto rows =
        vxtest::QueryRows(conn,
                          "SELECT UPPER(TABLE_NAME), UPPER(COLUMN_NAME), DATA_TYPE, "
                          "COALESCE(CHARACTER_MAXIMUM_LENGTH, 0), IS_NULLABLE, COLUMN_DEFAULT "
                          "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE()");
    const std::map<std::string, std::string> types = {
        {"smallint", "SMALLINT"},  {"int", "INTEGER"},    {"bigint", "BIGINT"},
        {"datetime", "TIMESTAMP"}, {"date", "DATE"},      {"time", "TIME"},
        {"longtext", "TEXT"},      {"longblob", "BINARY"}};
    for (const auto& r : rows) {
      ColumnDesc c;
      std::string type = r[2].AsString();
      if (type == "varchar" || type == "char") {
        for (auto& ch : type) ch = static_cast<char>(toupper(ch));
        c.type = type + "(" + r[3].AsString() + ")";
      } else {
        auto it = types.find(type);
        c.type = it != types.end() ? it->second : "MARIADB TYPE " + type;
      }
      c.notNull = r[4].AsString() == "NO";
      if (!r[5].IsNull() && r[5].AsString() != "NULL") c.defaultValue = r[5].AsString();
      catalog[r[0].AsString()][r[1].AsString()] = c;
    }
  }
  return catalog;
}

// Table -> the key column the database fills, with the Firebird generator that feeds it ("" on
// MariaDB, where the column is AUTO_INCREMENT).
inline std::map<std::string, std::pair<std::string, std::string>> GeneratedKeysOf(
    vxtest::Engine engine, drv::IConnection& conn) {
  const bool firebird = engine == vxtest::Engine::Firebird;
  std::map<std::string, std::pair<std::string, std::string>> keys;
  if (firebird) {
    auto rows =
        vxtest::QueryRows(conn,
                          "SELECT TRIM(RDB$RELATION_NAME), RDB$TRIGGER_SOURCE FROM RDB$TRIGGERS "
                          "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$TRIGGER_TYPE = 1");
    std::regex pattern(R"(IF \(NEW\.(\w+) IS NULL\) THEN NEW\.(\w+) = NEXT VALUE FOR (\w+);)");
    for (const auto& r : rows) {
      std::smatch m;
      std::string source = r[1].AsString();
      if (std::regex_search(source, m, pattern) && m[1] == m[2])
        keys[r[0].AsString()] = {m[1], m[3]};
    }
  } else {
    auto rows = vxtest::QueryRows(conn,
                                  "SELECT UPPER(TABLE_NAME), UPPER(COLUMN_NAME) FROM "
                                  "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                                  "EXTRA LIKE '%auto_increment%'");
    for (const auto& r : rows) keys[r[0].AsString()] = {r[1].AsString(), ""};
  }
  return keys;
}

inline Catalog ScratchDatabase::Columns(drv::IConnection& conn) const {
  return CatalogOf(engine_, conn);
}
inline std::map<std::string, std::pair<std::string, std::string>> ScratchDatabase::GeneratedKeys(
    drv::IConnection& conn) const {
  return GeneratedKeysOf(engine_, conn);
}

// A table whose key the database fills, and how to insert a row into it: `column` names a
// column that needs a value ("" when the table takes an insert of default values).
struct KeyCase {
  std::string table;
  std::string key;
  std::string column = {};
  std::string value1 = {};
  std::string value2 = {};
};

// Inserts two rows into the table without a key and checks that the database gives them the
// keys n+1 and n+2, n being the rows already there (reference rows took 1..n), read back with
// RETURNING; on Firebird also that the generator GEN_<TABLE> stands at n+2.
inline void ExpectDatabaseFillsKey(const ScratchDatabase& db, drv::IConnection& conn,
                                   const KeyCase& c) {
  SCOPED_TRACE(c.table);
  const std::string table = db.Table(c.table);
  int before = std::stoi(TextRows(conn, "SELECT COUNT(*) FROM " + table).at(0));
  for (int i = 1; i <= 2; ++i) {
    std::string insert = "INSERT INTO " + table;
    if (!c.column.empty())
      insert += " (" + c.column + ") VALUES ('" + (i == 1 ? c.value1 : c.value2) + "')";
    else
      insert += db.IsFirebird() ? " DEFAULT VALUES" : " () VALUES ()";
    EXPECT_EQ(TextRows(conn, insert + " RETURNING " + c.key),
              std::vector<std::string>{std::to_string(before + i)});
  }
  if (db.IsFirebird()) {
    EXPECT_EQ(TextRows(conn, "SELECT GEN_ID(GEN_" + c.table + ", 0) FROM RDB$DATABASE"),
              std::vector<std::string>{std::to_string(before + 2)});
  }
}

// A test run on each engine; the MariaDB run skips without the test server.
class EngineTest : public testing::TestWithParam<vxtest::Engine> {
 protected:
  void SetUp() override {
    if (std::string why = vxtest::Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }
  // A database not yet created; `name` (made unique here) helps to tell them apart.
  std::unique_ptr<ScratchDatabase> MakeDatabase(const std::string& name) {
    return std::make_unique<ScratchDatabase>(GetParam(), folder_.path(),
                                             name + std::to_string(++made_));
  }
  // A new database of `kind` built by create-db.sh; a failing script fails the test.
  std::unique_ptr<ScratchDatabase> CreateDatabase(const std::string& kind,
                                                  const std::string& options = {}) {
    auto db = MakeDatabase(kind);
    CommandResult created = db->Create(kind, options);
    EXPECT_EQ(created.status, 0) << created.output;
    return db;
  }
  vxtest::TempDir folder_;
  int made_ = 0;
};

}  // namespace vxtest::schema
