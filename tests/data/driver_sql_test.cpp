// The driver layer against real databases, once per engine: values of every type both ways,
// exact numbers, times, large BLOBs, keys read back, affected rows, errors and transactions.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_databases.h"
#include "zelkit/data/driver/driver.h"

namespace {

using vxtest::Engine;
using zel::TDateTime;
using zel::driver::ColumnInfo;
using zel::driver::Decimal;
using zel::driver::DriverError;
using zel::driver::FieldType;
using zel::driver::Isolation;
using zel::driver::Value;

// Fixture parameterized by engine: db() and engine() come from vxtest::DatabaseTest, and the
// INSTANTIATE at the end runs every TEST_P below once per engine.
class DriverSqlTest : public vxtest::DatabaseTest {};

// Builds a repeatable byte string of the given size, so the same seed always yields the same bytes
// to compare a BLOB against.
std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    // Unsigned arithmetic wraps modulo 2^32, so this multiply-add never overflows into undefined
    // behaviour.
    x = x * 1103515245u + 12345u;
    // Shifting by 16 and narrowing to char keeps bits 16 to 23 of the state as the byte.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// One row carries a value for every column type and a second row is NULL everywhere but its key;
// both are read back through SELECT * together with the column metadata.
TEST_P(DriverSqlTest, EveryTypeRoundTripsWithNullsAndMetadata) {
  // Types that differ per engine come from db() helpers; db().Sql(a, b) gives the Firebird text
  // first and the MariaDB text second, and TIME(3) keeps the 987 milliseconds written below.
  db().Exec(
      "CREATE TABLE ALLTYPES (ID INTEGER NOT NULL PRIMARY KEY, S SMALLINT, I INTEGER, "
      "B BIGINT, D DOUBLE PRECISION, N152 NUMERIC(15,2), N184 DECIMAL(18,4), "
      "V VARCHAR(40), C CHAR(5), M " +
      db().MemoType() + ", BL " + db().BlobType() + ", DT DATE, TM " + db().Sql("TIME", "TIME(3)") +
      ", TS " + db().TimestampType() + ", BO BOOLEAN)");
  // A leap day, so a date conversion that ignores leap years would fail here.
  const TDateTime date = TDateTime::FromParts(2024, 2, 29);
  const TDateTime time = TDateTime::FromTime(23, 59, 58, 987);
  const TDateTime stamp = TDateTime::FromParts(1999, 12, 31, 13, 45, 6, 789);
  // Same order as the CREATE and the INSERT column lists, so index i here is column i of SELECT *;
  // the integers sit at the edges of SMALLINT, INTEGER and BIGINT.
  const std::vector<Value> full = {
      Value::FromInt64(1),
      Value::FromInt64(-32768),
      Value::FromInt64(2147483647),
      Value::FromInt64(-9223372036854775807LL),
      Value::FromDouble(0.1),
      Value::FromDecimal(Decimal::Parse("-1234567890123.45")),
      Value::FromDecimal(Decimal::Parse("98765432109876.5432")),
      Value::FromText("Grüße, O'Brien \\ \"x\""),
      Value::FromText("ab"),
      Value::FromText("memo ✓ text"),
      Value::FromBytes(std::string("\0\1\2\xff", 4)),
      Value::FromDate(date),
      Value::FromTime(time),
      Value::FromDateTime(stamp),
      Value::FromBool(true),
  };
  // Default-constructed Values are NULL; only the key gets 2, so this row sorts after the full
  // one.
  std::vector<Value> nulls(full.size());
  nulls[0] = Value::FromInt64(2);
  const std::string insert =
      "INSERT INTO ALLTYPES (ID, S, I, B, D, N152, N184, V, C, M, BL, DT, TM, TS, BO) VALUES "
      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  db().Exec(insert, full);
  db().Exec(insert, nulls);

  auto conn = db().Connect();
  auto st = conn->Prepare("SELECT * FROM ALLTYPES ORDER BY ID");
  // Column metadata is available right after Prepare, before any Execute.
  const std::vector<ColumnInfo>& cols = st->Columns();
  ASSERT_EQ(cols.size(), full.size());
  // The expected type per column; the BOOLEAN column reports SmallInt on MariaDB.
  const FieldType expected[] = {
      FieldType::Integer,
      FieldType::SmallInt,
      FieldType::Integer,
      FieldType::BigInt,
      FieldType::Double,
      FieldType::Numeric,
      FieldType::Numeric,
      FieldType::String,
      FieldType::String,
      FieldType::Memo,
      FieldType::Blob,
      FieldType::Date,
      FieldType::Time,
      FieldType::DateTime,
      engine() == Engine::Firebird ? FieldType::Boolean : FieldType::SmallInt};
  for (size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(cols[i].type, expected[i]) << cols[i].name;
    // Firebird keeps the upper-case name; MariaDB (lower_case_table_names=1) the lower-case one.
    EXPECT_EQ(cols[i].relation, engine() == Engine::Firebird ? "ALLTYPES" : "alltypes");
  }
  EXPECT_EQ(cols[0].name, "ID");
  EXPECT_FALSE(cols[0].nullable);
  EXPECT_TRUE(cols[1].nullable);
  // Scales come from NUMERIC(15,2) and DECIMAL(18,4), lengths from VARCHAR(40) and CHAR(5).
  EXPECT_EQ(cols[5].scale, 2);
  EXPECT_EQ(cols[6].scale, 4);
  EXPECT_EQ(cols[7].length, 40);
  EXPECT_EQ(cols[8].length, 5);

  // A null transaction pointer runs the statement without a caller's transaction.
  st->Execute(nullptr, {});
  ASSERT_TRUE(st->Fetch());
  // Each value must compare equal as a Value, which checks its kind as well as its content.
  for (size_t i = 0; i < full.size(); ++i) {
    if (i == 8) continue;                                               // CHAR: compared below
    if (i == full.size() - 1 && engine() == Engine::MariaDB) continue;  // BOOLEAN is TINYINT(1)
    EXPECT_EQ(st->Get(i), full[i]) << cols[i].name << ": " << st->Get(i).AsString();
  }
  EXPECT_EQ(st->Get(8).AsString(), "ab");  // trailing blanks of CHAR are not kept
  EXPECT_TRUE(st->Get(14).AsBoolean());
  // The NUMERIC text keeps both decimals here because the value has no trailing zero to drop.
  EXPECT_EQ(st->Get(5).AsString(), "-1234567890123.45");
  EXPECT_EQ(st->Get(6).AsDecimal().ToString(), "98765432109876.5432");
  EXPECT_EQ(st->Get(13).AsDateTime().Decode().millisecond, 789);
  ASSERT_TRUE(st->Fetch());
  EXPECT_EQ(st->Get(0).AsInteger(), 2);
  // Every column after the key of the second row must come back NULL.
  for (size_t i = 1; i < full.size(); ++i) EXPECT_TRUE(st->Get(i).IsNull()) << cols[i].name;
  // Fetch returns false once both rows are consumed.
  EXPECT_FALSE(st->Fetch());
}

// Decimal parameters, text parameters converted by the engine, and engine-side sums must all stay
// exact.
TEST_P(DriverSqlTest, ExactDecimalsSurviveArithmeticAndTextParameters) {
  db().Exec("CREATE TABLE MONEY (ID INTEGER, AMOUNT NUMERIC(15,2), RATE NUMERIC(18,4))");
  // Values with no exact binary form; summed by the engine they must stay exact.
  for (int i = 0; i < 10; ++i) {
    // RATE is bound as text and converted by the engine to NUMERIC(18,4).
    db().Exec("INSERT INTO MONEY (ID, AMOUNT, RATE) VALUES (?, ?, ?)",
              {Value::FromInt64(i), Value::FromDecimal(Decimal::Parse("0.10")),
               Value::FromText("1.0001")});
  }
  const auto rows = db().Query("SELECT SUM(AMOUNT), SUM(RATE), MAX(AMOUNT) FROM MONEY");
  ASSERT_EQ(rows.size(), 1u);
  // Ten times 0.10 must be exactly 1.00, and ten times 1.0001 exactly 10.0010; Decimal equality
  // compares values, not scales.
  EXPECT_EQ(rows[0][0].AsDecimal(), Decimal::Parse("1.00"));
  EXPECT_EQ(rows[0][1].AsDecimal(), Decimal::Parse("10.0010"));
  // AsString of a decimal drops trailing zeros, so a stored 0.10 reads as "0.1".
  EXPECT_EQ(rows[0][2].AsString(), "0.1");
  // The largest NUMERIC(18,4) magnitude both ways.
  db().Exec("INSERT INTO MONEY (ID, RATE) VALUES (99, ?)",
            {Value::FromDecimal(Decimal::Parse("-99999999999999.9999"))});
  // Eighteen nines at scale 4, the largest magnitude the column holds.
  const auto big = db().Query("SELECT RATE FROM MONEY WHERE ID = 99");
  EXPECT_EQ(big.at(0).at(0).AsDecimal().ToString(), "-99999999999999.9999");
  // Single-precision columns read back as the decimal number written, not the float's expansion.
  db().Exec("CREATE TABLE REALS (R FLOAT)");
  // The double 0.1 is stored in a single-precision column and must read back as the text "0.1".
  db().Exec("INSERT INTO REALS (R) VALUES (?)", {Value::FromDouble(0.1)});
  EXPECT_EQ(db().Query("SELECT R FROM REALS").at(0).at(0).AsString(), "0.1");
}

// Multi-megabyte MEMO and BLOB values, plus empty ones, must round-trip byte for byte.
TEST_P(DriverSqlTest, MultiMegabyteTextAndBinaryBlobsRoundTrip) {
  db().Exec("CREATE TABLE DOCS (ID INTEGER, BODY " + db().MemoType() + ", DATA " + db().BlobType() +
            ")");
  // Text with multi-byte characters across every chunk boundary, and binary with every byte.
  std::string text;
  while (text.size() < 3 * 1024 * 1024) text += "Zeile ✓ äöü ";
  // Each repeat of the text is 17 bytes, so the loop above stops at 185043 repeats, 3145731 bytes;
  // the binary part is 5 MiB plus 7 bytes, which is not a multiple of 1024.
  const std::string bytes = Pattern(5 * 1024 * 1024 + 7, 42);
  db().Exec("INSERT INTO DOCS (ID, BODY, DATA) VALUES (1, ?, ?)",
            {Value::FromText(text), Value::FromBytes(bytes)});
  // The second row stores an empty text and empty bytes.
  db().Exec("INSERT INTO DOCS (ID, BODY, DATA) VALUES (2, ?, ?)",
            {Value::FromText(""), Value::FromBytes("")});
  const auto rows = db().Query("SELECT BODY, DATA FROM DOCS ORDER BY ID");
  ASSERT_EQ(rows.size(), 2u);
  // The MEMO column must come back as text and the BLOB column as bytes, not the other way round.
  EXPECT_EQ(rows[0][0].GetKind(), Value::Kind::Text);
  EXPECT_EQ(rows[0][0].AsString().size(), text.size());
  // EXPECT_TRUE on == keeps a failure from printing both multi-megabyte strings.
  EXPECT_TRUE(rows[0][0].AsString() == text);
  EXPECT_EQ(rows[0][1].GetKind(), Value::Kind::Bytes);
  EXPECT_TRUE(rows[0][1].AsBytes() == bytes);
  EXPECT_EQ(rows[1][0].AsString(), "");
  EXPECT_EQ(rows[1][1].AsBytes(), "");
}

// Text that contains SQL syntax must survive both as a bound value and as a literal.
TEST_P(DriverSqlTest, QuotesBackslashesAndNonAsciiTextStayIntactInValuesAndLiterals) {
  db().Exec("CREATE TABLE NOTES (ID INTEGER, T VARCHAR(100))");
  // Quotes, backslashes, comment markers, a semicolon, a :NAME, a '?', and multi-byte characters
  // including a four-byte emoji; bound as a parameter, none of them is read as SQL.
  const std::string tricky = "It's \\n a 'test' \\' -- /* no comment */ ; :NAME ? Ωµ€ 😀";
  db().Exec("INSERT INTO NOTES (ID, T) VALUES (1, ?)", {Value::FromText(tricky)});
  // A backslash in a literal is an ordinary character on both engines.
  db().Exec("INSERT INTO NOTES (ID, T) VALUES (2, 'C:\\data\\x.fdb')");
  const auto rows = db().Query("SELECT T FROM NOTES ORDER BY ID");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].AsString(), tricky);
  EXPECT_EQ(rows[1][0].AsString(), "C:\\data\\x.fdb");
  // Comparing with a bound value finds the row.
  const auto found = db().Query("SELECT ID FROM NOTES WHERE T = ?", {Value::FromText(tricky)});
  // The bound value must match the stored text exactly, so only row 1 is found.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0][0].AsInteger(), 1);
}

// An INSERT with RETURNING produces a one-row result that holds the generated key.
TEST_P(DriverSqlTest, GeneratedKeyIsReadBackWithReturning) {
  // The identity column type comes from the engine-specific db() helper.
  db().Exec("CREATE TABLE PEOPLE (ID " + db().IdentityType() + ", NAME VARCHAR(30))");
  auto conn = db().Connect();
  // The second argument is the read-only flag; false here.
  auto tx = conn->Begin(Isolation::ReadCommitted, false);
  // Prepared once and executed once per name, so each Execute must reset its result.
  auto st = conn->Prepare("INSERT INTO PEOPLE (NAME) VALUES (?) RETURNING ID");
  std::vector<int64_t> ids;
  for (const char* name : {"Ann", "Bob"}) {
    st->Execute(tx.get(), {Value::FromText(name)});
    // The single returned row holds the generated ID.
    ASSERT_TRUE(st->Fetch());
    ids.push_back(st->Get(0).AsInt64());
    ASSERT_EQ(st->Columns().size(), 1u);
    EXPECT_EQ(st->Columns()[0].name, "ID");
    EXPECT_FALSE(st->Fetch());
    // The insert still counts one affected row even though it also returned a row.
    EXPECT_EQ(st->AffectedRows(), 1);
  }
  tx->Commit();
  // The key of the later insert is the larger one.
  EXPECT_LT(ids[0], ids[1]);
  const auto rows = db().Query("SELECT NAME FROM PEOPLE WHERE ID = ?", {Value::FromInt64(ids[1])});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].AsString(), "Bob");
}

// An UPDATE counts every row its WHERE matched, even rows whose value does not change.
TEST_P(DriverSqlTest, AffectedRowsCountMatchedRowsEvenWhenUnchanged) {
  db().Exec("CREATE TABLE T (ID INTEGER, V INTEGER)");
  for (int i = 1; i <= 3; ++i) {
    db().Exec("INSERT INTO T (ID, V) VALUES (?, 0)", {Value::FromInt64(i)});
  }
  auto conn = db().Connect();
  // Rows 2 and 3 already hold 0, yet both count.
  EXPECT_EQ(vxtest::ExecSql(*conn, "UPDATE T SET V = 0 WHERE ID >= 2"), 2);  // same value
  // No row matches, so the count is 0.
  EXPECT_EQ(vxtest::ExecSql(*conn, "UPDATE T SET V = 5 WHERE ID = 99"), 0);
  EXPECT_EQ(vxtest::ExecSql(*conn, "DELETE FROM T"), 3);
}

// An engine error raises DriverError with the engine's codes, and afterwards both the connection
// and the transaction keep working.
TEST_P(DriverSqlTest, EngineErrorCarriesCodeAndLeavesConnectionUsable) {
  db().Exec("CREATE TABLE U (ID INTEGER NOT NULL PRIMARY KEY)");
  auto conn = db().Connect();
  try {
    // The unknown table is already reported by Prepare, before anything runs.
    conn->Prepare("SELECT * FROM NO_SUCH_TABLE");
    FAIL() << "prepare of an unknown table succeeded";
  } catch (const DriverError& e) {
    // Each engine reports its own code; the flags below must both stay false for an ordinary SQL
    // error.
    EXPECT_NE(e.Code(), 0);
    if (engine() == Engine::Firebird) {
      EXPECT_EQ(e.SqlCode(), -204);
      EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE"), std::string::npos) << e.what();
    } else {
      EXPECT_EQ(e.Code(), 1146);
      EXPECT_EQ(e.SqlState(), "42S02");
    }
    EXPECT_FALSE(e.IsConnectionLost());
    EXPECT_FALSE(e.IsLoginRefused());
  }
  // The connection that failed to prepare still begins a transaction.
  auto tx = conn->Begin(Isolation::ReadCommitted, false);
  auto ins = conn->Prepare("INSERT INTO U (ID) VALUES (?)");
  ins->Execute(tx.get(), {Value::FromInt64(1)});
  try {
    // Inserting key 1 a second time breaks the primary key and must throw.
    ins->Execute(tx.get(), {Value::FromInt64(1)});
    FAIL() << "duplicate key accepted";
  } catch (const DriverError& e) {
    EXPECT_EQ(e.Code(), engine() == Engine::Firebird ? 335544665 : 1062) << e.what();
  }
  // The transaction and the connection still work after the failed statement.
  ins->Execute(tx.get(), {Value::FromInt64(2)});
  // The commit keeps rows 1 and 2, so the failed insert did not abort the transaction.
  tx->Commit();
  EXPECT_TRUE(conn->IsAlive());
  EXPECT_EQ(vxtest::QueryRows(*conn, "SELECT COUNT(*) FROM U")[0][0].AsInteger(), 2);
}

// Values the engine refuses fail the same way every time; an error raised by a trigger or a
// statement the engine cannot run says nothing about the values.
TEST_P(DriverSqlTest, ValuesTheEngineRefusesAreToldApartFromOtherErrors) {
  // N has a CHECK constraint, and C references P, so constraint, type, length and key failures can
  // all be provoked below.
  db().Exec(
      "CREATE TABLE P (ID INTEGER NOT NULL PRIMARY KEY, V VARCHAR(4), N SMALLINT, "
      "CONSTRAINT CK_P CHECK (N IS NULL OR N >= 0))");
  db().Exec("CREATE TABLE C (ID INTEGER NOT NULL PRIMARY KEY, P_ID INTEGER REFERENCES P (ID))");
  db().Exec("INSERT INTO P (ID, V, N) VALUES (1, 'abcd', 1)");
  // The Firebird trigger raises a named exception, which must exist before the trigger is created;
  // MariaDB uses SIGNAL instead.
  if (engine() == Engine::Firebird) db().Exec("CREATE EXCEPTION E_REFUSE 'refused'");
  db().Exec(db().Sql(
      "CREATE TRIGGER P_REFUSE FOR P BEFORE UPDATE AS BEGIN IF (NEW.ID = 7) THEN EXCEPTION "
      "E_REFUSE; END",
      "CREATE TRIGGER P_REFUSE BEFORE UPDATE ON P FOR EACH ROW BEGIN IF NEW.ID = 7 THEN SIGNAL "
      "SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END"));
  // refused is the expected result of IsValueRefused for the error the statement raises.
  struct Case {
    const char* statement;
    bool refused;
  };
  const Case cases[] = {
      {"UPDATE P SET V = 'abcde' WHERE ID = 1", true},    // too long for the column
      {"UPDATE P SET N = 100000 WHERE ID = 1", true},     // out of the column's range
      {"UPDATE P SET N = -1 WHERE ID = 1", true},         // CHECK
      {"UPDATE P SET ID = NULL WHERE ID = 1", true},      // NOT NULL
      {"INSERT INTO P (ID) VALUES (1)", true},            // primary key
      {"INSERT INTO C (ID, P_ID) VALUES (1, 99)", true},  // foreign key
      {"UPDATE P SET N = 'many' WHERE ID = 1", true},     // conversion
      {"UPDATE P SET ID = 7 WHERE ID = 1", false},        // a trigger's own exception
      {"UPDATE NO_SUCH_TABLE SET V = 'a'", false},
  };
  auto conn = db().Connect();
  // SCOPED_TRACE tags every failure with its statement; every case is expected to throw.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    try {
      vxtest::ExecSql(*conn, c.statement);
      ADD_FAILURE() << "the statement succeeded";
    } catch (const DriverError& e) {
      // Whatever the cause, none of these errors may be reported as a lost connection.
      EXPECT_EQ(e.IsValueRefused(), c.refused) << e.Code() << " " << e.what();
      EXPECT_FALSE(e.IsConnectionLost());
    }
  }
}

// Rollback and destroying an active transaction both discard their inserts; only the committed
// insert stays.
TEST_P(DriverSqlTest, RollbackAndDestructionUndoWorkCommitKeepsIt) {
  db().Exec("CREATE TABLE R (ID INTEGER)");
  auto conn = db().Connect();
  auto ins = conn->Prepare("INSERT INTO R (ID) VALUES (?)");
  {
    // After Rollback the transaction is inactive, and Commit on it throws.
    auto tx = conn->Begin(Isolation::RepeatableRead, false);
    ins->Execute(tx.get(), {Value::FromInt64(1)});
    tx->Rollback();
    EXPECT_FALSE(tx->IsActive());
    EXPECT_THROW(tx->Commit(), DriverError);
  }
  {
    // This transaction goes out of scope without Commit or Rollback.
    auto tx = conn->Begin(Isolation::Snapshot, false);
    ins->Execute(tx.get(), {Value::FromInt64(2)});
  }  // destroyed while active: rolled back
  {
    auto tx = conn->Begin(Isolation::ReadCommitted, false);
    ins->Execute(tx.get(), {Value::FromInt64(3)});
    tx->Commit();
  }
  // Only ID 3 from the committed block remains.
  const auto rows = db().Query("SELECT ID FROM R");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].AsInteger(), 3);
}

TEST_P(DriverSqlTest, ReadOnlyTransactionRefusesWrites) {
  db().Exec("CREATE TABLE W (ID INTEGER)");
  auto conn = db().Connect();
  // The true flag makes the transaction read-only.
  auto tx = conn->Begin(Isolation::ReadCommitted, true);
  EXPECT_TRUE(tx->IsReadOnly());
  // MariaDB refuses already at prepare time, Firebird when the statement runs.
  EXPECT_THROW(conn->Prepare("INSERT INTO W (ID) VALUES (1)")->Execute(tx.get(), {}), DriverError);
  tx->Rollback();
  EXPECT_TRUE(db().Query("SELECT ID FROM W").empty());
}

// A snapshot keeps the count it first saw while another connection commits an insert; a new
// read-committed transaction sees the insert.
TEST_P(DriverSqlTest, SnapshotDoesNotSeeLaterCommitsReadCommittedDoes) {
  db().Exec("CREATE TABLE S (ID INTEGER)");
  auto reader = db().Connect();
  auto writer = db().Connect();
  // Read-only snapshot on the reader connection; the writer is a separate connection.
  auto snap = reader->Begin(Isolation::Snapshot, true);
  auto count = reader->Prepare("SELECT COUNT(*) FROM S");
  count->Execute(snap.get(), {});
  ASSERT_TRUE(count->Fetch());
  EXPECT_EQ(count->Get(0).AsInteger(), 0);
  // The writer inserts a row on its own connection while the snapshot is still open.
  vxtest::ExecSql(*writer, "INSERT INTO S (ID) VALUES (1)");
  count->Execute(snap.get(), {});
  ASSERT_TRUE(count->Fetch());
  // Still 0: the snapshot does not see the writer's insert.
  EXPECT_EQ(count->Get(0).AsInteger(), 0);
  // With the snapshot committed, the same prepared statement runs in a fresh read-committed
  // transaction and counts the new row.
  snap->Commit();
  auto rc = reader->Begin(Isolation::ReadCommitted, true);
  count->Execute(rc.get(), {});
  ASSERT_TRUE(count->Fetch());
  EXPECT_EQ(count->Get(0).AsInteger(), 1);
}

// A kept statement run over and over (on Firebird in the session's one shared read-only
// transaction) sees every change committed meanwhile, and once its connection's transactions are
// ended (as a pool does on taking the connection back) the tables it read may be dropped.
TEST_P(DriverSqlTest, AKeptSelectSeesEachCommitAndEndingTransactionsFreesItsTables) {
  // A statement kept by the connection is run repeatedly and must see each new commit; once
  // forgotten, its table can be dropped.
  db().Exec("CREATE TABLE K (ID INTEGER)");
  auto reader = db().Connect();
  auto writer = db().Connect();
  // PrepareCached returns a statement held by the connection, and ForgetCached below takes the
  // same SQL text; the cursor is closed after each read so the next Execute starts fresh.
  const auto count = [&] {
    zel::driver::IStatement& kept = reader->PrepareCached("SELECT COUNT(*) FROM K");
    // No caller transaction is passed, so the kept statement runs without one.
    kept.Execute(nullptr, {});
    EXPECT_TRUE(kept.Fetch());
    const int64_t n = kept.Get(0).AsInt64();
    kept.CloseCursor();
    return n;
  };
  // Each count must include every row the writer has inserted so far.
  EXPECT_EQ(count(), 0);
  vxtest::ExecSql(*writer, "INSERT INTO K (ID) VALUES (1)");
  EXPECT_EQ(count(), 1);
  vxtest::ExecSql(*writer, "INSERT INTO K (ID) VALUES (2)");
  EXPECT_EQ(count(), 2);

  EXPECT_EQ(reader->EndTransactions(), 0) << "the shared read is not a caller's transaction";
  // The cached statement is released so that nothing on the reader still refers to K.
  reader->ForgetCached("SELECT COUNT(*) FROM K");
  // The writer can drop K only after the reader has ended its transactions and forgotten the
  // statement.
  EXPECT_NO_THROW(vxtest::ExecSql(*writer, "DROP TABLE K"));
}

// Binding the wrong number of parameters, reading a column that is out of range, and using a
// statement after its connection closed all raise DriverError.
TEST_P(DriverSqlTest, ParameterCountMismatchAndUseAfterCloseRaise) {
  auto conn = db().Connect();
  // The Firebird form selects from RDB$DATABASE; the MariaDB form needs no FROM.
  auto st =
      conn->Prepare(db().Sql("SELECT 1 FROM RDB$DATABASE WHERE 1 = ?", "SELECT 1 WHERE 1 = ?"));
  EXPECT_EQ(st->ParamCount(), 1);
  // The statement has one placeholder but gets no values, so Execute throws.
  EXPECT_THROW(st->Execute(nullptr, {}), DriverError);
  // A text value is accepted for the integer comparison.
  st->Execute(nullptr, {Value::FromText("1")});  // converted by the engine
  ASSERT_TRUE(st->Fetch());
  EXPECT_EQ(st->Get(0).AsInteger(), 1);
  // The result has one column, so index 1 is out of range.
  EXPECT_THROW(st->Get(1), DriverError);
  // The transaction is begun before Close, so Close must also end it.
  auto tx = conn->Begin(Isolation::ReadCommitted, false);
  conn->Close();
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_FALSE(conn->IsAlive());
  EXPECT_FALSE(tx->IsActive());
  // Statements prepared on the closed connection throw, and so does any new Prepare.
  EXPECT_THROW(st->Execute(nullptr, {Value::FromInt64(1)}), DriverError);
  EXPECT_THROW(conn->Prepare("SELECT 1"), DriverError);
  conn->Close();  // idempotent; the statement and transaction are destroyed after it
}

// A SELECT cursor stays open while a second statement updates the rows it returns, inside the same
// transaction.
TEST_P(DriverSqlTest, CursorsOfTwoStatementsInterleaveOnOneConnection) {
  db().Exec("CREATE TABLE A (ID INTEGER)");
  for (int i = 0; i < 5; ++i) db().Exec("INSERT INTO A (ID) VALUES (?)", {Value::FromInt64(i)});
  auto conn = db().Connect();
  auto tx = conn->Begin(Isolation::ReadCommitted, false);
  auto outer = conn->Prepare("SELECT ID FROM A ORDER BY ID");
  auto update = conn->Prepare("UPDATE A SET ID = ID + 100 WHERE ID = ?");
  outer->Execute(tx.get(), {});
  int seen = 0;
  while (outer->Fetch()) {
    // The fetched Value is bound unchanged as the UPDATE's parameter.
    update->Execute(tx.get(), {outer->Get(0)});
    EXPECT_EQ(update->AffectedRows(), 1);
    ++seen;
  }
  tx->Commit();
  EXPECT_EQ(seen, 5);
  // IDs 0 to 4 all became 100 to 104, so the smallest ID is 100.
  EXPECT_EQ(db().Query("SELECT MIN(ID) FROM A")[0][0].AsInteger(), 100);
}

// The :NAME parser's output runs on both engines.
TEST_P(DriverSqlTest, NamedParametersRunThroughTheParser) {
  db().Exec("CREATE TABLE P (ID INTEGER, NAME VARCHAR(20))");
  // The parser gives ?-placeholder SQL, and the values are bound in the order of the names.
  const auto parsed = zel::driver::ParseNamedParams("INSERT INTO P (ID, NAME) VALUES (:ID, :NAME)");
  db().Exec(parsed.sql, {Value::FromInt64(7), Value::FromText("seven")});
  // :N appears twice, so names has three entries, one per placeholder, and the value for N must be
  // bound twice.
  const auto q = zel::driver::ParseNamedParams(
      "SELECT NAME FROM P WHERE ID = :ID AND (NAME = :N OR CAST(:N AS VARCHAR(20)) = 'x')");
  ASSERT_EQ(q.names.size(), 3u);
  const auto rows =
      db().Query(q.sql.c_str() == nullptr ? "" : q.sql,
                 {Value::FromInt64(7), Value::FromText("seven"), Value::FromText("seven")});
  // Only the row inserted above with ID 7 matches.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].AsString(), "seven");
}

// A NULL with no type, and on MariaDB a DECIMAL wider than Decimal holds, can both be read.
TEST_P(DriverSqlTest, UntypedNullAndWideDecimalResultsAreReadable) {
  // Firebird needs RDB$DATABASE to select a single row; MariaDB selects with no FROM.
  const std::string from = db().Sql(" FROM RDB$DATABASE", "");
  const auto nulls = db().Query("SELECT NULL" + from);
  ASSERT_EQ(nulls.size(), 1u);
  EXPECT_TRUE(nulls[0][0].IsNull());
  if (engine() == Engine::MariaDB) {
    // More digits than an exact Decimal holds: read as the nearest double.
    const auto wide = db().Query("SELECT CAST(2.5 AS DECIMAL(65,30))");
    // The wide decimal is read as a double, and here it is 2.5 exactly.
    EXPECT_DOUBLE_EQ(wide.at(0).at(0).AsFloat(), 2.5);
  }
}

// Each test gets a name suffix from EngineParamName for every engine in AllEngines().
INSTANTIATE_TEST_SUITE_P(Engines, DriverSqlTest, vxtest::AllEngines(), vxtest::EngineParamName);

}  // namespace
