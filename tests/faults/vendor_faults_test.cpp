// The vendor and the portal failing under the real program: VX_Msg_Service --ticks over a Firebird
// and a MariaDB practice while vx-sim times out, answers 500, answers garbage or drops the
// connection at one step of the road (order post, report request, portal credit history). After
// the faulty run no record is half-written or accepted twice; after the fault has gone the next
// run finishes every record, by itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/faults/record_ledger.h"

namespace vx {
namespace {

using vxtest::Engine;
using vxtest::app::TMessageRoad;
using vxtest::app::TPractice;
using vxtest::faults::TLedgerReport;
using vxtest::faults::TRecordLedger;

// The vendor's HTTP time-out of these runs: long enough for a loaded machine's TLS handshake,
// short enough that a held request ends the test quickly.
constexpr int kVendorTimeoutMs = 1000;

enum class TStep { Post, Report, Portal };

const std::vector<std::string> kFaultKinds = {"timeout", "status", "malformed", "drop"};

std::string StepName(TStep step) {
  switch (step) {
    case TStep::Post:
      return "Post";
    case TStep::Report:
      return "Report";
    case TStep::Portal:
      return "Portal";
  }
  return "";
}

nlohmann::json FaultJson(TStep step, const std::string& kind) {
  static const char* endpoints[] = {"vendor:*:New", "vendor:*:Report", "portal"};
  nlohmann::json json = {{"endpoint", endpoints[static_cast<int>(step)]}, {"kind", kind}};
  if (kind == "status") json["status"] = 500;
  return json;
}

// Recipients of their own for message k of round `round`.
std::string MailOf(const TPractice& p, int round, int k) {
  return "m" + std::to_string(round) + std::to_string(k) + ".p" + std::to_string(p.number) +
         "@clinic.example";
}
std::string PhoneOf(const TPractice& p, int round, int k) {
  return "555" + std::to_string(p.number) + "2301" + std::to_string(round) + std::to_string(k);
}

class VendorFaultTest : public testing::TestWithParam<TStep> {
 protected:
  void SetUp() override {
    road_ = std::make_unique<TMessageRoad>(Engine::Firebird);
    // One worker: the expectations name the practice whose request met the fault first and the
    // practices served after it, in list order.
    road_->Binary().Site().AppendConfig("PortalURL=" + road_->Sim().PortalUrl() + "\nWorkers=1\n");
    for (Engine engine : {Engine::Firebird, Engine::MariaDB}) {
      if (!vxtest::Unavailable(engine).empty()) continue;  // the other engine still runs
      TPractice& p = road_->AddPractice(engine);
      // The portal's history with two purchases.
      p.db->Exec("UPDATE USER_REGISTERED SET REG_NUMBER = 100200");
    }
  }
  void TearDown() override { road_.reset(); }

  // Queues round `round`'s messages in every practice: a telephone call with its appointment, a
  // text, an e-mail and a broadcast (ids 10 × round + 1..3, broadcast 10 × round + 1).
  TRecordLedger QueueRound(int round) {
    TRecordLedger ledger;
    for (const TPractice& p : road_->Practices()) {
      const int base = 10 * round;
      const std::string guid = "{REMIND-" + std::to_string(round) + "}";
      TMessageRoad::Queue(p, base + 1, "HOME_PHONE", PhoneOf(p, round, 1), "Visit", guid);
      TMessageRoad::LinkAppointment(p, base + 1, guid);
      TMessageRoad::Queue(p, base + 2, "CELL_TEXT", PhoneOf(p, round, 2));
      TMessageRoad::Queue(p, base + 3, "WORK_EMAIL", MailOf(p, round, 3));
      TMessageRoad::QueueBroadcast(p, base + 1, MailOf(p, round, 4));
      ledger.Add(p, "MSGCTR_ARCHIVE", base + 1, PhoneOf(p, round, 1));
      ledger.Add(p, "MSGCTR_ARCHIVE", base + 2, PhoneOf(p, round, 2));
      ledger.Add(p, "MSGCTR_ARCHIVE", base + 3, MailOf(p, round, 3));
      ledger.Add(p, "MSGCTR_BROADCAST", base + 1, MailOf(p, round, 4));
    }
    return ledger;
  }

  // Runs one tick numbered `tick` with the short vendor time-out.
  void RunTick(int tick) {
    road_->SetLastTick(tick - 1);
    road_->Run(1, 0, {"--vendor-timeout", std::to_string(kVendorTimeoutMs)});
  }
  TLedgerReport Check(const TRecordLedger& ledger) {
    TLedgerReport report = ledger.Check(road_->Sim());
    vxtest::faults::ExpectSound(report);
    EXPECT_TRUE(report.LostAcceptances.empty()) << "an acceptance no record holds";
    return report;
  }
  std::string Purchases(const TPractice& p) {
    std::string all;
    for (const auto& row :
         p.db->Rows("SELECT ID, USAGE_AMOUNT, USAGE_PURPOSE FROM MSGCTR_USAGE ORDER BY ID")) {
      all += row + ";";
    }
    return all;
  }
  int FaultedRequests() {
    int n = 0;
    for (const auto& request : road_->Requests()) {
      if (!request.value("fault", std::string()).empty()) ++n;
    }
    return n;
  }
  static std::string Confirmation(const TPractice& p, int key) {
    const auto rows =
        p.db->Rows("SELECT CONFIRM_STATUS FROM SCHEDULE WHERE UNIQKEY = " + std::to_string(key));
    return rows.empty() ? "(none)" : rows.front();
  }

  std::unique_ptr<TMessageRoad> road_;
};

// Each round injects one kind of fault at the step, then runs the same step again without it.
// Ticks 3 and 6 dispatch only; ticks 60 and 120 fetch reports (and dispatch); ticks 3000 and
// 6000 run every step, the credit check included.
TEST_P(VendorFaultTest, NoRecordIsLostOrDoubledAndTheNextRunFinishesThem) {
  const TStep step = GetParam();
  const int practices = static_cast<int>(road_->Practices().size());
  const int faultyTick = step == TStep::Post ? 3 : step == TStep::Report ? 60 : 3000;
  for (size_t round = 1; round <= kFaultKinds.size(); ++round) {
    const std::string& kind = kFaultKinds[round - 1];
    SCOPED_TRACE(StepName(step) + " " + kind);
    const int base = 10 * static_cast<int>(round);
    const TRecordLedger ledger = QueueRound(static_cast<int>(round));
    for (const TPractice& p : road_->Practices()) p.db->Exec("DELETE FROM MSGCTR_USAGE");
    if (step == TStep::Report) {
      RunTick(3);  // accepted by the vendor first
      ASSERT_EQ(Check(ledger).Accepted, 4 * practices);
    }

    const int faultsBefore = FaultedRequests();
    road_->Sim().AddFault(FaultJson(step, kind));
    if (step == TStep::Report) road_->Sim().Advance(600);  // the reports are final now
    RunTick(faultyTick);
    const int struck = FaultedRequests() - faultsBefore;
    EXPECT_GT(struck, 0) << "the fault struck";
    std::printf("%s %s: %d requests faulted\n", StepName(step).c_str(), kind.c_str(), struck);
    const TLedgerReport during = Check(ledger);
    for (const TPractice& p : road_->Practices()) {
      SCOPED_TRACE("practice " + std::to_string(p.number));
      if (step == TStep::Post) {
        // Nothing reached the vendor's order book; the single messages wait for the next run.
        for (int id : {base + 1, base + 2, base + 3}) {
          EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_ARCHIVE", id), "0|<null>") << id;
        }
        EXPECT_EQ(Confirmation(p, base + 1), "Booked");
        // A broadcast whose post timed out counts as delivered without confirmation; any other
        // failure leaves it queued. Only the first practice's post was made: the vendor host did
        // not answer it, so the other practices' records wait for it.
        EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_BROADCAST", base + 1),
                  kind == "timeout" && p.number == 1 ? "2|0" : "0|<null>");
      }
      if (step == TStep::Report) {
        // No report was read: every record still waits for one.
        for (int id : {base + 1, base + 2, base + 3}) {
          EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_ARCHIVE", id).substr(0, 2), "1|") << id;
        }
        EXPECT_EQ(Confirmation(p, base + 1), "Attempting delivery");
      }
      if (step == TStep::Portal) {
        EXPECT_EQ(Purchases(p), "") << "no purchase half-recorded";
      }
    }
    if (step == TStep::Portal) {
      // The simulator's portal shares the vendor's host: a portal that gives no answer (time-out,
      // dropped connection) holds back the orders of the practices after the first too.
      const bool hostFailure = kind == "timeout" || kind == "drop";
      EXPECT_EQ(during.Accepted, hostFailure ? 4 : 4 * practices);
    }

    // The fault is gone: the next run of the same step finishes the work.
    road_->Sim().ClearFaults();
    RunTick(2 * faultyTick);
    const TLedgerReport after = Check(ledger);
    // The first practice's broadcast whose post timed out counts as delivered (stage 2, no id).
    const bool broadcastTimedOut = step == TStep::Post && kind == "timeout";
    EXPECT_EQ(after.Accepted, 4 * practices - (broadcastTimedOut ? 1 : 0));
    EXPECT_EQ(after.Queued, 0);
    for (const TPractice& p : road_->Practices()) {
      SCOPED_TRACE("practice " + std::to_string(p.number));
      if (step == TStep::Report) {
        // The call was confirmed on the keypad (stage 3), the text reported sent (stage 2); the
        // e-mail is asked for only ten hours after sending.
        EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_ARCHIVE", base + 1).substr(0, 2), "3|");
        EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_ARCHIVE", base + 2).substr(0, 2), "2|");
        EXPECT_EQ(Confirmation(p, base + 1), "Self-confirmed");
      } else {
        EXPECT_EQ(Confirmation(p, base + 1), "Attempting delivery");
      }
      if (step == TStep::Portal) {
        EXPECT_EQ(Purchases(p), "-18|1000|PURCHASE;-17|500|PURCHASE;");
      }
    }
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, VendorFaultTest,
                         testing::Values(TStep::Post, TStep::Report, TStep::Portal),
                         [](const testing::TestParamInfo<TStep>& info) {
                           return StepName(info.param);
                         });

}  // namespace
}  // namespace vx
