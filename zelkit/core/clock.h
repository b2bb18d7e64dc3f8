#pragma once

#include <ctime>
#include <memory>

#include "zelkit/core/date_time.h"

// Where the service takes "now" from: the host's local date-time and the state of the host's time
// zone. The messaging engine and the checklist read the clock they are given; production code gives
// SystemClock(), tests a clock of their own with a fixed date.
namespace zel {

// The state of a time zone at one moment.
struct TZoneState {
  enum class TKind { Unknown, Standard, Daylight };
  TKind Kind = TKind::Unknown;
  // Minutes from UTC to local time (negative west of Greenwich): the zone's standard offset in
  // standard time, its daylight offset in daylight time; 0 when Unknown.
  int UtcOffsetMinutes = 0;
};

class IClock {
 public:
  virtual ~IClock() = default;
  // The host's current local date-time (the service's clock, not the database server's).
  virtual TDateTime Now() const = 0;
  // The host time zone's current state.
  virtual TZoneState ZoneState() const = 0;
};

// The host's clock under the process time zone (TZ). Thread-safe.
class TSystemClock final : public IClock {
 public:
  TDateTime Now() const override;
  TZoneState ZoneState() const override;
  // The process time zone's state at `instant` (localtime_r): Daylight when it reports daylight
  // time, Standard when it reports standard time, Unknown when it cannot tell.
  static TZoneState ZoneStateAt(std::time_t instant);
};

// One shared TSystemClock, alive for the whole program.
std::shared_ptr<IClock> SystemClock();

}  // namespace zel
