#pragma once

// The setting shared by the fault tests that kill, restart or freeze a database server under the
// running program: a server of the engine under test (TKillableServer), the message road with a
// practice on that server and one on embedded Firebird served after it (clients go by name), the
// ledger of every message queued, and the program run as the service manager runs it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/faults/private_server.h"
#include "tests/faults/record_ledger.h"

namespace vxtest::faults {

// The program as the service manager runs it, started at once and ticking every 200 ms.
inline const std::vector<std::string> kServiceArgs = {"--delay-start", "0", "--tick-interval",
                                                      "200"};

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class TServerFaultTest : public testing::TestWithParam<Engine> {
 protected:
  // The server, and the road whose master is on embedded Firebird with the two practices.
  void SetUp() override {
    StartServer();
    if (IsSkipped()) return;
    road_ = std::make_unique<TMessageRoad>(Engine::Firebird);
    onServer_ = &road_->AddPractice(GetParam(), server_->Settings());
    other_ = &road_->AddPractice(Engine::Firebird);
  }
  void TearDown() override {
    // A test that failed half-way leaves no program running.
    if (service_ > 0 && ::waitpid(service_, nullptr, WNOHANG) == 0) {
      ::kill(service_, SIGKILL);
      ::waitpid(service_, nullptr, 0);
    }
    road_.reset();
    server_.reset();
  }

  // Starts the server of the engine under test; skips the test when it cannot be had here.
  void StartServer() {
    if (const std::string why = TKillableServer::Unavailable(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    server_ = std::make_unique<TKillableServer>(GetParam(), folder_.path());
  }

  // Starts the program as the service manager does; returns its process id.
  pid_t Spawn() {
    service_ = road_->Binary().Spawn(kServiceArgs);
    return service_;
  }
  // Sends SIGTERM to the program and returns its exit code.
  int Terminate() {
    ::kill(service_, SIGTERM);
    const int code = road_->Binary().Wait(service_);
    service_ = -1;
    return code;
  }

  // A ten-digit number of its own for call `id` (below 1000) of practice `p`.
  static std::string Phone(const TPractice& p, int id) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d1", id);
    return "555" + std::to_string(p.number) + "78" + digits;
  }
  // Queues `count` calls in practice `p` from id `first` on, each in the ledger.
  void QueueCalls(const TPractice& p, int first, int count) {
    for (int id = first; id < first + count; ++id) {
      const std::string phone = Phone(p, id);
      TMessageRoad::Queue(p, id, "HOME_PHONE", phone);
      ledger_.Add(p, "MSGCTR_ARCHIVE", id, phone);
    }
  }
  // Whether every call of `p` from `first` to `last` is at stage 1 (false while `p`'s server is
  // down or frozen).
  static bool Accepted(const TPractice& p, int first, int last) {
    try {
      return p.db->Rows("SELECT COUNT(*) FROM MSGCTR_ARCHIVE WHERE STAGE = 1 AND ID BETWEEN " +
                        std::to_string(first) + " AND " + std::to_string(last)) ==
             std::vector<std::string>{std::to_string(last - first + 1)};
    } catch (const std::exception&) {
      return false;
    }
  }
  // Log lines of `level` whose message begins with `prefix`.
  int Count(const std::string& level, const std::string& prefix) const {
    return road_->Binary().CountLines(level, prefix);
  }

  TempDir folder_;
  std::unique_ptr<TKillableServer> server_;
  std::unique_ptr<TMessageRoad> road_;
  TPractice* onServer_ = nullptr;  // on the server the test kills or freezes
  TPractice* other_ = nullptr;     // embedded Firebird
  TRecordLedger ledger_;
  pid_t service_ = -1;
};

}  // namespace vxtest::faults
