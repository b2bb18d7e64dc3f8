/*
 * Maps level names to numbers by their position in one table, read one-based, and reads the
 * configured debug level.
 */
#include "zelkit/logging/log_level.h"

#include <array>

#include "zelkit/core/ini_file.h"
#include "zelkit/core/process.h"
#include "zelkit/core/text.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {
namespace {

constexpr std::array<const char*, 6> kLevelNames = {"FATAL", "ERROR", "WARN",
                                                    "INFO",  "DEBUG", "TRACE"};

}  // namespace

int LevelFromName(std::string_view name) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    // Trim allows blanks around the name, so " info " gives 4; "verbose" falls through to
    // kLevelInfo.
    if (SameText(Trim(name), kLevelNames[i])) return static_cast<int>(i) + 1;
  }
  return kLevelInfo;
}

std::string LevelName(int level) {
  if (level < kLevelFatal || level > kLevelTrace) return {};
  return kLevelNames[static_cast<size_t>(level - 1)];
}

int ReadDebugLevel(const TIniFile& ini) {
  return LevelFromName(ini.ReadString(ExeFileName(), "DebugLevel", "INFO"));
}

// An empty std::function tests false, so no clock means the system time.
TDateTime LogClockNow(const TLogClock& clock) { return clock ? clock() : TDateTime::Now(); }

}  // namespace zel
