// The date-time parser and the format letters: parsing any text gives a date-time or raises
// std::invalid_argument only; a parsed value formats back to the same instant; calendar fields
// survive the day count; any format of any date-time formats without fault.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_check.h"
#include "zelkit/core/date_time.h"
#include "zelkit/data/sql_text.h"

using vxfuzz::Shown;
using zel::TDateTime;

namespace {

std::string PartsText(const TDateTime::Parts& p) {
  char text[64];
  std::snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d.%d", p.year, p.month, p.day, p.hour, p.minute,
                p.second, p.millisecond);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);

  // Calendar fields to a day count and back, over every date the databases can hold.
  TDateTime::Parts p;
  p.year = input.ConsumeIntegralInRange(1, 9999);
  p.month = input.ConsumeIntegralInRange(1, 12);
  p.day = input.ConsumeIntegralInRange(1, 31);
  p.hour = input.ConsumeIntegralInRange(0, 23);
  p.minute = input.ConsumeIntegralInRange(0, 59);
  p.second = input.ConsumeIntegralInRange(0, 59);
  p.millisecond = input.ConsumeIntegralInRange(0, 999);
  const bool valid =
      TDateTime::IsValid(p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond);
  TDateTime value;
  if (valid) {
    value = TDateTime::FromParts(p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond);
    const TDateTime::Parts back = value.Decode();
    FUZZ_CHECK(PartsText(back) == PartsText(p), PartsText(p) + " decoded as " + PartsText(back));
    FUZZ_CHECK(TDateTime::FromTotalMilliseconds(value.TotalMilliseconds()).Decode().day == p.day,
               PartsText(p));
    if (value.Value() >= 0) {  // before the epoch the parts do not add up (see TDateTime)
      FUZZ_CHECK(
          (value.DatePart() + value.TimePart()).TotalMilliseconds() == value.TotalMilliseconds(),
          PartsText(p));
    }
    FUZZ_CHECK(value.TimePart().Decode().hour == p.hour, PartsText(p));
    // The fixed short date and long time read back what they wrote.
    const std::string text = zel::FormatDateTime("mm/dd/yyyy hh:nn:ss.zzz", value);
    FUZZ_CHECK(zel::ParseDateTime(text).TotalMilliseconds() == value.TotalMilliseconds(),
               PartsText(p) + " as '" + text + "'");
    FUZZ_CHECK(zel::SQLDateTime(value) ==
                   "'" + zel::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value) + "'",
               text);
  } else {
    try {
      TDateTime::FromParts(p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond);
      vxfuzz::Fail("FromParts raises for invalid fields", __FILE__, __LINE__, PartsText(p));
    } catch (const std::invalid_argument&) {
    }
  }

  // Any format: quoted text is copied without its quotes, letters are fields, the rest is copied.
  const std::string format = input.ConsumeRandomLengthString(48);
  const std::string formatted = zel::FormatDateTime(format, value);
  if (format.find_first_of("\"'") == std::string::npos) {
    bool letters = false;
    for (const char c : format) letters |= (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letters) FUZZ_CHECK(formatted == format, "'" + Shown(format) + "'");
  }

  // Any text: a date-time or std::invalid_argument, and a date-time reads back as itself.
  const std::string text = input.ConsumeRemainingBytesAsString();
  TDateTime parsed;
  try {
    parsed = zel::ParseDateTime(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const std::string again = zel::FormatDateTime("mm/dd/yyyy hh:nn:ss.zzz", parsed);
  FUZZ_CHECK(zel::ParseDateTime(again).TotalMilliseconds() == parsed.TotalMilliseconds(),
             "'" + Shown(text) + "' as '" + again + "'");
  return 0;
}
