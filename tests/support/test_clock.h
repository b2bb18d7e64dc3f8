#pragma once

// The clock tests give the code under test in place of the host's (zel::IClock): a local
// date-time and a time-zone state the test sets.

#include <mutex>

#include "zelkit/core/clock.h"
#include "zelkit/core/date_time.h"

namespace vxtest {

// A clock the test sets. Each call of Now() returns the set time and then moves it on by the step
// (0 by default: a fixed clock), so a test can give every post a known duration. Thread-safe.
class TTestClock final : public zel::IClock {
 public:
  explicit TTestClock(zel::TDateTime now = {}, zel::TZoneState zone = {})
      : now_(now), zone_(zone) {}
  zel::TDateTime Now() const override {
    std::lock_guard lock(mutex_);
    const zel::TDateTime now = now_;
    now_ = now_ + step_;
    return now;
  }
  zel::TZoneState ZoneState() const override {
    std::lock_guard lock(mutex_);
    return zone_;
  }

  void Set(zel::TDateTime now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  void SetZone(zel::TZoneState zone) {
    std::lock_guard lock(mutex_);
    zone_ = zone;
  }
  void SetStep(zel::TDateTime step) {
    std::lock_guard lock(mutex_);
    step_ = step;
  }

 private:
  mutable std::mutex mutex_;
  mutable zel::TDateTime now_;  // guarded by mutex_
  zel::TZoneState zone_;        // guarded by mutex_
  zel::TDateTime step_;         // guarded by mutex_
};

// Zone states at `offset` minutes from UTC.
inline zel::TZoneState Standard(int offset) { return {zel::TZoneState::TKind::Standard, offset}; }
inline zel::TZoneState Daylight(int offset) { return {zel::TZoneState::TKind::Daylight, offset}; }

}  // namespace vxtest
