#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "zelkit/logging/level_writer.h"
#include "zelkit/logging/log_level.h"

namespace zel {

class TIniFile;

// The syslog writer: each line goes as one UDP datagram to the configured collector. The text of
// a datagram is "<" + level number + "> " + date as "mm/dd/yyyy" + " " + host + " " +
// "zelAppName: " + client + message (UTF-8, nothing else between the parts; the message's line
// ends written as "\r" and "\n", see OneLine).
//
// The host is resolved once, at construction. When it cannot be resolved, or a datagram cannot
// be sent, one line goes to the fallback file and datagrams are dropped; nothing raises into the
// caller (after a send succeeds again, a later failure is noted again). Thread-safe.
class TSysLog final : public TLevelWriter {
 public:
  // Reads "host" (default empty), "port" (default 514) and "DebugLevel" from the executable's
  // section of `ini`, sets the current level and opens a UDP socket. `clock` gives the date.
  explicit TSysLog(const TIniFile& ini, TLogClock clock = {});
  ~TSysLog() override;
  TSysLog(const TSysLog&) = delete;
  TSysLog& operator=(const TSysLog&) = delete;

  // The level of "DebugLevel" read at construction (1 to 6).
  int GetDebugLevel() const { return debugLevel_; }
  // Empties the client identifier.
  void ClearCorvaneID();

  std::string getLoggerType() override;
  // Stores "SysLog", whatever `aType` says.
  void setLoggerType(const std::string& aType) override;
  void SetCorvaneID(int n) override;

 private:
  struct Udp;
  void WriteLevel(int level, const std::string& text) override;

  const TLogClock clock_;
  int debugLevel_ = kLevelInfo;
  std::string host_;
  int port_ = 514;

  std::mutex mutex_;
  std::unique_ptr<Udp> udp_;   // GUARDED_BY(mutex_) null when the host could not be resolved
  std::string corvaneID_;      // GUARDED_BY(mutex_)
  std::string loggerType_;     // GUARDED_BY(mutex_)
  bool failureNoted_ = false;  // GUARDED_BY(mutex_) a send failure is in the fallback file
};

}  // namespace zel
