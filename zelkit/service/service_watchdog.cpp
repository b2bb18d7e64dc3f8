/*
 * Reads systemd's watchdog interval once at construction. Feed throttles "WATCHDOG=1" under a
 * mutex to one per quarter interval, and sends it outside the lock.
 */
#include "zelkit/service/service_watchdog.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace zel {

TServiceWatchdog::TServiceWatchdog() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) interval_ = std::chrono::microseconds(usec);
}

void TServiceWatchdog::Feed() {
  if (!Enabled()) return;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (lastFed_ != std::chrono::steady_clock::time_point{} && now - lastFed_ < interval_ / 4) {
      return;
    }
    lastFed_ = now;
  }
  sd_notify(0, "WATCHDOG=1");
}

}  // namespace zel
