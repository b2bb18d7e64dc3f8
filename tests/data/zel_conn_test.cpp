// TZel_Connection: property translation into provider options, and connecting to real
// databases through the connection source.

#include "zelkit/data/zel_conn.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/test_databases.h"
#include "zelkit/data/sql_query.h"
#include "zelkit/data/zel_trans.h"

namespace {

using vxtest::Engine;
using zel::TProtocol;
using zel::TZel_Connection;
using zel::TZel_Transaction;
using zel::driver::DriverError;
using zel::driver::Value;

// Only the constructor given an owner name writes a trace line; the default one writes nothing, so
// exactly one line is captured.
TEST(ZelConnectionTest, CreateLogsTheOwnerOnlyWhenGiven) {
  zel::capture::TLogCaptureScope capture;
  TZel_Connection owned("DataModule1");
  TZel_Connection plain;
  EXPECT_TRUE(capture.Log().Has("TRACE", "TZel_Connection.Create: AOwner: DataModule1"));
  EXPECT_EQ(capture.Log().Lines().size(), 1u);
}

// The setters keep their values as properties but write nothing into SpecificOptions while no
// provider name is set. Loaded then copies them in as prefixed options. For example, dialect 3
// becomes "InterBase.SQLDialect"="3" and cpTCP_IP becomes "TCP".
TEST(ZelConnectionTest, OptionsNeedAProviderNameAndLoadedAppliesThemLater) {
  TZel_Connection c;
  c.SetSQLDialect(3);
  c.SetSQLRole("RDB$ADMIN");
  c.SetCharSet("WIN1252");
  c.SetProtocol(TProtocol::cpTCP_IP);
  EXPECT_EQ(c.SQLDialect(), 3);
  EXPECT_TRUE(c.SpecificOptions().All().empty());
  c.SetProviderName("InterBase");
  c.Loaded();
  EXPECT_EQ(c.SpecificOptions().Value("InterBase.SQLDialect"), "3");
  EXPECT_EQ(c.SpecificOptions().Value("InterBase.Role"), "RDB$ADMIN");
  EXPECT_EQ(c.SpecificOptions().Value("InterBase.Charset"), "WIN1252");
  EXPECT_EQ(c.SpecificOptions().Value("InterBase.Protocol"), "TCP");
}

// Values a setter cannot map are ignored rather than rejected. An empty database name keeps
// "kept", dialects 0 and -2 leave "1", and cpLocal and cpNovell leave the previous protocol. An
// empty role or charset never creates its key.
TEST(ZelConnectionTest, SettersThatDoNotValidateLeaveOptionsAlone) {
  TZel_Connection c;
  c.SetProviderName("MySQL");  // the options carry the InterBase prefix whatever the provider
  c.SetDatabase("kept");
  c.SetDatabaseName("");
  EXPECT_EQ(c.Database(), "kept");
  c.SetDatabaseName("db1:/data/medical.fdb");
  EXPECT_EQ(c.Database(), "db1:/data/medical.fdb");
  c.SetSQLDialect(1);
  c.SetSQLDialect(0);
  c.SetSQLDialect(-2);
  EXPECT_EQ(c.SpecificOptions().Value("InterBase.SQLDialect"), "1");
  c.SetProtocol(TProtocol::cpTCP_IP);
  c.SetProtocol(TProtocol::cpLocal);
  EXPECT_EQ(c.SpecificOptions().Value("InterBase.Protocol"), "TCP");
  c.SetProtocol(TProtocol::cpNetBEUI);
  EXPECT_EQ(c.SpecificOptions().Value("InterBase.Protocol"), "NetBEUI");
  c.SetProtocol(TProtocol::cpNovell);
  EXPECT_EQ(c.SpecificOptions().Value("InterBase.Protocol"), "NetBEUI");
  c.SetSQLRole("");
  c.SetCharSet("");
  EXPECT_FALSE(c.SpecificOptions().Has("InterBase.Role"));
  EXPECT_FALSE(c.SpecificOptions().Has("InterBase.Charset"));
}

// ConnectSettings falls back to the options only while no property is set. After SetSQLDialect(3)
// and SetSQLRole, the properties win over "1" and "READER". An option that does not parse as a
// number gives dialect 3.
TEST(ZelConnectionTest, ConnectSettingsTakeDialectAndRoleFromPropertiesThenOptions) {
  TZel_Connection c;
  c.SetProviderName("InterBase");
  c.SpecificOptions().SetValue("InterBase.SQLDialect", "1");
  c.SpecificOptions().SetValue("InterBase.Role", "READER");
  EXPECT_EQ(c.ConnectSettings().dialect, 1);
  EXPECT_EQ(c.ConnectSettings().role, "READER");
  c.SetSQLDialect(3);
  c.SetSQLRole("WRITER");
  EXPECT_EQ(c.ConnectSettings().dialect, 3);
  EXPECT_EQ(c.ConnectSettings().role, "WRITER");
  TZel_Connection bad;
  bad.SpecificOptions().SetValue("InterBase.SQLDialect", "three");
  EXPECT_EQ(bad.ConnectSettings().dialect, 3);
}

// An unknown provider fails in Connect with zel::Exception and leaves the connection closed.
// Session() then throws instead of handing out a session.
TEST(ZelConnectionTest, UnknownProviderAndMissingSessionAreClearErrors) {
  TZel_Connection c;
  c.SetProviderName("Paradox");
  c.SetDatabase("x");
  EXPECT_THROW(c.Connect(), zel::Exception);
  EXPECT_FALSE(c.Connected());
  EXPECT_THROW(c.Session(), zel::Exception);
  c.Disconnect();  // harmless when not connected
}

// A query registers with its connection when constructed. It moves to the other connection's list
// on SetConnection and leaves the list when destroyed. Statements indexes in registration order
// and throws outside 0 to StatementCount()-1.
TEST(ZelConnectionTest, StatementsAreTheQueriesThatUseTheConnection) {
  TZel_Connection a;
  TZel_Connection b;
  {
    zel::TSqlQuery first(&a);
    auto second = std::make_unique<zel::TSqlQuery>(&a);
    ASSERT_EQ(a.StatementCount(), 2);
    EXPECT_EQ(a.Statements(0), &first);
    EXPECT_EQ(a.Statements(1), second.get());
    EXPECT_THROW(a.Statements(2), zel::Exception);
    EXPECT_THROW(a.Statements(-1), zel::Exception);
    second->SetConnection(&b);
    ASSERT_EQ(a.StatementCount(), 1);
    ASSERT_EQ(b.StatementCount(), 1);
    EXPECT_EQ(b.Statements(0), second.get());
    second.reset();
    EXPECT_EQ(b.StatementCount(), 0);
  }
  EXPECT_EQ(a.StatementCount(), 0);
  // A connection destroyed first leaves its queries without a connection.
  auto gone = std::make_unique<TZel_Connection>();
  zel::TSqlQuery orphan(gone.get());
  gone.reset();
  EXPECT_EQ(orphan.Connection(), nullptr);
}

// A source that counts what passes through it, standing where a pool would.
class CountingSource : public zel::IConnectionSource {
 public:
  // Counts acquisitions and opens a new driver connection each time, so the tests can see how
  // often TZel_Connection goes to its source.
  std::unique_ptr<zel::driver::IConnection> Acquire(const zel::driver::ConnectParams& p) override {
    ++acquired;
    return zel::driver::OpenConnection(p);
  }
  // Records whether the session came back still open before closing it. stillOpen being true shows
  // Disconnect hands over a live session instead of closing it first.
  void Release(std::unique_ptr<zel::driver::IConnection> s) override {
    ++released;
    stillOpen = !s->IsClosed();
    s->Close();
  }
  // Counters read by the tests after Connect and Disconnect.
  int acquired = 0;
  int released = 0;
  bool stillOpen = false;
};

class ZelConnectionDbTest : public vxtest::DatabaseTest {};

// A second Connect does not acquire again. ConnectionSerial counts successful connects, so it is 1
// here and 2 after the reconnect. A second Disconnect releases nothing more.
TEST_P(ZelConnectionDbTest, ConnectDisconnectThroughTheSource) {
  auto source = std::make_shared<CountingSource>();
  TZel_Connection c;
  db().ApplyTo(c);
  c.SetConnectionSource(source);
  EXPECT_FALSE(c.Connected());
  c.Connect();
  c.Connect();  // already connected: nothing happens
  EXPECT_TRUE(c.Connected());
  EXPECT_EQ(source->acquired, 1);
  EXPECT_EQ(c.ConnectionSerial(), 1u);
  EXPECT_TRUE(c.Session().IsAlive());
  c.Disconnect();
  c.Disconnect();
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(source->released, 1);
  EXPECT_TRUE(source->stillOpen);  // the source decides what happens to the session
  c.Connect();
  EXPECT_EQ(c.ConnectionSerial(), 2u);
}

// A connection left to open on first use is opened by a transaction as by a query, through its
// source; a failing first open is reported once before it reaches each user; Disconnect ends it.
TEST_P(ZelConnectionDbTest, OpenOnFirstUseOpensForTheFirstUserUntilDisconnect) {
  // OpenOnFirstUse defers the acquire until a user needs the session, so nothing is acquired yet.
  // Here StartTransaction is that user.
  auto source = std::make_shared<CountingSource>();
  TZel_Connection c;
  db().ApplyTo(c);
  c.SetConnectionSource(source);
  std::vector<std::string> reported;
  const auto report = [&](TZel_Connection&, const std::exception& e) {
    reported.push_back(e.what());
  };
  c.OpenOnFirstUse(report);
  EXPECT_EQ(source->acquired, 0);
  TZel_Transaction t;
  t.SetIB_Connection(&c);
  t.StartTransaction();
  EXPECT_TRUE(t.Active());
  EXPECT_TRUE(c.Connected());
  EXPECT_EQ(source->acquired, 1);
  // Disconnect also turns the mode off, so the later StartTransaction finds no session, stays
  // inactive and acquires nothing.
  c.Disconnect();
  EXPECT_FALSE(c.OpensOnFirstUse());
  t.StartTransaction();  // no longer opened by its user
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(source->acquired, 1);
  EXPECT_TRUE(reported.empty());

  // The second half uses a database that cannot be opened; MariaDB gets a database name instead of
  // a file path. Each Session() tries the open again and throws DriverError, but the report
  // callback runs only for the first failure. The mode stays on, so restoring the name lets the
  // next Session() succeed.
  const std::string database = c.Database();
  c.SetDatabase(database + ".missing");
  if (engine() == Engine::MariaDB) c.SetDatabase("vx_missing_database");
  c.OpenOnFirstUse(report);
  EXPECT_THROW(c.Session(), DriverError);
  EXPECT_THROW(c.Session(), DriverError);  // tried again, reported once
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_FALSE(reported.front().empty());
  EXPECT_TRUE(c.OpensOnFirstUse());
  c.SetDatabase(database);
  EXPECT_TRUE(c.Session().IsAlive());
}

// The refusal reaches the caller as the driver's own DriverError, with IsLoginRefused set, and the
// connection stays closed.
TEST_P(ZelConnectionDbTest, WrongPasswordReachesTheCallerAsTheEngineError) {
  // Embedded Firebird checks no password: use a database on the Firebird server.
  std::unique_ptr<vxtest::TestDatabase> served;
  if (engine() == Engine::Firebird) {
    if (!vxtest::FirebirdServer()) GTEST_SKIP() << "no Firebird test server: VX_TEST_FB_* unset";
    served = vxtest::TestDatabase::OnFirebirdServer();
  }
  TZel_Connection c;
  (served ? *served : db()).ApplyTo(c);
  c.SetPassword("wrong");
  try {
    c.Connect();
    FAIL() << "connected with a wrong password";
  } catch (const DriverError& e) {
    EXPECT_TRUE(e.IsLoginRefused()) << e.what();
  }
  EXPECT_FALSE(c.Connected());
}

// Disconnect ends each active transaction by its close action. AutoCommit makes keep commit, so
// row 2 survives, and the default close action rolls back row 3. Row 1 goes through the session
// with no transaction, so it is committed at once. The final query must therefore see exactly 1
// and 2.
TEST_P(ZelConnectionDbTest, DisconnectEndsTransactionsWithTheirCloseAction) {
  db().Exec("CREATE TABLE T (ID INTEGER)");
  TZel_Connection c;
  db().ApplyTo(c);
  c.Connect();
  TZel_Transaction keep;
  keep.SetIB_Connection(&c);
  keep.SetAutoCommit(true);
  keep.StartTransaction();
  ASSERT_TRUE(keep.Active());
  vxtest::ExecSql(c.Session(), "INSERT INTO T (ID) VALUES (1)", {});  // autocommit row
  auto ins = c.Session().Prepare("INSERT INTO T (ID) VALUES (?)");
  ins->Execute(keep.DriverTransaction(), {Value::FromInt64(2)});
  c.Disconnect();
  EXPECT_FALSE(keep.Active());

  TZel_Transaction drop;  // default close action: rollback
  drop.SetIB_Connection(&c);
  c.Connect();
  drop.StartTransaction();
  ASSERT_TRUE(drop.Active());
  c.Session().Prepare("INSERT INTO T (ID) VALUES (3)")->Execute(drop.DriverTransaction(), {});
  c.Disconnect();
  EXPECT_FALSE(drop.Active());

  const auto rows = db().Query("SELECT ID FROM T ORDER BY ID");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].AsInteger(), 1);
  EXPECT_EQ(rows[1][0].AsInteger(), 2);
}

// The link works in both directions, and each side clears the other's pointers when it is
// destroyed. A transaction outliving its connection becomes inactive, and its StartTransaction is
// swallowed.
TEST_P(ZelConnectionDbTest, EitherObjectMayBeDestroyedFirst) {
  auto t = std::make_unique<TZel_Transaction>();
  {
    TZel_Connection c;
    db().ApplyTo(c);
    c.Connect();
    t->SetIB_Connection(&c);
    c.SetUpdateTransaction(t.get());
    t->StartTransaction();
    EXPECT_TRUE(t->Active());
  }  // the connection goes first: the transaction forgets it
  EXPECT_EQ(t->IB_Connection(), nullptr);
  EXPECT_EQ(t->DefaultConnection(), nullptr);
  EXPECT_FALSE(t->Active());
  t->StartTransaction();  // swallowed: no connection
  EXPECT_FALSE(t->Active());

  // A connection outliving its transaction forgets it as update and default transaction, so
  // Connect and Disconnect do not touch the destroyed object.
  TZel_Connection c2;
  db().ApplyTo(c2);
  {
    TZel_Transaction t2;
    t2.SetIB_Connection(&c2);
    c2.SetUpdateTransaction(&t2);
    c2.SetDefaultTransaction(&t2);
  }  // the transaction goes first: the connection forgets it
  EXPECT_EQ(c2.UpdateTransaction(), nullptr);
  EXPECT_EQ(c2.DefaultTransaction(), nullptr);
  c2.Connect();
  c2.Disconnect();
}

// The error handler sees each failed operation once, nested ones included (the query connects
// before it prepares); a cleared Fail turns the failure into a silent EAbort, never a success.
TEST_P(ZelConnectionDbTest, ErrorHandlerSeesEachFailureOnceAndMaySuppressIt) {
  // The first Open connects implicitly, so AfterConnect runs once, and then the prepare fails. The
  // handler sees that failure once, even though connect and prepare are nested.
  TZel_Connection c;
  db().ApplyTo(c);
  int connects = 0;
  c.AfterConnect = [&](TZel_Connection& sender) {
    EXPECT_EQ(&sender, &c);
    ++connects;
  };
  std::vector<std::string> seen;
  bool suppress = false;
  c.OnError = [&](TZel_Connection& sender, const DriverError& e, bool& fail) {
    EXPECT_EQ(&sender, &c);
    EXPECT_TRUE(fail);
    seen.push_back(e.what());
    if (suppress) fail = false;
  };
  zel::TSqlQuery query(&c);
  query.SetSQL("SELECT X FROM NO_SUCH_TABLE");
  EXPECT_THROW(query.Open(), DriverError);
  EXPECT_EQ(connects, 1);
  ASSERT_EQ(seen.size(), 1u);

  // With fail cleared, Open throws EAbort carrying the driver message instead of returning. The
  // query stays inactive, and ExecSQL behaves the same way.
  suppress = true;
  try {
    query.Open();
    FAIL() << "a suppressed failure looked like a success";
  } catch (const zel::EAbort& e) {
    EXPECT_EQ(e.what(), seen.back());
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_FALSE(query.Active());
  try {
    query.SetSQL("DELETE FROM NO_SUCH_TABLE");
    query.ExecSQL();
    FAIL() << "a suppressed failure looked like a success";
  } catch (const zel::EAbort&) {
  }
  EXPECT_EQ(seen.size(), 3u);

  // A statement that succeeds never calls the handler, so the count stays at 3.
  db().Exec("CREATE TABLE T (ID INTEGER)");
  query.SetSQL("SELECT COUNT(*) FROM T");
  query.Open();
  EXPECT_EQ(query.Fields(0).AsInteger(), 0);
  EXPECT_EQ(seen.size(), 3u);

  // A database that is not there: the connect reports to the handler and AfterConnect stays out.
  TZel_Connection missing;
  db().ApplyTo(missing);
  missing.SetDatabase(db().params().database + "_missing");
  int missingSeen = 0;
  missing.AfterConnect = [&](TZel_Connection&) { ++connects; };
  missing.OnError = [&](TZel_Connection&, const DriverError&, bool&) { ++missingSeen; };
  // The failed connect reaches the handler once, and AfterConnect never runs, so connects stays 1.
  EXPECT_THROW(missing.Connect(), DriverError);
  EXPECT_EQ(missingSeen, 1);
  EXPECT_EQ(connects, 1);
  EXPECT_FALSE(missing.Connected());
}

// Runs every TEST_P once per engine from AllEngines, with instance names from EngineParamName.
INSTANTIATE_TEST_SUITE_P(Engines, ZelConnectionDbTest, vxtest::AllEngines(),
                         vxtest::EngineParamName);

}  // namespace
