/*
 * Keeps one map of the servers marked down, guarded by a single mutex, each with its next probe
 * time, a probing flag and a count of marks. MarkDown adds or refreshes an entry; Admit decides
 * under the lock, runs the caller's probe outside it, then decides again under the lock.
 * ServerAnswers is a probe that opens a fresh session.
 */
#include "msgservice/cycle/server_watch.h"

#include <exception>
#include <utility>

namespace vx {

TServerWatch::TServerWatch(std::chrono::milliseconds retry, std::function<Clock::time_point()> now)
    : retry_(retry), now_(std::move(now)) {}

TServerWatch::Clock::time_point TServerWatch::Now() const { return now_ ? now_() : Clock::now(); }

std::chrono::milliseconds TServerWatch::Retry() const {
  std::lock_guard lock(mutex_);
  return retry_;
}

void TServerWatch::SetRetry(std::chrono::milliseconds retry) {
  std::lock_guard lock(mutex_);
  retry_ = retry;
}

bool TServerWatch::MarkDown(const zel::driver::ServerAddress& server) {
  std::lock_guard lock(mutex_);
  // Marking a server that is already down pushes its next probe out and adds a mark, but returns
  // false, so only the first mark is reported.
  const auto [it, added] = down_.try_emplace(server);
  it->second.nextProbe = Now() + retry_;
  ++it->second.marks;
  return added;
}

bool TServerWatch::IsDown(const zel::driver::ServerAddress& server) const {
  std::lock_guard lock(mutex_);
  return down_.count(server) != 0;
}

TServerAdmission TServerWatch::Admit(const zel::driver::ServerAddress& server,
                                     const std::function<bool()>& probe) {
  uint64_t marks = 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = down_.find(server);
    if (it == down_.end()) return TServerAdmission::Up;
    // While another worker probes, or before the probe is due, the caller is told Down without
    // probing.
    if (it->second.probing || Now() < it->second.nextProbe) return TServerAdmission::Down;
    it->second.probing = true;
    // The mark count is kept so that a MarkDown during the probe can be seen afterwards.
    marks = it->second.marks;
  }
  bool answers = false;
  try {
    answers = probe();
  } catch (...) {
    // A probe that fails in any way found no answer.
  }
  std::lock_guard lock(mutex_);
  const auto it = down_.find(server);
  if (it == down_.end()) return TServerAdmission::Up;
  // For example, the count is 3 when the probe starts and a worker marks the server during the
  // probe, making it 4: the answer is ignored and the server stays down.
  if (answers && it->second.marks == marks) {
    down_.erase(it);
    return TServerAdmission::Recovered;
  }
  // Clearing the flag lets the next due probe run; the retry interval counts from this probe.
  it->second.probing = false;
  it->second.nextProbe = Now() + retry_;
  return TServerAdmission::Down;
}

bool ServerAnswers(const zel::driver::ConnectParams& settings) {
  try {
    const auto session = zel::driver::OpenConnection(settings);
    const bool alive = session->IsAlive();
    session->Close();
    return alive;
  } catch (const std::exception&) {
    return false;  // refused, timed out or failed: not answering
  }
}

}  // namespace vx
