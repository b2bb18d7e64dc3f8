// TZel_Transaction: isolation mapping, the timeout properties, a start that never raises, and
// TimeActive, against real databases where the behaviour is the engine's.

#include "zelkit/data/zel_trans.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/test_databases.h"
#include "zelkit/data/zel_conn.h"

namespace {

using vxtest::Engine;
using zel::TDateTime;
using zel::TIsolation;
using zel::TPlatformIsolation;
using zel::TTimeoutProps;
using zel::TZel_Connection;
using zel::TZel_Transaction;
using zel::driver::Value;

// A new transaction uses tiConcurrency, which maps to RepeatableRead, and does not commit on
// close. TimeActive stays zero while inactive. The timeout fields start at the fixed values
// listed.
TEST(ZelTransactionTest, CreateLogsOwnerAndSetsDefaults) {
  zel::capture::TLogCaptureScope capture;
  TZel_Transaction t("DataModule1");
  EXPECT_TRUE(capture.Log().Has("TRACE", "TZel_Transaction.Create: AOwner: DataModule1"));
  EXPECT_EQ(t.Isolation(), TIsolation::tiConcurrency);
  EXPECT_EQ(t.IsolationLevel(), TPlatformIsolation::RepeatableRead);
  EXPECT_FALSE(t.AutoCommit());
  EXPECT_FALSE(t.CommitOnClose());
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(t.TimeActive(), TDateTime(0));
  const TTimeoutProps& p = t.TimeoutProps();
  EXPECT_EQ(p.AllowCheckOAT, 120);
  EXPECT_EQ(p.Attempt, 1200);
  EXPECT_EQ(p.AttemptMaxRows, 5000);
  EXPECT_EQ(p.AttemptTicks, 150);
  EXPECT_EQ(p.AttemptRetry, 5);
  EXPECT_EQ(p.Reserved1, 900);
  EXPECT_EQ(p.PromptUserDuration, 15);
  EXPECT_EQ(p.PromptUserRetry, 60);
  EXPECT_EQ(p.Reserved2, 0);
}

// Each case uses a new transaction, so only SetIsolation decides the level.
TEST(ZelTransactionTest, IsolationMapping) {
  const std::pair<TIsolation, TPlatformIsolation> cases[] = {
      {TIsolation::tiConcurrency, TPlatformIsolation::RepeatableRead},
      {TIsolation::tiCommitted, TPlatformIsolation::ReadCommitted},
      {TIsolation::tiConsistency, TPlatformIsolation::Snapshot},
  };
  for (const auto& [iso, level] : cases) {
    TZel_Transaction t;
    t.SetIsolation(iso);
    EXPECT_EQ(t.IsolationLevel(), level);
  }
}

// SetTimeoutProps copies all nine fields into the target. Equality covers every field, and
// changing the source afterwards does not reach the target.
TEST(ZelTransactionTest, CopyingTimeoutPropsCopiesAllNineFields) {
  TZel_Transaction source;
  TTimeoutProps& p = source.TimeoutProps();
  p.AllowCheckOAT = 20;
  p.Attempt = 120;
  p.AttemptMaxRows = 7;
  p.AttemptTicks = 8;
  p.AttemptRetry = 9;
  p.Reserved1 = 10;
  p.PromptUserDuration = 11;
  p.PromptUserRetry = 12;
  p.Reserved2 = 13;
  TZel_Transaction target;
  target.SetTimeoutProps(source.TimeoutProps());
  EXPECT_EQ(target.TimeoutProps(), source.TimeoutProps());
  EXPECT_EQ(target.TimeoutProps().Reserved1, 10);
  EXPECT_EQ(target.TimeoutProps().Reserved2, 13);
  p.Attempt = 1;  // a copy, not a shared object
  EXPECT_EQ(target.TimeoutProps().Attempt, 120);
}

// AutoCommit true turns CommitOnClose on, but false does not turn it off. SetIB_Connection also
// sets DefaultConnection, and Loaded restores it from IB_Connection after it was cleared.
TEST(ZelTransactionTest, AutoCommitAndLoadedApplyCloseActionAndConnection) {
  TZel_Transaction t;
  t.SetAutoCommit(true);
  EXPECT_TRUE(t.CommitOnClose());
  t.SetAutoCommit(false);  // writing false leaves the close action as it was
  EXPECT_TRUE(t.CommitOnClose());
  TZel_Connection c;
  t.SetIB_Connection(&c);
  EXPECT_EQ(t.DefaultConnection(), &c);
  t.SetDefaultConnection(nullptr);
  t.Loaded();
  EXPECT_EQ(t.DefaultConnection(), &c);
}

// With no connection, or one never connected, StartTransaction does nothing and does not throw.
// Commit and Rollback on the inactive transaction then throw zel::Exception.
TEST(ZelTransactionTest, StartWithoutUsableConnectionNeverRaises) {
  TZel_Transaction none;
  EXPECT_NO_THROW(none.StartTransaction());
  EXPECT_FALSE(none.Active());
  EXPECT_EQ(none.TimeActive(), TDateTime(0));

  TZel_Connection closed;  // never connected
  closed.SetProviderName("InterBase");
  TZel_Transaction t;
  t.SetIB_Connection(&closed);
  EXPECT_NO_THROW(t.StartTransaction());
  EXPECT_FALSE(t.Active());
  EXPECT_THROW(t.Commit(), zel::Exception);
  EXPECT_THROW(t.Rollback(), zel::Exception);
}

class ZelTransactionDbTest : public vxtest::DatabaseTest {};

// writer is a second session, so its insert commits outside t, and count reads through t.
// Consistency and concurrency keep the snapshot taken at start, giving 0 after the insert;
// committed sees the new row, giving 1.
TEST_P(ZelTransactionDbTest, ConsistencySeesASnapshotCommittedSeesNewRows) {
  db().Exec("CREATE TABLE T (ID INTEGER)");
  TZel_Connection c;
  db().ApplyTo(c);
  c.Connect();
  auto writer = db().Connect();
  auto count = [&](TZel_Transaction& t) {
    auto st = c.Session().Prepare("SELECT COUNT(*) FROM T");
    st->Execute(t.DriverTransaction(), {});
    EXPECT_TRUE(st->Fetch());
    return st->Get(0).AsInteger();
  };
  // Each isolation starts from an empty table and a new transaction, so one case's rows and
  // snapshot cannot affect the next.
  for (TIsolation iso :
       {TIsolation::tiConsistency, TIsolation::tiConcurrency, TIsolation::tiCommitted}) {
    vxtest::ExecSql(*writer, "DELETE FROM T");
    TZel_Transaction t;
    t.SetIB_Connection(&c);
    t.SetIsolation(iso);
    t.SetReadOnly(true);
    t.StartTransaction();
    ASSERT_TRUE(t.Active());
    EXPECT_EQ(count(t), 0);
    vxtest::ExecSql(*writer, "INSERT INTO T (ID) VALUES (1)");
    EXPECT_EQ(count(t), iso == TIsolation::tiCommitted ? 1 : 0) << static_cast<int>(iso);
    t.Commit();
    EXPECT_FALSE(t.Active());
    EXPECT_EQ(t.TimeActive(), TDateTime(0));
  }
}

// TimeActive is the time since start as a TDateTime day fraction. It cannot exceed the time
// measured around the start, plus a 1e-9 day tolerance.
TEST_P(ZelTransactionDbTest, StartSetsLastStartedAndASecondStartIsSwallowed) {
  TZel_Connection c;
  db().ApplyTo(c);
  c.Connect();
  TZel_Transaction t;
  t.SetIB_Connection(&c);
  const TDateTime before = TDateTime::Now();
  t.StartTransaction();
  ASSERT_TRUE(t.Active());
  const TDateTime active = t.TimeActive();
  EXPECT_GE(active.Value(), 0.0);
  EXPECT_LE(active.Value(), (TDateTime::Now() - before).Value() + 1e-9);
  zel::driver::ITransaction* first = t.DriverTransaction();
  // A second start while active keeps the same driver transaction and does not throw.
  EXPECT_NO_THROW(t.StartTransaction());  // already active: the running one is kept
  EXPECT_EQ(t.DriverTransaction(), first);
  t.Rollback();
  EXPECT_FALSE(t.Active());
}

// Each transaction is destroyed still active at the end of its loop pass. The autocommit one
// commits row 1, and the other rolls back row 2, so only row 1 is left.
TEST_P(ZelTransactionDbTest, DestructionCommitsWithAutoCommitElseRollsBack) {
  db().Exec("CREATE TABLE T (ID INTEGER)");
  TZel_Connection c;
  db().ApplyTo(c);
  c.Connect();
  for (bool autoCommit : {true, false}) {
    TZel_Transaction t;
    t.SetIB_Connection(&c);
    t.SetAutoCommit(autoCommit);
    t.StartTransaction();
    ASSERT_TRUE(t.Active());
    c.Session()
        .Prepare("INSERT INTO T (ID) VALUES (?)")
        ->Execute(t.DriverTransaction(), {Value::FromInt64(autoCommit ? 1 : 2)});
  }
  const auto rows = db().Query("SELECT ID FROM T");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].AsInteger(), 1);
}

// The read-only flag reaches the driver transaction, and the engine rejects the insert with its
// own DriverError.
TEST_P(ZelTransactionDbTest, ReadOnlyFlagReachesTheEngine) {
  db().Exec("CREATE TABLE T (ID INTEGER)");
  TZel_Connection c;
  db().ApplyTo(c);
  c.Connect();
  TZel_Transaction t;
  t.SetIB_Connection(&c);
  t.SetReadOnly(true);
  t.StartTransaction();
  ASSERT_TRUE(t.Active());
  EXPECT_TRUE(t.DriverTransaction()->IsReadOnly());
  EXPECT_THROW(
      c.Session().Prepare("INSERT INTO T (ID) VALUES (1)")->Execute(t.DriverTransaction(), {}),
      zel::driver::DriverError);
}

// The outcome for b depends on the engine. When b is refused, it stays inactive and its TimeActive
// stays zero.
TEST_P(ZelTransactionDbTest, SecondTransactionOnOneMariaDbSessionStaysInactive) {
  TZel_Connection c;
  db().ApplyTo(c);
  c.Connect();
  TZel_Transaction a, b;
  a.SetIB_Connection(&c);
  b.SetIB_Connection(&c);
  a.StartTransaction();
  b.StartTransaction();  // Firebird runs both; MariaDB refuses the second, swallowed
  EXPECT_TRUE(a.Active());
  EXPECT_EQ(b.Active(), engine() == Engine::Firebird);
  if (!b.Active()) {
    EXPECT_EQ(b.TimeActive(), TDateTime(0));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ZelTransactionDbTest, vxtest::AllEngines(),
                         vxtest::EngineParamName);

}  // namespace
