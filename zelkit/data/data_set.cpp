/*
 * Keeps the rows of a query or table in memory behind a cursor and mediates every change to them.
 * Open asks the subclass's DoOpen for columns and rows, builds one TField per column, sorts by
 * IndexFieldNames and moves to the first row. Edits go into a copied row buffer with a per-field
 * assigned flag. Post runs the BeforePost event and DoBeforePost, then lets the subclass persist
 * the row before rows_ changes, so a failed write leaves the rows and the pending edit as they
 * were. Every move of the cursor, and Locate, posts a pending edit first.
 */
#include "zelkit/data/data_set.h"

#include <algorithm>

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"

namespace zel {

using driver::Value;

namespace {

// Orders two values of one column: NULL first, numbers by value, dates by day count, the rest
// as text.
int CompareValues(const Value& a, const Value& b) {
  // A NULL sorts before any value and two NULLs are equal, e.g. NULL against 5 gives -1.
  if (a.IsNull() || b.IsNull()) return a.IsNull() == b.IsNull() ? 0 : (a.IsNull() ? -1 : 1);
  using K = Value::Kind;
  // Date-times and booleans count as numbers here, so any two of these kinds compare as doubles,
  // e.g. Int64 3 against Double 2.5 gives 1.
  const auto numeric = [](K k) {
    return k == K::Int64 || k == K::Double || k == K::Decimal || k == K::DateTime ||
           k == K::Boolean;
  };
  if (numeric(a.GetKind()) && numeric(b.GetKind())) {
    const double x = a.AsFloat();
    const double y = b.AsFloat();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Any pair involving a non-numeric kind compares by text; the result may be any negative or
  // positive number, and callers use only its sign.
  return a.AsString().compare(b.AsString());
}

bool ValuesMatch(const Value& a, const Value& b, bool caseInsensitive) {
  // NULL matches only NULL, never an empty or zero value.
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  // With caseInsensitive set, values of every kind are compared through their text form.
  if (caseInsensitive) return SameText(a.AsString(), b.AsString());
  using K = Value::Kind;
  // When either side is text or bytes the text forms must be exactly equal, with no numeric
  // comparison.
  if (a.GetKind() == K::Text || b.GetKind() == K::Text || a.GetKind() == K::Bytes ||
      b.GetKind() == K::Bytes) {
    return a.AsString() == b.AsString();
  }
  // Both sides are numeric kinds here, so Int64 2 matches Double 2.0.
  return CompareValues(a, b) == 0;
}

}  // namespace

TDataSet::TDataSet() = default;
TDataSet::~TDataSet() = default;

// A second Open on an active data set does not reload anything.
void TDataSet::Open() {
  if (Active()) return;
  std::vector<driver::ColumnInfo> columns;
  std::vector<Row> rows;
  // DoOpen fills locals, so if it raises, the data set stays inactive and its old fields are
  // untouched.
  DoOpen(columns, rows);
  fields_.clear();
  for (size_t i = 0; i < columns.size(); ++i) {
    fields_.push_back(std::make_unique<TField>(*this, i, columns[i]));
  }
  rows_ = std::move(rows);
  // Browse state is set before the hook and sorting, so the First call below finds no pending edit
  // to post.
  state_ = TDataSetState::dsBrowse;
  DoAfterFieldsCreated();
  SortRows();
  First();
}

// The fields are kept after Close and rebuilt only by the next Open.
void TDataSet::Close() {
  if (!Active()) return;
  // DoClose runs while the data set still counts as active.
  DoClose();
  state_ = TDataSetState::dsInactive;
  rows_.clear();
  buffer_.clear();
  assigned_.clear();
  cursor_ = 0;
  eof_ = bof_ = true;
}

void TDataSet::CheckActive() const {
  if (!Active()) throw Exception("Cannot perform this operation on a closed dataset");
}

void TDataSet::First() {
  // If the pending edit fails to post, the exception leaves the cursor where it was.
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Post();
  cursor_ = 0;
  bof_ = true;
  eof_ = rows_.empty();
}

void TDataSet::Last() {
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Post();
  // Without rows the cursor stays at 0 and both Eof and Bof become true.
  cursor_ = rows_.empty() ? 0 : rows_.size() - 1;
  eof_ = rows_.empty();
  bof_ = rows_.empty();
}

void TDataSet::Next() {
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Post();
  bof_ = false;
  // At the last row the cursor does not move: with 3 rows and the cursor at 2, Eof becomes true
  // and the cursor stays at 2.
  if (rows_.empty() || cursor_ + 1 >= rows_.size()) {
    eof_ = true;
    return;
  }
  ++cursor_;
}

void TDataSet::Prior() {
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Post();
  // Prior clears Eof unless there are no rows; at row 0 it only sets Bof.
  eof_ = rows_.empty();
  if (cursor_ == 0) {
    bof_ = true;
    return;
  }
  --cursor_;
}

int TDataSet::RecNo() const { return rows_.empty() ? 0 : static_cast<int>(cursor_) + 1; }

TField& TDataSet::Fields(size_t index) {
  if (index >= fields_.size()) {
    throw Exception("Field index " + std::to_string(index) + " out of range");
  }
  return *fields_[index];
}

TField* TDataSet::FindField(const std::string& name) {
  for (auto& f : fields_) {
    if (SameText(f->FieldName(), name)) return f.get();
  }
  return nullptr;
}

TField& TDataSet::FieldByName(const std::string& name) {
  TField* f = FindField(name);
  if (f == nullptr) throw Exception("Field '" + name + "' not found");
  return *f;
}

const Value& TDataSet::CurrentValue(size_t index) const {
  static const Value kNull;
  // During edit or insert the buffer is read, so values typed before Post are already visible
  // through the fields.
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) {
    return index < buffer_.size() ? buffer_[index] : kNull;
  }
  // An index beyond the row, or no current row, yields a static NULL whose reference stays valid.
  if (rows_.empty() || cursor_ >= rows_.size() || index >= rows_[cursor_].size()) return kNull;
  return rows_[cursor_][index];
}

void TDataSet::SetCurrentValue(size_t index, Value value) {
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) {
    throw Exception("Dataset not in edit or insert mode");
  }
  // An index beyond the buffer raises std::out_of_range; the assigned flag tells the subclass
  // hooks which fields were set.
  buffer_.at(index) = std::move(value);
  assigned_.at(index) = true;
}

bool TDataSet::Assigned(size_t index) const { return index < assigned_.size() && assigned_[index]; }

void TDataSet::Edit() {
  CheckActive();
  // A second Edit keeps the values already typed.
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) return;
  if (rows_.empty()) throw Exception("Cannot edit: the dataset has no current record");
  // The buffer starts as a copy of the current row, but no field counts as assigned.
  buffer_ = rows_[cursor_];
  assigned_.assign(fields_.size(), false);
  state_ = TDataSetState::dsEdit;
}

void TDataSet::Append() {
  CheckActive();
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Post();
  buffer_.assign(fields_.size(), Value());
  assigned_.assign(fields_.size(), false);
  // Append places the new row after every existing one.
  insertAt_ = rows_.size();
  state_ = TDataSetState::dsInsert;
}

void TDataSet::Insert() {
  CheckActive();
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Post();
  buffer_.assign(fields_.size(), Value());
  assigned_.assign(fields_.size(), false);
  // Insert places the new row before the current row; the index is read after any pending post has
  // moved the cursor.
  insertAt_ = rows_.empty() ? 0 : cursor_;
  state_ = TDataSetState::dsInsert;
}

void TDataSet::Post() {
  // Outside edit and insert, Post does nothing but raise on a closed data set.
  if (state_ != TDataSetState::dsEdit && state_ != TDataSetState::dsInsert) {
    CheckActive();
    return;
  }
  // The user's handler first: the data set's own rules then apply to the values it set.
  if (BeforePost) BeforePost(*this);
  DoBeforePost();
  // The hooks work on a copy, so a failed write keeps the buffer and the insert or edit state.
  Row row = buffer_;
  if (state_ == TDataSetState::dsInsert) {
    // The subclass persists the row before it enters rows_ and may change it, e.g. with keys
    // assigned by the store.
    DoPostInsert(row, assigned_);
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(insertAt_), std::move(row));
    // After an insert the cursor sits on the new row.
    cursor_ = insertAt_;
  } else {
    // rows_[cursor_] still holds the values from before the edit while the subclass writes.
    DoPostUpdate(rows_[cursor_], row, assigned_);
    rows_[cursor_] = std::move(row);
  }
  buffer_.clear();
  assigned_.clear();
  state_ = TDataSetState::dsBrowse;
  // AfterPost sees browse state and cleared Eof and Bof.
  eof_ = bof_ = false;
  if (AfterPost) AfterPost(*this);
}

// In browse or inactive state Cancel does nothing.
void TDataSet::Cancel() {
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) {
    buffer_.clear();
    assigned_.clear();
    state_ = TDataSetState::dsBrowse;
  }
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting in insert state only drops the unsaved new row; nothing is written.
  if (state_ == TDataSetState::dsInsert) {
    Cancel();
    return;
  }
  // A pending edit is dropped before the current row is deleted.
  Cancel();
  if (rows_.empty()) throw Exception("Cannot delete: the dataset has no current record");
  // The subclass deletes first, so if it raises the row stays in rows_.
  DoDelete(rows_[cursor_]);
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(cursor_));
  // Deleting the last row moves the cursor back: with 3 rows and the cursor at 2, the cursor
  // becomes 1.
  if (cursor_ >= rows_.size() && cursor_ > 0) --cursor_;
  eof_ = rows_.empty();
}

void TDataSet::RefreshRecord() {
  CheckActive();
  Cancel();
  if (rows_.empty()) {
    throw Exception("Cannot refresh: the dataset has no current record");
  }
  // The subclass fills a copy, so a raise leaves the current row unchanged.
  Row row = rows_[cursor_];
  DoRefreshRecord(row);
  rows_[cursor_] = std::move(row);
}

bool TDataSet::Locate(const std::vector<std::string>& fieldNames, const std::vector<Value>& values,
                      bool caseInsensitive) {
  CheckActive();
  if (fieldNames.size() != values.size()) {
    throw Exception("Locate: " + std::to_string(fieldNames.size()) + " fields but " +
                    std::to_string(values.size()) + " values");
  }
  std::vector<size_t> idx;
  // Names are resolved before posting, so an unknown field raises without writing a pending edit.
  for (const auto& name : fieldNames) idx.push_back(FieldByName(name).Index());
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Post();
  // Rows are scanned in their current sort order and the first match wins; with no field names
  // every row matches, so the cursor goes to row 0.
  for (size_t r = 0; r < rows_.size(); ++r) {
    bool match = true;
    for (size_t k = 0; k < idx.size() && match; ++k) {
      match = ValuesMatch(rows_[r][idx[k]], values[k], caseInsensitive);
    }
    if (match) {
      cursor_ = r;
      eof_ = bof_ = false;
      return true;
    }
  }
  return false;
}

void TDataSet::SetIndexFieldNames(const std::string& names) {
  indexFieldNames_ = names;
  // On a closed data set the names are only stored and take effect at the next Open.
  if (Active()) {
    SortRows();
    First();
  }
}

void TDataSet::SortRows() {
  // Blank names keep the rows in the order DoOpen gave them.
  if (Trim(indexFieldNames_).empty() || rows_.empty()) return;
  std::vector<std::pair<size_t, bool>> keys;  // field index, descending
  size_t start = 0;
  // The loop runs once past the last ';' so the final item is read: for "A;B DESC" (8 characters)
  // it yields "A", then "B DESC", and stops when start reaches 9.
  while (start <= indexFieldNames_.size()) {
    size_t end = indexFieldNames_.find(';', start);
    if (end == std::string::npos) end = indexFieldNames_.size();
    std::string item = Trim(indexFieldNames_.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    bool desc = false;
    // Only the word DESC after the first blank sorts descending; any other word, such as ASC,
    // sorts ascending.
    const size_t blank = item.find(' ');
    if (blank != std::string::npos) {
      const std::string dir = Trim(item.substr(blank + 1));
      desc = SameText(dir, "DESC");
      item = item.substr(0, blank);
    }
    // An unknown field name raises through FieldByName.
    keys.emplace_back(FieldByName(item).Index(), desc);
  }
  // A stable sort keeps rows with equal keys in their previous order.
  std::stable_sort(rows_.begin(), rows_.end(), [&keys](const Row& a, const Row& b) {
    for (const auto& [i, desc] : keys) {
      const int c = CompareValues(a[i], b[i]);
      // The first key that differs decides, and DESC reverses its result.
      if (c != 0) return desc ? c > 0 : c < 0;
    }
    return false;
  });
}

}  // namespace zel
