#pragma once

#include <string>

#include "zelkit/core/date_time.h"

// Local wall-clock date-times to UTC under the process time zone (TZ), and the ISO 8601 form in
// which UTC times are sent to outside services.
namespace zel {

// The UTC date-time of the local date-time `local`: `local` minus the offset from UTC that the
// process time zone has at that wall-clock time. A wall-clock time that occurs twice (the hour
// repeated when daylight saving ends) takes the daylight-saving offset. A wall-clock time that
// does not occur (the hour skipped when daylight saving starts) takes the offset in force before
// the change, so 02:30 on such a night converts like 03:30 of daylight time. Milliseconds are
// kept.
TDateTime LocalToUtc(TDateTime local);

// The local wall-clock date-time, under the process time zone, of the UTC date-time `utc`.
// Milliseconds are kept.
TDateTime UtcToLocal(TDateTime utc);

// "yyyy-mm-ddThh:nn:ss.zzzZ" of a UTC date-time, e.g. "2026-03-05T17:05:09.120Z".
std::string DateToISO8601Utc(TDateTime utc);

}  // namespace zel
