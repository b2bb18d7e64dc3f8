#pragma once

#include <string>
#include <vector>

#include "zelkit/core/date_time.h"
#include "zelkit/data/driver/driver.h"

namespace zel {

// One `:NAME` parameter of a statement. A parameter that was never given a value makes the
// statement fail (naming it) rather than run with a NULL nobody chose; Clear() sets NULL on
// purpose.
class TParam {
 public:
  explicit TParam(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  bool Bound() const { return bound_; }
  const driver::Value& Value() const { return value_; }

  void SetValue(driver::Value value) {
    value_ = std::move(value);
    bound_ = true;
  }
  void SetAsString(const std::string& v) { SetValue(driver::Value::FromText(v)); }
  void SetAsInteger(int64_t v) { SetValue(driver::Value::FromInt64(v)); }
  void SetAsFloat(double v) { SetValue(driver::Value::FromDouble(v)); }
  void SetAsDateTime(TDateTime v) { SetValue(driver::Value::FromDateTime(v)); }
  void SetAsDate(TDateTime v) { SetValue(driver::Value::FromDate(v)); }
  void SetAsBoolean(bool v) { SetValue(driver::Value::FromBool(v)); }
  void SetAsBytes(const std::string& v) { SetValue(driver::Value::FromBytes(v)); }
  // Binds NULL.
  void Clear() { SetValue(driver::Value()); }
  std::string AsString() const { return value_.AsString(name_); }

 private:
  std::string name_;
  driver::Value value_;
  bool bound_ = false;
};

// The parameters of a statement, one per distinct name (letter case ignored), in order of first
// appearance.
class TParams {
 public:
  // Rebuilds the list for new statement names; values of names that stay are kept.
  void Rebuild(const std::vector<std::string>& names);
  size_t Count() const { return items_.size(); }
  TParam& Items(size_t index) { return items_.at(index); }
  // nullptr when there is no parameter of that name.
  TParam* FindParam(const std::string& name);
  // Raises zel::Exception "Parameter 'NAME' not found" when there is none.
  TParam& ParamByName(const std::string& name);
  // The values for a list of names (one per placeholder). Raises zel::Exception naming the first
  // parameter that was never given a value.
  std::vector<driver::Value> ValuesFor(const std::vector<std::string>& names);

 private:
  std::vector<TParam> items_;
};

}  // namespace zel
