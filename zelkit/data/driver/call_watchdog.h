#pragma once

// The bound on every call a database session makes to its server. A server that stops answering
// (a frozen virtual machine, a network partition, a process stopped by a signal) leaves a client
// waiting for ever on an open session: the engines' own time-outs cover the connect only. The
// watchdog knows which call each session is running and since when; when a call outlives the
// bound it ends it with the client library's own means (Firebird's fb_cancel_operation with
// fb_cancel_abort, MariaDB's mariadb_cancel), and the driver raises a DriverError whose kind says
// so (IsTimedOut). A session whose call was ended is discarded, never reused.
//
// Shape (inside a driver):
//   CallWatchdog::Session watched(params.watchdog, ServerOf(params), database, [h] { Abort(h); });
//   {
//     CallWatchdog::Call call(&watched);          // starts the clock
//     ... the client library's call ...
//     const CallOutcome ended = call.End();       // Completed unless the watchdog cut it
//   }
//
// A server with one call cut is taken for not answering: the watchdog abandons every other session
// open on it as well (their next call fails at once instead of waiting out the bound again), and
// records the server (ServersTimedOutSince), so that an owner can hold back the work that needs it.
//
// A stop (CancelAll) ends the calls in progress within a short grace and bounds every later call
// and connect by the same grace, so that the work left for a stop ends soon whatever the servers
// do.
//
// Threads: one thread of its own, started with the first session. Every operation is thread-safe.
// A Session is used by its owner's one thread at a time (as the driver objects are).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "zelkit/data/driver/server_address.h"

namespace zel::driver {

// How a call watched by the watchdog ended.
enum class CallOutcome {
  Completed,  // the call ended by itself (successfully or not)
  TimedOut,   // cut after the bound, or its session was abandoned with its server
  Stopped,    // cut by a stop (CancelAll)
};

class CallWatchdog {
  struct Entry;

 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultCallBound{60};

  explicit CallWatchdog(std::chrono::milliseconds callBound = kDefaultCallBound);
  // Ends the watchdog's thread. Sessions still registered are no longer watched.
  ~CallWatchdog();
  CallWatchdog(const CallWatchdog&) = delete;
  CallWatchdog& operator=(const CallWatchdog&) = delete;

  // The longest a call may take (at least 1 ms); a change applies to calls started afterwards.
  std::chrono::milliseconds CallBound() const;
  void SetCallBound(std::chrono::milliseconds bound);
  // The seconds a connect may wait: `requested` (0: no limit of its own) cut to the call bound
  // (rounded up to whole seconds) and, after a stop, to the stop's grace; at least 1.
  int ConnectTimeoutSeconds(int requested) const;

  // The stop: every call in progress is cut once `grace` has passed, and every later call or
  // connect is bounded by `grace`. Idempotent (a second call may shorten the grace).
  void CancelAll(std::chrono::milliseconds grace);
  bool Stopping() const;
  // For a driver about to connect to `database` on `server`: after a stop that cut a call on that
  // server (it did not answer within the grace), the error to raise instead of waiting on it once
  // more (IsStopped); otherwise empty.
  std::optional<DriverError> RefuseConnectWhileStopping(const ServerAddress& server,
                                                        const std::string& database) const;

  // Records that a connect to `server` waited out its whole time-out (the server accepted the
  // connection but never answered): the same as a call cut on it, its other sessions included.
  void ConnectTimedOut(const ServerAddress& server);
  // For a driver whose connect to `database` on `server`, begun at `started` with the time-out
  // ConnectTimeoutSeconds(`requestedSeconds`), failed with `cause`: when the connect waited out
  // that whole time-out (and the server is not an embedded file), records it (ConnectTimedOut) and
  // returns the error to raise instead (IsTimedOut, naming the database, the server and the
  // time-out); otherwise empty.
  std::optional<DriverError> ConnectFailed(const ServerAddress& server, const std::string& database,
                                           Clock::time_point started, int requestedSeconds,
                                           const DriverError& cause);
  // A mark for ServersTimedOutSince: the number of time-outs recorded so far.
  uint64_t TimeOutMark() const;
  // The servers of the time-outs recorded after `mark` (each once, in the order recorded). Only
  // the most recent time-outs are kept (a few hundred).
  std::vector<ServerAddress> ServersTimedOutSince(uint64_t mark) const;

  // One open session, registered from its opening to its closing. `abort` ends the session's call
  // in progress at once from another thread and makes its later calls fail; it must not block and
  // must stay valid until the Session is destroyed or MarkClosing was called and no Call runs.
  // With a null watchdog nothing is watched (every Call completes as it will).
  class Session {
   public:
    Session(std::shared_ptr<CallWatchdog> watchdog, ServerAddress server, std::string database,
            std::function<void()> abort);
    // Unregisters; waits for an abort running on the session to return.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The session is being closed: from now on it is aborted only while a Call runs on it (its
    // handle may go away between calls). An abort due but not started is dropped; one running is
    // waited for.
    void MarkClosing();
    // Whether the watchdog has ended the session (a call was cut, or its server was abandoned);
    // its later calls cannot succeed.
    bool Abandoned() const;
    // Raises Error for the way the session was ended, when the watchdog has ended it.
    void RaiseIfAbandoned() const;
    bool Watched() const { return watchdog_ != nullptr; }
    const ServerAddress& Server() const { return server_; }
    const std::string& Database() const { return database_; }
    // The error of a call that `outcome` ended (TimedOut or Stopped): names the database, the
    // server and the bound. `code` is the engine's error code of the failed call, if any.
    DriverError Error(CallOutcome outcome, int64_t code = 0) const;

   private:
    friend class CallWatchdog;
    std::shared_ptr<CallWatchdog> watchdog_;
    ServerAddress server_;
    std::string database_;
    Entry* entry_ = nullptr;  // owned by the watchdog
  };

  // One call of a session, from construction to End (or destruction). A null or unwatched session
  // gives a call that always completes.
  class Call {
   public:
    explicit Call(Session* session);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // Whether the session was given up (and aborted) before the call began: the caller should not
    // touch the engine but raise Session::Error(Outcome()) at once. (A session given up while it
    // was being closed, and not aborted then, runs its call, which is cut at once.)
    bool AbandonedBefore() const { return abandonedBefore_ != CallOutcome::Completed; }
    CallOutcome Outcome() const { return abandonedBefore_; }
    // Ends the watch (waiting for an abort in progress to return) and tells whether the watchdog
    // cut the call. Idempotent.
    CallOutcome End();

   private:
    Session* session_ = nullptr;
    bool ended_ = false;
    CallOutcome abandonedBefore_ = CallOutcome::Completed;
    CallOutcome outcome_ = CallOutcome::Completed;
  };

 private:
  struct Entry {
    ServerAddress server;
    std::function<void()> abort;
    bool inCall = false;
    Clock::time_point deadline;
    CallOutcome cut = CallOutcome::Completed;        // how the watchdog ended the current call
    CallOutcome abandoned = CallOutcome::Completed;  // set once the session was given up
    bool pendingAbort = false;                       // abort() is due on the watchdog's thread
    bool aborting = false;                           // abort() runs on the watchdog's thread
    bool aborted = false;                            // abort() has run
    bool closing = false;                            // see Session::MarkClosing
  };

  Entry* Register(ServerAddress server, std::function<void()> abort);
  void Unregister(Entry* entry);
  CallOutcome BeginCall(Entry* entry);
  CallOutcome EndCall(Entry* entry);
  // Under the lock: the deadline of a call starting now.
  Clock::time_point DeadlineFromNow() const;
  // Under the lock: ends `entry`'s call `how`, abandons the other sessions of its server and, for
  // a time-out, records the server.
  void CutLocked(Entry& entry, CallOutcome how);
  // Under the lock: gives `entry` up and schedules its abort (unless it is closing between calls).
  void AbandonLocked(Entry& entry, CallOutcome how);
  void AbandonServerLocked(const ServerAddress& server, CallOutcome how);
  void RecordTimeOutLocked(const ServerAddress& server);
  // Under the lock: waits until no abort is due or running on `entry`.
  void WaitForAbortLocked(std::unique_lock<std::mutex>& lock, Entry& entry);
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;     // wakes the thread; tells waiters an abort ended
  std::list<Entry> entries_;            // guarded by mutex_
  std::chrono::milliseconds bound_;     // guarded by mutex_
  bool stopping_ = false;               // guarded by mutex_
  std::chrono::milliseconds grace_{0};  // guarded by mutex_
  uint64_t timeOuts_ = 0;               // guarded by mutex_
  std::deque<std::pair<uint64_t, ServerAddress>> recent_;  // guarded by mutex_
  std::set<ServerAddress> cutByStop_;                      // guarded by mutex_
  bool quit_ = false;                                      // guarded by mutex_
  Clock::time_point wakeAt_ = Clock::time_point::max();    // guarded by mutex_: the thread's
                                                           // next look, max() when idle
  std::thread thread_;                                     // started by the first Register
};

// Runs `f`, one call of a session to its server, as a Call of `session` (nullptr: unwatched) and
// returns what `f` returns. `depth` counts the calls in progress on the session: a call made
// inside another is part of it and not watched again. When the watchdog cut the call (also when
// the client library then reported success, as a rollback on a cut session does), or had given
// the session up before it began (then `f` does not run), raises Session::Error. `gone(cut)` hears
// that the session cannot be used any more: `cut` true when the watchdog ended it, false when `f`
// raised a DriverError that says the connection is lost (which is raised on).
template <typename F, typename Gone>
auto RunWatched(CallWatchdog::Session* session, int& depth, F&& f, Gone&& gone) -> decltype(f()) {
  using Result = decltype(f());
  if (depth > 0 || session == nullptr || !session->Watched()) {
    try {
      return f();
    } catch (const DriverError& e) {
      if (e.IsConnectionLost()) gone(false);
      throw;
    }
  }
  CallWatchdog::Call call(session);
  if (call.AbandonedBefore()) {
    gone(true);
    throw session->Error(call.Outcome());
  }
  struct Depth {
    int& count;
    explicit Depth(int& c) : count(c) { ++count; }
    ~Depth() { --count; }
  };
  struct None {};
  std::optional<std::conditional_t<std::is_void_v<Result>, None, Result>> result;
  try {
    Depth inCall(depth);
    if constexpr (std::is_void_v<Result>) {
      f();
    } else {
      result.emplace(f());
    }
  } catch (const DriverError& e) {
    const CallOutcome cut = call.End();
    if (cut != CallOutcome::Completed) {
      gone(true);
      throw session->Error(cut, e.Code());
    }
    if (e.IsConnectionLost()) gone(false);
    throw;
  }
  const CallOutcome cut = call.End();
  if (cut != CallOutcome::Completed) {
    gone(true);
    throw session->Error(cut);
  }
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// Runs `f`, a call that never raises (a rollback, a release, a goodbye), as a Call of `session`
// (see RunWatched): a server that does not answer holds it no longer than the bound. Returns
// false when the watchdog cut it or had given the session up.
template <typename F>
bool RunWatchedQuietly(CallWatchdog::Session* session, int& depth, F&& f) {
  if (depth > 0 || session == nullptr || !session->Watched()) {
    f();
    return true;
  }
  CallWatchdog::Call call(session);
  ++depth;
  f();
  --depth;
  return call.End() == CallOutcome::Completed;
}

}  // namespace zel::driver
