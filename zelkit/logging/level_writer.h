#pragma once

#include <string>

#include "zelkit/logging/zel_log_file.h"

namespace zel {

// What the writers of this unit share: each level's Write* goes to WriteLevel with that level,
// the three WriteString forms write as WriteInfo, and Close and Free do nothing (a writer belongs
// to its slot, see IZelLogFile::Free). A writer implements WriteLevel and its naming.
class TLevelWriter : public IZelLogFile {
 public:
  void Close() override {}
  void Free() final {}
  void WriteString(const std::string& aString) final { WriteInfo(aString); }
  void WriteStringNoCR(const std::string& aString) final { WriteInfo(aString); }
  void WriteStringStartingWithDateTime(const std::string& aString) final { WriteInfo(aString); }
  void WriteDebug(const std::string& aString) final { WriteLevel(kLevelDebug, aString); }
  void WriteError(const std::string& aString) final { WriteLevel(kLevelError, aString); }
  void WriteFatal(const std::string& aString) final { WriteLevel(kLevelFatal, aString); }
  void WriteInfo(const std::string& aString) final { WriteLevel(kLevelInfo, aString); }
  void WriteTrace(const std::string& aString) final { WriteLevel(kLevelTrace, aString); }
  void WriteWarning(const std::string& aString) final { WriteLevel(kLevelWarn, aString); }

 protected:
  // Writes `text` at `level` (kLevelFatal to kLevelTrace) when the writer's level lets it
  // through. Never raises; any thread.
  virtual void WriteLevel(int level, const std::string& text) = 0;
};

}  // namespace zel
