// The journal of acceptances under the real program, over a Firebird and a MariaDB practice.
//
// The program is ended between the vendor's acceptance and the commit of the record: the test
// holds a lock on the record, so that the program's write waits, and kills the program (SIGKILL)
// or stops it (SIGTERM: the stop cuts the waiting write, and the acceptance kept in memory dies
// with the process). The next run writes the journalled acceptance into the record and never
// posts the order again, also when the crash left a half-written line at the journal's end.
// A journal on a full file system: nothing is posted (an ERROR says why) until there is room.
#include "msgservice/engine/acceptance_journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/faults/record_ledger.h"
#include "tests/faults/small_file_system.h"
#include "tests/faults/wait_for.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using vxtest::Engine;
using vxtest::app::ReadFile;
using vxtest::app::TMessageRoad;
using vxtest::app::TPractice;
using vxtest::faults::TRecordLedger;
using vxtest::faults::TSmallFileSystem;
using vxtest::faults::WaitFor;

class AcceptanceJournalTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    const std::string missing = vxtest::Unavailable(GetParam());
    if (!missing.empty()) GTEST_SKIP() << missing;
    road_ = std::make_unique<TMessageRoad>(Engine::Firebird);
    practice_ = &road_->AddPractice(GetParam());
  }
  void TearDown() override { road_.reset(); }

  fs::path StateFolder() { return road_->Binary().ConfigPath() + ".state"; }
  fs::path JournalFile() { return StateFolder() / kAcceptanceJournalFile; }
  // Queues a call as record `id`, with a number of its own.
  void Queue(int id) {
    const std::string phone = "555" + std::to_string(practice_->number) + "6601" +
                              std::to_string(id % 10) + std::to_string(id / 10);
    TMessageRoad::Queue(*practice_, id, "HOME_PHONE", phone);
    ledger_.Add(*practice_, "MSGCTR_ARCHIVE", id, phone);
  }
  // The identifiers of the orders the vendor accepted for record `id` so far.
  std::vector<std::string> AcceptedFor(int id) {
    std::vector<std::string> ids;
    for (const auto& q : ledger_.Queued()) {
      if (q.ID != id) continue;
      for (const auto& order :
           TRecordLedger::OrdersFor(q, vxtest::faults::AcceptedOrders(road_->Sim()))) {
        ids.push_back(order.ID);
      }
    }
    return ids;
  }

  std::unique_ptr<TMessageRoad> road_;
  TPractice* practice_ = nullptr;
  TRecordLedger ledger_;
};

// The program ends while the write of an accepted record waits for a lock: the acceptance is in
// the journal, and the next run writes it instead of posting the order again.
TEST_P(AcceptanceJournalTest, AnAcceptanceWhoseCommitNeverCameIsWrittenByTheNextRun) {
  const struct {
    const char* what;
    int signal;
    int exitCode;
    bool tornTail;  // a second acceptance half-written at the journal's end
  } cases[] = {
      {"SIGKILL", SIGKILL, 128 + SIGKILL, false},
      {"SIGTERM", SIGTERM, 0, false},
      {"SIGKILL, then a torn last line", SIGKILL, 128 + SIGKILL, true},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int held = ++id;
    const int next = ++id;
    Queue(held);
    Queue(next);
    const int damagedBefore = road_->Binary().CountLines(
        "WARNING", "The journal of acceptances " + JournalFile().string() + " has a damaged line");

    // A session of the test's own holds the record: the program's write of it waits.
    auto session = practice_->db->Connect();
    auto transaction = session->Begin(zel::driver::Isolation::ReadCommitted, false);
    session
        ->Prepare("UPDATE MSGCTR_ARCHIVE SET ERROR_MESSAGE = 'held' WHERE ID = " +
                  std::to_string(held))
        ->Execute(transaction.get(), {});

    road_->SetLastTick(2);  // tick 3 dispatches
    const pid_t pid = road_->Binary().Spawn({"--ticks", "1"});
    ASSERT_TRUE(WaitFor([&] { return !AcceptedFor(held).empty(); }, 60))
        << road_->Binary().StandardError();
    const std::string vendorID = AcceptedFor(held).front();
    // Journalled before the write that now waits for the lock.
    EXPECT_TRUE(
        WaitFor([&] { return ReadFile(JournalFile()).find(vendorID) != std::string::npos; }, 10))
        << "the acceptance is journalled before its record is written";
    const auto ended = std::chrono::steady_clock::now();
    ::kill(pid, c.signal);
    EXPECT_EQ(road_->Binary().Wait(pid), c.exitCode) << road_->Binary().StandardError();
    std::printf(
        "%s while the write of an accepted record waited for a lock: the program ended "
        "%.2f s later\n",
        c.signal == SIGKILL ? "SIGKILL" : "SIGTERM",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count());
    // MariaDB runs a statement whose client died on until it ends: the waiting write would go
    // through once the lock is released. It is ended as the server ends a dead client's idle
    // session.
    if (GetParam() == Engine::MariaDB) {
      for (const std::string& thread :
           practice_->db->Rows("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                               "'UPDATE MSGCTR_ARCHIVE%'")) {
        practice_->db->Exec("KILL " + thread);
      }
    }
    transaction->Rollback();
    session.reset();
    EXPECT_EQ(TMessageRoad::Record(*practice_, "MSGCTR_ARCHIVE", held).substr(0, 2), "0|")
        << "the record was not written before the program ended";

    if (c.tornTail) {
      // The crash cut the append of another acceptance (the next record's) in the middle.
      const std::string text = ReadFile(JournalFile());
      const size_t lastLine = text.rfind('\n', text.size() - 2) + 1;
      nlohmann::json torn = nlohmann::json::parse(text.substr(lastLine));
      torn["id"] = next;
      torn["message_id"] = "never-given";
      const std::string line = torn.dump();
      std::ofstream(JournalFile(), std::ios::app) << line.substr(0, line.size() / 2);
    }

    road_->SetLastTick(2);
    road_->Run(1);
    const auto report = ledger_.Check(road_->Sim());
    vxtest::faults::ExpectSound(report);
    EXPECT_TRUE(report.LostAcceptances.empty()) << "an accepted order was posted again";
    EXPECT_EQ(report.Queued, 0);
    EXPECT_EQ(TMessageRoad::Record(*practice_, "MSGCTR_ARCHIVE", held), "1|" + vendorID);
    EXPECT_EQ(road_->Binary().CountLines(
                  "INFO", "Writing the journalled vendor message id " + vendorID + " "),
              1);
    EXPECT_EQ(
        road_->Binary().CountLines("WARNING", "The journal of acceptances " +
                                                  JournalFile().string() + " has a damaged line") -
            damagedBefore,
        c.tornTail ? 1 : 0);
    // Everything the journal held is in its records; the torn line is gone.
    const std::string after = ReadFile(JournalFile());
    EXPECT_EQ(after.find("never-given"), std::string::npos) << after;
    TAcceptanceJournal journal(JournalFile());
    journal.MakeReady();
    EXPECT_EQ(journal.PendingCount(), 0u) << after;
    if (HasFailure()) break;
  }
}

// The state folder's file system is full: no order is posted, with an ERROR, and the records
// wait untouched; once there is room they go out, once each.
TEST_P(AcceptanceJournalTest, AJournalThatCannotBeWrittenStopsThePosts) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs on the state folder needs root";
  TSmallFileSystem state(StateFolder(), 256, "0700");
  if (!state.Error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << state.Error();
  road_->SetLastTick(2);
  state.FillLeaving(0);
  Queue(1);
  Queue(2);

  road_->Run(1);
  EXPECT_TRUE(vxtest::faults::AcceptedOrders(road_->Sim()).empty())
      << "nothing is posted without the journal";
  EXPECT_EQ(road_->Binary().CountLines("ERROR",
                                       "No order is posted for this practice: The journal "
                                       "of acceptances " +
                                           JournalFile().string() + " cannot be written"),
            1);
  for (int id : {1, 2}) {
    EXPECT_EQ(TMessageRoad::Record(*practice_, "MSGCTR_ARCHIVE", id), "0|<null>") << id;
  }

  state.Free();
  road_->SetLastTick(2);
  road_->Run(1);
  const auto report = ledger_.Check(road_->Sim());
  vxtest::faults::ExpectSound(report);
  EXPECT_EQ(report.Accepted, 2);
  EXPECT_TRUE(report.LostAcceptances.empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, AcceptanceJournalTest, vxtest::AllEngines(),
                         vxtest::EngineParamName);

}  // namespace
}  // namespace vx
