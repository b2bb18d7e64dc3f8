#include "zelkit/data/connection_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/log_capture.h"
#include "zelkit/core/process.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

// A private folder tree for the special folders, the configuration globals saved and restored,
// and the log captured.
class ConnectionSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vx-setup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "cwd");
    SaveEnv("VX_COMMON_APPDATA", root_ / "common");
    SaveEnv("VX_LOCAL_APPDATA", root_ / "local");
    SaveEnv("VX_DOCUMENTS", root_ / "docs");
    savedConfig_ = ConfigFilePath();
    savedLocal_ = LocalFolder();
    savedArgs_ = ProcessArguments();
    savedCwd_ = fs::current_path();
    fs::current_path(root_ / "cwd");
    SetConfigFilePath("");
    SetLocalFolder("");
    capture_.emplace();
  }

  void TearDown() override {
    capture_.reset();
    fs::current_path(savedCwd_);
    SetProcessArguments(savedArgs_);
    SetConfigFilePath(savedConfig_);
    SetLocalFolder(savedLocal_);
    for (const auto& [name, value] : savedEnv_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(root_);
  }

  void SaveEnv(const std::string& name, const fs::path& value) {
    const char* old = std::getenv(name.c_str());
    savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  static void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // Writes vxsetup.ini with the given lines and points ConfigFilePath at it.
  void UseIni(const std::string& text) {
    WriteFile(root_ / "vxsetup.ini", text);
    SetConfigFilePath((root_ / "vxsetup.ini").string());
  }

  const capture::TCapturedLog& Log() const { return capture_->Log(); }

  fs::path root_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
  std::string savedConfig_;
  std::string savedLocal_;
  std::vector<std::string> savedArgs_;
  fs::path savedCwd_;
  std::optional<capture::TLogCaptureScope> capture_;
};

TEST_F(ConnectionSetupTest, DefaultsOfAnAlmostEmptyFile) {
  UseIni("[IB]\n");
  TZelConnectionSetup setup;
  EXPECT_EQ(ConfiguredProvider(), "InterBase");
  EXPECT_EQ(setup.ZoneID(), 1);
  EXPECT_EQ(setup.UniqueID(), -1);

  EXPECT_EQ(setup.Master_DB().ProviderName(), "MySQL");
  EXPECT_EQ(setup.Master_DB().Server(), "");
  EXPECT_EQ(setup.Master_DB().Database(), "master");
  EXPECT_EQ(setup.Master_DB().Port(), 3306);
  EXPECT_EQ(setup.Master_DB().Username(), "");
  EXPECT_EQ(setup.Master_DB().Password(), "");  // single-tenant installation

  EXPECT_EQ(setup.Master_Log_DB().ProviderName(), "");
  EXPECT_EQ(setup.Master_Log_DB().Server(), "");
  EXPECT_EQ(setup.Master_Log_DB().DatabaseName(), "BACKUPLOG.GDB");
  EXPECT_EQ(setup.Master_Log_DB().Database(), "BACKUPLOG.GDB");

  EXPECT_EQ(setup.Medical().ProviderName(), "InterBase");
  EXPECT_EQ(setup.Medical().DatabaseName(), "medical.gdb");
  EXPECT_EQ(setup.Medical().Database(), "medical.gdb");
  EXPECT_EQ(setup.Medical().Server(), "");
  EXPECT_EQ(setup.Image().ProviderName(), "InterBase");
  EXPECT_EQ(setup.Image().DatabaseName(), "docimage.gdb");
  EXPECT_EQ(setup.Image().Server(), "");
  EXPECT_EQ(setup.DocumentDBName(), "vxdocs.gdb");
}

TEST_F(ConnectionSetupTest, ProviderIsNormalised) {
  const struct {
    const char* written;
    const char* provider;
  } cases[] = {{"mysql", "MySQL"},         {"MYSQL", "MySQL"},         {"MySql", "MySQL"},
               {"interbase", "InterBase"}, {"INTERBASE", "InterBase"}, {"InterBase", "InterBase"},
               {"Firebird", "Firebird"}};
  for (const auto& c : cases) {
    UseIni(std::string("[IB]\nProvider=") + c.written + "\n");
    TZelConnectionSetup setup;
    EXPECT_EQ(ConfiguredProvider(), c.provider) << c.written;
    EXPECT_EQ(setup.Medical().ProviderName(), c.provider) << c.written;
    EXPECT_EQ(setup.Image().ProviderName(), c.provider) << c.written;
  }
}

TEST_F(ConnectionSetupTest, ConfiguredProviderOutlivesTheObject) {
  UseIni("[ib]\nprovider=mysql\n");  // section and key names in any case
  { TZelConnectionSetup setup; }
  EXPECT_EQ(ConfiguredProvider(), "MySQL");
}

TEST_F(ConnectionSetupTest, UnknownProviderKeepsTheFirstPassAndLogsIt) {
  UseIni(
      "[IB]\nProvider=Firebird\nNetPathMed=C:\\data\\\nServerName=db9\nUsrMed= bob \n"
      "DBNameDoc=docs.fdb\n");
  TZelConnectionSetup setup;
  EXPECT_EQ(setup.Medical().ProviderName(), "Firebird");
  EXPECT_EQ(setup.Medical().DatabaseName(), "C:\\data\\medical.gdb");
  EXPECT_EQ(setup.Medical().Database(), "C:\\data\\medical.gdb");
  EXPECT_EQ(setup.Medical().Server(), "localhost");
  EXPECT_EQ(setup.Medical().Port(), 0);
  EXPECT_EQ(setup.Medical().Username(), "bob");
  EXPECT_EQ(setup.Image().Database(), "");
  EXPECT_EQ(setup.Image().DatabaseName(), "");
  EXPECT_EQ(setup.Image().Server(), "");
  EXPECT_EQ(setup.Image().Username(), "bob");
  EXPECT_EQ(setup.DocumentDBName(), "");
  EXPECT_TRUE(
      Log().Has("TRACE", "ZelConnectionSetup.create: ERROR: Invalid Provider Name: Firebird"));
}

TEST_F(ConnectionSetupTest, InterBaseDriveRule) {
  const struct {
    const char* netPathMed;
    const char* netPathImg;  // nullptr: no key
    const char* medDatabase;
    const char* medServer;
    const char* imgDatabase;
    const char* imgServer;
  } cases[] = {
      {"C:\\data\\", nullptr, "C:\\data\\medical.gdb", "localhost", "C:\\data\\docimage.gdb",
       "localhost"},
      {"db1:C:\\data\\", nullptr, "db1:C:\\data\\medical.gdb", "", "db1:C:\\data\\docimage.gdb",
       ""},
      {"", nullptr, "medical.gdb", "", "docimage.gdb", ""},
      {"/srv/vx/", nullptr, "/srv/vx/medical.gdb", "", "/srv/vx/docimage.gdb", ""},
      {"db1:/srv/vx/", "D:\\img\\", "db1:/srv/vx/medical.gdb", "", "D:\\img\\docimage.gdb",
       "localhost"},
      {"C:\\data\\", "img1:/images/", "C:\\data\\medical.gdb", "localhost",
       "img1:/images/docimage.gdb", ""},
  };
  for (const auto& c : cases) {
    std::string ini = std::string("[IB]\nProvider=InterBase\nNetPathMed=") + c.netPathMed + "\n";
    if (c.netPathImg) ini += std::string("NetPathImg=") + c.netPathImg + "\n";
    UseIni(ini);
    TZelConnectionSetup setup;
    SCOPED_TRACE(c.netPathMed);
    EXPECT_EQ(setup.Medical().Database(), c.medDatabase);
    EXPECT_EQ(setup.Medical().DatabaseName(), c.medDatabase);
    EXPECT_EQ(setup.Medical().Server(), c.medServer);
    EXPECT_EQ(setup.Image().Database(), c.imgDatabase);
    EXPECT_EQ(setup.Image().DatabaseName(), c.imgDatabase);
    EXPECT_EQ(setup.Image().Server(), c.imgServer);
  }
}

TEST_F(ConnectionSetupTest, InterBaseSettingsAndTraceLines) {
  UseIni(R"([IB]
Provider=InterBase
MasterProvider=InterBase
NetPathMaster=master1:/srv/master/
MasterDBName=ZONE.FDB
UsrMaster=SYSDBA
PwdMaster=651F12E8E5110B443BD45E6A2F94F128
Zone=$1F
NetPathMed=C:\data\
DBNameMedical=med2.gdb
DBNameImage=img2.gdb
DBNameDoc=docs2.gdb
UsrMed=  nurse  
PwdMed=  L,|mzk>  
NetPathMasterLog=logs1:/srv/log/
MasterLogDBName=LOG.FDB
[SYSTEM]
ID=0x2A
)");
  TZelConnectionSetup setup;
  EXPECT_EQ(setup.ZoneID(), 31);
  EXPECT_EQ(setup.UniqueID(), 42);
  EXPECT_EQ(setup.Master_DB().ProviderName(), "InterBase");
  EXPECT_EQ(setup.Master_DB().Database(), "master1:/srv/master/ZONE.FDB");
  EXPECT_EQ(setup.Master_DB().Server(), "");
  EXPECT_EQ(setup.Master_DB().Port(), 0);
  EXPECT_EQ(setup.Master_DB().Username(), "SYSDBA");
  EXPECT_EQ(setup.Master_DB().Password(), "651F12E8E5110B443BD45E6A2F94F128");
  EXPECT_EQ(setup.Master_Log_DB().Server(), "logs1:/srv/log/");
  EXPECT_EQ(setup.Master_Log_DB().DatabaseName(), "logs1:/srv/log/LOG.FDB");
  EXPECT_EQ(setup.Medical().Database(), "C:\\data\\med2.gdb");
  EXPECT_EQ(setup.Medical().Username(), "nurse");
  EXPECT_EQ(setup.Medical().Password(), "L,|mzk>");  // stored form, not decrypted
  EXPECT_EQ(setup.Image().Database(), "C:\\data\\img2.gdb");
  EXPECT_EQ(setup.Image().Username(), "nurse");
  EXPECT_EQ(setup.Image().Password(), "");  // never the medical password
  EXPECT_EQ(setup.DocumentDBName(), "docs2.gdb");

  EXPECT_TRUE(Log().Has("TRACE",
                        "ZelConnectionSetup.create: ConMaster.ProviderName: InterBase, "
                        "ConMaster.Database: master1:/srv/master/ZONE.FDB, ConMaster.Server: , "
                        "ConMaster.Zone: 31"));
  EXPECT_TRUE(Log().Has("TRACE",
                        "ZelConnectionSetup.create: ConMedical.DatabaseName: C:\\data\\med2.gdb, "
                        "ConMedical.Database: C:\\data\\med2.gdb, ConMedical.Server: localhost, "
                        "ConMedical.ProviderName: InterBase, ConMedical.SQLDialect: 0, "
                        "ConMedical.CharSet: "));
  EXPECT_TRUE(Log().Has("TRACE",
                        "ZelConnectionSetup.create: conImage.DatabaseName: C:\\data\\img2.gdb, "
                        "conImage.Database: C:\\data\\img2.gdb, conImage.Server: localhost, "
                        "conImage.ProviderName: InterBase, conImage.SQLDialect: 0, "
                        "conImage.CharSet: "));
  for (const auto& line : Log().Lines()) {
    EXPECT_EQ(line.text.find("L,|mzk>"), std::string::npos) << "a stored password was logged";
  }
}

TEST_F(ConnectionSetupTest, MySQLSettingsAndTraceLines) {
  UseIni(R"([IB]
Provider=MySQL
NetPathMaster=dbhost:3306
MasterPortNumber=0x0CEB
ServerName=db7
PortNumber=3310
UsrMed=vx
UsrImg=  imguser 
PwdImg= secret 
NetPathMed=C:\ignored\
)");
  TZelConnectionSetup setup;
  EXPECT_EQ(setup.Master_DB().Server(), "dbhost");
  EXPECT_EQ(setup.Master_DB().Database(), "master");
  EXPECT_EQ(setup.Master_DB().Port(), 3307);
  EXPECT_EQ(setup.Master_Log_DB().Server(), "dbhost:3306");
  EXPECT_EQ(setup.Master_Log_DB().DatabaseName(), "dbhost:3306BACKUPLOG.GDB");
  EXPECT_EQ(setup.Medical().Server(), "db7");
  EXPECT_EQ(setup.Medical().Port(), 3310);
  EXPECT_EQ(setup.Medical().Database(), "medical");
  EXPECT_EQ(setup.Medical().DatabaseName(), "medical");
  EXPECT_EQ(setup.Image().Server(), "db7");
  EXPECT_EQ(setup.Image().Port(), 3310);
  EXPECT_EQ(setup.Image().Database(), "docimage");
  EXPECT_EQ(setup.Image().Username(), "imguser");
  EXPECT_EQ(setup.Image().Password(), "secret");
  EXPECT_EQ(setup.DocumentDBName(), "vxdocs");

  EXPECT_TRUE(Log().Has("TRACE",
                        "ZelConnectionSetup.create: ConMaster.ProviderName: MySQL, "
                        "ConMaster.Database: master, ConMaster.Server: dbhost, ConMaster.Zone: 1"));
  EXPECT_TRUE(Log().Has("TRACE",
                        "ZelConnectionSetup.create: ConMedical.DatabaseName: medical, "
                        "ConMedical.Database: medical, ConMedical.Server: db7, "
                        "ConMedical.ProviderName: MySQL, ConMedical.Port: 3310"));
  EXPECT_TRUE(Log().Has("TRACE",
                        "ZelConnectionSetup.create: conImage.DatabaseName: docimage, "
                        "conImage.Database: docimage, conImage.Server: db7, "
                        "conImage.ProviderName: MySQL, conImage.Port: 3310"));
}

TEST_F(ConnectionSetupTest, MasterLocation) {
  const struct {
    const char* lines;
    const char* provider;
    const char* server;
    const char* database;
    int port;
  } cases[] = {
      {"NetPathMaster=dbhost:3306", "MySQL", "dbhost", "master", 3306},
      {"NetPathMaster=dbhost", "MySQL", "dbhost", "master", 3306},
      {"NetPathMaster=dbhost\nMasterDBName=zone2\nMasterPortNumber=3307", "MySQL", "dbhost",
       "zone2", 3307},
      {"NetPathMaster=dbhost\nMasterPortNumber=33o6", "MySQL", "dbhost", "master", 3306},
      {"MasterProvider=InterBase\nNetPathMaster=/srv/", "InterBase", "", "/srv/MASTER.FDB", 0},
      // Only the exact spellings select a branch.
      {"MasterProvider=mysql\nNetPathMaster=dbhost", "mysql", "", "", 0},
      {"MasterProvider=interbase\nNetPathMaster=/srv/", "interbase", "", "", 0},
  };
  for (const auto& c : cases) {
    UseIni(std::string("[IB]\n") + c.lines + "\n");
    TZelConnectionSetup setup;
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(setup.Master_DB().ProviderName(), c.provider);
    EXPECT_EQ(setup.Master_DB().Server(), c.server);
    EXPECT_EQ(setup.Master_DB().Database(), c.database);
    EXPECT_EQ(setup.Master_DB().Port(), c.port);
  }
}

TEST_F(ConnectionSetupTest, IntegersAreDecimalOrHexadecimalElseTheDefault) {
  const struct {
    const char* written;
    int zone;
  } cases[] = {{"7", 7},     {"0x10", 16}, {"$10", 16},  {"-3", -3},
               {"seven", 1}, {"", 1},      {"12abc", 1}, {"99999999999", 1}};
  for (const auto& c : cases) {
    UseIni(std::string("[IB]\nZone=") + c.written + "\nPortNumber=" + c.written +
           "\nProvider=MySQL\n[SYSTEM]\nID=" + c.written + "\n");
    TZelConnectionSetup setup;
    EXPECT_EQ(setup.ZoneID(), c.zone) << c.written;
    EXPECT_EQ(setup.UniqueID(), c.zone == 1 ? -1 : c.zone) << c.written;
    EXPECT_EQ(setup.Medical().Port(), c.zone == 1 ? 3306 : c.zone) << c.written;
  }
}

TEST_F(ConnectionSetupTest, ASetPathToAMissingFileReadsAllDefaults) {
  SetConfigFilePath((root_ / "absent/vxsetup.ini").string());
  TZelConnectionSetup setup;
  EXPECT_EQ(setup.Medical().Database(), "medical.gdb");
  EXPECT_EQ(setup.Master_DB().Database(), "master");
  EXPECT_EQ(ConfigFilePath(), (root_ / "absent/vxsetup.ini").string());
}

TEST_F(ConnectionSetupTest, NoFileAnywhereRaisesFileNotFound) {
  try {
    TZelConnectionSetup setup;
    FAIL() << "constructed without a configuration file";
  } catch (const EZelException&) {
    FAIL() << "EFileNotFoundException must not be an EZelException";
  } catch (const EFileNotFoundException& e) {
    EXPECT_STREQ(e.what(), "vxsetup.ini was not found, unable to initialize program");
  }
  EXPECT_EQ(ConfigFilePath(), "");
  EXPECT_TRUE(Log().Lines().empty());
}

TEST_F(ConnectionSetupTest, LocatorPrefersTheCurrentFolder) {
  WriteFile(root_ / "cwd/vxsetup.ini", "[IB]\nProvider=MySQL\n");
  WriteFile(root_ / "common/Halvard Software/Quillmere/vxsetup.ini", "[IB]\n");
  SetLocalFolder("stale");
  TZelConnectionSetup setup;
  EXPECT_EQ(fs::path(ConfigFilePath()), fs::absolute(root_ / "cwd/vxsetup.ini"));
  EXPECT_EQ(ConfiguredProvider(), "MySQL");
  EXPECT_EQ(LocalFolder(), "");
  EXPECT_TRUE(fs::is_directory(root_ / "docs/Quillmere"));
}

TEST_F(ConnectionSetupTest, LocatorFallsBackToTheProgramDataFolder) {
  WriteFile(root_ / "common/Halvard Software/Quillmere/vxsetup.ini", "[IB]\nProvider=mysql\n");
  ASSERT_TRUE(LocateConfigFile("vxsetup.ini", false));
  EXPECT_EQ(ConfigFilePath(), (root_ / "common/Halvard Software/Quillmere/vxsetup.ini").string());
  EXPECT_EQ(LocalFolder(), (root_ / "local/Halvard Software/Quillmere/").string());
  EXPECT_TRUE(fs::is_directory(LocalFolder()));
  EXPECT_TRUE(fs::is_directory(root_ / "docs/Quillmere"));
}

TEST_F(ConnectionSetupTest, LocatorUsesTheSiteIdFromTheCommandLine) {
  WriteFile(root_ / "common/Halvard Software/Quillmere/7/vxsetup.ini", "[IB]\n");
  SetProcessArguments({"data_tests", "INSTANCE_ID=x", "id= 7 "});
  EXPECT_EQ(ProgramDataFolder(), (root_ / "common/Halvard Software/Quillmere/7/").string());
  ASSERT_TRUE(LocateConfigFile("vxsetup.ini", false));
  EXPECT_EQ(ConfigFilePath(), (root_ / "common/Halvard Software/Quillmere/7/vxsetup.ini").string());
}

TEST_F(ConnectionSetupTest, LocatorNotFoundChangesNothing) {
  SetConfigFilePath("/kept/vxsetup.ini");
  SetLocalFolder("/kept/");
  EXPECT_FALSE(LocateConfigFile("vxsetup.ini", false));
  EXPECT_TRUE(Log().Lines().empty());
  EXPECT_FALSE(LocateConfigFile("vxsetup.ini", true));
  EXPECT_TRUE(Log().Has("ERROR", "Cannot continue: vxsetup.ini configuration file is missing!"));
  EXPECT_EQ(ConfigFilePath(), "/kept/vxsetup.ini");
  EXPECT_EQ(LocalFolder(), "/kept/");
  EXPECT_FALSE(fs::exists(root_ / "docs/Quillmere"));
}

TEST_F(ConnectionSetupTest, CommandLineValue) {
  SetProcessArguments({"ID=99", "--config", "x.ini", "instance_id=  Zone 4  ", "ID=5", "ID=6",
                       "IDX=1", "NAME=" + std::string(300, 'n')});
  EXPECT_EQ(CommandLineValue("ID"), "5");  // the program name is not searched
  EXPECT_EQ(CommandLineValue("INSTANCE_ID"), "Zone 4");
  EXPECT_EQ(CommandLineValue("NAME"), std::string(255, 'n'));
  EXPECT_EQ(CommandLineValue("MISSING"), "");
}

TEST(SpecialFolder, UnknownIdentifierGivesEmptyText) { EXPECT_EQ(SpecialFolder(0), ""); }

}  // namespace
}  // namespace zel
