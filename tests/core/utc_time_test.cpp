#include "zelkit/core/utc_time.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_time_zone.h"

namespace zel {
namespace {

TEST(LocalToUtcTest, SubtractsTheOffsetInForceAtThatWallClockTime) {
  struct Case {
    const char* name;
    const char* zone;
    TDateTime local;
    const char* expected;
  };
  const Case cases[] = {
      {"standard time", "America/Chicago", TDateTime::FromParts(2026, 3, 5, 11, 5, 9, 120),
       "2026-03-05T17:05:09.120Z"},
      {"daylight time", "America/Chicago", TDateTime::FromParts(2026, 7, 1, 23, 30, 0, 7),
       "2026-07-02T04:30:00.007Z"},
      {"east of Greenwich, across the date", "Asia/Kolkata",
       TDateTime::FromParts(2026, 1, 1, 2, 0, 0, 999), "2025-12-31T20:30:00.999Z"},
      {"UTC", "UTC", TDateTime::FromParts(2026, 12, 31, 23, 59, 59, 999),
       "2026-12-31T23:59:59.999Z"},
      // 01:30 occurs twice on the night daylight saving ends: the daylight offset is taken.
      {"repeated hour", "America/Chicago", TDateTime::FromParts(2026, 11, 1, 1, 30),
       "2026-11-01T06:30:00.000Z"},
      {"just after the repeated hour", "America/Chicago", TDateTime::FromParts(2026, 11, 1, 2, 0),
       "2026-11-01T08:00:00.000Z"},
      // 02:30 does not occur on the night daylight saving starts: the standard offset of the
      // evening before is taken, which reads as 03:30 of daylight time.
      {"skipped hour", "America/Chicago", TDateTime::FromParts(2026, 3, 8, 2, 30),
       "2026-03-08T08:30:00.000Z"},
      {"just after the skipped hour", "America/Chicago", TDateTime::FromParts(2026, 3, 8, 3, 0),
       "2026-03-08T08:00:00.000Z"},
      {"southern hemisphere summer", "Australia/Sydney", TDateTime::FromParts(2026, 1, 15, 9, 0),
       "2026-01-14T22:00:00.000Z"},
  };
  for (const Case& c : cases) {
    vxtest::TScopedTimeZone zone(c.zone);
    EXPECT_EQ(DateToISO8601Utc(LocalToUtc(c.local)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zel
