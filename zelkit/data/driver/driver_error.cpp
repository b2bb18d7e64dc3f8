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

}  // namespace zel::driver
