#include "zelkit/data/driver/mariadb_driver.h"

#include <mysql.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "zelkit/core/text.h"
#include "zelkit/data/driver/call_watchdog.h"

namespace zel::driver {
namespace {

const std::string kProvider(kProviderMySQL);
// Connector/C's CR_SSL_CONNECTION_ERROR: the code of a session refused for its TLS.
constexpr int64_t kTlsRefused = 2026;

constexpr unsigned kBinaryCharset = 63;
// The socket time-outs of a watched session lie this far beyond the watchdog's bound: the watchdog
// ends a call first, and the client library's own time-out stays as a last resort.
constexpr int kSocketTimeoutMarginSeconds = 5;
// Values longer than this travel in chunks (mysql_stmt_send_long_data).
constexpr size_t kLongDataChunk = 1 << 20;
// First buffer for a variable-length result column; longer values are read in a second step.
constexpr unsigned long kInitialColumnBuffer = 64 * 1024;

// mysql_library_init is not thread-safe; run it once before the first mysql_init.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

[[noreturn]] void Fail(const std::string& message) { throw DriverError(kProvider, message, 0); }

[[noreturn]] void RaiseConn(MYSQL* m) {
  throw DriverError(kProvider, mysql_error(m), mysql_errno(m), 0, mysql_sqlstate(m));
}

[[noreturn]] void RaiseStmt(MYSQL_STMT* s) {
  throw DriverError(kProvider, mysql_stmt_error(s), mysql_stmt_errno(s), 0, mysql_stmt_sqlstate(s));
}

// --- session ---------------------------------------------------------------------------------

struct MySession {
  MYSQL* mysql = nullptr;
  bool inTransaction = false;
  // Counts transactions ended from the connection's side (EndTransactions): a transaction object
  // started under an earlier count is over and must not send COMMIT or ROLLBACK any more.
  uint64_t transactionEpoch = 0;
  // Bounds the session's calls when the connection settings carry a watchdog; its abort is
  // mariadb_cancel, which makes the call in progress and every later one fail at once.
  std::unique_ptr<CallWatchdog::Session> watch;
  int callDepth = 0;  // watched calls in progress (a call made inside another is not watched again)
  bool lost = false;  // a call found the session gone, or the watchdog cut one

  ~MySession() { Close(); }
  bool Open() const { return mysql != nullptr; }
  // Lost, or given up by the watchdog: nothing more can be done on it.
  bool Gone() const { return lost || (watch && watch->Abandoned()); }
  void RequireOpen() const {
    if (mysql == nullptr) Fail("The connection is closed");
    if (!lost) return;
    // A session the watchdog cut says so on every later use.
    if (watch) watch->RaiseIfAbandoned();
    throw DriverError(kProvider, "Lost connection to server", 2013);
  }
  void Run(const std::string& sql);
  void Close() {
    if (mysql == nullptr) return;
    if (watch) watch->MarkClosing();
    // Closing the session rolls back whatever transaction it has open. It only sends a goodbye.
    mysql_close(mysql);
    mysql = nullptr;
    inTransaction = false;
  }
};

// Runs `f`, one call of the session to its server, under the session's watchdog (RunWatched): a
// call cut by the watchdog, or one that found the connection gone, leaves the session lost.
template <typename F>
auto Guarded(MySession& s, F&& f) -> decltype(f()) {
  return RunWatched(s.watch.get(), s.callDepth, std::forward<F>(f), [&s](bool) { s.lost = true; });
}

// Runs `f`, a call that never raises, under the session's watchdog (RunWatchedQuietly); a cut
// call leaves the session lost.
template <typename F>
void Watched(MySession& s, F&& f) {
  if (!RunWatchedQuietly(s.watch.get(), s.callDepth, std::forward<F>(f))) s.lost = true;
}

void MySession::Run(const std::string& sql) {
  RequireOpen();
  Guarded(*this, [&] {
    if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) RaiseConn(mysql);
  });
}

class MyTransaction final : public ITransaction {
 public:
  MyTransaction(std::shared_ptr<MySession> s, bool readOnly)
      : session_(std::move(s)), readOnly_(readOnly), epoch_(session_->transactionEpoch) {
    session_->inTransaction = true;
  }
  ~MyTransaction() override {
    if (!active_) return;
    active_ = false;
    if (session_->Open() && epoch_ == session_->transactionEpoch) {
      session_->inTransaction = false;
      // Best effort on destruction.
      Watched(*session_, [this] { mysql_real_query(session_->mysql, "ROLLBACK", 8); });
    }
  }
  void Commit() override { Finish("COMMIT"); }
  void Rollback() override { Finish("ROLLBACK"); }
  bool IsActive() const override {
    return active_ && session_->Open() && epoch_ == session_->transactionEpoch;
  }
  bool IsReadOnly() const override { return readOnly_; }
  const MySession* Session() const { return session_.get(); }

 private:
  void Finish(const char* sql) {
    if (!active_ || epoch_ != session_->transactionEpoch) {
      active_ = false;
      Fail("The transaction is not active");
    }
    if (!session_->Open()) {
      active_ = false;
      Fail("The connection is closed");
    }
    try {
      session_->Run(sql);
    } catch (const DriverError& e) {
      // A failed COMMIT keeps the transaction open for a rollback, unless the session is gone.
      if (e.IsConnectionLost() || std::strcmp(sql, "ROLLBACK") == 0) {
        active_ = false;
        session_->inTransaction = false;
      }
      throw;
    }
    active_ = false;
    session_->inTransaction = false;
  }

  std::shared_ptr<MySession> session_;
  bool readOnly_;
  uint64_t epoch_;
  bool active_ = true;
};

// --- statement -------------------------------------------------------------------------------

FieldType MapType(const MYSQL_FIELD& f) {
  const bool binary = f.charsetnr == kBinaryCharset;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
      return FieldType::SmallInt;
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
      return FieldType::Integer;
    case MYSQL_TYPE_LONGLONG:
      return FieldType::BigInt;
    case MYSQL_TYPE_FLOAT:
      return FieldType::Float;
    case MYSQL_TYPE_DOUBLE:
      return FieldType::Double;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return FieldType::Numeric;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return FieldType::Date;
    case MYSQL_TYPE_TIME:
      return FieldType::Time;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return FieldType::DateTime;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_JSON:
      return binary ? FieldType::Blob : FieldType::Memo;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return FieldType::Blob;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
      return binary ? FieldType::Blob : FieldType::String;
    default:
      return FieldType::Unknown;
  }
}

// The buffer one result column is fetched into.
struct ColumnBuffer {
  FieldType type = FieldType::Unknown;
  enum class Form { Int, Double, Time, Chars } form = Form::Chars;
  int64_t i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::vector<char> chars;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

// The buffer one parameter is sent from.
struct ParamBuffer {
  int64_t i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::string text;  // decimals
  unsigned long length = 0;
  my_bool isNull = 0;
};

MYSQL_TIME ToMysqlTime(TDateTime v, Value::DatePart part) {
  const TDateTime::Parts p = v.Decode();
  MYSQL_TIME t{};
  if (part != Value::DatePart::Time) {
    t.year = p.year;
    t.month = p.month;
    t.day = p.day;
  }
  if (part != Value::DatePart::Date) {
    t.hour = p.hour;
    t.minute = p.minute;
    t.second = p.second;
    t.second_part = static_cast<unsigned long>(p.millisecond) * 1000;
  }
  t.time_type = part == Value::DatePart::Date   ? MYSQL_TIMESTAMP_DATE
                : part == Value::DatePart::Time ? MYSQL_TIMESTAMP_TIME
                                                : MYSQL_TIMESTAMP_DATETIME;
  return t;
}

class MyStatement final : public IStatement {
 public:
  MyStatement(std::shared_ptr<MySession> s, std::string sql)
      : session_(std::move(s)), sql_(std::move(sql)) {
    session_->RequireOpen();
    stmt_ = mysql_stmt_init(session_->mysql);
    if (stmt_ == nullptr) RaiseConn(session_->mysql);
    try {
      Guarded(*session_, [this] {
        if (mysql_stmt_prepare(stmt_, sql_.data(), sql_.size()) != 0) RaiseStmt(stmt_);
      });
    } catch (...) {
      mysql_stmt_close(stmt_);
      stmt_ = nullptr;
      throw;
    }
    // Sizes the result buffers to the longest value of each column (see BindResult).
    const my_bool on = 1;
    mysql_stmt_attr_set(stmt_, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
    paramCount_ = static_cast<int>(mysql_stmt_param_count(stmt_));
    ReadColumns();
  }
  ~MyStatement() override {
    // Safe after the session was closed; on an open one it tells the server.
    if (stmt_ != nullptr) Watched(*session_, [this] { mysql_stmt_close(stmt_); });
  }

  const std::string& Sql() const override { return sql_; }
  int ParamCount() const override { return paramCount_; }
  const std::vector<ColumnInfo>& Columns() const override { return columns_; }
  int64_t AffectedRows() const override { return affected_; }
  int64_t LastInsertId() const override { return insertId_; }

  void Execute(ITransaction* tx, const std::vector<Value>& params) override {
    Guarded(*session_, [&] { ExecuteIn(tx, params); });
  }
  bool Fetch() override;
  const Value& Get(size_t index) const override {
    if (!hasRow_) Fail("No current row");
    if (index >= row_.size()) {
      Fail("Column index " + std::to_string(index) + " out of range (" +
           std::to_string(row_.size()) + " columns)");
    }
    return row_[index];
  }
  void CloseCursor() override {
    if (hasResult_ && session_->Open()) mysql_stmt_free_result(stmt_);
    hasResult_ = false;
    hasRow_ = false;
    row_.clear();
  }

 private:
  void ExecuteIn(ITransaction* tx, const std::vector<Value>& params);
  void ReadColumns();
  void BindResult();
  Value Decode(size_t i);

  std::shared_ptr<MySession> session_;
  std::string sql_;
  MYSQL_STMT* stmt_ = nullptr;
  int paramCount_ = 0;
  std::vector<ColumnInfo> columns_;
  std::vector<MYSQL_BIND> resultBinds_;
  std::vector<ColumnBuffer> buffers_;
  bool hasResult_ = false;
  bool hasRow_ = false;
  std::vector<Value> row_;
  int64_t affected_ = 0;
  int64_t insertId_ = 0;
};

void MyStatement::ReadColumns() {
  columns_.clear();
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  if (meta == nullptr) return;
  const unsigned n = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    ColumnInfo c;
    c.name = f.name;
    c.field = f.org_name != nullptr ? f.org_name : "";
    c.relation = f.org_table != nullptr ? f.org_table : "";
    c.type = MapType(f);
    c.nullable = (f.flags & NOT_NULL_FLAG) == 0;
    c.autoIncrement = (f.flags & AUTO_INCREMENT_FLAG) != 0;
    c.primaryKey = (f.flags & PRI_KEY_FLAG) != 0;
    if (c.type == FieldType::String || c.type == FieldType::Memo) {
      // Lengths come in bytes of the session's character set (utf8mb4: 4 bytes a character).
      c.length = static_cast<int>(f.length / 4);
    } else if (c.type == FieldType::Blob) {
      c.length = static_cast<int>(std::min<unsigned long>(f.length, 0x7fffffff));
    }
    if (c.type == FieldType::Numeric) {
      c.scale = static_cast<int>(f.decimals);
      // DECIMAL(p,s) reports p + sign + point in its display length.
      c.precision =
          static_cast<int>(f.length) - (c.scale > 0 ? 1 : 0) - ((f.flags & UNSIGNED_FLAG) ? 0 : 1);
    }
    columns_.push_back(std::move(c));
  }
  mysql_free_result(meta);
}

void MyStatement::BindResult() {
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  const unsigned n = meta != nullptr ? mysql_num_fields(meta) : 0;
  const MYSQL_FIELD* fields = meta != nullptr ? mysql_fetch_fields(meta) : nullptr;
  buffers_.assign(n, ColumnBuffer{});
  resultBinds_.assign(n, MYSQL_BIND{});
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    ColumnBuffer& b = buffers_[i];
    MYSQL_BIND& bind = resultBinds_[i];
    b.type = MapType(f);
    bind.is_null = &b.isNull;
    bind.length = &b.length;
    bind.error = &b.error;
    switch (b.type) {
      case FieldType::SmallInt:
      case FieldType::Integer:
      case FieldType::BigInt:
      case FieldType::Boolean:
        b.form = ColumnBuffer::Form::Int;
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &b.i;
        bind.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
        break;
      case FieldType::Float:
      case FieldType::Double:
        b.form = ColumnBuffer::Form::Double;
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        bind.buffer = &b.d;
        break;
      case FieldType::Date:
      case FieldType::Time:
      case FieldType::DateTime:
        b.form = ColumnBuffer::Form::Time;
        bind.buffer_type = f.type == MYSQL_TYPE_TIMESTAMP ? MYSQL_TYPE_DATETIME : f.type;
        if (f.type == MYSQL_TYPE_NEWDATE) bind.buffer_type = MYSQL_TYPE_DATE;
        bind.buffer = &b.t;
        break;
      default: {
        // Text, binary, decimals (as text, exactly) and everything else as bytes. After
        // store_result max_length is the longest value of the column.
        b.form = ColumnBuffer::Form::Chars;
        bind.buffer_type = MYSQL_TYPE_BLOB;
        const unsigned long want = std::max<unsigned long>(f.max_length, 64);
        b.chars.assign(std::min(want, kInitialColumnBuffer), 0);
        bind.buffer = b.chars.data();
        bind.buffer_length = b.chars.size();
        break;
      }
    }
  }
  if (meta != nullptr) mysql_free_result(meta);
  if (n > 0 && mysql_stmt_bind_result(stmt_, resultBinds_.data()) != 0) RaiseStmt(stmt_);
}

Value MyStatement::Decode(size_t i) {
  ColumnBuffer& b = buffers_[i];
  if (b.isNull) return Value();
  switch (b.form) {
    case ColumnBuffer::Form::Int:
      return Value::FromInt64(b.i);
    case ColumnBuffer::Form::Double:
      // FLOAT columns arrive as the double nearest the float; keep 7 significant digits.
      if (b.type == FieldType::Float) {
        char text[32];
        std::snprintf(text, sizeof text, "%.7g", b.d);
        return Value::FromDouble(std::strtod(text, nullptr));
      }
      return Value::FromDouble(b.d);
    case ColumnBuffer::Form::Time: {
      const MYSQL_TIME& t = b.t;
      const int ms = static_cast<int>(t.second_part / 1000);
      if (b.type == FieldType::Time) {
        const int64_t total =
            ((static_cast<int64_t>(t.day) * 24 + t.hour) * 3600 + t.minute * 60 + t.second) * 1000 +
            ms;
        return Value::FromTime(TDateTime::FromTotalMilliseconds(t.neg ? -total : total));
      }
      // Zero dates ("0000-00-00") have no calendar value: read as NULL.
      if (!TDateTime::IsValid(static_cast<int>(t.year), static_cast<int>(t.month),
                              static_cast<int>(t.day), static_cast<int>(t.hour),
                              static_cast<int>(t.minute), static_cast<int>(t.second), ms)) {
        return Value();
      }
      const TDateTime v = TDateTime::FromParts(
          static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day),
          static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second), ms);
      return b.type == FieldType::Date ? Value::FromDate(v) : Value::FromDateTime(v);
    }
    case ColumnBuffer::Form::Chars: {
      std::string data;
      if (b.length <= b.chars.size()) {
        data.assign(b.chars.data(), b.length);
      } else {
        // The value did not fit the first buffer: read it whole into one of its own size.
        data.assign(b.length, '\0');
        MYSQL_BIND bind{};
        unsigned long got = 0;
        bind.buffer_type = MYSQL_TYPE_BLOB;
        bind.buffer = data.data();
        bind.buffer_length = data.size();
        bind.length = &got;
        if (mysql_stmt_fetch_column(stmt_, &bind, static_cast<unsigned>(i), 0) != 0) {
          RaiseStmt(stmt_);
        }
      }
      switch (b.type) {
        case FieldType::Numeric:
          try {
            return Value::FromDecimal(Decimal::Parse(data));
          } catch (const ConversionError&) {
            // Beyond 18 digits (DECIMAL(65,30) results): the nearest double.
            return Value::FromDouble(std::strtod(data.c_str(), nullptr));
          }
        case FieldType::String:
        case FieldType::Memo:
          return Value::FromText(std::move(data));
        default:
          return Value::FromBytes(std::move(data));
      }
    }
  }
  return Value();
}

void MyStatement::ExecuteIn(ITransaction* tx, const std::vector<Value>& params) {
  session_->RequireOpen();
  CloseCursor();
  affected_ = 0;
  insertId_ = 0;
  if (static_cast<int>(params.size()) != paramCount_) {
    Fail("The statement has " + std::to_string(paramCount_) + " parameters, " +
         std::to_string(params.size()) + " values were given");
  }
  if (tx != nullptr) {
    auto* t = dynamic_cast<MyTransaction*>(tx);
    if (t == nullptr || t->Session() != session_.get()) {
      Fail("The transaction belongs to another connection");
    }
    if (!t->IsActive()) Fail("The transaction is not active");
  }
  std::vector<MYSQL_BIND> binds(params.size(), MYSQL_BIND{});
  std::vector<ParamBuffer> pbufs(params.size());
  std::vector<size_t> longData;
  for (size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    ParamBuffer& pb = pbufs[i];
    MYSQL_BIND& b = binds[i];
    switch (v.GetKind()) {
      case Value::Kind::Null:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::Int64:
      case Value::Kind::Boolean:
        pb.i = v.AsInt64();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &pb.i;
        break;
      case Value::Kind::Double:
        pb.d = v.AsFloat();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &pb.d;
        break;
      case Value::Kind::Decimal:
        pb.text = v.AsDecimal().ToString();
        pb.length = pb.text.size();
        b.buffer_type = MYSQL_TYPE_NEWDECIMAL;
        b.buffer = pb.text.data();
        b.buffer_length = pb.length;
        b.length = &pb.length;
        break;
      case Value::Kind::DateTime:
        pb.t = ToMysqlTime(v.AsDateTime(), v.GetDatePart());
        b.buffer_type = v.GetDatePart() == Value::DatePart::Date   ? MYSQL_TYPE_DATE
                        : v.GetDatePart() == Value::DatePart::Time ? MYSQL_TYPE_TIME
                                                                   : MYSQL_TYPE_DATETIME;
        b.buffer = &pb.t;
        break;
      case Value::Kind::Text:
      case Value::Kind::Bytes: {
        const std::string_view data = v.View();
        b.buffer_type = v.GetKind() == Value::Kind::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        if (data.size() > kLongDataChunk) {
          longData.push_back(i);  // sent in chunks below; the bind carries no buffer
        } else {
          pb.length = data.size();
          b.buffer = const_cast<char*>(data.data());
          b.buffer_length = pb.length;
          b.length = &pb.length;
        }
        break;
      }
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) RaiseStmt(stmt_);
  for (size_t i : longData) {
    const std::string_view data = params[i].View();
    for (size_t pos = 0; pos < data.size(); pos += kLongDataChunk) {
      const size_t n = std::min(kLongDataChunk, data.size() - pos);
      if (mysql_stmt_send_long_data(stmt_, static_cast<unsigned>(i), data.data() + pos, n) != 0) {
        RaiseStmt(stmt_);
      }
    }
  }
  if (mysql_stmt_execute(stmt_) != 0) RaiseStmt(stmt_);
  if (mysql_stmt_field_count(stmt_) > 0) {
    // Stored client-side, so other statements may run on the session while rows are read.
    if (mysql_stmt_store_result(stmt_) != 0) RaiseStmt(stmt_);
    hasResult_ = true;
    if (columns_.empty()) ReadColumns();
    BindResult();
    const std::string head = UpperCase(TrimLeft(sql_).substr(0, 7));
    if (head.starts_with("INSERT") || head.starts_with("UPDATE") || head.starts_with("DELETE") ||
        head.starts_with("REPLACE")) {
      affected_ = static_cast<int64_t>(mysql_stmt_num_rows(stmt_));
    }
  } else {
    const my_ulonglong n = mysql_stmt_affected_rows(stmt_);
    affected_ = n == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(n);
  }
  insertId_ = static_cast<int64_t>(mysql_stmt_insert_id(stmt_));
}

bool MyStatement::Fetch() {
  hasRow_ = false;
  row_.clear();
  if (!hasResult_) return false;
  session_->RequireOpen();
  const int r = mysql_stmt_fetch(stmt_);
  if (r == MYSQL_NO_DATA) {
    CloseCursor();
    return false;
  }
  if (r != 0 && r != MYSQL_DATA_TRUNCATED) RaiseStmt(stmt_);
  row_.reserve(buffers_.size());
  for (size_t i = 0; i < buffers_.size(); ++i) row_.push_back(Decode(i));
  hasRow_ = true;
  return true;
}

// --- connection ------------------------------------------------------------------------------

class MyConnection final : public IConnection {
 public:
  explicit MyConnection(std::shared_ptr<MySession> s) : session_(std::move(s)) {}
  ~MyConnection() override {
    ClearCached();
    session_->Close();
  }

  const std::string& ProviderName() const override { return kProvider; }
  std::unique_ptr<ITransaction> Begin(Isolation isolation, bool readOnly) override {
    session_->RequireOpen();
    if (session_->inTransaction) {
      Fail("A transaction is already active on this connection");
    }
    session_->Run(isolation == Isolation::ReadCommitted
                      ? "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"
                      : "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    std::string start = "START TRANSACTION";
    if (isolation == Isolation::Snapshot) start += " WITH CONSISTENT SNAPSHOT,";
    start += readOnly ? " READ ONLY" : " READ WRITE";
    session_->Run(start);
    return std::make_unique<MyTransaction>(session_, readOnly);
  }
  std::unique_ptr<IStatement> Prepare(const std::string& sql) override {
    std::string text = TrimRight(sql);
    while (!text.empty() && text.back() == ';') text = TrimRight(text.substr(0, text.size() - 1));
    return std::make_unique<MyStatement>(session_, std::move(text));
  }
  bool IsAlive() override {
    if (!session_->Open() || session_->Gone()) return false;
    int answer = -1;
    Watched(*session_, [&] { answer = mysql_ping(session_->mysql); });
    return answer == 0 && !session_->lost;
  }
  int EndTransactions() override {
    if (!session_->Open()) return 0;
    if (session_->Gone()) {
      // Nothing can be rolled back on it; closing it ends its transaction on the server.
      const int ended = session_->inTransaction ? 1 : 0;
      ++session_->transactionEpoch;
      session_->Close();
      return ended;
    }
    if (!session_->inTransaction) return 0;
    ++session_->transactionEpoch;
    session_->inTransaction = false;
    int failed = 0;
    Watched(*session_, [&] { failed = mysql_real_query(session_->mysql, "ROLLBACK", 8); });
    if (failed != 0 || session_->lost) session_->Close();
    return 1;
  }
  void Close() override {
    ClearCached();
    session_->Close();
  }
  bool IsClosed() const override { return !session_->Open(); }

 private:
  std::shared_ptr<MySession> session_;
};

// The client plugins that never put the password on the wire in clear. mysql_clear_password and
// dialog (PAM) do; mysql_old_password's hash is as good as clear.
constexpr const char* kNoClearTextPlugins =
    "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password,"
    "auth_gssapi_client";

// Connector/C takes the host "localhost" as the local socket: nothing of it is on a network.
bool OverLocalSocket(const std::string& host) { return host == "localhost"; }

void ApplyTls(MYSQL* m, const DatabaseTls& tls) {
  if (tls.mode != TlsMode::VerifyFull) {
    mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kNoClearTextPlugins);
  }
  if (tls.mode == TlsMode::Off) return;
  const my_bool on = 1;
  // Connector/C then uses TLS whenever the server offers it; only the certificate check makes it
  // refuse a server without TLS (before the login), so Required is checked after the connect.
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_optionsv(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
  if (tls.mode == TlsMode::VerifyFull) {
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    if (!tls.caFile.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CA, tls.caFile.c_str());
  }
}

}  // namespace

std::unique_ptr<IConnection> OpenMariaDbConnection(const ConnectParams& p) {
  InitLibrary();
  if (p.watchdog) {
    if (auto refused = p.watchdog->RefuseConnectWhileStopping(ServerOf(p), p.database)) {
      throw *refused;
    }
  }
  auto session = std::make_shared<MySession>();
  session->mysql = mysql_init(nullptr);
  if (session->mysql == nullptr) Fail("Out of memory starting a MySQL session");
  MYSQL* m = session->mysql;
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const int connectTimeout = p.watchdog ? p.watchdog->ConnectTimeoutSeconds(p.connectTimeoutSeconds)
                                        : p.connectTimeoutSeconds;
  if (connectTimeout > 0) {
    const unsigned timeout = static_cast<unsigned>(connectTimeout);
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  }
  if (p.watchdog) {
    const auto bound = std::chrono::ceil<std::chrono::seconds>(p.watchdog->CallBound());
    const unsigned socketTimeout =
        static_cast<unsigned>(bound.count()) + kSocketTimeoutMarginSeconds;
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &socketTimeout);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &socketTimeout);
  }
  const my_bool noReconnect = 0;  // a lost session must be seen, not silently replaced
  mysql_options(m, MYSQL_OPT_RECONNECT, &noReconnect);
  const std::string host = p.server.empty() ? "localhost" : p.server;
  if (!OverLocalSocket(host)) ApplyTls(m, p.tls);
  const auto started = CallWatchdog::Clock::now();
  if (mysql_real_connect(m, host.c_str(), p.user.c_str(), p.password.c_str(),
                         p.database.empty() ? nullptr : p.database.c_str(),
                         p.port > 0 ? static_cast<unsigned>(p.port) : 0, nullptr,
                         CLIENT_FOUND_ROWS) == nullptr) {
    const DriverError cause(kProvider, mysql_error(m), mysql_errno(m), 0, mysql_sqlstate(m));
    if (p.watchdog) {
      if (auto timedOut = p.watchdog->ConnectFailed(ServerOf(p), p.database, started,
                                                    p.connectTimeoutSeconds, cause)) {
        throw *timedOut;
      }
    }
    throw cause;
  }
  if (p.watchdog) {
    session->watch = std::make_unique<CallWatchdog::Session>(p.watchdog, ServerOf(p), p.database,
                                                             [m] { mariadb_cancel(m); });
  }
  if (!OverLocalSocket(host) && p.tls.mode == TlsMode::Required &&
      mysql_get_ssl_cipher(m) == nullptr) {
    // The login went out without TLS, but never in clear (see ApplyTls); no statement runs.
    throw DriverError(kProvider,
                      "The MySQL server " + host + " offers no TLS, and DatabaseTLS=" +
                          std::string(TlsModeName(p.tls.mode)) + " refuses a plain session",
                      kTlsRefused);
  }
  // A backslash in a literal is an ordinary character, and an explicit key 0 is stored as 0
  // (not replaced by the next AUTO_INCREMENT value), as on the other engine.
  session->Run(
      "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
      "'NO_BACKSLASH_ESCAPES', 'NO_AUTO_VALUE_ON_ZERO')");
  session->Run("SET SESSION autocommit = 1");
  return std::make_unique<MyConnection>(std::move(session));
}

}  // namespace zel::driver
