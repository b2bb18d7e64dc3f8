/*
 * Runs a statement as a data set on a TZel_Connection. SetSQL parses named parameters and resets
 * preparation. Opening executes through either a private prepared statement or one cached by the
 * session, reads every row into memory and records the provider. Posting and deleting build
 * INSERT, UPDATE and DELETE statements from the fields' source table and column names, matching
 * rows by key fields or the table's primary key. Each query registers in its connection's
 * statement list so the connection can detach it through ConnectionGone, and database steps run
 * through Guarded so the connection's error handling sees them.
 */
#include "zelkit/data/sql_query.h"

#include <algorithm>

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_trans.h"

namespace zel {

using driver::Value;

namespace {

bool IsFirebird(const std::string& provider) { return SameText(provider, "InterBase"); }

// Splits on semicolons, trims each item and drops empty ones: " ID; ;CODE;" gives ID and CODE, and
// an empty list gives none. The <= bound lets the last item be read when there is no trailing
// semicolon.
std::vector<std::string> SplitKeyList(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string item = Trim(list.substr(start, end - start));
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

}  // namespace

TSqlQuery::TSqlQuery(TZel_Connection* connection) { Attach(connection); }

TSqlQuery::~TSqlQuery() { Attach(nullptr); }

// Leaves the old connection's list before joining the new one, so the query is listed on at most
// one connection. The destructor attaches nullptr so no list keeps a pointer to a destroyed query.
void TSqlQuery::Attach(TZel_Connection* connection) {
  if (connection_ != nullptr) {
    auto& list = connection_->statements_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  connection_ = connection;
  if (connection_ != nullptr) connection_->statements_.push_back(this);
}

// Calls naming another connection are ignored; the private statement is dropped before detaching.
void TSqlQuery::ConnectionGone(TZel_Connection* connection) {
  if (connection_ != connection) return;
  statement_.reset();
  Attach(nullptr);
}

// Without a connection the work runs directly, and any database call inside it then fails in
// Session.
void TSqlQuery::Guarded(const std::function<void()>& work) {
  if (connection_ == nullptr) {
    work();
  } else {
    connection_->RunHandlingErrors(work);
  }
}

// Closing and unpreparing first keeps a statement of the old text from being reused; Rebuild keeps
// the values of parameters whose names survive.
void TSqlQuery::SetSQL(const std::string& text) {
  Close();
  Unprepare();
  sql_ = text;
  parsed_ = driver::ParseNamedParams(sql_);
  params_.Rebuild(parsed_.names);
}

void TSqlQuery::AddSQL(const std::string& line) {
  SetSQL(sql_.empty() ? line : sql_ + "\n" + line);
}

void TSqlQuery::SetConnection(TZel_Connection* connection) {
  if (connection == connection_) return;
  Close();
  Unprepare();
  Attach(connection);
}

void TSqlQuery::AddWhere(const std::string& condition) { SetSQL(zel::AddWhere(sql_, condition)); }

void TSqlQuery::DeleteWhere() { SetSQL(zel::DeleteWhere(sql_)); }

driver::IConnection& TSqlQuery::Session() {
  if (connection_ == nullptr) {
    throw Exception("The query has no connection. SQL: " + sql_);
  }
  if (!connection_->Connected()) connection_->Connect();
  return connection_->Session();
}

driver::ITransaction* TSqlQuery::ReadTransaction() const {
  return transaction_ != nullptr ? transaction_->DriverTransaction() : nullptr;
}

// The update transaction is used only while it is active; otherwise writes use the read
// transaction, which may be none.
driver::ITransaction* TSqlQuery::WriteTransaction() const {
  if (updateTransaction_ != nullptr && updateTransaction_->Active()) {
    return updateTransaction_->DriverTransaction();
  }
  return ReadTransaction();
}

// A kept statement counts by its flag and a private one by its existence. Either is stale once the
// connection's serial differs from the one recorded at prepare time, for example after a
// reconnect.
bool TSqlQuery::Prepared() const {
  return (keepPrepared_ ? keptPrepared_ : statement_ != nullptr) && connection_ != nullptr &&
         connection_->Connected() && statementSerial_ == connection_->ConnectionSerial();
}

void TSqlQuery::Prepare() {
  // A statement prepared on an earlier session of the connection (closed or reconnected since)
  // is prepared again on the current one.
  if (Prepared()) return;
  Unprepare();
  Guarded([this] {
    // A kept statement belongs to the session's cache, so only the flag is set here.
    if (keepPrepared_) {
      Session().PrepareCached(parsed_.sql);
      keptPrepared_ = true;
    } else {
      statement_ = Session().Prepare(parsed_.sql);
    }
    statementSerial_ = connection_->ConnectionSerial();
  });
}

void TSqlQuery::Unprepare() {
  statement_.reset();
  keptPrepared_ = false;
}

void TSqlQuery::SetKeepPrepared(bool value) {
  if (value == keepPrepared_) return;
  Close();
  Unprepare();
  keepPrepared_ = value;
}

driver::IStatement& TSqlQuery::PreparedStatement() {
  Prepare();
  // The kept statement is looked up at each use rather than held: another query with the same
  // text may have had it dropped and prepared anew since.
  if (keepPrepared_) return Session().PrepareCached(parsed_.sql);
  return *statement_;
}

template <typename F>
void TSqlQuery::WithStatement(F&& run) {
  driver::IStatement& st = PreparedStatement();
  // A private statement is left as the callback leaves it. A kept one is shared, so its cursor is
  // closed on every path; a driver error also drops it from the cache unless the connection was
  // lost.
  if (!keepPrepared_) return run(st);
  try {
    run(st);
    st.CloseCursor();
  } catch (const driver::DriverError& e) {
    DropKeptAfter(st, e, parsed_.sql);
    throw;
  } catch (...) {
    st.CloseCursor();
    throw;
  }
}

std::unique_ptr<driver::IStatement> TSqlQuery::Run(const std::string& sql,
                                                   const std::vector<Value>& values,
                                                   driver::ITransaction* tx) {
  // A fresh statement for each call, returned so the caller can fetch from it; it is released with
  // the pointer.
  auto st = Session().Prepare(sql);
  st->Execute(tx, values);
  return st;
}

driver::IStatement& TSqlQuery::RunKept(const std::string& sql, const std::vector<Value>& values,
                                       driver::ITransaction* tx) {
  driver::IStatement& st = Session().PrepareCached(sql);
  try {
    st.Execute(tx, values);
  } catch (const driver::DriverError& e) {
    DropKeptAfter(st, e, sql);
    throw;
  }
  return st;
}

void TSqlQuery::DropKeptAfter(driver::IStatement& st, const driver::DriverError& error,
                              const std::string& sql) {
  // The cursor is closed in every case. The cached statement is forgotten only when the error is
  // not a lost connection.
  st.CloseCursor();
  if (!error.IsConnectionLost()) Session().ForgetCached(sql);
}

void TSqlQuery::DoOpen(std::vector<driver::ColumnInfo>& columns, std::vector<Row>& rows) {
  Guarded([&] { OpenRows(columns, rows); });
}

void TSqlQuery::OpenRows(std::vector<driver::ColumnInfo>& columns, std::vector<Row>& rows) {
  // The hook runs before parameter values are collected, so values it binds are used by this open.
  if (BeforeOpen) BeforeOpen(*this);
  const auto read = [&](driver::IStatement& st, const std::vector<Value>& values) {
    st.Execute(ReadTransaction(), values);
    columns = st.Columns();
    while (st.Fetch()) {
      Row row(columns.size());
      for (size_t i = 0; i < columns.size(); ++i) row[i] = st.Get(i);
      rows.push_back(std::move(row));
    }
    st.CloseCursor();
  };
  // With a filter, the text is rebuilt with AddWhere on each open and prepared privately, never
  // kept. The parameter list is rebuilt to hold the query's names plus the filter's, and values
  // are taken for the filtered text's names.
  if (Trim(filterSQL_).empty()) {
    WithStatement([&](driver::IStatement& st) { read(st, params_.ValuesFor(parsed_.names)); });
  } else {
    const auto parsed = driver::ParseNamedParams(zel::AddWhere(sql_, filterSQL_));
    params_.Rebuild([&] {
      auto names = parsed_.names;
      names.insert(names.end(), parsed.names.begin(), parsed.names.end());
      return names;
    }());
    const auto values = params_.ValuesFor(parsed.names);
    read(*Session().Prepare(parsed.sql), values);
  }
  // Recorded per open because quoting, primary-key lookup, insert syntax and the data type map all
  // follow it.
  openedProvider_ = connection_->ProviderName();
}

void TSqlQuery::DoClose() {}

void TSqlQuery::DoAfterFieldsCreated() {
  for (auto& field : FieldList()) {
    // The first rule wins whose provider is empty or matches the opened one and whose source type
    // matches. For example, rules (any, DateTime to Date) then (MySQL, DateTime to Time) turn a
    // MySQL DateTime field into Date.
    for (const auto& rule : dataTypeMap_) {
      if ((rule.provider.empty() || SameText(rule.provider, openedProvider_)) &&
          field->DataType() == rule.from) {
        field->SetDataType(rule.to);
        break;
      }
    }
  }
}

void TSqlQuery::ExecSQL() {
  Guarded([this] { ExecStatement(); });
}

void TSqlQuery::ExecStatement() {
  WithStatement([&](driver::IStatement& st) {
    st.Execute(WriteTransaction(), params_.ValuesFor(parsed_.names));
    rowsAffected_ = st.AffectedRows();
    st.CloseCursor();
  });
}

void TSqlQuery::CheckWritable() const {
  if (readOnly_) throw Exception("Cannot modify a read-only dataset");
}

// An explicit updating table wins after trimming; otherwise the source table of the first field
// that has one is used. With neither, the update cannot proceed.
std::string TSqlQuery::Table() const {
  if (!Trim(updatingTable_).empty()) return Trim(updatingTable_);
  for (size_t i = 0; i < FieldCount(); ++i) {
    const auto& info = const_cast<TSqlQuery*>(this)->Fields(i).Info();
    if (!info.relation.empty()) return info.relation;
  }
  throw Exception("Cannot find the table to update. SQL: " + sql_);
}

std::string TSqlQuery::QuoteName(const std::string& name) const {
  // Embedded quote characters are doubled: my"col becomes "my""col" on InterBase, and my`col
  // becomes `my``col` elsewhere.
  if (IsFirebird(openedProvider_)) return "\"" + ReplaceAll(name, "\"", "\"\"") + "\"";
  return "`" + ReplaceAll(name, "`", "``") + "`";
}

// Only fields with both a source table and a source column, where the table is the update table
// ignoring case, take part in writes. Computed or joined columns are left out.
bool TSqlQuery::BelongsToTable(size_t index) {
  const auto& info = Fields(index).Info();
  return !info.relation.empty() && !info.field.empty() && SameText(info.relation, Table());
}

std::string TSqlQuery::ColumnName(size_t index) {
  const auto& info = Fields(index).Info();
  return QuoteName(info.field.empty() ? info.name : info.field);
}

// Firebird keeps unquoted table names in upper case, so the name is upper-cased there; MySQL
// compares both sides lower-cased.
std::vector<std::string> TSqlQuery::PrimaryKeyColumns(const std::string& table) {
  // Looked up on every post of a live query without key fields: a statement the session keeps.
  driver::IStatement& st =
      IsFirebird(openedProvider_)
          ? RunKept(
                "SELECT TRIM(S.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS C "
                "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = C.RDB$INDEX_NAME "
                "WHERE C.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' AND C.RDB$RELATION_NAME = ? "
                "ORDER BY S.RDB$FIELD_POSITION",
                {Value::FromText(UpperCase(table))}, ReadTransaction())
          : RunKept(
                "SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE "
                "WHERE TABLE_SCHEMA = DATABASE() AND LOWER(TABLE_NAME) = LOWER(?) "
                "AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION",
                {Value::FromText(table)}, ReadTransaction());
  std::vector<std::string> keys;
  while (st.Fetch()) keys.push_back(st.Get(0).AsString());
  st.CloseCursor();
  return keys;
}

// Explicit key fields win over the primary key. Every key must be a field of the result, or the
// post fails naming it.
std::vector<size_t> TSqlQuery::KeyFieldIndexes() {
  std::vector<std::string> names = SplitKeyList(keyFields_);
  if (names.empty()) names = PrimaryKeyColumns(Table());
  if (names.empty()) {
    throw Exception("Cannot update table " + Table() + ": no key fields and no primary key");
  }
  std::vector<size_t> indexes;
  for (const auto& name : names) {
    TField* f = FindField(name);
    if (f == nullptr) {
      throw Exception("Key field '" + name + "' is not in the result of: " + sql_);
    }
    indexes.push_back(f->Index());
  }
  return indexes;
}

void TSqlQuery::AssignGeneratedKeys(Row& row, const std::vector<bool>& assigned,
                                    const std::vector<size_t>& keys) {
  const auto generators = SplitKeyList(options_.Value("InterBase.KeyGenerator"));
  // Generator k fills key k, so surplus generators or keys are ignored. A key already assigned a
  // non-NULL value keeps it. For example, generators GEN_A;GEN_B with one key field use only
  // GEN_A.
  for (size_t k = 0; k < generators.size() && k < keys.size(); ++k) {
    const size_t i = keys[k];
    if (assigned[i] && !row[i].IsNull()) continue;
    auto st =
        Run("SELECT GEN_ID(" + generators[k] + ", 1) FROM RDB$DATABASE", {}, WriteTransaction());
    if (!st->Fetch()) throw Exception("Generator " + generators[k] + " gave no value");
    row[i] = Value::FromInt64(st->Get(0).AsInt64());
  }
}

void TSqlQuery::CheckAffected(int64_t affected, const std::string& what) const {
  // Only with strict updating does a count other than exactly 1 fail.
  if (strictUpdate_ && affected != 1) {
    throw Exception(what + " failed. Found " + std::to_string(affected) + " records");
  }
}

void TSqlQuery::DoPostInsert(Row& row, const std::vector<bool>& assigned) {
  Guarded([&] { PostInsert(row, assigned); });
}

void TSqlQuery::DoPostUpdate(const Row& oldRow, Row& row, const std::vector<bool>& assigned) {
  Guarded([&] { PostUpdate(oldRow, row, assigned); });
}

void TSqlQuery::DoDelete(const Row& row) {
  Guarded([&] { DeleteRow(row); });
}

void TSqlQuery::PostInsert(Row& row, const std::vector<bool>& assigned) {
  CheckWritable();
  // A copy, so keys filled by a generator are sent even though the caller never assigned them.
  std::vector<bool> send = assigned;
  if (IsFirebird(openedProvider_) && !Trim(options_.Value("InterBase.KeyGenerator")).empty()) {
    const auto keys = KeyFieldIndexes();
    AssignGeneratedKeys(row, assigned, keys);
    for (size_t i : keys) send[i] = send[i] || !row[i].IsNull();
  }
  std::string columns;
  std::string marks;
  std::string returning;
  std::vector<Value> values;
  std::vector<size_t> returned;
  // Only assigned columns are inserted, but every table column is returned, so the row picks up
  // the values the database filled in.
  for (size_t i = 0; i < FieldCount(); ++i) {
    if (!BelongsToTable(i)) continue;
    if (send[i]) {
      columns += (columns.empty() ? "" : ", ") + ColumnName(i);
      marks += marks.empty() ? "?" : ", ?";
      values.push_back(row[i]);
    }
    returning += (returning.empty() ? "" : ", ") + ColumnName(i);
    returned.push_back(i);
  }
  std::string sql = "INSERT INTO " + Table();
  // With nothing assigned, Firebird gets DEFAULT VALUES and other providers an empty column list.
  if (columns.empty()) {
    sql += IsFirebird(openedProvider_) ? " DEFAULT VALUES" : " () VALUES ()";
  } else {
    sql += " (" + columns + ") VALUES (" + marks + ")";
  }
  if (!returning.empty()) sql += " RETURNING " + returning;
  auto st = Run(sql, values, WriteTransaction());
  // An insert is taken as one row without asking the driver; CheckAffected is not applied to
  // inserts.
  rowsAffected_ = 1;
  if (!returning.empty() && st->Fetch()) {
    for (size_t k = 0; k < returned.size(); ++k) row[returned[k]] = st->Get(k);
  }
  st->CloseCursor();
}

void TSqlQuery::PostUpdate(const Row& oldRow, Row& row, const std::vector<bool>& assigned) {
  CheckWritable();
  std::string sets;
  std::vector<Value> values;
  for (size_t i = 0; i < FieldCount(); ++i) {
    if (!assigned[i] || !BelongsToTable(i)) continue;
    sets += (sets.empty() ? "" : ", ") + ColumnName(i) + " = ?";
    values.push_back(row[i]);
  }
  // With no assigned table column, no statement runs and the affected count keeps its previous
  // value.
  if (sets.empty()) return;
  std::string where;
  // The key is matched with its old values, so an edited key still finds the row. With ID assigned
  // and changed from 5 to 7, the statement is SET ID = ? (7) WHERE ID = ? (5).
  for (size_t i : KeyFieldIndexes()) {
    where += (where.empty() ? "" : " AND ") + ColumnName(i) + " = ?";
    values.push_back(oldRow[i]);
  }
  auto st =
      Run("UPDATE " + Table() + " SET " + sets + " WHERE " + where, values, WriteTransaction());
  rowsAffected_ = st->AffectedRows();
  CheckAffected(rowsAffected_, "Update");
}

void TSqlQuery::DoRefreshRecord(Row& row) {
  Guarded([&] { RefreshRow(row); });
}

void TSqlQuery::RefreshRow(Row& row) {
  std::string columns;
  std::vector<size_t> read;
  for (size_t i = 0; i < FieldCount(); ++i) {
    if (!BelongsToTable(i)) continue;
    columns += (columns.empty() ? "" : ", ") + ColumnName(i);
    read.push_back(i);
  }
  // A result with no table columns has nothing to refresh.
  if (read.empty()) return;
  std::string where;
  std::vector<Value> values;
  // Key values come from the row as it is now, unlike PostUpdate, which matches on the old row.
  for (size_t i : KeyFieldIndexes()) {
    where += (where.empty() ? "" : " AND ") + ColumnName(i) + " = ?";
    values.push_back(row[i]);
  }
  // Inside the query's transaction when it has one, so the row is read as that transaction sees
  // it; otherwise on its own, which sees every committed change (on Firebird in the session's
  // shared read-only transaction instead of one started for it). Refreshed after every post.
  driver::IStatement& st = RunKept("SELECT " + columns + " FROM " + Table() + " WHERE " + where,
                                   values, WriteTransaction());
  if (!st.Fetch()) {
    st.CloseCursor();
    throw Exception("Refresh failed. Found 0 records");
  }
  for (size_t k = 0; k < read.size(); ++k) row[read[k]] = st.Get(k);
  st.CloseCursor();
}

void TSqlQuery::DeleteRow(const Row& row) {
  CheckWritable();
  std::string where;
  std::vector<Value> values;
  // Matches the row by the same key fields; with strict updating, anything other than one deleted
  // row raises.
  for (size_t i : KeyFieldIndexes()) {
    where += (where.empty() ? "" : " AND ") + ColumnName(i) + " = ?";
    values.push_back(row[i]);
  }
  auto st = Run("DELETE FROM " + Table() + " WHERE " + where, values, WriteTransaction());
  rowsAffected_ = st->AffectedRows();
  CheckAffected(rowsAffected_, "Delete");
}

}  // namespace zel
