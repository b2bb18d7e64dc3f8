// MariaDB-only behaviour of the driver: session settings, passwords, a killed session, the
// insert id, one transaction per session and table names in either letter case.

#include <gtest/gtest.h>

#include "tests/support/test_databases.h"
#include "zelkit/data/driver/driver.h"

namespace {

using vxtest::Engine;
using vxtest::TestDatabase;
using zel::driver::DriverError;
using zel::driver::Isolation;
using zel::driver::Value;

class MariaDbDriverTest : public testing::Test {
 protected:
  // Skips before the database is made, so db_ stays null only in tests that never run.
  void SetUp() override {
    const std::string why = vxtest::Unavailable(Engine::MariaDB);
    if (!why.empty()) GTEST_SKIP() << why;
    db_ = std::make_unique<TestDatabase>(Engine::MariaDB);
  }
  // Valid only after SetUp has created the database.
  TestDatabase& db() { return *db_; }

 private:
  std::unique_ptr<TestDatabase> db_;
};

TEST_F(MariaDbDriverTest, SessionRunsUtf8mb4WithoutBackslashEscapes) {
  const auto rows = db().Query(
      "SELECT @@character_set_client, @@character_set_results, @@sql_mode, @@autocommit, "
      "@@lower_case_table_names");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].AsString(), "utf8mb4");
  EXPECT_EQ(rows[0][1].AsString(), "utf8mb4");
  EXPECT_NE(rows[0][2].AsString().find("NO_BACKSLASH_ESCAPES"), std::string::npos);
  EXPECT_EQ(rows[0][3].AsInteger(), 1);
  EXPECT_EQ(rows[0][4].AsInteger(), 1);
  // With NO_BACKSLASH_ESCAPES the SQL 'a\' keeps its backslash as an ordinary character, while a
  // doubled quote still stands for one quote.
  const auto lit = db().Query("SELECT 'a\\', 'b''c'");
  EXPECT_EQ(lit[0][0].AsString(), "a\\");
  EXPECT_EQ(lit[0][1].AsString(), "b'c");
}

TEST_F(MariaDbDriverTest, TableNamesInEitherCaseReachTheSameTable) {
  db().Exec("CREATE TABLE VXSERVICE (ID INTEGER)");
  // lower_case_table_names=1 stores and compares table names in lower case, so any spelling
  // reaches the table.
  db().Exec("INSERT INTO vxservice (ID) VALUES (1)");
  EXPECT_EQ(db().Query("SELECT COUNT(*) FROM VxService")[0][0].AsInteger(), 1);
}

TEST_F(MariaDbDriverTest, WrongPasswordIsLoginRefused) {
  auto p = db().params();
  p.password = "not-the-password";
  try {
    zel::driver::OpenConnection(p);
    FAIL() << "a wrong password was accepted";
  } catch (const DriverError& e) {
    EXPECT_EQ(e.Code(), 1045) << e.what();
    EXPECT_EQ(e.SqlState(), "28000");
    EXPECT_TRUE(e.IsLoginRefused());
    EXPECT_FALSE(e.IsConnectionLost());
  }
  p = db().params();
  // A closed port is a network failure, so it must not be reported as a refused login.
  p.port = 1;  // nothing listens there: not a refused login
  try {
    zel::driver::OpenConnection(p);
    FAIL() << "connected to a closed port";
  } catch (const DriverError& e) {
    EXPECT_FALSE(e.IsLoginRefused()) << e.what();
  }
}

TEST_F(MariaDbDriverTest, KilledSessionIsRecognisedAsConnectionLost) {
  db().Exec("CREATE TABLE T (ID INTEGER)");
  auto victim = db().Connect();
  const int64_t id = vxtest::QueryRows(*victim, "SELECT CONNECTION_ID()")[0][0].AsInt64();
  auto tx = victim->Begin(Isolation::ReadCommitted, false);
  auto ins = victim->Prepare("INSERT INTO T (ID) VALUES (?)");
  ins->Execute(tx.get(), {Value::FromInt64(1)});
  // The fixture's own connection kills the victim by its connection id, leaving the victim's
  // transaction open.
  vxtest::ExecSql(db().connection(), "KILL " + std::to_string(id));
  try {
    ins->Execute(tx.get(), {Value::FromInt64(2)});
    FAIL() << "the killed session still ran a statement";
  } catch (const DriverError& e) {
    EXPECT_TRUE(e.IsConnectionLost()) << e.Code() << " " << e.what();
  }
  EXPECT_FALSE(victim->IsAlive());
  // Committing after the kill fails, and the transaction must still end as inactive.
  EXPECT_THROW(tx->Commit(), DriverError);
  EXPECT_FALSE(tx->IsActive());
  // The row inserted before the kill was never committed, so the table is empty.
  EXPECT_EQ(db().Query("SELECT COUNT(*) FROM T")[0][0].AsInteger(), 0);
}

TEST_F(MariaDbDriverTest, InsertIdAndColumnFlags) {
  db().Exec(
      "CREATE TABLE K (ID INTEGER AUTO_INCREMENT PRIMARY KEY, NAME VARCHAR(10) NOT NULL, "
      "PRICE DECIMAL(15,2))");
  auto conn = db().Connect();
  auto ins = conn->Prepare("INSERT INTO K (NAME) VALUES (?)");
  ins->Execute(nullptr, {Value::FromText("a")});
  // Each Execute of the same prepared insert updates LastInsertId, so the second row's id is the
  // first plus one.
  const int64_t first = ins->LastInsertId();
  ins->Execute(nullptr, {Value::FromText("b")});
  EXPECT_EQ(ins->LastInsertId(), first + 1);
  EXPECT_EQ(ins->AffectedRows(), 1);
  auto sel = conn->Prepare("SELECT ID AS KEY_ID, NAME, PRICE FROM K");
  const auto& c = sel->Columns();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].name, "KEY_ID");
  // `name` holds the alias from the SELECT list, while `field` keeps the underlying column name.
  EXPECT_EQ(c[0].field, "ID");
  EXPECT_EQ(c[0].relation, "k");  // lower_case_table_names=1 stores names in lower case
  EXPECT_TRUE(c[0].autoIncrement);
  EXPECT_TRUE(c[0].primaryKey);
  EXPECT_FALSE(c[1].nullable);
  EXPECT_EQ(c[1].length, 10);
  EXPECT_EQ(c[2].precision, 15);
  EXPECT_EQ(c[2].scale, 2);
}

TEST_F(MariaDbDriverTest, OneTransactionPerSession) {
  auto conn = db().Connect();
  auto first = conn->Begin(Isolation::ReadCommitted, false);
  // While the first transaction is active, a second Begin on the same session must fail.
  EXPECT_THROW(conn->Begin(Isolation::ReadCommitted, false), DriverError);
  first->Commit();
  // After the commit the session accepts a new transaction, here with other arguments.
  auto second = conn->Begin(Isolation::Snapshot, true);
  EXPECT_TRUE(second->IsActive());
}

TEST(OpenConnectionTest, UnknownProviderIsAClearError) {
  zel::driver::ConnectParams p;
  p.provider = "Oracle";
  try {
    zel::driver::OpenConnection(p);
    FAIL();
  } catch (const DriverError&) {
    FAIL() << "an unknown provider is not an engine error";
  } catch (const zel::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("'Oracle'"), std::string::npos) << e.what();
  }
}

}  // namespace
