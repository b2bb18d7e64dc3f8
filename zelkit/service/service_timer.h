#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "zelkit/service/event_loop.h"

namespace zel {

// A timer of the service's event loop that behaves like a platform timer: while enabled it calls
// OnTimer every Interval milliseconds, counted from the moment it was enabled (or its interval
// changed) and then from each firing. It re-arms itself before calling OnTimer, so a handler that
// wants one firing disables the timer first. A disabled timer, or one with interval 0, never
// fires. An exception from OnTimer leaves through the event loop (its unhandled-exception
// handler).
//
// Every operation, construction and destruction included, runs on the loop thread (or before the
// loop starts). Destroying the timer cancels it; no handler runs afterwards.
class TServiceTimer {
 public:
  explicit TServiceTimer(TEventLoop& loop);
  ~TServiceTimer();
  TServiceTimer(const TServiceTimer&) = delete;
  TServiceTimer& operator=(const TServiceTimer&) = delete;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  // Milliseconds between firings.
  int Interval() const { return interval_; }
  void SetInterval(int milliseconds);

  std::function<void()> OnTimer;

 private:
  void Arm();

  boost::asio::steady_timer timer_;
  bool enabled_ = false;
  int interval_ = 1000;
  // Bumped at every arming and at destruction: a completion of an earlier arming is ignored
  // (a cancel cannot recall a completion that is already queued).
  std::shared_ptr<uint64_t> generation_ = std::make_shared<uint64_t>(0);
};

}  // namespace zel
