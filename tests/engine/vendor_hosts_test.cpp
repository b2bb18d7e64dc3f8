// The hosts that stopped answering: how long a mark holds (rest of the tick, retry period), what
// clears it, which failures count.

#include "msgservice/engine/vendor_hosts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zelkit/http/http_client.h"

namespace vxtest::engine {
namespace {

using std::chrono::seconds;
using vx::TVendorHosts;

// A monotonic clock the test moves.
struct TSteadyTestClock {
  // Starts at the clock's zero point, and tests add seconds to it; the function below reads it on
  // every call, so moving it moves what TVendorHosts sees.
  std::chrono::steady_clock::time_point now{};
  TVendorHosts::TSteadyNow Function() {
    // The lambda captures this, so the clock must outlive the TVendorHosts given the function;
    // each test declares the clock first, so it is destroyed last.
    return [this] { return now; };
  }
};

const std::string kHost = "https://vendor.example:443";
const std::string kOther = "https://portal.example:443";

// Trace of the first row: with a retry of 60 and a mark at zero, the host is down with 60 s left;
// after 59 s it has 1 s left; a new tick then changes nothing; one more second ends the retry
// period in a tick that has already begun, so the host is up. In the second row, 120 s leaves 0 s
// to retry, but the host stays down until a new tick begins.
TEST(VendorHostsTest, AMarkHoldsForTheRestOfItsTickAndTheRetryPeriod) {
  // Each row: the retry period, then steps (advance seconds, begin a tick) after one failure,
  // and whether the host is down after each step.
  struct TStep {
    int advance;
    bool newTick;
    bool down;
    long retryIn;  // seconds left reported while down
  };
  struct TCase {
    const char* what;
    int retry;
    std::vector<TStep> steps;
  };
  const std::vector<TCase> cases = {
      {"down at once, for the retry period",
       60,
       {{0, false, true, 60}, {59, false, true, 1}, {0, true, true, 1}, {1, false, false, 0}}},
      {"a tick longer than the retry period keeps it down to its end",
       60,
       {{120, false, true, 0}, {0, true, false, 0}}},
      {"no retry period: only the rest of the tick",
       0,
       {{0, false, true, 0}, {30, false, true, 0}, {0, true, false, 0}}},
      {"a negative retry counts as none", -5, {{0, false, true, 0}, {0, true, false, 0}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TSteadyTestClock clock;
    TVendorHosts hosts(seconds(c.retry), clock.Function());
    hosts.BeginTick();
    EXPECT_FALSE(hosts.Down(kHost));
    // A host that was not already down is a new mark, so MarkDown returns true.
    EXPECT_TRUE(hosts.MarkDown(kHost, "Timeout error occured"));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const TStep& step = c.steps[i];
      clock.now += seconds(step.advance);
      if (step.newTick) hosts.BeginTick();
      // Down gives an optional that is empty when the host is up, and otherwise carries the latest
      // reason and the whole seconds left to retry.
      const auto down = hosts.Down(kHost);
      ASSERT_EQ(down.has_value(), step.down);
      if (down) {
        EXPECT_EQ(down->Reason, "Timeout error occured");
        EXPECT_EQ(down->RetryInSeconds, step.retryIn);
      }
      EXPECT_FALSE(hosts.Down(kOther)) << "another host is not held back";
    }
  }
}

TEST(VendorHostsTest, AnAnswerClearsTheMarkAndAFailedProbeMarksItAgain) {
  TSteadyTestClock clock;
  TVendorHosts hosts(seconds(60), clock.Function());
  hosts.BeginTick();
  EXPECT_TRUE(hosts.MarkDown(kHost, "refused"));
  // Marking a host that is already down returns false, yet it still replaces the reason, as the
  // next line shows.
  EXPECT_FALSE(hosts.MarkDown(kHost, "refused again")) << "already down: nothing new to log";
  EXPECT_EQ(hosts.Down(kHost)->Reason, "refused again");
  hosts.MarkAnswered(kHost);
  EXPECT_FALSE(hosts.Down(kHost));

  EXPECT_TRUE(hosts.MarkDown(kHost, "refused"));
  // 61 s is past the retry period of 60, and the BeginTick call ends the tick of the mark, so both
  // bounds have run out.
  clock.now += seconds(61);
  hosts.BeginTick();
  ASSERT_FALSE(hosts.Down(kHost)) << "the retry period is over: the next request is the probe";
  EXPECT_TRUE(hosts.MarkDown(kHost, "still refused")) << "the failed probe is a new mark";
  // The new mark counts a full retry period from the clock's current time, not from the first
  // mark.
  EXPECT_EQ(hosts.Down(kHost)->RetryInSeconds, 60);
}

TEST(VendorHostsTest, ConcurrentWorkersShareOneState) {
  // No clock is given: time does not need to move, because every mark falls inside the one tick
  // begun here.
  TVendorHosts hosts(seconds(60));
  hosts.BeginTick();
  std::vector<std::thread> workers;
  std::atomic<int> newMarks{0};
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 1000; ++i) {
        const std::string host = "https://h" + std::to_string(i % 4) + ":443";
        // 8 workers each make 1000 marks spread over 4 hosts; only the first mark on each host may
        // return true, so the total stays 4 only if checking and marking happen as one step.
        if (hosts.MarkDown(host, "worker " + std::to_string(w))) ++newMarks;
        EXPECT_TRUE(hosts.Down(host));
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(newMarks.load(), 4) << "each host was newly marked once";
}

TEST(VendorHostsTest, OnlyFailuresOfTheHostCount) {
  const struct {
    zel::THttpErrorKind kind;
    bool hostFailure;
  } cases[] = {
      {zel::THttpErrorKind::Timeout, true},  {zel::THttpErrorKind::Connect, true},
      {zel::THttpErrorKind::Tls, true},      {zel::THttpErrorKind::Transfer, true},
      {zel::THttpErrorKind::Aborted, false}, {zel::THttpErrorKind::Setup, false},
  };
  for (const auto& c : cases) {
    // The cast prints the kind as a number, so a failing row can be identified.
    EXPECT_EQ(vx::IsHostFailure(zel::EHttpError(c.kind, 0, "failure")), c.hostFailure)
        << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace vxtest::engine
