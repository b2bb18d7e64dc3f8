#pragma once

#include "zelkit/core/exception.h"
#include "zelkit/data/driver/driver.h"

namespace zel {

// Hands the database error being handled to an error handler `handler(sender, error, Fail)` of a
// connection or transaction. Must be called from the catch block that caught `error`: without a
// handler, or when the handler leaves Fail true, the caught exception is raised again unchanged;
// when it clears Fail, the silent EAbort with the error's message is raised instead.
template <class Sender, class Handler>
[[noreturn]] void PassToErrorHandler(const Handler& handler, Sender& sender,
                                     const driver::DriverError& error) {
  if (!handler) throw;
  bool fail = true;
  handler(sender, error, fail);
  if (fail) throw;
  throw EAbort(error.what());
}

}  // namespace zel
