// The bounds of the vendor requests in flight: per host and per account, over many threads.
#include "msgservice/engine/vendor_gates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxtest::engine {
namespace {

using vx::TVendorGates;

// Workers that each send requests under an account to one host, holding each permit while they
// note what is in flight: never more than the host's bound, never two of one account.
TEST(VendorGatesTest, NoMoreThanTheBoundPerHostAndOnePerAccount) {
  struct Case {
    int bound;                          // SetHostBound
    std::vector<std::string> accounts;  // one worker each
    int most;                           // the most in flight at once may not exceed this
  };
  const Case cases[] = {
      {2, {"a", "b", "c", "d", "e"}, 2},  // the host's bound
      {8, {"a", "a", "a", "b", "b"}, 2},  // the accounts' bound: two accounts
      {0, {"a", "a", "a", "a"}, 1},       // no host bound: one account, one at a time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("bound " + std::to_string(c.bound));
    TVendorGates gates;
    gates.SetHostBound(c.bound);
    std::mutex mutex;
    int inFlight = 0, most = 0;
    std::map<std::string, int> perAccount;
    int accountOverlaps = 0;
    {
      std::vector<std::jthread> workers;
      for (const std::string& account : c.accounts) {
        workers.emplace_back([&, account] {
          for (int i = 0; i < 200; ++i) {
            const TVendorGates::TPermit permit = gates.Enter("https://vendor:443", account);
            {
              std::lock_guard lock(mutex);
              most = std::max(most, ++inFlight);
              if (++perAccount[account] > 1) ++accountOverlaps;
            }
            std::this_thread::yield();
            std::lock_guard lock(mutex);
            --inFlight;
            --perAccount[account];
          }
        });
      }
    }
    EXPECT_LE(most, c.most);
    EXPECT_EQ(accountOverlaps, 0);
  }
}

// A request over the bound waits until one in flight ends; another host is not held back.
TEST(VendorGatesTest, ARequestWaitsForItsTurnOnItsOwnHostOnly) {
  TVendorGates gates;
  gates.SetHostBound(1);
  std::atomic<bool> holding{false}, release{false}, sent{false};
  std::jthread holder([&] {
    const TVendorGates::TPermit permit = gates.Enter("https://one:443", "a");
    holding = true;
    while (!release) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  std::jthread waiting([&] {
    const TVendorGates::TPermit permit = gates.Enter("https://one:443", "b");
    sent = true;
  });
  // Another host goes at once, under the same account name too.
  { const TVendorGates::TPermit other = gates.Enter("https://two:443", "a"); }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent) << "the host's one request is in flight";
  release = true;
  holder.join();
  waiting.join();
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace vxtest::engine
