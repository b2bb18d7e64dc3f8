/*
 * Binds one column to its data set: every read and write goes through the owner's current-row
 * value at this field's index. Typed getters turn NULL into a zero value, and typed setters build
 * a driver value. Date text is parsed before it is stored.
 */
#include "zelkit/data/field.h"

#include "zelkit/data/data_set.h"

namespace zel {

using driver::FieldType;
using driver::Value;

// The data type starts as the column's type but is kept apart from it, so SetDataType can change
// how values are read. Required starts as the inverse of the column's nullable flag.
TField::TField(TDataSet& owner, size_t index, driver::ColumnInfo info)
    : owner_(owner),
      index_(index),
      info_(std::move(info)),
      dataType_(info_.type),
      required_(!info_.nullable) {}

bool TField::IsDateTimeType() const {
  return dataType_ == FieldType::Date || dataType_ == FieldType::Time ||
         dataType_ == FieldType::DateTime;
}

// Nothing is cached here: each call asks the owner for its current row, so reads follow the
// cursor.
const Value& TField::Value() const { return owner_.CurrentValue(index_); }

std::string TField::AsString() const { return Value().AsString(FieldName()); }

int32_t TField::AsInteger() const {
  const auto& v = Value();
  return v.IsNull() ? 0 : v.AsInteger(FieldName());
}

int64_t TField::AsLargeInt() const {
  const auto& v = Value();
  return v.IsNull() ? 0 : v.AsInt64(FieldName());
}

double TField::AsFloat() const {
  const auto& v = Value();
  return v.IsNull() ? 0.0 : v.AsFloat(FieldName());
}

TDateTime TField::AsDateTime() const {
  const auto& v = Value();
  return v.IsNull() ? TDateTime() : v.AsDateTime(FieldName());
}

bool TField::AsBoolean() const {
  const auto& v = Value();
  return v.IsNull() ? false : v.AsBoolean(FieldName());
}

void TField::SetValue(driver::Value value) { owner_.SetCurrentValue(index_, std::move(value)); }

void TField::SetAsString(const std::string& value) {
  // Text written into a date field is read in the fixed date format right away, so a bad date
  // fails here, naming the field, rather than at the database.
  if (IsDateTimeType() && !value.empty()) {
    // Parsed text goes through SetAsDateTime, so the stored kind follows the field type. Empty
    // text skips parsing and is stored as text by the line below.
    SetAsDateTime(Value::FromText(value).AsDateTime(FieldName()));
    return;
  }
  SetValue(Value::FromText(value));
}

void TField::SetAsInteger(int64_t value) { SetValue(Value::FromInt64(value)); }

void TField::SetAsFloat(double value) { SetValue(Value::FromDouble(value)); }

void TField::SetAsDateTime(TDateTime value) {
  // Date and Time fields get values of their own kind. Every other type, including one that is not
  // a date at all, gets a date-time value.
  switch (dataType_) {
    case FieldType::Date:
      SetValue(Value::FromDate(value));
      break;
    case FieldType::Time:
      SetValue(Value::FromTime(value));
      break;
    default:
      SetValue(Value::FromDateTime(value));
      break;
  }
}

void TField::SetAsBoolean(bool value) { SetValue(Value::FromBool(value)); }

void TField::SetAsBytes(const std::string& bytes) { SetValue(Value::FromBytes(bytes)); }

void TField::Clear() { SetValue(driver::Value()); }

}  // namespace zel
