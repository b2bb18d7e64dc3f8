#pragma once

#include <mutex>
#include <string>

#include "zelkit/logging/zel_log_file.h"

namespace zel {

// The writer that discards everything. Constructing it leaves the current level unchanged.
// Thread-safe.
class TNullLog final : public IZelLogFile {
 public:
  TNullLog() = default;

  // Always 0: the null writer writes at no level.
  int GetDebugLevel() const { return 0; }

  // "NullLog" once setLoggerType was called (with any text), empty before.
  std::string getLoggerType() override;
  void Close() override {}
  // Does nothing: the writer is owned by its slot (see IZelLogFile::Free).
  void Free() override {}
  void setLoggerType(const std::string& aType) override;
  void SetCorvaneID(int) override {}
  void WriteString(const std::string&) override {}
  void WriteStringNoCR(const std::string&) override {}
  void WriteStringStartingWithDateTime(const std::string&) override {}
  void WriteDebug(const std::string&) override {}
  void WriteError(const std::string&) override {}
  void WriteFatal(const std::string&) override {}
  void WriteInfo(const std::string&) override {}
  void WriteTrace(const std::string&) override {}
  void WriteWarning(const std::string&) override {}

 private:
  std::mutex mutex_;
  std::string loggerType_;  // GUARDED_BY(mutex_)
};

}  // namespace zel
