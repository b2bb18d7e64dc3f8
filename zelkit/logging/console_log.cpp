#include "zelkit/logging/console_log.h"

#include <unistd.h>

#include <cerrno>

#include "zelkit/core/ini_file.h"
#include "zelkit/core/text.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/logging/log_masking.h"

namespace zel {

TConsoleLog::TConsoleLog(const TIniFile& ini, TLogClock clock) : clock_(std::move(clock)) {
  const std::string section = ExeFileName();
  debugLevel_ = ReadDebugLevel(ini);
  for (const std::string& key : ini.ReadSection(section)) {
    // The key text must contain "LoggingLevel" with exactly this letter case.
    if (key.find("LoggingLevel") == std::string::npos) continue;
    const size_t dot = key.find('.');
    const std::string prefix = UpperCase(dot == std::string::npos ? key : key.substr(dot + 1));
    LogDict[prefix] = LevelFromName(ini.ReadString(section, key, ""));
  }
  SetCurrentLogLevel(debugLevel_);
}

void TConsoleLog::ClearCorvaneID() {
  std::lock_guard lock(mutex_);
  corvaneID_.clear();
}

void TConsoleLog::setLoggerType(const std::string& aType) {
  std::lock_guard lock(mutex_);
  LoggerType = aType;
}

void TConsoleLog::SetCorvaneID(int n) {
  std::lock_guard lock(mutex_);
  corvaneID_ = std::to_string(n);
}

void TConsoleLog::Write(int level, const std::string& text) {
  try {
    const size_t dot = text.find('.');
    if (dot == std::string::npos) return;
    const auto entry = LogDict.find(UpperCase(text.substr(0, dot)));
    const int allowed = entry != LogDict.end() ? entry->second : CurrentLogLevel();
    if (allowed < level) return;

    std::lock_guard lock(mutex_);
    std::string line = FormatDateTime("yyyy-mm-dd hh:mm:ss", LogClockNow(clock_)) + " | " +
                       LevelName(level) + " | ";
    if (!corvaneID_.empty()) line += corvaneID_ + " | ";
    line += OneLine(text);
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // standard error is gone: the line is lost
      done += static_cast<size_t>(n);
    }
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

}  // namespace zel
