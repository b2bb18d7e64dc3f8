// A database server killed with SIGKILL in the middle of a tick of the running program, while an
// order post of a practice on that server is in flight, and started again a little later (the
// MariaDB server; the Firebird server). The practice on that server recovers by itself once the
// server is back, the order the vendor accepted during the outage is recorded without a second
// post, and the practice on another database goes on being served during the outage.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "tests/faults/private_server.h"
#include "tests/faults/record_ledger.h"

namespace vx {
namespace {

using vxtest::Engine;
using vxtest::app::TMessageRoad;
using vxtest::app::TPractice;
using vxtest::faults::TKillableServer;
using vxtest::faults::TRecordLedger;

// Polls `done` until it holds; false when `seconds` pass first.
bool WaitFor(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A ten-digit number of its own for call `id` (below 1000) of practice `p`.
std::string Phone(const TPractice& p, int id) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03d1", id);
  return "555" + std::to_string(p.number) + "77" + digits;
}

// The program as the service manager runs it, started at once and ticking every 200 ms.
const std::vector<std::string> kServiceArgs = {"--delay-start", "0", "--tick-interval", "200"};

class DatabaseRestartTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (const std::string why = TKillableServer::Unavailable(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    server_ = std::make_unique<TKillableServer>(GetParam(), folder_.path());
    road_ = std::make_unique<TMessageRoad>(Engine::Firebird);
    served_ = &road_->AddPractice(GetParam(), server_->Settings());
    other_ = &road_->AddPractice(Engine::Firebird);
  }
  void TearDown() override {
    road_.reset();
    server_.reset();
  }

  // Queues `count` calls in practice `p` from id `first` on.
  void QueueCalls(const TPractice& p, int first, int count) {
    for (int id = first; id < first + count; ++id) {
      const std::string phone = Phone(p, id);
      TMessageRoad::Queue(p, id, "HOME_PHONE", phone);
      ledger_.Add(p, "MSGCTR_ARCHIVE", id, phone);
    }
  }
  // Whether every call of `p` from `first` to `last` is at stage 1 (false while `p`'s server is
  // down).
  static bool Accepted(const TPractice& p, int first, int last) {
    try {
      return p.db->Rows("SELECT COUNT(*) FROM MSGCTR_ARCHIVE WHERE STAGE = 1 AND ID BETWEEN " +
                        std::to_string(first) + " AND " + std::to_string(last)) ==
             std::vector<std::string>{std::to_string(last - first + 1)};
    } catch (const std::exception&) {
      return false;
    }
  }

  vxtest::TempDir folder_;
  std::unique_ptr<TKillableServer> server_;
  std::unique_ptr<TMessageRoad> road_;
  TPractice* served_ = nullptr;  // on the server that is killed
  TPractice* other_ = nullptr;   // embedded Firebird
  TRecordLedger ledger_;
};

TEST_P(DatabaseRestartTest, ThePracticeRecoversByItselfAndNoOrderIsPostedTwice) {
  QueueCalls(*served_, 1, 2);
  QueueCalls(*other_, 1, 2);
  const pid_t service = road_->Binary().Spawn(kServiceArgs);
  ASSERT_TRUE(WaitFor([&] { return Accepted(*served_, 1, 2) && Accepted(*other_, 1, 2); }, 60))
      << road_->Binary().StandardError();

  // The vendor holds the first new call's post for a while; the server dies during it.
  const std::string held = Phone(*served_, 11);
  road_->Sim().AddFault({{"endpoint", "vendor:VT:New"},
                         {"kind", "delay"},
                         {"delay_ms", 1500},
                         {"times", 1},
                         {"match", held}});
  // The line written after the vendor account was read, as the order goes out.
  const std::string sending = "user: vxdemo pass: *****";
  const int postsBefore = road_->Binary().CountMessage(sending);
  QueueCalls(*served_, 11, 3);
  ASSERT_TRUE(WaitFor([&] { return road_->Binary().CountMessage(sending) > postsBefore; }, 60));
  server_->Kill();

  // The other practice is served while the server is down.
  QueueCalls(*other_, 11, 2);
  EXPECT_TRUE(WaitFor([&] { return Accepted(*other_, 11, 12); }, 60));
  // The accepted post could not be recorded: its identifier is kept for the next run.
  EXPECT_TRUE(WaitFor(
      [&] {
        return road_->Binary().CountLines("ERROR",
                                          "The vendor accepted MSGCTR_ARCHIVE record id "
                                          "11 of ") == 1;
      },
      30));

  server_->Start();
  EXPECT_TRUE(WaitFor([&] { return Accepted(*served_, 11, 13); }, 60))
      << "the practice recovered by itself";
  ::kill(service, SIGTERM);
  EXPECT_EQ(road_->Binary().Wait(service), 0) << road_->Binary().StandardError();

  EXPECT_EQ(road_->Binary().CountLines("INFO", "Writing the kept vendor message id "), 1);

  const auto report = ledger_.Check(road_->Sim());
  vxtest::faults::ExpectSound(report);
  EXPECT_TRUE(report.LostAcceptances.empty()) << "posted once per acceptance";
  EXPECT_EQ(report.Accepted, 9);
}

INSTANTIATE_TEST_SUITE_P(Servers, DatabaseRestartTest,
                         testing::Values(Engine::Firebird, Engine::MariaDB),
                         vxtest::EngineParamName);

}  // namespace
}  // namespace vx
