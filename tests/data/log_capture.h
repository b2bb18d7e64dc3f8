#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zelkit/logging/zel_log_file.h"

namespace zel::capture {

// A log writer that keeps every line with its level tag ("ERROR", "TRACE", ...), whatever the
// current level.
class TCapturedLog final : public IZelLogFile {
 public:
  struct Line {
    std::string level;
    std::string text;
  };

  std::vector<Line> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool Has(const std::string& level, const std::string& text) const {
    for (const auto& line : Lines()) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }
  bool HasStartingWith(const std::string& level, const std::string& prefix) const {
    for (const auto& line : Lines()) {
      if (line.level == level && line.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  std::string getLoggerType() override { return "Capture"; }
  void Close() override {}
  void Free() override {}
  void setLoggerType(const std::string&) override {}
  void SetCorvaneID(int) override {}
  void WriteString(const std::string& s) override { Add("INFO", s); }
  void WriteStringNoCR(const std::string& s) override { Add("INFO", s); }
  void WriteStringStartingWithDateTime(const std::string& s) override { Add("INFO", s); }
  void WriteDebug(const std::string& s) override { Add("DEBUG", s); }
  void WriteError(const std::string& s) override { Add("ERROR", s); }
  void WriteFatal(const std::string& s) override { Add("FATAL", s); }
  void WriteInfo(const std::string& s) override { Add("INFO", s); }
  void WriteTrace(const std::string& s) override { Add("TRACE", s); }
  void WriteWarning(const std::string& s) override { Add("WARNING", s); }

 private:
  void Add(const char* level, const std::string& text) {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, text});
  }

  mutable std::mutex mutex_;
  std::vector<Line> lines_;  // GUARDED_BY(mutex_)
};

// Routes ZelLogFile() to a TCapturedLog for the scope's lifetime (no other writer may be chosen
// by configuration in the test process), then resets the logger to its program-start state.
class TLogCaptureScope {
 public:
  TLogCaptureScope() {
    ResetLoggingForTests();
    auto writer = std::make_unique<TCapturedLog>();
    log_ = writer.get();
    InstallAdditionalLogWriter(std::move(writer));
  }
  ~TLogCaptureScope() { ResetLoggingForTests(); }
  TLogCaptureScope(const TLogCaptureScope&) = delete;
  TLogCaptureScope& operator=(const TLogCaptureScope&) = delete;

  const TCapturedLog& Log() const { return *log_; }

 private:
  TCapturedLog* log_;  // owned by the logger's additional slot
};

}  // namespace zel::capture
