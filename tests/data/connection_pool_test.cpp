// The connection pool on real servers: which sessions are handed out again and to whom, what a
// session may carry back into the pool, the idle timeout, the bound, changed credentials, and a
// server stopped and restarted under pooled sessions. The Firebird cases run on the Firebird
// server (embedded Firebird checks no password).

#include "zelkit/data/connection_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/private_servers.h"
#include "tests/support/shell_command.h"
#include "tests/support/test_databases.h"
#include "tests/tenants/tenant_fixture.h"
#include "zelkit/core/exception.h"
#include "zelkit/data/driver/firebird_driver.h"

namespace {

using vxtest::Engine;
using vxtest::TestDatabase;
using vxtest::tenants::DatabaseUser;
using zel::TConnectionPool;
using zel::TConnectionPoolOptions;
using zel::driver::ConnectParams;
using zel::driver::DriverError;
using zel::driver::IConnection;
using zel::driver::Value;
using Clock = std::chrono::steady_clock;

bool IsFirebird(const ConnectParams& p) { return p.provider == "InterBase"; }

// The server's number for the session: equal numbers mean the same session.
int64_t SessionId(IConnection& c) {
  const std::string sql = c.ProviderName() == "InterBase"
                              ? "SELECT CURRENT_CONNECTION FROM RDB$DATABASE"
                              : "SELECT CONNECTION_ID()";
  auto st = c.Prepare(sql);
  st->Execute(nullptr, {});
  if (!st->Fetch()) throw std::runtime_error("no session id");
  return st->Get(0).AsInt64();
}

std::string Text(IConnection& c, const std::string& sql) {
  auto st = c.Prepare(sql);
  st->Execute(nullptr, {});
  if (!st->Fetch()) throw std::runtime_error("no row: " + sql);
  return st->Get(0).AsString();
}

// The database and the server's number for the session: Firebird numbers sessions per database.
std::string SessionKey(IConnection& c) {
  const std::string database = c.ProviderName() == "InterBase"
                                   ? Text(c, "SELECT MON$DATABASE_NAME FROM MON$DATABASE")
                                   : Text(c, "SELECT DATABASE()");
  return database + "#" + std::to_string(SessionId(c));
}

int64_t Scalar(IConnection& c, const std::string& sql, const std::vector<Value>& params = {}) {
  auto st = c.Prepare(sql);
  st->Execute(nullptr, params);
  if (!st->Fetch()) throw std::runtime_error("no row: " + sql);
  return st->Get(0).AsInt64();
}

// Whether the server still has session `id` (asked on another session). A MariaDB server ends a
// closed session's thread shortly after the client's goodbye: a session that lingers is given a
// few seconds to go.
bool ServerHasSession(IConnection& admin, int64_t id) {
  const std::string sql = admin.ProviderName() == "InterBase"
                              ? "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ?"
                              : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?";
  const auto until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (Scalar(admin, sql, {Value::FromInt64(id)}) == 0) return false;
    if (Clock::now() > until) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Describe(const ConnectParams& p) {
  return std::string(IsFirebird(p) ? "InterBase " : "MySQL ") + p.server + "/" +
         std::to_string(p.port) + ":" + p.database + " as " + p.user;
}

// A fresh database on the engine's test server, and a user with a password allowed into it.
class ConnectionPoolTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::Firebird && !vxtest::FirebirdServer()) {
      GTEST_SKIP() << "no Firebird test server: VX_TEST_FB_* are not set";
    }
    if (std::string why = vxtest::Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    db_ = GetParam() == Engine::Firebird ? TestDatabase::OnFirebirdServer()
                                         : std::make_unique<TestDatabase>(GetParam());
    user_ = std::make_unique<DatabaseUser>(*db_, "first-pw");
    db_->Exec("CREATE TABLE POOLED (ID INTEGER)");
    if (GetParam() == Engine::Firebird) db_->Exec("GRANT ALL ON POOLED TO " + user_->Name());
  }
  void TearDown() override {
    user_.reset();
    db_.reset();
  }

  ConnectParams UserParams(const std::string& password = "first-pw") const {
    ConnectParams p = db_->params();
    p.user = user_->Name();
    p.password = password;
    return p;
  }
  void ChangePassword(const std::string& password) {
    if (GetParam() == Engine::MariaDB) {
      db_->Exec("ALTER USER '" + user_->Name() + "'@'127.0.0.1' IDENTIFIED BY '" + password + "'");
    } else {
      db_->Exec("ALTER USER " + user_->Name() + " PASSWORD '" + password + "'");
    }
  }

  zel::capture::TLogCaptureScope capture_;
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<DatabaseUser> user_;
};

// A pool closing sessions idle for 30 s on a clock the test moves.
TConnectionPoolOptions IdleAfter30Seconds(Clock::time_point& now) {
  TConnectionPoolOptions options;
  options.idleTimeout = std::chrono::seconds(30);
  options.now = [&now] { return now; };
  return options;
}

TEST_P(ConnectionPoolTest, ASessionGoesOnlyToTheSameSettings) {
  TConnectionPool pool;
  auto first = pool.Acquire(UserParams());
  const std::string id = SessionKey(*first);
  pool.Release(std::move(first));
  {
    auto again = pool.Acquire(UserParams());
    EXPECT_EQ(SessionKey(*again), id) << "the idle session of the same settings is reused";
    pool.Release(std::move(again));
  }

  // Settings that differ in one respect get a session of their own, and the idle one stays.
  std::unique_ptr<TestDatabase> other = GetParam() == Engine::Firebird
                                            ? TestDatabase::OnFirebirdServer()
                                            : std::make_unique<TestDatabase>(GetParam());
  const struct {
    const char* what;
    std::function<void(ConnectParams&)> change;
  } variants[] = {
      {"another user", [&](ConnectParams& p) { p = db_->params(); }},
      {"another database",
       [&](ConnectParams& p) {
         p = other->params();
         p.user = db_->params().user;
         p.password = db_->params().password;
       }},
      {"another role", [](ConnectParams& p) { p.role = "POOL_READER"; }},
      {"another dialect", [](ConnectParams& p) { p.dialect = 1; }},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    ConnectParams p = UserParams();
    v.change(p);
    auto session = pool.Acquire(p);
    EXPECT_NE(SessionKey(*session), id);
    pool.Release(std::move(session));
  }
  auto back = pool.Acquire(UserParams());
  EXPECT_EQ(SessionKey(*back), id);

  // A wrong password is refused by the server, never answered from the pool, and closes nothing.
  pool.Release(std::move(back));
  try {
    pool.Acquire(UserParams("wrong-pw"));
    ADD_FAILURE() << "a wrong password was given a session";
  } catch (const DriverError& e) {
    EXPECT_TRUE(e.IsLoginRefused()) << e.what();
  }
  auto kept = pool.Acquire(UserParams());
  EXPECT_EQ(SessionKey(*kept), id);
  EXPECT_FALSE(capture_.Log().AnyContains("first-pw"));
}

TEST_P(ConnectionPoolTest, TransactionsLeftOpenAreRolledBackBeforeTheSessionIsKept) {
  TConnectionPool pool;
  auto session = pool.Acquire(UserParams());
  const int64_t id = SessionId(*session);
  auto forgotten = session->Begin(zel::driver::Isolation::ReadCommitted, false);
  session->Prepare("INSERT INTO POOLED (ID) VALUES (1)")->Execute(forgotten.get(), {});
  pool.Release(std::move(session));

  EXPECT_FALSE(forgotten->IsActive());
  EXPECT_EQ(capture_.Log().Count("WARNING",
                                 "Connection pool: rolled back 1 transaction(s) left open on " +
                                     Describe(UserParams()) + " before keeping its connection"),
            1);
  auto reused = pool.Acquire(UserParams());
  ASSERT_EQ(SessionId(*reused), id);
  EXPECT_EQ(Scalar(*reused, "SELECT COUNT(*) FROM POOLED"), 0);
  // The next holder's own transaction is not touched by the forgotten one's object.
  auto own = reused->Begin(zel::driver::Isolation::ReadCommitted, false);
  reused->Prepare("INSERT INTO POOLED (ID) VALUES (2)")->Execute(own.get(), {});
  EXPECT_THROW(forgotten->Commit(), DriverError);
  forgotten.reset();
  own->Commit();
  EXPECT_EQ(Scalar(db_->connection(), "SELECT COUNT(*) FROM POOLED WHERE ID = 2"), 1);
  EXPECT_EQ(Scalar(db_->connection(), "SELECT COUNT(*) FROM POOLED WHERE ID = 1"), 0);
}

// The read-only transaction a Firebird session's kept SELECTs share (it holds no snapshot) stays
// with the session while it waits: its next holder starts no transaction to read, and still sees
// what was committed meanwhile.
TEST_P(ConnectionPoolTest, AKeptSelectReadsWhatWasCommittedWhileItsSessionWaited) {
  TConnectionPool pool;
  const auto read = [](zel::driver::IConnection& session, const std::string& sql) {
    zel::driver::IStatement& kept = session.PrepareCached(sql);
    kept.Execute(nullptr, {});
    EXPECT_TRUE(kept.Fetch());
    const int64_t value = kept.Get(0).AsInt64();
    kept.CloseCursor();
    return value;
  };
  const std::string count = "SELECT COUNT(*) FROM POOLED";
  const std::string transaction = "SELECT CURRENT_TRANSACTION FROM RDB$DATABASE";
  const bool firebird = GetParam() == Engine::Firebird;

  auto session = pool.Acquire(UserParams());
  EXPECT_EQ(read(*session, count), 0);
  const int64_t before = firebird ? read(*session, transaction) : 0;
  pool.Release(std::move(session));
  db_->Exec("INSERT INTO POOLED (ID) VALUES (1)");

  session = pool.Acquire(UserParams());
  EXPECT_EQ(read(*session, count), 1);
  if (firebird) {
    EXPECT_EQ(read(*session, transaction), before);
  }
}

TEST_P(ConnectionPoolTest, IdleSessionsAreClosedAfterTheIdleTime) {
  Clock::time_point now = Clock::now();
  TConnectionPool pool(IdleAfter30Seconds(now));
  auto session = pool.Acquire(UserParams());
  const int64_t id = SessionId(*session);
  pool.Release(std::move(session));

  now += std::chrono::seconds(29);
  session = pool.Acquire(UserParams());
  EXPECT_EQ(SessionId(*session), id);
  pool.Release(std::move(session));

  now += std::chrono::seconds(30);
  pool.CloseExpired();
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_FALSE(ServerHasSession(db_->connection(), id)) << "the server still holds the session";
  session = pool.Acquire(UserParams());
  EXPECT_NE(SessionId(*session), id);
}

// A cycle visiting its practices once a round keeps their sessions however long a round takes;
// a session that missed a round, and every session once the rounds stop, goes by time again.
TEST_P(ConnectionPoolTest, ARoundLongerThanTheIdleTimeKeepsTheSessionsItUses) {
  Clock::time_point now = Clock::now();
  TConnectionPool pool(IdleAfter30Seconds(now));
  const auto visit = [&](const ConnectParams& params) {
    auto session = pool.Acquire(params);
    const int64_t id = SessionId(*session);
    pool.Release(std::move(session));
    return id;
  };

  pool.BeginRound();  // a cold round: both practices' sessions opened, 100 s apart
  const int64_t first = visit(UserParams());
  now += std::chrono::seconds(100);
  const int64_t second = visit(db_->params());
  pool.CloseExpired();
  EXPECT_EQ(pool.IdleCount(), 2u) << "the first practice's session was closed within its round";
  pool.EndRound();

  now += std::chrono::seconds(20);
  pool.BeginRound();
  EXPECT_EQ(visit(UserParams()), first);
  pool.EndRound();  // the second practice left the zone: not visited in this round

  now += std::chrono::seconds(20);
  pool.BeginRound();
  pool.CloseExpired();
  EXPECT_EQ(pool.IdleCount(), 1u) << "a session that missed a whole round was kept";
  EXPECT_FALSE(ServerHasSession(db_->connection(), second));
  EXPECT_EQ(visit(UserParams()), first);
  pool.EndRound();

  now += std::chrono::seconds(31);  // no round since: the cycle is paused
  pool.CloseExpired();
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_FALSE(ServerHasSession(db_->connection(), first)) << "the server still holds the session";
}

TEST_P(ConnectionPoolTest, AtItsBoundThePoolMakesRoomOrRefusesClearly) {
  TConnectionPoolOptions options;
  options.maxConnections = 2;
  TConnectionPool pool(options);
  auto a = pool.Acquire(UserParams());
  auto b = pool.Acquire(UserParams());
  const int64_t idA = SessionId(*a);

  // Both sessions lent: a third is refused with an error line, and nothing is opened.
  try {
    pool.Acquire(db_->params());
    ADD_FAILURE() << "a third session was opened";
  } catch (const DriverError& e) {
    ADD_FAILURE() << "the pool tried the server: " << e.what();
  } catch (const zel::Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Connection pool: all 2 connections are in use", 0), 0u);
  }
  EXPECT_TRUE(capture_.Log().Has("ERROR",
                                 "Connection pool: all 2 connections are in use; "
                                 "cannot open a connection to " +
                                     Describe(db_->params()) + " (raise PoolMaxConnections)"));
  EXPECT_EQ(pool.LentCount(), 2u);

  // One idle session: the least recently used one is closed to make room.
  pool.Release(std::move(a));
  auto c = pool.Acquire(db_->params());
  EXPECT_EQ(Scalar(*c, "SELECT COUNT(*) FROM POOLED"), 0);
  EXPECT_TRUE(
      capture_.Log().Has("WARNING",
                         "Connection pool: at its bound of 2 connections; closing the least "
                         "recently used idle connections to make room (raise "
                         "PoolMaxConnections)"));
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_FALSE(ServerHasSession(db_->connection(), idA));
  pool.Release(std::move(b));
  pool.Release(std::move(c));
  EXPECT_EQ(pool.IdleCount(), 2u);
}

TEST_P(ConnectionPoolTest, ANewPasswordClosesTheSessionsOpenedWithTheOldOne) {
  TConnectionPool pool;
  auto session = pool.Acquire(UserParams("first-pw"));
  const int64_t oldId = SessionId(*session);
  pool.Release(std::move(session));

  // The password changes on the server and in the master while the session sits in the pool.
  ChangePassword("second-pw");
  session = pool.Acquire(UserParams("second-pw"));
  EXPECT_NE(SessionId(*session), oldId);
  EXPECT_TRUE(capture_.Log().Has("INFO", "Connection pool: the credentials for " +
                                             Describe(UserParams()) +
                                             " changed; closing 1 idle connection(s) opened with "
                                             "the previous ones"));
  EXPECT_FALSE(ServerHasSession(db_->connection(), oldId));
  pool.Release(std::move(session));

  // The old password is the server's to judge now.
  try {
    pool.Acquire(UserParams("first-pw"));
    ADD_FAILURE() << "the old password was given a session";
  } catch (const DriverError& e) {
    EXPECT_TRUE(e.IsLoginRefused()) << e.what();
  }
  EXPECT_FALSE(capture_.Log().AnyContains("second-pw"));
}

INSTANTIATE_TEST_SUITE_P(Engines, ConnectionPoolTest, vxtest::AllEngines(),
                         vxtest::EngineParamName);

// A server of the test's own, stopped and restarted while the pool holds a session to it.
class PooledServerRestartTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const char* tool = GetParam() == Engine::Firebird ? "/usr/sbin/firebird" : "mariadbd";
    if (vxtest::RunCommand(std::string("command -v ") + tool).status != 0) {
      GTEST_SKIP() << tool << " is not installed";
    }
    if (GetParam() == Engine::Firebird) {
      firebird_ = std::make_unique<vxtest::PrivateFirebird>(dir_.path() / "firebird");
      params_.provider = "InterBase";
      params_.server = "127.0.0.1";
      params_.port = firebird_->Port();
      params_.user = "SYSDBA";
      params_.password = firebird_->Password();
      params_.database = firebird_->DataFolder() + "/restart.fdb";
      zel::driver::CreateFirebirdDatabase(params_)->Close();
    } else {
      mariadb_ = std::make_unique<vxtest::PrivateMariaDb>(dir_.path() / "mariadb");
      mariadb_->Client("CREATE DATABASE pooled");
      params_.provider = "MySQL";
      params_.server = "127.0.0.1";
      params_.port = mariadb_->Port();
      params_.user = "vx";
      params_.password = "vx-pw";
      params_.database = "pooled";
    }
  }
  void Stop() { firebird_ ? firebird_->Stop() : mariadb_->Stop(); }
  void Start() { firebird_ ? firebird_->Start() : mariadb_->Start(); }

  vxtest::TempDir dir_;
  zel::capture::TLogCaptureScope capture_;
  std::unique_ptr<vxtest::PrivateFirebird> firebird_;
  std::unique_ptr<vxtest::PrivateMariaDb> mariadb_;
  ConnectParams params_;
};

TEST_P(PooledServerRestartTest, ALostSessionIsReplacedAndNeverHandedOut) {
  const std::string lost = "Connection pool: the idle connection to " + Describe(params_) +
                           " was lost; opening a new one";
  TConnectionPool pool;
  auto session = pool.Acquire(params_);
  ASSERT_GT(SessionId(*session), 0);
  pool.Release(std::move(session));

  // Restarted while the session was idle: the next use gets a new, working session.
  Stop();
  Start();
  session = pool.Acquire(params_);
  EXPECT_EQ(capture_.Log().Count("WARNING", lost), 1);
  EXPECT_GT(SessionId(*session), 0);
  EXPECT_FALSE(session->IsClosed());
  pool.Release(std::move(session));

  // Stopped: the pooled session is dropped and the failed attempt to open a new one is raised.
  Stop();
  try {
    pool.Acquire(params_);
    ADD_FAILURE() << "a session was handed out while the server was down";
  } catch (const DriverError& e) {
    EXPECT_FALSE(e.IsLoginRefused()) << e.what();
  }
  EXPECT_EQ(capture_.Log().Count("WARNING", lost), 2);
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(pool.LentCount(), 0u);

  Start();
  session = pool.Acquire(params_);
  EXPECT_GT(SessionId(*session), 0);
  EXPECT_EQ(capture_.Log().Count("WARNING", lost), 2) << "nothing stale was left to find";
}

INSTANTIATE_TEST_SUITE_P(Engines, PooledServerRestartTest, vxtest::AllEngines(),
                         vxtest::EngineParamName);

}  // namespace
