// The tenant connection list over real masters on both engines: bundles, grouping, settings read
// from the rows, connecting and releasing clients, bad rows, refresh, safe mode and the HL7
// database.

#include "zelkit/data/zel_connections.h"

#include <gtest/gtest.h>

#include "tests/tenants/tenant_fixture.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/documents/zel_document_repository.h"

namespace vxtest::tenants {
namespace {

using zel::TZelConnection;
using zel::TZelConnectionList;

class TenantListTest : public MasterTest {};

// Rows of A (six databases, two of types the reader skips), a second practice named A and B give
// three bundles in name then customer-number order, with the settings of their rows.
TEST_P(TenantListTest, BuildsOneBundlePerPracticeWithTheSettingsOfItsRows) {
  TestDatabase medical(Engine::Firebird);
  master().Exec("INSERT INTO DATABASE_TYPE (DB_TYPE) VALUES ('FAX')");
  const Args cloud = {"--user",         "alpha_user",      "--password",
                      "alpha-Secret-1", "--password-form", "cloud"};
  master().Register(Join(
      Join(Join(PracticeArgs("Alpha", 1001),
                {"--offset", "-300", "--is-ds", "1", "--respect-ds", "1", "--database", "MEDICAL"}),
           Join(Location(medical), cloud)),
      {"--database", "IMAGE",     "--server",   "127.0.0.1/1", "--path",        "C:\\data\\",
       "--db-name",  "image.gdb", "--database", "DOCUMENT",    "--path",        "C:\\data\\",
       "--db-name",  "docs.gdb",  "--database", "LOG",         "--server-type", "2",
       "--server",   "127.0.0.1", "--port",     "0",           "--path",        "_log",
       "--db-name",  "alpha",     "--database", "HL7",         "--path",        "/x/",
       "--db-name",  "hl7.fdb",   "--database", "FAX",         "--path",        "/x/",
       "--db-name",  "fax.fdb"}));
  master().Register(
      Join(PracticeArgs("Beta", 1003),
           Join({"--offset", "60", "--database", "MEDICAL"}, Join(Location(medical), cloud))));
  master().Register(Join(PracticeArgs("Alpha", 1002),
                         {"--offset", "-300", "--is-ds", "1", "--user", "a2", "--password",
                          "alpha-Secret-1", "--database", "MEDICAL", "--server-type", "2",
                          "--server", "127.0.0.1", "--port", "1", "--db-name", "alpha2"}));
  // Not read: another zone, another product.
  master().Register(Join(PracticeArgs("Aardvark", 1004, 2),
                         Join({"--database", "MEDICAL"}, Join(Location(medical), cloud))));
  master().Register(Join({"--name", "Abacus", "--corvane-id", "1005", "--database", "MEDICAL"},
                         Join(Location(medical), cloud)));
  master().WriteConfig();

  TZelConnectionList list;
  ASSERT_EQ(list.dbConnections.size(), 3u);
  EXPECT_TRUE(list.isMasterAvailable);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.ZoneID(), 1);
  EXPECT_TRUE(capture_.Log().Has(
      "TRACE", "ZelConnections: TZelConnectionList.addConnections: Found 8 connections for " +
                   zel::ExeFileName()));
  EXPECT_TRUE(capture_.Log().Has("INFO", "TZelConnectionList.create: Connections have been added"));

  TZelConnection& a = *list.GetDatabaseInfoForIndex(0);
  EXPECT_EQ(a.PracticeName(), "Alpha");
  EXPECT_EQ(a.VX_ID(), 1001);
  EXPECT_EQ(a.MedicalConnection().ProviderName(), "InterBase");
  EXPECT_EQ(a.MedicalConnection().Database(), medical.params().database);
  EXPECT_EQ(a.MedicalConnection().Server(), "");
  EXPECT_EQ(a.MedicalConnection().SQLDialect(), 3);
  EXPECT_EQ(a.MedicalConnection().CharSet(), "UTF8");
  EXPECT_EQ(a.MedicalConnectionOffset(), -240);
  EXPECT_EQ(a.MedicalConnectionUser(), "alpha_user");
  EXPECT_EQ(a.MedicalConnectionPass(), "alpha-Secret-1");
  EXPECT_FALSE(a.MedicalConnection().Connected());
  // A server and a path: the server goes into the database name.
  EXPECT_EQ(a.ImageConnection().DatabaseName(), "127.0.0.1/1:C:\\data\\image.gdb");
  EXPECT_EQ(a.ImageConnection().Server(), "");
  EXPECT_EQ(a.ImageConnectionOffset(), -240);
  // A path on a drive of this machine.
  EXPECT_EQ(a.DocumentConnection().DatabaseName(), "C:\\data\\docs.gdb");
  EXPECT_EQ(a.DocumentConnection().Server(), "localhost");
  // MySQL: port 0 is 3306, the database is the name followed by the path.
  EXPECT_EQ(a.LogConnection().ProviderName(), "MySQL");
  EXPECT_EQ(a.LogConnection().Port(), 3306);
  EXPECT_EQ(a.LogConnection().Database(), "alpha_log");
  EXPECT_EQ(a.LogConnection().Server(), "127.0.0.1");
  // HL7 and unknown types are skipped; nothing else fills these.
  EXPECT_EQ(a.UpdateConnection().ProviderName(), "");
  EXPECT_EQ(a.ImageWarehouseConnection().ProviderName(), "");
  EXPECT_EQ(a.UpdateConnection().Database(), "");

  TZelConnection& a2 = *list.GetDatabaseInfoForIndex(1);
  EXPECT_EQ(a2.PracticeName(), "Alpha");
  EXPECT_EQ(a2.VX_ID(), 1002);
  EXPECT_EQ(a2.MedicalConnectionOffset(), -300);
  EXPECT_EQ(a2.MedicalConnection().ProviderName(), "MySQL");
  EXPECT_EQ(a2.MedicalConnection().Port(), 1);
  EXPECT_EQ(a2.MedicalConnection().Database(), "alpha2");
  EXPECT_EQ(a2.ImageConnection().Database(), "");

  TZelConnection& b = *list.GetDatabaseInfoForIndex(2);
  EXPECT_EQ(b.PracticeName(), "Beta");
  EXPECT_EQ(b.VX_ID(), 1003);
  EXPECT_EQ(b.MedicalConnectionOffset(), 60);

  EXPECT_EQ(list.GetDatabaseInfoForVXID(1002), &a2);
  EXPECT_EQ(list.GetDatabaseInfoForVXID(1004), nullptr);
  EXPECT_THROW(list.GetDatabaseInfoForIndex(3), zel::Exception);
  EXPECT_THROW(list.GetConnectionsForIndex(-1), zel::Exception);

  const std::string debug = a.ToDebugString();
  EXPECT_EQ(debug.rfind("Medical Properties: \r\n\tDatabase Name: " + medical.params().database +
                            "\r\n\tUserName: alpha_user\r\n\tRole: \r\n\r\nImage Properties: "
                            "\r\n\tDatabase Name: 127.0.0.1/1:C:\\data\\image.gdb\r\n",
                        0),
            0u)
      << debug;
  EXPECT_NE(debug.find("Update Properties: \r\n\tDatabase Name: \r\n"), std::string::npos);
  EXPECT_TRUE(NoLineContains(capture_.Log(), "alpha-Secret-1"));
}

// Connecting a client opens its medical database and readies exactly the other kinds its flags
// say, each opened by its first use; a database that cannot be opened is logged when that use
// fails (and the failure reaches the user); releasing closes everything and ends the readiness.
TEST_P(TenantListTest, ConnectsAndReleasesTheKindsItsFlagsSay) {
  TestDatabase reachable(Engine::Firebird);
  const Args creds = {"--user", "u", "--password", "p", "--password-form", "current"};
  const Args here = Location(reachable);
  Args gamma = Join(PracticeArgs("Gamma", 2001), creds);
  for (const char* kind : {"MEDICAL", "IMAGE", "DOCUMENT", "IMAGE_WAREHOUSE", "UPDATE"}) {
    gamma = Join(Join(gamma, {"--database", kind}), here);
  }
  gamma = Join(gamma, {"--database", "LOG", "--path", dir_.path().string() + "/", "--db-name",
                       "missing.fdb"});
  master().Register(gamma);
  master().Register(
      Join(Join(Join(PracticeArgs("Delta", 2002), creds), Join({"--database", "MEDICAL"}, here)),
           {"--database", "DOCUMENT", "--server-type", "2", "--server", "127.0.0.1", "--port", "1",
            "--db-name", "delta_docs"}));
  master().WriteConfig();
  TZelConnectionList list;
  ASSERT_EQ(list.dbConnections.size(), 2u);
  const auto opened = [](zel::TZel_Connection& c) {
    c.Session();
    return c.Connected();
  };

  TZelConnection& gammaBundle = *list.GetConnectionsForIndex(1);
  ASSERT_EQ(gammaBundle.PracticeName(), "Gamma");
  EXPECT_TRUE(gammaBundle.MedicalConnection().Connected());
  const struct {
    const char* kind;
    zel::TZel_Connection& connection;
    bool ready;
  } kinds[] = {
      {"document", gammaBundle.DocumentConnection(), true},
      {"image", gammaBundle.ImageConnection(), true},
      {"log", gammaBundle.LogConnection(), true},
      {"image warehouse", gammaBundle.ImageWarehouseConnection(), false},
      {"update", gammaBundle.UpdateConnection(), false},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    EXPECT_FALSE(k.connection.Connected());
    EXPECT_EQ(k.connection.OpensOnFirstUse(), k.ready);
  }
  EXPECT_EQ(zel::TZelDocument::Connection(), &gammaBundle.DocumentConnection());
  EXPECT_TRUE(opened(gammaBundle.DocumentConnection()));
  EXPECT_TRUE(opened(gammaBundle.ImageConnection()));
  EXPECT_FALSE(capture_.Log().AnyContains("Connect Error"));
  // The log database is missing: its first use logs and raises the failure, once logged.
  EXPECT_THROW(gammaBundle.LogConnection().Session(), zel::driver::DriverError);
  EXPECT_THROW(gammaBundle.LogConnection().Session(), zel::driver::DriverError);
  EXPECT_EQ(capture_.Log().CountStartingWith(
                "TRACE", "TZelConnectionList.GetConnectionsForIndex: conLog.Connect Error"),
            1);
  EXPECT_EQ(capture_.Log().CountStartingWith(
                "DEBUG", "TZelConnectionList.GetConnectionsForIndex.conLogs: Medical Properties: "),
            1);

  list.DisconnectConnectionsToPool(1);
  for (zel::TZel_Connection* c :
       {&gammaBundle.conMedical, &gammaBundle.conImages, &gammaBundle.conDocs, &gammaBundle.conLog,
        &gammaBundle.conImageWarehouse, &gammaBundle.conUpdate}) {
    EXPECT_FALSE(c->Connected());
    EXPECT_FALSE(c->OpensOnFirstUse());
  }
  EXPECT_EQ(zel::TZelDocument::Connection(), nullptr);
  EXPECT_THROW(gammaBundle.DocumentConnection().Session(), zel::Exception);  // released: not open

  // Delta's document database is unreachable: the medical one still connects, and the repository
  // uses Delta's document connection, whose first use fails with the server's error, logged.
  TZelConnection& delta = *list.GetConnectionsForIndex(0);
  EXPECT_TRUE(delta.MedicalConnection().Connected());
  EXPECT_EQ(zel::TZelDocument::Connection(), &delta.DocumentConnection());
  EXPECT_THROW(zel::TZelDocument::DocumentByID(1), zel::driver::DriverError);
  EXPECT_FALSE(delta.DocumentConnection().Connected());
  EXPECT_TRUE(capture_.Log().HasStartingWith(
      "TRACE", "TZelConnectionList.GetConnectionsForIndex: conDocs.Connect Error"));
  list.DisconnectConnectionsToPool(0);
  EXPECT_FALSE(delta.MedicalConnection().Connected());
  EXPECT_EQ(zel::TZelDocument::Connection(), nullptr);

  // The flags decide: with image warehouse and update on, those are readied too.
  list.shouldConnectToImageWarehouse = true;
  list.shouldConnectToUpdate = true;
  list.GetConnectionsForIndex(1);
  EXPECT_TRUE(opened(gammaBundle.ImageWarehouseConnection()));
  EXPECT_TRUE(opened(gammaBundle.UpdateConnection()));
  gammaBundle.DisconnectConnectionToPool();
  EXPECT_FALSE(gammaBundle.UpdateConnection().Connected());
  EXPECT_FALSE(gammaBundle.UpdateConnection().OpensOnFirstUse());
  EXPECT_FALSE(gammaBundle.MedicalConnection().Connected());

  // A list made for an application name does not connect log databases and keeps zone 0. Its
  // master connection does not take the configured server: a MySQL master is looked for on the
  // local default socket, where the test server is not.
  if (GetParam() == Engine::MariaDB) {
    EXPECT_THROW(TZelConnectionList named(zel::ExeFileName()), zel::driver::DriverError);
    return;
  }
  TZelConnectionList named(zel::ExeFileName());
  EXPECT_FALSE(named.shouldConnectToLogs);
  EXPECT_EQ(named.ZoneID(), 0);
  EXPECT_EQ(named.dbConnections.size(), 2u);
  EXPECT_TRUE(capture_.Log().Has("INFO", "Connection to master successful"));
}

// Bad rows: a flag other than 0/1 stops the reader (bundles completed before stay, the one being
// assembled is dropped); a server type other than 1/2 leaves a connection without provider that
// fails when connected; an empty zone gives an empty list.
TEST_P(TenantListTest, BadRowsNeverCrashOrLeaveAHalfBuiltBundle) {
  TestDatabase reachable(Engine::Firebird);
  const Args creds = {"--user", "u", "--password", "Bad-Row-Secret"};
  for (auto [name, id] : {std::pair{"Ant", 3001}, {"Bee", 3002}, {"Cat", 3003}}) {
    master().Register(Join(Join(Join(PracticeArgs(name, id), creds),
                                Join({"--database", "MEDICAL"}, Location(reachable))),
                           {"--database", "IMAGE", "--path", "/nowhere/", "--db-name",
                            std::string(name) + "_image.fdb"}));
  }
  master().Exec(
      "UPDATE CUSTOMER_DATABASE SET SERVER_TYPE = 3 WHERE DATABASE_ID = (SELECT ID FROM "
      "%sDATABASES%s WHERE NAME = 'Ant_image.fdb')");
  master().Exec("UPDATE CUSTOMER SET RESPECT_DS = 2 WHERE CORVANE_ID = 3002");
  master().WriteConfig();

  TZelConnectionList list;
  ASSERT_EQ(list.dbConnections.size(), 1u);
  TZelConnection& ant = *list.dbConnections.front();
  EXPECT_EQ(ant.PracticeName(), "Ant");
  EXPECT_TRUE(capture_.Log().HasStartingWith(
      "TRACE", "TZelConnectionList.setConnection: ERROR: Invalid Provider Name: "));
  EXPECT_TRUE(capture_.Log().Has("ERROR", "Integer cannot be cast to a boolean"));
  EXPECT_EQ(ant.ImageConnection().ProviderName(), "");
  list.GetConnectionsForIndex(0);
  EXPECT_TRUE(ant.MedicalConnection().Connected());
  EXPECT_THROW(ant.ImageConnection().Session(), zel::Exception);
  EXPECT_FALSE(ant.ImageConnection().Connected());
  EXPECT_TRUE(capture_.Log().HasStartingWith(
      "TRACE", "TZelConnectionList.GetConnectionsForIndex: conImages.Connect Error"));
  list.DisconnectConnectionsToPool(0);
  EXPECT_TRUE(NoLineContains(capture_.Log(), "Bad-Row-Secret"));

  master().WriteConfig(7);
  TZelConnectionList empty;
  EXPECT_TRUE(empty.dbConnections.empty());
  EXPECT_TRUE(capture_.Log().Has(
      "TRACE", "ZelConnections: TZelConnectionList.addConnections: Found 0 connections for " +
                   zel::ExeFileName()));
}

// A refresh reads the clients of the zone and application the list was built for again.
TEST_P(TenantListTest, RefreshRereadsTheSameZone) {
  TestDatabase reachable(Engine::Firebird);
  const Args db =
      Join({"--user", "u", "--password", "p", "--database", "MEDICAL"}, Location(reachable));
  master().Register(Join(PracticeArgs("Zone1", 4001, 1), db));
  master().Register(Join(PracticeArgs("Zone2a", 4002, 2), db));
  master().WriteConfig(2);
  TZelConnectionList list;
  ASSERT_EQ(list.dbConnections.size(), 1u);
  const TZelConnection* before = list.dbConnections.front().get();
  master().Register(Join(PracticeArgs("Zone2b", 4003, 2), db));

  list.RefreshList(3);
  list.RefreshList(3);
  EXPECT_EQ(list.Count(), 2);
  ASSERT_EQ(list.dbConnections.size(), 1u);
  EXPECT_EQ(list.dbConnections.front().get(), before);
  list.RefreshList(3);
  EXPECT_EQ(list.Count(), 0);
  ASSERT_EQ(list.dbConnections.size(), 2u);
  EXPECT_EQ(list.dbConnections[0]->VX_ID(), 4002);
  EXPECT_EQ(list.dbConnections[1]->VX_ID(), 4003);
  EXPECT_TRUE(capture_.Log().Has(
      "TRACE", "ZelConnections: TZelConnectionList.RefreshList: Clearing Connection Objects"));

  list.SetCount(98);
  list.RefreshList();
  EXPECT_EQ(list.Count(), 99);
  EXPECT_FALSE(capture_.Log().Has("TRACE", "Clearing Connection Objects"));
  list.RefreshList();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(capture_.Log().Has("TRACE", "Clearing Connection Objects"));
  EXPECT_EQ(list.dbConnections.size(), 2u);
}

// Safe mode reads every customer database of the zone, entitled or not, without credentials.
TEST_P(TenantListTest, AddAllDatabaseConnectionsReadsRowsWithoutCredentials) {
  TestDatabase reachable(Engine::Firebird);
  const Args db =
      Join({"--user", "u", "--password", "p", "--database", "MEDICAL"}, Location(reachable));
  master().Register(Join(PracticeArgs("Zed", 5001), db));
  master().Register(Join({"--name", "Yak", "--corvane-id", "5002", "--offset", "-60"}, db));
  master().Register(Join(PracticeArgs("Xen", 5003, 3), db));
  master().WriteConfig();
  TZelConnectionList list;
  ASSERT_EQ(list.dbConnections.size(), 1u);
  const int trialsBefore =
      CountStartingWith(capture_.Log(), "TRACE", "ZelConnections.TestDecryptedPswd: ");

  list.AddAllDatabaseConnections(1);
  EXPECT_TRUE(list.isSafeMode);
  ASSERT_EQ(list.dbConnections.size(), 2u);
  EXPECT_EQ(list.dbConnections[0]->VX_ID(), 5001);
  EXPECT_EQ(list.dbConnections[1]->VX_ID(), 5002);
  TZelConnection& yak = *list.dbConnections[1];
  EXPECT_EQ(yak.PracticeName(), "Yak");
  EXPECT_EQ(yak.MedicalConnectionOffset(), -60);
  EXPECT_EQ(yak.MedicalConnection().Database(), reachable.params().database);
  EXPECT_EQ(yak.MedicalConnectionUser(), "");
  EXPECT_EQ(yak.MedicalConnectionPass(), "");
  EXPECT_EQ(CountStartingWith(capture_.Log(), "TRACE", "ZelConnections.TestDecryptedPswd: "),
            trialsBefore);
  EXPECT_TRUE(capture_.Log().Has(
      "TRACE", "TZelConnectionList.setSafeConnection: Server Type: 1 (1 = Firebird, 2 = MySQL)"));
}

// The zone's HL7 database comes from STATIC_DATABASE, with the master's provider.
TEST_P(TenantListTest, HL7ConnectionFromTheZonesStaticDatabase) {
  const bool mysql = GetParam() == Engine::MariaDB;
  master().Register({"--static", "HL7", "--zone", "1", "--server", "hl7host", "--path",
                     mysql ? "" : "/data/", "--db-name", mysql ? "hl7" : "hl7.fdb", "--user",
                     "hl7user", "--password", "Hl7-Secret", "--password-form", "cloud", "--role",
                     "HL7ROLE"});
  master().WriteConfig();
  TZelConnectionList list;
  zel::TZel_Connection* hl7 = list.HL7Connection();
  ASSERT_NE(hl7, nullptr);
  EXPECT_EQ(hl7->ProviderName(), master().Provider());
  EXPECT_EQ(hl7->Username(), "hl7user");
  EXPECT_EQ(hl7->Password(), "Hl7-Secret");
  EXPECT_EQ(hl7->SQLRole(), "HL7ROLE");
  if (mysql) {
    EXPECT_EQ(hl7->Server(), "hl7host");
    EXPECT_EQ(hl7->Port(), 3306);
    EXPECT_EQ(hl7->Database(), "hl7");
  } else {
    EXPECT_EQ(hl7->Server(), "");
    EXPECT_EQ(hl7->Database(), "hl7host:/data/hl7.fdb");
  }
  EXPECT_EQ(list.HL7Connection(), hl7);
  EXPECT_TRUE(NoLineContains(capture_.Log(), "Hl7-Secret"));

  // A list made with an application name serves zone 0, which has no HL7 row.
  if (!mysql) {
    TZelConnectionList named(zel::ExeFileName());
    EXPECT_EQ(named.HL7Connection(), nullptr);
  }
}

// Masters without CREDENTIALS.PASSWORD_2021 are read with their own catalog; an unreachable master
// reaches the caller of the constructor.
TEST_P(TenantListTest, OlderMasterAndUnreachableMaster) {
  MasterSite older(GetParam(), dir_.path() / "older", {.password2021 = false});
  TestDatabase reachable(Engine::Firebird);
  older.Register(Join(Join(PracticeArgs("Old", 6001),
                           {"--user", "u", "--password", "p", "--password-form", "cloud"}),
                      Join({"--database", "MEDICAL"}, Location(reachable))));
  older.WriteConfig();
  TZelConnectionList list;
  ASSERT_EQ(list.dbConnections.size(), 1u);
  EXPECT_EQ(list.dbConnections.front()->MedicalConnectionPass(), "p");

  MasterSite::WriteSiteConfig(dir_.path(),
                              "[IB]\nMasterProvider=MySQL\nNetPathMaster=127.0.0.1\n"
                              "MasterPortNumber=1\nUsrMaster=x\nPwdMaster=" +
                                  zel::AESEncryptHex("x") + "\n");
  EXPECT_THROW(TZelConnectionList unreachable, zel::driver::DriverError);
}

INSTANTIATE_TEST_SUITE_P(Engines, TenantListTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::tenants
