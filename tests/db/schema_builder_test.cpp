// The test databases of tests/support/schema_database.h against what scripts/create-db.sh builds
// from the same files: the same tables, columns, keys and reference rows on both engines, and the
// options that leave tables out or add statements.

#include "tests/db/scratch_database.h"
#include "tests/support/schema_database.h"

namespace vxtest::schema {
namespace {

using SchemaBuilderTest = EngineTest;

// One database to build two ways: kind and createOptions go to create-db.sh, while schema and
// options go to SchemaDatabase, and the two results must match.
struct BuildCase {
  std::string label;
  vxtest::Schema schema;
  std::string kind;           // create-db.sh's name for it
  std::string createOptions;  // create-db.sh's options for the same database
  vxtest::SchemaOptions options;
};

// The reference rows a master's statements rely on ("" for a practice, which has none).
std::vector<std::string> ReferenceRows(vxtest::Schema schema, drv::IConnection& conn) {
  if (schema == vxtest::Schema::Practice) return {};
  // Both queries order by ID and are appended in sequence, so the comparison checks row order as
  // well as content.
  auto rows = TextRows(conn, "SELECT ID, DB_TYPE FROM DATABASE_TYPE ORDER BY ID");
  for (const auto& row : TextRows(conn, "SELECT ID, NAME_UPPER FROM PRODUCT ORDER BY ID")) {
    rows.push_back(row);
  }
  return rows;
}

TEST_P(SchemaBuilderTest, BuildsWhatCreateDbBuildsFromTheSameFiles) {
  const std::vector<BuildCase> cases = {
      {"practice", vxtest::Schema::Practice, "practice", "", {}},
      {"master", vxtest::Schema::Master, "master", "", {}},
      {"older master",
       vxtest::Schema::Master,
       "master",
       "--no-password-2021",
       {.password2021 = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The script-built copy serves as the reference for the database SchemaDatabase builds from
    // the same case.
    auto byScript = CreateDatabase(c.kind, c.createOptions);
    auto scriptConn = byScript->Connect();
    // The pre-incremented counter gives each case its own database name, so the loop's builds do
    // not collide in the shared folder.
    const vxtest::SchemaDatabase built(GetParam(), folder_.path(),
                                       "built" + std::to_string(++made_), c.schema, c.options);
    auto builtConn = built.Connect();

    const Catalog expected = CatalogOf(GetParam(), *scriptConn);
    // Guards against a trivially passing comparison if the script produced no tables at all.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(CatalogOf(GetParam(), *builtConn), expected);
    EXPECT_EQ(GeneratedKeysOf(GetParam(), *builtConn), GeneratedKeysOf(GetParam(), *scriptConn));
    EXPECT_EQ(ReferenceRows(c.schema, *builtConn), ReferenceRows(c.schema, *scriptConn));
  }
}

TEST_P(SchemaBuilderTest, TakesOnlyTheTablesAskedForWithTheirKeysAndThenTheExtraStatements) {
  auto full = CreateDatabase("practice");
  auto fullConn = full->Connect();
  const Catalog all = CatalogOf(GetParam(), *fullConn);

  // The lowercase "vxevent" must still yield the VXEVENT entry, so table names are expected to
  // match regardless of case.
  const vxtest::SchemaDatabase some(
      GetParam(), folder_.path(), "some", vxtest::Schema::Practice,
      {.tables = {"vxevent", "CORRESPONDENT"},
       .extra = {"INSERT INTO VXEVENT (EVENT_TYPE) VALUES ('FIRST')",
                 "INSERT INTO CORRESPONDENT (CORRESPONDENT_ID) VALUES ('BLI')"}});
  auto conn = some.Connect();
  // The expected catalog is the full practice catalog cut down to the two requested tables; at()
  // throws if the full catalog lacks either one.
  const Catalog expected = {{"VXEVENT", all.at("VXEVENT")},
                            {"CORRESPONDENT", all.at("CORRESPONDENT")}};
  EXPECT_EQ(CatalogOf(GetParam(), *conn), expected);
  // The key trigger (Firebird) or AUTO_INCREMENT (MariaDB) came with VXEVENT.
  EXPECT_EQ(some.Rows("SELECT EVENT_ID, EVENT_TYPE FROM VXEVENT"),
            std::vector<std::string>{"1|FIRST"});
  // The insert leaves DEFAULT_MSG unset, so the 0 must come from a column default carried over
  // with the table.
  EXPECT_EQ(some.Rows("SELECT CORRESPONDENT_ID, DEFAULT_MSG FROM CORRESPONDENT"),
            std::vector<std::string>{"BLI|0"});
}

TEST_P(SchemaBuilderTest, ATableTheSchemaDoesNotHaveOrAFailingStatementIsNamed) {
  // ADD_FAILURE records the missing exception without stopping the test, so the second check still
  // runs; any exception other than runtime_error escapes and fails the test.
  try {
    vxtest::SchemaDatabase(GetParam(), folder_.path(), "missing", vxtest::Schema::Practice,
                           {.tables = {"VXEVENT", "NO_SUCH_TABLE"}});
    ADD_FAILURE() << "a table the schema lacks was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no table NO_SUCH_TABLE"), std::string::npos) << e.what();
  }
  try {
    // The extra statement targets a table that was never built, so it fails, and the error text
    // must quote the statement.
    vxtest::SchemaDatabase(
        GetParam(), folder_.path(), "failing", vxtest::Schema::Practice,
        {.tables = {"VXEVENT"}, .extra = {"INSERT INTO NOWHERE (ID) VALUES (1)"}});
    ADD_FAILURE() << "a failing extra statement was ignored";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("INSERT INTO NOWHERE"), std::string::npos) << e.what();
  }
}

// Runs every test once for each engine AllEngines returns, naming each run with EngineParamName.
INSTANTIATE_TEST_SUITE_P(Engines, SchemaBuilderTest, vxtest::AllEngines(), vxtest::EngineParamName);

}  // namespace
}  // namespace vxtest::schema
