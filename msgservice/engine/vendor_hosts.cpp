/*
 * Keeps one mark per down host with its reason, its hold end and its tick: MarkDown sets it,
 * MarkAnswered erases it, Down reports it while the tick or the hold lasts, and BeginTick advances
 * the tick and drops expired marks.
 */
#include "msgservice/engine/vendor_hosts.h"

#include <algorithm>
#include <utility>

#include "zelkit/http/http_client.h"

namespace vx {

TVendorHosts::TVendorHosts(std::chrono::seconds retry, TSteadyNow now)
    : FRetry(std::max(retry, std::chrono::seconds(0))), FNow(std::move(now)) {
  if (!FNow) FNow = [] { return std::chrono::steady_clock::now(); };
}

void TVendorHosts::BeginTick() {
  std::lock_guard lock(FMutex);
  ++FTick;
  // Marks whose hold has ended are forgotten, so the map holds only hosts that are down.
  const auto now = FNow();
  std::erase_if(FMarks, [&](const auto& item) { return item.second.Until <= now; });
}

bool TVendorHosts::MarkDown(const std::string& host, const std::string& reason) {
  const auto now = FNow();
  std::lock_guard lock(FMutex);
  const auto it = FMarks.find(host);
  // The host is already down when its mark is from this tick or still within its hold; the new
  // mark restarts the hold either way.
  const bool wasDown = it != FMarks.end() && (it->second.Tick == FTick || now < it->second.Until);
  FMarks[host] = {reason, now + FRetry, FTick};
  return !wasDown;
}

void TVendorHosts::MarkAnswered(const std::string& host) {
  std::lock_guard lock(FMutex);
  FMarks.erase(host);
}

std::optional<TVendorHostDown> TVendorHosts::Down(const std::string& host) const {
  const auto now = FNow();
  std::lock_guard lock(FMutex);
  const auto it = FMarks.find(host);
  if (it == FMarks.end()) return std::nullopt;
  const TMark& mark = it->second;
  if (mark.Tick != FTick && now >= mark.Until) return std::nullopt;
  // Rounded up, so 0.2 s left reads as 1; a mark held by its tick alone is past Until, and its
  // negative count is clamped to 0.
  const auto left = std::chrono::ceil<std::chrono::seconds>(mark.Until - now);
  return TVendorHostDown{mark.Reason, std::max<long>(0, static_cast<long>(left.count()))};
}

bool IsHostFailure(const zel::EHttpError& e) {
  switch (e.Kind()) {
    case zel::THttpErrorKind::Timeout:
    case zel::THttpErrorKind::Connect:
    case zel::THttpErrorKind::Tls:
    case zel::THttpErrorKind::Transfer:
      return true;
    case zel::THttpErrorKind::Aborted:
    case zel::THttpErrorKind::Setup:
      return false;
  }
  // A kind outside the switch counts as no host failure.
  return false;
}

}  // namespace vx
