/*
 * Converts the day-count TDateTime to and from calendar fields, system time and text. Calendar
 * arithmetic goes through DaysFromCivil and CivilFromDays, shifted by kEpochOffsetDays from
 * 1970-01-01 to 1899-12-30. Times pass through whole milliseconds: SplitDay gives a count a day
 * and a non-negative time of day, and DayCount turns those back into the signed day count.
 * FormatDateTime builds on Decode, and ParseDateTime builds on IsValid and FromParts.
 */
#include "zelkit/core/date_time.h"

#include <cmath>
#include <stdexcept>

namespace zel {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar (H. Hinnant's algorithm).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, so the leap day falls at
  // the end of a March-based year.
  y -= m <= 2;
  // For negative years, subtracting 399 makes the division round toward minus infinity, so each
  // 400-year era starts on its own boundary.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // doy counts days from March 1: month 3 maps to 0 and month 1 to 10, so March 1 gives 0 and
  // January 1 gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 shifts the count from the March-based era origin to 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The year of the era is 0..399; the terms with 1460, 36524 and 146096 days remove the leap days
  // at the 4-, 100- and 400-year boundaries.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 0..9 are March to December and 10..11 are January and
  // February, whose year is then raised by one.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// 1899-12-30 counted from 1970-01-01.
constexpr int64_t kEpochOffsetDays = DaysFromCivil(1899, 12, 30);

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // IsValid checks the month before it calls this, so kDays is never indexed outside 0..11.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Whole days and the milliseconds of the day (0 to below a day) of a millisecond count since
// 1899-12-30 00:00: the division rounds toward minus infinity, so a time before the epoch falls
// on its own calendar day.
struct TDayAndTime {
  int64_t day;
  int64_t msOfDay;
};
// C++ division truncates toward zero: -1 ms gives day 0 and remainder -1, and the fix-up turns
// that into day -1 at 86 399 999 ms (23:59:59.999).
TDayAndTime SplitDay(int64_t totalMs) {
  int64_t day = totalMs / kMsPerDay;
  int64_t msOfDay = totalMs % kMsPerDay;
  if (msOfDay < 0) {
    msOfDay += kMsPerDay;
    --day;
  }
  return {day, msOfDay};
}

// The day count of a day and a time of day (a fraction): before the epoch, the integral part is
// the day and the fraction's absolute value the time (1899-12-29 12:00 is -1.5).
TDateTime DayCount(int64_t day, double timeOfDay) {
  // Day -2 at a quarter day gives -2.25, 1899-12-28 06:00, not -1.75.
  return TDateTime(day < 0 ? static_cast<double>(day) - timeOfDay
                           : static_cast<double>(day) + timeOfDay);
}

void AppendPadded(std::string& out, int value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

bool TDateTime::IsValid(int year, int month, int day, int hour, int minute, int second,
                        int millisecond) {
  // The day check runs only after the month passes, so February 29 is accepted only in leap years.
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month) && hour >= 0 && hour < 24 && minute >= 0 && minute < 60 &&
         second >= 0 && second < 60 && millisecond >= 0 && millisecond < 1000;
}

TDateTime TDateTime::FromParts(int year, int month, int day, int hour, int minute, int second,
                               int millisecond) {
  if (!IsValid(year, month, day, hour, minute, second, millisecond)) {
    throw std::invalid_argument("invalid date-time " + std::to_string(year) + "-" +
                                std::to_string(month) + "-" + std::to_string(day) + " " +
                                std::to_string(hour) + ":" + std::to_string(minute) + ":" +
                                std::to_string(second) + "." + std::to_string(millisecond));
  }
  // Subtracting the negative epoch offset turns days since 1970 into days since 1899-12-30;
  // 1900-01-01 gives 2.
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
      kEpochOffsetDays;
  return DayCount(days, FromTime(hour, minute, second, millisecond).Value());
}

TDateTime TDateTime::FromTime(int hour, int minute, int second, int millisecond) {
  // Whole milliseconds first, so 12:00 becomes 43 200 000 / 86 400 000 = 0.5 in one division.
  const int64_t ms =
      ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
  return TDateTime(static_cast<double>(ms) / kMsPerDay);
}

TDateTime TDateTime::FromTm(const std::tm& tm, int millisecond) {
  // tm_sec may hold a leap second, which is clamped to 59 because FromParts rejects anything
  // higher.
  return FromParts(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec > 59 ? 59 : tm.tm_sec, millisecond);
}

TDateTime TDateTime::FromSystemTime(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int msPart = static_cast<int>(ms % 1000);
  // Before 1970 the remainder is negative: -1 ms gives 0 s and -1, which becomes -1 s and 999 ms.
  if (msPart < 0) {
    msPart += 1000;
    --secs;
  }
  std::tm local{};
  localtime_r(&secs, &local);
  return FromTm(local, msPart);
}

TDateTime TDateTime::Now() { return FromSystemTime(std::chrono::system_clock::now()); }

int64_t TDateTime::TotalMilliseconds() const {
  // Negative values: the integral part is the day, |fraction| the time of day.
  const double day = std::trunc(value_);
  const double frac = std::fabs(value_ - day);
  // -1.5 yields -86 400 000 + 43 200 000 = -43 200 000 ms, which SplitDay maps back to day -1 at
  // 12:00.
  return static_cast<int64_t>(day) * kMsPerDay + std::llround(frac * kMsPerDay);
}

TDateTime TDateTime::FromTotalMilliseconds(int64_t ms) {
  const TDayAndTime split = SplitDay(ms);
  return DayCount(split.day, static_cast<double>(split.msOfDay) / kMsPerDay);
}

TDateTime::Parts TDateTime::Decode() const {
  // Rounding to the millisecond comes first, so a value a hair below midnight decodes as 00:00 of
  // the next day.
  const auto [days, msOfDay] = SplitDay(TotalMilliseconds());
  Parts p;
  CivilFromDays(days + kEpochOffsetDays, p.year, p.month, p.day);
  p.hour = static_cast<int>(msOfDay / 3'600'000);
  p.minute = static_cast<int>(msOfDay / 60'000 % 60);
  p.second = static_cast<int>(msOfDay / 1000 % 60);
  p.millisecond = static_cast<int>(msOfDay % 1000);
  // 1899-12-30 was a Saturday (7).
  int64_t dow = (days % 7 + 7 + 6) % 7;  // 0 = Sunday
  // days % 7 can be negative, so 7 is added before the final modulo; day 0 gives 6 and dayOfWeek
  // 7, Saturday, and day 1 gives Sunday (1).
  p.dayOfWeek = static_cast<int>(dow) + 1;
  return p;
}

std::chrono::system_clock::time_point TDateTime::ToSystemTime() const {
  const Parts p = Decode();
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  // With -1, mktime decides whether daylight time applies on that date.
  tm.tm_isdst = -1;
  const std::time_t secs = mktime(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(p.millisecond);
}

// trunc moves toward zero, so -1.5 keeps day -1, as the sign convention requires.
TDateTime TDateTime::DatePart() const { return TDateTime(std::trunc(value_)); }

TDateTime TDateTime::TimePart() const {
  // Taken from milliseconds, the time of day is non-negative even before the epoch.
  return FromTotalMilliseconds(SplitDay(TotalMilliseconds()).msOfDay);
}

std::string FormatDateTime(std::string_view format, TDateTime value) {
  const TDateTime::Parts p = value.Decode();
  std::string out;
  out.reserve(format.size() + 8);
  // Holds the previous letter token; non-letters leave it alone, so in "hh:mm" the M still follows
  // H.
  char lastLetter = 0;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    // Quoted text is copied without its quotes; an unclosed quote copies the rest of the format.
    if (c == '"' || c == '\'') {
      const size_t end = format.find(c, i + 1);
      const size_t stop = end == std::string_view::npos ? format.size() : end;
      out.append(format.substr(i + 1, stop - i - 1));
      i = stop == format.size() ? stop : stop + 1;
      continue;
    }
    auto upper = [](char ch) { return static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch); };
    char token = upper(c);
    const bool isLetter = token >= 'A' && token <= 'Z';
    // count is the length of a run of one letter in either case, so "YyYy" is one Y token of 4; a
    // non-letter is always taken alone.
    size_t count = 1;
    while (isLetter && i + count < format.size() && upper(format[i + count]) == token) ++count;
    if (isLetter) {
      // "mm/dd hh:mm" gives month for the first M and, after H, minutes (N) for the second.
      if (token == 'M' && lastLetter == 'H') token = 'N';
      lastLetter = token;
    }
    switch (token) {
      case 'Y':
        // One or two letters print the year modulo 100 in two digits, three or more print four
        // digits.
        if (count <= 2) {
          AppendPadded(out, p.year % 100, 2);
        } else {
          AppendPadded(out, p.year, 4);
        }
        break;
      case 'M':
        AppendPadded(out, p.month, count >= 2 ? 2 : 1);
        break;
      case 'D':
        AppendPadded(out, p.day, count >= 2 ? 2 : 1);
        break;
      case 'H':
        AppendPadded(out, p.hour, count >= 2 ? 2 : 1);
        break;
      case 'N':
        AppendPadded(out, p.minute, count >= 2 ? 2 : 1);
        break;
      case 'S':
        AppendPadded(out, p.second, count >= 2 ? 2 : 1);
        break;
      case 'Z':
        // 5 ms prints as "005" for zzz, "05" for zz and "5" for z.
        AppendPadded(out, p.millisecond, count >= 3 ? 3 : (count == 2 ? 2 : 1));
        break;
      default:
        // Other letter runs, such as "T", and any non-letter are copied unchanged.
        out.append(format.substr(i, count));
        break;
    }
    i += count;
  }
  return out;
}

TDateTime ParseDateTime(std::string_view text) {
  // fail always throws; its return type only lets it stand in a return statement.
  auto fail = [&]() -> TDateTime {
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid date and time");
  };
  size_t pos = 0;
  auto skipBlanks = [&] {
    while (pos < text.size() && text[pos] == ' ') ++pos;
  };
  // Reads up to maxDigits digits and returns false when there are none, so single-digit fields are
  // accepted.
  auto number = [&](int maxDigits, int& out) {
    size_t start = pos;
    int v = 0;
    while (pos < text.size() && pos - start < static_cast<size_t>(maxDigits) && text[pos] >= '0' &&
           text[pos] <= '9') {
      v = v * 10 + (text[pos] - '0');
      ++pos;
    }
    out = v;
    return pos > start;
  };
  auto expect = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  skipBlanks();
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0, ms = 0;
  if (!number(2, month) || !expect('/') || !number(2, day) || !expect('/') || !number(4, year)) {
    return fail();
  }
  skipBlanks();
  // Anything after the date and its blanks must be a time of at least hours and minutes.
  if (pos < text.size()) {
    if (!number(2, hour) || !expect(':') || !number(2, minute)) return fail();
    if (expect(':')) {
      if (!number(2, second)) return fail();
      if (expect('.')) {
        const size_t start = pos;
        if (!number(3, ms)) return fail();
        // Fewer than three digits are scaled as a fraction: ".5" becomes 500 and ".05" becomes 50.
        for (size_t n = pos - start; n < 3; ++n) ms *= 10;
      }
    }
    skipBlanks();
    if (pos != text.size()) return fail();
  }
  // Checked here so that an out-of-range field raises the message naming the text, not FromParts'
  // message naming the fields.
  if (!TDateTime::IsValid(year, month, day, hour, minute, second, ms)) return fail();
  return TDateTime::FromParts(year, month, day, hour, minute, second, ms);
}

int64_t HoursBetween(TDateTime a, TDateTime b) {
  const int64_t ms = a.TotalMilliseconds() - b.TotalMilliseconds();
  // 90 minutes apart gives 5 400 000 ms, hence 1 hour.
  return (ms < 0 ? -ms : ms) / 3600000;
}

}  // namespace zel
