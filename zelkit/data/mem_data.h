#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zelkit/data/data_set.h"

namespace zel {

// An in-memory table: named, typed columns and ordered rows with a cursor. Define the columns
// with AddFieldDef, then Open (the table starts empty) and Append/Post rows; Close empties it.
class TMemData : public TDataSet {
 public:
  // Adds a column. Raises zel::Exception while the table is open.
  void AddFieldDef(const std::string& name, driver::FieldType type, bool required = false);
  const std::vector<driver::ColumnInfo>& FieldDefs() const { return defs_; }

  // When set, OnCalcFields runs for each posted row.
  bool AutoCalcFields() const { return autoCalcFields_; }
  void SetAutoCalcFields(bool value) { autoCalcFields_ = value; }
  std::function<void(TMemData&)> OnCalcFields;

 protected:
  void DoOpen(std::vector<driver::ColumnInfo>& columns, std::vector<Row>& rows) override;
  void DoBeforePost() override;

 private:
  std::vector<driver::ColumnInfo> defs_;
  bool autoCalcFields_ = true;
};

}  // namespace zel
