/*
 * Counts requests under one mutex: Enter raises the overall and per-account counts and records new
 * highs, and the returned ticket's destructor calls Leave.
 */
#include "tools/sim/in_flight.h"

#include <algorithm>

namespace vxsim {

TInFlight::TTicket TInFlight::Enter(const std::string& account) {
  std::lock_guard lock(FMutex);
  const int all = ++FNow;
  FMost = std::max(FMost, all);
  int forAccount = 0;
  if (!account.empty()) {
    forAccount = ++FNowPerAccount[account];
    int& most = FMostPerAccount[account];
    most = std::max(most, forAccount);
  }
  return TTicket(*this, account, all, forAccount);
}

void TInFlight::Leave(const std::string& account) {
  std::lock_guard lock(FMutex);
  --FNow;
  if (!account.empty()) --FNowPerAccount[account];
}

void TInFlight::Clear() {
  std::lock_guard lock(FMutex);
  // Highs restart at the current counts, so requests still running keep counting; per-account
  // entries stay in the maps at zero.
  FMost = FNow;
  FMostPerAccount = FNowPerAccount;
}

Json TInFlight::ToJson() const {
  std::lock_guard lock(FMutex);
  Json perAccount = Json::object();
  for (const auto& [account, most] : FMostPerAccount) perAccount[account] = most;
  return {{"now", FNow}, {"most", FMost}, {"most_per_account", perAccount}};
}

}  // namespace vxsim
