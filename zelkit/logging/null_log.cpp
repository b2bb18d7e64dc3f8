/*
 * Stores a fixed logger type under the mutex and ignores the text passed to setLoggerType.
 */
#include "zelkit/logging/null_log.h"

namespace zel {

std::string TNullLog::getLoggerType() {
  std::lock_guard lock(mutex_);
  return loggerType_;
}

void TNullLog::setLoggerType(const std::string&) {
  std::lock_guard lock(mutex_);
  loggerType_ = "NullLog";
}

}  // namespace zel
