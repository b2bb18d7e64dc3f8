/*
 * Wraps the data layer's SQL query so that the toolkit's query settings are mapped onto the
 * underlying TSqlQuery: key links, generator links, join links, where lines, ordering items, the
 * live flag and locking. MapQueryProperties reapplies them all at construction and on Loaded, and
 * each setter reapplies only its own piece. CreateQuery and NewPlainQuery build queries on either
 * the worker's local connection or a given one, adding InterBase type-mapping rules. The catalog
 * helpers answer whether a table or column exists and remember each answer on the connection's
 * session for a limited time.
 */
#include "zelkit/data/zel_query.h"

#include <atomic>
#include <chrono>
#include <functional>

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_trans.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {

using driver::FieldType;

namespace {

using TLocalDB = TWorkerSlot<TZel_Connection*, TLocalDBConnectionSlot>;

void Trace(const std::string& line) { ZelLogFile().WriteTrace(line); }

// The name after the first "." (PATIENT.PATNO gives PATNO), trimmed.
std::string Unqualified(const std::string& name) {
  // Only the first dot splits: "A.B.C" gives "B.C", and " PATIENT. PATNO " gives "PATNO".
  const std::string t = Trim(name);
  const size_t dot = t.find('.');
  return dot == std::string::npos ? t : Trim(t.substr(dot + 1));
}

// Pieces of the trimmed text at ";", empty pieces included.
std::vector<std::string> SplitAll(const std::string& text) {
  // Empty text gives one empty piece, and "A;;B;" gives "A", "", "B", "".
  std::vector<std::string> out;
  const std::string t = Trim(text);
  size_t start = 0;
  while (true) {
    const size_t end = t.find(';', start);
    out.push_back(t.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Each key is unqualified before it is compared with `name` through SameText.
bool AnyEquals(const std::vector<std::string>& keys, const std::string& name) {
  for (const auto& k : keys) {
    if (SameText(Unqualified(k), name)) return true;
  }
  return false;
}

// Lines are separated by "\n" with none at the end; an empty list gives empty text.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Adds the two rules only when the query has no mapping rule yet, so repeated calls add nothing. A
// query that already holds any rule gets neither of them.
void AddSmallIntAndDateRules(TSqlQuery& query) {
  if (!query.DataTypeMap().empty()) return;
  query.DataTypeMap().push_back({"InterBase", FieldType::SmallInt, FieldType::Integer});
  query.DataTypeMap().push_back({"InterBase", FieldType::Date, FieldType::DateTime});
}

}  // namespace

// This is the connection held in the worker slot, used by the one-argument CreateQuery,
// ServerTimestampExpr and the catalog helpers.
TZel_Connection* localDBConnection() { return TLocalDB::Get(); }

void SetLocalDBConnection(TZel_Connection* connection) { TLocalDB::Set(connection); }

TZelQuery::TZelQuery(const std::string& ownerName) {
  if (!ownerName.empty()) Trace("TZelQuery.Create: AOwner: " + ownerName);
  MapQueryProperties();
  // Firebird reads run in the query's transaction when one is given: start it on open.
  BeforeOpen = [](TSqlQuery& q) {
    // This constructor installs the hook, so `q` is this TZelQuery.
    auto& self = static_cast<TZelQuery&>(q);
    if (self.Connection() != nullptr && self.Connection()->ProviderName() == "InterBase" &&
        self.Transaction() != nullptr && !self.Transaction()->Active()) {
      self.Transaction()->StartTransaction();
    }
  };
}

TZelQuery::~TZelQuery() = default;

void TZelQuery::Loaded() { MapQueryProperties(); }

// The order of steps matters here. The connection is set first, because the transaction defaults
// and FetchAll option need Connection(). FetchAll is written before ApplyRecordCountAccurate reads
// it. A statement counts as a select when its trimmed, uppercased text begins with "SELECT", so "
// select x" is a select.
void TZelQuery::MapQueryProperties() {
  isSelectQuery_ = UpperCase(Trim(SQLText())).substr(0, 6) == "SELECT";
  if (ibConnection_ != nullptr) {
    SetConnection(ibConnection_);
    Trace("TZelQuery.MapQueryProperties: Database: " + ibConnection_->Database() +
          ", Server: " + ibConnection_->Server() + ", UserName: " + ibConnection_->Username() +
          ", ProviderName: " + ibConnection_->ProviderName() +
          ", SQLDialect: " + std::to_string(ibConnection_->SQLDialect()));
    if (!SQLText().empty()) {
      Trace("TZelQuery.MapQueryProperties: IB_Connection IS Defined. QUERY SQL: " + SQLText());
    }
  } else if (!SQLText().empty()) {
    Trace("TZelQuery.MapQueryProperties: IB_Connection IS *NOT* DEFINED. QUERY SQL: " + SQLText());
  }
  if (Connection() != nullptr) {
    TZel_Transaction* def = Connection()->DefaultTransaction();
    if (def != nullptr) {
      // On InterBase the default transaction is made read-only only while it is inactive. The
      // connection's update transaction is taken only when the query has none.
      if (Connection()->ProviderName() == "InterBase") {
        if (!def->Active()) def->SetReadOnly(true);
        if (UpdateTransaction() == nullptr) {
          SetUpdateTransaction(Connection()->UpdateTransaction());
        }
      } else if (Connection()->ProviderName() == "MySQL") {
        if (!def->Active() && def->ReadOnly()) def->SetReadOnly(false);
      }
    }
    SpecificOptions().SetValue("InterBase.FetchAll", autoFetchAll_ ? "True" : "False");
  }
  if (ibTransaction_ != nullptr) SetTransaction(ibTransaction_);
  if (pessimisticLocking_) SetLockMode(TLockMode::lmPessimistic);
  if (!keyRelation_.empty()) SetUpdatingTable(keyRelation_);
  // SELECT statements always end writable with strict update off, so RequestLive false keeps only
  // non-SELECT statements read-only.
  SetReadOnly(!requestLive_);
  if (isSelectQuery_) {
    SetReadOnly(false);
    SetStrictUpdate(false);
  }
  // Key links run before generator links, so key-link fields are appended to KeyFields and
  // generator fields are then put in front.
  Set_OrderingItems();
  Set_SQLWhere();
  Set_KeyLinks();
  Set_JoinLinks();
  SetGeneratorLinksValues();
  ApplyRecordCountAccurate();
  SpecificOptions().SetValue("Interbase.DeferredBlobRead", "True");
  SpecificOptions().SetValue("Interbase.DeferredArrayRead", "True");
  SpecificOptions().SetValue("Interbase.CacheBlobs", "True");
}

// Without a connection the value is only stored, and the option is written at the next
// MapQueryProperties.
void TZelQuery::SetAutoFetchAll(bool value) {
  autoFetchAll_ = value;
  if (Connection() != nullptr) {
    SpecificOptions().SetValue("InterBase.FetchAll", value ? "True" : "False");
  }
}

// A nullptr is stored, but the query keeps whatever connection it already had.
void TZelQuery::SetIB_Connection(TZel_Connection* value) {
  ibConnection_ = value;
  if (value != nullptr) SetConnection(value);
}

void TZelQuery::SetIB_Transaction(TZel_Transaction* value) {
  ibTransaction_ = value;
  if (value != nullptr) SetTransaction(value);
}

void TZelQuery::SetKeyRelation(const std::string& value) {
  keyRelation_ = value;
  SetUpdatingTable(value);
}

void TZelQuery::SetPessimisticLocking(bool value) {
  pessimisticLocking_ = value;
  if (value) SetLockMode(TLockMode::lmPessimistic);
}

// For a SELECT, MapQueryProperties later sets the query writable whatever this flag says.
void TZelQuery::SetRequestLive(bool value) {
  requestLive_ = value;
  SetReadOnly(!value);
}

void TZelQuery::SetRecordCountAccurate(bool value) {
  recordCountAccurate_ = value;
  ApplyRecordCountAccurate();
}

// Record counting is switched on only when all four conditions hold, and it is never switched off
// here. SQLRecCount is cleared on every call.
void TZelQuery::ApplyRecordCountAccurate() {
  if (recordCountAccurate_ && Connection() != nullptr &&
      SpecificOptions().Value("InterBase.FetchAll") == "False" && isSelectQuery_) {
    SetQueryRecCount(true);
  }
  SQLRecCount().clear();
}

void TZelQuery::SetKeyLinks(const Lines& v) {
  keyLinks_ = v;
  Set_KeyLinks();
}

// Example: KeyFields "PATNO" with links "PATIENT.PATNO" and "PATIENT.VISITNO" skips PATNO, which
// is already a key, and gives "PATNO;VISITNO".
void TZelQuery::Set_KeyLinks() {
  if (keyLinks_.empty()) return;
  const auto keys = SplitAll(KeyFields());
  // Empty KeyFields splits into one empty piece, so it is tested separately, and then every link
  // is added.
  const bool noKeys = Trim(KeyFields()).empty();
  std::string added;
  for (const auto& line : keyLinks_) {
    const std::string name = Unqualified(line);
    if (noKeys || !AnyEquals(keys, name)) added += (added.empty() ? "" : ";") + name;
  }
  if (added.empty()) return;
  Trace("TZelQuery.Set_KeyLinks: (BEFORE) KeyFields: " + KeyFields());
  SetKeyFields(noKeys ? added : KeyFields() + ";" + added);
  Trace("TZelQuery.Set_KeyLinks: (AFTER) KeyFields: " + KeyFields());
}

void TZelQuery::SetGeneratorLinks(const Lines& v) {
  generatorLinks_ = v;
  SetGeneratorLinksValues();
}

// Each line has the form FIELD=GENERATOR. Example: KeyFields "VISITNO" with
// "PATIENT.PATNO=GEN_PATNO" gives KeyFields "PATNO;VISITNO" (new fields go in front) and
// KeyGenerator "GEN_PATNO". A generator is collected even when its field is already a key.
void TZelQuery::SetGeneratorLinksValues() {
  if (generatorLinks_.empty()) return;
  const auto keys = SplitAll(KeyFields());
  const bool noKeys = Trim(KeyFields()).empty();
  std::string newKeys;
  std::string generators;
  for (const auto& line : generatorLinks_) {
    const size_t eq = line.find('=');
    const std::string field = Unqualified(line.substr(0, eq));
    // A line without "=" uses the whole line as the field name, with an empty generator.
    const std::string generator = eq == std::string::npos ? "" : Trim(line.substr(eq + 1));
    if (noKeys || !AnyEquals(keys, field)) newKeys += (newKeys.empty() ? "" : ";") + field;
    generators += (generators.empty() ? "" : ";") + generator;
  }
  if (!newKeys.empty()) {
    Trace("TZelQuery.SetGeneratorLinksValues: (BEFORE) KeyFields: " + KeyFields());
    SetKeyFields(noKeys ? newKeys : newKeys + ";" + KeyFields());
    Trace("TZelQuery.SetGeneratorLinksValues: (AFTER) KeyFields: " + KeyFields());
  }
  // The generator option is written only when the query has a connection.
  if (Connection() != nullptr && !generators.empty()) {
    SpecificOptions().SetValue("InterBase.KeyGenerator", generators);
  }
}

void TZelQuery::SetJoinLinks(const Lines& v) {
  joinLinks_ = v;
  Set_JoinLinks();
}

// A line already contained in FilterSQL is skipped. Example: FilterSQL "A.X=B.X" with lines
// "A.X=B.X" and "A.Y=C.Y" gives "A.X=B.X AND A.Y=C.Y".
void TZelQuery::Set_JoinLinks() {
  if (joinLinks_.empty()) return;
  const std::string existing = Trim(FilterSQL());
  std::string added;
  for (const auto& line : joinLinks_) {
    if (!existing.empty() && ContainsText(existing, line)) continue;
    added += (added.empty() ? "" : " AND ") + line;
  }
  if (added.empty()) return;
  Trace("TZelQuery.Set_JoinLinks: (BEFORE) FilterSQL: " + FilterSQL());
  SetFilterSQL(existing.empty() ? added : FilterSQL() + " AND " + added);
  Trace("TZelQuery.Set_JoinLinks: (AFTER) FilterSQL: " + FilterSQL());
}

void TZelQuery::SetSQLWhere(const Lines& v) {
  sqlWhere_ = v;
  Set_SQLWhere();
}

// The lines are joined and trimmed. Empty text clears the list. "WHERE x=1" replaces the existing
// condition with " x=1". "AND x=1" adds " x=1" to it. Any other text is added as it stands.
void TZelQuery::Set_SQLWhere() {
  const std::string text = Trim(Joined(sqlWhere_));
  if (text.empty()) {
    sqlWhere_.clear();
    return;
  }
  if (StartsText("WHERE", text)) {
    const std::string condition = text.substr(5);
    DeleteWhere();
    AddWhere(condition);
    Trace("TZelQuery.Set_SQLWhere: (First 5 char of FSQLWhere = WHERE) Adding SQL WHERE value: " +
          condition + ", *** NEW SQL: " + SQLText());
    return;
  }
  const std::string condition = StartsText("AND", text) ? text.substr(3) : text;
  AddWhere(condition);
  Trace("TZelQuery.Set_SQLWhere: (First 3 char of FSQLWhere = AND) Adding SQL WHERE value: " +
        condition + ", *** NEW SQL: " + SQLText());
}

void TZelQuery::SetOrderingItems(const Lines& v) {
  orderingItems_ = v;
  Set_OrderingItems();
}

// Runs only when orderingItemNo_ is not 0. The item is taken after ";" when the line has one,
// otherwise after "=", otherwise it is the whole line: "1;PATNO" and "N=PATNO" both give "PATNO".
// An item already found in IndexFieldNames is skipped.
void TZelQuery::Set_OrderingItems() {
  if (orderingItemNo_ == 0) return;
  const std::string existing = IndexFieldNames();
  std::string added;
  for (const auto& line : orderingItems_) {
    std::string item;
    const size_t semi = line.find(';');
    const size_t eq = line.find('=');
    if (semi != std::string::npos) {
      item = Trim(line.substr(semi + 1));
    } else if (eq != std::string::npos) {
      item = Trim(line.substr(eq + 1));
    } else {
      item = line;
    }
    if (!existing.empty() && ContainsText(existing, item)) continue;
    added += (added.empty() ? "" : ";") + item;
  }
  if (added.empty()) return;
  Trace("TZelQuery.Set_OrderingItems: (BEFORE) IndexFieldNames: " + existing);
  SetIndexFieldNames(existing.empty() ? added : existing + ";" + added);
  Trace("TZelQuery.Set_OrderingItems: (AFTER) IndexFieldNames: " + IndexFieldNames());
}

// An already prepared query returns early, so OnPrepareSQL and AfterPrepare run only when
// preparation actually happens.
void TZelQuery::Prepare() {
  if (Prepared()) return;
  if (OnPrepareSQL) OnPrepareSQL(*this);
  TSqlQuery::Prepare();
  if (AfterPrepare) AfterPrepare(*this);
}

void TZelQuery::DoBeforePost() {
  // A date of 0 (1899-12-30 00:00) stands for "no date": store NULL unless the field requires a
  // value.
  for (size_t i = 0; i < FieldCount(); ++i) {
    TField& f = Fields(i);
    if (!f.IsDateTimeType() || f.IsNull() || f.Required()) continue;
    // Only a value held as DateTime is checked, and a required field keeps its zero date.
    if (f.Value().GetKind() == driver::Value::Kind::DateTime &&
        f.AsDateTime().TotalMilliseconds() == 0) {
      f.Clear();
    }
  }
}

// Returns 0 when there is no connection or the provider is not InterBase, which cannot be told
// apart from a real 0. Example: name GEN_PATNO and increment 1 run "SELECT GEN_ID(GEN_PATNO,1)
// FROM RDB$DATABASE". A separate plain query is used, so this query's SQL and state stay as they
// were.
int32_t TZelQuery::GeneratorValue(const std::string& name, int increment) {
  if (Connection() == nullptr) {
    Trace(
        "TZelQuery: In GeneratorValue: ERROR: CONNECTION NOT DEFINED: CANNOT RETRIEVE GENERATOR "
        "VALUE.");
    return 0;
  }
  if (Connection()->ProviderName() != "InterBase") return 0;
  TSqlQuery plain(Connection());
  plain.SetSQL("SELECT GEN_ID(" + name + "," + std::to_string(increment) + ") FROM RDB$DATABASE");
  plain.Open();
  const int32_t value = plain.Fields(0).AsInteger();
  plain.Close();
  return value;
}

// The statement runs read-only when its uppercased text contains "SELECT ", and live otherwise.
// Restore closes the query on every exit, including a raised error, and sets it live again when it
// was live before.
void TZelQuery::ExecSQLText(const std::string& statement) {
  const bool wasLive = RequestLive();
  struct Restore {
    TZelQuery& q;
    bool live;
    ~Restore() {
      q.Close();
      if (live) q.SetRequestLive(true);
    }
  } restore{*this, wasLive};
  SetRequestLive(UpperCase(statement).find("SELECT ") == std::string::npos);
  SetSQL(statement);
  ExecSQL();
  Close();
}

// Closing and reopening the target empties it first. Fields are matched by name, and source fields
// with no target field are skipped. Automatic calculation is off during the copy, so OnCalcFields
// is called once for each appended record instead. Restore brings back the calc flag and both
// controls even when the copy raises. Both datasets end positioned on their first record.
void TZelQuery::CopyToMemData(TMemData& target) {
  const bool autoCalc = target.AutoCalcFields();
  target.SetAutoCalcFields(false);
  target.Close();
  target.Open();
  DisableControls();
  target.DisableControls();
  struct Restore {
    TZelQuery& source;
    TMemData& target;
    bool autoCalc;
    ~Restore() {
      if (autoCalc) target.SetAutoCalcFields(true);
      target.EnableControls();
      source.EnableControls();
    }
  } restore{*this, target, autoCalc};
  First();
  while (!Eof()) {
    target.Append();
    for (size_t i = 0; i < FieldCount(); ++i) {
      TField* to = target.FindField(Fields(i).FieldName());
      if (to != nullptr) to->Assign(Fields(i));
    }
    if (target.OnCalcFields) target.OnCalcFields(target);
    target.Post();
    Next();
  }
  First();
  target.First();
}

// Unlike the three-parameter form, this does not connect the local connection. Without a local
// connection the query is still returned, just without a connection.
std::unique_ptr<TZelQuery> CreateQuery(bool live, const std::string& ownerName) {
  if (!ownerName.empty()) Trace("In CreateQuery (2 params): AOwner.Name: " + ownerName);
  auto query = std::make_unique<TZelQuery>(ownerName);
  TZel_Connection* connection = localDBConnection();
  if (connection != nullptr) {
    query->SetIB_Connection(connection);
    query->SetRequestLive(live);
    query->SetDMLRefresh(live);
    // A live query gets DML refresh and, when the connection has one, its update transaction.
    if (live && connection->UpdateTransaction() != nullptr) {
      query->SetTransaction(connection->UpdateTransaction());
    }
  } else {
    Trace("In CreateQuery (2 params): localDBConnection IS NOT DEFINED.");
  }
  AddSmallIntAndDateRules(*query);
  return query;
}

std::unique_ptr<TZelQuery> CreateQuery(bool live, TZel_Connection* connection,
                                       const std::string& ownerName) {
  if (!ownerName.empty()) Trace("In CreateQuery (3 params): AOwner.Name: " + ownerName);
  auto query = std::make_unique<TZelQuery>(ownerName);
  if (connection == nullptr) {
    Trace("In CreateQuery (3 params): Connection IS NOT DEFINED.");
  } else {
    // The given connection is connected here, before the query is bound to it.
    if (!connection->Connected()) connection->Connect();
    query->SetIB_Connection(connection);
    query->SetRequestLive(live);
    query->SetDMLRefresh(live);
    if (live && connection->UpdateTransaction() != nullptr) {
      query->SetTransaction(connection->UpdateTransaction());
    }
  }
  AddSmallIntAndDateRules(*query);
  return query;
}

// Returns a plain TSqlQuery: it has the type-mapping rules but none of TZelQuery's mapped
// settings.
std::unique_ptr<TSqlQuery> NewPlainQuery(TZel_Connection& connection) {
  if (!connection.Connected()) connection.Connect();
  auto query = std::make_unique<TSqlQuery>(&connection);
  AddSmallIntAndDateRules(*query);
  return query;
}

// InterBase needs a FROM clause, and RDB$DATABASE has exactly one row. Any other provider, or no
// local connection, gives empty text.
std::string ServerTimestampExpr() {
  TZel_Connection* connection = localDBConnection();
  const std::string provider = connection ? connection->ProviderName() : std::string();
  if (provider == "MySQL") return "current_timestamp()";
  if (provider == "InterBase") return "current_timestamp from RDB$DATABASE";
  return {};
}

TDateTime GetServerDateTime() {
  auto query = CreateQuery(false);
  query->SetSQL("SELECT " + ServerTimestampExpr());
  query->Open();
  const TDateTime value = query->Fields(0).AsDateTime();
  query->Close();
  return value;
}

namespace {

// The answer to a catalog question on localDBConnection, remembered with its session for
// kCatalogAnswerLifetime; `ask` runs the catalog statement on a query of that connection.
bool CatalogAnswer(const std::string& question,
                   const std::function<bool(TZelQuery&, const std::string&)>& ask) {
  // Without a local connection the answer is false. A remembered answer is read only while the
  // connection is connected.
  TZel_Connection* connection = localDBConnection();
  if (connection == nullptr) return false;
  // `now` is taken before the question is asked, so an answer's lifetime counts from the start of
  // the question.
  const auto now = std::chrono::steady_clock::now();
  if (connection->Connected()) {
    if (auto known =
            connection->Session().RememberedAnswer(question, now, kCatalogAnswerLifetime)) {
      return *known;
    }
  }
  const std::string provider = connection->ProviderName();
  // Other providers get false without any statement being run.
  if (provider != "MySQL" && provider != "InterBase") return false;
  auto query = CreateQuery(false);
  // Asked again once the remembered answer is old: prepared once per session.
  query->SetKeepPrepared(true);
  const bool answer = ask(*query, provider);
  query->Close();
  // The answer is stored only when the connection is connected after the question.
  if (connection->Connected()) connection->Session().RememberAnswer(question, answer, now);
  return answer;
}

}  // namespace

// The question key has the form "column TABLE.COLUMN". On MySQL, "_" and "%" in the column act as
// LIKE wildcards. On InterBase the names are compared exactly with the catalog, where unquoted
// identifiers are stored in uppercase.
bool ColumnExists(const std::string& table, const std::string& column) {
  return CatalogAnswer(
      "column " + table + "." + column, [&](TZelQuery& query, const std::string& provider) {
        if (provider == "MySQL") {
          query.SetSQL("SHOW COLUMNS FROM " + table + " LIKE " + SQLQuote(column));
          query.Open();
          return !query.IsEmpty();
        }
        query.SetSQL("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME=" +
                     SQLQuote(table) + " AND RDB$FIELD_NAME=" + SQLQuote(column));
        query.Open();
        return query.Fields(0).AsInteger() > 0;
      });
}

// On InterBase a table counts as existing when the catalog lists at least one of its fields.
bool TableExists(const std::string& table) {
  return CatalogAnswer("table " + table, [&](TZelQuery& query, const std::string& provider) {
    if (provider == "MySQL") {
      query.SetSQL("SHOW TABLES LIKE " + SQLQuote(table));
      query.Open();
      return !query.IsEmpty();
    }
    query.SetSQL("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME= :tableName;");
    query.ParamByName("tableName").SetAsString(table);
    query.Open();
    return query.Fields(0).AsInteger() > 0;
  });
}

// Nothing is remembered here: it connects the given connection when needed and always runs the
// MySQL statement, whatever the provider.
bool MySQLColumnExists(const std::string& table, const std::string& column,
                       TZel_Connection& connection) {
  auto query = NewPlainQuery(connection);
  query->SetSQL("SHOW COLUMNS FROM " + table + " LIKE " + SQLQuote(column));
  query->Open();
  return !query->IsEmpty();
}

}  // namespace zel
