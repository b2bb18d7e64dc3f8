/*
 * Supplies a log writer that prints each line to standard error, and installs it only when the
 * configuration chooses no writer of its own. TStderrLog turns every Write call into one formatted
 * line. Each line is filtered by the current log level and tagged with the client number last set
 * through SetCorvaneID.
 */
#include "app/foreground_log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "zelkit/core/date_time.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {
namespace {

// Writes "yyyy-mm-dd hh:nn:ss.zzz LEVEL [client] message" lines to standard error.
class TStderrLog final : public zel::IZelLogFile {
 public:
  std::string getLoggerType() override { return "Foreground Logger"; }
  // Nothing to release, because the writer holds no file.
  void Close() override {}
  void Free() override {}
  void setLoggerType(const std::string&) override {}
  void SetCorvaneID(int n) override {
    std::lock_guard lock(mutex_);
    client_ = std::to_string(n);
  }
  void WriteString(const std::string& s) override { Write(zel::kLevelInfo, "INFO", s); }
  // This line still ends with a newline, as every line from Write does.
  void WriteStringNoCR(const std::string& s) override { Write(zel::kLevelInfo, "INFO", s); }
  void WriteStringStartingWithDateTime(const std::string& s) override {
    Write(zel::kLevelInfo, "INFO", s);
  }
  void WriteDebug(const std::string& s) override { Write(zel::kLevelDebug, "DEBUG", s); }
  void WriteError(const std::string& s) override { Write(zel::kLevelError, "ERROR", s); }
  void WriteFatal(const std::string& s) override { Write(zel::kLevelFatal, "FATAL", s); }
  void WriteInfo(const std::string& s) override { Write(zel::kLevelInfo, "INFO", s); }
  void WriteTrace(const std::string& s) override { Write(zel::kLevelTrace, "TRACE", s); }
  void WriteWarning(const std::string& s) override { Write(zel::kLevelWarn, "WARNING", s); }

 private:
  void Write(int level, const char* tag, const std::string& text) {
    const int current = zel::CurrentLogLevel();
    // A line is dropped when its level number exceeds the threshold. A current level of zero or
    // below falls back to kLevelInfo.
    if (level > (current > 0 ? current : static_cast<int>(zel::kLevelInfo))) return;
    const std::string stamp = zel::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", zel::TDateTime::Now());
    // The time stamp is made outside the lock. client_ is read and the line is printed under the
    // lock, so lines from several threads do not interleave and SetCorvaneID cannot change the
    // client in the middle of a line.
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%s %s [%s] %s\n", stamp.c_str(), tag, client_.c_str(), text.c_str());
  }

  std::mutex mutex_;
  std::string client_;  // GUARDED_BY(mutex_)
};

}  // namespace

void SetUpForegroundLogging() {
  // The writer the configuration selects, if any (the keys are read once and kept).
  if (zel::UseTextLogger() || zel::UseConsoleLogger() || zel::UseSysLogger()) {
    // The writers are tested in the same order as in the condition above, so the one named is the
    // first that is selected.
    std::fprintf(stderr, "VX_Msg_Service: the log goes to the configured %s writer\n",
                 zel::UseTextLogger()      ? "text file"
                 : zel::UseConsoleLogger() ? "console"
                                           : "syslog");
    return;
  }
  zel::InstallAdditionalLogWriter(std::make_unique<TStderrLog>());
}

}  // namespace vx
