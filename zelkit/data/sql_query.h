#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelkit/data/data_set.h"
#include "zelkit/data/sql_params.h"
#include "zelkit/data/zel_conn.h"

namespace zel {

class TZel_Transaction;

enum class TLockMode { lmNone, lmOptimistic, lmPessimistic };

// A field-type rule of a query's data type map: columns of provider `provider` (empty: any)
// and type `from` are read as type `to`.
struct TDataTypeRule {
  std::string provider;
  driver::FieldType from;
  driver::FieldType to;
};

// An SQL statement with `:NAME` parameters, run on a TZel_Connection, whose result rows form a
// data set.
//
// Open runs the statement (with the filter added to its WHERE clause) and reads every row.
// ExecSQL runs a statement without a result. On a query that is not read-only, Post and Delete
// write to the updating table (UpdatingTable, else the table of the first column) by the key
// fields (KeyFields, else the table's primary key): an append becomes an INSERT whose RETURNING
// reads the row back, so keys assigned by the database are in the fields after Post; an edit
// becomes an UPDATE of the assigned fields. Writes are committed at once unless the query's
// (update) transaction is active, in which case they join it. Database failures raise
// driver::DriverError with the engine's code and message, through the connection's OnError
// handler (TZel_Connection::RunHandlingErrors); a failed Post leaves the data set in its edit or
// insert state. RefreshRecord reads the current row's columns of that table again by its key
// fields. The query is one of its connection's Statements while it has that connection.
class TSqlQuery : public TDataSet {
 public:
  explicit TSqlQuery(TZel_Connection* connection = nullptr);
  ~TSqlQuery() override;

  // The statement. Setting it closes the query, unprepares it and rebuilds the parameters
  // (values of names that stay are kept).
  const std::string& SQLText() const { return sql_; }
  void SetSQL(const std::string& text);
  // Appends a line to the statement.
  void AddSQL(const std::string& line);
  void ClearSQL() { SetSQL(""); }

  TParams& Params() { return params_; }
  TParam& ParamByName(const std::string& name) { return params_.ParamByName(name); }

  TZel_Connection* Connection() const { return connection_; }
  void SetConnection(TZel_Connection* connection);
  TZel_Transaction* Transaction() const { return transaction_; }
  void SetTransaction(TZel_Transaction* transaction) { transaction_ = transaction; }
  TZel_Transaction* UpdateTransaction() const { return updateTransaction_; }
  void SetUpdateTransaction(TZel_Transaction* transaction) { updateTransaction_ = transaction; }

  // Runs a statement that returns no rows. Raises zel::Exception without a connection.
  void ExecSQL();
  // Rows changed by the last ExecSQL or write.
  int64_t RowsAffected() const { return rowsAffected_; }

  // Prepares the statement on the connection (done on demand by Open and ExecSQL).
  virtual void Prepare();
  // True makes the query run the statement its session keeps prepared for that SQL text
  // (driver::IConnection::PrepareCached), prepared the first time any query asks for it, instead
  // of preparing one of its own: for a statement run over and over, such as a read made on every
  // post, which then costs one prepare per session rather than one per query. The session keeps
  // it while the connection's session waits in a pool, so it is prepared again only on a new
  // session. A kept statement that fails for another reason than a lost connection is dropped
  // and prepared anew by its next use. Ignored while a filter is set. Off by default.
  bool KeepPrepared() const { return keepPrepared_; }
  void SetKeepPrepared(bool value);
  void Unprepare();
  // True while the statement is prepared on the connection's current session.
  bool Prepared() const;

  // Writing settings.
  const std::string& KeyFields() const { return keyFields_; }
  void SetKeyFields(const std::string& value) { keyFields_ = value; }
  const std::string& UpdatingTable() const { return updatingTable_; }
  void SetUpdatingTable(const std::string& value) { updatingTable_ = value; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  bool DMLRefresh() const { return dmlRefresh_; }
  void SetDMLRefresh(bool value) { dmlRefresh_ = value; }
  TLockMode LockMode() const { return lockMode_; }
  void SetLockMode(TLockMode value) { lockMode_ = value; }
  // Reject an UPDATE or DELETE that matched no row or several rows.
  bool StrictUpdate() const { return strictUpdate_; }
  void SetStrictUpdate(bool value) { strictUpdate_ = value; }
  // Count rows with an extra statement (rows are always counted exactly here; kept as a setting).
  bool QueryRecCount() const { return queryRecCount_; }
  void SetQueryRecCount(bool value) { queryRecCount_ = value; }
  std::vector<std::string>& SQLRecCount() { return sqlRecCount_; }

  // A condition added to the WHERE clause when the query opens.
  const std::string& FilterSQL() const { return filterSQL_; }
  void SetFilterSQL(const std::string& value) { filterSQL_ = value; }
  // Adds a condition to the statement's WHERE clause (creating it), or deletes the clause.
  void AddWhere(const std::string& condition);
  void DeleteWhere();

  TProviderOptions& SpecificOptions() { return options_; }
  std::vector<TDataTypeRule>& DataTypeMap() { return dataTypeMap_; }

  // Called when the query opens, before the statement runs.
  std::function<void(TSqlQuery&)> BeforeOpen;

 protected:
  void DoOpen(std::vector<driver::ColumnInfo>& columns, std::vector<Row>& rows) override;
  void DoClose() override;
  void DoAfterFieldsCreated() override;
  void DoPostInsert(Row& row, const std::vector<bool>& assigned) override;
  void DoPostUpdate(const Row& oldRow, Row& row, const std::vector<bool>& assigned) override;
  void DoDelete(const Row& row) override;
  // Reads the columns of the updating table again by the row's key fields (as Post and Delete
  // find the row); columns of other tables and computed columns keep their values. Raises
  // zel::Exception "Refresh failed. Found 0 records" when the row no longer exists.
  void DoRefreshRecord(Row& row) override;

  driver::IConnection& Session();

 private:
  friend class TZel_Connection;
  // Called by a connection being destroyed: the query is left without a connection.
  void ConnectionGone(TZel_Connection* connection);
  // Moves the query from the old connection's statements to the new one's.
  void Attach(TZel_Connection* connection);
  // Runs an operation of the query under its connection's error handler.
  void Guarded(const std::function<void()>& work);
  void OpenRows(std::vector<driver::ColumnInfo>& columns, std::vector<Row>& rows);
  void ExecStatement();
  void PostInsert(Row& row, const std::vector<bool>& assigned);
  void PostUpdate(const Row& oldRow, Row& row, const std::vector<bool>& assigned);
  void DeleteRow(const Row& row);
  void RefreshRow(Row& row);
  // The engine transaction reads run in (nullptr: on their own).
  driver::ITransaction* ReadTransaction() const;
  driver::ITransaction* WriteTransaction() const;
  void CheckWritable() const;
  // Prepares a statement from `sql`, runs it with the named parameter values and returns it.
  std::unique_ptr<driver::IStatement> Run(const std::string& sql,
                                          const std::vector<driver::Value>& values,
                                          driver::ITransaction* tx);
  // As Run, with the statement the session keeps for `sql` (driver::IConnection::PrepareCached),
  // for the reads made around every post of a live query; the caller closes its cursor. A failure
  // other than a lost connection drops the kept statement, so that its next use prepares it anew.
  driver::IStatement& RunKept(const std::string& sql, const std::vector<driver::Value>& values,
                              driver::ITransaction* tx);
  // After a kept statement for `sql` failed with `error`: closes its cursor and, unless the
  // connection is lost, drops it from the session.
  void DropKeptAfter(driver::IStatement& st, const driver::DriverError& error,
                     const std::string& sql);
  // Prepare, then the statement to run: the query's own or the one its session keeps.
  driver::IStatement& PreparedStatement();
  // Runs `run` with the prepared statement. A kept statement has its cursor closed however `run`
  // ends (no result may stay open on a statement other queries share), and is dropped from the
  // session when it failed while the connection still works.
  template <typename F>
  void WithStatement(F&& run);
  std::string Table() const;
  std::vector<size_t> KeyFieldIndexes();
  std::vector<std::string> PrimaryKeyColumns(const std::string& table);
  std::string QuoteName(const std::string& name) const;
  std::string ColumnName(size_t index);
  bool BelongsToTable(size_t index);
  void AssignGeneratedKeys(Row& row, const std::vector<bool>& assigned,
                           const std::vector<size_t>& keys);
  void CheckAffected(int64_t affected, const std::string& what) const;

  std::string sql_;
  driver::ParsedSql parsed_;
  TParams params_;
  TZel_Connection* connection_ = nullptr;
  TZel_Transaction* transaction_ = nullptr;
  TZel_Transaction* updateTransaction_ = nullptr;
  std::unique_ptr<driver::IStatement> statement_;  // prepared for `parsed_` (without filter)
  uint64_t statementSerial_ = 0;  // the connection's serial when statement_ was prepared
  bool keepPrepared_ = false;
  bool keptPrepared_ = false;  // the session's kept statement was made ready under that serial
  int64_t rowsAffected_ = 0;
  std::string keyFields_;
  std::string updatingTable_;
  bool readOnly_ = false;
  bool dmlRefresh_ = false;
  TLockMode lockMode_ = TLockMode::lmOptimistic;
  bool strictUpdate_ = true;
  bool queryRecCount_ = false;
  std::vector<std::string> sqlRecCount_;
  std::string filterSQL_;
  TProviderOptions options_;
  std::vector<TDataTypeRule> dataTypeMap_;
  std::string openedProvider_;
};

}  // namespace zel
