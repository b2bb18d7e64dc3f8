#pragma once

#include <cstdint>

#include "zelkit/core/date_time.h"

namespace vx {

// Totals of one kind of vendor wait (order posts or report requests): the sum of the completed
// waits as a date-time difference (days) and their number.
struct TWaitTotals {
  zel::TDateTime TotalWait;
  int64_t Count = 0;
};

}  // namespace vx
