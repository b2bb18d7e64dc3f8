#include "zelkit/data/driver/firebird_driver.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "zelkit/core/text.h"
#include "zelkit/data/driver/call_watchdog.h"
#include "zelkit/data/driver/firebird_env.h"

namespace zel::driver {
namespace {

namespace fb = Firebird;

const std::string kProvider(kProviderInterBase);

constexpr int kCharsetNone = 0;
constexpr int kCharsetOctets = 1;
constexpr int kCharsetUnicodeFss = 3;
constexpr int kCharsetUtf8 = 4;
constexpr unsigned kMaxVarchar = 32765;
constexpr unsigned kBlobChunk = 32768;
constexpr int kLockTimeoutSeconds = 50;

fb::IMaster* Master() {
  static fb::IMaster* master = fb::fb_get_master_interface();
  return master;
}

// One status object for the duration of one call sequence.
class Status {
 public:
  Status() : raw_(Master()->getStatus()), wrapper_(raw_) {}
  ~Status() { raw_->dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  fb::CheckStatusWrapper* operator&() { return &wrapper_; }
  bool Failed() const { return (wrapper_.getState() & fb::IStatus::STATE_ERRORS) != 0; }
  // Raises DriverError from the status vector when the last call failed.
  void Check() {
    if (Failed()) Raise();
  }
  [[noreturn]] void Raise();
  void Clear() { wrapper_.init(); }

 private:
  fb::IStatus* raw_;
  fb::CheckStatusWrapper wrapper_;
};

[[noreturn]] void Status::Raise() {
  const intptr_t* v = wrapper_.getErrors();
  std::vector<int64_t> codes;
  for (const intptr_t* p = v; *p != isc_arg_end;) {
    const intptr_t kind = *p++;
    if (kind == isc_arg_gds) {
      codes.push_back(*p++);
    } else if (kind == isc_arg_cstring) {
      p += 2;
    } else {
      ++p;  // a string, number, SQLSTATE or other single argument
    }
  }
  char text[2048];
  Master()->getUtilInterface()->formatStatus(text, sizeof text, &wrapper_);
  // The vector is intptr_t-based: the same layout as ISC_STATUS on every supported platform.
  const auto* legacy = reinterpret_cast<const ISC_STATUS*>(v);
  const int sqlCode = isc_sqlcode(legacy);
  char state[6] = {};
  fb_sqlstate(state, legacy);
  const int64_t first = codes.empty() ? 0 : codes.front();
  throw DriverError(kProvider, EnsureUtf8(text), first, sqlCode, state, std::move(codes));
}

[[noreturn]] void Fail(const std::string& message) { throw DriverError(kProvider, message, 0); }

// Releases a reference-counted Firebird interface on scope exit.
template <typename T>
struct Releaser {
  void operator()(T* p) const {
    if (p == nullptr) return;
    if constexpr (requires { p->release(); }) {
      p->release();
    } else {
      p->dispose();  // disposable (not reference-counted) interfaces such as IXpbBuilder
    }
  }
};
template <typename T>
using FbPtr = std::unique_ptr<T, Releaser<T>>;

TDateTime DecodeTimestamp(ISC_DATE date, ISC_TIME time) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, frac = 0;
  fb::IUtil* util = Master()->getUtilInterface();
  util->decodeDate(date, &y, &mo, &d);
  util->decodeTime(time, &h, &mi, &s, &frac);
  // Firebird keeps 1/10000 s; the system keeps milliseconds.
  return TDateTime::FromParts(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d),
                              static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s),
                              static_cast<int>(frac / 10));
}

ISC_TIMESTAMP EncodeTimestamp(TDateTime v) {
  const TDateTime::Parts p = v.Decode();
  fb::IUtil* util = Master()->getUtilInterface();
  ISC_TIMESTAMP ts;
  ts.timestamp_date = util->encodeDate(p.year, p.month, p.day);
  ts.timestamp_time = util->encodeTime(p.hour, p.minute, p.second, p.millisecond * 10);
  return ts;
}

int BytesPerChar(unsigned charset) {
  switch (charset) {
    case kCharsetUtf8:
      return 4;
    case kCharsetUnicodeFss:
      return 3;
    default:
      return 1;
  }
}

// --- session ---------------------------------------------------------------------------------

class FbTransaction;

// The attachment shared by a connection and everything made from it.
struct FbSession {
  fb::IAttachment* att = nullptr;
  int dialect = 3;
  // Set once an operation failed because the connection is gone: later calls fail at once
  // instead of waiting on a server that may never answer.
  bool lost = false;
  std::set<FbTransaction*> active;  // transactions to roll back when the session closes
  // Bounds the session's calls when the connection settings carry a watchdog; its abort ends a
  // call in progress at once (fb_cancel_abort closes the client side of a remote attachment and
  // shuts an embedded one down).
  std::unique_ptr<CallWatchdog::Session> watch;
  int callDepth = 0;  // watched calls in progress (a call made inside another is not watched again)
  // The transaction of the kept plain SELECTs run on their own (read-only, read committed),
  // started on first use and ended by EndTransactions, Close, or a query on it that fails; a
  // pool keeps it with the session between uses (EndCallerTransactions). Firebird starts such a
  // transaction pre-committed: it holds no snapshot, never holds back garbage collection and sees
  // every committed change at once, so sharing it is the same to its queries as a new one each
  // time, without the header and transaction-page writes of starting and ending one. It does
  // keep the tables it read from being dropped by other connections until it ends (columns and
  // indexes can still be added), as a kept statement does: only statements a caller keeps for
  // running over and over share it, never the session's other queries.
  fb::ITransaction* reads = nullptr;

  ~FbSession() { Close(); }
  bool Open() const { return att != nullptr; }
  // Lost, or given up by the watchdog: nothing more can be done on it.
  bool Gone() const { return lost || (watch && watch->Abandoned()); }
  void RequireOpen() const {
    if (att == nullptr) Fail("The connection is closed");
    if (!lost) return;
    // A session the watchdog cut says so on every later use.
    if (watch) watch->RaiseIfAbandoned();
    throw DriverError(kProvider, "Connection lost to database", isc_lost_db_connection);
  }
  // Marks the session lost and closes the client side of a remote attachment at once. Releasing
  // what belongs to a lost session still talks to the server, and a server that has killed the
  // attachment does not always answer: without this, a rollback or detach could wait forever.
  void Abandon() {
    if (lost || att == nullptr) return;
    lost = true;
    Status st;
    att->cancelOperation(&st, fb_cancel_abort);  // a failure changes nothing: the session is lost
  }
  // The shared read-only transaction, started when there is none.
  fb::ITransaction* Reads();
  // Ends the shared read-only transaction, if any; a failure only releases the handle.
  void EndReads();
  void Close();
};

// Runs `f`, one call of the session to its server, under the session's watchdog (RunWatched). A
// call the watchdog cut leaves the session lost (the watchdog has aborted it); one that found the
// connection gone abandons it at once.
template <typename F>
auto Guarded(FbSession& s, F&& f) -> decltype(f()) {
  return RunWatched(s.watch.get(), s.callDepth, std::forward<F>(f), [&s](bool cut) {
    if (cut) {
      s.lost = true;
    } else {
      s.Abandon();
    }
  });
}

// Runs `f`, a call that never raises (a rollback, a release), under the session's watchdog
// (RunWatchedQuietly); a cut call leaves the session lost.
template <typename F>
void Watched(FbSession& s, F&& f) {
  if (!RunWatchedQuietly(s.watch.get(), s.callDepth, std::forward<F>(f))) s.lost = true;
}

class FbTransaction final : public ITransaction {
 public:
  FbTransaction(std::shared_ptr<FbSession> session, fb::ITransaction* tra, bool readOnly)
      : session_(std::move(session)), tra_(tra), readOnly_(readOnly) {
    session_->active.insert(this);
  }
  ~FbTransaction() override {
    End(false);
    session_->active.erase(this);
  }

  void Commit() override {
    Guarded(*session_, [&] { Finish(true); });
  }
  void Rollback() override {
    Guarded(*session_, [&] { Finish(false); });
  }
  bool IsActive() const override { return tra_ != nullptr; }
  bool IsReadOnly() const override { return readOnly_; }

  fb::ITransaction* Handle() const {
    if (tra_ == nullptr) Fail("The transaction is not active");
    session_->RequireOpen();
    return tra_;
  }
  const FbSession* Session() const { return session_.get(); }

  // Ends the transaction without raising (rollback, or commit when asked).
  void End(bool commit) {
    if (tra_ == nullptr) return;
    Status st;
    Watched(*session_, [&] {
      if (commit) {
        tra_->commit(&st);
      } else {
        tra_->rollback(&st);
      }
    });
    // commit() and rollback() release the interface when they succeed.
    if (st.Failed()) tra_->release();
    tra_ = nullptr;
  }

 private:
  void Finish(bool commit) {
    if (tra_ == nullptr) Fail("The transaction is not active");
    if (!session_->Open() || session_->lost) {
      tra_->release();
      tra_ = nullptr;
      session_->RequireOpen();
    }
    Status st;
    if (commit) {
      tra_->commit(&st);
    } else {
      tra_->rollback(&st);
    }
    if (st.Failed()) {
      // A failed commit leaves the transaction open (it may be rolled back), unless the
      // connection is gone, in which case nothing can be done with it any more.
      try {
        st.Raise();
      } catch (const DriverError& e) {
        if (e.IsConnectionLost() || !commit) {
          tra_->release();
          tra_ = nullptr;
        }
        throw;
      }
    }
    tra_ = nullptr;  // released by the successful commit/rollback
  }

  std::shared_ptr<FbSession> session_;
  fb::ITransaction* tra_;
  bool readOnly_;
};

void FbSession::EndReads() {
  if (reads == nullptr) return;
  fb::ITransaction* tra = std::exchange(reads, nullptr);
  Status st;
  Watched(*this, [&] { tra->commit(&st); });
  if (st.Failed()) tra->release();
}

void FbSession::Close() {
  if (att == nullptr) return;
  // From here on the watchdog aborts the attachment only inside a call: it goes away below.
  if (watch) watch->MarkClosing();
  EndReads();
  // Copy: ending a transaction does not unregister it, but be safe against changes.
  for (FbTransaction* t : std::set<FbTransaction*>(active)) t->End(false);
  Status st;
  Watched(*this, [&] { att->detach(&st); });
  // detach() releases the interface on success; a failed one (connection lost) does not.
  if (st.Failed()) att->release();
  att = nullptr;
}

// `wait`: lock conflicts wait up to kLockTimeoutSeconds; else they fail at once (NO WAIT).
std::vector<unsigned char> BuildTpb(Isolation isolation, bool readOnly, bool wait) {
  std::vector<unsigned char> tpb{isc_tpb_version3};
  tpb.push_back(readOnly ? isc_tpb_read : isc_tpb_write);
  if (isolation == Isolation::ReadCommitted) {
    tpb.push_back(isc_tpb_read_committed);
    tpb.push_back(isc_tpb_rec_version);
  } else {
    tpb.push_back(isc_tpb_concurrency);
  }
  if (!wait) {
    tpb.push_back(isc_tpb_nowait);
    return tpb;
  }
  tpb.push_back(isc_tpb_wait);
  tpb.push_back(isc_tpb_lock_timeout);
  tpb.push_back(4);
  const uint32_t t = kLockTimeoutSeconds;
  for (int i = 0; i < 4; ++i) tpb.push_back(static_cast<unsigned char>((t >> (8 * i)) & 0xff));
  return tpb;
}

fb::ITransaction* StartNative(FbSession& s, Isolation isolation, bool readOnly, bool wait) {
  s.RequireOpen();
  const auto tpb = BuildTpb(isolation, readOnly, wait);
  Status st;
  fb::ITransaction* tra =
      s.att->startTransaction(&st, static_cast<unsigned>(tpb.size()), tpb.data());
  st.Check();
  return tra;
}

fb::ITransaction* FbSession::Reads() {
  if (reads == nullptr) reads = StartNative(*this, Isolation::ReadCommitted, true, true);
  return reads;
}

// --- statement -------------------------------------------------------------------------------

// A message buffer laid out by a message metadata object.
struct Message {
  FbPtr<fb::IMessageMetadata> meta;
  std::vector<int64_t> storage;  // 8-byte aligned bytes
  unsigned char* Data() { return reinterpret_cast<unsigned char*>(storage.data()); }
  void Allocate(unsigned length) { storage.assign((length + 7) / 8 + 1, 0); }
};

struct FieldLayout {
  unsigned type = 0;
  int subType = 0;
  unsigned length = 0;
  int scale = 0;
  unsigned charset = 0;
  unsigned offset = 0;
  unsigned nullOffset = 0;
};

class FbStatement final : public IStatement {
 public:
  FbStatement(std::shared_ptr<FbSession> session, std::string sql)
      : session_(std::move(session)), sql_(std::move(sql)) {
    Prepare();
  }
  ~FbStatement() override {
    CloseCursor();
    if (stmt_ != nullptr) {
      if (session_->Open()) {
        Status st;
        Watched(*session_, [&] { stmt_->free(&st); });
        if (!st.Failed()) stmt_ = nullptr;  // free() released the handle
      }
      if (stmt_ != nullptr) stmt_->release();
    }
  }

  const std::string& Sql() const override { return sql_; }
  int ParamCount() const override { return static_cast<int>(inLayout_.size()); }
  const std::vector<ColumnInfo>& Columns() const override { return columns_; }
  int64_t AffectedRows() const override { return affected_; }
  int64_t LastInsertId() const override { return 0; }
  void SetKept() override { kept_ = true; }

  void Execute(ITransaction* tx, const std::vector<Value>& params) override;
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
    if (cursor_ != nullptr) {
      Status st;
      if (session_->Open()) Watched(*session_, [&] { cursor_->close(&st); });
      if (st.Failed() || !session_->Open()) cursor_->release();
      cursor_ = nullptr;
    }
    buffered_.clear();
    bufferedPos_ = 0;
    hasRow_ = false;
    row_.clear();
    cursorTx_ = nullptr;
  }

 private:
  void Prepare();
  void ExecuteIn(ITransaction* tx, const std::vector<Value>& params);
  bool FetchNext();
  void BindParams(fb::ITransaction* tra, const std::vector<Value>& params, Message& in);
  void RunIn(fb::ITransaction* tra, const std::vector<Value>& params, bool autocommit);
  std::vector<Value> DecodeRow(fb::ITransaction* tra);
  Value DecodeField(size_t i, fb::ITransaction* tra);
  std::string ReadBlob(fb::ITransaction* tra, ISC_QUAD id);
  ISC_QUAD WriteBlob(fb::ITransaction* tra, std::string_view data);

  std::shared_ptr<FbSession> session_;
  std::string sql_;
  fb::IStatement* stmt_ = nullptr;
  unsigned type_ = 0;
  FbPtr<fb::IMessageMetadata> inMeta_;
  std::vector<FieldLayout> inLayout_;
  Message out_;
  std::vector<FieldLayout> outLayout_;
  std::vector<ColumnInfo> columns_;

  fb::IResultSet* cursor_ = nullptr;
  fb::ITransaction* cursorTx_ = nullptr;      // the transaction the open cursor reads blobs in
  std::vector<std::vector<Value>> buffered_;  // rows read ahead (autocommit, RETURNING)
  bool kept_ = false;                         // SetKept: plain SELECTs share the session's reads
  size_t bufferedPos_ = 0;
  bool useBuffer_ = false;
  std::vector<Value> row_;
  bool hasRow_ = false;
  int64_t affected_ = 0;
};

std::vector<FieldLayout> Layout(fb::IMessageMetadata* meta) {
  Status st;
  const unsigned n = meta->getCount(&st);
  st.Check();
  std::vector<FieldLayout> out(n);
  for (unsigned i = 0; i < n; ++i) {
    FieldLayout& f = out[i];
    f.type = meta->getType(&st, i);
    f.subType = meta->getSubType(&st, i);
    f.length = meta->getLength(&st, i);
    f.scale = meta->getScale(&st, i);
    f.charset = meta->getCharSet(&st, i);
    f.offset = meta->getOffset(&st, i);
    f.nullOffset = meta->getNullOffset(&st, i);
    st.Check();
  }
  return out;
}

FieldType MapType(const FieldLayout& f) {
  switch (f.type) {
    case SQL_SHORT:
      return f.scale < 0 ? FieldType::Numeric : FieldType::SmallInt;
    case SQL_LONG:
      return f.scale < 0 ? FieldType::Numeric : FieldType::Integer;
    case SQL_INT64:
      return f.scale < 0 ? FieldType::Numeric : FieldType::BigInt;
    case SQL_FLOAT:
      return FieldType::Float;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return FieldType::Double;
    case SQL_TEXT:
    case SQL_VARYING:
      return f.charset == kCharsetOctets ? FieldType::Blob : FieldType::String;
    case SQL_BLOB:
      return f.subType == 1 ? FieldType::Memo : FieldType::Blob;
    case SQL_TYPE_DATE:
      return FieldType::Date;
    case SQL_TYPE_TIME:
      return FieldType::Time;
    case SQL_TIMESTAMP:
      return FieldType::DateTime;
    case SQL_BOOLEAN:
      return FieldType::Boolean;
    default:
      return FieldType::Unknown;
  }
}

void FbStatement::Prepare() {
  session_->RequireOpen();
  Status st;
  // Prepare needs a transaction for the metadata look-up; a short read-only one serves.
  fb::ITransaction* tra = StartNative(*session_, Isolation::ReadCommitted, true, true);
  stmt_ = session_->att->prepare(&st, tra, 0, sql_.c_str(), session_->dialect,
                                 fb::IStatement::PREPARE_PREFETCH_METADATA);
  Status st2;
  tra->commit(&st2);
  if (st2.Failed()) tra->release();
  if (st.Failed()) {
    stmt_ = nullptr;
    st.Raise();
  }
  type_ = stmt_->getType(&st);
  inMeta_.reset(stmt_->getInputMetadata(&st));
  out_.meta.reset(stmt_->getOutputMetadata(&st));
  st.Check();
  inLayout_ = Layout(inMeta_.get());
  outLayout_ = Layout(out_.meta.get());
  out_.Allocate(out_.meta->getMessageLength(&st));
  st.Check();
  fb::IMessageMetadata* m = out_.meta.get();
  for (unsigned i = 0; i < outLayout_.size(); ++i) {
    const FieldLayout& f = outLayout_[i];
    ColumnInfo c;
    c.name = m->getAlias(&st, i);
    c.field = m->getField(&st, i);
    c.relation = m->getRelation(&st, i);
    c.nullable = m->isNullable(&st, i);
    st.Check();
    c.type = MapType(f);
    if (f.type == SQL_TEXT || f.type == SQL_VARYING) {
      c.length = static_cast<int>(f.length) / BytesPerChar(f.charset);
    }
    if (c.type == FieldType::Numeric) {
      c.scale = -f.scale;
      c.precision = f.type == SQL_SHORT ? 4 : f.type == SQL_LONG ? 9 : 18;
    }
    columns_.push_back(std::move(c));
  }
}

std::string FbStatement::ReadBlob(fb::ITransaction* tra, ISC_QUAD id) {
  Status st;
  FbPtr<fb::IBlob> blob(session_->att->openBlob(&st, tra, &id, 0, nullptr));
  st.Check();
  std::string data;
  std::vector<char> chunk(kBlobChunk);
  for (;;) {
    unsigned got = 0;
    const int r = blob->getSegment(&st, kBlobChunk, chunk.data(), &got);
    if (r == fb::IStatus::RESULT_OK || r == fb::IStatus::RESULT_SEGMENT) {
      data.append(chunk.data(), got);
      continue;
    }
    if (r == fb::IStatus::RESULT_NO_DATA) break;
    st.Raise();
  }
  blob->close(&st);
  if (!st.Failed()) blob.release();  // close() released the interface
  return data;
}

ISC_QUAD FbStatement::WriteBlob(fb::ITransaction* tra, std::string_view data) {
  Status st;
  ISC_QUAD id{};
  FbPtr<fb::IBlob> blob(session_->att->createBlob(&st, tra, &id, 0, nullptr));
  st.Check();
  for (size_t pos = 0; pos < data.size(); pos += kBlobChunk) {
    const size_t n = std::min<size_t>(kBlobChunk, data.size() - pos);
    blob->putSegment(&st, static_cast<unsigned>(n), data.data() + pos);
    st.Check();
  }
  blob->close(&st);
  st.Check();
  blob.release();
  return id;
}

Value FbStatement::DecodeField(size_t i, fb::ITransaction* tra) {
  const FieldLayout& f = outLayout_[i];
  unsigned char* buf = out_.Data();
  if (*reinterpret_cast<const short*>(buf + f.nullOffset) != 0) return Value();
  const unsigned char* p = buf + f.offset;
  auto integer = [&](int64_t v) {
    return f.scale < 0 ? Value::FromDecimal(Decimal{v, -f.scale}) : Value::FromInt64(v);
  };
  auto text = [&](const char* data, size_t len, bool fixed) {
    std::string s(data, len);
    if (f.charset == kCharsetOctets) return Value::FromBytes(std::move(s));
    if (fixed) {
      // CHAR values come padded with blanks to the full byte length.
      while (!s.empty() && s.back() == ' ') s.pop_back();
    }
    if (f.charset == kCharsetNone) s = EnsureUtf8(s);
    return Value::FromText(std::move(s));
  };
  switch (f.type) {
    case SQL_SHORT:
      return integer(*reinterpret_cast<const int16_t*>(p));
    case SQL_LONG:
      return integer(*reinterpret_cast<const int32_t*>(p));
    case SQL_INT64:
      return integer(*reinterpret_cast<const int64_t*>(p));
    case SQL_FLOAT: {
      // Through 7-digit text, so 0.1f reads as 0.1 and not as the double nearest the float.
      char digits[32];
      std::snprintf(digits, sizeof digits, "%.7g", *reinterpret_cast<const float*>(p));
      return Value::FromDouble(std::strtod(digits, nullptr));
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      return Value::FromDouble(*reinterpret_cast<const double*>(p));
    case SQL_TEXT:
      return text(reinterpret_cast<const char*>(p), f.length, true);
    case SQL_VARYING:
      return text(reinterpret_cast<const char*>(p) + 2, *reinterpret_cast<const uint16_t*>(p),
                  false);
    case SQL_TIMESTAMP: {
      const auto* ts = reinterpret_cast<const ISC_TIMESTAMP*>(p);
      return Value::FromDateTime(DecodeTimestamp(ts->timestamp_date, ts->timestamp_time));
    }
    case SQL_TYPE_DATE:
      return Value::FromDate(DecodeTimestamp(*reinterpret_cast<const ISC_DATE*>(p), 0));
    case SQL_TYPE_TIME: {
      const TDateTime t = DecodeTimestamp(0, *reinterpret_cast<const ISC_TIME*>(p));
      return Value::FromTime(t.TimePart());
    }
    case SQL_BOOLEAN:
      return Value::FromBool(*p != 0);
    case SQL_NULL:
      return Value();
    case SQL_BLOB: {
      std::string data = ReadBlob(tra, *reinterpret_cast<const ISC_QUAD*>(p));
      if (f.subType != 1 || f.charset == kCharsetOctets) return Value::FromBytes(std::move(data));
      if (f.charset == kCharsetNone) data = EnsureUtf8(data);
      return Value::FromText(std::move(data));
    }
    default:
      Fail("Column " + columns_[i].name + " has a data type the driver cannot read (" +
           std::to_string(f.type) + ")");
  }
}

std::vector<Value> FbStatement::DecodeRow(fb::ITransaction* tra) {
  std::vector<Value> row;
  row.reserve(outLayout_.size());
  for (size_t i = 0; i < outLayout_.size(); ++i) row.push_back(DecodeField(i, tra));
  return row;
}

void FbStatement::BindParams(fb::ITransaction* tra, const std::vector<Value>& params, Message& in) {
  Status st;
  // Describe the values as they are; the engine converts them to the types it expects.
  FbPtr<fb::IMetadataBuilder> builder(inMeta_->getBuilder(&st));
  st.Check();
  std::vector<ISC_QUAD> blobIds(params.size());
  for (unsigned i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    const FieldLayout& f = inLayout_[i];
    switch (v.GetKind()) {
      case Value::Kind::Null:
        break;  // keep the expected type, flagged NULL
      case Value::Kind::Int64:
        builder->setType(&st, i, SQL_INT64);
        builder->setLength(&st, i, 8);
        builder->setScale(&st, i, 0);
        break;
      case Value::Kind::Decimal:
        builder->setType(&st, i, SQL_INT64);
        builder->setLength(&st, i, 8);
        builder->setScale(&st, i, -v.AsDecimal().scale);
        break;
      case Value::Kind::Double:
        builder->setType(&st, i, SQL_DOUBLE);
        builder->setLength(&st, i, 8);
        builder->setScale(&st, i, 0);
        break;
      case Value::Kind::DateTime:
        builder->setType(&st, i, SQL_TIMESTAMP);
        builder->setLength(&st, i, sizeof(ISC_TIMESTAMP));
        break;
      case Value::Kind::Boolean:
        if (f.type == SQL_BOOLEAN) {
          builder->setType(&st, i, SQL_BOOLEAN);
          builder->setLength(&st, i, 1);
        } else {
          builder->setType(&st, i, SQL_INT64);
          builder->setLength(&st, i, 8);
          builder->setScale(&st, i, 0);
        }
        break;
      case Value::Kind::Text:
      case Value::Kind::Bytes: {
        const bool binary = v.GetKind() == Value::Kind::Bytes;
        const std::string_view data = v.View();
        if (f.type == SQL_BLOB) {
          builder->setType(&st, i, SQL_BLOB);
          builder->setLength(&st, i, sizeof(ISC_QUAD));
          builder->setSubType(&st, i, f.subType);
          blobIds[i] = WriteBlob(tra, data);
        } else {
          if (data.size() > kMaxVarchar) {
            Fail("Parameter " + std::to_string(i + 1) + " is " + std::to_string(data.size()) +
                 " bytes long; only BLOB parameters take more than " + std::to_string(kMaxVarchar));
          }
          builder->setType(&st, i, SQL_VARYING);
          builder->setLength(&st, i, std::max<unsigned>(1, static_cast<unsigned>(data.size())));
          builder->setCharSet(&st, i, binary ? kCharsetOctets : kCharsetUtf8);
          builder->setScale(&st, i, 0);
        }
        break;
      }
    }
    st.Check();
  }
  in.meta.reset(builder->getMetadata(&st));
  st.Check();
  const std::vector<FieldLayout> layout = Layout(in.meta.get());
  in.Allocate(in.meta->getMessageLength(&st));
  st.Check();
  unsigned char* buf = in.Data();
  for (unsigned i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    const FieldLayout& f = layout[i];
    *reinterpret_cast<short*>(buf + f.nullOffset) = v.IsNull() ? -1 : 0;
    unsigned char* p = buf + f.offset;
    switch (v.GetKind()) {
      case Value::Kind::Null:
        break;
      case Value::Kind::Int64:
        *reinterpret_cast<int64_t*>(p) = v.AsInt64();
        break;
      case Value::Kind::Decimal:
        *reinterpret_cast<int64_t*>(p) = v.AsDecimal().unscaled;
        break;
      case Value::Kind::Double:
        *reinterpret_cast<double*>(p) = v.AsFloat();
        break;
      case Value::Kind::DateTime:
        *reinterpret_cast<ISC_TIMESTAMP*>(p) = EncodeTimestamp(v.AsDateTime());
        break;
      case Value::Kind::Boolean:
        if (f.type == SQL_BOOLEAN) {
          *p = v.AsBoolean() ? 1 : 0;
        } else {
          *reinterpret_cast<int64_t*>(p) = v.AsBoolean() ? 1 : 0;
        }
        break;
      case Value::Kind::Text:
      case Value::Kind::Bytes:
        if (f.type == SQL_BLOB) {
          *reinterpret_cast<ISC_QUAD*>(p) = blobIds[i];
        } else {
          const std::string_view data = v.View();
          *reinterpret_cast<uint16_t*>(p) = static_cast<uint16_t>(data.size());
          std::memcpy(p + 2, data.data(), data.size());
        }
        break;
    }
  }
}

void FbStatement::RunIn(fb::ITransaction* tra, const std::vector<Value>& params, bool autocommit) {
  Message in;
  BindParams(tra, params, in);
  Status st;
  const bool isSelect =
      type_ == isc_info_sql_stmt_select || type_ == isc_info_sql_stmt_select_for_upd;
  if (isSelect) {
    fb::IResultSet* rs = stmt_->openCursor(&st, tra, in.meta.get(), in.Data(), out_.meta.get(), 0);
    st.Check();
    if (!autocommit) {
      cursor_ = rs;
      cursorTx_ = tra;
      return;
    }
    // On its own transaction: read everything before that transaction ends.
    FbPtr<fb::IResultSet> guard(rs);
    while (rs->fetchNext(&st, out_.Data()) == fb::IStatus::RESULT_OK) {
      buffered_.push_back(DecodeRow(tra));
    }
    st.Check();
    rs->close(&st);
    st.Check();
    guard.release();
    useBuffer_ = true;
    return;
  }
  const bool hasOutput = !outLayout_.empty();
  stmt_->execute(&st, tra, in.meta.get(), in.Data(), hasOutput ? out_.meta.get() : nullptr,
                 hasOutput ? out_.Data() : nullptr);
  st.Check();
  if (type_ == isc_info_sql_stmt_insert || type_ == isc_info_sql_stmt_update ||
      type_ == isc_info_sql_stmt_delete || type_ == isc_info_sql_stmt_exec_procedure) {
    affected_ = static_cast<int64_t>(stmt_->getAffectedRecords(&st));
    if (st.Failed()) affected_ = 0;
  }
  if (hasOutput) {
    // EXECUTE PROCEDURE and DML ... RETURNING give one row; a RETURNING that matched no row
    // gives all NULLs, as the engine reports it.
    buffered_.push_back(DecodeRow(tra));
    useBuffer_ = true;
  }
}

void FbStatement::Execute(ITransaction* tx, const std::vector<Value>& params) {
  Guarded(*session_, [&] { ExecuteIn(tx, params); });
}

void FbStatement::ExecuteIn(ITransaction* tx, const std::vector<Value>& params) {
  session_->RequireOpen();
  CloseCursor();
  useBuffer_ = false;
  affected_ = 0;
  if (params.size() != inLayout_.size()) {
    Fail("The statement has " + std::to_string(inLayout_.size()) + " parameters, " +
         std::to_string(params.size()) + " values were given");
  }
  if (tx != nullptr) {
    auto* t = dynamic_cast<FbTransaction*>(tx);
    if (t == nullptr || t->Session() != session_.get()) {
      Fail("The transaction belongs to another connection");
    }
    RunIn(t->Handle(), params, false);
    return;
  }
  // A kept plain SELECT runs in the session's shared read-only transaction; a failed one ends
  // it, so that the next query starts from a fresh one.
  if (kept_ && type_ == isc_info_sql_stmt_select) {
    try {
      RunIn(session_->Reads(), params, true);
    } catch (...) {
      buffered_.clear();
      session_->EndReads();
      throw;
    }
    return;
  }
  // Any other statement runs in a transaction of its own, read-only for a plain SELECT (started
  // pre-committed). Starting one still writes the database's header and transaction pages.
  const bool readOnly = type_ == isc_info_sql_stmt_select;
  fb::ITransaction* tra = StartNative(*session_, Isolation::ReadCommitted, readOnly, true);
  try {
    RunIn(tra, params, true);
  } catch (...) {
    Status st;
    tra->rollback(&st);
    if (st.Failed()) tra->release();
    buffered_.clear();
    throw;
  }
  Status st;
  tra->commit(&st);
  if (st.Failed()) {
    Status st2;
    tra->rollback(&st2);
    if (st2.Failed()) tra->release();
    buffered_.clear();
    st.Raise();
  }
}

bool FbStatement::Fetch() {
  return Guarded(*session_, [&] { return FetchNext(); });
}

bool FbStatement::FetchNext() {
  hasRow_ = false;
  row_.clear();
  if (useBuffer_) {
    if (bufferedPos_ >= buffered_.size()) return false;
    row_ = std::move(buffered_[bufferedPos_++]);
    hasRow_ = true;
    return true;
  }
  if (cursor_ == nullptr) return false;
  session_->RequireOpen();
  Status st;
  const int r = cursor_->fetchNext(&st, out_.Data());
  if (r == fb::IStatus::RESULT_OK) {
    row_ = DecodeRow(cursorTx_);
    hasRow_ = true;
    return true;
  }
  st.Check();
  CloseCursor();
  return false;
}

// --- connection ------------------------------------------------------------------------------

class FbConnection final : public IConnection {
 public:
  explicit FbConnection(std::shared_ptr<FbSession> s) : session_(std::move(s)) {}
  ~FbConnection() override {
    ClearCached();
    session_->Close();
  }

  const std::string& ProviderName() const override { return kProvider; }
  std::unique_ptr<ITransaction> Begin(Isolation isolation, bool readOnly) override {
    return Start(isolation, readOnly, true);
  }
  std::unique_ptr<ITransaction> BeginNoWait(Isolation isolation, bool readOnly) override {
    return Start(isolation, readOnly, false);
  }
  std::unique_ptr<IStatement> Prepare(const std::string& sql) override {
    std::string text = TrimRight(sql);
    while (!text.empty() && text.back() == ';') text = TrimRight(text.substr(0, text.size() - 1));
    return Guarded(*session_, [&]() -> std::unique_ptr<IStatement> {
      return std::make_unique<FbStatement>(session_, std::move(text));
    });
  }
  bool IsAlive() override {
    if (!session_->Open() || session_->Gone()) return false;
    Status st;
    Watched(*session_, [&] { session_->att->ping(&st); });
    return !st.Failed() && !session_->lost;
  }
  int EndTransactions() override {
    session_->EndReads();
    return EndCallerTransactions();
  }
  int EndCallerTransactions() override {
    int ended = 0;
    for (FbTransaction* t : std::set<FbTransaction*>(session_->active)) {
      if (!t->IsActive()) continue;
      t->End(false);
      ++ended;
    }
    if (session_->Gone()) session_->Close();
    return ended;
  }
  void Close() override {
    ClearCached();
    session_->Close();
  }
  bool IsClosed() const override { return !session_->Open(); }

 private:
  std::unique_ptr<ITransaction> Start(Isolation isolation, bool readOnly, bool wait) {
    fb::ITransaction* tra =
        Guarded(*session_, [&] { return StartNative(*session_, isolation, readOnly, wait); });
    return std::make_unique<FbTransaction>(session_, tra, readOnly);
  }

  std::shared_ptr<FbSession> session_;
};

std::string DatabaseString(const ConnectParams& p) {
  if (p.server.empty()) return p.database;
  std::string s = p.server;
  if (p.port > 0) s += "/" + std::to_string(p.port);
  return s + ":" + p.database;
}

// "host:path" and "host/port:path" go over TCP; a plain path, also one with a drive letter
// ("C:\data\x.fdb"), is opened embedded.
bool OverNetwork(const ConnectParams& p) {
  if (!p.server.empty()) return true;
  const size_t colon = p.database.find(':');
  return colon != std::string::npos && colon > 1;
}

// The client's WireCrypt setting for the mode (see database_tls.h).
const char* WireCrypt(TlsMode mode) {
  switch (mode) {
    case TlsMode::Off:
      return "Disabled";
    case TlsMode::Preferred:
      return "Enabled";
    case TlsMode::Required:
    case TlsMode::VerifyFull:
      break;
  }
  return "Required";
}

std::vector<unsigned char> BuildDpb(const ConnectParams& p, bool create) {
  Status st;
  FbPtr<fb::IXpbBuilder> dpb(
      Master()->getUtilInterface()->getXpbBuilder(&st, fb::IXpbBuilder::DPB, nullptr, 0));
  st.Check();
  if (!p.user.empty()) dpb->insertString(&st, isc_dpb_user_name, p.user.c_str());
  if (!p.password.empty()) dpb->insertString(&st, isc_dpb_password, p.password.c_str());
  if (!p.role.empty()) dpb->insertString(&st, isc_dpb_sql_role_name, p.role.c_str());
  dpb->insertString(&st, isc_dpb_lc_ctype, "UTF8");
  dpb->insertInt(&st, isc_dpb_sql_dialect, p.dialect > 0 ? p.dialect : 3);
  const int connectTimeout = p.watchdog ? p.watchdog->ConnectTimeoutSeconds(p.connectTimeoutSeconds)
                                        : p.connectTimeoutSeconds;
  if (connectTimeout > 0) dpb->insertInt(&st, isc_dpb_connect_timeout, connectTimeout);
  if (p.pageBuffers > 0) {
    dpb->insertInt(&st, isc_dpb_num_buffers, std::max(p.pageBuffers, kFirebirdLeastPageBuffers));
  }
  if (OverNetwork(p)) {
    const std::string config = std::string("WireCrypt = ") + WireCrypt(p.tls.mode);
    dpb->insertString(&st, isc_dpb_config, config.c_str());
  }
  if (create) {
    dpb->insertInt(&st, isc_dpb_page_size, 16384);
    dpb->insertString(&st, isc_dpb_set_db_charset, "UTF8");
  }
  st.Check();
  const unsigned char* buf = dpb->getBuffer(&st);
  const unsigned len = dpb->getBufferLength(&st);
  st.Check();
  return std::vector<unsigned char>(buf, buf + len);
}

// Set once the process has talked to Firebird: only then is there an engine to shut down.
std::atomic<bool> gFirebirdUsed{false};

std::shared_ptr<FbSession> AttachSession(const ConnectParams& p, bool create) {
  PrepareFirebirdEnvironment();
  gFirebirdUsed = true;
  const std::vector<unsigned char> dpb = BuildDpb(p, create);
  const std::string name = DatabaseString(p);
  if (p.watchdog) {
    if (auto refused = p.watchdog->RefuseConnectWhileStopping(ServerOf(p), name)) throw *refused;
  }
  Status st;
  FbPtr<fb::IProvider> provider(Master()->getDispatcher());
  auto session = std::make_shared<FbSession>();
  session->dialect = p.dialect > 0 ? p.dialect : 3;
  const auto started = std::chrono::steady_clock::now();
  if (create) {
    session->att =
        provider->createDatabase(&st, name.c_str(), static_cast<unsigned>(dpb.size()), dpb.data());
  } else {
    session->att =
        provider->attachDatabase(&st, name.c_str(), static_cast<unsigned>(dpb.size()), dpb.data());
  }
  if (st.Failed()) {
    session->att = nullptr;
    if (!p.watchdog) st.Raise();
    try {
      st.Raise();
    } catch (const DriverError& e) {
      if (auto timedOut =
              p.watchdog->ConnectFailed(ServerOf(p), name, started, p.connectTimeoutSeconds, e)) {
        throw *timedOut;
      }
      throw;
    }
  }
  if (p.watchdog) {
    FbSession* raw = session.get();
    session->watch = std::make_unique<CallWatchdog::Session>(p.watchdog, ServerOf(p), name, [raw] {
      Status abortStatus;
      raw->att->cancelOperation(&abortStatus, fb_cancel_abort);
    });
  }
  return session;
}

}  // namespace

std::unique_ptr<IConnection> OpenFirebirdConnection(const ConnectParams& params) {
  return std::make_unique<FbConnection>(AttachSession(params, false));
}

std::unique_ptr<IConnection> CreateFirebirdDatabase(const ConnectParams& params) {
  return std::make_unique<FbConnection>(AttachSession(params, true));
}

void ShutdownFirebird() {
  if (!gFirebirdUsed.exchange(false)) return;
  Status st;
  FbPtr<fb::IProvider> provider(Master()->getDispatcher());
  provider->shutdown(&st, 0, fb_shutrsn_app_stopped);
}

void DropFirebirdDatabase(const ConnectParams& params) {
  auto session = AttachSession(params, false);
  if (session->watch) session->watch->MarkClosing();
  Status st;
  session->att->dropDatabase(&st);
  st.Check();
  session->att = nullptr;  // dropDatabase() released the interface
}

}  // namespace zel::driver

// LeakSanitizer: the Firebird client and embedded engine keep a few process-lifetime allocations
// (SRP big numbers, iconv handles, ICU) that they never free; they are theirs, not leaks of ours.
// Defined here, in the object every program that talks to Firebird links, so the service, the
// tools and the tests all carry it. Read by the sanitizer runtime in sanitizer builds only.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\n"
         "leak:libEngine12.so\n"
         "leak:libtommath.so\n"
         "leak:libicuuc.so\n";
}
