/*
 * Enter waits on one condition variable until the host and account bounds allow a request and then
 * counts it; the permit's destructor calls Leave, which undoes that count and wakes every waiter.
 */
#include "msgservice/engine/vendor_gates.h"

namespace vx {
namespace {

// Joining with a newline gives one account on two hosts two separate busy slots.
std::string AccountKey(const std::string& host, const std::string& account) {
  return host + "\n" + account;
}

}  // namespace

void TVendorGates::SetHostBound(int bound) {
  {
    std::lock_guard lock(FMutex);
    FHostBound = bound;
  }
  FFreed.notify_all();
}

int TVendorGates::HostBound() const {
  std::lock_guard lock(FMutex);
  return FHostBound;
}

TVendorGates::TPermit TVendorGates::Enter(const std::string& host, const std::string& account) {
  const std::string key = AccountKey(host, account);
  std::unique_lock lock(FMutex);
  FFreed.wait(lock, [&] {
    // A bound of 0 or less lets any number of requests through to the host.
    if (FHostBound > 0 && FInFlight[host] >= FHostBound) return false;
    return account.empty() || !FAccountBusy[key];
  });
  ++FInFlight[host];
  if (!account.empty()) FAccountBusy[key] = true;
  return TPermit(*this, host, account);
}

void TVendorGates::Leave(const std::string& host, const std::string& account) {
  {
    std::lock_guard lock(FMutex);
    --FInFlight[host];
    if (!account.empty()) FAccountBusy[AccountKey(host, account)] = false;
  }
  // Waiters wait for different hosts and accounts: each checks its own.
  FFreed.notify_all();
}

}  // namespace vx
