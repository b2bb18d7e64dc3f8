/*
 * Keeps column definitions in memory and hands them to the data set on open with no rows, so a
 * reopened table starts empty; posting may first run the calculation hook.
 */
#include "zelkit/data/mem_data.h"

#include "zelkit/core/exception.h"

namespace zel {

void TMemData::AddFieldDef(const std::string& name, driver::FieldType type, bool required) {
  if (Active()) throw Exception("Cannot add field " + name + " to an open table");
  driver::ColumnInfo info;
  info.name = name;
  info.field = name;
  info.type = type;
  info.nullable = !required;
  defs_.push_back(std::move(info));
}

void TMemData::DoOpen(std::vector<driver::ColumnInfo>& columns, std::vector<Row>& rows) {
  columns = defs_;
  rows.clear();
}

void TMemData::DoBeforePost() {
  if (autoCalcFields_ && OnCalcFields) OnCalcFields(*this);
}

}  // namespace zel
