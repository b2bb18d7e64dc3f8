/*
 * Configures and runs the console writer. Reload reads the debug level and the per-prefix levels
 * from the ini file, swaps them in under the mutex and then sets the current level. WriteLevel
 * uses the prefix's level or the current one, formats the line and hands it to standard error
 * while still holding the mutex. The client field comes from the thread's own client when it has
 * one, otherwise from corvaneID_.
 */
#include "zelkit/logging/console_log.h"

#include "zelkit/core/ini_file.h"
#include "zelkit/core/process.h"
#include "zelkit/core/text.h"
#include "zelkit/logging/log_client.h"
#include "zelkit/logging/log_masking.h"
#include "zelkit/logging/standard_error.h"

namespace zel {

TConsoleLog::TConsoleLog(const TIniFile& ini, TLogClock clock) : clock_(std::move(clock)) {
  Reload(ini);
}

void TConsoleLog::Reload(const TIniFile& ini) {
  const std::string section = ExeFileName();
  const int level = ReadDebugLevel(ini);
  std::map<std::string, int> levels;
  for (const std::string& key : ini.ReadSection(section)) {
    // The key text must contain "LoggingLevel" with exactly this letter case.
    if (key.find("LoggingLevel") == std::string::npos) continue;
    const size_t dot = key.find('.');
    // Example: key "LoggingLevel.TVXMsgService" gives prefix "TVXMSGSERVICE"; a key without a dot
    // uses the whole upper-cased key as its prefix.
    const std::string prefix = UpperCase(dot == std::string::npos ? key : key.substr(dot + 1));
    levels[prefix] = LevelFromName(ini.ReadString(section, key, ""));
  }
  {
    // The map is built before locking, so a reload holds the mutex only for the swap.
    std::lock_guard lock(mutex_);
    debugLevel_ = level;
    LogDict = std::move(levels);
  }
  SetCurrentLogLevel(level);
}

int TConsoleLog::GetDebugLevel() const {
  std::lock_guard lock(mutex_);
  return debugLevel_;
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
  // A thread with a client of its own takes the number, and the writer's identifier is left
  // untouched.
  if (SetThreadLogClient(n)) return;
  std::lock_guard lock(mutex_);
  corvaneID_ = std::to_string(n);
}

void TConsoleLog::WriteLevel(int level, const std::string& text) {
  try {
    std::lock_guard lock(mutex_);
    const size_t dot = text.find('.');
    const auto entry =
        dot == std::string::npos ? LogDict.end() : LogDict.find(UpperCase(text.substr(0, dot)));
    // A message without a dot, or with an unlisted prefix, falls back to the current level.
    const int allowed = entry != LogDict.end() ? entry->second : CurrentLogLevel();
    if (allowed < level) return;

    std::string line = FormatDateTime("yyyy-mm-dd hh:mm:ss", LogClockNow(clock_)) + " | " +
                       LevelName(level) + " | ";
    const std::string client = ThreadLogClientField(corvaneID_);
    if (!client.empty()) line += client + " | ";
    line += OneLine(text);
    // Under the lock, so that lines from several threads keep their order.
    WriteStandardErrorLine(level, line);
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

}  // namespace zel
