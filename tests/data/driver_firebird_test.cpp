// Firebird-only behaviour of the driver: remote connections and passwords on the Firebird test
// server, a killed attachment, text without a character set, and embedded files shared with
// other processes through the private Classic root.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/test_databases.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/driver/firebird_driver.h"
#include "zelkit/data/driver/firebird_env.h"

namespace {

using vxtest::Engine;
using vxtest::TestDatabase;
using zel::driver::DriverError;
using zel::driver::Isolation;
using zel::driver::Value;

// GTEST_SKIP returns from the test body, so the macro has to be used at the top level of a test;
// the bare if has no else, so it must not be placed before an else.
#define REQUIRE_FIREBIRD_SERVER()                                                         \
  if (!vxtest::FirebirdServer()) {                                                        \
    GTEST_SKIP() << "no Firebird test server: VX_TEST_FB_PORT/PASSWORD/DATA are not set " \
                    "(run scripts/test-servers.sh start)";                                \
  }

TEST(FirebirdDriverTest, RemoteConnectionFormsAndPasswordCheck) {
  REQUIRE_FIREBIRD_SERVER();
  auto db = TestDatabase::OnFirebirdServer();
  db->Exec("CREATE TABLE T (ID INTEGER)");
  db->Exec("INSERT INTO T (ID) VALUES (1)");
  const auto server = *vxtest::FirebirdServer();
  // The same database as "host/port:path" in the database text, without a server setting.
  auto p = db->params();
  // Clearing the server and port leaves the database text as the only route to the server.
  p.server.clear();
  p.port = 0;
  // Builds text such as host/port:path from the server settings and the test database's own path.
  p.database = server.host + "/" + std::to_string(server.port) + ":" + db->params().database;
  auto conn = zel::driver::OpenConnection(p);
  EXPECT_EQ(vxtest::QueryRows(*conn, "SELECT COUNT(*) FROM T")[0][0].AsInteger(), 1);
  EXPECT_EQ(vxtest::QueryRows(*conn, "SELECT CURRENT_USER FROM RDB$DATABASE")[0][0].AsString(),
            "SYSDBA");

  // The same parameters with only the password changed, so the failure can only come from the
  // password check.
  p.password = "wrong-password";
  try {
    zel::driver::OpenConnection(p);
    FAIL() << "a wrong password was accepted";
  } catch (const DriverError& e) {
    EXPECT_TRUE(e.IsLoginRefused()) << e.what();
    EXPECT_FALSE(e.IsConnectionLost()) << e.what();
    // The refusal keeps the engine's numeric error code in Code(), not only a message.
    EXPECT_EQ(e.Code(), 335544472) << e.what();
  }
}

TEST(FirebirdDriverTest, UnreachableServerIsNeitherLoginRefusedNorSilent) {
  zel::driver::ConnectParams p;
  p.provider = "InterBase";
  p.server = "127.0.0.1";
  // Nothing reaches a server here, so the test needs no Firebird server and runs everywhere.
  p.port = 1;  // nothing listens there
  p.database = "/tmp/none.fdb";
  p.user = "SYSDBA";
  p.password = "x";
  try {
    zel::driver::OpenConnection(p);
    FAIL() << "connected to a closed port";
  } catch (const DriverError& e) {
    EXPECT_FALSE(e.IsLoginRefused()) << e.what();
    // An unreachable server is reported as a lost connection, which a caller can tell apart from
    // bad credentials.
    EXPECT_TRUE(e.IsConnectionLost()) << e.what();
  }
}

TEST(FirebirdDriverTest, KilledAttachmentIsRecognisedAsConnectionLost) {
  REQUIRE_FIREBIRD_SERVER();
  auto db = TestDatabase::OnFirebirdServer();
  db->Exec("CREATE TABLE T (ID INTEGER)");
  auto victim = db->Connect();
  const int64_t id =
      vxtest::QueryRows(*victim, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE")[0][0].AsInt64();
  // An open transaction with one uncommitted row, so the effect of killing the attachment on
  // pending work can be checked.
  auto tx = victim->Begin(Isolation::ReadCommitted, false);
  auto ins = victim->Prepare("INSERT INTO T (ID) VALUES (?)");
  ins->Execute(tx.get(), {Value::FromInt64(1)});

  auto admin = db->Connect();
  // Deleting the attachment's monitoring row makes the server end that attachment; a second
  // connection does it, because the victim cannot end itself this way.
  vxtest::ExecSql(*admin, "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ?",
                  {Value::FromInt64(id)});

  try {
    ins->Execute(tx.get(), {Value::FromInt64(2)});
    FAIL() << "the killed attachment still ran a statement";
  } catch (const DriverError& e) {
    EXPECT_TRUE(e.IsConnectionLost()) << e.Code() << " " << e.what();
  }
  // The driver must itself notice that the attachment is dead once the lost connection has been
  // reported.
  EXPECT_FALSE(victim->IsAlive());
  // Rolling back on the dead attachment raises or not, but ends the transaction.
  try {
    tx->Rollback();
  } catch (const DriverError&) {
  }
  // Whatever Rollback did, the transaction object must no longer count as active.
  EXPECT_FALSE(tx->IsActive());
  victim->Close();
  EXPECT_TRUE(admin->IsAlive());
  // The admin connection still works and sees no rows, so the uncommitted insert did not survive
  // the kill.
  EXPECT_EQ(vxtest::QueryRows(*admin, "SELECT COUNT(*) FROM T")[0][0].AsInteger(), 0);
}

TEST(FirebirdDriverTest, TextWithoutCharacterSetIsReadAsUtf8OrWindows1252) {
  TestDatabase db(Engine::Firebird);
  // NONE columns keep whatever bytes are written; the OCTETS column checks that raw binary text is
  // kept apart from readable text.
  db.Exec(
      "CREATE TABLE LEGACY (ID INTEGER, T VARCHAR(20) CHARACTER SET NONE, "
      "M BLOB SUB_TYPE TEXT CHARACTER SET NONE, O VARCHAR(4) CHARACTER SET OCTETS)");
  // Bytes written by a Windows-1252 client ("café" with E9), and UTF-8 bytes.
  const std::string cp1252("caf\xe9", 4);
  // Row 1 writes the Windows-1252 bytes unchanged, so the read side must recognise them as not
  // being UTF-8.
  db.Exec("INSERT INTO LEGACY (ID, T, M, O) VALUES (1, ?, ?, ?)",
          {Value::FromBytes(cp1252), Value::FromBytes(cp1252), Value::FromBytes("\x01\x02")});
  db.Exec("INSERT INTO LEGACY (ID, T, M) VALUES (2, ?, ?)",
          {Value::FromText("café"), Value::FromText("café")});
  auto conn = db.Connect();
  auto st = conn->Prepare("SELECT T, M, O FROM LEGACY ORDER BY ID");
  // Column types are available after Prepare and before Execute; OCTETS text comes out as Blob,
  // not String.
  EXPECT_EQ(st->Columns()[0].type, zel::driver::FieldType::String);
  EXPECT_EQ(st->Columns()[1].type, zel::driver::FieldType::Memo);
  EXPECT_EQ(st->Columns()[2].type, zel::driver::FieldType::Blob);
  st->Execute(nullptr, {});
  ASSERT_TRUE(st->Fetch());
  // Both encodings of the same word must read back as the same UTF-8 string.
  EXPECT_EQ(st->Get(0).AsString(), "café");
  EXPECT_EQ(st->Get(1).AsString(), "café");
  // The OCTETS value stays as bytes and is not turned into text.
  EXPECT_EQ(st->Get(2).GetKind(), Value::Kind::Bytes);
  EXPECT_EQ(st->Get(2).AsBytes(), std::string("\x01\x02"));
  ASSERT_TRUE(st->Fetch());
  EXPECT_EQ(st->Get(0).AsString(), "café");
  EXPECT_EQ(st->Get(1).AsString(), "café");
}

TEST(FirebirdDriverTest, ExpressionParameterNeedsCastAndTrailingSemicolonIsDropped) {
  TestDatabase db(Engine::Firebird);
  try {
    // The server cannot infer the type of a bare parameter in an expression, so the prepare fails
    // with an SQL code.
    db.Query("SELECT ? + 1 FROM RDB$DATABASE", {Value::FromInt64(1)});
    FAIL() << "untyped expression parameter accepted";
  } catch (const DriverError& e) {
    EXPECT_EQ(e.SqlCode(), -804) << e.what();
  }
  const auto rows =
      db.Query("SELECT CAST(? AS INTEGER) + 1 FROM RDB$DATABASE;", {Value::FromText("41")});
  EXPECT_EQ(rows.at(0).at(0).AsInteger(), 42);
}

TEST(FirebirdDriverTest, AnotherProcessOpensTheSameEmbeddedFile) {
  // The test process and isql-fb share the Classic root and lock folder, so both open the
  // file at once; with the system's Super mode the second open fails.
  TestDatabase db(Engine::Firebird);
  db.Exec("CREATE TABLE SHARED (ID INTEGER)");
  // The lock folder must be set both in the returned environment and in FIREBIRD_LOCK, so that
  // child processes inherit it.
  const auto env = zel::driver::PrepareFirebirdEnvironment();
  ASSERT_FALSE(env.lockFolder.empty());
  ASSERT_EQ(std::string(std::getenv("FIREBIRD_LOCK")), env.lockFolder);
  // The script sits beside the database file and isql-fb's output goes to a .out file there too.
  const std::string script = db.params().database + ".sql";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "INSERT INTO SHARED (ID) VALUES (7);\nCOMMIT;\n");
    std::fclose(f);
  }
  const std::string cmd = "isql-fb -q -user SYSDBA -i '" + script + "' '" + db.params().database +
                          "' > '" + script + ".out' 2>&1";
  // A zero exit status shows the second process opened the file while this process still had it
  // open.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The row committed by the other process is visible here, so both used the same file and locks.
  const auto rows = db.Query("SELECT ID FROM SHARED");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].AsInteger(), 7);
}

TEST(FirebirdDriverTest, CreateFailsForAnExistingFileAndDropRemovesIt) {
  vxtest::TempDir dir;
  zel::driver::ConnectParams p;
  p.provider = "InterBase";
  // With no server set, the file is created and opened embedded, in the temporary folder.
  p.database = dir.File("x.fdb");
  p.user = "SYSDBA";
  zel::driver::CreateFirebirdDatabase(p)->Close();
  // Creating over an existing file must fail rather than replace it.
  EXPECT_THROW(zel::driver::CreateFirebirdDatabase(p), DriverError);
  zel::driver::DropFirebirdDatabase(p);
  EXPECT_FALSE(std::filesystem::exists(p.database));
  // After the drop nothing remains to open, so OpenConnection fails too.
  EXPECT_THROW(zel::driver::OpenConnection(p), DriverError);
}

TEST(FirebirdEnvironmentTest, RootHasClassicModeAndTheSystemLinks) {
  vxtest::TempDir dir;
  const auto env = zel::driver::CreateFirebirdRoot(dir.File("root"));
  // The lock folder is placed inside the given root.
  EXPECT_EQ(env.lockFolder, dir.File("root") + "/lock");
  std::ifstream conf(dir.File("root/firebird.conf"));
  std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("ServerMode = Classic"), std::string::npos);
  // These items must exist inside the root for the embedded engine to find its plugins, character
  // sets, messages and libraries.
  for (const char* item : {"plugins", "intl", "firebird.msg", "lib"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.File("root") + "/" + item)) << item;
  }
  // A second call over the same folder is harmless.
  EXPECT_NO_THROW(zel::driver::CreateFirebirdRoot(dir.File("root")));
  // The script writes the same configuration, so neither rewrites the other's.
  const char* src = std::getenv("VX_SOURCE_DIR");
  // Without VX_SOURCE_DIR the script cannot be found and the comparison is skipped.
  if (src != nullptr) {
    const std::string cmd = std::string("bash '") + src + "/scripts/firebird-env.sh' '" +
                            dir.File("script-root") + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream conf2(dir.File("script-root/firebird.conf"));
    std::string text2((std::istreambuf_iterator<char>(conf2)), std::istreambuf_iterator<char>());
    // Byte-for-byte equal files mean the script and CreateFirebirdRoot produce the same
    // configuration.
    EXPECT_EQ(text2, text);
  }
}

}  // namespace
