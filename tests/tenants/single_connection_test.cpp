// The single-tenant list, the single-database connection builder on both of its paths, and
// DatabaseFolder.

#include "zelkit/data/single_connection.h"

#include <gtest/gtest.h>

#include "tests/tenants/tenant_fixture.h"
#include "zelkit/data/driver/firebird_driver.h"
#include "zelkit/data/zel_connections.h"
#include "zelkit/data/zel_exceptions.h"
#include "zelkit/documents/zel_document_repository.h"

namespace vxtest::tenants {
namespace {

using zel::TZel_Connection;

// The folder keeps any server prefix and ends with the last separator of either kind. A name with
// no separator comes back unchanged, and an empty name stays empty.
TEST(DatabaseFolderTest, KeepsTheServerPrefixAndTheFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"db1:C:\\data\\medical.gdb", "db1:C:\\data\\"},
      {"C:\\data\\medical.gdb", "C:\\data\\"},
      {"/srv/db/medical.fdb", "/srv/db/"},
      {"127.0.0.1/3050:/srv/db/medical.fdb", "127.0.0.1/3050:/srv/db/"},
      {"db1:/srv/a\\b/medical.fdb", "db1:/srv/a\\b/"},
      {"medical.gdb", "medical.gdb"},
      {"", ""},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(zel::DatabaseFolder(name), folder) << name;
}

class SingleTenantTest : public testing::Test {
 protected:
  // The configuration path and the global document connection are reset, so later tests neither
  // read this test's file nor point at a destroyed connection.
  void TearDown() override {
    zel::SetConfigFilePath("");
    zel::TZelDocument::SetConnection(nullptr);
  }
  TempDir dir_;
  zel::capture::TLogCaptureScope capture_;
};

// Without a master password the list holds one bundle built from the configuration; the
// passwords are found by connecting (the on-premise form here).
TEST_F(SingleTenantTest, OneBundleFromTheConfiguration) {
  const std::string folder = dir_.path().string() + "/";
  // Only medical.fdb and docs.fdb are created, and images.fdb is left missing on purpose.
  for (const char* file : {"medical.fdb", "docs.fdb"}) {
    drv::ConnectParams p;
    p.provider = "InterBase";
    p.database = folder + file;
    p.user = "SYSDBA";
    zel::driver::CreateFirebirdDatabase(p)->Close();
  }
  // The configuration names no master, which gives a single-tenant list. PwdMed is in the
  // on-premise form and PwdImg in the current form.
  MasterSite::WriteSiteConfig(
      dir_.path(), "[IB]\nProvider=InterBase\nNetPathMed=" + folder +
                       "\nDBNameMedical=medical.fdb\nDBNameImage=images.fdb\nDBNameDoc=docs.fdb\n"
                       "UsrMed=SYSDBA\nPwdMed=" +
                       zel::XorPassword("Med-Secret") +
                       "\nPwdImg=" + zel::VXEncryptString("Img-Secret", true) + "\n");
  zel::TZelConnectionList list;
  // Without a master, the list reports no master and does not connect to logs.
  EXPECT_FALSE(list.isMasterAvailable);
  EXPECT_FALSE(list.shouldConnectToLogs);
  EXPECT_TRUE(capture_.Log().Has("INFO", "Connected"));
  ASSERT_EQ(list.dbConnections.size(), 1u);
  zel::TZelConnection& bundle = *list.dbConnections.front();
  EXPECT_EQ(bundle.MedicalConnection().Database(), folder + "medical.fdb");
  // The new form is refused for MEDICAL (trace checked below), and the on-premise form then
  // decodes to Med-Secret.
  EXPECT_EQ(bundle.MedicalConnectionPass(), "Med-Secret");
  EXPECT_EQ(bundle.ImageConnection().Database(), folder + "images.fdb");
  // The image file is missing: not a refused login, so the current form stays.
  EXPECT_EQ(bundle.ImageConnectionPass(), "Img-Secret");
  // With no separate settings, the log connection uses the medical file, and the document
  // connection uses docs.fdb with the medical password.
  EXPECT_EQ(bundle.LogConnection().Database(), folder + "medical.fdb");
  EXPECT_EQ(bundle.DocumentConnection().Database(), folder + "docs.fdb");
  EXPECT_EQ(bundle.DocumentConnection().DatabaseName(), folder + "docs.fdb");
  EXPECT_EQ(bundle.DocumentConnectionPass(), "Med-Secret");
  EXPECT_EQ(bundle.ImageWarehouseConnection().Database(), "");
  EXPECT_TRUE(capture_.Log().HasStartingWith(
      "TRACE",
      "ZelConnections.TestDecryptedPswd: On-Premise client: Could not use the NEW pswd "
      "encryption for database MEDICAL. "));

  list.GetConnectionsForIndex(0);
  EXPECT_TRUE(bundle.MedicalConnection().Connected());
  // In single tenant the log connection is not set to open on its first use.
  EXPECT_FALSE(bundle.LogConnection().OpensOnFirstUse());  // not connected in single tenant
  // Opening the bundle makes its document connection the one TZelDocument uses.
  EXPECT_EQ(zel::TZelDocument::Connection(), &bundle.DocumentConnection());
  bundle.DocumentConnection().Session();  // opened by its first use
  EXPECT_TRUE(bundle.DocumentConnection().Connected());
  // Opening the image session throws DriverError because images.fdb does not exist, and the
  // connection stays closed.
  EXPECT_THROW(bundle.ImageConnection().Session(), zel::driver::DriverError);  // no image file
  EXPECT_FALSE(bundle.ImageConnection().Connected());
  list.DisconnectConnectionsToPool(0);

  // No master: refreshing does nothing, and the HL7 database sits beside the medical one.
  list.RefreshList(1);
  EXPECT_EQ(list.Count(), 0);
  TZel_Connection* hl7 = list.HL7Connection();
  ASSERT_NE(hl7, nullptr);
  // Every "MEDICAL" of the name, in any letter case, becomes "HL7".
  EXPECT_EQ(hl7->Database(), folder + "HL7.fdb");
  EXPECT_EQ(hl7->ProviderName(), "InterBase");
  EXPECT_EQ(hl7->Password(), "Med-Secret");
  EXPECT_TRUE(NoLineContains(capture_.Log(), "Med-Secret"));
  EXPECT_TRUE(NoLineContains(capture_.Log(), "Img-Secret"));
}

// One connection type, the database both Database and DatabaseName must report, and the start of
// its trace line.
struct DerivedCase {
  std::string type;  // as the caller writes it
  std::string database;
  std::string logLine;  // start of the "create ..." line
};

// The configuration path derives every type's database from the medical (or image) settings.
TEST_F(SingleTenantTest, CreateConnectionFromTheConfiguration) {
  // InterBase gives only NetPathMed, so every file name is derived. MySQL gives a server, port 1
  // and the medical database "med".
  for (const bool mysql : {false, true}) {
    SCOPED_TRACE(mysql ? "MySQL" : "InterBase");
    // The server prefix stays inside the InterBase database path, and Server() stays empty for
    // that provider.
    const std::string folder = "127.0.0.1/1:C:\\data\\";
    if (mysql) {
      MasterSite::WriteSiteConfig(dir_.path(),
                                  "[IB]\nProvider=MySQL\nServerName=127.0.0.1\nPortNumber=1\n"
                                  "DBNameMedical=med\nUsrMed=meduser\nPwdMed=" +
                                      zel::XorPassword("pw") +
                                      "\nPwdImg=" + zel::XorPassword("pw") + "\n");
    } else {
      MasterSite::WriteSiteConfig(dir_.path(),
                                  "[IB]\nProvider=InterBase\nNetPathMed=" + folder +
                                      "\nUsrMed=meduser\nPwdMed=" + zel::XorPassword("pw") +
                                      "\nPwdImg=" + zel::XorPassword("pw") + "\n");
    }
    const std::string prefix = "ZelConnections.CreateConnection: create ";
    // Each type maps to a fixed name whatever its letter case. For example, "log" becomes folder +
    // "backuplog.gdb" for InterBase and "backuplog" for MySQL. The update line is matched without
    // the ZelConnections. prefix.
    const std::vector<DerivedCase> cases = {
        {"Medical", mysql ? "med" : folder + "medical.gdb", prefix + "MEDICAL_DB, Server: "},
        {"IMAGE", mysql ? "docimage" : folder + "docimage.gdb", prefix + "IMAGE_DB, Server: "},
        {"log", mysql ? "backuplog" : folder + "backuplog.gdb", prefix + "LOG_DB, Server: "},
        {"DOCUMENT", mysql ? "vxdocs" : folder + "vxdocs.gdb", prefix + "DOCUMENT_DB, Server: "},
        {"update", mysql ? "updates" : folder + "updates.gdb",
         "CreateConnection: create UPDATE_DB, Server: "},
        {"IMAGE_WAREHOUSE", mysql ? "doc_dw" : folder + "doc_dw.gdb",
         prefix + "IMAGE_WAREHOUSE_DB, Server: "},
        {"hl7", mysql ? "hl7" : folder + "hl7.gdb",
         prefix + "HL7_DB, Server: " + (mysql ? "127.0.0.1" : "") + ", DatabaseName: "},
    };
    for (const DerivedCase& c : cases) {
      SCOPED_TRACE(c.type);
      TZel_Connection connection;
      zel::CreateConnection(connection, c.type, false);
      EXPECT_EQ(connection.Database(), c.database);
      EXPECT_EQ(connection.DatabaseName(), c.database);
      EXPECT_EQ(connection.ProviderName(), mysql ? "MySQL" : "InterBase");
      EXPECT_EQ(connection.Server(), mysql ? "127.0.0.1" : "");
      EXPECT_EQ(connection.Port(), mysql ? 1 : 0);
      EXPECT_EQ(connection.Username(), "meduser");
      // Every type uses the medical user and password, even though PwdImg is also set.
      EXPECT_EQ(connection.Password(), "pw");
      EXPECT_FALSE(connection.Connected());
      EXPECT_TRUE(capture_.Log().HasStartingWith("TRACE", c.logLine));
      // Building the document connection registers it globally, so the pointer is cleared before
      // this loop's connection is destroyed.
      if (zel::UpperCase(c.type) == "DOCUMENT") {
        EXPECT_EQ(zel::TZelDocument::Connection(), &connection);
        zel::TZelDocument::SetConnection(nullptr);
      }
    }
    EXPECT_TRUE(capture_.Log().Has(
        "TRACE", "ZelConnections.Connection set up to connect to " +
                     std::string(mysql ? "127.0.0.1:med" : ":" + folder + "medical.gdb")));

    // FAX is not among the handled types, so the connection keeps its database, gets no provider
    // and logs no create line.
    TZel_Connection untouched;
    untouched.SetDatabase("untouched");
    zel::CreateConnection(untouched, "FAX", false);
    EXPECT_EQ(untouched.Database(), "untouched");
    EXPECT_EQ(untouched.ProviderName(), "");
  }
  EXPECT_FALSE(
      capture_.Log().HasStartingWith("TRACE", "ZelConnections.CreateConnection: create FAX"));
}

class MasterPathTest : public MasterTest {
 protected:
  // The document pointer is cleared before MasterTest::TearDown, so it never refers to a destroyed
  // connection.
  void TearDown() override {
    zel::TZelDocument::SetConnection(nullptr);
    MasterTest::TearDown();
  }
};

// With a master password this site's row is read from the master under its customer number.
TEST_P(MasterPathTest, CreateConnectionFromTheMaster) {
  TestDatabase reachable(Engine::Firebird);
  master().Register(
      Join(Join(Join(PracticeArgs("Site", 8001),
                     {"--offset", "-300", "--is-ds", "1", "--respect-ds", "1", "--user", "siteuser",
                      "--password", "Site-Secret", "--password-form", "cloud"}),
                Join(Join({"--database", "MEDICAL"}, Location(reachable)),
                     Join({"--database", "LOG"}, Location(reachable)))),
           Join(Join({"--database", "DOCUMENT"}, Location(reachable)),
                {"--database", "IMAGE", "--server-type", "2", "--server", "127.0.0.1", "--port",
                 "0", "--path", "_img", "--db-name", "site"})));
  // The SYSTEM section's ID=8001 selects this site's rows by customer number.
  master().WriteConfig(1, "", "ID=8001\n");

  TZel_Connection medical;
  zel::CreateConnection(medical, "medical", false);
  EXPECT_EQ(medical.ProviderName(), "InterBase");
  EXPECT_EQ(medical.Database(), reachable.params().database);
  EXPECT_EQ(medical.Tag(), -240);
  EXPECT_EQ(medical.Username(), "siteuser");
  EXPECT_EQ(medical.Password(), "Site-Secret");
  EXPECT_FALSE(medical.Connected());
  const auto& log = capture_.Log();
  EXPECT_TRUE(log.Has("DEBUG", "ZelConnections.CreateConnection: Connected to Master."));
  EXPECT_TRUE(log.Has("DEBUG", "ZelConnections.CreateConnection: Master record count = 1"));
  // The trial names the type as the caller wrote it.
  EXPECT_TRUE(log.HasStartingWith("TRACE",
                                  "ZelConnections.TestDecryptedPswd: Cloud client: Could not use "
                                  "the NEW pswd encryption for database medical. "));

  TZel_Connection image;
  zel::CreateConnection(image, "IMAGE", false);
  EXPECT_EQ(image.ProviderName(), "MySQL");
  EXPECT_EQ(image.Server(), "127.0.0.1");
  // Port 0 from the registration comes back as 3306, and the database name joins db-name and path:
  // "site" + "_img" gives "site_img".
  EXPECT_EQ(image.Port(), 3306);
  EXPECT_EQ(image.Database(), "site_img");

  TZel_Connection logDb;
  zel::CreateConnection(logDb, "LOG", false);
  // On the master path the LOG connection is opened at once, unlike MEDICAL and DOCUMENT.
  EXPECT_TRUE(logDb.Connected());
  logDb.Disconnect();

  TZel_Connection documents;
  zel::CreateConnection(documents, "DOCUMENT", false);
  EXPECT_FALSE(documents.Connected());
  // The document connection is registered globally without being opened.
  EXPECT_EQ(zel::TZelDocument::Connection(), &documents);

  // No row for this type: the connection is left as it was.
  TZel_Connection untouched;
  untouched.SetDatabase("untouched");
  // The master has no UPDATE row for this site, so a record count of 0 is logged and the
  // connection is not changed.
  zel::CreateConnection(untouched, "UPDATE", false);
  EXPECT_EQ(untouched.Database(), "untouched");
  EXPECT_TRUE(log.Has("DEBUG", "ZelConnections.CreateConnection: Master record count = 0"));
  EXPECT_TRUE(NoLineContains(log, "Site-Secret"));

  // The log database cannot be opened: a connection error of the master path.
  master().Exec(
      "UPDATE CUSTOMER_DATABASE SET PATH = '/nowhere/' WHERE DATABASE_ID = (SELECT DB.ID FROM "
      "%sDATABASES%s DB WHERE DB.DB_TYPE = 5)");
  TZel_Connection missingLog;
  try {
    zel::CreateConnection(missingLog, "LOG", false);
    ADD_FAILURE() << "no EConnectError";
  } catch (const zel::EConnectError& e) {
    // rfind with position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "ZelConnections.CreateConnection: Unable to connect to master: ", 0),
              0u)
        << e.what();
  }

  // A master statement that fails.
  master().Exec("DROP TABLE ENTITLEMENT");
  TZel_Connection broken;
  // With ENTITLEMENT dropped, the master statement fails, and that failure is raised as
  // EConnectError.
  EXPECT_THROW(zel::CreateConnection(broken, "MEDICAL", false), zel::EConnectError);

  // A master that cannot be reached: the data layer's error, unchanged.
  MasterSite::WriteSiteConfig(dir_.path(),
                              "[IB]\nMasterProvider=MySQL\nNetPathMaster=127.0.0.1\n"
                              "MasterPortNumber=1\nUsrMaster=x\nPwdMaster=" +
                                  zel::AESEncryptHex("x") + "\n",
                              "ID=8001\n");
  EXPECT_THROW(zel::CreateConnection(broken, "MEDICAL", false), zel::driver::DriverError);
}

INSTANTIATE_TEST_SUITE_P(Engines, MasterPathTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::tenants
