/*
 * Checks TDateTime against fixed dates, millisecond decoding, dates before its zero day, hour
 * differences, field validation and the text format and parse functions. A value is a day count in
 * a double: 1899-12-30 00:00 is zero, and the time of day is the fraction. Each case builds a
 * value with FromParts, then compares either Value() or the decoded fields. The cases before the
 * zero day also go through total milliseconds, the time part and a format and parse round trip.
 */
#include "zelkit/core/date_time.h"

#include <gtest/gtest.h>

#include <vector>

namespace zel {
namespace {

TEST(TDateTimeTest, DayCountMatchesTheEpochAndKnownDates) {
  EXPECT_DOUBLE_EQ(TDateTime::FromParts(1899, 12, 30).Value(), 0.0);
  // 1900-01-01 is two days after the zero day, so it reads 2.0. Noon adds half a day, which gives
  // the 45361.5 of the 2024-03-10 case.
  EXPECT_DOUBLE_EQ(TDateTime::FromParts(1900, 1, 1).Value(), 2.0);
  EXPECT_DOUBLE_EQ(TDateTime::FromParts(2000, 1, 1).Value(), 36526.0);
  EXPECT_DOUBLE_EQ(TDateTime::FromParts(2024, 3, 10, 12).Value(), 45361.5);
}

TEST(TDateTimeTest, DecodeRoundTripsToTheMillisecond) {
  const TDateTime t = TDateTime::FromParts(2025, 11, 2, 1, 59, 59, 999);
  const auto p = t.Decode();
  EXPECT_EQ(p.year, 2025);
  EXPECT_EQ(p.month, 11);
  EXPECT_EQ(p.day, 2);
  EXPECT_EQ(p.hour, 1);
  EXPECT_EQ(p.minute, 59);
  EXPECT_EQ(p.second, 59);
  EXPECT_EQ(p.millisecond, 999);
  EXPECT_EQ(p.dayOfWeek, 1);  // a Sunday
  // Day numbers start at 1 for Sunday, so the zero day decodes as 7.
  EXPECT_EQ(TDateTime::FromParts(1899, 12, 30).Decode().dayOfWeek, 7);
}

TEST(TDateTimeTest, DatesBeforeTheEpochKeepTheirDayAndTime) {
  // Before 1899-12-30 the integral part is the day and the fraction's absolute value the time.
  struct Case {
    int year, month, day, hour, minute, second, ms;
    double value;
  };
  // A value of -1.5 is 1899-12-29 at 12:00. The day is -1, and the .5 counts forward from that
  // day's midnight rather than back from the zero day, so plain arithmetic on the double does not
  // give these fields.
  const Case cases[] = {
      {1899, 12, 29, 12, 0, 0, 0, -1.5},
      {1899, 12, 29, 0, 0, 0, 0, -1.0},
      {1899, 12, 29, 23, 59, 59, 999, -1.0 - 86399999.0 / 86400000},
      {1570, 11, 30, 2, 2, 2, 314, 0},
      {1, 1, 1, 6, 0, 0, 0, -693593.25},
  };
  for (const Case& c : cases) {
    const TDateTime t =
        TDateTime::FromParts(c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms);
    // A value of 0 in the table skips the Value() check. The 1570 case is only decoded and
    // round-tripped.
    if (c.value != 0) {
      EXPECT_DOUBLE_EQ(t.Value(), c.value) << c.year << "-" << c.month;
    }
    const auto p = t.Decode();
    EXPECT_EQ(std::vector<int>({p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond}),
              std::vector<int>({c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms}))
        << t.Value();
    // Going to total milliseconds and back must give the identical double, negative values
    // included.
    EXPECT_EQ(TDateTime::FromTotalMilliseconds(t.TotalMilliseconds()).Value(), t.Value());
    EXPECT_EQ(t.TimePart().Decode().hour, c.hour);
  }
  // Text read and written back through the fixed formats.
  EXPECT_EQ(FormatDateTime("mm/dd/yyyy hh:nn", ParseDateTime("12/29/1899 12:00")),
            "12/29/1899 12:00");
  EXPECT_EQ(TDateTime::FromParts(1899, 12, 29, 12).Decode().dayOfWeek, 6);  // a Friday
  // The values differ by 1.5, yet 1899-12-29 12:00 is only 12 hours before the zero day's
  // midnight. So 12 is expected, not the 36 a raw difference of the values would give.
  EXPECT_EQ(HoursBetween(TDateTime::FromParts(1899, 12, 29, 12), TDateTime()), 12);
}

TEST(TDateTimeTest, HoursBetweenCountsWholeHoursInEitherOrder) {
  const TDateTime base = TDateTime::FromParts(2026, 3, 7, 12);
  struct Case {
    TDateTime other;
    int64_t hours;
  };
  // Hours are whole and truncated: 59 minutes gives 0, and 48 hours less one millisecond gives 47.
  // The default value is the zero day, 46088.5 days before base, and 46088.5 × 24 = 1106124.
  const Case cases[] = {
      {base, 0},
      {base + Minutes(59), 0},
      {base + Minutes(60), 1},
      {base - Minutes(47 * 60 + 59), 47},
      {base - Minutes(48 * 60), 48},
      {base + Minutes(48 * 60) - TDateTime(1.0 / 86400000), 47},  // one millisecond short
      {TDateTime(), 1106124},  // a NULL date-time reads as the epoch: very long ago
  };
  // Both argument orders give the same count, so the result is the distance regardless of sign.
  for (const Case& c : cases) {
    EXPECT_EQ(HoursBetween(base, c.other), c.hours) << c.other.Value();
    EXPECT_EQ(HoursBetween(c.other, base), c.hours) << c.other.Value();
  }
}

TEST(TDateTimeTest, InvalidFieldsAreRejected) {
  // 2023 is not a leap year, so February 29 throws, while 2024's is accepted. Hour 24 is out of
  // range.
  EXPECT_THROW(TDateTime::FromParts(2023, 2, 29), std::invalid_argument);
  EXPECT_THROW(TDateTime::FromParts(2024, 13, 1), std::invalid_argument);
  EXPECT_THROW(TDateTime::FromParts(2024, 1, 1, 24), std::invalid_argument);
  EXPECT_NO_THROW(TDateTime::FromParts(2024, 2, 29));
}

TEST(FormatDateTimeTest, FormatLetters) {
  const TDateTime t = TDateTime::FromParts(2024, 3, 5, 7, 8, 9, 45);
  // "mm" right after an hour field means minutes, elsewhere month, as in 07:08 in the first case.
  // "zzz" pads milliseconds to three digits and "zz" to two, single letters are unpadded, and
  // quoted text is copied without its quotes.
  struct Case {
    const char* format;
    const char* expected;
  } cases[] = {
      {"mm/dd/yyyy-hh:mm:ss", "03/05/2024-07:08:09"},
      {"yyyy-mm-dd hh:nn:ss.zzz", "2024-03-05 07:08:09.045"},
      {"mmddyyyyhhnnss", "03052024070809"},
      {"dd-mm-yyyy-hh-ss-zz", "05-03-2024-07-09-45"},
      {"hhnnss", "070809"},
      {"yyyy-mm-dd hh:mm:ss", "2024-03-05 07:08:09"},
      {"d/m/yy h:n:s z", "5/3/24 7:8:9 45"},
      {"\"at\" hh", "at 07"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.format, t), c.expected) << c.format;
  // With 5 milliseconds, "zz" still pads to two digits.
  EXPECT_EQ(FormatDateTime("zz", TDateTime::FromTime(0, 0, 0, 5)), "05");
}

TEST(ParseDateTimeTest, ReadsTheFixedFormatAndNamesBadText) {
  EXPECT_EQ(ParseDateTime("03/05/2024 07:08:09"), TDateTime::FromParts(2024, 3, 5, 7, 8, 9));
  EXPECT_EQ(ParseDateTime("12/31/1999"), TDateTime::FromParts(1999, 12, 31));
  // Only month/day/year with an optional time is read, and fields may be unpadded.
  EXPECT_EQ(ParseDateTime("1/2/2003 4:05"), TDateTime::FromParts(2003, 1, 2, 4, 5));
  for (const char* bad : {"", "2024-03-05", "13/01/2024", "02/30/2024", "03/05/2024 25:00",
                          "03/05/2024 07:08:09 x"}) {
    try {
      ParseDateTime(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      // The exception text must contain the rejected input.
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos);
    }
  }
}

TEST(TDateTimeTest, SystemTimeRoundTripsUnderTheProcessZone) {
  const TDateTime t = TDateTime::FromParts(2024, 7, 1, 12, 30, 15, 250);
  // Both conversions use the process's time zone, so a local time with milliseconds comes back
  // equal.
  EXPECT_EQ(TDateTime::FromSystemTime(t.ToSystemTime()), t);
}

}  // namespace
}  // namespace zel
