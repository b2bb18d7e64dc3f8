/*
 * Each wait is added to the post or report totals under one mutex, and readers get a copy of those
 * totals taken under the same lock.
 */
#include "msgservice/engine/vendor_waits.h"

namespace vx {

namespace {

// Count and TotalWait move together, one step per completed request.
void Add(TWaitTotals& totals, zel::TDateTime elapsed) {
  totals.TotalWait = totals.TotalWait + elapsed;
  ++totals.Count;
}

}  // namespace

void TVendorWaits::AddPost(zel::TDateTime elapsed) {
  std::lock_guard lock(FMutex);
  Add(FPosts, elapsed);
}

void TVendorWaits::AddReport(zel::TDateTime elapsed) {
  std::lock_guard lock(FMutex);
  Add(FReports, elapsed);
}

TWaitTotals TVendorWaits::Posts() const {
  std::lock_guard lock(FMutex);
  return FPosts;
}

TWaitTotals TVendorWaits::Reports() const {
  std::lock_guard lock(FMutex);
  return FReports;
}

}  // namespace vx
