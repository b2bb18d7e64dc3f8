#pragma once

#include <string>

#include "zelkit/core/exception.h"

// The toolkit's own exception classes.
namespace zel {

// Base of the toolkit's exceptions. Constructing one writes its message at error level through
// ZelLogFile().WriteError, so a raised toolkit error is in the log even when a caller swallows it.
// Safe to construct on any thread (the logger is thread-safe).
class EZelException : public Exception {
 public:
  explicit EZelException(const std::string& message);
};

// The master database could not be reached while building the tenant connection list.
class EConnectError : public EZelException {
 public:
  using EZelException::EZelException;
};

// An integer that cannot stand for what is asked of it (a flag other than 0 or 1, an event number
// that cannot be determined).
class EInvalidIntegerError : public EZelException {
 public:
  using EZelException::EZelException;
};

// A record the caller relies on does not exist.
class EItemNotFoundError : public EZelException {
 public:
  using EZelException::EZelException;
};

// The site configuration file cannot be found. Derives from the base exception directly, not from
// EZelException: constructing it writes nothing to the log.
class EFileNotFoundException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace zel
