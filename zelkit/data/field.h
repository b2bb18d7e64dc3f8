#pragma once

#include <cstdint>
#include <string>

#include "zelkit/core/date_time.h"
#include "zelkit/data/driver/driver.h"

namespace zel {

class TDataSet;

// One column of a data set, read and written at the data set's current row.
//
// Reading follows the data set convention the callers rely on: a NULL reads as "" (AsString), 0
// (AsInteger, AsLargeInt, AsFloat, AsDateTime) or false (AsBoolean); IsNull tells NULL apart. A
// value that cannot be converted (text that is no number, read with AsInteger) raises
// driver::ConversionError naming the field. Writing needs the data set in edit or insert state
// (raises zel::Exception otherwise) and marks the field as assigned.
class TField {
 public:
  TField(TDataSet& owner, size_t index, driver::ColumnInfo info);
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  const std::string& FieldName() const { return info_.name; }
  const driver::ColumnInfo& Info() const { return info_; }
  driver::FieldType DataType() const { return dataType_; }
  // Changes the field type the values are read as (the data type map of a query does this).
  void SetDataType(driver::FieldType type) { dataType_ = type; }
  size_t Index() const { return index_; }
  // Required fields start as the column's NOT NULL; callers may clear it for keys the database
  // assigns.
  bool Required() const { return required_; }
  void SetRequired(bool value) { required_ = value; }
  bool IsDateTimeType() const;

  const driver::Value& Value() const;
  bool IsNull() const { return Value().IsNull(); }
  std::string AsString() const;
  int32_t AsInteger() const;
  int64_t AsLargeInt() const;
  double AsFloat() const;
  TDateTime AsDateTime() const;
  bool AsBoolean() const;

  void SetValue(driver::Value value);
  void SetAsString(const std::string& value);
  void SetAsInteger(int64_t value);
  void SetAsFloat(double value);
  void SetAsDateTime(TDateTime value);
  void SetAsBoolean(bool value);
  // Binary content for BLOB fields.
  void SetAsBytes(const std::string& bytes);
  // Sets the field to NULL.
  void Clear();
  // Copies the value of another field (of any data set).
  void Assign(const TField& source) { SetValue(source.Value()); }

 private:
  TDataSet& owner_;
  size_t index_;
  driver::ColumnInfo info_;
  driver::FieldType dataType_;
  bool required_;
};

}  // namespace zel
