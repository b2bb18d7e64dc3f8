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
  // Lines of that level (all levels when empty) that equal `text`.
  int Count(const std::string& level, const std::string& text) const {
    int n = 0;
    for (const auto& line : Lines()) {
      if ((level.empty() || line.level == level) && line.text == text) ++n;
    }
    return n;
  }
  bool Has(const std::string& level, const std::string& text) const {
    return Count(level, text) > 0;
  }
  // Lines of that level that begin with `prefix`.
  int CountStartingWith(const std::string& level, const std::string& prefix) const {
    int n = 0;
    for (const auto& line : Lines()) {
      if (line.level == level && line.text.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
  bool HasStartingWith(const std::string& level, const std::string& prefix) const {
    return CountStartingWith(level, prefix) > 0;
  }
  // Whether any line of any level contains `part`.
  bool AnyContains(const std::string& part) const {
    for (const auto& line : Lines()) {
      if (line.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // The texts of the lines of one level, in order.
  std::vector<std::string> Texts(const std::string& level) const {
    std::vector<std::string> texts;
    for (const auto& line : Lines()) {
      if (line.level == level) texts.push_back(line.text);
    }
    return texts;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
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
    // It keeps every line, so the lines callers format only for a level that is on are made.
    SetCurrentLogLevel(kLevelTrace);
  }
  ~TLogCaptureScope() { ResetLoggingForTests(); }
  TLogCaptureScope(const TLogCaptureScope&) = delete;
  TLogCaptureScope& operator=(const TLogCaptureScope&) = delete;

  TCapturedLog& Log() const { return *log_; }

 private:
  TCapturedLog* log_;  // owned by the logger's additional slot
};

}  // namespace zel::capture
