// The program killed with SIGKILL at random points of a dispatch run, again and again, over a
// Firebird and a MariaDB practice, then run to the end undisturbed. After every kill no record is
// half-written and every identifier a record holds is the one the vendor gave it. An acceptance
// the journal of acceptances holds when the program dies is written into its record by a later
// run and never posted again; an order may be accepted again only when the kill fell while the
// vendor's answer was in flight (accepted by the vendor, not yet journalled: the window, measured
// here). At the end every message is accepted.
//
// VX_SOAK_KILLS sets the number of kills (scripts/soak.sh runs hundreds); VX_SOAK_SEED replays
// one sequence of delays.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/record_ledger.h"

namespace vx {
namespace {

using vxtest::Engine;
using vxtest::app::TMessageRoad;
using vxtest::app::TPractice;
using vxtest::faults::TAcceptedOrder;
using vxtest::faults::TLedgerReport;
using vxtest::faults::TQueued;
using vxtest::faults::TRecordLedger;

constexpr int kDefaultKills = 8;
// Each order post is held this long by the simulator before it is accepted, so that a dispatch
// run lasts long enough for kills to land inside it at many points.
constexpr int kPostDelayMs = 15;

double EpochSeconds() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

class SigkillTest : public testing::Test {
 protected:
  void SetUp() override {
    road_ = std::make_unique<TMessageRoad>(Engine::Firebird);
    for (Engine engine : {Engine::Firebird, Engine::MariaDB}) {
      if (vxtest::Unavailable(engine).empty()) road_->AddPractice(engine);
    }
  }
  void TearDown() override { road_.reset(); }

  // Queues a batch in every practice: two calls, a text, an e-mail and a broadcast, each with a
  // recipient of its own.
  void QueueBatch() {
    for (const TPractice& p : road_->Practices()) {
      const std::string n = std::to_string(p.number);
      auto phone = [&](int id) {
        // Ending in 1: the simulator gives numbers ending 0002 to 0009 outcomes of their own.
        char digits[8];
        std::snprintf(digits, sizeof digits, "%05d", (id * 10 + 1) % 100000);
        return "555" + n + "9" + digits;
      };
      auto mail = [&](int id) { return "m" + std::to_string(id) + "x.p" + n + "@clinic.example"; };
      for (const char* mode : {"HOME_PHONE", "CELL_TEXT", "WORK_EMAIL", "HOME_PHONE"}) {
        const int id = ++nextID_;
        const std::string contact = std::string(mode) == "WORK_EMAIL" ? mail(id) : phone(id);
        TMessageRoad::Queue(p, id, mode, contact);
        ledger_.Add(p, "MSGCTR_ARCHIVE", id, contact);
      }
      const int id = ++nextID_;
      TMessageRoad::QueueBroadcast(p, id, mail(id));
      ledger_.Add(p, "MSGCTR_BROADCAST", id, mail(id));
    }
  }

  // The orders accepted for each record, by record name.
  std::map<std::string, int> Reposts() const {
    std::map<std::string, int> reposts;
    for (const auto& [record, order] : lost_) ++reposts[record];
    return reposts;
  }
  // Checks the records after a run that ended at `killedAt` (0: not killed), started at
  // `startedAt`: a new acceptance that no record holds must have come in during that run.
  void CheckAfterRun(double startedAt, double killedAt) {
    const auto reposts = Reposts();
    const TLedgerReport report = ledger_.Check(road_->Sim(), [&](const TQueued& q) {
      const auto it = reposts.find(q.Name());
      return 1 + (it == reposts.end() ? 0 : it->second);
    });
    vxtest::faults::ExpectSound(report);
    const std::string journal = JournalText();
    for (const auto& [q, order] : report.LostAcceptances) {
      if (killedAt == 0 && journalled_.count(order.ID)) {
        ADD_FAILURE() << q.Name() << ": the journalled acceptance " << order.ID
                      << " never reached its record";
      }
      if (lostIDs_.count(order.ID)) continue;
      lostIDs_.insert(order.ID);
      // Journalled before the program died: the next runs write it, the record is not posted
      // again (the ledger allows it no second order).
      if (journal.find("\"message_id\":\"" + order.ID + "\"") != std::string::npos) {
        EXPECT_GT(killedAt, 0) << q.Name() << ": acceptance " << order.ID << " left unwritten";
        journalled_.insert(order.ID);
        continue;
      }
      lost_.push_back({q.Name(), order});
      EXPECT_GT(killedAt, 0) << q.Name() << ": acceptance " << order.ID << " lost without a kill";
      EXPECT_GE(order.AcceptedAt, startedAt) << q.Name() << ": lost before this run began";
      // A post in flight when the program died may be accepted a moment after the kill.
      if (killedAt > 0 && order.AcceptedAt > killedAt) ++acceptedAfterKill_;
      if (killedAt > 0 && order.AcceptedAt <= killedAt) {
        windowSamplesMs_.push_back((killedAt - order.AcceptedAt) * 1000.0);
      }
    }
    queued_ = report.Queued;
    MeasureAnswersInFlight(journal);
  }

  // The answer in flight of each acceptance the journal holds: from the vendor's acceptance (the
  // simulator's clock) to the journal's entry (the program's clock, the same host's), in ms.
  void MeasureAnswersInFlight(const std::string& journal) {
    std::map<std::string, double> acceptedAt;
    for (const auto& order : vxtest::faults::AcceptedOrders(road_->Sim())) {
      acceptedAt[order.ID] = order.AcceptedAt;
    }
    std::istringstream lines(journal);
    for (std::string line; std::getline(lines, line);) {
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_discarded() || entry.value("op", "") != "accepted") continue;
      const std::string id = entry.value("message_id", "");
      const auto order = acceptedAt.find(id);
      if (order == acceptedAt.end() || inFlightMs_.count(id)) continue;
      std::tm parts{};
      int milliseconds = 0;
      const std::string at = entry.value("accepted_at", "");
      if (std::sscanf(at.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon,
                      &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec,
                      &milliseconds) != 7) {
        continue;
      }
      parts.tm_year -= 1900;
      parts.tm_mon -= 1;
      const double journalled = static_cast<double>(::timegm(&parts)) + milliseconds / 1000.0;
      inFlightMs_[id] = (journalled - order->second) * 1000.0;
    }
  }

  std::string JournalText() {
    return vxtest::app::ReadFile(road_->Binary().ConfigPath() + ".state/acceptances.journal");
  }

  std::unique_ptr<TMessageRoad> road_;
  TRecordLedger ledger_;
  std::set<std::string> journalled_;  // acceptances the journal held when the program died
  int nextID_ = 0;
  std::vector<std::pair<std::string, TAcceptedOrder>> lost_;  // record name, order
  std::set<std::string> lostIDs_;
  std::vector<double> windowSamplesMs_;
  std::map<std::string, double> inFlightMs_;  // by vendor id
  int acceptedAfterKill_ = 0;
  int queued_ = 0;
};

TEST_F(SigkillTest, KillsAtRandomPointsLoseNothingAndDoubleOnlyInsideTheWindow) {
  const int kills = EnvInt("VX_SOAK_KILLS", kDefaultKills);
  const unsigned seed = static_cast<unsigned>(EnvInt("VX_SOAK_SEED", std::random_device()()));
  std::mt19937 random(seed);
  RecordProperty("seed", std::to_string(seed));
  road_->Sim().AddFault(
      {{"endpoint", "vendor:*:New"}, {"kind", "delay"}, {"delay_ms", kPostDelayMs}});

  // An undisturbed run of one batch gives the length of a dispatch run.
  QueueBatch();
  road_->SetLastTick(2);
  const auto calibrationStart = std::chrono::steady_clock::now();
  road_->Run(1);
  const double runMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - calibrationStart)
          .count();
  CheckAfterRun(0, 0);
  ASSERT_EQ(queued_, 0) << "the undisturbed run sent everything";

  int killsLanded = 0;  // kills that cut a run short (the others came after its end)
  int killsDuringPosts = 0;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k + 1) + " of " + std::to_string(kills) + ", seed " +
                 std::to_string(seed));
    QueueBatch();
    road_->SetLastTick(2);  // tick 3 dispatches
    const size_t requestsBefore = road_->Requests().size();
    std::uniform_real_distribution<double> delay(0.0, runMs);
    const double startedAt = EpochSeconds();
    const pid_t pid = road_->Binary().Spawn({"--ticks", "1"});
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(delay(random)));
    ::kill(pid, SIGKILL);
    const double killedAt = EpochSeconds();
    const int code = road_->Binary().Wait(pid);
    if (code != 128 + SIGKILL) continue;  // the run had ended already: nothing was cut short
    ++killsLanded;
    // A post the program sent before it died is still held by the simulator for a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * kPostDelayMs));
    const size_t requests = road_->Requests().size() - requestsBefore;
    CheckAfterRun(startedAt, killedAt);
    if (requests > 0 && queued_ > 0) ++killsDuringPosts;
    if (HasFailure()) break;
  }

  // Undisturbed again: every message reaches the vendor and its record (a run has at most 20
  // orders accepted per practice, so a long series of kills leaves a backlog of several runs).
  road_->Sim().ClearFaults();
  const int runs = 2 + static_cast<int>(ledger_.Queued().size()) / 20;
  for (int run = 0; run < runs && (run == 0 || queued_ > 0); ++run) {
    road_->SetLastTick(2);  // tick 3 dispatches
    road_->Run(1);
    CheckAfterRun(0, 0);
  }
  EXPECT_EQ(queued_, 0) << "every message was accepted in the end";

  double longest = 0;
  for (double sample : windowSamplesMs_) longest = std::max(longest, sample);
  std::vector<double> inFlight;
  for (const auto& [id, ms] : inFlightMs_) inFlight.push_back(ms);
  std::sort(inFlight.begin(), inFlight.end());
  if (!inFlight.empty()) {
    std::printf(
        "The answer in flight, from the vendor's acceptance to the journal's entry, over %zu "
        "journalled acceptances: median %.1f ms, longest %.1f ms (the journal's clock counts "
        "milliseconds; the flush to disk follows)\n",
        inFlight.size(), inFlight[inFlight.size() / 2], inFlight.back());
  }
  std::printf(
      "SIGKILL: %d kills (seed %u), %d of them before the run's end, %d during the order posts "
      "of a run; %zu acceptances were journalled but not yet in their records at a kill (written "
      "by a later run, none posted again); %zu were accepted by the vendor before the kill but "
      "not yet journalled (the answer in flight), %d more were accepted just after the kill (each "
      "of these posted once more afterwards); longest acceptance-to-kill gap of an answer in "
      "flight: %.1f ms; undisturbed run %.0f ms\n",
      kills, seed, killsLanded, killsDuringPosts, journalled_.size(), windowSamplesMs_.size(),
      acceptedAfterKill_, longest, runMs);
  RecordProperty("kills", kills);
  RecordProperty("kills_landed", killsLanded);
  RecordProperty("window_hits", static_cast<int>(windowSamplesMs_.size()));
  RecordProperty("journalled_at_kill", static_cast<int>(journalled_.size()));
}

}  // namespace
}  // namespace vx
