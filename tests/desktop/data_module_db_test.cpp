// The desktop data module on single-practice sites of both engines: making and dropping the
// connections, the databases that cannot be reached, the version check against a real
// VX_METADATA_VERSION_CONTROL table, and the recovery from a database server that is stopped and
// started again under the running module (private servers, so the shared ones stay up).

#include "zelkit/desktop/data_module_db.h"

#include <gtest/gtest.h>

#include "tests/service/service_fixture.h"
#include "tests/support/private_servers.h"
#include "zelkit/core/version.h"
#include "zelkit/data/aes_cryptographic.h"
#include "zelkit/documents/zel_document_repository.h"

namespace vxtest::desktop {
namespace {

namespace fs = std::filesystem;
using service::CountLines;
using service::SinglePracticeSite;
using tenants::CountStartingWith;
using zel::TDataModuleDB;

class DataModuleTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (std::string why = Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override { zel::TZelDocument::SetConnection(nullptr); }
  void MakeSite(bool withOptionalDatabases) {
    site_ = std::make_unique<SinglePracticeSite>(GetParam(), dir_.path(), withOptionalDatabases);
  }
  // The module, with its terminations counted instead of ending the test.
  std::unique_ptr<TDataModuleDB> MakeModule() {
    return std::make_unique<TDataModuleDB>([this] { ++terminations_; });
  }

  TempDir dir_;
  zel::capture::TLogCaptureScope capture_;
  std::unique_ptr<SinglePracticeSite> site_;
  int terminations_ = 0;
};

TEST_P(DataModuleTest, MakeConnectionsConnectsThePracticeAndDropConnectionsEndsIt) {
  MakeSite(true);
  auto module = MakeModule();
  ASSERT_TRUE(module->MakeConnections(true));
  EXPECT_TRUE(module->iboMedicalDBConnection.Connected());
  EXPECT_TRUE(module->IB_Connection1.Connected());
  EXPECT_TRUE(module->IB_ConnectionVXDOCS.Connected());
  EXPECT_FALSE(module->ibcImgWDB.Connected());       // no image warehouse: optional
  EXPECT_FALSE(module->IB_BackupLogDB.Connected());  // never connected here
  EXPECT_EQ(module->iboMedicalDBConnection.Database(), site_->Medical().Target());
  EXPECT_EQ(zel::localDBConnection(), &module->iboMedicalDBConnection);
  EXPECT_EQ(zel::TZelDocument::Connection(), &module->IB_ConnectionVXDOCS);
  EXPECT_EQ(module->IB_ConnectionVXDOCS.Tag(), 99);

  // Statements run on the practice through localDBConnection, and writes are committed at once.
  auto write = zel::CreateQuery(true);
  write->SetSQL("INSERT INTO USER_REGISTERED (ID, VERSION_ID) VALUES (1, 'written')");
  write->ExecSQL();
  EXPECT_EQ(site_->Medical().Rows("SELECT VERSION_ID FROM USER_REGISTERED"),
            std::vector<std::string>{"written"});

  module->DropConnections();
  for (zel::TZel_Connection* c :
       {&module->iboMedicalDBConnection, &module->IB_Connection1, &module->ibcImgWDB,
        &module->IB_BackupLogDB, &module->IB_ConnectionVXDOCS}) {
    EXPECT_FALSE(c->Connected()) << c->Name();
  }
  EXPECT_EQ(capture_.Log().Texts("ERROR").size(), 0u);
  module.reset();
  // Nothing outside keeps pointing into the destroyed module.
  EXPECT_EQ(zel::localDBConnection(), nullptr);
  EXPECT_EQ(zel::TZelDocument::Connection(), nullptr);
}

TEST_P(DataModuleTest, TheImageAndDocumentDatabasesAreOptional) {
  MakeSite(false);
  auto module = MakeModule();
  ASSERT_TRUE(module->MakeConnections(false));
  EXPECT_TRUE(module->iboMedicalDBConnection.Connected());
  EXPECT_FALSE(module->IB_Connection1.Connected());
  EXPECT_FALSE(module->IB_ConnectionVXDOCS.Connected());
  // Not silent: what a desktop program shows in boxes is written as information.
  EXPECT_TRUE(capture_.Log().HasStartingWith(
      "INFO", "Cannot connect to image database (" + module->IB_Connection1.DatabaseName() +
                  ").\rYou may continue using the application; however, scanned documents and "
                  "images will not be accessible."));
  EXPECT_TRUE(capture_.Log().HasStartingWith(
      "INFO", "Cannot connect to document repository (" +
                  module->IB_ConnectionVXDOCS.DatabaseName() + ") Error: "));
  EXPECT_FALSE(capture_.Log().HasStartingWith("ERROR", "Database connection error: "));

  // The backup log: its failure is reported and the module stays connected.
  EXPECT_FALSE(module->ConnectBackupLog(true));
  EXPECT_TRUE(capture_.Log().HasStartingWith("INFO", "Cannot connect to backups database ("));
  EXPECT_EQ(terminations_, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, DataModuleTest, AllEngines(), EngineParamName);

// ---- Databases that cannot be reached --------------------------------------------------------

struct UnreachableCase {
  std::string name;
  Engine engine;
  // The [IB] section of the site.
  std::function<std::string(const fs::path& folder)> config;
};

// A medical database that does not exist, a wrong password, a server that does not answer: the
// connection error is logged and MakeConnections answers false, without a termination.
TEST(DataModuleBadInputTest, AMedicalDatabaseThatCannotBeReachedFailsMakeConnections) {
  const auto mysql = [](const std::string& database, const std::string& password, int port) {
    const auto server = MariaDbServer();
    return "[IB]\nProvider=MySQL\nServerName=127.0.0.1\nPortNumber=" +
           std::to_string(port ? port : server->port) + "\nDBNameMedical=" + database +
           "\nUsrMed=" + server->user + "\nPwdMed=" + zel::VXEncryptString(password, true) + "\n";
  };
  const std::vector<UnreachableCase> cases = {
      {"Firebird file that does not exist", Engine::Firebird,
       [](const fs::path& folder) {
         return "[IB]\nProvider=InterBase\nNetPathMed=" + folder.string() +
                "/\nDBNameMedical=missing.fdb\nUsrMed=SYSDBA\nPwdMed=" +
                zel::VXEncryptString("x", true) + "\n";
       }},
      {"Firebird server that does not answer", Engine::Firebird,
       [](const fs::path& folder) {
         return "[IB]\nProvider=InterBase\nNetPathMed=127.0.0.1/1:" + folder.string() +
                "/\nDBNameMedical=medical.fdb\nUsrMed=SYSDBA\nPwdMed=" +
                zel::VXEncryptString("x", true) + "\n";
       }},
      {"MariaDB database that does not exist", Engine::MariaDB,
       [&](const fs::path&) { return mysql("vx_missing_db", MariaDbServer()->password, 0); }},
      {"MariaDB wrong password", Engine::MariaDB,
       [&](const fs::path&) { return mysql("medical", "wrong-password", 0); }},
      {"MariaDB server that does not answer", Engine::MariaDB,
       [&](const fs::path&) { return mysql("medical", "x", 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!Unavailable(c.engine).empty()) continue;
    TempDir dir;
    zel::capture::TLogCaptureScope capture;
    tenants::MasterSite::WriteSiteConfig(dir.path(), c.config(dir.path()));
    int terminations = 0;
    {
      TDataModuleDB module([&] { ++terminations; });
      EXPECT_FALSE(module.MakeConnections(true));
      EXPECT_FALSE(module.iboMedicalDBConnection.Connected());
      EXPECT_TRUE(capture.Log().HasStartingWith(
          "ERROR", "Database connection error: Cannot connect to medical database (" +
                       module.iboMedicalDBConnection.DatabaseName() + ") Error: "));
      // Before the module was ever connected nothing is recycled.
      EXPECT_FALSE(module.TryingToRecycle());
    }
    EXPECT_EQ(terminations, 0);
    zel::SetConfigFilePath("");
  }
}

// ---- The version check -------------------------------------------------------------------------

struct VersionCase {
  std::string name;
  std::string level;  // the database's metadata level ("" leaves the level table empty)
  std::string start;  // the row of this program's version ("<none>": no row)
  std::string end;    // "<null>" for NULL
  bool allowed;
};

class VersionCheckTest : public DataModuleTest {
 protected:
  // This program's version as the check writes it: major.minor.release.
  static std::string ProgramVersion() {
    std::string version = zel::kProductVersion;
    if (std::count(version.begin(), version.end(), '.') > 2) {
      version = version.substr(0, version.rfind('.'));
    }
    return version;
  }
};

TEST_P(VersionCheckTest, TheProgramVersionMustBeAllowedForTheMetadataLevel) {
  MakeSite(false);
  auto module = MakeModule();
  ASSERT_TRUE(module->MakeConnections(true));
  // On MySQL the level is the highest CHANGELOG key and the version carries "_mysql".
  const bool mysql = GetParam() == Engine::MariaDB;
  const std::string version = ProgramVersion() + (mysql ? "_mysql" : "");
  const std::vector<VersionCase> cases = {
      {"open-ended, level above the start", "12", "9", "", true},
      {"open-ended, 10 is above 9", "10", "9", "<null>", true},
      {"open-ended, 9 is below 10", "9", "10", "", false},
      {"bounded, 9 is within 2 to 10", "9", "2", "10", true},
      {"bounded, 11 is above 10", "11", "2", "10", false},
      {"bounded, the end itself", "10", "2", "10", true},
      {"no row for this version", "10", "<none>", "", false},
      {"no level", "", "1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& db = site_->Medical();
    db.Exec("DELETE FROM VX_METADATA_VERSION_CONTROL");
    db.Exec("DELETE FROM USER_REGISTERED");
    db.Exec("DELETE FROM CHANGELOG");
    // A row of another version always matches the level: it must not count.
    db.Exec(
        "INSERT INTO VX_METADATA_VERSION_CONTROL (ID, VX_VERSION_ID, METADATA_START_NUM) "
        "VALUES (1, '1.0.0', '0')");
    if (c.start != "<none>") {
      db.Exec(
          "INSERT INTO VX_METADATA_VERSION_CONTROL (ID, VX_VERSION_ID, METADATA_START_NUM, "
          "METADATA_END_NUM) VALUES (2, '" +
          version + "', '" + c.start + "', " + (c.end == "<null>" ? "NULL" : "'" + c.end + "'") +
          ")");
    }
    if (!c.level.empty()) {
      if (mysql) {
        db.Exec("INSERT INTO CHANGELOG (ID, DESCRIPTION) VALUES (" + c.level + ", 'latest')");
        db.Exec("INSERT INTO CHANGELOG (ID, DESCRIPTION) VALUES (1, 'first')");
      } else {
        db.Exec("INSERT INTO USER_REGISTERED (ID, VERSION_ID) VALUES (1, '" + c.level + "')");
      }
    }
    std::string vx = "untouched", level = "untouched";
    EXPECT_EQ(module->CompareVX_EXE_to_DB_Version(vx, level), c.allowed);
    EXPECT_EQ(vx, version);
    EXPECT_EQ(level, c.level);
  }
  EXPECT_TRUE(capture_.Log().HasStartingWith(
      "WARNING", "TDataModuleDB.CompareVX_EXE_to_DB_Version: version " + version +
                     " is not allowed for database metadata level '9'"));
}

// Levels that are not whole numbers compare as text, in the statement itself.
TEST_P(VersionCheckTest, DottedLevelsCompareAsText) {
  MakeSite(false);
  auto module = MakeModule();
  ASSERT_TRUE(module->MakeConnections(true));
  auto& db = site_->Medical();
  if (GetParam() == Engine::MariaDB) db.Exec("DROP TABLE CHANGELOG");  // level from USER_REGISTERED
  db.Exec("INSERT INTO USER_REGISTERED (ID, VERSION_ID) VALUES (1, ' 9.2.5 ')");
  db.Exec(
      "INSERT INTO VX_METADATA_VERSION_CONTROL (ID, VX_VERSION_ID, METADATA_START_NUM, "
      "METADATA_END_NUM) VALUES (1, '" +
      ProgramVersion() + "', '9.2.0', '9.3')");
  std::string vx, level;
  EXPECT_TRUE(module->CompareVX_EXE_to_DB_Version(vx, level));
  EXPECT_EQ(vx, ProgramVersion());
  EXPECT_EQ(level, " 9.2.5 ");
  db.Exec("UPDATE VX_METADATA_VERSION_CONTROL SET METADATA_END_NUM = '9.2.4'");
  EXPECT_FALSE(module->CompareVX_EXE_to_DB_Version(vx, level));
  db.Exec("UPDATE VX_METADATA_VERSION_CONTROL SET METADATA_END_NUM = ''");
  EXPECT_TRUE(module->CompareVX_EXE_to_DB_Version(vx, level));
}

TEST_P(VersionCheckTest, AMissingVersionTableIsLoggedAndRaised) {
  MakeSite(false);
  auto module = MakeModule();
  ASSERT_TRUE(module->MakeConnections(true));
  site_->Medical().Exec("DROP TABLE VX_METADATA_VERSION_CONTROL");
  site_->Medical().Exec("INSERT INTO USER_REGISTERED (ID, VERSION_ID) VALUES (1, '9.1')");
  if (GetParam() == Engine::MariaDB) site_->Medical().Exec("DROP TABLE CHANGELOG");
  std::string vx, level;
  try {
    module->CompareVX_EXE_to_DB_Version(vx, level);
    FAIL() << "a missing table gave an answer";
  } catch (const zel::EAbort&) {
    FAIL() << "a missing table is not a dropped connection";
  } catch (const zel::Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("CompareVX_EXE_to_DB_Version: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(
      capture_.Log().HasStartingWith("ERROR", "TDataModuleDB.CompareVX_EXE_to_DB_Version: "));
  EXPECT_EQ(terminations_, 0);
  EXPECT_TRUE(module->iboMedicalDBConnection.Connected());
}

INSTANTIATE_TEST_SUITE_P(Engines, VersionCheckTest, AllEngines(), EngineParamName);

// ---- A server stopped and started again under the running module ------------------------------

// A practice whose medical, image and document databases live on a private server of one engine.
class RestartedServerTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (std::string why = service::PrivatePracticeUnavailable(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    site_ = std::make_unique<service::PrivatePracticeSite>(GetParam(), dir_.path());
  }
  void TearDown() override {
    module_.reset();
    site_.reset();
    zel::TZelDocument::SetConnection(nullptr);
  }
  void StopServer() { site_->StopServer(); }
  void StartServer() { site_->StartServer(); }
  int Count(const std::string& level, const std::string& text) {
    return CountLines(capture_.Log(), level, text);
  }

  TempDir dir_;
  zel::capture::TLogCaptureScope capture_;
  std::unique_ptr<service::PrivatePracticeSite> site_;
  std::unique_ptr<TDataModuleDB> module_;
  int terminations_ = 0;
};

constexpr const char* kDropped =
    "Database connection has dropped. Press [Retry] to try to reconnect. Press [Abort] to exit, "
    "then restart application. If you get this message repeatedly or the program behaves "
    "erratically after an attempted Retry, exit and seek assistance for the problem. Otherwise "
    "irretrievable loss of medical records could occur.";
constexpr const char* kCannotReconnect =
    "Cannot reconnect to database after dropped network connection. Press [OK] to exit "
    "application, then try to restart.";

TEST_P(RestartedServerTest, ARestartedServerIsReconnectedAndAServerThatStaysDownTerminates) {
  module_ = std::make_unique<TDataModuleDB>([this] { ++terminations_; });
  ASSERT_TRUE(module_->MakeConnections(true));
  ASSERT_TRUE(module_->IB_Connection1.Connected());
  ASSERT_TRUE(module_->IB_ConnectionVXDOCS.Connected());
  auto write = zel::CreateQuery(true);
  write->SetSQL("INSERT INTO USER_REGISTERED (ID, VERSION_ID) VALUES (1, 'before')");
  write->ExecSQL();
  // A write transaction left open: the recycle rolls it back on the dead connection.
  module_->tr_Medical_write.StartTransaction();
  ASSERT_TRUE(module_->tr_Medical_write.Active());
  auto read = zel::CreateQuery(false);
  read->SetSQL("SELECT VERSION_ID FROM USER_REGISTERED");

  StopServer();
  StartServer();
  // The statement that met the dropped connection ends silently; the module reconnects.
  EXPECT_THROW(read->Open(), zel::EAbort);
  EXPECT_EQ(Count("ERROR", kDropped), 1);
  EXPECT_EQ(Count("INFO",
                  "TDataModuleDB.RecycleConnections: reconnected after a dropped network "
                  "connection"),
            1);
  EXPECT_EQ(terminations_, 0);
  EXPECT_FALSE(module_->TryingToRecycle());
  EXPECT_FALSE(module_->tr_Medical_write.Active());
  EXPECT_TRUE(module_->iboMedicalDBConnection.Connected());
  EXPECT_TRUE(module_->IB_Connection1.Connected());
  EXPECT_TRUE(module_->IB_ConnectionVXDOCS.Connected());
  EXPECT_EQ(zel::localDBConnection(), &module_->iboMedicalDBConnection);
  // The same query works again, and what was written before the restart is there.
  read->Open();
  ASSERT_FALSE(read->Eof());
  EXPECT_EQ(read->Fields(0).AsString(), "before");
  read->Close();

  // A server that stays down: the reconnect fails and the application is terminated.
  StopServer();
  EXPECT_THROW(read->Open(), zel::EAbort);
  EXPECT_EQ(Count("ERROR", kDropped), 2);
  EXPECT_EQ(Count("ERROR", kCannotReconnect), 1);
  EXPECT_TRUE(capture_.Log().HasStartingWith(
      "ERROR", "TDataModuleDB.RecycleConnections: Cannot connect to medical database ("));
  EXPECT_EQ(terminations_, 1);
  EXPECT_FALSE(module_->TryingToRecycle());
  StartServer();
}

INSTANTIATE_TEST_SUITE_P(Engines, RestartedServerTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::desktop
