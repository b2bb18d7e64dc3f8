/*
 * Turns the project's isql and mariadb scripts into grouped statements and runs them on a fresh
 * database. ReadText, WithoutComments and SplitScript turn each file into transactions.
 * SchemaTransactions joins the files and, when options name tables, keeps only the statements
 * TableOf ties to them, and BuildSchema runs the groups. SchemaDatabase either copies a Firebird
 * file that FirebirdTemplate builds once per schema text, or creates a uniquely named MariaDB
 * database, building into it and dropping it on failure or destruction.
 */
#include "tests/support/schema_database.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/support/shell_command.h"
#include "zelkit/data/driver/firebird_driver.h"
#include "zelkit/data/zel_conn.h"

namespace vxtest {

namespace fs = std::filesystem;
namespace drv = zel::driver;

namespace {

std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  // The length runs from the first to the last non-blank character, so "  ab " gives "ab"; an
  // all-blank text returns before find_last_not_of is used.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The script without its "--" comments (quoted text kept as it is).
std::string WithoutComments(const std::string& script) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    // Quotes are toggled before the dash test, so "--" inside a string literal stays; a comment is
    // replaced by its newline, keeping statements on separate lines.
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == '-' && i + 1 < script.size() && script[i + 1] == '-') {
      while (i < script.size() && script[i] != '\n') ++i;
      out += '\n';
      continue;
    }
    out += c;
  }
  return out;
}

// Splits an isql or mariadb client script into transactions of statements: the terminator
// follows isql's SET TERM, a COMMIT ends a transaction, and the isql settings are dropped.
void SplitScript(const std::string& script, std::vector<std::vector<std::string>>& transactions) {
  const std::string text = WithoutComments(script);
  std::string terminator = ";";
  bool quoted = false;
  size_t start = 0;
  // Statements go onto the caller's last group, so a second script would continue the previous
  // script's open group unless the caller appends an empty group between them.
  if (transactions.empty()) transactions.emplace_back();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') quoted = !quoted;
    // Only an unquoted occurrence of the current terminator ends a statement, and the terminator
    // may be longer than one character.
    if (quoted || text.compare(i, terminator.size(), terminator) != 0) continue;
    const std::string statement = Trim(text.substr(start, i - start));
    start = i + terminator.size();
    // The loop's ++i then resumes right after the terminator.
    i = start - 1;
    const std::string upper = Upper(statement);
    if (statement.empty() || upper.rfind("SET SQL DIALECT", 0) == 0 ||
        upper.rfind("SET AUTODDL", 0) == 0) {
      continue;
    }
    if (upper.rfind("SET TERM", 0) == 0) {
      // The SET TERM statement itself ends with the old terminator: "SET TERM ^ ;" yields the
      // statement "SET TERM ^" and switches to "^", and a later "SET TERM ; ^" switches back.
      terminator = Trim(statement.substr(8));
      continue;
    }
    if (upper == "COMMIT") {
      // Consecutive COMMITs open no further empty group.
      if (!transactions.back().empty()) transactions.emplace_back();
      continue;
    }
    transactions.back().push_back(statement);
  }
  // Non-blank text after the last terminator is a statement that was never ended, so the script is
  // refused rather than silently shortened.
  if (!Trim(text.substr(start)).empty()) {
    throw std::runtime_error("schema script ends without a terminator: " +
                             Trim(text.substr(start)));
  }
}

// The table a schema statement belongs to ("" for a statement of no table, such as SET NAMES).
std::string TableOf(const std::string& statement) {
  // The first matching pattern wins, each anchored at the start of the statement. A sequence
  // belongs to the table after its GEN_ prefix, so GEN_X belongs to X; a trigger matches only in
  // the form CREATE TRIGGER name FOR table.
  static const std::regex patterns[] = {
      std::regex(R"(^CREATE\s+TABLE\s+`?(\w+))", std::regex::icase),
      std::regex(R"(^CREATE\s+(?:UNIQUE\s+)?(?:ASC\w*\s+|DESC\w*\s+)?INDEX\s+\w+\s+ON\s+`?(\w+))",
                 std::regex::icase),
      std::regex(R"(^CREATE\s+(?:SEQUENCE|GENERATOR)\s+GEN_(\w+))", std::regex::icase),
      std::regex(R"(^CREATE\s+TRIGGER\s+\w+\s+FOR\s+`?(\w+))", std::regex::icase),
      std::regex(R"(^INSERT\s+INTO\s+`?(\w+))", std::regex::icase),
      std::regex(R"(^ALTER\s+TABLE\s+`?(\w+))", std::regex::icase),
  };
  std::smatch match;
  for (const auto& pattern : patterns) {
    if (std::regex_search(statement, match, pattern)) return Upper(match[1].str());
  }
  return {};
}

std::string UniqueSuffix() {
  static std::atomic<int> counter{0};
  // The process id separates parallel test processes and the counter separates calls within one,
  // so temporary files and MariaDB databases do not share a name.
  return std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// The embedded Firebird file of `transactions` and `extra`, built once and kept in the temporary
// folder: building a whole schema costs a second or two, a copy a few milliseconds. The name
// holds a hash of every statement, so a changed schema file gets a file of its own.
fs::path FirebirdTemplate(Schema schema, const SchemaOptions& options) {
  // The hashed text lays out the chosen statements and the extras in a fixed form, so a change to
  // a statement, the table choice, password2021 or extra gives a different file name.
  const auto transactions = SchemaTransactions(Engine::Firebird, schema, options);
  std::string text;
  for (const auto& transaction : transactions) {
    for (const auto& statement : transaction) text += statement + "\n;\n";
    text += "COMMIT\n";
  }
  for (const auto& statement : options.extra) text += statement + "\n;\nCOMMIT\n";
  std::ostringstream name;
  name << (schema == Schema::Practice ? "practice-" : "master-") << std::hex
       << std::hash<std::string>{}(text) << ".fdb";
  const fs::path folder =
      fs::temp_directory_path() / ("vx-test-schemas-" + std::to_string(getuid()));
  const fs::path file = folder / name.str();
  // An existing file is taken as complete; the rename below ensures only finished builds ever get
  // this name.
  if (fs::exists(file)) return file;
  fs::create_directories(folder);
  // Built under a name of its own, then renamed: a process never copies a half-built file.
  const fs::path building = folder / (name.str() + "." + UniqueSuffix() + ".tmp");
  try {
    drv::ConnectParams params;
    params.provider = std::string(drv::kProviderInterBase);
    params.user = "SYSDBA";
    params.database = building.string();
    auto conn = drv::CreateFirebirdDatabase(params);
    BuildSchema(*conn, Engine::Firebird, schema, options);
    conn->Close();
    fs::rename(building, file);
  } catch (...) {
    // A failed build leaves no temporary file behind; removal errors are ignored so that the
    // original exception is the one rethrown.
    std::error_code ignored;
    fs::remove(building, ignored);
    throw;
  }
  return file;
}

void RunStatement(drv::IConnection& conn, drv::ITransaction* transaction,
                  const std::string& statement) {
  try {
    conn.Prepare(statement)->Execute(transaction, {});
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + "\nin the schema statement:\n" + statement);
  }
}

}  // namespace

std::vector<std::vector<std::string>> SchemaTransactions(Engine engine, Schema schema,
                                                         const SchemaOptions& options) {
  const std::string kind = schema == Schema::Practice ? "practice" : "master";
  const std::string suffix = engine == Engine::Firebird ? ".firebird.sql" : ".mariadb.sql";
  std::vector<fs::path> files = {SourceDir() / "db" / (kind + suffix)};
  // password2021 applies only to the master schema, and its file is split after the main one.
  if (schema == Schema::Master && options.password2021) {
    files.push_back(SourceDir() / "db" / ("master.password2021" + suffix));
  }
  std::vector<std::vector<std::string>> all;
  for (const auto& file : files) {
    SplitScript(ReadText(file), all);
    // Closes the group after each file, so the next file starts its own transaction.
    if (!all.back().empty()) all.emplace_back();
  }
  if (options.tables.empty()) {
    // With no table filter, only the empty groups left by COMMITs and file boundaries are removed.
    std::erase_if(all, [](const auto& transaction) { return transaction.empty(); });
    return all;
  }
  std::set<std::string> wanted;
  for (const auto& table : options.tables) wanted.insert(Upper(table));
  std::set<std::string> found;
  std::vector<std::vector<std::string>> chosen;
  for (const auto& transaction : all) {
    std::vector<std::string> kept;
    for (const auto& statement : transaction) {
      const std::string table = TableOf(statement);
      // Statements tied to no table, such as SET NAMES, are kept whatever the filter.
      if (!table.empty() && !wanted.count(table)) continue;
      // A table counts as found only through a CREATE statement, so a wanted name that appears
      // only in an INSERT or ALTER still raises below.
      if (!table.empty() && Upper(statement).rfind("CREATE", 0) == 0) found.insert(table);
      kept.push_back(statement);
    }
    if (!kept.empty()) chosen.push_back(std::move(kept));
  }
  for (const auto& table : wanted) {
    if (!found.count(table)) {
      throw std::runtime_error("the " + kind + " schema has no table " + table);
    }
  }
  return chosen;
}

void BuildSchema(drv::IConnection& conn, Engine engine, Schema schema,
                 const SchemaOptions& options) {
  for (const auto& statements : SchemaTransactions(engine, schema, options)) {
    if (engine == Engine::Firebird) {
      // Firebird runs DDL in transactions: one per COMMIT of the script, as isql does.
      auto transaction = conn.Begin(drv::Isolation::Snapshot, false);
      // Each script group runs in one Snapshot transaction, committed only after all its
      // statements succeed; a failure propagates with the statement named.
      for (const auto& statement : statements) RunStatement(conn, transaction.get(), statement);
      transaction->Commit();
    } else {
      for (const auto& statement : statements) RunStatement(conn, nullptr, statement);
    }
  }
  // Extras run last, after every schema group, with no transaction object on either engine.
  for (const auto& statement : options.extra) RunStatement(conn, nullptr, statement);
}

SchemaDatabase::SchemaDatabase(Engine engine, const fs::path& folder, const std::string& name,
                               Schema schema, const SchemaOptions& options,
                               std::optional<ServerSettings> server)
    : engine_(engine), server_(std::move(server)) {
  if (engine == Engine::Firebird) {
    const fs::path file = folder / (name + ".fdb");
    // Each database is a fresh copy of the shared template, replacing any file of the same name
    // left by an earlier run.
    fs::copy_file(FirebirdTemplate(schema, options), file, fs::copy_options::overwrite_existing);
    if (server_) {
      params_ = ServerParams(engine, *server_);
    } else {
      params_.provider = std::string(drv::kProviderInterBase);
      params_.user = "SYSDBA";
    }
    params_.database = file.string();
    return;
  }
  // MariaDB needs a server: the one given, else MariaDbServer(); without either the constructor
  // raises.
  if (!server_) server_ = MariaDbServer();
  if (!server_) throw std::runtime_error(Unavailable(engine));
  params_ = ServerParams(engine, *server_);
  {
    auto admin = drv::OpenConnection(params_);
    const std::string database = "vx_db_" + UniqueSuffix() + "_" + name;
    // The DROP clears a leftover database of the same name before the empty one is created.
    ExecStatement(*admin, "DROP DATABASE IF EXISTS `" + database + "`");
    ExecStatement(*admin, "CREATE DATABASE `" + database +
                              "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
    params_.database = database;
  }
  try {
    auto conn = Connect();
    BuildSchema(*conn, engine, schema, options);
  } catch (...) {
    // A constructor that throws runs no destructor, so the database created above is dropped here
    // before rethrowing.
    Drop();
    throw;
  }
}

SchemaDatabase::~SchemaDatabase() { Drop(); }

void SchemaDatabase::Drop() noexcept {
  // Firebird files are left to their folder, and an empty name means nothing is there to drop.
  if (engine_ != Engine::MariaDB || params_.database.empty()) return;
  try {
    drv::ConnectParams admin = params_;
    // The admin connection names no database, so it can drop the one params_ points to.
    admin.database.clear();
    ExecStatement(*drv::OpenConnection(admin),
                  "DROP DATABASE IF EXISTS `" + params_.database + "`");
  } catch (const std::exception&) {
    // The server went away (a test stopped it): nothing is left to drop there.
  }
  // Clearing the name makes any later Drop do nothing.
  params_.database.clear();
}

std::unique_ptr<drv::IConnection> SchemaDatabase::Connect() const {
  return drv::OpenConnection(params_);
}

void SchemaDatabase::ApplyTo(zel::TZel_Connection& conn) const {
  ApplyParams(params_, conn);
  conn.SetDatabaseName(params_.database);
}

void SchemaDatabase::Exec(const std::string& sql, const vxtest::Params& params) const {
  ExecStatement(*Connect(), sql, params);
}

std::vector<std::string> SchemaDatabase::Rows(const std::string& sql,
                                              const vxtest::Params& params) const {
  return TextRows(*Connect(), sql, params);
}

std::string SchemaDatabase::Table(const std::string& name) const {
  // Only MariaDB gets backticks, and only for DATABASES in any letter case; every other name comes
  // back unchanged.
  return !IsFirebird() && Upper(name) == "DATABASES" ? "`DATABASES`" : name;
}

}  // namespace vxtest
