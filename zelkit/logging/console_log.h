#pragma once

#include <map>
#include <mutex>
#include <string>

#include "zelkit/logging/level_writer.h"
#include "zelkit/logging/log_level.h"

namespace zel {

class TIniFile;

// The console writer: each line goes to standard error as the local time "yyyy-mm-dd hh:mm:ss",
// " | ", the level name, " | ", the client and " | " when a client is set, the message (its line
// ends written as "\r" and "\n", see OneLine) and a line feed; when standard error is systemd's
// journal, the line begins with the level's syslog priority ("<3>" for ERROR, see JournalPrefix) so
// that the journal files it at that level. Every line at or below the current level is written. A
// message's prefix is the text before its first "."; a key of the executable's section whose name
// contains "LoggingLevel" sets the level of the prefix named after the key's first "." (so
// LoggingLevel.TVXMsgService=TRACE lets that class's trace lines through); other messages follow
// the current level. Prefixes are compared without regard to letter case. Thread-safe; each line is
// written by one call. Never raises.
class TConsoleLog final : public TLevelWriter {
 public:
  // Reads "DebugLevel" and the "LoggingLevel" keys from `ini`, sets the current level.
  explicit TConsoleLog(const TIniFile& ini, TLogClock clock = {});

  // Reads the keys of the constructor again from `ini` and sets the current level (a reload).
  void Reload(const TIniFile& ini);
  // The level of "DebugLevel" last read (1 to 6).
  int GetDebugLevel() const;
  // Empties the client identifier.
  void ClearCorvaneID();

  // Always "Console Logger".
  std::string getLoggerType() override { return "Console Logger"; }
  // Stored but never returned.
  void setLoggerType(const std::string& aType) override;
  void SetCorvaneID(int n) override;

 private:
  void WriteLevel(int level, const std::string& text) override;

  const TLogClock clock_;

  mutable std::mutex mutex_;
  int debugLevel_ = kLevelInfo;        // GUARDED_BY(mutex_)
  std::map<std::string, int> LogDict;  // GUARDED_BY(mutex_) upper-case prefix -> level
  std::string corvaneID_;              // GUARDED_BY(mutex_)
  std::string LoggerType;              // GUARDED_BY(mutex_)
};

}  // namespace zel
