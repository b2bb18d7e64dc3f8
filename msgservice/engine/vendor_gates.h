#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

// The bounds on the vendor requests in flight at once, over every exchanger of one engine (the
// workers of a tick serve their practices at the same time): at most a set number to one vendor
// host, so that many workers do not press one destination harder than it is meant to be pressed,
// and at most one per vendor account on that host, so that two practices sharing an account never
// post at once (the vendor serialises an account's orders; an account's requests in parallel only
// queue there and may be refused).
//
//   TVendorGates gates;
//   gates.SetHostBound(16);
//   {
//     const TVendorGates::TPermit permit = gates.Enter(zel::UrlOrigin(url), user);
//     client.PostForm(url, fields);          // in flight while the permit lives
//   }
//
// Thread-safe. Enter waits, without bound of its own, until the request may go: each request
// ahead of it is bounded by its HTTP time-out.
namespace vx {

class TVendorGates {
 public:
  // A request allowed to be in flight, until the permit is destroyed.
  class TPermit {
   public:
    TPermit(TVendorGates& gates, std::string host, std::string account)
        : FGates(&gates), FHost(std::move(host)), FAccount(std::move(account)) {}
    ~TPermit() { FGates->Leave(FHost, FAccount); }
    TPermit(const TPermit&) = delete;
    TPermit& operator=(const TPermit&) = delete;

   private:
    TVendorGates* FGates;
    std::string FHost;
    std::string FAccount;
  };

  // At most `bound` requests in flight per host; 0 or less: no bound but the accounts'.
  void SetHostBound(int bound);
  int HostBound() const;

  // Waits until a request to `host` under `account` may go (fewer than the bound in flight to the
  // host, none of the account's) and returns its permit. An empty `account` is bound by the host
  // only.
  TPermit Enter(const std::string& host, const std::string& account);

 private:
  void Leave(const std::string& host, const std::string& account);

  mutable std::mutex FMutex;
  std::condition_variable FFreed;
  int FHostBound = 0;                        // GUARDED_BY(FMutex)
  std::map<std::string, int> FInFlight;      // GUARDED_BY(FMutex) per host
  std::map<std::string, bool> FAccountBusy;  // GUARDED_BY(FMutex) per host + "\n" + account
};

}  // namespace vx
