// The master schema on both engines: exactly the columns the tenant statements use, the
// reference rows they rely on, with and without CREDENTIALS.PASSWORD_2021, and the tenant
// statements themselves finding a zone's clients.

#include <algorithm>

#include "tests/db/scratch_database.h"

namespace vxtest::schema {
namespace {

// Expected column names per table, checked as an exact set, so an extra column on either engine
// fails as much as a missing one; PASSWORD_2021 is added to CREDENTIALS only for the variant
// created without --no-password-2021.
std::map<std::string, std::set<std::string>> MasterColumns(bool withPassword2021) {
  std::map<std::string, std::set<std::string>> columns = {
      {"CUSTOMER",
       {"ID", "NAME", "CORVANE_ID", "VX_LOCATION", "TIME_OFFSET", "IS_DS", "RESPECT_DS", "ZONE"}},
      {"CUSTOMER_DATABASE",
       {"CUSTOMER_ID", "DATABASE_ID", "SERVER", "PATH", "DIALECT", "CHARSET", "SERVER_TYPE",
        "SERVER_PORT"}},
      {"DATABASES", {"ID", "NAME", "DB_TYPE"}},
      {"DATABASE_TYPE", {"ID", "DB_TYPE"}},
      {"CREDENTIALS", {"ID", "USERNAME", "PWORD", "SQLROLE"}},
      {"ENTITLEMENT", {"CUSTOMER_ID", "PRODUCT_ID", "CREDENTIAL_ID"}},
      {"PRODUCT", {"ID", "NAME_UPPER"}},
      {"STATIC_DATABASE", {"DATABASE_ID", "CREDENTIAL_ID", "ZONE_ID", "SERVER", "PATH"}},
  };
  if (withPassword2021) columns["CREDENTIALS"].insert("PASSWORD_2021");
  return columns;
}

// The probe for the optional column, with the catalog statement of the master's own engine.
bool HasPassword2021(const ScratchDatabase& db, drv::IConnection& conn) {
  // Firebird's catalogue keeps names in upper case and COUNT(*) always returns one row, so the
  // text is "0" when the column is absent; MariaDB's SHOW COLUMNS ... LIKE returns no row at all
  // in that case, hence the emptiness test.
  if (db.IsFirebird()) {
    return TextRows(conn,
                    "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME="
                    "'CREDENTIALS' AND RDB$FIELD_NAME='PASSWORD_2021'")
               .at(0) != "0";
  }
  return !TextRows(conn, "SHOW COLUMNS FROM CREDENTIALS LIKE 'PASSWORD_2021'").empty();
}

using MasterSchemaTest = EngineTest;

TEST_P(MasterSchemaTest, HoldsExactlyTheColumnsAndReferenceRowsTheStatementsUse) {
  // Each variant gets a database of its own; an empty option string creates the master with
  // PASSWORD_2021.
  for (bool withPassword2021 : {true, false}) {
    SCOPED_TRACE(withPassword2021 ? "with PASSWORD_2021" : "without PASSWORD_2021");
    auto db = CreateDatabase("master", withPassword2021 ? "" : "--no-password-2021");
    auto conn = db->Connect();

    std::map<std::string, std::set<std::string>> actual;
    // Types and defaults are dropped here, so only the column names are compared, table by table.
    for (const auto& [table, columns] : db->Columns(*conn)) {
      for (const auto& [column, desc] : columns) actual[table].insert(column);
    }
    EXPECT_EQ(actual, MasterColumns(withPassword2021));
    // The probe must agree with the catalog, since the tenant statements below choose their column
    // list from it.
    EXPECT_EQ(HasPassword2021(*db, *conn), withPassword2021);

    // The type ids are fixed by the schema and the seed depends on them: its DATABASES rows use
    // DB_TYPE 1 for MEDICAL, 2 for IMAGE and 7 for HL7.
    EXPECT_EQ(TextRows(*conn, "SELECT ID, DB_TYPE FROM DATABASE_TYPE ORDER BY ID"),
              (std::vector<std::string>{"1|MEDICAL", "2|IMAGE", "3|IMAGE_WAREHOUSE", "4|DOCUMENT",
                                        "5|LOG", "6|UPDATE", "7|HL7"}));
    // The named :APPNAME parameter and the mixed-case table name must work on both engines; the
    // returned id 1 is the PRODUCT_ID every ENTITLEMENT seed row uses.
    EXPECT_EQ(TextRows(*conn, "select id from Product where name_upper = :APPNAME",
                       {{"APPNAME", drv::Value::FromText("VX_MSG_SERVICE.EXE")}}),
              std::vector<std::string>{"1"});
  }
}

TEST_P(MasterSchemaTest, DatabaseFillsKeysAfterTheReferenceRows) {
  // DATABASE_TYPE and PRODUCT already hold reference rows, so their filled keys must continue
  // after those; their cases also carry a text column and two values, as VXSERVICE's does in the
  // practice key list, while the other tables give only the key.
  auto db = CreateDatabase("master");
  auto conn = db->Connect();
  const std::vector<KeyCase> keys = {
      {"CUSTOMER", "ID"},
      {"DATABASES", "ID"},
      {"DATABASE_TYPE", "ID", "DB_TYPE", "ARCHIVE", "REPORTS"},
      {"CREDENTIALS", "ID"},
      {"PRODUCT", "ID", "NAME_UPPER", "VX_TOOL.EXE", "VX_DESK.EXE"},
  };
  std::map<std::string, std::string> expected, actual;
  // An exact map comparison, so a table that gains or loses a database-filled key fails here.
  for (const KeyCase& c : keys) expected[c.table] = c.key;
  for (const auto& [table, key] : db->GeneratedKeys(*conn)) actual[table] = key.first;
  EXPECT_EQ(actual, expected);
  for (const KeyCase& c : keys) ExpectDatabaseFillsKey(*db, *conn, c);
}

// A zone-1 practice with a Firebird medical database on a named server and an image database
// without one, a zone-1 practice on MySQL, a zone-2 practice, and the zone-1 HL7 database.
std::vector<std::string> MasterSeed(const ScratchDatabase& db, bool withPassword2021) {
  // DATABASES is named through Table(), and every statement below uses that name rather than a
  // literal.
  const std::string databases = db.Table("DATABASES");
  std::vector<std::string> seed = {
      "INSERT INTO CUSTOMER (NAME, CORVANE_ID, VX_LOCATION, TIME_OFFSET, IS_DS, RESPECT_DS, "
      "ZONE) VALUES ('Alpha Clinic', 1001, '/opt/vx/', -300, 1, 1, 1)",
      "INSERT INTO CUSTOMER (NAME, CORVANE_ID, VX_LOCATION, TIME_OFFSET, IS_DS, RESPECT_DS, "
      "ZONE) VALUES ('Beta Clinic', 1002, '/opt/vx/', -360, 0, 1, 1)",
      "INSERT INTO CUSTOMER (NAME, CORVANE_ID, VX_LOCATION, TIME_OFFSET, IS_DS, RESPECT_DS, "
      "ZONE) VALUES ('Gamma Clinic', 1003, '/opt/vx/', -480, 0, 0, 2)",
      "INSERT INTO " + databases + " (NAME, DB_TYPE) VALUES ('medical.fdb', 1)",
      "INSERT INTO " + databases + " (NAME, DB_TYPE) VALUES ('images.fdb', 2)",
      "INSERT INTO " + databases + " (NAME, DB_TYPE) VALUES ('beta_medical', 1)",
      "INSERT INTO " + databases + " (NAME, DB_TYPE) VALUES ('gamma.fdb', 1)",
      "INSERT INTO " + databases + " (NAME, DB_TYPE) VALUES ('hl7.fdb', 7)",
      "INSERT INTO CUSTOMER_DATABASE (CUSTOMER_ID, DATABASE_ID, SERVER, PATH, DIALECT, CHARSET, "
      "SERVER_TYPE, SERVER_PORT) VALUES (1, 1, 'db1', '/data/alpha/', 3, 'UTF8', 1, 0)",
      "INSERT INTO CUSTOMER_DATABASE (CUSTOMER_ID, DATABASE_ID, SERVER, PATH, DIALECT, CHARSET, "
      "SERVER_TYPE, SERVER_PORT) VALUES (1, 2, '', '/data/alpha/', 3, 'UTF8', 1, 0)",
      "INSERT INTO CUSTOMER_DATABASE (CUSTOMER_ID, DATABASE_ID, SERVER, PATH, DIALECT, CHARSET, "
      "SERVER_TYPE, SERVER_PORT) VALUES (2, 3, '127.0.0.1', '', 0, '', 2, 0)",
      "INSERT INTO CUSTOMER_DATABASE (CUSTOMER_ID, DATABASE_ID, SERVER, PATH, DIALECT, CHARSET, "
      "SERVER_TYPE, SERVER_PORT) VALUES (3, 4, 'db3', '/data/gamma/', 3, 'UTF8', 1, 0)",
      "INSERT INTO CREDENTIALS (USERNAME, PWORD, SQLROLE) VALUES ('VXUSER', '0A1B2C', 'VXROLE')",
      "INSERT INTO ENTITLEMENT (CUSTOMER_ID, PRODUCT_ID, CREDENTIAL_ID) VALUES (1, 1, 1)",
      "INSERT INTO ENTITLEMENT (CUSTOMER_ID, PRODUCT_ID, CREDENTIAL_ID) VALUES (2, 1, 1)",
      "INSERT INTO ENTITLEMENT (CUSTOMER_ID, PRODUCT_ID, CREDENTIAL_ID) VALUES (3, 1, 1)",
      "INSERT INTO STATIC_DATABASE (DATABASE_ID, CREDENTIAL_ID, ZONE_ID, SERVER, PATH) "
      "VALUES (5, 1, 1, 'hl7host', '/data/hl7/')",
  };
  // The column exists only in that variant, so the update is added only there.
  if (withPassword2021)
    seed.push_back("UPDATE CREDENTIALS SET PASSWORD_2021 = 'bmV3' WHERE ID = 1");
  return seed;
}

TEST_P(MasterSchemaTest, TenantStatementsFindTheClientsOfAZone) {
  for (bool withPassword2021 : {true, false}) {
    SCOPED_TRACE(withPassword2021 ? "with PASSWORD_2021" : "without PASSWORD_2021");
    auto db = CreateDatabase("master", withPassword2021 ? "" : "--no-password-2021");
    auto conn = db->Connect();
    for (const std::string& seed : MasterSeed(*db, withPassword2021)) {
      SCOPED_TRACE(seed);
      ExecStatement(*conn, seed);
    }
    // The statements below add PASSWORD_2021 to their column lists only when the probe finds it;
    // the assertion stops the variant if the probe and the created schema disagree.
    const bool probe = HasPassword2021(*db, *conn);
    ASSERT_EQ(probe, withPassword2021);
    const std::string databases = db->Table("DATABASES");
    // With the column present, each expected row ends in one more field holding the value the seed
    // stored.
    const std::string password = probe ? "|bmV3" : "";
    const drv::Value appName = drv::Value::FromText("VX_MSG_SERVICE.EXE");

    // The connection list of a zone (rows grouped by customer name, then number).
    const std::string clients =
        "SELECT CUSTOMER.NAME, CUSTOMER.CORVANE_ID, CUSTOMER.TIME_OFFSET, CUSTOMER.IS_DS, "
        "CUSTOMER.RESPECT_DS, CUSTOMER_DATABASE.SERVER, CUSTOMER_DATABASE.PATH, "
        "CUSTOMER_DATABASE.DIALECT, CUSTOMER_DATABASE.CHARSET, DB.NAME as DB_NAME, "
        "DATABASE_TYPE.DB_TYPE,CREDENTIALS.USERNAME, CREDENTIALS.PWORD, CREDENTIALS.SQLROLE, "
        "CUSTOMER_DATABASE.SERVER_TYPE, CUSTOMER_DATABASE.SERVER_PORT" +
        std::string(probe ? ", PASSWORD_2021" : "") + " FROM CUSTOMER, CUSTOMER_DATABASE, " +
        databases +
        " DB, DATABASE_TYPE, CREDENTIALS, ENTITLEMENT  WHERE CUSTOMER.ID = "
        "CUSTOMER_DATABASE.CUSTOMER_ID AND  CUSTOMER.ZONE = :ZONE_ID AND  DB.ID = "
        "CUSTOMER_DATABASE.DATABASE_ID AND  DB.DB_TYPE = DATABASE_TYPE.ID AND  CUSTOMER.ID = "
        "ENTITLEMENT.CUSTOMER_ID AND  ENTITLEMENT.PRODUCT_ID = (SELECT PRODUCT.ID FROM PRODUCT "
        "WHERE PRODUCT.NAME_UPPER = :APPNAME) AND  ENTITLEMENT.CREDENTIAL_ID = CREDENTIALS.ID  "
        "ORDER BY CUSTOMER.NAME, CUSTOMER.CORVANE_ID;";
    // Zone 1 with the service's product yields Alpha's two databases and Beta's one; Gamma is in
    // zone 2 and is left out.
    std::vector<std::string> rows =
        TextRows(*conn, clients, {{"ZONE_ID", drv::Value::FromInt64(1)}, {"APPNAME", appName}});
    ASSERT_EQ(rows.size(), 3u);
    // ORDER BY name then number puts Beta last, but Alpha's two rows tie on both keys, so their
    // order is not fixed and they are compared after sorting; Beta's empty PATH and CHARSET show
    // as empty fields between the separators.
    EXPECT_EQ(rows.back(),
              "Beta Clinic|1002|-360|0|1|127.0.0.1||0||beta_medical|MEDICAL|VXUSER|0A1B2C|VXROLE|"
              "2|0" +
                  password);
    // After sorting, the two Alpha rows first differ right after "1|1|": the medical row has "db1"
    // and the image row an empty server followed by "|"; 'd' sorts before '|', so medical.fdb
    // comes first.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows[0],
              "Alpha Clinic|1001|-300|1|1|db1|/data/alpha/|3|UTF8|medical.fdb|MEDICAL|VXUSER|"
              "0A1B2C|VXROLE|1|0" +
                  password);
    EXPECT_EQ(rows[1],
              "Alpha Clinic|1001|-300|1|1||/data/alpha/|3|UTF8|images.fdb|IMAGE|VXUSER|0A1B2C|"
              "VXROLE|1|0" +
                  password);
    // An unknown product makes the subquery return no row, the comparison with its NULL result
    // matches nothing, and the whole list is empty.
    EXPECT_TRUE(TextRows(*conn, clients,
                         {{"ZONE_ID", drv::Value::FromInt64(1)},
                          {"APPNAME", drv::Value::FromText("OTHER.EXE")}})
                    .empty());

    // One database of the site's own customer, by type.
    const std::string ownDatabase =
        "SELECT CUSTOMER.VX_LOCATION, CUSTOMER.TIME_OFFSET, CUSTOMER.IS_DS, CUSTOMER.RESPECT_DS, "
        "CUSTOMER_DATABASE.SERVER, CUSTOMER_DATABASE.PATH, CUSTOMER_DATABASE.DIALECT, "
        "CUSTOMER_DATABASE.SERVER_TYPE, CUSTOMER_DATABASE.SERVER_PORT, "
        "CUSTOMER_DATABASE.CHARSET, DB.NAME, CREDENTIALS.USERNAME, CREDENTIALS.PWORD, "
        "CREDENTIALS.SQLROLE" +
        std::string(probe ? ", PASSWORD_2021" : "") + " FROM CUSTOMER, CUSTOMER_DATABASE, " +
        databases +
        " DB, DATABASE_TYPE, CREDENTIALS, ENTITLEMENT  WHERE  CUSTOMER.ID = "
        "CUSTOMER_DATABASE.CUSTOMER_ID  AND    CUSTOMER_DATABASE.DATABASE_ID = DB.ID  AND    "
        "DB.DB_TYPE = DATABASE_TYPE.ID  AND    ENTITLEMENT.CUSTOMER_ID = CUSTOMER.ID  AND    "
        "ENTITLEMENT.product_ID = (select id from Product where name_upper = :APPNAME)  AND    "
        "CUSTOMER_DATABASE.CUSTOMER_ID = (select id from Customer where customer.corvane_id = "
        ":ID)  AND    DATABASE_TYPE.DB_TYPE = :DBTYPE  AND    CREDENTIALS.ID = "
        "ENTITLEMENT.CREDENTIAL_ID;";
    // CORVANE_ID 1001 finds Alpha and DB_TYPE MEDICAL picks database 1 out of its two, so exactly
    // one row comes back.
    EXPECT_EQ(TextRows(*conn, ownDatabase,
                       {{"ID", drv::Value::FromInt64(1001)},
                        {"DBTYPE", drv::Value::FromText("MEDICAL")},
                        {"APPNAME", appName}}),
              std::vector<std::string>{
                  "/opt/vx/|-300|1|1|db1|/data/alpha/|3|1|0|UTF8|medical.fdb|VXUSER|0A1B2C|VXROLE" +
                  password});

    // The zone's HL7 database.
    const std::string hl7 =
        "SELECT CREDENTIALS.SQLROLE, CREDENTIALS.USERNAME, CREDENTIALS.PWORD, "
        "STATIC_DATABASE.SERVER, STATIC_DATABASE.PATH, DB.NAME" +
        std::string(probe ? ", CREDENTIALS.PASSWORD_2021" : "") +
        " FROM CREDENTIALS CREDENTIALS, STATIC_DATABASE STATIC_DATABASE, DATABASE_TYPE "
        "DATABASE_TYPE, " +
        databases +
        " DB  WHERE DATABASE_TYPE.DB_TYPE = :DB_TYPE AND DATABASE_TYPE.ID = DB.DB_TYPE  AND "
        "DB.ID = STATIC_DATABASE.DATABASE_ID  AND CREDENTIALS.id = STATIC_DATABASE.CREDENTIAL_ID "
        " AND STATIC_DATABASE.ZONE_ID = :ZONE_ID";
    // The HL7 database is found through STATIC_DATABASE rather than CUSTOMER_DATABASE: zone 1 has
    // the single row pointing at database 5 and credential 1.
    EXPECT_EQ(
        TextRows(*conn, hl7,
                 {{"DB_TYPE", drv::Value::FromText("HL7")}, {"ZONE_ID", drv::Value::FromInt64(1)}}),
        std::vector<std::string>{"VXROLE|VXUSER|0A1B2C|hl7host|/data/hl7/|hl7.fdb" + password});

    // Every database of a zone, without credentials.
    const std::string allDatabases =
        "SELECT CUSTOMER.ID, CUSTOMER.NAME, CUSTOMER.CORVANE_ID, CUSTOMER.TIME_OFFSET, "
        "CUSTOMER.IS_DS, CUSTOMER.RESPECT_DS, CUSTOMER_DATABASE.SERVER, CUSTOMER_DATABASE.PATH, "
        "CUSTOMER_DATABASE.DIALECT, CUSTOMER_DATABASE.CHARSET, CUSTOMER_DATABASE.SERVER_TYPE, "
        "CUSTOMER_DATABASE.SERVER_PORT, DB.NAME as DB_NAME, DATABASE_TYPE.DB_TYPE FROM CUSTOMER, "
        "CUSTOMER_DATABASE, " +
        databases +
        " DB, DATABASE_TYPE WHERE CUSTOMER.ID = CUSTOMER_DATABASE.CUSTOMER_ID AND CUSTOMER.ZONE "
        "= :ZONE_ID AND DB.ID = CUSTOMER_DATABASE.DATABASE_ID AND DB.DB_TYPE = DATABASE_TYPE.ID "
        "ORDER BY CUSTOMER.CORVANE_ID;";
    // This list joins neither ENTITLEMENT nor CREDENTIALS, so it needs no product and carries no
    // PASSWORD_2021 field; zone 1 again gives three rows.
    EXPECT_EQ(TextRows(*conn, allDatabases, {{"ZONE_ID", drv::Value::FromInt64(1)}}).size(), 3u);
    // Zone 2 holds only Gamma, whose generated CUSTOMER.ID of 3 leads the row.
    EXPECT_EQ(TextRows(*conn, allDatabases, {{"ZONE_ID", drv::Value::FromInt64(2)}}),
              std::vector<std::string>{
                  "3|Gamma Clinic|1003|-480|0|0|db3|/data/gamma/|3|UTF8|1|0|gamma.fdb|MEDICAL"});
  }
}

// Runs each TEST_P of this suite once per engine from AllEngines(), named by EngineParamName.
INSTANTIATE_TEST_SUITE_P(Engines, MasterSchemaTest, vxtest::AllEngines(), vxtest::EngineParamName);

}  // namespace
}  // namespace vxtest::schema
