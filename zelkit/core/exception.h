#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zel {

// The base of every exception the system raises itself: a message and nothing else.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// A silent exception: it ends the operation in progress like any failure, but it reports a
// failure that has already been dealt with (a database error that an error handler suppressed
// after recovering from it). Handlers of unhandled exceptions let it pass without a report. The
// message is the suppressed error's.
class EAbort : public Exception {
 public:
  using Exception::Exception;
};

// Raises a zel::Exception whose message is `prefix` followed by the message of `caught`: the
// pattern by which an operation passes on a failure it caught, so that the final message records
// the path ("DispatchUnsentMessages: " + "PostMessage:" + ...). The prefix is used verbatim.
// Called while `caught` is being handled, the new exception also carries it
// (std::nested_exception), so that a caller further up can still ask what kind of failure it was.
[[noreturn]] inline void RaiseChained(std::string_view prefix, const std::exception& caught) {
  std::throw_with_nested(Exception(std::string(prefix) + caught.what()));
}

// The same for a failure caught earlier and kept (`kept` must hold an exception): an operation
// that goes on after a failure and passes on the first one at its end raises it this way, so that
// its kind travels with it as when it is passed on at once. A kept object that is not a
// std::exception is raised as it is.
[[noreturn]] inline void RaiseChained(std::string_view prefix, const std::exception_ptr& kept) {
  try {
    std::rethrow_exception(kept);
  } catch (const std::exception& caught) {
    RaiseChained(prefix, caught);
  }
}

// Raises a zel::Exception with `message` that carries `cause` (std::nested_exception), the
// failure that led to it, so that a caller can still ask what kind of failure it was. Without a
// cause, the exception carries nothing.
[[noreturn]] inline void RaiseCausedBy(const std::string& message,
                                       const std::exception_ptr& cause) {
  if (!cause) throw Exception(message);
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    std::throw_with_nested(Exception(message));
  }
}

}  // namespace zel
