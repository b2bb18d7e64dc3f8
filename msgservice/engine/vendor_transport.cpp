/*
 * Rethrows a caught failure with `prefix` before its message, keeping an EVendorHttpStatus with
 * its status and an EVendorNoAnswer; other failures go to zel::RaiseChained.
 */
#include "msgservice/engine/vendor_transport.h"

namespace vx {

void RaiseVendorChained(std::string_view prefix, const std::exception& caught) {
  if (const auto* status = dynamic_cast<const EVendorHttpStatus*>(&caught)) {
    throw EVendorHttpStatus(status->Status(), std::string(prefix) + status->what());
  }
  if (dynamic_cast<const EVendorNoAnswer*>(&caught) != nullptr) {
    throw EVendorNoAnswer(std::string(prefix) + caught.what());
  }
  zel::RaiseChained(prefix, caught);
}

}  // namespace vx
