#pragma once

#include <chrono>
#include <mutex>

// The service manager's watchdog (WatchdogSec= of the unit).
namespace zel {

// Tells systemd that the service makes progress (sd_notify "WATCHDOG=1"), so that a service that
// stops making progress (a tick that hangs past every bound, an event loop that no longer runs)
// is not told about and is restarted by systemd once WatchdogSec has passed. Whether systemd asks
// for it, and how often, comes from the environment systemd gives the process (WATCHDOG_USEC and
// WATCHDOG_PID, read by sd_watchdog_enabled at construction). Thread-safe.
class TServiceWatchdog {
 public:
  TServiceWatchdog();

  // Whether systemd watches this process.
  bool Enabled() const { return interval_.count() > 0; }
  // The time after which systemd gives up on a service that said nothing (zero when off).
  std::chrono::microseconds Interval() const { return interval_; }
  // The service made progress: "WATCHDOG=1", at most once per quarter of the interval (more would
  // tell systemd nothing new). Nothing when off. Any thread; never raises.
  void Feed();

 private:
  std::chrono::microseconds interval_{0};
  std::mutex mutex_;
  std::chrono::steady_clock::time_point lastFed_{};  // GUARDED_BY(mutex_)
};

}  // namespace zel
