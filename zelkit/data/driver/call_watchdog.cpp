/*
 * Bounds every call a database session makes and cuts calls that run too long. Each Session
 * registers an entry holding its server and an abort function; a Call brackets one call with
 * BeginCall and EndCall, which set and clear a deadline. A background thread, started by the first
 * Register, cuts overdue calls, abandons every session of the same server, and runs the aborts
 * without the lock while EndCall, Unregister and MarkClosing wait for them to finish. CancelAll
 * shortens deadlines for shutdown, and each time-out gets an increasing number so callers can ask
 * which servers timed out since a mark.
 */
#include "zelkit/data/driver/call_watchdog.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace zel::driver {
namespace {

// Time-outs kept for ServersTimedOutSince.
constexpr size_t kRecentTimeOuts = 256;

// Whole seconds, rounded up.
int CeilSeconds(std::chrono::milliseconds ms) {
  // Rounds up, e.g. 1500 ms gives 2 and 0 ms gives 0.
  return static_cast<int>((ms.count() + 999) / 1000);
}

// "60 s", "1.5 s".
std::string BoundText(std::chrono::milliseconds ms) {
  // 60000 ms gives "60 s"; other values use three significant digits, so 1500 ms gives "1.5 s" and
  // 12345 ms gives "12.3 s".
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.3g s", static_cast<double>(ms.count()) / 1000.0);
  return text;
}

}  // namespace

// A zero or negative bound becomes 1 ms, so every deadline lies after the call begins.
CallWatchdog::CallWatchdog(std::chrono::milliseconds callBound)
    : bound_(std::max(callBound, std::chrono::milliseconds(1))) {}

CallWatchdog::~CallWatchdog() {
  {
    std::lock_guard lock(mutex_);
    // quit_ is set under the lock so that Run, once woken, sees it before it waits again.
    quit_ = true;
  }
  changed_.notify_all();
  // The join lets an abort already running finish before the members go.
  if (thread_.joinable()) thread_.join();
}

std::chrono::milliseconds CallWatchdog::CallBound() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

void CallWatchdog::SetCallBound(std::chrono::milliseconds bound) {
  std::lock_guard lock(mutex_);
  bound_ = std::max(bound, std::chrono::milliseconds(1));
}

int CallWatchdog::ConnectTimeoutSeconds(int requested) const {
  std::lock_guard lock(mutex_);
  // Example: bound 60 s, stopping with grace 5 s, requested 30 gives 5; a request of 0 or less is
  // ignored, and the result is at least 1.
  int limit = CeilSeconds(bound_);
  if (stopping_) limit = std::min(limit, CeilSeconds(grace_));
  if (requested > 0) limit = std::min(limit, requested);
  return std::max(limit, 1);
}

void CallWatchdog::CancelAll(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    // A later CancelAll can only shorten the grace, never lengthen it.
    grace_ = stopping_ ? std::min(grace_, grace) : grace;
    stopping_ = true;
    const Clock::time_point cut = Clock::now() + grace_;
    for (Entry& e : entries_) {
      // Only calls already running have their deadline pulled in; later calls get it through
      // DeadlineFromNow.
      if (e.inCall) e.deadline = std::min(e.deadline, cut);
    }
  }
  changed_.notify_all();
}

bool CallWatchdog::Stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::optional<DriverError> CallWatchdog::RefuseConnectWhileStopping(
    const ServerAddress& server, const std::string& database) const {
  {
    std::lock_guard lock(mutex_);
    // Only servers whose call was cut by the stop are refused; the others may still be connected
    // to while stopping.
    if (!stopping_ || cutByStop_.count(server) == 0) return std::nullopt;
  }
  return DriverError(DriverError::Kind::Stopped, server.provider,
                     "No connect to the database " + database + " on " + server.ToString() +
                         ": the service is stopping and the server did not answer",
                     0);
}

void CallWatchdog::ConnectTimedOut(const ServerAddress& server) {
  {
    std::lock_guard lock(mutex_);
    RecordTimeOutLocked(server);
    // A connect time-out counts like a cut call: it is recorded and every open session on that
    // server is given up.
    AbandonServerLocked(server, CallOutcome::TimedOut);
  }
  changed_.notify_all();
}

std::optional<DriverError> CallWatchdog::ConnectFailed(const ServerAddress& server,
                                                       const std::string& database,
                                                       Clock::time_point started,
                                                       int requestedSeconds,
                                                       const DriverError& cause) {
  // An embedded database has no server to wait for, so its failure never counts as a time-out.
  if (server.Embedded()) return std::nullopt;
  const int seconds = ConnectTimeoutSeconds(requestedSeconds);
  // A refusal comes at once; a server that takes the connection and never answers holds the
  // client for the whole time-out (less a little: the client library counts from its own start).
  if (Clock::now() - started < std::chrono::seconds(seconds) - std::chrono::milliseconds(250)) {
    return std::nullopt;
  }
  ConnectTimedOut(server);
  return DriverError(DriverError::Kind::TimedOut, server.provider,
                     "The database " + database + " on " + server.ToString() +
                         " did not answer within " + std::to_string(seconds) +
                         " s of connecting: " + cause.what(),
                     cause.Code());
}

uint64_t CallWatchdog::TimeOutMark() const {
  std::lock_guard lock(mutex_);
  return timeOuts_;
}

std::vector<ServerAddress> CallWatchdog::ServersTimedOutSince(uint64_t mark) const {
  std::lock_guard lock(mutex_);
  std::vector<ServerAddress> servers;
  std::set<ServerAddress> seen;
  // recent_ holds numbers in increasing order; each server appears once, in the order of its first
  // time-out after the mark.
  for (const auto& [number, server] : recent_) {
    if (number > mark && seen.insert(server).second) servers.push_back(server);
  }
  return servers;
}

CallWatchdog::Entry* CallWatchdog::Register(ServerAddress server, std::function<void()> abort) {
  std::lock_guard lock(mutex_);
  // The thread is started under the lock, so concurrent first registrations start only one.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  entries_.push_back(Entry{});
  Entry& e = entries_.back();
  e.server = std::move(server);
  e.abort = std::move(abort);
  return &e;
}

void CallWatchdog::Unregister(Entry* entry) {
  std::unique_lock lock(mutex_);
  // The owner is about to release the session's handle: an abort not yet started must not run.
  entry->pendingAbort = false;
  WaitForAbortLocked(lock, *entry);
  entries_.remove_if([entry](const Entry& e) { return &e == entry; });
}

CallWatchdog::Clock::time_point CallWatchdog::DeadlineFromNow() const {
  // While stopping, a new call gets the shorter of the bound and the grace.
  return Clock::now() + (stopping_ ? std::min(bound_, grace_) : bound_);
}

CallOutcome CallWatchdog::BeginCall(Entry* entry) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Once a session is given up and its abort has run, every further call is refused at once with
    // the reason it was given up.
    if (entry->abandoned != CallOutcome::Completed && entry->aborted) return entry->abandoned;
    entry->inCall = true;
    entry->cut = CallOutcome::Completed;
    // A session given up while it was being closed was not aborted then (its handle could have
    // gone): its call is cut at once, while the call holds the handle.
    entry->deadline =
        entry->abandoned != CallOutcome::Completed ? Clock::now() : DeadlineFromNow();
    // wakeAt_ is when the thread means to wake, and the lowest time while it is busy, so it is
    // woken only when this deadline comes earlier.
    wake = entry->deadline < wakeAt_;
  }
  if (wake) changed_.notify_all();
  return CallOutcome::Completed;
}

CallOutcome CallWatchdog::EndCall(Entry* entry) {
  std::unique_lock lock(mutex_);
  entry->inCall = false;
  WaitForAbortLocked(lock, *entry);
  // The cut is handed back once and reset, so the next call starts clean.
  return std::exchange(entry->cut, CallOutcome::Completed);
}

void CallWatchdog::WaitForAbortLocked(std::unique_lock<std::mutex>& lock, Entry& entry) {
  changed_.wait(lock, [&entry] { return !entry.pendingAbort && !entry.aborting; });
}

void CallWatchdog::CutLocked(Entry& entry, CallOutcome how) {
  // Cutting one call gives up its session and every other session on the same server.
  entry.cut = how;
  AbandonLocked(entry, how);
  if (how == CallOutcome::TimedOut) RecordTimeOutLocked(entry.server);
  if (how == CallOutcome::Stopped) cutByStop_.insert(entry.server);
  AbandonServerLocked(entry.server, how);
}

void CallWatchdog::AbandonLocked(Entry& entry, CallOutcome how) {
  // The first reason a session is given up is kept.
  if (entry.abandoned == CallOutcome::Completed) entry.abandoned = how;
  if (entry.aborted || entry.pendingAbort || entry.aborting) return;
  // A session being closed may have released its handle between calls.
  if (entry.inCall || !entry.closing) entry.pendingAbort = true;
}

void CallWatchdog::AbandonServerLocked(const ServerAddress& server, CallOutcome how) {
  for (Entry& e : entries_) {
    if (e.server == server) AbandonLocked(e, how);
  }
}

void CallWatchdog::RecordTimeOutLocked(const ServerAddress& server) {
  // Each time-out gets the next number; only the latest 256 are kept.
  recent_.emplace_back(++timeOuts_, server);
  while (recent_.size() > kRecentTimeOuts) recent_.pop_front();
}

void CallWatchdog::Run() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Entry& e : entries_) {
      // Calls not running, or already cut, have no deadline to watch.
      if (!e.inCall || e.cut != CallOutcome::Completed) continue;
      if (e.deadline <= now) {
        // While stopping, an overdue call is reported as stopped rather than timed out.
        CutLocked(e, stopping_ ? CallOutcome::Stopped : CallOutcome::TimedOut);
      } else {
        next = std::min(next, e.deadline);
      }
    }
    // The aborts run without the lock: a client library may take a moment, and the owners'
    // EndCall and Unregister wait for them (entries stay put while an abort runs).
    std::vector<Entry*> due;
    for (Entry& e : entries_) {
      if (!e.pendingAbort) continue;
      e.pendingAbort = false;
      e.aborting = true;
      due.push_back(&e);
    }
    if (!due.empty()) {
      lock.unlock();
      for (Entry* e : due) {
        try {
          e->abort();
        } catch (...) {
          // The session is given up either way; its next call fails on its own.
        }
      }
      lock.lock();
      for (Entry* e : due) {
        e->aborting = false;
        e->aborted = true;
      }
      changed_.notify_all();
      // Deadlines may have passed during the aborts, so the entries are checked again before
      // sleeping.
      continue;  // look again: time passed while aborting
    }
    wakeAt_ = next;
    if (next == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
    // While awake, wakeAt_ holds the lowest time, so BeginCall does not wake a thread that is
    // about to rescan anyway.
    wakeAt_ = Clock::time_point::min();
  }
}

// ---- Session and Call ---------------------------------------------------------------------------

CallWatchdog::Session::Session(std::shared_ptr<CallWatchdog> watchdog, ServerAddress server,
                               std::string database, std::function<void()> abort)
    : watchdog_(std::move(watchdog)), server_(std::move(server)), database_(std::move(database)) {
  // Without a watchdog the session is not watched and its methods do nothing.
  if (watchdog_) {
    entry_ = watchdog_->Register(server_, std::move(abort));
  }
}

CallWatchdog::Session::~Session() {
  if (watchdog_) watchdog_->Unregister(entry_);
}

void CallWatchdog::Session::MarkClosing() {
  if (!watchdog_) return;
  std::unique_lock lock(watchdog_->mutex_);
  entry_->closing = true;
  // A session closing between calls may release its handle, so an abort not yet started is
  // cancelled.
  if (!entry_->inCall) entry_->pendingAbort = false;
  watchdog_->WaitForAbortLocked(lock, *entry_);
}

bool CallWatchdog::Session::Abandoned() const {
  if (!watchdog_) return false;
  std::lock_guard lock(watchdog_->mutex_);
  return entry_->abandoned != CallOutcome::Completed;
}

void CallWatchdog::Session::RaiseIfAbandoned() const {
  if (!watchdog_) return;
  CallOutcome how = CallOutcome::Completed;
  {
    std::lock_guard lock(watchdog_->mutex_);
    how = entry_->abandoned;
  }
  // Raises DriverError of kind TimedOut or Stopped, with a message naming the database and server.
  if (how != CallOutcome::Completed) throw Error(how);
}

DriverError CallWatchdog::Session::Error(CallOutcome outcome, int64_t code) const {
  const std::string where =
      "database " + database_ + (server_.Embedded() ? "" : " on " + server_.ToString());
  // Without a watchdog the message names kDefaultCallBound.
  const std::chrono::milliseconds bound =
      watchdog_ ? watchdog_->CallBound() : std::chrono::milliseconds(kDefaultCallBound);
  if (outcome == CallOutcome::Stopped) {
    return DriverError(DriverError::Kind::Stopped, server_.provider,
                       "A call to the " + where + " was cancelled: the service is stopping", code);
  }
  return DriverError(DriverError::Kind::TimedOut, server_.provider,
                     "The " + where + " did not answer within " + BoundText(bound) +
                         " (DatabaseCallTimeoutSeconds); the session was discarded",
                     code);
}

CallWatchdog::Call::Call(Session* session) {
  if (session == nullptr || !session->watchdog_) return;
  // A call on a session already given up does not begin: End returns that reason without calling
  // EndCall.
  abandonedBefore_ = session->watchdog_->BeginCall(session->entry_);
  if (abandonedBefore_ == CallOutcome::Completed) {
    session_ = session;
  } else {
    ended_ = true;
    outcome_ = abandonedBefore_;
  }
}

CallWatchdog::Call::~Call() { End(); }

CallOutcome CallWatchdog::Call::End() {
  // End runs EndCall at most once, so an explicit End followed by the destructor is harmless.
  if (ended_) return outcome_;
  ended_ = true;
  if (session_ != nullptr) {
    outcome_ = session_->watchdog_->EndCall(session_->entry_);
  }
  return outcome_;
}

}  // namespace zel::driver
