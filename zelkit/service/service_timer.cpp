/*
 * Runs a loop timer that re-arms itself. A change of state or interval, and each firing, bumps a
 * shared generation counter. A queued completion checks that counter before it re-arms and calls
 * OnTimer.
 */
#include "zelkit/service/service_timer.h"

#include <chrono>

namespace zel {

TServiceTimer::TServiceTimer(TEventLoop& loop) : timer_(loop.Context()) {}

TServiceTimer::~TServiceTimer() {
  ++*generation_;
  timer_.cancel();
}

void TServiceTimer::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  Arm();
}

void TServiceTimer::SetInterval(int milliseconds) {
  if (milliseconds == interval_) return;
  interval_ = milliseconds;
  Arm();
}

void TServiceTimer::Arm() {
  const uint64_t armed = ++*generation_;
  timer_.cancel();
  if (!enabled_ || interval_ <= 0) return;
  timer_.expires_after(std::chrono::milliseconds(interval_));
  std::weak_ptr<uint64_t> generation = generation_;
  timer_.async_wait([this, generation, armed](const boost::system::error_code& ec) {
    auto current = generation.lock();
    // The lock fails once the destroyed timer has released generation_. A mismatch means a later
    // Arm has replaced this wait.
    if (ec || !current || *current != armed) return;
    Arm();
    if (OnTimer) OnTimer();
  });
}

}  // namespace zel
