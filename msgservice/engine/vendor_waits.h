#pragma once

#include <mutex>

#include "msgservice/common/wait_totals.h"
#include "zelkit/core/date_time.h"

// How long the vendor took to answer: the completed order posts and report requests, added up.
namespace vx {

// Owned by the messaging engine and shared by its exchangers (an exchanger made alone has one of
// its own); zero when made, never reset. Read by the cycle's performance lines. Thread-safe.
class TVendorWaits {
 public:
  // A completed order post or report request that waited `elapsed`.
  void AddPost(zel::TDateTime elapsed);
  void AddReport(zel::TDateTime elapsed);
  TWaitTotals Posts() const;
  TWaitTotals Reports() const;

 private:
  mutable std::mutex FMutex;
  TWaitTotals FPosts;    // GUARDED_BY(FMutex)
  TWaitTotals FReports;  // GUARDED_BY(FMutex)
};

}  // namespace vx
