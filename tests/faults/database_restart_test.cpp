// A database server killed with SIGKILL in the middle of a tick of the running program, while an
// order post of a practice on that server is in flight, and started again a little later (the
// MariaDB server; the Firebird server). The practice on that server recovers by itself once the
// server is back, the order the vendor accepted during the outage is recorded without a second
// post, and the practice on another database goes on being served during the outage.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/faults/server_fault_fixture.h"
#include "tests/faults/wait_for.h"

namespace vx {
namespace {

using vxtest::Engine;
using vxtest::app::TMessageRoad;
using vxtest::faults::WaitFor;

class DatabaseRestartTest : public vxtest::faults::TServerFaultTest {};

TEST_P(DatabaseRestartTest, ThePracticeRecoversByItselfAndNoOrderIsPostedTwice) {
  QueueCalls(*onServer_, 1, 2);
  QueueCalls(*other_, 1, 2);
  Spawn();
  ASSERT_TRUE(WaitFor([&] { return Accepted(*onServer_, 1, 2) && Accepted(*other_, 1, 2); }, 60))
      << road_->Binary().StandardError();

  // The vendor holds the first new call's post for a while; the server dies during it.
  const std::string held = Phone(*onServer_, 11);
  road_->Sim().AddFault({{"endpoint", "vendor:VT:New"},
                         {"kind", "delay"},
                         {"delay_ms", 1500},
                         {"times", 1},
                         {"match", held}});
  // The line written after the vendor account was read, as the order goes out.
  const std::string sending = "user: vxdemo pass: *****";
  const int postsBefore = road_->Binary().CountMessage(sending);
  QueueCalls(*onServer_, 11, 3);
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
  EXPECT_TRUE(WaitFor([&] { return Accepted(*onServer_, 11, 13); }, 60))
      << "the practice recovered by itself";
  EXPECT_EQ(Terminate(), 0) << road_->Binary().StandardError();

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
