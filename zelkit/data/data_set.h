#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zelkit/data/driver/driver.h"
#include "zelkit/data/field.h"

namespace zel {

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

// Rows held in memory with a cursor: the common ground of SQL queries and in-memory tables.
//
// Open fills the rows (all of them: RecordCount is exact), the cursor starts on the first row.
// Edit, Append/Insert, Post, Cancel and Delete change the rows; subclasses persist the change in
// their hooks before the rows change, so a failed write leaves the data set as it was (still in
// edit or insert state, the typed values kept). IndexFieldNames ("A;B DESC") sorts the rows.
// Not thread-safe.
class TDataSet {
 public:
  using Row = std::vector<driver::Value>;

  TDataSet();
  virtual ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  void Open();
  void Close();
  bool Active() const { return state_ != TDataSetState::dsInactive; }
  TDataSetState State() const { return state_; }

  void First();
  void Next();
  void Prior();
  void Last();
  // True after Next moved past the last row, or when there are no rows.
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  int RecordCount() const { return static_cast<int>(rows_.size()); }
  bool IsEmpty() const { return rows_.empty(); }
  // 1-based number of the current row; 0 without rows.
  int RecNo() const;

  size_t FieldCount() const { return fields_.size(); }
  TField& Fields(size_t index);
  // Raises zel::Exception naming the field when the data set has no field of that name (letter
  // case ignored).
  TField& FieldByName(const std::string& name);
  // nullptr when there is no such field.
  TField* FindField(const std::string& name);

  // Puts the current row in edit state. Raises zel::Exception without a current row.
  void Edit();
  // Adds an empty row (all NULL) at the end / before the current row, in insert state.
  void Append();
  void Insert();
  // Writes the edited or inserted row (through the subclass) and returns to browse state.
  void Post();
  // Drops the pending changes.
  void Cancel();
  // Deletes the current row (through the subclass).
  void Delete();
  // Reads the current row again from where the subclass keeps it, so that it holds what is
  // stored now, written by anyone since the data set was opened. Pending changes are dropped
  // first (edit or insert state returns to browse). Raises zel::Exception without a current row,
  // and what the subclass raises (a query whose row no longer exists raises); the row is then
  // unchanged.
  void RefreshRecord();

  // Moves to the first row whose fields equal the values (text compared without regard to letter
  // case when caseInsensitive); false, cursor unchanged, when none matches.
  bool Locate(const std::vector<std::string>& fieldNames, const std::vector<driver::Value>& values,
              bool caseInsensitive = false);

  const std::string& IndexFieldNames() const { return indexFieldNames_; }
  // Sorts the rows by the ";"-separated field names (each optionally followed by " DESC").
  void SetIndexFieldNames(const std::string& names);

  void DisableControls() { ++disabledControls_; }
  void EnableControls() {
    if (disabledControls_ > 0) --disabledControls_;
  }
  bool ControlsDisabled() const { return disabledControls_ > 0; }

  // Event hooks, called with the data set. BeforePost runs first in Post, before the data set's
  // own rules (DoBeforePost) and the write.
  std::function<void(TDataSet&)> BeforePost;
  std::function<void(TDataSet&)> AfterPost;

  // The value of field `index` at the current row (or the edit buffer); used by TField.
  const driver::Value& CurrentValue(size_t index) const;
  // Changes field `index` in the edit buffer; raises unless editing or inserting.
  void SetCurrentValue(size_t index, driver::Value value);
  // Whether field `index` was assigned since Edit/Append.
  bool Assigned(size_t index) const;

 protected:
  // Supplies the columns and the rows when the data set opens.
  virtual void DoOpen(std::vector<driver::ColumnInfo>& columns, std::vector<Row>& rows) = 0;
  virtual void DoClose() {}
  // The data set's own rules, run in Post after the BeforePost event and before the write, so
  // they see the values the event set.
  virtual void DoBeforePost() {}
  // Persist an inserted row; may refresh `row` from the store (keys assigned there).
  virtual void DoPostInsert(Row& row, const std::vector<bool>& assigned) {
    (void)row;
    (void)assigned;
  }
  // Persist an edited row; `oldRow` holds the values before the edit.
  virtual void DoPostUpdate(const Row& oldRow, Row& row, const std::vector<bool>& assigned) {
    (void)oldRow;
    (void)row;
    (void)assigned;
  }
  virtual void DoDelete(const Row& row) { (void)row; }
  // Replace `row` with its stored values; by default the row is kept as it is.
  virtual void DoRefreshRecord(Row& row) { (void)row; }
  // Called after the fields were built at open, before the rows are sorted.
  virtual void DoAfterFieldsCreated() {}

  std::vector<std::unique_ptr<TField>>& FieldList() { return fields_; }

 private:
  void SortRows();
  void CheckActive() const;

  TDataSetState state_ = TDataSetState::dsInactive;
  std::vector<std::unique_ptr<TField>> fields_;
  std::vector<Row> rows_;
  size_t cursor_ = 0;
  bool eof_ = true;
  bool bof_ = true;
  Row buffer_;
  size_t insertAt_ = 0;
  std::vector<bool> assigned_;
  std::string indexFieldNames_;
  int disabledControls_ = 0;
};

}  // namespace zel
