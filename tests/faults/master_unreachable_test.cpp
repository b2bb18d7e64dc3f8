// The master database out of reach when the program starts (its server killed), and back later:
// the start fails, the program ends with the failure exit code (the service manager starts it
// again, Restart=on-failure), nothing is posted or written meanwhile, and the next start once the
// master is back serves every practice.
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

// The master on the server the test kills; a practice on each engine's test server.
class MasterUnreachableTest : public vxtest::faults::TServerFaultTest {
 protected:
  void SetUp() override {
    StartServer();
    if (IsSkipped()) return;
    road_ = std::make_unique<TMessageRoad>(GetParam(), vxtest::TSimOptions{}, server_->Settings());
    for (Engine engine : {Engine::Firebird, Engine::MariaDB}) {
      if (!vxtest::Unavailable(engine).empty()) continue;
      QueueCalls(road_->AddPractice(engine), 1, 2);
    }
  }
};

TEST_P(MasterUnreachableTest, TheStartFailsAndTheNextStartServesEveryPractice) {
  const int queued = static_cast<int>(ledger_.Queued().size());
  server_->Kill();
  const int code = road_->Binary().WaitAtMost(Spawn(), 60);
  if (code != -1) service_ = -1;  // ended (a program still running is killed at the end)
  EXPECT_EQ(code, 1) << "the failure exit code, for the service manager to start it again";
  EXPECT_EQ(road_->Binary().CountLines("ERROR", "ZelServiceStart.CreateConnectionList: "), 1);
  EXPECT_TRUE(road_->Requests().empty()) << "nothing was posted";
  auto report = ledger_.Check(road_->Sim());
  vxtest::faults::ExpectSound(report);
  EXPECT_EQ(report.Queued, queued);

  // The master is back; the service manager's next start.
  server_->Start();
  Spawn();
  EXPECT_TRUE(WaitFor([&] { return ledger_.Check(road_->Sim()).Accepted == queued; }, 60));
  EXPECT_EQ(Terminate(), 0) << road_->Binary().StandardError();
  report = ledger_.Check(road_->Sim());
  vxtest::faults::ExpectSound(report);
  EXPECT_EQ(report.Accepted, queued);
  EXPECT_TRUE(report.LostAcceptances.empty());
}

INSTANTIATE_TEST_SUITE_P(Masters, MasterUnreachableTest,
                         testing::Values(Engine::Firebird, Engine::MariaDB),
                         vxtest::EngineParamName);

}  // namespace
}  // namespace vx
