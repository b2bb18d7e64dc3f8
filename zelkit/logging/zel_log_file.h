#pragma once

#include <string>

// The logger every part of the system writes through (unit ZelLogFil).
namespace zel {

// Log levels. A line is written when the process-wide current level is at least its level.
enum TLogLevel : int {
  kLevelNone = 0,
  kLevelFatal = 1,
  kLevelError = 2,
  kLevelWarn = 3,
  kLevelInfo = 4,
  kLevelDebug = 5,
  kLevelTrace = 6,
};

// One log writer. Writers are owned by the process-wide slots of this unit and live until the
// program ends; a reference obtained from ZelLogFile() never owns one. Writing never raises,
// except the syslog writer's sends where stated by that writer.
class IZelLogFile {
 public:
  virtual ~IZelLogFile() = default;
  virtual std::string getLoggerType() = 0;
  virtual void Close() = 0;
  virtual void Free() = 0;
  virtual void setLoggerType(const std::string& aType) = 0;
  // The client identifier shown in each line (decimal text of n).
  virtual void SetCorvaneID(int n) = 0;
  virtual void WriteString(const std::string& aString) = 0;
  virtual void WriteStringNoCR(const std::string& aString) = 0;
  virtual void WriteStringStartingWithDateTime(const std::string& aString) = 0;
  virtual void WriteDebug(const std::string& aString) = 0;
  virtual void WriteError(const std::string& aString) = 0;
  virtual void WriteFatal(const std::string& aString) = 0;
  virtual void WriteInfo(const std::string& aString) = 0;
  virtual void WriteTrace(const std::string& aString) = 0;
  virtual void WriteWarning(const std::string& aString) = 0;
};

// The one entry point: chooses the writer on the first call (by configuration) and returns it on
// every later call. Always returns a usable writer. Cheap after the first call; thread-safe.
IZelLogFile& ZelLogFile();

// The process-wide current level (0 until a writer sets it). Callers test it before trace-only
// work: `if (CurrentLogLevel() >= kLevelTrace) ...`.
int CurrentLogLevel();
void SetCurrentLogLevel(int level);

// Appends "[mm/dd/yyyy hh:nn:ss] - " + text + CR LF to the fallback file
// (/var/log/VXLOGGER_FATAL_ERROR.LOG, or VX_FATAL_LOG, or the temporary folder when /var/log is
// not writable). Never raises; a failure loses the line.
void WriteLoggerFatalError(const std::string& text);

}  // namespace zel
