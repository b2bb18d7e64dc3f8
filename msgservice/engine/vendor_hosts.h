#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zel {
class EHttpError;
}

// Which web hosts of the messaging vendor (and of the maker's portal) have stopped answering.
// A host that did not answer one request is left alone for a while, so that a silent vendor costs
// the service one wait, not one wait per practice and record.
//
// Usage (the engine owns one object and shares it with every exchanger it makes):
//   auto hosts = std::make_shared<TVendorHosts>(std::chrono::seconds(60));
//   hosts->BeginTick();                          // the cycle starts a tick
//   const std::string host = zel::UrlOrigin(url);
//   if (hosts->Down(host)) { /* skip: the records wait */ }
//   try { post(url); hosts->MarkAnswered(host); }
//   catch (const zel::EHttpError& e) { if (IsHostFailure(e)) hosts->MarkDown(host, e.what()); }
namespace vx {

// Why and for how long requests to a host are held back.
struct TVendorHostDown {
  // The failure that marked the host down ("Timeout error occured", libcurl's connect error...).
  std::string Reason;
  // Seconds until the retry period ends (0 when only the rest of the tick holds it back).
  long RetryInSeconds = 0;
};

// The state of the hosts, by origin (zel::UrlOrigin). A host marked down stays down for the rest of
// the tick in which it was marked and until the retry period has passed since the mark, whichever
// ends later; after that the next request to it is the probe: its answer clears the mark, its
// transport failure marks the host down again.
//
// Thread-safe: every operation may be called from any thread, by concurrent workers of one tick
// too. Several workers may each send a probe once the retry period has passed (at most one per
// worker); no request waits on another.
class TVendorHosts {
 public:
  using TSteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // `retry`: how long a host stays down after a failure (below 0 counts as 0). `now`: the
  // monotonic clock (empty: std::chrono::steady_clock).
  explicit TVendorHosts(std::chrono::seconds retry, TSteadyNow now = {});

  std::chrono::seconds Retry() const { return FRetry; }

  // The cycle starts a new tick: marks of earlier ticks hold only until their retry period ends.
  void BeginTick();
  // A transport failure of `host` (see IsHostFailure): down for the rest of this tick and for the
  // retry period from now. Returns true when the host was not down before (the caller logs it).
  bool MarkDown(const std::string& host, const std::string& reason);
  // `host` answered a request (with any HTTP status): no longer down.
  void MarkAnswered(const std::string& host);
  // Why and for how long `host` is held back; nullopt when a request may go to it.
  std::optional<TVendorHostDown> Down(const std::string& host) const;

 private:
  struct TMark {
    std::string Reason;
    std::chrono::steady_clock::time_point Until;
    long Tick = 0;
  };

  std::chrono::seconds FRetry;
  TSteadyNow FNow;
  mutable std::mutex FMutex;
  long FTick = 0;                       // guarded by FMutex
  std::map<std::string, TMark> FMarks;  // guarded by FMutex
};

// True when `e` says the host did not answer: refused or unreachable connection, a TLS failure, a
// time-out, a connection dropped before the answer was complete. False for a request a stop
// abandoned and for a request that could not be set up (nothing was sent).
bool IsHostFailure(const zel::EHttpError& e);

}  // namespace vx
