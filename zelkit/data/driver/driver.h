#pragma once

// The database driver layer: one small interface over the native client libraries of the two
// engines the system talks to (Firebird 3 through its OO API, MariaDB/MySQL through Connector/C
// prepared statements). The connection, transaction and query wrappers sit on it; nothing above
// this layer sees an engine's own API.
//
// Shape:
//   auto conn = driver::OpenConnection(params);            // IConnection
//   auto tx = conn->Begin(driver::Isolation::ReadCommitted, false);
//   auto st = conn->Prepare("SELECT NAME FROM T WHERE ID = ?");
//   st->Execute(tx.get(), {driver::Value::FromInt64(7)});
//   while (st->Fetch()) use(st->Get(0).AsString());
//   tx->Commit();                                          // else rolled back on destruction
//
// Conventions shared by both providers:
// - Text is UTF-8 in and out. Connections always use the UTF-8 character set (Firebird UTF8,
//   MariaDB utf8mb4). Firebird text from columns without a character set (NONE/OCTETS text) that
//   is not valid UTF-8 is read as Windows-1252.
// - Parameters are positional `?` placeholders. `:NAME` statements are rewritten with
//   ParseNamedParams first. On Firebird a `?` whose type the server cannot infer (inside an
//   expression: `? + 1`, `COALESCE(?, 0)`, a select-list item) fails with SQLCODE -804 "Data type
//   unknown": write `CAST(? AS INTEGER)` there. Plain comparisons and assignments (`COL = ?`,
//   `VALUES (?)`, `SET COL = ?`) need no cast. A `?` compared with a literal takes the literal's
//   type (`? = 'x'` is CHAR(1): longer text fails with "string right truncation"): cast it too.
// - A parameter value is converted by the engine to the type the statement expects, so a text
//   value may be bound where a number or date is expected, and so on.
// - NUMERIC/DECIMAL are exact both ways (Value::Decimal, up to 18 digits; a MariaDB result with
//   more digits, such as DECIMAL(65,30), arrives as the nearest double); timestamps carry
//   milliseconds; BLOBs and text of any size travel both ways. CHAR values lose their trailing
//   blanks. MariaDB zero dates ("0000-00-00") read as NULL.
// - MariaDB sessions run with autocommit on, sql_mode including NO_BACKSLASH_ESCAPES (a backslash
//   in a literal is an ordinary character) and CLIENT_FOUND_ROWS (AffectedRows counts matched
//   rows, as Firebird does, not only changed ones).
// - Objects are not thread-safe: one thread uses a connection and everything made from it at a
//   time. Transactions and statements keep their connection's session alive; once the
//   connection is closed (or lost) they raise DriverError on use and are safe to destroy.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelkit/core/date_time.h"
#include "zelkit/core/exception.h"
#include "zelkit/data/driver/database_tls.h"

namespace zel::driver {

class CallWatchdog;

// The monotonic clock of answers remembered by a connection.
using SteadyTime = std::chrono::steady_clock::time_point;

// Provider names, as the configuration and the master database give them.
inline constexpr std::string_view kProviderInterBase = "InterBase";  // Firebird/InterBase
inline constexpr std::string_view kProviderMySQL = "MySQL";          // MariaDB/MySQL

// The fewest page buffers a Firebird session can be given: the engine refuses fewer than 25 and
// raises anything below 50 to 50.
inline constexpr int kFirebirdLeastPageBuffers = 50;

// The field type a column maps to.
enum class FieldType {
  Unknown,
  SmallInt,  // 16-bit (also MySQL TINYINT, YEAR)
  Integer,   // 32-bit (also MySQL MEDIUMINT)
  BigInt,    // 64-bit
  Float,     // single precision
  Double,    // double precision
  Numeric,   // exact NUMERIC/DECIMAL (Value holds a Decimal)
  String,    // CHAR/VARCHAR text
  Memo,      // text BLOB (Firebird BLOB SUB_TYPE TEXT, MySQL TEXT types)
  Blob,      // binary BLOB (Firebird BLOB SUB_TYPE 0, MySQL BLOB/BINARY/VARBINARY)
  Date,
  Time,
  DateTime,  // Firebird TIMESTAMP, MySQL DATETIME/TIMESTAMP
  Boolean,   // Firebird 3 BOOLEAN
};

// Text name of a field type ("Integer", "Memo", ...), for messages.
std::string_view FieldTypeName(FieldType type);

// Metadata of one result column.
struct ColumnInfo {
  std::string name;      // the column's label in the result (alias when one is given)
  std::string field;     // original column name in its table (empty for expressions)
  std::string relation;  // table the column comes from (empty for expressions)
  FieldType type = FieldType::Unknown;
  int length = 0;     // characters for text columns, bytes for binary ones, 0 for the rest
  int precision = 0;  // digits of a NUMERIC/DECIMAL (0 when the engine does not say)
  int scale = 0;      // digits after the decimal point of a NUMERIC/DECIMAL (>= 0)
  bool nullable = true;
  bool autoIncrement = false;  // MariaDB AUTO_INCREMENT (always false on Firebird)
  bool primaryKey = false;     // MariaDB primary-key flag (always false on Firebird)
};

// An exact decimal number: unscaled * 10^-scale (12.50 is {1250, 2}). NUMERIC/DECIMAL columns up
// to 18 digits are read and bound through this type without any rounding.
struct Decimal {
  int64_t unscaled = 0;
  int scale = 0;  // 0..18

  // Parses "-12.50", "+3", ".5", "7." (no exponent, no blanks). Raises ConversionError for other
  // text and for values beyond 18 significant digits.
  static Decimal Parse(std::string_view text);
  // Text with exactly `scale` decimals ("12.50"); "-0.05" for {-5, 2}.
  std::string ToString() const;
  double ToDouble() const;
  // Equal numeric value (12.5 == 12.50).
  friend bool operator==(const Decimal& a, const Decimal& b);
};

// Raised when a Value cannot be read as the type asked for (a NULL read as a number, date or
// boolean; text that is not a number; an integer out of range).
class ConversionError : public Exception {
 public:
  using Exception::Exception;
};

// One column value of a row, or one parameter value. Holds exactly one of: NULL, a 64-bit
// integer, a double, an exact Decimal, UTF-8 text, binary bytes, a date-time (marked as a date, a
// time of day or a full date-time) or a boolean.
//
// The As* readers convert between kinds where it makes sense and raise ConversionError otherwise.
// `what` names the column or parameter in the error message ("PATNO" gives "Field 'PATNO' is NULL
// and cannot be read as an integer"); it may be left empty.
class Value {
 public:
  enum class Kind { Null, Int64, Double, Decimal, Text, Bytes, DateTime, Boolean };
  enum class DatePart { Date, Time, DateTime };

  Value() = default;  // NULL
  static Value FromInt64(int64_t v);
  static Value FromDouble(double v);
  static Value FromDecimal(Decimal v);
  static Value FromText(std::string utf8);
  static Value FromBytes(std::string bytes);
  static Value FromDateTime(TDateTime v);
  static Value FromDate(TDateTime v);  // the time of day is dropped
  static Value FromTime(TDateTime v);  // the date part is dropped
  static Value FromBool(bool v);

  Kind GetKind() const;
  bool IsNull() const { return GetKind() == Kind::Null; }
  // For DateTime values: whether it stands for a date, a time of day or both.
  DatePart GetDatePart() const { return datePart_; }

  // Text form: "" for NULL; integers in decimal; doubles with up to 15 significant digits;
  // decimals without trailing zeros ("12.5", "3"); dates "mm/dd/yyyy", times "hh:nn:ss",
  // date-times "mm/dd/yyyy hh:nn:ss" (the time left out when it is midnight); booleans "True" /
  // "False"; text and bytes as they are.
  std::string AsString(std::string_view what = {}) const;
  // 32-bit integer. Doubles and decimals are rounded (half away from zero); text is parsed
  // (surrounding blanks allowed); booleans give 1/0. Raises ConversionError for NULL, dates,
  // unparsable text and values outside the 32-bit range.
  int32_t AsInteger(std::string_view what = {}) const;
  // As AsInteger with the 64-bit range.
  int64_t AsInt64(std::string_view what = {}) const;
  // Double. Numbers convert; text is parsed ("." as decimal point); date-times give their day
  // count; booleans 1/0. Raises ConversionError for NULL, bytes and unparsable text.
  double AsFloat(std::string_view what = {}) const;
  // Exact decimal. Integers and text convert exactly; doubles through their 15-digit text.
  // Raises ConversionError for NULL and other kinds.
  Decimal AsDecimal(std::string_view what = {}) const;
  // Date-time. Text "mm/dd/yyyy[ hh:nn[:ss[.zzz]]]" or "yyyy-mm-dd[ hh:nn:ss[.zzz]]" (also with
  // "T") is parsed; numbers are taken as day counts. Raises ConversionError for NULL and others.
  TDateTime AsDateTime(std::string_view what = {}) const;
  // Boolean. Integers: non-zero is true; text "true"/"false"/"1"/"0" (any case). Raises
  // ConversionError for NULL and others.
  bool AsBoolean(std::string_view what = {}) const;
  // The raw bytes of a Text or Bytes value (also of other kinds: their AsString).
  std::string AsBytes(std::string_view what = {}) const { return AsString(what); }
  // The bytes of a Text or Bytes value without a copy (valid while the Value lives); empty for
  // other kinds.
  std::string_view View() const;

  // Same kind and same value (a Decimal compares by numeric value).
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Bytes {
    std::string data;
    friend bool operator==(const Bytes&, const Bytes&) = default;
  };
  using Storage =
      std::variant<std::monostate, int64_t, double, Decimal, std::string, Bytes, TDateTime, bool>;
  Storage v_;
  DatePart datePart_ = DatePart::DateTime;
};

// Connection settings. The character set is not a setting: connections always use UTF-8.
struct ConnectParams {
  std::string provider;  // "InterBase" or "MySQL" (letter case ignored)
  // Firebird: with a server, the database is "server[/port]:database" over TCP; without one, the
  // database text is used as given: a plain local path opens the file embedded (in process, no
  // password check), "host:path" or "host/port:path" goes over TCP.
  // MariaDB: server "" means "localhost" (the default socket); port 0 the default port.
  std::string server;
  int port = 0;
  std::string database;  // Firebird file path or alias; MariaDB schema name (may be empty)
  std::string user;
  std::string password;
  std::string role;                // Firebird SQL role (ignored by MariaDB)
  int dialect = 3;                 // Firebird SQL dialect (ignored by MariaDB)
  int connectTimeoutSeconds = 15;  // 0 leaves the client library's default
  DatabaseTls tls;                 // protection of a TCP session (see database_tls.h)
  // Firebird: the session's page cache, in pages (the DPB's buffer count). 0 leaves the engine's
  // own choice (the database header, else DefaultDbCachePages); a value below the engine's least
  // (kFirebirdLeastPageBuffers) is raised to it. An embedded or Classic server session holds a
  // cache of its own of this size; a SuperServer keeps one cache per database and ignores it.
  // Ignored by MariaDB.
  int pageBuffers = 0;
  // Bounds every call of the session (see call_watchdog.h) and, through ConnectTimeoutSeconds,
  // its connect; null leaves calls unbounded. Not part of what makes two sessions alike.
  std::shared_ptr<CallWatchdog> watchdog;
};

// An error reported by a database engine or its client library. The message is the engine's own
// text. Codes are 0 when not known.
class DriverError : public Exception {
 public:
  // What ended the operation: the engine's own error, or the call watchdog (see call_watchdog.h)
  // cutting a call that outlived its bound, or cutting it for a stop.
  enum class Kind { Engine, TimedOut, Stopped };

  // `code`: Firebird ISC error code (the first of the status vector) or MariaDB errno.
  // `sqlCode`: Firebird SQLCODE (0 for MariaDB). `sqlState`: five-character SQLSTATE when known.
  DriverError(std::string provider, const std::string& message, int64_t code, int sqlCode = 0,
              std::string sqlState = {}, std::vector<int64_t> allCodes = {});
  // An error of kind `kind`; `code` is the engine's code of the cut call (0 when none).
  DriverError(Kind kind, std::string provider, const std::string& message, int64_t code);

  Kind GetKind() const { return kind_; }
  // The call outlived the bound of its session (DatabaseCallTimeoutSeconds): the server did not
  // answer in time. The session is discarded (IsConnectionLost is true too).
  bool IsTimedOut() const { return kind_ == Kind::TimedOut; }
  // The call was cut because the service is stopping (IsConnectionLost is true too).
  bool IsStopped() const { return kind_ == Kind::Stopped; }

  const std::string& Provider() const { return provider_; }
  int64_t Code() const { return code_; }
  int SqlCode() const { return sqlCode_; }
  const std::string& SqlState() const { return sqlState_; }
  // Every error code of a Firebird status vector (the first is Code()); {Code()} for MariaDB.
  const std::vector<int64_t>& AllCodes() const { return allCodes_; }

  // True when the connection to the server is gone (network failure, server shut down, the
  // attachment or session was killed, a call cut by the watchdog): the connection must be
  // reopened. Firebird: 335544721,
  // 335544722, 335544726, 335544727, 335544741, 335544648, 335544856, 335544528, 335544324,
  // 335544971 anywhere in the status vector. MariaDB: 2006, 2013, 2055, 1927 (killed), 4031
  // (disconnected for inactivity).
  bool IsConnectionLost() const;
  // True when the server refused the user name or password: Firebird 335544472, MariaDB 1045.
  bool IsLoginRefused() const;
  // True when the engine refused the statement's values: a value that does not fit its column or
  // cannot be converted to its type, or a violated constraint (NOT NULL, unique, foreign key,
  // CHECK). The same statement with the same values fails the same way every time, unlike a lost
  // connection, a lock conflict or an exception raised by a trigger. Firebird: 335544321,
  // 335544334, 335544347, 335544349, 335544466, 335544530, 335544531, 335544558, 335544665,
  // 335544810, 335544879, 335544880, 335544913, 335544914, 335544916 anywhere in the status
  // vector. MariaDB: 1048, 1062, 1264, 1265, 1292, 1366, 1406, 1451, 1452, 1690, 4025.
  bool IsValueRefused() const;
  // True when the statement met a row or lock another transaction holds: a lock conflict of a
  // NO WAIT transaction, a lock wait that timed out, an update conflict or a deadlock. Firebird:
  // 335544345, 335544336, 335544451, 335544878 anywhere in the status vector. MariaDB: 1205,
  // 1213, 3572.
  bool IsLockConflict() const;

 private:
  Kind kind_ = Kind::Engine;
  std::string provider_;
  int64_t code_;
  int sqlCode_;
  std::string sqlState_;
  std::vector<int64_t> allCodes_;
};

// Transaction isolation. Firebird: ReadCommitted is READ COMMITTED RECORD_VERSION; RepeatableRead
// and Snapshot are both SNAPSHOT (concurrency). MariaDB: READ COMMITTED, REPEATABLE READ, and
// REPEATABLE READ started WITH CONSISTENT SNAPSHOT. Lock conflicts wait (Firebird: up to 50 s;
// MariaDB: innodb_lock_wait_timeout).
enum class Isolation { ReadCommitted, RepeatableRead, Snapshot };

// A database transaction. Destroying an active transaction rolls it back (errors ignored).
class ITransaction {
 public:
  virtual ~ITransaction() = default;
  // Makes the work permanent and ends the transaction. Raises DriverError (the transaction then
  // counts as ended when the connection was lost, else it stays active).
  virtual void Commit() = 0;
  // Undoes the work and ends the transaction. Raises DriverError; a lost connection ends it.
  virtual void Rollback() = 0;
  // True from Begin until Commit or Rollback.
  virtual bool IsActive() const = 0;
  virtual bool IsReadOnly() const = 0;
};

// A prepared statement with `?` placeholders.
class IStatement {
 public:
  virtual ~IStatement() = default;

  // The SQL text as prepared.
  virtual const std::string& Sql() const = 0;
  // Number of `?` placeholders.
  virtual int ParamCount() const = 0;
  // Marks the statement as one its connection keeps and runs over and over (PrepareCached does).
  // On Firebird such a plain SELECT run on its own then shares the session's one read-only
  // read-committed transaction, ended with the connection's transactions (EndTransactions; a
  // pool keeps it, see EndCallerTransactions), instead of starting and ending a transaction of
  // its own each time. Others ignore it.
  virtual void SetKept() {}

  // Runs the statement with one value per placeholder (raises DriverError when the count
  // differs). `tx` is the transaction to run in; nullptr runs it on its own and commits at once
  // (autocommit; on MariaDB it then joins a transaction that is active on the session; on
  // Firebird a kept plain SELECT, see SetKept, shares the session's one read-only
  // read-committed transaction, which sees every committed change). A
  // previous result of this statement is closed first. Rows of a SELECT, an EXECUTE PROCEDURE
  // or an INSERT/UPDATE ... RETURNING are then read with Fetch/Get. Raises DriverError.
  virtual void Execute(ITransaction* tx, const std::vector<Value>& params) = 0;

  // Result columns (empty for statements without a result). Known after Prepare, except the
  // columns of MariaDB's INSERT/DELETE ... RETURNING, known after Execute.
  virtual const std::vector<ColumnInfo>& Columns() const = 0;
  // Moves to the next result row; false at the end (and for statements without rows). BLOBs of
  // the row are read in full. Raises DriverError.
  virtual bool Fetch() = 0;
  // Column `index` (0-based) of the current row. Raises DriverError without a current row or for
  // an index out of range. The reference stays valid until the next Fetch or Execute.
  virtual const Value& Get(size_t index) const = 0;
  // Releases the current result (cursor) early; Execute does it too.
  virtual void CloseCursor() = 0;

  // Rows inserted, updated or deleted by the last Execute (matched rows, see above); 0 for
  // other statements.
  virtual int64_t AffectedRows() const = 0;
  // MariaDB: the AUTO_INCREMENT value generated by the last Execute (0 when none). Firebird: 0
  // (use RETURNING).
  virtual int64_t LastInsertId() const = 0;
};

// An open connection (a Firebird attachment or a MariaDB session).
class IConnection {
 public:
  virtual ~IConnection() = default;

  // "InterBase" or "MySQL".
  virtual const std::string& ProviderName() const = 0;

  // Starts a transaction. Firebird runs any number of transactions side by side; MariaDB has
  // one per session, and Begin while one is active raises DriverError. Raises DriverError.
  virtual std::unique_ptr<ITransaction> Begin(Isolation isolation, bool readOnly) = 0;
  // As Begin, but a statement of the transaction that meets a row another transaction has
  // changed or locked fails at once (DriverError, IsLockConflict) instead of waiting for it.
  // Firebird: a NO WAIT transaction. The default (MariaDB) is Begin: its lock waits end after
  // the server's innodb_lock_wait_timeout.
  virtual std::unique_ptr<ITransaction> BeginNoWait(Isolation isolation, bool readOnly) {
    return Begin(isolation, readOnly);
  }
  // Prepares a statement (a trailing ';' is dropped). Raises DriverError for SQL the engine
  // rejects.
  virtual std::unique_ptr<IStatement> Prepare(const std::string& sql) = 0;

  // Asks the server whether the connection still works (a round trip); never raises.
  virtual bool IsAlive() = 0;
  // Rolls back every transaction still active on the connection and returns how many there
  // were. The transaction objects then report IsActive() false and never touch the session
  // again. Never raises: a connection that fails while rolling back is closed.
  virtual int EndTransactions() = 0;
  // As EndTransactions, but a Firebird session keeps its shared read-only transaction of kept
  // SELECTs (see IStatement::SetKept) open. That transaction holds no snapshot, no change and no
  // lock a writer waits on, so a pool keeps it with a session it takes back: the session's next
  // kept SELECT then does not pay for starting a transaction (on embedded Firebird two
  // synchronous page writes). Like kept statements, it keeps the tables it read from being
  // dropped until the session closes. Never raises.
  virtual int EndCallerTransactions() { return EndTransactions(); }
  // Rolls back active transactions and closes the connection; never raises. Idempotent.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;

  // The statement for `sql`, prepared on this connection the first time it is asked for and
  // kept with the connection (also while the connection waits in a pool) until Close. For a
  // statement run over and over on one connection. The reference stays valid until
  // ForgetCached(sql) or Close; callers take turns with it on the connection's one thread and
  // close its cursor when they are done reading. Raises what Prepare raises (nothing is kept).
  IStatement& PrepareCached(const std::string& sql);
  // Drops the kept statement for `sql`, so that the next PrepareCached prepares it anew (after
  // it failed for a reason other than a lost connection). Never raises.
  void ForgetCached(const std::string& sql);
  // Closes the cursors the kept statements may still have open; never raises.
  void CloseCachedCursors();
  // How many statements are kept.
  size_t CachedCount() const { return cached_.size(); }

  // Answers to catalog questions ("has table T a column C?") remembered with the connection, so
  // that a question asked on every visit of a practice costs a statement once per lifetime, not
  // once per visit. A table or column does not come or go while a session lives, short of a
  // schema upgrade; an upgrade is seen once the remembered answer has grown older than the
  // lifetime the caller gives. The answer to `question` remembered less than `lifetime` before
  // `now`, or nothing. Forgotten at Close, with the kept statements.
  std::optional<bool> RememberedAnswer(const std::string& question, SteadyTime now,
                                       SteadyTime::duration lifetime) const;
  void RememberAnswer(const std::string& question, bool answer, SteadyTime now);

 protected:
  // Frees the kept statements; each driver's Close calls it before it closes the connection.
  void ClearCached();

 private:
  std::map<std::string, std::unique_ptr<IStatement>> cached_;  // by SQL text as asked for
  struct TAnswer {
    bool value = false;
    SteadyTime at;
  };
  std::map<std::string, TAnswer> answers_;  // by question
};

// Opens a connection with the provider named in `params` ("InterBase" or "MySQL", any letter
// case). Before the first Firebird connection of the process, PrepareFirebirdEnvironment() runs
// (see firebird_env.h). Raises DriverError when the engine refuses (see IsLoginRefused) and
// zel::Exception for an unknown provider.
std::unique_ptr<IConnection> OpenConnection(const ConnectParams& params);

// A statement with `:NAME` parameters rewritten for the drivers.
struct ParsedSql {
  std::string sql;                 // the text with each `:NAME` replaced by `?`
  std::vector<std::string> names;  // one per `?`, in order, as written (repeats allowed); a `?`
                                   // already in the text gets an empty name
};

// Replaces `:NAME` parameters with `?`. A name starts with a letter or '_' and goes on with
// letters, digits, '_' and '$'. Left alone: text inside '...', "..." and `...` (doubled quotes
// stay inside), `-- ...` and `/* ... */` comments, `::`, and a ':' not followed by a name start
// (so "arr[1:2]" is not a parameter). Statements that define stored code (CREATE / ALTER /
// RECREATE / CREATE OR ALTER of a PROCEDURE, TRIGGER, FUNCTION or PACKAGE) are returned
// unchanged: their `:variables` belong to the procedure language. Names are compared by callers
// without regard to letter case.
ParsedSql ParseNamedParams(std::string_view sql);

// The DriverError `e` is, or the one a chained failure carries (see zel::RaiseChained), however
// many operations passed it on; empty when there is none. For a caller that must know the kind of
// a failure it caught as std::exception (a time-out, a lost connection).
std::optional<DriverError> DriverErrorOf(const std::exception& e);
// Whether `e` is, or chains, a DriverError that says the session is lost
// (DriverError::IsConnectionLost): the question a caller asks of a failure it caught, instead of
// trying the connection again.
bool IsConnectionLost(const std::exception& e);

}  // namespace zel::driver
