// scripts/create-db.sh: what it does with an existing database, with seed scripts and with a
// failure part-way, its argument checks, and that its two engine schemas describe the same
// tables, columns and keys.

#include <fstream>

#include "tests/db/scratch_database.h"

namespace vxtest::schema {
namespace {

using CreateDbTest = EngineTest;

// The temporary stream is destroyed at the end of this statement, which flushes and closes the
// file before create-db.sh reads it; an existing file is overwritten.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Opens a connection of its own on each call and reads the single count cell as text; at(0) throws
// std::out_of_range if no row came back, and stoi throws if the text is not a number.
int ServiceRows(const ScratchDatabase& db) {
  auto conn = db.Connect();
  return std::stoi(TextRows(*conn, "SELECT COUNT(*) FROM VXSERVICE").at(0));
}

TEST_P(CreateDbTest, KeepsAnExistingDatabaseUnlessForced) {
  auto db = CreateDatabase("practice");
  {
    auto conn = db->Connect();
    ExecStatement(*conn, "INSERT INTO VXSERVICE (SERVICE_NAME) VALUES ('VX_Msg_Service.exe')");
  }

  // Without --force the second create must refuse with status 1, keep the inserted row and name
  // the option in its message.
  CommandResult again = db->Create("practice");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.output.find("exists (use --force to replace it)"), std::string::npos)
      << again.output;
  EXPECT_EQ(ServiceRows(*db), 1);

  // With --force the database is replaced, so the row inserted above is gone and the count drops
  // from 1 to 0.
  CommandResult forced = db->Create("practice", "--force");
  EXPECT_EQ(forced.status, 0) << forced.output;
  EXPECT_EQ(ServiceRows(*db), 0);
}

TEST_P(CreateDbTest, RunsSeedScriptsAndRemovesADatabaseThatFailsPartWay) {
  const fs::path good = folder_.path() / "good.sql";
  const fs::path bad = folder_.path() / "bad.sql";
  WriteFile(good,
            "INSERT INTO VXSERVICE (SERVICE_NAME) VALUES ('VX_Msg_Service.exe');\n"
            "INSERT INTO VXSERVICE (SERVICE_NAME) VALUES ('VX_Other.exe');\n");
  WriteFile(bad, "INSERT INTO NO_SUCH_TABLE (ID) VALUES (1);\n");

  // The paths are quoted because the options go onto a shell command line; good.sql's two inserts
  // give a count of 2.
  auto seeded = CreateDatabase("practice", "--sql " + ShellQuote(good.string()));
  EXPECT_EQ(ServiceRows(*seeded), 2);

  auto failed = MakeDatabase("failed");
  // good.sql runs first and succeeds, then bad.sql fails on the unknown table, so Exists() being
  // false shows that a database which had already taken rows is removed, not only one that was
  // never made.
  CommandResult result = failed->Create(
      "practice", "--sql " + ShellQuote(good.string()) + " --sql " + ShellQuote(bad.string()));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.output.find("NO_SUCH_TABLE"), std::string::npos) << result.output;
  EXPECT_FALSE(failed->Exists());
}

INSTANTIATE_TEST_SUITE_P(Engines, CreateDbTest, vxtest::AllEngines(), vxtest::EngineParamName);

TEST(CreateDbArgumentsTest, RejectsBadArgumentsWithoutTouchingAnything) {
  vxtest::TempDir folder;
  const std::string script = ShellQuote((SourceDir() / "scripts" / "create-db.sh").string());
  const std::string target = ShellQuote((folder.path() / "x.fdb").string());
  // Each case must fail the argument checks: no arguments, a missing target, an unknown engine, an
  // unknown kind, --no-password-2021 for a practice database, an unknown option, and --sql without
  // a file.
  const std::vector<std::string> cases = {
      "",
      "firebird practice",
      "oracle practice " + target,
      "firebird patients " + target,
      "firebird practice " + target + " --no-password-2021",
      "firebird master " + target + " --bogus",
      "firebird master " + target + " --sql",
  };
  for (const std::string& args : cases) {
    CommandResult result = RunCommand(script + " " + args);
    // Status 2 marks an argument error, against 1 for the failures after the arguments pass.
    EXPECT_EQ(result.status, 2) << args << "\n" << result.output;
    EXPECT_NE(result.output.find("create-db.sh"), std::string::npos) << result.output;
  }
  EXPECT_FALSE(fs::exists(folder.path() / "x.fdb"));

  // A --sql file that does not exist gives status 1, not 2, and still leaves no x.fdb behind.
  CommandResult missing = RunCommand(script + " firebird practice " + target + " --sql " +
                                     ShellQuote((folder.path() / "none.sql").string()));
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_FALSE(fs::exists(folder.path() / "x.fdb"));
}

// The two schema files of a kind must give the same tables, columns, types, NOT NULL flags,
// defaults and database-filled keys.
TEST(SchemaParityTest, FirebirdAndMariaDbDescribeTheSameDatabase) {
  // Unavailable returns an empty reason when MariaDB can be used; otherwise the test is skipped
  // with that reason.
  if (std::string why = vxtest::Unavailable(vxtest::Engine::MariaDB); !why.empty())
    GTEST_SKIP() << why;
  vxtest::TempDir folder;
  for (const char* kind : {"practice", "master"}) {
    SCOPED_TRACE(kind);
    ScratchDatabase firebird(vxtest::Engine::Firebird, folder.path(), kind);
    ScratchDatabase mariadb(vxtest::Engine::MariaDB, folder.path(), kind);
    for (const ScratchDatabase* db : {&firebird, &mariadb}) {
      CommandResult created = db->Create(kind);
      ASSERT_EQ(created.status, 0) << created.output;
    }
    auto fbConn = firebird.Connect();
    auto myConn = mariadb.Connect();
    Catalog fbCatalog = firebird.Columns(*fbConn);
    Catalog myCatalog = mariadb.Columns(*myConn);

    std::set<std::string> tables;
    // Tables come from both catalogs, so a table on one engine only still has each of its columns
    // reported as missing on the other.
    for (const Catalog* catalog : {&fbCatalog, &myCatalog}) {
      for (const auto& [table, columns] : *catalog) tables.insert(table);
    }
    for (const std::string& table : tables) {
      std::set<std::string> columns;
      for (const auto& [column, desc] : fbCatalog[table]) columns.insert(column);
      for (const auto& [column, desc] : myCatalog[table]) columns.insert(column);
      for (const std::string& column : columns) {
        SCOPED_TRACE(table + "." + column);
        // ASSERT returns from the test body, so the first missing column also ends the checks for
        // any kind not yet compared.
        ASSERT_TRUE(fbCatalog[table].count(column)) << "missing on Firebird";
        ASSERT_TRUE(myCatalog[table].count(column)) << "missing on MariaDB";
        EXPECT_EQ(fbCatalog[table][column], myCatalog[table][column]);
      }
    }

    std::map<std::string, std::string> fbKeys, myKeys;
    // Only the key column's name is compared; key.second is left out because it differs between
    // engines, being the generator name on Firebird.
    for (const auto& [table, key] : firebird.GeneratedKeys(*fbConn)) fbKeys[table] = key.first;
    for (const auto& [table, key] : mariadb.GeneratedKeys(*myConn)) myKeys[table] = key.first;
    EXPECT_EQ(fbKeys, myKeys);
    // Guards against both engines finding no keys at all, which would let the equality above pass.
    EXPECT_FALSE(fbKeys.empty());
  }
}

}  // namespace
}  // namespace vxtest::schema
