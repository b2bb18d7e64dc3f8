#pragma once

#include <map>
#include <mutex>
#include <string>

#include "tools/sim/scenario.h"

// The requests the simulator is serving at the same moment, all together and per vendor account
// (the UserName of a vendor form), with the most seen at once since the last Clear: what a test
// reads to see that a client's requests overlap, or that they never overlap for one account.
namespace vxsim {

// Thread-safe.
class TInFlight {
 public:
  // One request being served: counted from Enter until the ticket is destroyed.
  class TTicket {
   public:
    TTicket(TInFlight& owner, std::string account, int all, int forAccount)
        : FOwner(&owner), FAccount(std::move(account)), FAll(all), FForAccount(forAccount) {}
    ~TTicket() { FOwner->Leave(FAccount); }
    TTicket(const TTicket&) = delete;
    TTicket& operator=(const TTicket&) = delete;

    // The requests in flight when this one arrived, itself included: all of them, and those of
    // its account (0 without an account).
    int All() const { return FAll; }
    int ForAccount() const { return FForAccount; }

   private:
    TInFlight* FOwner;
    std::string FAccount;
    int FAll;
    int FForAccount;
  };

  // A request arrives; `account` is empty for a request without a vendor account.
  TTicket Enter(const std::string& account);
  // Forgets the most seen at once (the requests in flight stay counted).
  void Clear();
  // {"now": N, "most": N, "most_per_account": {"account": N, ...}}
  Json ToJson() const;

 private:
  void Leave(const std::string& account);

  mutable std::mutex FMutex;
  int FNow = 0;                                // guarded by FMutex
  int FMost = 0;                               // guarded by FMutex
  std::map<std::string, int> FNowPerAccount;   // guarded by FMutex
  std::map<std::string, int> FMostPerAccount;  // guarded by FMutex
};

}  // namespace vxsim
