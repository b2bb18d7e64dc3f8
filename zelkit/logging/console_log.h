#pragma once

#include <map>
#include <mutex>
#include <string>

#include "zelkit/logging/log_level.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {

class TIniFile;

// The console writer: each line goes to standard error as the local time "yyyy-mm-dd hh:mm:ss",
// " | ", the level name, " | ", the client and " | " when a client is set, the message (its line
// ends written as "\r" and "\n", see OneLine) and a line feed. Only messages containing "." are
// written. The text before a message's first "." is its prefix; a key of the executable's section
// whose name contains "LoggingLevel" sets the level of the prefix named after the key's first "."
// (so LoggingLevel.TVXMsgService=TRACE lets that class's trace lines through); other prefixes
// follow the current level. Prefixes are compared without regard to letter case. Thread-safe; each
// line is written by one call. Never raises.
class TConsoleLog final : public IZelLogFile {
 public:
  // Reads "DebugLevel" and the "LoggingLevel" keys from `ini`, sets the current level.
  explicit TConsoleLog(const TIniFile& ini, TLogClock clock = {});

  // The level of "DebugLevel" read at construction (1 to 6).
  int GetDebugLevel() const { return debugLevel_; }
  // Empties the client identifier.
  void ClearCorvaneID();

  // Always "Console Logger".
  std::string getLoggerType() override { return "Console Logger"; }
  void Close() override {}
  void Free() override {}
  // Stored but never returned.
  void setLoggerType(const std::string& aType) override;
  void SetCorvaneID(int n) override;
  void WriteString(const std::string& aString) override { WriteInfo(aString); }
  void WriteStringNoCR(const std::string& aString) override { WriteInfo(aString); }
  void WriteStringStartingWithDateTime(const std::string& aString) override { WriteInfo(aString); }
  void WriteDebug(const std::string& aString) override { Write(kLevelDebug, aString); }
  void WriteError(const std::string& aString) override { Write(kLevelError, aString); }
  void WriteFatal(const std::string& aString) override { Write(kLevelFatal, aString); }
  void WriteInfo(const std::string& aString) override { Write(kLevelInfo, aString); }
  void WriteTrace(const std::string& aString) override { Write(kLevelTrace, aString); }
  void WriteWarning(const std::string& aString) override { Write(kLevelWarn, aString); }

 private:
  void Write(int level, const std::string& text);

  const TLogClock clock_;
  int debugLevel_ = kLevelInfo;
  std::map<std::string, int> LogDict;  // upper-case prefix -> level; fixed after construction

  std::mutex mutex_;
  std::string corvaneID_;  // GUARDED_BY(mutex_)
  std::string LoggerType;  // GUARDED_BY(mutex_)
};

}  // namespace zel
