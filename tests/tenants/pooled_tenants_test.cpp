// The tenant list's connections through its pool: a practice's sessions stay open between visits,
// two practices never share one, and a password changed in the master while the practice's
// sessions sat in the pool takes effect at the next refresh. The practices' databases are on the
// engine's test server, each with a user of its own.

#include <gtest/gtest.h>

#include "tests/tenants/tenant_fixture.h"
#include "zelkit/data/connection_pool.h"
#include "zelkit/data/zel_connections.h"

namespace vxtest::tenants {
namespace {

using zel::TZel_Connection;
using zel::TZelConnectionList;

// Asks the server for the number of the current session, using Firebird SQL for the InterBase
// provider and MySQL SQL otherwise. The same number on two visits means the same server session
// was reused.
int64_t SessionId(TZel_Connection& c) {
  const std::string sql = c.ProviderName() == "InterBase"
                              ? "SELECT CURRENT_CONNECTION FROM RDB$DATABASE"
                              : "SELECT CONNECTION_ID()";
  auto st = c.Session().Prepare(sql);
  st->Execute(nullptr, {});
  if (!st->Fetch()) throw std::runtime_error("no session id");
  return st->Get(0).AsInt64();
}

// Reads the name PracticeDb stored in WHOSE, showing which practice's database the session is on.
std::string Marker(TZel_Connection& c) {
  auto st = c.Session().Prepare("SELECT NAME FROM WHOSE");
  st->Execute(nullptr, {});
  if (!st->Fetch()) throw std::runtime_error("no marker row");
  return st->Get(0).AsString();
}

// A practice database on the engine's test server holding its own name, and its user.
struct PracticeDb {
  // DatabaseUser grants access only on MariaDB, so on Firebird the new user is granted SELECT on
  // WHOSE here.
  PracticeDb(Engine engine, const std::string& name, const std::string& password)
      : db(engine == Engine::Firebird ? TestDatabase::OnFirebirdServer()
                                      : std::make_unique<TestDatabase>(engine)),
        user(std::make_unique<DatabaseUser>(*db, password)) {
    db->Exec("CREATE TABLE WHOSE (NAME VARCHAR(20))");
    db->Exec("INSERT INTO WHOSE (NAME) VALUES ('" + name + "')");
    if (engine == Engine::Firebird) db->Exec("GRANT SELECT ON WHOSE TO " + user->Name());
  }
  // The user is dropped through db, so it must go before the database.
  ~PracticeDb() {
    user.reset();
    db.reset();
  }
  std::unique_ptr<TestDatabase> db;
  std::unique_ptr<DatabaseUser> user;
};

class PooledTenantsTest : public MasterTest {
 protected:
  void SetUp() override {
    // The skip comes before MasterTest::SetUp, so no master is built without the Firebird server.
    if (GetParam() == Engine::Firebird && !FirebirdServer()) {
      GTEST_SKIP() << "no Firebird test server: VX_TEST_FB_* are not set";
    }
    MasterTest::SetUp();
  }
  // Each practice is registered with its own user and password, so two practices cannot log in as
  // one user.
  void Register(const std::string& name, int corvaneID, PracticeDb& practice) {
    master().Register(Join(
        Join(PracticeArgs(name, corvaneID), {"--user", practice.user->Name(), "--password",
                                             practice.user->Password(), "--database", "MEDICAL"}),
        Location(*practice.db)));
  }
};

TEST_P(PooledTenantsTest, APracticeKeepsItsOwnSessionsBetweenVisits) {
  PracticeDb alpha(GetParam(), "alpha", "alpha-pw");
  PracticeDb beta(GetParam(), "beta", "beta-pw");
  Register("Alpha", 5001, alpha);
  Register("Beta", 5002, beta);
  master().WriteConfig();
  TZelConnectionList list;
  ASSERT_EQ(list.dbConnections.size(), 2u);

  // One visit opens the practice's connections, reads its session number and marker, and hands the
  // connections back to the pool. The reference stays valid, and the connection must then report
  // that it is closed.
  const auto visit = [&](int index) {
    TZel_Connection& medical = list.GetConnectionsForIndex(index)->MedicalConnection();
    EXPECT_TRUE(medical.Connected());
    const std::pair<int64_t, std::string> seen{SessionId(medical), Marker(medical)};
    list.DisconnectConnectionsToPool(index);
    EXPECT_FALSE(medical.Connected());
    return seen;
  };
  const auto alphaFirst = visit(0);
  const auto betaFirst = visit(1);
  EXPECT_EQ(alphaFirst.second, "alpha");
  EXPECT_EQ(betaFirst.second, "beta");
  // Alternating the two practices three more times, each must get back the very session and name
  // of its first visit, so pooled sessions are reused and never lent across practices.
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_EQ(visit(0), alphaFirst);
    EXPECT_EQ(visit(1), betaFirst);
  }
  // After every visit is handed back, nothing is lent, and at least one idle session remains per
  // practice.
  EXPECT_GE(list.ConnectionPool()->IdleCount(), 2u);
  EXPECT_EQ(list.ConnectionPool()->LentCount(), 0u);
}

TEST_P(PooledTenantsTest, APasswordChangedInTheMasterReplacesThePooledSessions) {
  PracticeDb alpha(GetParam(), "alpha", "alpha-pw");
  Register("Alpha", 5001, alpha);
  master().WriteConfig();
  TZelConnectionList list;
  ASSERT_EQ(list.dbConnections.size(), 1u);
  TZel_Connection& before = list.GetConnectionsForIndex(0)->MedicalConnection();
  const int64_t oldId = SessionId(before);
  list.DisconnectConnectionsToPool(0);

  // The practice's password changes on its server and in the master.
  const std::string name = alpha.user->Name();
  if (GetParam() == Engine::MariaDB) {
    alpha.db->Exec("ALTER USER '" + name + "'@'127.0.0.1' IDENTIFIED BY 'alpha-new'");
  } else {
    alpha.db->Exec("ALTER USER " + name + " PASSWORD 'alpha-new'");
  }
  // The master gets the current form of the new password for this practice's user.
  master().Exec(
      "UPDATE CREDENTIALS SET PWORD = " + zel::SQLQuote(zel::VXEncryptString("alpha-new", true)) +
      " WHERE USERNAME = " + zel::SQLQuote(name));

  // The session with the old password sits in the pool while the master changes. After the
  // refresh, the bundle must connect with the new password.
  list.RefreshList(1);
  ASSERT_EQ(list.dbConnections.size(), 1u);
  TZel_Connection& after = list.GetConnectionsForIndex(0)->MedicalConnection();
  ASSERT_TRUE(after.Connected());
  EXPECT_EQ(after.Password(), "alpha-new");
  // A different session number shows the pooled session was replaced, and the marker shows it is
  // still alpha's database.
  EXPECT_NE(SessionId(after), oldId);
  EXPECT_EQ(Marker(after), "alpha");
  // Exactly one INFO line from the pool reports the changed credentials, naming the provider of
  // the engine.
  EXPECT_EQ(
      CountStartingWith(capture_.Log(), "INFO",
                        "Connection pool: the credentials for " +
                            std::string(GetParam() == Engine::Firebird ? "InterBase " : "MySQL ")),
      1);
  list.DisconnectConnectionsToPool(0);
  // Neither the old nor the new password may appear in clear in the log.
  EXPECT_TRUE(NoLineContains(capture_.Log(), "alpha-new"));
  EXPECT_TRUE(NoLineContains(capture_.Log(), "alpha-pw"));
}

INSTANTIATE_TEST_SUITE_P(Engines, PooledTenantsTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::tenants
