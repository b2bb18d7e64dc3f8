#pragma once

// Practice and master databases for tests, built from the project's schemas in db/ (the same files
// scripts/create-db.sh runs), on embedded Firebird, a Firebird server or a MariaDB server. A test
// states what it adds or leaves out in SchemaOptions; everything else comes from db/*.sql, so a
// column added there reaches every test that builds a database here.
//
// Typical use:
//   vxtest::TempDir dir;
//   vxtest::SchemaDatabase practice(engine, dir.path(), "practice", vxtest::Schema::Practice);
//   practice.Exec("INSERT INTO USER_REGISTERED (ID, REG_NUMBER) VALUES (1, :N)",
//                 {{"N", zel::driver::Value::FromInt64(100200)}});
//   zel::TZel_Connection conn;
//   practice.ApplyTo(conn);
//
// A test that needs a deliberately different schema (an older master, a missing column) builds
// the real one and alters it with SchemaOptions::extra, where the reader sees the difference.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_databases.h"
#include "tests/support/text_rows.h"
#include "zelkit/data/driver/driver.h"

namespace zel {
class TZel_Connection;
}

namespace vxtest {

// The two kinds of database db/ describes.
enum class Schema { Practice, Master };

// What a test changes in the schema of db/.
struct SchemaOptions {
  // Only these tables, each with its indexes, generator, key trigger and reference rows; empty:
  // every table. Raises (when the database is built) for a name the schema does not have.
  std::vector<std::string> tables = {};
  // Master only: CREDENTIALS.PASSWORD_2021 as newer masters have it (db/master.password2021.*);
  // false builds an older master without it.
  bool password2021 = true;
  // Statements run after the schema, each committed on its own: seed rows, or the alteration that
  // makes a deliberately different schema.
  std::vector<std::string> extra = {};
};

// The statements that build `schema` on `engine` from db/*.sql, in order, grouped into the
// transactions the scripts commit (isql's SET TERM, SET SQL DIALECT, SET AUTODDL and COMMIT are
// the script's framing, not statements). `options.extra` is not included. Raises
// std::runtime_error when a file cannot be read or a table of `options.tables` does not exist.
std::vector<std::vector<std::string>> SchemaTransactions(Engine engine, Schema schema,
                                                         const SchemaOptions& options = {});

// Builds `schema` with `options` (extra statements included) on `conn`, an empty database of
// `engine`. Raises std::runtime_error naming the statement that failed.
void BuildSchema(zel::driver::IConnection& conn, Engine engine, Schema schema,
                 const SchemaOptions& options = {});

// A database of one engine built from db/*.sql where the test wants it:
//  - embedded Firebird: the file `folder`/`name`.fdb;
//  - a Firebird server (`server` given): the same file, created embedded and afterwards opened
//    only through the server, whose data folder `folder` must be;
//  - MariaDB: a database named after `name` (made unique to the process) on `server`, else on the
//    MariaDB test server; dropped on destruction.
// The Firebird file stays: it goes with its folder. Embedded Firebird files are copies of one
// built per schema text and options, kept in the temporary folder between test processes.
class SchemaDatabase {
 public:
  // Raises when the engine is unavailable or building fails.
  SchemaDatabase(Engine engine, const std::filesystem::path& folder, const std::string& name,
                 Schema schema, const SchemaOptions& options = {},
                 std::optional<ServerSettings> server = std::nullopt);
  ~SchemaDatabase();
  SchemaDatabase(const SchemaDatabase&) = delete;
  SchemaDatabase& operator=(const SchemaDatabase&) = delete;

  Engine engine() const { return engine_; }
  bool IsFirebird() const { return engine_ == Engine::Firebird; }
  // File path (Firebird) or database name (MariaDB).
  const std::string& Target() const { return params_.database; }
  // The server it is reached through: MariaDB's or the Firebird server; empty when embedded.
  const std::optional<ServerSettings>& Server() const { return server_; }
  // Settings that open this database (provider, server, port, database, user, password).
  const zel::driver::ConnectParams& Params() const { return params_; }
  // A new connection of the caller's own.
  std::unique_ptr<zel::driver::IConnection> Connect() const;
  // Fills `conn` with this database's settings (not connected).
  void ApplyTo(zel::TZel_Connection& conn) const;
  // Runs one statement (with `:NAME` parameters) on a connection of its own, committed at once.
  void Exec(const std::string& sql, const vxtest::Params& params = {}) const;
  // The rows of a query on a connection of its own, as TextRows gives them.
  std::vector<std::string> Rows(const std::string& sql, const vxtest::Params& params = {}) const;
  // The table name as statements must write it (DATABASES is a reserved word in MySQL).
  std::string Table(const std::string& name) const;

 private:
  // Drops a MariaDB database (a server gone is no error); nothing for a Firebird file.
  void Drop() noexcept;

  Engine engine_;
  std::optional<ServerSettings> server_;
  zel::driver::ConnectParams params_;
};

}  // namespace vxtest
