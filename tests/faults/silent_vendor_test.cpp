// A vendor that never answers, under the real program: VX_Msg_Service --ticks over Firebird and
// MariaDB practices while vx-sim holds order posts, report requests or the portal's request
// without answering. The first request that gets no answer marks the host down: the other
// practices of the tick leave their records as they are (one WARNING each), so a silent vendor
// costs one wait per tick, not one per practice and record; after the fault the records go out.
// And SIGTERM: report and portal requests are abandoned, an order post in flight finishes and is
// recorded, and the program exits 0 within the stop's bound (the timings are printed).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "msgservice/engine/vendor_transport.h"
#include "tests/faults/record_ledger.h"
#include "tests/faults/wait_for.h"
#include "zelkit/core/config_path.h"
#include "zelkit/core/ini_file.h"

namespace vx {
namespace {

using vxtest::Engine;
using vxtest::app::TMessageRoad;
using vxtest::app::TPractice;
using vxtest::faults::TRecordLedger;
using vxtest::faults::WaitFor;

constexpr int kVendorTimeoutMs = 1000;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class SilentVendorTest : public testing::Test {
 protected:
  void SetUp() override {
    road_ = std::make_unique<TMessageRoad>(Engine::Firebird);
    // One worker: the figures below count the practices visited after the first that met the
    // silent host, in list order. Several workers send their practices' first requests at the
    // same moment, before any of them has found the host silent.
    road_->Binary().Site().AppendConfig("PortalURL=" + road_->Sim().PortalUrl() + "\nWorkers=1\n");
    // Two practices per engine: the second of each would wait again without the host rule.
    for (Engine engine : {Engine::Firebird, Engine::MariaDB, Engine::Firebird, Engine::MariaDB}) {
      if (!vxtest::Unavailable(engine).empty()) continue;
      TPractice& p = road_->AddPractice(engine);
      p.db->Exec("UPDATE USER_REGISTERED SET REG_NUMBER = 100200");  // two purchases
    }
  }
  void TearDown() override { road_.reset(); }

  void SetRetrySeconds(int seconds) {
    zel::TIniFile(road_->Binary().Site().ConfigPath())
        .WriteInteger(zel::kOwnKeysSection, "VendorRetrySeconds", seconds);
  }
  // Two calls in every practice, each with a number of its own.
  TRecordLedger QueueCalls(int round) {
    TRecordLedger ledger;
    for (const TPractice& p : road_->Practices()) {
      for (int k = 1; k <= 2; ++k) {
        const int id = 10 * round + k;
        const std::string phone = "555" + std::to_string(p.number) + "4" + std::to_string(round) +
                                  "000" + std::to_string(k);
        TMessageRoad::Queue(p, id, "HOME_PHONE", phone);
        ledger.Add(p, "MSGCTR_ARCHIVE", id, phone);
      }
    }
    return ledger;
  }
  // Requests the simulator met with a fault. A request held until the client gave up is recorded
  // when the simulator notices that the client left: wait for `atLeast` of them, then a moment
  // for any further one.
  int Faulted(int atLeast) {
    const auto count = [this] {
      int n = 0;
      for (const auto& request : road_->Requests()) {
        if (request.value("fault", std::string()) == "timeout") ++n;
      }
      return n;
    };
    WaitFor([&] { return count() >= atLeast; }, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return count();
  }
  // "STAGE|MESSAGE_ID|ERROR_MESSAGE" of an archive record.
  static std::string Stored(const TPractice& p, int id) {
    const auto rows =
        p.db->Rows("SELECT STAGE, MESSAGE_ID, ERROR_MESSAGE FROM MSGCTR_ARCHIVE WHERE ID = " +
                   std::to_string(id));
    return rows.empty() ? "(none)" : rows.front();
  }
  int Practices() const { return static_cast<int>(road_->Practices().size()); }
  // WARNING lines of practices whose step left its records waiting for a host.
  int SkipLines() const {
    int n = 0;
    const auto& binary = road_->Binary();
    for (const char* step : {"DispatchUnsentMessages", "DispatchBroadcastMessages",
                             "FetchStatusReports", "CheckForNewMessageCredits"}) {
      n += binary.CountLines("WARNING", std::string(step) + ": the host https://127.0.0.1:");
    }
    return n;
  }

  std::unique_ptr<TMessageRoad> road_;
};

// Order posts: one wait per tick whatever the number of practices and records; with no retry
// period the host is tried again by the next tick, with one it is left alone across ticks.
TEST_F(SilentVendorTest, SilentOrderPostsCostOneWaitPerTick) {
  const struct {
    int retrySeconds;
    int ticks;  // from tick 3 on: ticks 3 and 6 dispatch
    int waits;
  } cases[] = {{0, 4, 2}, {60, 4, 1}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("VendorRetrySeconds=" + std::to_string(c.retrySeconds));
    const TRecordLedger ledger = QueueCalls(++round);
    SetRetrySeconds(c.retrySeconds);
    road_->Sim().ClearRequests();
    road_->Sim().AddFault({{"endpoint", "vendor:*:New"}, {"kind", "timeout"}});
    const auto& binary = road_->Binary();
    const int markedBefore = binary.CountLines("WARNING", "The host https://127.0.0.1:");
    const int skippedBefore = binary.CountLines("WARNING", "DispatchUnsentMessages: the host ");
    road_->SetLastTick(2);
    road_->Run(c.ticks, 0, {"--vendor-timeout", std::to_string(kVendorTimeoutMs)});

    EXPECT_EQ(Faulted(c.waits), c.waits) << "one wait per tick, not one per practice or record";
    int failedPosts = 0;
    for (const TPractice& p : road_->Practices()) {
      for (int id : {10 * round + 1, 10 * round + 2}) {
        const std::string stored = Stored(p, id);
        // The record whose post got no answer carries the failure; the others are untouched.
        if (stored == "0|<null>|Communication Error") {
          ++failedPosts;
        } else {
          EXPECT_EQ(stored, "0|<null>|<null>") << "practice " << p.number << " record " << id;
        }
      }
    }
    // Each wait is another record's: a record that got no answer is tried after the others.
    EXPECT_EQ(failedPosts, c.waits);
    const int marked = binary.CountLines("WARNING", "The host https://127.0.0.1:") - markedBefore;
    const int skipped =
        binary.CountLines("WARNING", "DispatchUnsentMessages: the host ") - skippedBefore;
    EXPECT_EQ(marked, c.waits);
    EXPECT_EQ(skipped, 2 * Practices() - c.waits) << "one WARNING per practice and dispatch";

    // The vendor answers again: the next run sends everything, once.
    road_->Sim().ClearFaults();
    road_->SetLastTick(2);
    road_->Run(1);
    const auto report = ledger.Check(road_->Sim());
    vxtest::faults::ExpectSound(report);
    EXPECT_EQ(report.Accepted, 2 * Practices());
    if (HasFailure()) break;
  }
}

// Report requests and the portal's request: one wait for the whole tick, the records untouched.
// (The simulator serves the vendor and the portal on one host: the portal's silence holds back
// the report requests of the practices after it too.)
TEST_F(SilentVendorTest, SilentReportAndPortalRequestsCostOneWaitPerTick) {
  const TRecordLedger ledger = QueueCalls(1);
  road_->SetLastTick(2);
  road_->Run(1);  // accepted first
  ASSERT_EQ(ledger.Check(road_->Sim()).Accepted, 2 * Practices());
  road_->Sim().Advance(600);  // the reports are final now

  const struct {
    const char* endpoint;
    int tick;  // 60 asks for reports; 3000 for reports, then credits
  } cases[] = {{"vendor:*:Report", 60}, {"portal", 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const bool reports = std::string(c.endpoint) != "portal";
    road_->Sim().ClearRequests();
    road_->Sim().AddFault({{"endpoint", c.endpoint}, {"kind", "timeout"}});
    const int skippedBefore = SkipLines();
    road_->SetLastTick(c.tick - 1);
    road_->Run(1, 0, {"--vendor-timeout", std::to_string(kVendorTimeoutMs)});
    EXPECT_EQ(Faulted(1), 1);
    EXPECT_EQ(SkipLines() - skippedBefore, Practices() - 1) << "one WARNING per other practice";
    for (const TPractice& p : road_->Practices()) {
      SCOPED_TRACE("practice " + std::to_string(p.number));
      // Reports: every record still waits for its report. Portal: the first practice's reports
      // came in before its credit check got no answer.
      const std::string stage = Stored(p, 11).substr(0, 2);
      EXPECT_EQ(stage == "1|", reports || p.number > 1) << stage;
      EXPECT_EQ(p.db->Rows("SELECT COUNT(*) FROM MSGCTR_USAGE").front(), "0");
    }
    road_->Sim().ClearFaults();
  }
  // Answered again: the reports and the purchases are recorded.
  road_->SetLastTick(2999);
  road_->Run(1);
  for (const TPractice& p : road_->Practices()) {
    SCOPED_TRACE("practice " + std::to_string(p.number));
    const std::string reported = Stored(p, 11).substr(0, 2);
    EXPECT_TRUE(reported == "2|" || reported == "3|") << reported;
    EXPECT_EQ(p.db->Rows("SELECT COUNT(*) FROM MSGCTR_USAGE").front(), "2");
  }
}

// SIGTERM while the vendor holds a request: report and portal requests are abandoned at once, an
// order post in flight finishes (answered late, or at its time-out) and is recorded; no further
// post starts, and the program exits 0 within the bound.
TEST_F(SilentVendorTest, AStopKeepsItsBoundWhileTheVendorHoldsARequest) {
  QueueCalls(1);
  road_->SetLastTick(2);
  road_->Run(1);  // round 1 accepted: the report requests have something to ask
  road_->Sim().Advance(600);

  // Requests that may be abandoned run with a time-out far beyond the stop's bound; an order post
  // in flight adds its own.
  constexpr int kLongTimeoutMs = 2 * kStopBoundSeconds * 1000;
  constexpr int kPostTimeoutMs = 3000;
  const struct {
    const char* what;
    nlohmann::json fault;
    int tick;
    int timeoutMs;
    const char* inFlightLine;  // DEBUG line written just before the request
    const char* firstRecord;   // STAGE|… of the first queued record afterwards ("" unchecked)
    double bound;              // seconds from SIGTERM to the exit
  } cases[] = {
      {"report request held",
       {{"endpoint", "vendor:*:Report"}, {"kind", "timeout"}},
       60,
       kLongTimeoutMs,
       "Requesting Report: MessageType = VT",
       "",
       kStopBoundSeconds},
      {"portal request of the credit check held",
       {{"endpoint", "portal"}, {"kind", "timeout"}},
       3000,
       kLongTimeoutMs,
       "Contacting 127.0.0.1 with id: ",
       "",
       kStopBoundSeconds},
      {"portal request of a credits event held",
       {{"endpoint", "portal"}, {"kind", "timeout"}},
       4,
       kLongTimeoutMs,
       "Contacting 127.0.0.1 with id: ",
       "",
       kStopBoundSeconds},
      {"order post never answered",
       {{"endpoint", "vendor:*:New"}, {"kind", "timeout"}},
       3,
       kPostTimeoutMs,
       "PostMessage: Attempting to post",
       "0|<null>|Communication Error",
       kStopBoundSeconds + kPostTimeoutMs / 1000.0},
      {"order post answered late",
       {{"endpoint", "vendor:*:New"}, {"kind", "delay"}, {"delay_ms", kPostTimeoutMs / 2}},
       3,
       kPostTimeoutMs,
       "PostMessage: Attempting to post",
       "1|",
       kStopBoundSeconds + kPostTimeoutMs / 1000.0},
  };
  int eventID = 1000;
  int round = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool post = c.tick == 3;
    if (post) QueueCalls(++round);
    if (c.tick == 4) {
      // A practice program announced bought credits: the service asks the portal at once.
      road_->Practices().front().db->Exec(
          "INSERT INTO VXEVENT (EVENT_ID, EVENT_USER_ID, EVENT_TYPE, EVENT_MESSAGE) VALUES (" +
          std::to_string(++eventID) + ", 7, 'MESSAGE_CREDITS', '')");
    }
    road_->Sim().ClearRequests();
    road_->Sim().AddFault(c.fault);
    road_->SetLastTick(c.tick - 1);
    const int before = road_->Binary().CountLines("DEBUG", c.inFlightLine);
    const pid_t pid =
        road_->Binary().Spawn({"--ticks", "1", "--vendor-timeout", std::to_string(c.timeoutMs)});
    const auto spawned = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        WaitFor([&] { return road_->Binary().CountLines("DEBUG", c.inFlightLine) > before; }, 120))
        << road_->Binary().StandardError();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the request is on its way
    const double inFlight = SecondsSince(spawned);
    ::kill(pid, SIGTERM);
    const auto stopped = std::chrono::steady_clock::now();
    const int code = road_->Binary().Wait(pid);
    const double exitAfter = SecondsSince(stopped);
    std::printf(
        "SIGTERM, %s: request in flight %.1f s after the start, exit %d %.2f s after "
        "SIGTERM (bound %.0f s)\n",
        c.what, inFlight, code, exitAfter, c.bound);
    EXPECT_EQ(code, 0);
    EXPECT_LT(exitAfter, c.bound);
    if (post) {
      const TPractice& first = road_->Practices().front();
      EXPECT_EQ(Stored(first, 10 * round + 1).substr(0, std::string(c.firstRecord).size()),
                c.firstRecord)
          << "the post in flight finished and was recorded";
      EXPECT_EQ(Stored(first, 10 * round + 2), "0|<null>|<null>") << "no post after the stop";
    }
    road_->Sim().ClearFaults();
    if (post) {
      // What the stop left queued goes out with the next run, once.
      road_->SetLastTick(2);
      road_->Run(1);
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vx
