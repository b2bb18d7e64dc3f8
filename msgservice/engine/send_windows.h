#pragma once

#include <ctime>
#include <memory>

#include "zelkit/core/date_time.h"

// The clock the messaging engine reads: the host's local date-time and the state of the host's
// time zone. The send-window operations themselves are members of TDataExchangerBLI
// (data_exchanger_bli.h) and live in send_windows.cpp.
namespace vx {

// The state of a time zone at one moment.
struct TZoneState {
  enum class TKind { Unknown, Standard, Daylight };
  TKind Kind = TKind::Unknown;
  // Minutes from UTC to local time (negative west of Greenwich): the zone's standard offset in
  // standard time, its daylight offset in daylight time; 0 when Unknown.
  int UtcOffsetMinutes = 0;
};

// Where the engine takes "now" from. The production clock is SystemClock(); tests give their own.
class IEngineClock {
 public:
  virtual ~IEngineClock() = default;
  // The host's current local date-time (the service's clock, not the database server's).
  virtual zel::TDateTime Now() const = 0;
  // The host time zone's current state.
  virtual TZoneState ZoneState() const = 0;
};

// The host's clock under the process time zone (TZ). Thread-safe.
class TSystemClock final : public IEngineClock {
 public:
  zel::TDateTime Now() const override;
  TZoneState ZoneState() const override;
  // The process time zone's state at `instant` (localtime_r): Daylight when it reports daylight
  // time, Standard when it reports standard time, Unknown when it cannot tell.
  static TZoneState ZoneStateAt(std::time_t instant);
};

// One shared TSystemClock.
std::shared_ptr<IEngineClock> SystemClock();

}  // namespace vx
