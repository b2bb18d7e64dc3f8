// The password trial against real servers that check passwords (the Firebird test server and the
// MariaDB test server), and the stored forms read from a master for real.

#include <gtest/gtest.h>

#include "tests/tenants/tenant_fixture.h"
#include "zelkit/data/zel_connections.h"

namespace vxtest::tenants {
namespace {

// kRight is the password each test user is created with on the server, while kWrong is never set
// there, so a login with it is refused.
constexpr const char* kRight = "Right-Pa55word";
constexpr const char* kWrong = "Wr0ng-Pa55word";
// Every trial line in the log starts with this prefix; the checks below append the message text to
// it.
const std::string kTrial = "ZelConnections.TestDecryptedPswd: ";

// A database on a server that checks passwords.
std::unique_ptr<TestDatabase> ServerDatabase(Engine engine) {
  // Firebird gets a database on the Firebird test server, and any other engine value gets a
  // MariaDB database.
  if (engine == Engine::Firebird) return TestDatabase::OnFirebirdServer();
  return std::make_unique<TestDatabase>(Engine::MariaDB);
}

// Returns an empty string when the engine's server can be used, otherwise the reason to skip; for
// Firebird the test server is checked before Unavailable.
std::string ServerMissing(Engine engine) {
  if (engine == Engine::Firebird && !FirebirdServer()) return "no Firebird test server";
  return Unavailable(engine);
}

class PasswordTrialTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // A skip here leaves db_ and user_ null; TearDown still runs, and resetting an empty
    // unique_ptr does nothing.
    if (std::string why = ServerMissing(GetParam()); !why.empty()) GTEST_SKIP() << why;
    db_ = ServerDatabase(GetParam());
    user_ = std::make_unique<DatabaseUser>(*db_, kRight);
  }
  void TearDown() override {
    // The user is dropped first because DatabaseUser runs its DROP USER through the database it
    // holds by reference.
    user_.reset();
    db_.reset();
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<DatabaseUser> user_;
};

// One trial: the stored form put on the connection, the cloud flag passed to TestDecryptedPswd,
// the password it must return and leave on the connection, and whether the success and older-form
// trace lines appear.
struct TrialCase {
  const char* what;
  std::string stored;
  bool cloud;
  std::string expectedPassword;
  bool connects;
  bool triesOlderForm;
  std::string lastFailure;  // start of the last failure line after the kind, "" for none
};

TEST_P(PasswordTrialTest, FindsTheStoredFormByConnecting) {
  // The right password in any form comes back decoded. Only a current-form right password succeeds
  // without trying the older form. A wrong password in the current form returns "", while an older
  // form of a wrong password returns that wrong password decoded.
  const std::vector<TrialCase> cases = {
      {"current form", zel::VXEncryptString(kRight, true), true, kRight, true, false, ""},
      {"cloud form", zel::AESEncryptHex(kRight), true, kRight, true, true, ""},
      {"on-premise form", zel::XorPassword(kRight), false, kRight, true, true, ""},
      {"current form of a wrong password, cloud", zel::VXEncryptString(kWrong, true), true, "",
       false, true, "Cloud client: Could not use the OLD pswd encryption for database MEDICAL. "},
      {"cloud form of a wrong password", zel::AESEncryptHex(kWrong), true, kWrong, false, true,
       "Cloud client: Could not connect to the database MEDICAL using the OLD pswd encryption. "},
      {"on-premise form of a wrong password", zel::XorPassword(kWrong), false, kWrong, false, true,
       "On-Premise client: Could not connect to the database MEDICAL using the OLD pswd "
       "encryption. "},
  };
  for (const TrialCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop, so each case is checked against its own capture.
    zel::capture::TLogCaptureScope capture;
    zel::TZel_Connection connection;
    db_->ApplyTo(connection);
    connection.SetUsername(user_->Name());
    connection.SetPassword(c.stored);

    // The result is both returned and left on the connection, and the trial must not leave the
    // connection open.
    EXPECT_EQ(zel::TestDecryptedPswd(connection, "MEDICAL", c.cloud), c.expectedPassword);
    EXPECT_EQ(connection.Password(), c.expectedPassword);
    EXPECT_FALSE(connection.Connected());
    const auto& log = capture.Log();
    // The new form is tried first in every case, whatever form is stored.
    EXPECT_TRUE(log.Has("TRACE", kTrial + "Try to decrypt the password using the NEW encryption "
                                          "algorithm."));
    EXPECT_EQ(log.Has("TRACE", kTrial + "Try to decrypt the password using the OLD encryption "
                                        "algorithm."),
              c.triesOlderForm);
    EXPECT_EQ(log.Has("TRACE", kTrial + "Password decrypted successfully."), c.connects);
    if (!c.lastFailure.empty()) {
      EXPECT_TRUE(log.HasStartingWith("TRACE", kTrial + c.lastFailure));
    }
    // No case may write either password in clear to the log.
    EXPECT_TRUE(NoLineContains(log, kRight));
    EXPECT_TRUE(NoLineContains(log, kWrong));
  }
}

// A server that cannot be reached says nothing about the form: the current form stays and the
// older one is not tried.
TEST_P(PasswordTrialTest, UnreachableServerKeepsTheCurrentForm) {
  zel::capture::TLogCaptureScope capture;
  zel::TZel_Connection connection;
  db_->ApplyTo(connection);
  // Port 1 makes the connection fail before any login can be refused.
  connection.SetPort(1);
  connection.SetUsername(user_->Name());
  connection.SetPassword(zel::VXEncryptString(kRight, true));
  // A failure that is not a refused login keeps the current-form decoding, so kRight is still
  // returned.
  EXPECT_EQ(zel::TestDecryptedPswd(connection, "IMAGE", true), kRight);
  EXPECT_FALSE(connection.Connected());
  EXPECT_TRUE(capture.Log().HasStartingWith(
      "TRACE", kTrial + "Cloud client: Could not connect to the database IMAGE using the NEW "
                        "password encryption. Error: "));
  EXPECT_FALSE(capture.Log().Has(
      "TRACE", kTrial + "Try to decrypt the password using the OLD encryption algorithm."));
}

// Each test runs once per engine from AllEngines, named by EngineParamName.
INSTANTIATE_TEST_SUITE_P(Servers, PasswordTrialTest, AllEngines(), EngineParamName);

class StoredFormsTest : public MasterTest {};

// Three practices whose credentials are stored in the current form, the cloud form and the
// current form in PASSWORD_2021 (PWORD holding something else) connect for real.
TEST_P(StoredFormsTest, EveryStoredFormConnectsFromTheMaster) {
  // The test needs both servers whatever its parameter, because one practice is on Firebird and
  // two are on MariaDB.
  if (!FirebirdServer()) GTEST_SKIP() << "no Firebird test server";
  if (std::string why = Unavailable(Engine::MariaDB); !why.empty()) GTEST_SKIP() << why;
  auto fb = TestDatabase::OnFirebirdServer();
  TestDatabase my(Engine::MariaDB);
  DatabaseUser fbUser(*fb, kRight);
  DatabaseUser myUser(my, kRight);
  master().Register(Join(
      Join(PracticeArgs("Current", 7001), {"--user", fbUser.Name(), "--password", kRight,
                                           "--password-form", "current", "--database", "MEDICAL"}),
      Location(*fb)));
  master().Register(
      Join(Join(PracticeArgs("Cloud", 7002), {"--user", myUser.Name(), "--password", kRight,
                                              "--password-form", "cloud", "--database", "MEDICAL"}),
           Location(my)));
  master().Register(
      Join(Join(PracticeArgs("Newer", 7003),
                {"--user", myUser.Name(), "--password", kRight, "--password-form", "current",
                 "--password-column", "PASSWORD_2021", "--database", "MEDICAL"}),
           Location(my)));
  // Only the "Newer" practice is registered with --password-column PASSWORD_2021, so its PWORD now
  // holds the cloud form of kWrong, and its connecting shows that PASSWORD_2021 is read in place
  // of PWORD.
  master().Exec("UPDATE CREDENTIALS SET PWORD = '" + zel::AESEncryptHex(kWrong) +
                "' WHERE PASSWORD_2021 IS NOT NULL");
  master().WriteConfig();

  zel::TZelConnectionList list;
  // The list is built from the configuration WriteConfig just made current, so it holds the three
  // registered practices.
  ASSERT_EQ(list.dbConnections.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    zel::TZelConnection& bundle = *list.dbConnections[static_cast<size_t>(i)];
    SCOPED_TRACE(bundle.PracticeName());
    // The password is already decoded before the list opens any connection for this practice.
    EXPECT_EQ(bundle.MedicalConnectionPass(), kRight);
    // GetConnectionsForIndex opens the practice's connections, and DisconnectConnectionsToPool
    // hands them back, leaving the medical connection closed.
    list.GetConnectionsForIndex(i);
    EXPECT_TRUE(bundle.MedicalConnection().Connected());
    list.DisconnectConnectionsToPool(i);
    EXPECT_FALSE(bundle.MedicalConnection().Connected());
  }
  // capture_ belongs to MasterTest, so this check covers every line since SetUp, including the
  // list's construction.
  EXPECT_TRUE(NoLineContains(capture_.Log(), kRight));
}

INSTANTIATE_TEST_SUITE_P(Engines, StoredFormsTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::tenants
