#include <algorithm>
#include <exception>

#include "zelkit/core/text.h"
#include "zelkit/data/driver/driver.h"

namespace zel::driver {

DriverError::DriverError(std::string provider, const std::string& message, int64_t code,
                         int sqlCode, std::string sqlState, std::vector<int64_t> allCodes)
    : Exception(message),
      provider_(std::move(provider)),
      code_(code),
      sqlCode_(sqlCode),
      sqlState_(std::move(sqlState)),
      allCodes_(std::move(allCodes)) {
  if (allCodes_.empty()) allCodes_.push_back(code_);
}

DriverError::DriverError(Kind kind, std::string provider, const std::string& message, int64_t code)
    : DriverError(std::move(provider), message, code) {
  kind_ = kind;
}

bool DriverError::IsConnectionLost() const {
  if (kind_ != Kind::Engine) return true;  // a cut call leaves nothing of its session to use
  if (provider_ == kProviderMySQL) {
    // CR_SERVER_GONE_ERROR, CR_SERVER_LOST, CR_SERVER_LOST_EXTENDED, ER_CONNECTION_KILLED,
    // ER_NET_READ_INTERRUPTED / write interrupted, disconnected for inactivity.
    static constexpr int64_t kLost[] = {2006, 2013, 2055, 1927, 1159, 1161, 4031};
    return std::find(std::begin(kLost), std::end(kLost), code_) != std::end(kLost);
  }
  static constexpr int64_t kLost[] = {
      335544721,  // network error
      335544722,  // net connect error
      335544726,  // error reading data from the connection
      335544727,  // error writing data to the connection
      335544741,  // connection lost to database
      335544648,  // connection lost to pipe server
      335544856,  // connection shutdown
      335544528,  // database shutdown
      335544324,  // invalid database handle (no active connection)
      335544971,  // server shutdown
  };
  return std::any_of(allCodes_.begin(), allCodes_.end(), [](int64_t c) {
    return std::find(std::begin(kLost), std::end(kLost), c) != std::end(kLost);
  });
}

bool DriverError::IsLoginRefused() const {
  if (provider_ == kProviderMySQL) return code_ == 1045;
  return std::find(allCodes_.begin(), allCodes_.end(), 335544472) != allCodes_.end();
}

bool DriverError::IsValueRefused() const {
  if (kind_ != Kind::Engine) return false;  // a cut call refused nothing
  if (provider_ == kProviderMySQL) {
    static constexpr int64_t kRefused[] = {
        1048,  // column cannot be null
        1062,  // duplicate entry for a unique key
        1264,  // value out of range for the column
        1265,  // data truncated
        1292,  // incorrect date, time or number value
        1366,  // incorrect value for the column's type
        1406,  // data too long for the column
        1451,  // a foreign key refers to the row
        1452,  // no row for the foreign key
        1690,  // value out of range in an expression
        4025,  // CHECK constraint failed
    };
    return std::find(std::begin(kRefused), std::end(kRefused), code_) != std::end(kRefused);
  }
  static constexpr int64_t kRefused[] = {
      335544321,  // arithmetic exception, numeric overflow, or string truncation
      335544334,  // conversion error
      335544347,  // validation error for column
      335544349,  // duplicate value in a unique index
      335544466,  // FOREIGN KEY violation
      335544530,  // the primary key is referenced
      335544531,  // primary key column is NULL
      335544558,  // CHECK constraint violated
      335544665,  // PRIMARY or UNIQUE KEY violation
      335544810,  // date out of range
      335544879,  // validation error for a variable
      335544880,  // validation error for a value
      335544913,  // date-time out of range
      335544914,  // string truncation
      335544916,  // numeric value out of range
  };
  return std::any_of(allCodes_.begin(), allCodes_.end(), [](int64_t c) {
    return std::find(std::begin(kRefused), std::end(kRefused), c) != std::end(kRefused);
  });
}

bool DriverError::IsLockConflict() const {
  if (kind_ != Kind::Engine) return false;
  if (provider_ == kProviderMySQL) {
    // lock wait timeout, deadlock, a NOWAIT lock that could not be had
    static constexpr int64_t kConflict[] = {1205, 1213, 3572};
    return std::find(std::begin(kConflict), std::end(kConflict), code_) != std::end(kConflict);
  }
  static constexpr int64_t kConflict[] = {
      335544345,  // lock conflict on no wait transaction
      335544336,  // deadlock
      335544451,  // update conflicts with concurrent update
      335544878,  // concurrent transaction number is ...
  };
  return std::any_of(allCodes_.begin(), allCodes_.end(), [](int64_t c) {
    return std::find(std::begin(kConflict), std::end(kConflict), c) != std::end(kConflict);
  });
}

std::optional<DriverError> DriverErrorOf(const std::exception& e) {
  if (const auto* direct = dynamic_cast<const DriverError*>(&e)) return *direct;
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  if (nested == nullptr || !nested->nested_ptr()) return std::nullopt;
  try {
    std::rethrow_exception(nested->nested_ptr());
  } catch (const std::exception& inner) {
    return DriverErrorOf(inner);
  } catch (...) {
    // Something that is not an exception object of ours carries no kind.
  }
  return std::nullopt;
}

bool IsConnectionLost(const std::exception& e) {
  const std::optional<DriverError> error = DriverErrorOf(e);
  return error && error->IsConnectionLost();
}

}  // namespace zel::driver
