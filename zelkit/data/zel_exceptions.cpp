/*
 * Gives the toolkit's base exception its constructor, which writes the message to the error log.
 */
#include "zelkit/data/zel_exceptions.h"

#include "zelkit/logging/zel_log_file.h"

namespace zel {

EZelException::EZelException(const std::string& message) : Exception(message) {
  ZelLogFile().WriteError(message);
}

}  // namespace zel
