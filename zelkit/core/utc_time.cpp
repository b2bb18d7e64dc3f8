#include "zelkit/core/utc_time.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

namespace zel {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 1970-01-01 as a day count from 1899-12-30.
constexpr int64_t kUnixEpochDays = 25569;

}  // namespace

TDateTime LocalToUtc(TDateTime local) {
  const TDateTime::Parts p = local.Decode();
  std::tm wall{};
  wall.tm_year = p.year - 1900;
  wall.tm_mon = p.month - 1;
  wall.tm_mday = p.day;
  wall.tm_hour = p.hour;
  wall.tm_min = p.minute;
  wall.tm_sec = p.second;
  // The wall-clock fields read as if they were UTC; the instant sought is this minus the offset.
  const std::time_t asUtc = timegm(&wall);

  // The offsets the zone has around that time: a zone changes its offset at most once within a
  // day on either side, so every offset the wall-clock time can have is among these.
  std::vector<long> offsets;
  for (const std::time_t probe : {asUtc - kSecondsPerDay, asUtc, asUtc + kSecondsPerDay}) {
    std::tm state{};
    localtime_r(&probe, &state);
    bool known = false;
    for (const long offset : offsets) known = known || offset == state.tm_gmtoff;
    if (!known) offsets.push_back(state.tm_gmtoff);
  }

  // An offset fits when the instant it gives shows that same offset, i.e. reads back as the same
  // wall-clock time. Two fit in the repeated hour; the daylight one wins.
  std::optional<std::time_t> chosen;
  bool chosenDaylight = false;
  for (const long offset : offsets) {
    const std::time_t instant = asUtc - offset;
    std::tm state{};
    localtime_r(&instant, &state);
    if (state.tm_gmtoff != offset) continue;
    const bool daylight = state.tm_isdst > 0;
    if (!chosen || (daylight && !chosenDaylight)) {
      chosen = instant;
      chosenDaylight = daylight;
    }
  }
  // None fits in the skipped hour: the offset of the day before is the one before the change.
  if (!chosen) chosen = asUtc - offsets.front();

  const int64_t seconds = static_cast<int64_t>(*chosen) + kUnixEpochDays * kSecondsPerDay;
  return TDateTime::FromTotalMilliseconds(seconds * 1000 + p.millisecond);
}

TDateTime UtcToLocal(TDateTime utc) {
  const int64_t unixMilliseconds = utc.TotalMilliseconds() - kUnixEpochDays * kSecondsPerDay * 1000;
  return TDateTime::FromSystemTime(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(unixMilliseconds)));
}

std::string DateToISO8601Utc(TDateTime utc) {
  return FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss.zzz\"Z\"", utc);
}

}  // namespace zel
