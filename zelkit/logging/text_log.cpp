#include "zelkit/logging/text_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "zelkit/core/exception.h"
#include "zelkit/core/files.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/private_folder.h"
#include "zelkit/core/process.h"
#include "zelkit/logging/log_client.h"
#include "zelkit/logging/log_masking.h"
#include "zelkit/logging/standard_error.h"

namespace zel {
namespace fs = std::filesystem;

namespace {

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

TTextLog::TTextLog(const TIniFile& ini, TLogClock clock, size_t maxPendingLines)
    : clock_(std::move(clock)), maxPendingLines_(maxPendingLines == 0 ? 1 : maxPendingLines) {
  std::lock_guard lock(mutex_);
  try {
    const std::string id = CommandLineValue("ID");
    if (!id.empty()) corvaneID_ = id;
    // The level is set before the file work so that a failure there cannot leave the writer
    // silent at level 0.
    ReadKeysLocked(ini);

    const TDateTime now = LogClockNow(clock_);
    const std::string fileName = GetFileNameLocked(now);
    std::error_code ec;
    if (!fs::exists(baseDir_, ec)) {
      fs::create_directories(baseDir_ + (corvaneID_.empty() ? "Archive" : "Archive/" + corvaneID_));
    }
    const fs::path folder = fs::path(fileName).parent_path();
    if (!fs::exists(folder, ec)) fs::create_directories(folder);
    if (fs::exists(fileName, ec)) ArchiveExistingFile(fileName, now);
  } catch (const std::exception& e) {
    WriteLoggerFatalError(std::string("TTextLog.Create:") + e.what());
  }
}

void TTextLog::ReadKeysLocked(const TIniFile& ini) {
  const std::string section = ExeFileName();
  const std::string netPath = WithSlash(ini.ReadString("SYSTEM", "NetPath", ModuleFolder()));
  // The override is meant to end with "/"; one is added when it does not, so that the file
  // names never run into the folder's name.
  baseDir_ = WithSlash(ini.ReadString(section, "LogPathOverride", netPath + "logs/"));
  computerName_ = ini.ReadBool(section, "IncludeComputerName", false) ? ComputerName() : "";
  separateLogger_ = ini.ReadBool(section, "SeparateLogger", false);
  useUniqueFileName_ = ini.ReadBool(section, "useUniqueFileName", false);
  debugLevel_ = ReadDebugLevel(ini);
  SetCurrentLogLevel(debugLevel_);
}

void TTextLog::Reload(const TIniFile& ini) {
  std::lock_guard lock(mutex_);
  try {
    ReadKeysLocked(ini);
  } catch (const std::exception& e) {
    WriteLoggerFatalError(std::string("TTextLog.Reload:") + e.what());
  }
}

int TTextLog::GetDebugLevel() const {
  std::lock_guard lock(mutex_);
  return debugLevel_;
}

TTextLog::~TTextLog() {
  std::lock_guard lock(mutex_);
  // A first failure moves the folder to the fallback folder, so a second attempt is worth it.
  for (int attempt = 0; attempt < 2 && !pending_.empty(); ++attempt) {
    WriteToLogsLocked(LogClockNow(clock_));
  }
  if (!pending_.empty()) {
    WriteLoggerFatalError("TTextLog.destroy: " + std::to_string(pending_.size()) +
                          " log lines could not be written");
  }
}

void TTextLog::ArchiveExistingFile(const std::string& fileName, TDateTime now) {
  const fs::path path(fileName);
  const std::string name = path.filename().string();
  const std::string archiveFolder =
      baseDir_ + "Archive/" + (corvaneID_.empty() ? "" : corvaneID_ + "/");
  MoveFileToFolder(name, path.parent_path().string(), archiveFolder);
  const std::string stamped = archiveFolder + name.substr(0, name.find('.')) + "_" +
                              FormatDateTime("dd-mm-yyyy-hh-ss-zz", now) + ".log";
  // An archived file of that name is never overwritten: the moved file then keeps its name.
  std::error_code ec;
  if (fs::exists(stamped, ec)) return;
  fs::rename(archiveFolder + name, stamped);
}

std::string TTextLog::BaseDir() const {
  std::lock_guard lock(mutex_);
  return baseDir_;
}

std::string TTextLog::FileNameAt(TDateTime now) const {
  std::lock_guard lock(mutex_);
  return GetFileNameLocked(now);
}

std::string TTextLog::GetFileNameLocked(TDateTime now) const {
  const std::string exe = StripExtension(ExeFileName());
  // A worker's lines go to the file of the client it serves.
  const std::string client = ThreadLogClient(corvaneID_);
  if (useUniqueFileName_) {
    return baseDir_ + client + "_" + exe + "_" + FormatDateTime("mmddyyyyhhnnss", now) + ".log";
  }
  if (separateLogger_ && !client.empty() && client != "000") {
    return baseDir_ + exe + "/" + client + "-" + exe + ".log";
  }
  return baseDir_ + exe + ".log";
}

void TTextLog::ClearCorvaneID() {
  std::lock_guard lock(mutex_);
  corvaneID_.clear();
}

std::string TTextLog::getLoggerType() {
  std::lock_guard lock(mutex_);
  return loggerType_;
}

void TTextLog::setLoggerType(const std::string& aType) {
  std::lock_guard lock(mutex_);
  loggerType_ = aType;
}

void TTextLog::SetCorvaneID(int n) {
  if (SetThreadLogClient(n)) return;
  std::lock_guard lock(mutex_);
  corvaneID_ = std::to_string(n);
}

namespace {

// The tag that opens a line of `level`.
const char* LevelTag(int level) {
  switch (level) {
    case kLevelFatal:
      return "FATAL:";
    case kLevelError:
      return "ERROR:";
    case kLevelWarn:
      return "WARNING:";
    case kLevelInfo:
      return "INFO:";
    case kLevelDebug:
      return "DEBUG:";
    default:
      return "TRACE:";
  }
}

}  // namespace

void TTextLog::WriteLevel(int level, const std::string& text) {
  if (CurrentLogLevel() < level) return;
  try {
    std::lock_guard lock(mutex_);
    const TDateTime now = LogClockNow(clock_);
    pending_.push_back(std::string(LevelTag(level)) + FormatDateTime("mm/dd/yyyy-hh:mm:ss", now) +
                       "|" + ThreadLogClientField(corvaneID_) + "|" + computerName_ + "|" +
                       OneLine(text) + "\r\n");
    if (pending_.size() > maxPendingLines_) {
      pending_.pop_front();
      if (!dropping_) {
        dropping_ = true;
        WriteLoggerFatalError("TTextLog.WriteToLogs: more than " +
                              std::to_string(maxPendingLines_) +
                              " log lines could not be written; the oldest are dropped");
      }
    }
    // When the log folder has just failed, the lines go to the fallback folder at once rather
    // than waiting there for the next message.
    const std::string folderBefore = baseDir_;
    if (!WriteToLogsLocked(now) && baseDir_ != folderBefore) WriteToLogsLocked(now);
  } catch (...) {
    // Out of memory while formatting or buffering: the line is lost, the caller goes on.
  }
}

bool TTextLog::WriteToLogsLocked(TDateTime now) {
  try {
    std::string fileName;
    try {
      fileName = GetFileNameLocked(now);
    } catch (const std::exception& e) {
      RaiseChained("TTextLog.getFileName:", e);
    }
    // The per-client folder of SeparateLogger (and a log folder removed while running) is
    // created here rather than failing the write.
    std::error_code ec;
    const fs::path folder = fs::path(fileName).parent_path();
    if (!folder.empty() && !fs::is_directory(folder, ec)) fs::create_directories(folder, ec);

    std::string block;
    for (const std::string& line : pending_) block += line;
    std::FILE* file = OpenPrivateFileForAppend(fileName);
    if (file == nullptr) {
      throw Exception("TTextLog.RegisterFile: " + fileName + "=" + std::strerror(errno));
    }
    const size_t written = std::fwrite(block.data(), 1, block.size(), file);
    const int writeErrno = errno;
    const bool closed = std::fclose(file) == 0;
    if (written != block.size() || !closed) {
      throw Exception("TTextLog.closeTextLogger: " + fileName + "=" +
                      std::strerror(written != block.size() ? writeErrno : errno));
    }
    pending_.clear();
    dropping_ = false;
    return true;
  } catch (const std::exception& e) {
    const std::string failed = baseDir_;
    // Without a private fallback folder the lines wait for the log folder to work again.
    if (std::string fallback = FatalLogFolder(); !fallback.empty()) baseDir_ = std::move(fallback);
    WriteLoggerFatalError(std::string("TTextLog.WriteToLogs:") + e.what());
    WriteLoggerFatalError("TTextLog.WriteToLogs: Check for logs under: " + baseDir_);
    // The operator looks for the log where it was configured: say where it went instead, once
    // per move, where the service manager keeps it.
    if (failed != baseDir_) {
      WriteStandardErrorLine(kLevelWarn, StripExtension(ExeFileName()) +
                                             ": the log cannot be written to " + failed + " (" +
                                             e.what() + "); it goes to " + baseDir_ + " instead");
    }
    return false;
  }
}

}  // namespace zel
