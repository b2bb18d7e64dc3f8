#pragma once

#include <mutex>
#include <string>

#include "zelkit/logging/level_writer.h"

namespace zel {

// The writer that discards everything. Constructing it leaves the current level unchanged.
// Thread-safe.
class TNullLog final : public TLevelWriter {
 public:
  TNullLog() = default;

  // Always 0: the null writer writes at no level.
  int GetDebugLevel() const { return 0; }

  // "NullLog" once setLoggerType was called (with any text), empty before.
  std::string getLoggerType() override;
  void setLoggerType(const std::string& aType) override;
  void SetCorvaneID(int) override {}

 private:
  void WriteLevel(int, const std::string&) override {}

  std::mutex mutex_;
  std::string loggerType_;  // GUARDED_BY(mutex_)
};

}  // namespace zel
