// The master database out of reach when the program starts (its server killed), and back later:
// the start fails, the program ends with the failure exit code (the service manager starts it
// again, Restart=on-failure), nothing is posted or written meanwhile, and the next start once the
// master is back serves every practice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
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

const std::vector<std::string> kServiceArgs = {"--delay-start", "0", "--tick-interval", "200"};

class MasterUnreachableTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (const std::string why = TKillableServer::Unavailable(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    server_ = std::make_unique<TKillableServer>(GetParam(), folder_.path());
    road_ = std::make_unique<TMessageRoad>(GetParam(), vxtest::TSimOptions{}, server_->Settings());
    for (Engine engine : {Engine::Firebird, Engine::MariaDB}) {
      if (!vxtest::Unavailable(engine).empty()) continue;
      const TPractice& p = road_->AddPractice(engine);
      for (int id : {1, 2}) {
        const std::string phone = "555" + std::to_string(p.number) + "66010" + std::to_string(id);
        TMessageRoad::Queue(p, id, "HOME_PHONE", phone);
        ledger_.Add(p, "MSGCTR_ARCHIVE", id, phone);
      }
    }
  }
  void TearDown() override {
    road_.reset();
    server_.reset();
  }

  vxtest::TempDir folder_;
  std::unique_ptr<TKillableServer> server_;
  std::unique_ptr<TMessageRoad> road_;
  TRecordLedger ledger_;
};

TEST_P(MasterUnreachableTest, TheStartFailsAndTheNextStartServesEveryPractice) {
  const int queued = static_cast<int>(ledger_.Queued().size());
  server_->Kill();
  const pid_t first = road_->Binary().Spawn(kServiceArgs);
  const int code = road_->Binary().WaitAtMost(first, 60);
  if (code == -1) {
    ::kill(first, SIGKILL);
    road_->Binary().Wait(first);
  }
  EXPECT_EQ(code, 1) << "the failure exit code, for the service manager to start it again";
  EXPECT_EQ(road_->Binary().CountLines("ERROR", "ZelServiceStart.CreateConnectionList: "), 1);
  EXPECT_TRUE(road_->Requests().empty()) << "nothing was posted";
  auto report = ledger_.Check(road_->Sim());
  vxtest::faults::ExpectSound(report);
  EXPECT_EQ(report.Queued, queued);

  // The master is back; the service manager's next start.
  server_->Start();
  const pid_t second = road_->Binary().Spawn(kServiceArgs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    report = ledger_.Check(road_->Sim());
  } while (report.Accepted < queued && std::chrono::steady_clock::now() < deadline);
  ::kill(second, SIGTERM);
  EXPECT_EQ(road_->Binary().Wait(second), 0) << road_->Binary().StandardError();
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
