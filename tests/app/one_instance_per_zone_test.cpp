// One instance per zone, through the real program: a second VX_Msg_Service on the zone another
// one serves refuses to start, naming the host and process that hold the zone, while the first
// goes on ticking; once the first is killed, the database has released its claim and the next
// instance starts. On the MariaDB master, the master on the Firebird server and an embedded
// Firebird master (whose file the processes share through one Classic lock folder).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "tests/app/service_binary.h"
#include "zelkit/data/zel_util.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
namespace app = vxtest::app;
using vxtest::Engine;
using vxtest::service::PracticeDatabase;

struct Master {
  const char* name;
  Engine engine;
  bool onServer;  // Firebird: served by the test's Firebird server, else embedded
};

std::string PrintMaster(const testing::TestParamInfo<Master>& info) { return info.param.name; }

// Waits until `done` holds, at most `seconds`.
bool WithinSeconds(int seconds, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class OneInstancePerZoneTest : public testing::TestWithParam<Master> {
 protected:
  void SetUp() override {
    const Master& master = GetParam();
    if (std::string why = vxtest::Unavailable(master.engine); !why.empty()) GTEST_SKIP() << why;
    if (master.onServer && !vxtest::FirebirdServer()) {
      GTEST_SKIP() << "no Firebird test server: VX_TEST_FB_* unset";
    }
    first_ = std::make_unique<app::ServiceBinarySite>(
        master.engine, master.onServer ? vxtest::FirebirdServer() : std::nullopt);
    practice_ = std::make_unique<PracticeDatabase>(Engine::Firebird, first_->Dir().path(), "p");
    first_->Site().AddClient("Client", 1001, *practice_, app::kProduct);
    // The second instance: the same master and zone, its own log and state beside its own file.
    second_ = std::make_unique<app::ServiceBinarySite>(Engine::Firebird);
    const fs::path config = second_->Dir().path() / "second.ini";
    const std::string text = app::ReadFile(first_->ConfigPath());
    std::ofstream(config) << std::regex_replace(
        text, std::regex("LogPathOverride=[^\n]*"),
        "LogPathOverride=" + (second_->Dir().path() / "logs").string() + "/");
    second_->ConfigOverride = config.string();
  }
  void TearDown() override {
    if (firstPid_ > 0) {
      ::kill(firstPid_, SIGKILL);
      app::ServiceBinarySite::Wait(firstPid_);
    }
  }

  int FirstTicks() const { return first_->CountMessage("Exit: ProcessForClients"); }

  std::unique_ptr<app::ServiceBinarySite> first_;
  std::unique_ptr<app::ServiceBinarySite> second_;
  std::unique_ptr<PracticeDatabase> practice_;
  pid_t firstPid_ = -1;
};

TEST_P(OneInstancePerZoneTest, ASecondInstanceRefusesUntilTheFirstIsGone) {
  firstPid_ = first_->Spawn({"--delay-start", "0", "--tick-interval", "50"});
  ASSERT_TRUE(WithinSeconds(60, [&] { return FirstTicks() >= 1; })) << first_->StandardError();

  const int refused = app::ServiceBinarySite::WaitAtMost(second_->Spawn({"--ticks", "1"}), 60);
  EXPECT_EQ(refused, 1) << second_->StandardError();
  const auto messages = second_->Messages();
  const std::regex refusal(
      "ZelServiceStart\\.ClaimZone: zone 1 of VX_MSG_SERVICE\\.EXE in the master .* is held by "
      "host " +
      zel::ComputerName() + ", process " + std::to_string(firstPid_) +
      ", since [0-9-]+ [0-9:]+: one instance serves a zone, this one does not start");
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [&](const std::string& m) { return std::regex_match(m, refusal); }),
            1)
      << "the refusal names the first instance's host and process";
  EXPECT_EQ(second_->CountLines("ERROR", "ZelServiceStart.ClaimZone: "), 1);
  EXPECT_EQ(second_->CountMessage("Service started."), 0);
  EXPECT_EQ(second_->CountMessage("Enter: ProcessForClients"), 0);

  // The first goes on serving.
  const int ticks = FirstTicks();
  EXPECT_TRUE(WithinSeconds(60, [&] { return FirstTicks() >= ticks + 3; }));
  EXPECT_EQ(app::ServiceBinarySite::WaitAtMost(firstPid_, 0), -1) << "the first still runs";

  // A killed instance leaves nothing behind: its session ended, the database released the zone.
  ::kill(firstPid_, SIGKILL);
  app::ServiceBinarySite::Wait(firstPid_);
  firstPid_ = -1;
  int next = -1;
  EXPECT_TRUE(WithinSeconds(60, [&] {
    next = app::ServiceBinarySite::WaitAtMost(second_->Spawn({"--ticks", "1"}), 60);
    return next == 0;
  })) << second_->StandardError();
  EXPECT_EQ(second_->CountMessage("Exit: ProcessForClients"), 1);
  EXPECT_EQ(second_->CountLines("INFO", "Zone 1 of VX_MSG_SERVICE.EXE is claimed in the master "),
            1);
}

INSTANTIATE_TEST_SUITE_P(Masters, OneInstancePerZoneTest,
                         testing::Values(Master{"MariaDB", Engine::MariaDB, false},
                                         Master{"FirebirdServer", Engine::Firebird, true},
                                         Master{"FirebirdEmbedded", Engine::Firebird, false}),
                         PrintMaster);

}  // namespace
}  // namespace vx
