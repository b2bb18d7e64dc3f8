/*
 * Reads the host clock: Now goes through TDateTime::Now, ZoneState through localtime_r under the
 * process time zone, and SystemClock hands out one shared instance.
 */
#include "zelkit/core/clock.h"

namespace zel {

TDateTime TSystemClock::Now() const { return TDateTime::Now(); }

TZoneState TSystemClock::ZoneState() const { return ZoneStateAt(std::time(nullptr)); }

TZoneState TSystemClock::ZoneStateAt(std::time_t instant) {
  std::tm local{};
  TZoneState state;
  // A negative tm_isdst means the zone cannot tell, so the default Unknown state with offset 0 is
  // returned.
  if (localtime_r(&instant, &local) == nullptr || local.tm_isdst < 0) return state;
  state.Kind = local.tm_isdst > 0 ? TZoneState::TKind::Daylight : TZoneState::TKind::Standard;
  state.UtcOffsetMinutes = static_cast<int>(local.tm_gmtoff / 60);
  return state;
}

std::shared_ptr<IClock> SystemClock() {
  static const std::shared_ptr<IClock> clock = std::make_shared<TSystemClock>();
  return clock;
}

}  // namespace zel
