// A database server frozen with SIGSTOP under the running program (its sessions stay open and
// nothing answers, as after a network partition or with a frozen virtual machine): once while an
// order of a practice on it is being posted, once while the program is between ticks. The program
// runs with its default workers: the other practice is served in the same tick by another worker,
// the frozen server's practice is picked up again within ServerRetrySeconds of SIGCONT, and nothing
// is lost, posted twice or half-written. With a frozen server, SIGTERM still ends the program
// within its bound. The MariaDB server; the Firebird server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "tests/faults/server_fault_fixture.h"
#include "tests/faults/wait_for.h"

namespace vx {
namespace {

using vxtest::Engine;
using vxtest::faults::SecondsSince;
using vxtest::faults::WaitFor;
using Clock = std::chrono::steady_clock;

// The bounds the program runs with here (its defaults are 60 s and 30 s).
constexpr int kCallTimeoutSeconds = 2;
constexpr int kServerRetrySeconds = 1;
// The stop's promise: the program ends within this after SIGTERM with no order post in flight.
constexpr double kStopBoundSeconds = 30;
// A frozen server is resumed at the latest after this, so that a program that waits for ever on
// it fails the test instead of hanging it.
constexpr std::chrono::seconds kThawAtTheLatest{90};

class FrozenServerTest : public vxtest::faults::TServerFaultTest {
 protected:
  void Bounds(int callTimeoutSeconds, int serverRetrySeconds) {
    road_->Binary().Site().AppendConfig(
        "DatabaseCallTimeoutSeconds=" + std::to_string(callTimeoutSeconds) +
        "\nServerRetrySeconds=" + std::to_string(serverRetrySeconds) + "\n");
  }
  // The WARNING that the frozen server went down, and the INFO that it answers again.
  std::string ServerName() const {
    const vxtest::ServerSettings s = server_->Settings();
    return GetParam() == Engine::MariaDB
               ? "MySQL server " + s.host + ":" + std::to_string(s.port)
               : "InterBase server " + s.host + "/" + std::to_string(s.port);
  }
  std::string WentDown() const {
    return "Database " + ServerName() + " did not answer within " +
           std::to_string(kCallTimeoutSeconds) + " s: the practices on it are skipped";
  }
  std::string AnswersAgain() const { return "Database " + ServerName() + " answers again"; }

  // Whether the other practice was visited in the tick in which the first log line that
  // contains `cut` was written: the program serves its practices with several workers (the
  // default), so the other practice is visited while the frozen server's practice waits on it,
  // before or after the cut, but within that tick.
  bool OtherServedInTheTickOf(const std::string& cut) const {
    const auto lines = road_->Binary().LogLines();
    size_t at = 0;
    while (at < lines.size() && lines[at].find(cut) == std::string::npos) ++at;
    if (at == lines.size()) return false;
    size_t begin = at;
    while (begin > 0 && lines[begin].find("Enter: ProcessForClients") == std::string::npos) --begin;
    for (size_t i = begin; i < lines.size(); ++i) {
      if (i > at && lines[i].find("Exit: ProcessForClients") != std::string::npos) return false;
      if (lines[i].find("Connected To: " + other_->db->Target()) != std::string::npos) return true;
    }
    return false;
  }
  // Waits until a tick has ended after the call.
  void WaitForTickEnd() {
    const int ended = Count("TRACE", "Exit: ProcessForClients");
    ASSERT_TRUE(WaitFor([&] { return Count("TRACE", "Exit: ProcessForClients") > ended; }, 60));
  }
};

TEST_P(FrozenServerTest, AFrozenServerHoldsBackOnlyItsOwnPractices) {
  Bounds(kCallTimeoutSeconds, kServerRetrySeconds);
  QueueCalls(*onServer_, 1, 2);
  QueueCalls(*other_, 1, 2);
  Spawn();
  ASSERT_TRUE(WaitFor([&] { return Accepted(*onServer_, 1, 2) && Accepted(*other_, 1, 2); }, 60))
      << road_->Binary().StandardError();

  // 1. Frozen while sessions are open: the vendor holds a post of the practice on the server, and
  // the server freezes during it.
  road_->Sim().AddFault({{"endpoint", "vendor:VT:New"},
                         {"kind", "delay"},
                         {"delay_ms", 1500},
                         {"times", 1},
                         {"match", Phone(*onServer_, 11)}});
  // The posts of the practice on the server, told by the client of their log lines (with its
  // worker's thread id when several workers serve): the other practice posts at the same time.
  const std::string client = std::to_string(2000 + onServer_->number);
  const auto postsOnServer = [&] {
    int n = 0;
    for (const std::string& line : road_->Binary().LogLines()) {
      if (line.find("user: vxdemo pass: *****") != std::string::npos &&
          (line.find("|" + client + "|") != std::string::npos ||
           line.find("|" + client + "@") != std::string::npos)) {
        ++n;
      }
    }
    return n;
  };
  const int postsBefore = postsOnServer();
  QueueCalls(*onServer_, 11, 3);
  QueueCalls(*other_, 11, 2);
  ASSERT_TRUE(WaitFor([&] { return postsOnServer() > postsBefore; }, 60));
  auto frozen = server_->Freeze(kThawAtTheLatest);

  EXPECT_TRUE(WaitFor([&] { return Accepted(*other_, 11, 12); }, 60))
      << "the other practice is served while the server is frozen";
  ASSERT_TRUE(WaitFor([&] { return Count("WARNING", WentDown()) == 1; }, 60));
  // The step that met the frozen server failed with an ERROR naming the database and the bound.
  const std::string cut = "did not answer within " + std::to_string(kCallTimeoutSeconds) +
                          " s (DatabaseCallTimeoutSeconds)";
  bool named = false;
  for (const std::string& line : road_->Binary().LogLines()) {
    if (line.rfind("ERROR:", 0) == 0 && line.find(cut) != std::string::npos &&
        line.find(onServer_->db->Target()) != std::string::npos) {
      named = true;
    }
  }
  EXPECT_TRUE(named) << "an ERROR names " << onServer_->db->Target() << " and the bound";
  EXPECT_TRUE(OtherServedInTheTickOf(cut)) << "the other practice is served in the same tick";
  // The operator's status command shows the frozen practice's error instead of hanging on it.
  const pid_t status = road_->Binary().Spawn({"status"});
  const int statusCode = road_->Binary().WaitAtMost(status, 60);
  if (statusCode == -1) {
    ::kill(status, SIGKILL);
    road_->Binary().Wait(status);
  }
  EXPECT_EQ(statusCode, 0) << "the other practice was read";
  const std::string shown = road_->Binary().StandardOutput();
  EXPECT_NE(shown.find("cannot be read: "), std::string::npos) << shown;
  EXPECT_NE(shown.find("did not answer within " + std::to_string(kCallTimeoutSeconds) + " s"),
            std::string::npos)
      << shown;
  // The service goes on ticking, and probing the frozen server, while it is frozen.
  WaitForTickEnd();
  WaitForTickEnd();
  std::this_thread::sleep_for(std::chrono::seconds(kServerRetrySeconds + 1));
  EXPECT_EQ(Count("WARNING", WentDown()), 1) << "one WARNING while the server stays down";

  frozen->Thaw();
  auto thawed = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return Count("INFO", AnswersAgain()) == 1; }, 60));
  const double pickedUp = SecondsSince(thawed);
  EXPECT_TRUE(WaitFor([&] { return Accepted(*onServer_, 11, 13); }, 60))
      << "the practice of the frozen server is served again";
  std::cout << "frozen while an order was posted: picked up again " << pickedUp
            << " s after SIGCONT (ServerRetrySeconds " << kServerRetrySeconds << ")\n";
  EXPECT_LE(pickedUp, kServerRetrySeconds + 5.0);

  // 2. Frozen while the program is between ticks (its sessions idle in the pool).
  QueueCalls(*onServer_, 21, 1);
  WaitForTickEnd();
  frozen = server_->Freeze(kThawAtTheLatest);
  QueueCalls(*other_, 21, 2);
  EXPECT_TRUE(WaitFor([&] { return Accepted(*other_, 21, 22); }, 60))
      << "the other practice is served while the server is frozen";
  EXPECT_TRUE(WaitFor([&] { return Count("WARNING", WentDown()) == 2; }, 60));
  frozen->Thaw();
  thawed = Clock::now();
  ASSERT_TRUE(WaitFor([&] { return Count("INFO", AnswersAgain()) == 2; }, 60));
  const double pickedUpIdle = SecondsSince(thawed);
  EXPECT_TRUE(WaitFor([&] { return Accepted(*onServer_, 21, 21); }, 60));
  std::cout << "frozen between ticks: picked up again " << pickedUpIdle << " s after SIGCONT\n";
  EXPECT_LE(pickedUpIdle, kServerRetrySeconds + 5.0);
  EXPECT_FALSE(frozen->ThawedByLimit());

  EXPECT_EQ(Terminate(), 0) << road_->Binary().StandardError();
  // The order accepted while its record could not be written was recorded, not posted again.
  EXPECT_EQ(Count("INFO", "Writing the kept vendor message id "), 1);
  const auto report = ledger_.Check(road_->Sim());
  vxtest::faults::ExpectSound(report);
  EXPECT_TRUE(report.LostAcceptances.empty()) << "posted once per acceptance";
  EXPECT_EQ(report.Accepted, 12);
}

TEST_P(FrozenServerTest, SigtermWithAFrozenServerEndsTheServiceWithinItsBound) {
  // The calls' own bound is long: what ends the call in progress is the stop.
  Bounds(600, kServerRetrySeconds);
  QueueCalls(*onServer_, 1, 2);
  QueueCalls(*other_, 1, 2);
  Spawn();
  ASSERT_TRUE(WaitFor([&] { return Accepted(*onServer_, 1, 2) && Accepted(*other_, 1, 2); }, 60))
      << road_->Binary().StandardError();

  auto frozen = server_->Freeze(kThawAtTheLatest);
  // The next tick waits on the server.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int ticksEnded = Count("TRACE", "Exit: ProcessForClients");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(Count("TRACE", "Exit: ProcessForClients"), ticksEnded) << "a tick waits on the server";

  const auto stop = Clock::now();
  const int code = Terminate();
  const double took = SecondsSince(stop);
  std::cout << "SIGTERM with a frozen server: the service ended " << took << " s later (bound "
            << kStopBoundSeconds << " s)\n";
  EXPECT_EQ(code, 0) << road_->Binary().StandardError();
  EXPECT_LT(took, kStopBoundSeconds);
  EXPECT_FALSE(frozen->ThawedByLimit()) << "the service waited until the server was resumed";
  frozen->Thaw();

  const auto report = ledger_.Check(road_->Sim());
  vxtest::faults::ExpectSound(report);
  EXPECT_TRUE(report.LostAcceptances.empty());
  EXPECT_EQ(report.Accepted, 4);
}

INSTANTIATE_TEST_SUITE_P(Servers, FrozenServerTest,
                         testing::Values(Engine::Firebird, Engine::MariaDB),
                         vxtest::EngineParamName);

}  // namespace
}  // namespace vx
