#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zelkit/core/date_time.h"
#include "zelkit/core/worker_slot.h"
#include "zelkit/data/mem_data.h"
#include "zelkit/data/sql_query.h"
#include "zelkit/data/zel_shared.h"

// The query every statement of the system runs through (unit ZelQuery), its factory and the
// SQL helpers that work on the current client's connection.
namespace zel {

class TZel_Connection;
class TZel_Transaction;

// A query with the property names the rest of the system was written against. Writing a property
// translates it into the query's own settings (key fields, filter, sort order, provider options,
// read-only flag), logging each translation at trace level.
//
// A new query maps its properties once (MapQueryProperties) at construction: SQL text set later
// does not change the read-only decision. Dates and times that are exactly 0 (1899-12-30 00:00)
// in fields that are not required are stored as NULL. Not thread-safe.
class TZelQuery : public TSqlQuery {
 public:
  // `ownerName`, when not empty, is logged at trace level.
  explicit TZelQuery(const std::string& ownerName = {});
  ~TZelQuery() override;

  // Re-runs the property mapping (after settings were loaded in bulk).
  void Loaded();

  bool AutoFetchAll() const { return autoFetchAll_; }
  void SetAutoFetchAll(bool value);
  int CallbackInc() const { return callbackInc_; }
  void SetCallbackInc(int value) { callbackInc_ = value; }
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& value) { databaseName_ = value; }
  using Lines = std::vector<std::string>;
  const Lines& ColumnAttributes() const { return columnAttributes_; }
  void SetColumnAttributes(const Lines& v) { columnAttributes_ = v; }
  const Lines& FieldsAlignment() const { return fieldsAlignment_; }
  void SetFieldsAlignment(const Lines& v) { fieldsAlignment_ = v; }
  const Lines& FieldsDisplayFormat() const { return fieldsDisplayFormat_; }
  void SetFieldsDisplayFormat(const Lines& v) { fieldsDisplayFormat_ = v; }
  const Lines& FieldsDisplayLabel() const { return fieldsDisplayLabel_; }
  void SetFieldsDisplayLabel(const Lines& v) { fieldsDisplayLabel_ = v; }
  const Lines& FieldsReadOnly() const { return fieldsReadOnly_; }
  void SetFieldsReadOnly(const Lines& v) { fieldsReadOnly_ = v; }
  const Lines& FieldsVisible() const { return fieldsVisible_; }
  void SetFieldsVisible(const Lines& v) { fieldsVisible_ = v; }
  const Lines& DefaultValues() const { return defaultValues_; }
  void SetDefaultValues(const Lines& v) { defaultValues_ = v; }
  const Lines& OrderingLinks() const { return orderingLinks_; }
  void SetOrderingLinks(const Lines& v) { orderingLinks_ = v; }

  // "FIELD=GENERATOR" lines: the fields become key fields (in front) and the generators fill
  // them on insert ("InterBase.KeyGenerator").
  const Lines& GeneratorLinks() const { return generatorLinks_; }
  void SetGeneratorLinks(const Lines& v);
  // Conditions added to the filter with AND.
  const Lines& JoinLinks() const { return joinLinks_; }
  void SetJoinLinks(const Lines& v);
  // Key field names (optionally qualified) added to the key fields.
  const Lines& KeyLinks() const { return keyLinks_; }
  void SetKeyLinks(const Lines& v);
  // Sort items ("name=FIELD" or "name=A;B": the text after the first ";" or "="), used while
  // OrderingItemNo is not 0.
  const Lines& OrderingItems() const { return orderingItems_; }
  void SetOrderingItems(const Lines& v);
  int OrderingItemNo() const { return orderingItemNo_; }
  void SetOrderingItemNo(int value) { orderingItemNo_ = value; }
  // "WHERE ..." replaces the statement's WHERE clause; anything else ("AND ..." or a bare
  // condition) is added to it. Every change runs the translation.
  const Lines& SQLWhere() const { return sqlWhere_; }
  void SetSQLWhere(const Lines& v);

  TZel_Connection* IB_Connection() const { return ibConnection_; }
  void SetIB_Connection(TZel_Connection* value);
  TZel_Transaction* IB_Transaction() const { return ibTransaction_; }
  void SetIB_Transaction(TZel_Transaction* value);
  // The table that writes go to.
  const std::string& KeyRelation() const { return keyRelation_; }
  void SetKeyRelation(const std::string& value);
  bool PessimisticLocking() const { return pessimisticLocking_; }
  void SetPessimisticLocking(bool value);
  bool RecordCountAccurate() const { return recordCountAccurate_; }
  void SetRecordCountAccurate(bool value);
  // Writable rows (and a writable statement) when true.
  bool RequestLive() const { return requestLive_; }
  void SetRequestLive(bool value);

  std::set<TBufferSynchroFlag>& BufferSynchroFlags() { return bufferSynchroFlags_; }
  TCommitAction CommitAction() const { return commitAction_; }
  void SetCommitAction(TCommitAction value) { commitAction_ = value; }
  bool FetchWholeRows() const { return fetchWholeRows_; }
  void SetFetchWholeRows(bool value) { fetchWholeRows_ = value; }
  bool PreparedEdits() const { return preparedEdits_; }
  void SetPreparedEdits(bool value) { preparedEdits_ = value; }
  bool PreparedInserts() const { return preparedInserts_; }
  void SetPreparedInserts(bool value) { preparedInserts_ = value; }
  bool KeyLinksAutoDefine() const { return keyLinksAutoDefine_; }
  void SetKeyLinksAutoDefine(bool value) { keyLinksAutoDefine_ = value; }
  std::set<TFieldOption>& FieldOptions() { return fieldOptions_; }

  // Called by Prepare before and after the statement is prepared.
  std::function<void(TZelQuery&)> OnPrepareSQL;
  std::function<void(TZelQuery&)> AfterPrepare;
  // Prepares once: OnPrepareSQL, the prepare, AfterPrepare. Does nothing when prepared.
  void Prepare() override;

  void OpenWithMetrics(const std::string& name) {
    (void)name;
    Open();
  }
  void ExecSQLWithMetrics(const std::string& name) {
    (void)name;
    ExecSQL();
  }
  // The next value of a Firebird generator (0 on other providers or without a connection).
  int32_t GeneratorValue(const std::string& name, int increment);
  // Runs one statement without a result, then restores RequestLive.
  void ExecSQLText(const std::string& statement);
  // Copies every row into `target` (emptied first), field by field where the names match.
  void CopyToMemData(TMemData& target);

  bool IsSelectQuery() const { return isSelectQuery_; }

 protected:
  void DoBeforePost() override;

 private:
  void MapQueryProperties();
  void Set_KeyLinks();
  void SetGeneratorLinksValues();
  void Set_JoinLinks();
  void Set_SQLWhere();
  void Set_OrderingItems();
  void ApplyRecordCountAccurate();

  bool autoFetchAll_ = false;
  int callbackInc_ = 0;
  std::string databaseName_;
  Lines columnAttributes_, fieldsAlignment_, fieldsDisplayFormat_, fieldsDisplayLabel_,
      fieldsReadOnly_, fieldsVisible_, defaultValues_, orderingLinks_;
  Lines generatorLinks_, joinLinks_, keyLinks_, orderingItems_, sqlWhere_;
  int orderingItemNo_ = 0;
  TZel_Connection* ibConnection_ = nullptr;
  TZel_Transaction* ibTransaction_ = nullptr;
  std::string keyRelation_;
  bool pessimisticLocking_ = false;
  bool recordCountAccurate_ = false;
  bool requestLive_ = false;
  std::set<TBufferSynchroFlag> bufferSynchroFlags_;
  TCommitAction commitAction_ = TCommitAction::caClose;
  bool fetchWholeRows_ = false;
  bool preparedEdits_ = false;
  bool preparedInserts_ = false;
  bool keyLinksAutoDefine_ = false;
  std::set<TFieldOption> fieldOptions_;
  bool isSelectQuery_ = false;
};

// The connection of the client being processed. Set by the service cycle before each client's
// work and read by CreateQuery with two arguments, GetServerDateTime, ColumnExists and
// TableExists. Not owned. Per worker: a thread inside a TOwnLocalDBConnection scope (each worker
// of the cycle, around the practices it serves) sets and reads its own; any other thread shares
// the process-wide one (see TWorkerSlot).
struct TLocalDBConnectionSlot {};
using TOwnLocalDBConnection = TWorkerSlot<TZel_Connection*, TLocalDBConnectionSlot>::TOwn;
TZel_Connection* localDBConnection();
void SetLocalDBConnection(TZel_Connection* connection);

// A new query on localDBConnection (or, when that is not set, without a connection, logged).
// `live` makes its rows writable with refresh after write and the connection's UpdateTransaction.
std::unique_ptr<TZelQuery> CreateQuery(bool live, const std::string& ownerName = {});
// A new query on `connection`, connected first when needed (connection errors reach the caller).
// A null connection is logged and gives a query without a connection.
std::unique_ptr<TZelQuery> CreateQuery(bool live, TZel_Connection* connection,
                                       const std::string& ownerName = {});
// A plain query on `connection` (connected first when needed), without the property mapping.
std::unique_ptr<TSqlQuery> NewPlainQuery(TZel_Connection& connection);

// "current_timestamp()" for MySQL, "current_timestamp from RDB$DATABASE" for InterBase, empty
// text otherwise, by the provider of localDBConnection.
std::string ServerTimestampExpr();
// The database server's current date-time on localDBConnection. Raises on failure.
TDateTime GetServerDateTime();
// Catalog checks on localDBConnection (false for other providers or without a connection). An
// answer is remembered with the connection's session for kCatalogAnswerLifetime, so a step that
// asks on every visit costs no catalog statement on most visits; a column or table added by a
// schema upgrade is seen within that lifetime (at once on a new session). Raise what the catalog
// statement raises.
inline constexpr std::chrono::minutes kCatalogAnswerLifetime{5};
bool ColumnExists(const std::string& table, const std::string& column);
bool TableExists(const std::string& table);
// The MySQL column check on `connection`, whatever its provider.
bool MySQLColumnExists(const std::string& table, const std::string& column,
                       TZel_Connection& connection);

}  // namespace zel
