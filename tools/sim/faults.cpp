/*
 * Parses fault descriptions into rules, keeps them in a mutex-guarded table that request handlers
 * query by endpoint name and request text, and performs the two faults that act on the socket
 * itself. A handler calls Take once per request and acts on the returned copy; a counted rule is
 * used up by that call. Held requests check the client's socket between 50 ms waits on a
 * TStopSignal, so Stop frees them promptly.
 */
#include "tools/sim/faults.h"

#include <fnmatch.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

namespace vxsim {

namespace {

// One table serves both directions: FaultFromJson maps names to kinds and FaultKindName maps kinds
// back to names.
const std::vector<std::pair<std::string, TFaultKind>>& KindNames() {
  static const std::vector<std::pair<std::string, TFaultKind>> names = {
      {"delay", TFaultKind::Delay},
      {"timeout", TFaultKind::Timeout},
      {"status", TFaultKind::Status},
      {"malformed", TFaultKind::Malformed},
      {"drop", TFaultKind::Drop}};
  return names;
}

// Only TLS requests give a descriptor here; otherwise -1, and the hold and drop helpers then have
// no socket to watch or reset.
int SocketOf(const httplib::Request& req) { return req.ssl != nullptr ? SSL_get_fd(req.ssl) : -1; }

}  // namespace

std::string FaultKindName(TFaultKind kind) {
  for (const auto& [name, value] : KindNames()) {
    if (value == kind) return name;
  }
  return "status";
}

TFaultRule FaultFromJson(const Json& json) {
  TFaultRule rule;
  rule.Endpoint = json.value("endpoint", std::string("*"));
  const std::string kind = json.value("kind", std::string());
  bool known = false;
  for (const auto& [name, value] : KindNames()) {
    if (name == kind) rule.Kind = value, known = true;
  }
  // A missing "kind" reads as the empty string and is rejected here as well.
  if (!known) throw std::invalid_argument("unknown fault kind \"" + kind + "\"");
  rule.DelayMs = json.value("delay_ms", 0L);
  rule.HoldMs = json.value("hold_ms", 0L);
  rule.Status = json.value("status", 500);
  if (json.contains("body")) rule.Body = json["body"].get<std::string>();
  // Any negative count means every request, since Take only decrements positive counts.
  rule.Times = json.value("times", -1);
  rule.Match = json.value("match", std::string());
  if (rule.Times == 0) throw std::invalid_argument("a fault with \"times\": 0 never happens");
  return rule;
}

Json FaultToJson(const TFaultRule& rule) {
  Json json = {{"endpoint", rule.Endpoint}, {"kind", FaultKindName(rule.Kind)}};
  if (rule.Kind == TFaultKind::Delay) json["delay_ms"] = rule.DelayMs;
  if (rule.Kind == TFaultKind::Timeout) json["hold_ms"] = rule.HoldMs;
  if (rule.Kind == TFaultKind::Status) json["status"] = rule.Status;
  if (rule.Body) json["body"] = *rule.Body;
  json["times"] = rule.Times;
  if (!rule.Match.empty()) json["match"] = rule.Match;
  return json;
}

void TFaultTable::Add(TFaultRule rule) {
  std::lock_guard lock(FMutex);
  FRules.push_back(std::move(rule));
}

void TFaultTable::Clear() {
  std::lock_guard lock(FMutex);
  FRules.clear();
}

std::optional<TFaultRule> TFaultTable::Take(const std::string& endpoint,
                                            const std::string& content) {
  std::lock_guard lock(FMutex);
  for (auto it = FRules.begin(); it != FRules.end(); ++it) {
    // Flags 0 let "*" cross ":" too, so "vendor:*:New" matches "vendor:VT:New"; a non-zero result
    // is no match.
    if (fnmatch(it->Endpoint.c_str(), endpoint.c_str(), 0) != 0) continue;
    if (!it->Match.empty() && content.find(it->Match) == std::string::npos) continue;
    TFaultRule hit = *it;
    // With times 2 the first hit leaves 1 and the second reaches 0 and removes the rule; when
    // several rules match, the earliest added wins.
    if (it->Times > 0 && --it->Times == 0) FRules.erase(it);
    return hit;
  }
  return std::nullopt;
}

Json TFaultTable::ToJson() const {
  std::lock_guard lock(FMutex);
  Json list = Json::array();
  for (const auto& rule : FRules) list.push_back(FaultToJson(rule));
  return list;
}

void TStopSignal::Stop() {
  {
    std::lock_guard lock(FMutex);
    FStopped = true;
  }
  FWake.notify_all();
}

bool TStopSignal::Stopped() const {
  std::lock_guard lock(FMutex);
  return FStopped;
}

bool TStopSignal::WaitFor(long ms) {
  std::unique_lock lock(FMutex);
  return FWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FStopped; });
}

void HoldUntilClientLeaves(const httplib::Request& req, long holdMs, TStopSignal& stop) {
  using Clock = std::chrono::steady_clock;
  // A hold of 0 or less becomes 600000 ms, the ten-minute cap.
  const auto deadline = Clock::now() + std::chrono::milliseconds(holdMs > 0 ? holdMs : 600000);
  const int fd = SocketOf(req);
  while (Clock::now() < deadline) {
    // Each pass waits at most 50 ms, so a stop or a hang-up is noticed within about that time.
    if (stop.WaitFor(50)) return;
    if (fd < 0) continue;
    // The client gives up by closing the connection: a hang-up shows as end of input.
    pollfd watch{fd, POLLRDHUP, 0};
    // Timeout 0 makes this a check, not a wait; POLLHUP and POLLERR are reported even though only
    // POLLRDHUP is asked for.
    if (poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
  }
}

void DropConnection(const httplib::Request& req) {
  const int fd = SocketOf(req);
  if (fd < 0) return;
  // Reset rather than close politely, as a crashed server or a broken network path does.
  linger reset{1, 0};
  // A zero linger time makes the eventual close of the descriptor abort the connection with a
  // reset instead of the normal close.
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  shutdown(fd, SHUT_RDWR);
}

}  // namespace vxsim
