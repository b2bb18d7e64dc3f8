#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "msgservice/config/transport_settings.h"
#include "zelkit/core/date_time.h"
#include "zelkit/core/exception.h"

// Errors and statistics of the vendor transport (its settings: transport_settings.h). The
// transport's operations themselves are members of TDataExchangerBLI (data_exchanger_bli.h) and
// live in vendor_transport.cpp.
namespace vx {

// The vendor's web server answered a post or a report request with an HTTP status other than
// 2xx: the request reached the vendor and the connection is sound, but this one request failed.
// The run that made it can count the failure against that record alone and go on. Operations
// that pass it on keep the kind (RaiseVendorChained).
class EVendorHttpStatus : public zel::Exception {
 public:
  EVendorHttpStatus(long status, const std::string& message)
      : zel::Exception(message), FStatus(status) {}
  long Status() const { return FStatus; }

 private:
  long FStatus;
};

// A report request that got no answer from the vendor: the time-out elapsed, the connection was
// refused or dropped, TLS failed, or a stop abandoned it. Nothing was written for the record; a
// later request may well be answered.
class EVendorNoAnswer : public zel::Exception {
 public:
  using zel::Exception::Exception;
};

// zel::RaiseChained that keeps an EVendorHttpStatus or an EVendorNoAnswer of its kind (with the
// longer message); every other failure becomes a zel::Exception.
[[noreturn]] void RaiseVendorChained(std::string_view prefix, const std::exception& caught);

}  // namespace vx
