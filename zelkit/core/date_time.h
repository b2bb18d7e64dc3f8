#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace zel {

// A date-time as the whole system counts it: days since 1899-12-30 00:00, with the time of day as
// the fraction of a day. Arithmetic is plain arithmetic on the day count (a minute is 1/1440), so
// values may also stand for durations or times of day (0 to below 1). Conversions to and from
// calendar fields round to the millisecond.
//
// Negative values (before 1899-12-30) keep the day count's convention: the integral part is the
// day and the absolute value of the fraction is the time of day.
class TDateTime {
 public:
  constexpr TDateTime() = default;
  constexpr explicit TDateTime(double days) : value_(days) {}

  // The raw day count.
  constexpr double Value() const { return value_; }

  // Builds a date-time from calendar fields. Raises std::invalid_argument for a field out of range
  // (month 1..12, day within the month, hour 0..23, minute and second 0..59, ms 0..999).
  static TDateTime FromParts(int year, int month, int day, int hour = 0, int minute = 0,
                             int second = 0, int millisecond = 0);
  // A time of day only (the day part is 0).
  static TDateTime FromTime(int hour, int minute, int second = 0, int millisecond = 0);
  // True when the fields form a valid date-time (same ranges as FromParts).
  static bool IsValid(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int millisecond = 0);

  // Local wall-clock time of a system clock instant, under the process time zone (TZ).
  static TDateTime FromSystemTime(std::chrono::system_clock::time_point tp);
  // A broken-down time as given (no zone conversion); milliseconds added separately.
  static TDateTime FromTm(const std::tm& tm, int millisecond = 0);
  // The current local time under the process time zone.
  static TDateTime Now();

  struct Parts {
    int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, millisecond = 0;
    int dayOfWeek = 7;  // 1 = Sunday .. 7 = Saturday
  };
  // Calendar fields of this value, rounded to the millisecond.
  Parts Decode() const;

  // The same value as a local wall-clock instant (interpreting this value under TZ).
  std::chrono::system_clock::time_point ToSystemTime() const;
  // Whole milliseconds since 1899-12-30 00:00 (rounded).
  int64_t TotalMilliseconds() const;
  static TDateTime FromTotalMilliseconds(int64_t ms);

  // The date part (midnight) and the time-of-day part (fraction, 0 to below 1).
  TDateTime DatePart() const;
  TDateTime TimePart() const;

  friend constexpr TDateTime operator+(TDateTime a, TDateTime b) {
    return TDateTime(a.value_ + b.value_);
  }
  friend constexpr TDateTime operator-(TDateTime a, TDateTime b) {
    return TDateTime(a.value_ - b.value_);
  }
  friend constexpr auto operator<=>(TDateTime a, TDateTime b) = default;
  friend constexpr bool operator==(TDateTime a, TDateTime b) = default;

 private:
  double value_ = 0.0;
};

// Formats a date-time with the letters used throughout the system:
//   yyyy year (yy two digits), mm/m month, dd/d day, hh/h hour of 24, nn/n minutes,
//   ss/s seconds, zzz milliseconds with three digits, zz with at least two, z with no padding.
//   "mm" or "m" directly after an hour part (ignoring non-letters in between) is minutes.
//   "/" and ":" are the date and time separators ("/" and ":" here, whatever the locale).
//   Text in double or single quotes is copied without its quotes; any other character is copied.
std::string FormatDateTime(std::string_view format, TDateTime value);

// Parses "mm/dd/yyyy", "mm/dd/yyyy hh:nn", "mm/dd/yyyy hh:nn:ss" or with ".zzz" after the
// seconds (the fixed short date and long time formats). Raises std::invalid_argument naming the
// text when it is not such a date-time.
TDateTime ParseDateTime(std::string_view text);

// Minutes as a day count (m / 1440).
constexpr TDateTime Minutes(double m) { return TDateTime(m / 1440.0); }
// A difference of date-times (a day count) in seconds.
constexpr double InSeconds(TDateTime span) { return span.Value() * 86400.0; }

// Whole hours between two date-times, in either order: the absolute difference in milliseconds
// divided by 3 600 000, rounded toward zero.
int64_t HoursBetween(TDateTime a, TDateTime b);

}  // namespace zel
