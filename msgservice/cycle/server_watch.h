#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "zelkit/data/driver/driver.h"
#include "zelkit/data/driver/server_address.h"

// The database servers that stopped answering, so that one frozen server holds back only the
// practices whose databases it serves.
namespace vx {

// How the work that needs a server may go on (TServerWatch::Admit).
enum class TServerAdmission {
  Up,         // the server is not marked down
  Recovered,  // it was down, and a probe just found it answering: it is up again
  Down,       // it is down: the work that needs it waits
};

// The servers found not answering (a call or a connect on them outlived its bound), each with the
// time it may be probed next. A server marked down stays down until a probe finds it answering;
// it is probed at most once per retry interval (ServerRetrySeconds), counted from the time it was
// marked or last probed.
//
// Owned by the message cycle. Thread-safe: several workers may share one; a probe runs outside the
// lock, and while one worker probes a server the others find it down.
class TServerWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` is the clock (the steady clock when empty); tests pass their own.
  explicit TServerWatch(std::chrono::milliseconds retry = std::chrono::seconds(30),
                        std::function<Clock::time_point()> now = {});

  std::chrono::milliseconds Retry() const;
  void SetRetry(std::chrono::milliseconds retry);

  // Marks `server` down from now (its next probe one retry interval later). Returns true when it
  // was up: the caller reports the server once.
  bool MarkDown(const zel::driver::ServerAddress& server);
  bool IsDown(const zel::driver::ServerAddress& server) const;
  // Whether the work that needs `server` may go on. Up: Up. Down and due for a probe (and no probe
  // of it running): runs `probe`, which tells whether the server answers within its bound and
  // raises nothing; answering gives Recovered (the server is up again), not answering Down (the
  // next probe one retry interval later). Down otherwise, without a probe.
  TServerAdmission Admit(const zel::driver::ServerAddress& server,
                         const std::function<bool()>& probe);

 private:
  struct TDown {
    Clock::time_point nextProbe;
    bool probing = false;
    uint64_t marks = 0;  // MarkDown calls: one during a probe outweighs the probe's answer
  };
  Clock::time_point Now() const;

  mutable std::mutex mutex_;
  std::chrono::milliseconds retry_;                   // guarded by mutex_
  std::map<zel::driver::ServerAddress, TDown> down_;  // guarded by mutex_
  std::function<Clock::time_point()> now_;
};

// The probe of TServerWatch::Admit for a server reached with `settings`: opens a new session on
// it (not from the pool), asks for one round trip and closes it, every step bounded by the
// settings' watchdog (its call bound, and the connect time-out cut to it). True when all of it
// succeeded; never raises.
bool ServerAnswers(const zel::driver::ConnectParams& settings);

}  // namespace vx
