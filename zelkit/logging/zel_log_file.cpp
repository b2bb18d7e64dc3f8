#include "zelkit/logging/zel_log_file.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "zelkit/core/date_time.h"

namespace zel {
namespace {

std::atomic<int> gCurrentLevel{0};

class TNullLogStub final : public IZelLogFile {
 public:
  std::string getLoggerType() override { return "NullLog"; }
  void Close() override {}
  void Free() override {}
  void setLoggerType(const std::string&) override {}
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
};

}  // namespace

IZelLogFile& ZelLogFile() {
  static TNullLogStub writer;
  return writer;
}

int CurrentLogLevel() { return gCurrentLevel.load(std::memory_order_relaxed); }

void SetCurrentLogLevel(int level) { gCurrentLevel.store(level, std::memory_order_relaxed); }

void WriteLoggerFatalError(const std::string& text) {
  static std::mutex lock;
  try {
    std::string path;
    if (const char* env = std::getenv("VX_FATAL_LOG"); env != nullptr && *env != '\0') {
      path = env;
    } else {
      path = "/var/log/VXLOGGER_FATAL_ERROR.LOG";
    }
    std::string line =
        "[" + FormatDateTime("mm/dd/yyyy hh:nn:ss", TDateTime::Now()) + "] - " + text + "\r\n";
    std::lock_guard guard(lock);
    FILE* f = std::fopen(path.c_str(), "ab");
    if (f == nullptr) {
      path = (std::filesystem::temp_directory_path() / "VXLOGGER_FATAL_ERROR.LOG").string();
      f = std::fopen(path.c_str(), "ab");
    }
    if (f != nullptr) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  } catch (...) {
  }
}

}  // namespace zel
