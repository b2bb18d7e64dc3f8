#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "zelkit/logging/level_writer.h"
#include "zelkit/logging/log_level.h"

namespace zel {

class TIniFile;

// The text-file writer: one line per message, appended to a file under the log folder, which is
// opened and closed again for every message. A line is the level tag ("FATAL:", "ERROR:",
// "WARNING:", "INFO:", "DEBUG:", "TRACE:"), the local time as "mm/dd/yyyy-hh:mm:ss", "|", the
// client, "|", the computer name, "|" and the message, ending with CR LF (UTF-8 text). Line ends
// inside the message are written as "\r" and "\n" (OneLine), so a message is always one line.
// Files are created with mode 0600 (they may hold patients' data); a symbolic link in a log
// file's place is not followed (the write fails).
//
// Thread-safe: one mutex serialises formatting and writing, so lines from several threads never
// mix and reach the file in the order of their time stamps. Nothing here raises to the caller:
// failures go to the fallback file (WriteLoggerFatalError). When a line cannot be written, the
// writer moves to the folder of the fallback file (FatalLogFolder, when there is one) for the
// rest of the process and writes there at once (saying so once on standard error, where the
// service manager keeps it); lines that cannot be written anywhere stay buffered, at most
// maxPendingLines of them (the oldest dropped, noted once in the fallback file), and go out in
// order with the next write that succeeds or at destruction.
class TTextLog final : public TLevelWriter {
 public:
  // Lines kept when the file cannot be written; beyond this the oldest are dropped.
  static constexpr size_t kDefaultMaxPendingLines = 10000;

  // Reads its keys from `ini` (section "SYSTEM" key "NetPath"; in the executable's section
  // "LogPathOverride", "IncludeComputerName", "SeparateLogger", "useUniqueFileName" and
  // "DebugLevel"), takes the client from the command-line value "ID", creates the log folder,
  // moves an existing log file into the archive folder under a time-stamped name, and sets the
  // current level. A failure goes to the fallback file as "TTextLog.Create:" + message and the
  // writer is usable as far as it was built. `clock` gives the time of lines and file names.
  explicit TTextLog(const TIniFile& ini, TLogClock clock = {},
                    size_t maxPendingLines = kDefaultMaxPendingLines);
  // Writes the lines still pending (to the fallback folder when the log folder fails); lines
  // that cannot be written are counted in the fallback file.
  ~TTextLog() override;
  TTextLog(const TTextLog&) = delete;
  TTextLog& operator=(const TTextLog&) = delete;

  // Reads the keys of the constructor again from `ini` (a reload): the log folder and file keys
  // apply from the next line on, and the current level is set. Nothing is archived.
  void Reload(const TIniFile& ini);
  // The level of "DebugLevel" last read (1 to 6).
  int GetDebugLevel() const;
  // The log folder, ending with "/" (the fallback folder after a failed write).
  std::string BaseDir() const;
  // The file the next line goes to, at the time `now` (getFileName).
  std::string FileNameAt(TDateTime now) const;
  // Empties the client identifier (done by the choice right after construction).
  void ClearCorvaneID();

  std::string getLoggerType() override;
  void setLoggerType(const std::string& aType) override;
  void SetCorvaneID(int n) override;

 private:
  void WriteLevel(int level, const std::string& text) override;
  std::string GetFileNameLocked(TDateTime now) const;
  void ArchiveExistingFile(const std::string& fileName, TDateTime now);
  // Writes every pending line to the current file; on failure keeps them and moves baseDir_ to
  // the fallback folder. Returns true when the pending list is empty afterwards.
  bool WriteToLogsLocked(TDateTime now);

  // Reads the keys (see the constructor) and sets the current level.
  void ReadKeysLocked(const TIniFile& ini);

  const TLogClock clock_;
  const size_t maxPendingLines_;

  mutable std::mutex mutex_;
  int debugLevel_ = kLevelInfo;      // GUARDED_BY(mutex_)
  bool separateLogger_ = false;      // GUARDED_BY(mutex_)
  bool useUniqueFileName_ = false;   // GUARDED_BY(mutex_)
  std::string computerName_;         // GUARDED_BY(mutex_)
  std::string baseDir_;              // GUARDED_BY(mutex_)
  std::string corvaneID_;            // GUARDED_BY(mutex_)
  std::string loggerType_;           // GUARDED_BY(mutex_)
  std::deque<std::string> pending_;  // GUARDED_BY(mutex_) formatted lines not yet written
  bool dropping_ = false;            // GUARDED_BY(mutex_) oldest lines dropped since last write
};

}  // namespace zel
