// TZel_Connection: property translation into provider options, and connecting to real
// databases through the connection source.

#include "zelkit/data/zel_conn.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/test_databases.h"
#include "zelkit/data/zel_trans.h"

namespace {

using vxtest::Engine;
using zel::TProtocol;
using zel::TZel_Connection;
using zel::TZel_Transaction;
using zel::driver::DriverError;
using zel::driver::Value;

TEST(ZelConnectionTest, CreateLogsTheOwnerOnlyWhenGiven) {
  zel::capture::TLogCaptureScope capture;
  TZel_Connection owned("DataModule1");
  TZel_Connection plain;
  EXPECT_TRUE(capture.Log().Has("TRACE", "TZel_Connection.Create: AOwner: DataModule1"));
  EXPECT_EQ(capture.Log().Lines().size(), 1u);
}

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

TEST(ZelConnectionTest, UnknownProviderAndMissingSessionAreClearErrors) {
  TZel_Connection c;
  c.SetProviderName("Paradox");
  c.SetDatabase("x");
  EXPECT_THROW(c.Connect(), zel::Exception);
  EXPECT_FALSE(c.Connected());
  EXPECT_THROW(c.Session(), zel::Exception);
  c.Disconnect();  // harmless when not connected
}

// A source that counts what passes through it, standing where a pool would.
class CountingSource : public zel::IConnectionSource {
 public:
  std::unique_ptr<zel::driver::IConnection> Acquire(const zel::driver::ConnectParams& p) override {
    ++acquired;
    return zel::driver::OpenConnection(p);
  }
  void Release(std::unique_ptr<zel::driver::IConnection> s) override {
    ++released;
    stillOpen = !s->IsClosed();
    s->Close();
  }
  int acquired = 0;
  int released = 0;
  bool stillOpen = false;
};

class ZelConnectionDbTest : public vxtest::DatabaseTest {};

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

INSTANTIATE_TEST_SUITE_P(Engines, ZelConnectionDbTest, vxtest::AllEngines(),
                         vxtest::EngineParamName);

}  // namespace
