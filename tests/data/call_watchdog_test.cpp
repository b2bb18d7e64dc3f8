// The bound on database calls (driver::CallWatchdog) through the real drivers: a call that waits on
// a live server (a lock held by another session) and every kind of call on a server frozen with
// SIGSTOP end with a time-out error at the bound; a server with one call cut holds nothing else
// back, and its sessions never go back into the pool; a connect to a frozen server ends at the
// bound; a stop cuts the call in progress within its grace.

#include "zelkit/data/driver/call_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/private_servers.h"
#include "tests/support/test_databases.h"
#include "zelkit/data/connection_pool.h"
#include "zelkit/data/driver/firebird_driver.h"

namespace {

using vxtest::Engine;
using vxtest::TestDatabase;
using zel::driver::CallWatchdog;
using zel::driver::ConnectParams;
using zel::driver::DriverError;
using zel::driver::IConnection;
using zel::driver::Isolation;
using zel::driver::IStatement;
using zel::driver::ITransaction;
using zel::driver::Value;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// How long a test lets a call run before it counts as waiting for ever: far above every bound the
// tests set, far below what a call without a bound waits (the engines' 50 s lock wait, or never).
constexpr seconds kForEver{25};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `call` and returns the DriverError it raised; fails the test when it raised nothing else
// or took kForEver.
DriverError RaisedBy(const std::function<void()>& call, double* took = nullptr) {
  const auto start = Clock::now();
  auto running = std::async(std::launch::async, [&]() -> std::optional<DriverError> {
    try {
      call();
    } catch (const DriverError& e) {
      return e;
    }
    return std::nullopt;
  });
  if (running.wait_for(kForEver) != std::future_status::ready) {
    ADD_FAILURE() << "the call was still waiting after " << kForEver.count() << " s";
  }
  const std::optional<DriverError> raised = running.get();
  if (took != nullptr) *took = SecondsSince(start);
  if (!raised) {
    ADD_FAILURE() << "the call raised nothing";
    return DriverError("", "(nothing raised)", 0);
  }
  return *raised;
}

// ---- A live server: a call waiting for a lock -------------------------------------------------

enum class Target { EmbeddedFirebird, FirebirdServer, MariaDB };

std::string TargetName(const testing::TestParamInfo<Target>& info) {
  switch (info.param) {
    case Target::EmbeddedFirebird:
      return "EmbeddedFirebird";
    case Target::FirebirdServer:
      return "FirebirdServer";
    case Target::MariaDB:
      return "MariaDB";
  }
  return "?";
}

class LiveServerCallBoundTest : public testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    const Engine engine = GetParam() == Target::MariaDB ? Engine::MariaDB : Engine::Firebird;
    if (std::string why = vxtest::Unavailable(engine); !why.empty()) GTEST_SKIP() << why;
    if (GetParam() == Target::FirebirdServer) {
      if (!vxtest::FirebirdServer()) GTEST_SKIP() << "no Firebird test server";
      db_ = TestDatabase::OnFirebirdServer();
    } else {
      db_ = std::make_unique<TestDatabase>(engine);
    }
    db_->Exec("CREATE TABLE LOCKED (ID INTEGER NOT NULL PRIMARY KEY, V INTEGER)");
    db_->Exec("INSERT INTO LOCKED (ID, V) VALUES (1, 10)");
  }

  std::unique_ptr<TestDatabase> db_;
};

TEST_P(LiveServerCallBoundTest, AStatementWaitingForALockEndsAtTheBoundAndChangesNothing) {
  // Another session holds the row; the engines would let a writer wait 50 s for it.
  auto holder = db_->Connect();
  auto holding = holder->Begin(Isolation::ReadCommitted, false);
  holder->Prepare("UPDATE LOCKED SET V = 20 WHERE ID = 1")->Execute(holding.get(), {});

  ConnectParams bounded = db_->params();
  bounded.watchdog = std::make_shared<CallWatchdog>(seconds(1));
  auto waiter = zel::driver::OpenConnection(bounded);
  auto waiting = waiter->Begin(Isolation::ReadCommitted, false);
  auto update = waiter->Prepare("UPDATE LOCKED SET V = 30 WHERE ID = 1");
  double took = 0;
  const DriverError e = RaisedBy([&] { update->Execute(waiting.get(), {}); }, &took);
  EXPECT_TRUE(e.IsTimedOut()) << e.what();
  EXPECT_TRUE(e.IsConnectionLost()) << "a cut session is not used again";
  EXPECT_NE(std::string(e.what()).find(bounded.database), std::string::npos) << e.what();
  EXPECT_NE(std::string(e.what()).find("within 1 s (DatabaseCallTimeoutSeconds)"),
            std::string::npos)
      << e.what();
  std::cout << "the waiting statement ended after " << took << " s (bound 1 s)\n";
  // Passed on by operations that name themselves, the failure still says what it was.
  try {
    try {
      try {
        throw e;
      } catch (const std::exception& cut) {
        zel::RaiseChained("PostMessage:", cut);
      }
    } catch (const std::exception& chained) {
      zel::RaiseChained("DispatchUnsentMessages: ", chained);
    }
  } catch (const std::exception& outer) {
    EXPECT_EQ(std::string(outer.what()), std::string("DispatchUnsentMessages: PostMessage:") +
                                             e.what());
    const auto kind = zel::driver::DriverErrorOf(outer);
    ASSERT_TRUE(kind.has_value());
    EXPECT_TRUE(kind->IsTimedOut());
  }

  // The session is given up: its next call fails at once, and it is never taken for alive.
  EXPECT_TRUE(RaisedBy([&] { waiter->Prepare("SELECT 1 FROM LOCKED"); }).IsTimedOut());
  EXPECT_FALSE(waiter->IsAlive());
  waiting.reset();
  waiter->Close();

  // Nothing of the cut statement stays: the holder's change is the one that counts.
  holding->Commit();
  EXPECT_EQ(db_->Query("SELECT V FROM LOCKED WHERE ID = 1").at(0).at(0).AsInteger(), 20);
}

INSTANTIATE_TEST_SUITE_P(Targets, LiveServerCallBoundTest,
                         testing::Values(Target::EmbeddedFirebird, Target::FirebirdServer,
                                         Target::MariaDB),
                         TargetName);

// ---- A frozen server
// -----------------------------------------------------------------------------

// A server of the suite's own per engine (started once: the tests leave it answering) with one
// database holding a table of many rows.
class FrozenServerCallBoundTest : public testing::TestWithParam<Engine> {
 protected:
  struct TServer {
    vxtest::TempDir dir;
    std::unique_ptr<vxtest::PrivateFirebird> firebird;
    std::unique_ptr<vxtest::PrivateMariaDb> mariadb;
    ConnectParams params;
  };

  static void TearDownTestSuite() { servers_.clear(); }

  void SetUp() override {
    if (std::string why = vxtest::PrivateServerUnavailable(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    std::unique_ptr<TServer>& server = servers_[GetParam()];
    if (!server) server = Start(GetParam());
    server_ = server.get();
  }

  static std::unique_ptr<TServer> Start(Engine engine) {
    auto server = std::make_unique<TServer>();
    ConnectParams& p = server->params;
    if (engine == Engine::Firebird) {
      server->firebird = std::make_unique<vxtest::PrivateFirebird>(server->dir.path() / "fb");
      p.provider = "InterBase";
      p.server = "127.0.0.1";
      p.port = server->firebird->Port();
      p.user = "SYSDBA";
      p.password = server->firebird->Password();
      p.database = server->firebird->DataFolder() + "/frozen.fdb";
      zel::driver::CreateFirebirdDatabase(p)->Close();
    } else {
      server->mariadb = std::make_unique<vxtest::PrivateMariaDb>(server->dir.path() / "mariadb");
      server->mariadb->Client("CREATE DATABASE frozen");
      p.provider = "MySQL";
      p.server = "127.0.0.1";
      p.port = server->mariadb->Port();
      p.user = "vx";
      p.password = "vx-pw";
      p.database = "frozen";
    }
    auto setup = zel::driver::OpenConnection(p);
    vxtest::ExecSql(*setup, "CREATE TABLE MANY (ID INTEGER NOT NULL PRIMARY KEY)");
    // Firebird's client reads a result in batches: a fetch far into it waits on the server.
    vxtest::ExecSql(*setup, engine == Engine::Firebird
                                ? "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN "
                                  "WHILE (I <= 20000) DO BEGIN INSERT INTO MANY (ID) VALUES (:I); "
                                  "I = I + 1; END END"
                                : "INSERT INTO MANY (ID) SELECT seq FROM seq_1_to_20000");
    return server;
  }

  // The settings with a watchdog of their own bounding calls to `bound`.
  ConnectParams Bounded(std::chrono::milliseconds bound) const {
    ConnectParams p = server_->params;
    p.watchdog = std::make_shared<CallWatchdog>(bound);
    return p;
  }
  // Freezes the server until the object is destroyed (at the latest after kForEver + 20 s).
  std::unique_ptr<vxtest::FrozenProcess> Freeze() const {
    return std::make_unique<vxtest::FrozenProcess>(
        server_->firebird ? server_->firebird->Pid() : server_->mariadb->Pid(),
        kForEver + seconds(20));
  }
  const std::string& Database() const { return server_->params.database; }

  zel::capture::TLogCaptureScope capture_;
  TServer* server_ = nullptr;
  static std::map<Engine, std::unique_ptr<TServer>> servers_;
};

std::map<Engine, std::unique_ptr<FrozenServerCallBoundTest::TServer>>
    FrozenServerCallBoundTest::servers_;

// One session with what a kind of call needs, made while the server still answers.
struct TPrepared {
  std::unique_ptr<IConnection> connection;
  std::unique_ptr<ITransaction> transaction;
  std::unique_ptr<IStatement> statement;
};

TEST_P(FrozenServerCallBoundTest, EveryKindOfCallEndsAtTheBound) {
  const bool firebird = GetParam() == Engine::Firebird;
  const std::string one = firebird ? "SELECT 1 FROM RDB$DATABASE" : "SELECT 1";
  const struct {
    const char* what;
    bool mariadb;  // MariaDB reads a result whole at Execute: its fetches never wait on the server
    std::function<void(TPrepared&)> prepare;
    std::function<void(TPrepared&)> call;
  } cases[] = {
      {"a statement", true,
       [&](TPrepared& p) { p.statement = p.connection->Prepare("SELECT COUNT(*) FROM MANY"); },
       [](TPrepared& p) { p.statement->Execute(nullptr, {}); }},
      {"a fetch", false,
       [](TPrepared& p) {
         p.transaction = p.connection->Begin(Isolation::ReadCommitted, true);
         p.statement = p.connection->Prepare("SELECT ID FROM MANY ORDER BY ID");
         p.statement->Execute(p.transaction.get(), {});
         p.statement->Fetch();
       },
       [](TPrepared& p) {
         while (p.statement->Fetch()) {
         }
       }},
      {"a commit", true,
       [](TPrepared& p) {
         p.transaction = p.connection->Begin(Isolation::ReadCommitted, false);
         p.connection->Prepare("UPDATE MANY SET ID = ID WHERE ID = 1")
             ->Execute(p.transaction.get(), {});
       },
       [](TPrepared& p) { p.transaction->Commit(); }},
      {"a rollback", true,
       [](TPrepared& p) {
         p.transaction = p.connection->Begin(Isolation::ReadCommitted, false);
         p.connection->Prepare("UPDATE MANY SET ID = ID WHERE ID = 2")
             ->Execute(p.transaction.get(), {});
       },
       [](TPrepared& p) { p.transaction->Rollback(); }},
      {"a new transaction", true, [](TPrepared&) {},
       [](TPrepared& p) { p.transaction = p.connection->Begin(Isolation::ReadCommitted, false); }},
      {"a prepare", true, [](TPrepared&) {},
       [&one](TPrepared& p) { p.statement = p.connection->Prepare(one); }},
  };
  // Each session has a watchdog of its own, so that no cut call gives up the next case's session.
  std::vector<TPrepared> prepared;
  for (const auto& c : cases) {
    TPrepared p;
    p.connection = zel::driver::OpenConnection(Bounded(seconds(1)));
    c.prepare(p);
    prepared.push_back(std::move(p));
  }

  auto frozen = Freeze();
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!firebird && !cases[i].mariadb) continue;
    SCOPED_TRACE(cases[i].what);
    double took = 0;
    const DriverError e = RaisedBy([&] { cases[i].call(prepared[i]); }, &took);
    EXPECT_TRUE(e.IsTimedOut()) << e.what();
    EXPECT_NE(std::string(e.what()).find(Database()), std::string::npos) << e.what();
    std::cout << cases[i].what << " on the frozen server ended after " << took << " s\n";
    EXPECT_FALSE(prepared[i].connection->IsAlive());
  }
  EXPECT_FALSE(frozen->ThawedByLimit()) << "a call waited until the server was resumed";
  frozen->Thaw();
  // Every object of a cut session can still be let go of.
  prepared.clear();
}

TEST_P(FrozenServerCallBoundTest, OneCutCallGivesUpTheServerAndThePoolKeepsNoneOfItsSessions) {
  const ConnectParams bounded = Bounded(seconds(1));
  zel::TConnectionPool pool;
  auto first = pool.Acquire(bounded);
  auto second = pool.Acquire(bounded);
  auto idle = pool.Acquire(bounded);
  pool.Release(std::move(idle));
  ASSERT_EQ(pool.IdleCount(), 1u);

  {
    auto frozen = Freeze();
    EXPECT_TRUE(
        RaisedBy([&] { vxtest::ExecSql(*first, "SELECT COUNT(*) FROM MANY"); }).IsTimedOut());
    EXPECT_EQ(bounded.watchdog->ServersTimedOutSince(0),
              std::vector<zel::driver::ServerAddress>{zel::driver::ServerOf(bounded)});
    // The server's other session does not wait out the bound again.
    const uint64_t mark = bounded.watchdog->TimeOutMark();
    EXPECT_TRUE(
        RaisedBy([&] { vxtest::ExecSql(*second, "SELECT COUNT(*) FROM MANY"); }).IsTimedOut());
    EXPECT_EQ(bounded.watchdog->TimeOutMark(), mark) << "no second time-out was waited for";
    pool.Release(std::move(first));
    pool.Release(std::move(second));
    EXPECT_EQ(pool.IdleCount(), 1u) << "a session of a cut server is never kept";

    // A new session cannot be had while the server is frozen: the connect ends at the bound too.
    const DriverError refused = RaisedBy([&] { pool.Acquire(bounded); });
    EXPECT_TRUE(refused.IsTimedOut()) << refused.what();
    EXPECT_EQ(pool.IdleCount(), 0u) << "the idle session went too";
    EXPECT_EQ(pool.LentCount(), 0u);
    EXPECT_FALSE(frozen->ThawedByLimit());
  }

  // Answering again: a new session works.
  auto again = pool.Acquire(bounded);
  EXPECT_EQ(vxtest::QueryRows(*again, "SELECT COUNT(*) FROM MANY").at(0).at(0).AsInteger(), 20000);
}

TEST_P(FrozenServerCallBoundTest, AStopCutsTheCallInProgressWithinItsGrace) {
  // The bound is long; the stop is what ends the call.
  const ConnectParams bounded = Bounded(seconds(600));
  auto busy = zel::driver::OpenConnection(bounded);
  auto other = zel::driver::OpenConnection(bounded);
  auto frozen = Freeze();
  std::thread stopper([&] {
    std::this_thread::sleep_for(seconds(1));
    bounded.watchdog->CancelAll(seconds(1));
  });
  double took = 0;
  const DriverError e =
      RaisedBy([&] { vxtest::ExecSql(*busy, "SELECT COUNT(*) FROM MANY"); }, &took);
  stopper.join();
  EXPECT_TRUE(e.IsStopped()) << e.what();
  EXPECT_FALSE(e.IsTimedOut());
  std::cout << "the call in progress ended " << took << " s after it began (stop after 1 s)\n";
  // After the stop every call and connect is bounded by the grace, and the server that did not
  // answer is not waited for again.
  EXPECT_TRUE(RaisedBy([&] { vxtest::ExecSql(*other, "SELECT 1 FROM MANY"); }).IsStopped());
  EXPECT_TRUE(RaisedBy([&] { zel::driver::OpenConnection(bounded); }).IsStopped());
  EXPECT_EQ(bounded.watchdog->ConnectTimeoutSeconds(15), 1);
  EXPECT_FALSE(frozen->ThawedByLimit());
}

INSTANTIATE_TEST_SUITE_P(Servers, FrozenServerCallBoundTest,
                         testing::Values(Engine::Firebird, Engine::MariaDB),
                         vxtest::EngineParamName);

}  // namespace
