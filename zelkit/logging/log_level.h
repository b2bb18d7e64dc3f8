#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "zelkit/core/date_time.h"

// Level names and the "DebugLevel" key shared by the log writers.
namespace zel {

class TIniFile;

// The level number of a configured level name: "FATAL" 1, "ERROR" 2, "WARN" 3, "INFO" 4,
// "DEBUG" 5, "TRACE" 6, compared without regard to letter case; any other text gives 4.
int LevelFromName(std::string_view name);

// The name of a level number 1 to 6 ("FATAL" .. "TRACE"); empty text for any other number.
std::string LevelName(int level);

// The level of the "DebugLevel" key (default "INFO") of the executable's section of `ini`.
int ReadDebugLevel(const TIniFile& ini);

// The writers' source of the current local time. An empty clock means TDateTime::Now(); tests
// pass a fixed or stepping clock to control file names and line stamps.
using TLogClock = std::function<TDateTime()>;

// The time `clock` gives, or TDateTime::Now() when it is empty.
TDateTime LogClockNow(const TLogClock& clock);

}  // namespace zel
