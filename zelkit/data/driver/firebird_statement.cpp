/*
 * Prepares one Firebird statement, binds Value parameters to it, runs it and decodes result rows
 * back into Values. The constructor prepares the statement under a short read-only transaction and
 * records the input and output field layouts and the column descriptions. Execute chooses a
 * transaction: the caller's, the session's shared reads for a kept plain SELECT, or one of its own
 * that is committed afterwards. Results that would outlive their transaction are read completely
 * into buffered_, as is the single row of RETURNING or a procedure. A SELECT on the caller's
 * transaction keeps an open cursor that Fetch reads row by row. Execute and Fetch run under
 * Guarded, so a cut or lost connection marks the session.
 */
#include "zelkit/data/driver/firebird_statement.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkit/core/text.h"
#include "zelkit/data/driver/firebird_api.h"
#include "zelkit/data/driver/firebird_transaction.h"

namespace zel::driver::firebird {
namespace {

// Longest text or bytes value sent inline as a VARYING parameter; a longer value must go to a BLOB
// parameter.
constexpr unsigned kMaxVarchar = 32765;
// Blob segment size: ReadBlob reads into a buffer of this size, and WriteBlob splits data into
// pieces of it.
constexpr unsigned kBlobChunk = 32768;

// A message buffer laid out by a message metadata object.
struct Message {
  FbPtr<fb::IMessageMetadata> meta;
  std::vector<int64_t> storage;  // 8-byte aligned bytes
  unsigned char* Data() { return reinterpret_cast<unsigned char*>(storage.data()); }
  // Rounds up to whole 8-byte words and adds one spare word, all zeroed; for example, a length of
  // 13 gives (13+7)/8+1 = 3 words, or 24 bytes.
  void Allocate(unsigned length) { storage.assign((length + 7) / 8 + 1, 0); }
};

// Where a field's value and its 2-byte NULL indicator sit in the message buffer, plus the type
// details that decoding and binding branch on.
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
  // The handle is freed through the server only while the session is open; if the free fails or
  // the session is closed, only the local handle is released.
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
  // Valid only after Fetch has returned true; CloseCursor and each new Execute clear the current
  // row.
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
      // close() releases the interface on success, so release() is needed only after a failed
      // close or when the session is already closed.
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
  // Set when Fetch should read from buffered_ instead of a cursor; reset by each ExecuteIn.
  bool useBuffer_ = false;
  std::vector<Value> row_;
  bool hasRow_ = false;
  int64_t affected_ = 0;
};

// Each field's attributes are all read before a single Check, so a failure raises once that field
// is done.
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

// A negative scale turns any integer type into Numeric (for example, SQL_LONG with scale -2); text
// in the octets character set maps to Blob, and blob subtype 1 maps to Memo.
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

// The metadata transaction is committed before any prepare error is raised, so it is not left
// open; stmt_ is cleared on failure so the destructor does not touch it.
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
      // Length in characters: a byte length of 40 at 4 bytes per character gives 10.
      c.length = static_cast<int>(f.length) / BytesPerChar(f.charset);
    }
    if (c.type == FieldType::Numeric) {
      // Firebird scales are negative; a scale of -2 is reported as 2 decimal places.
      c.scale = -f.scale;
      c.precision = f.type == SQL_SHORT ? 4 : f.type == SQL_LONG ? 9 : 18;
    }
    columns_.push_back(std::move(c));
  }
}

// Both full and partial segments are appended; NO_DATA ends the loop, and any other result raises.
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

// createBlob fills in id; for example, 70000 bytes go as segments of 32768, 32768 and 4464, and
// empty data creates an empty blob.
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

// Reads field i from the last fetched row in out_. A nonzero NULL indicator gives a null Value.
// Scaled integers become Decimals: SQL_LONG 12345 with scale -2 gives Decimal{12345, 2}.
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
    // Text in character set NONE carries no known encoding, so it is passed through EnsureUtf8.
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
      // A VARYING value starts with its 2-byte length, followed by the bytes.
      return text(reinterpret_cast<const char*>(p) + 2, *reinterpret_cast<const uint16_t*>(p),
                  false);
    case SQL_TIMESTAMP: {
      const auto* ts = reinterpret_cast<const ISC_TIMESTAMP*>(p);
      return Value::FromDateTime(DecodeTimestamp(ts->timestamp_date, ts->timestamp_time));
    }
    case SQL_TYPE_DATE:
      return Value::FromDate(DecodeTimestamp(*reinterpret_cast<const ISC_DATE*>(p), 0));
    case SQL_TYPE_TIME: {
      // A TIME is decoded at day 0, and only its time part is kept.
      const TDateTime t = DecodeTimestamp(0, *reinterpret_cast<const ISC_TIME*>(p));
      return Value::FromTime(t.TimePart());
    }
    case SQL_BOOLEAN:
      return Value::FromBool(*p != 0);
    case SQL_NULL:
      return Value();
    case SQL_BLOB: {
      std::string data = ReadBlob(tra, *reinterpret_cast<const ISC_QUAD*>(p));
      // Only subtype 1 outside the octets character set is text; every other blob comes back as
      // bytes.
      if (f.subType != 1 || f.charset == kCharsetOctets) return Value::FromBytes(std::move(data));
      if (f.charset == kCharsetNone) data = EnsureUtf8(data);
      return Value::FromText(std::move(data));
    }
    default:
      Fail("Column " + columns_[i].name + " has a data type the driver cannot read (" +
           std::to_string(f.type) + ")");
  }
}

// Decodes the contents of out_, so it must run right after a fetch and before the next one; blob
// columns are read within tra.
std::vector<Value> FbStatement::DecodeRow(fb::ITransaction* tra) {
  std::vector<Value> row;
  row.reserve(outLayout_.size());
  for (size_t i = 0; i < outLayout_.size(); ++i) row.push_back(DecodeField(i, tra));
  return row;
}

// Works in two passes. The first describes each parameter by the kind of its value, writing blob
// parameters along the way so their ids exist. The second builds the message from that metadata
// and fills in values and NULL flags. It relies on ExecuteIn having checked that params and
// inLayout_ have the same size.
void FbStatement::BindParams(fb::ITransaction* tra, const std::vector<Value>& params, Message& in) {
  Status st;
  // Describe the values as they are; the engine converts them to the types it expects.
  FbPtr<fb::IMetadataBuilder> builder(inMeta_->getBuilder(&st));
  st.Check();
  // Indexed by parameter; only entries for BLOB parameters are filled in.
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
      // A boolean is sent as BOOLEAN only where the parameter expects one; elsewhere it is sent as
      // the integer 1 or 0.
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
          // A 40000-byte value bound to a non-BLOB parameter fails here.
          if (data.size() > kMaxVarchar) {
            Fail("Parameter " + std::to_string(i + 1) + " is " + std::to_string(data.size()) +
                 " bytes long; only BLOB parameters take more than " + std::to_string(kMaxVarchar));
          }
          builder->setType(&st, i, SQL_VARYING);
          // An empty value is still described with length 1, while its length prefix below is
          // written as 0.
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

// A SELECT on the caller's transaction (autocommit false) leaves its cursor open for Fetch. With
// autocommit, every row is decoded into buffered_ and the cursor is closed, since the transaction
// ends once this returns.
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
    // The count is taken only for DML and procedures; if reading it fails, the count is 0 rather
    // than an error.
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

// Under Guarded, a watchdog cut marks the session lost, and a connection found gone abandons it.
void FbStatement::Execute(ITransaction* tx, const std::vector<Value>& params) {
  Guarded(*session_, [&] { ExecuteIn(tx, params); });
}

void FbStatement::ExecuteIn(ITransaction* tx, const std::vector<Value>& params) {
  session_->RequireOpen();
  // Closes any previous cursor and drops buffered rows before the count check, so a failed call
  // never leaves old rows readable.
  CloseCursor();
  useBuffer_ = false;
  affected_ = 0;
  if (params.size() != inLayout_.size()) {
    Fail("The statement has " + std::to_string(inLayout_.size()) + " parameters, " +
         std::to_string(params.size()) + " values were given");
  }
  if (tx != nullptr) {
    auto* t = dynamic_cast<FbTransaction*>(tx);
    // A transaction of another type or from another session is refused; a statement's handles are
    // valid only on its own attachment.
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
  // A plain SELECT gets a read-only transaction; every other statement type gets a read-write one.
  fb::ITransaction* tra = StartNative(*session_, Isolation::ReadCommitted, readOnly, true);
  try {
    RunIn(tra, params, true);
  } catch (...) {
    // On failure the transaction is rolled back and partly read rows are dropped; the handle is
    // released only if the rollback also fails.
    Status st;
    tra->rollback(&st);
    if (st.Failed()) tra->release();
    buffered_.clear();
    throw;
  }
  Status st;
  tra->commit(&st);
  // A failed commit is followed by a rollback; the commit's own error is what gets raised.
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

// Buffered rows are moved out one by one. For a cursor, end of data closes it and returns false,
// while a fetch error raises through Check and leaves the cursor open.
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

}  // namespace

// The statement is prepared in the constructor, so a bad SQL text or a closed session raises here.
std::unique_ptr<IStatement> PrepareStatement(std::shared_ptr<FbSession> session, std::string sql) {
  return std::make_unique<FbStatement>(std::move(session), std::move(sql));
}

}  // namespace zel::driver::firebird
