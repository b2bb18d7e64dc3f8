// The journal of acceptances under the real program, over a Firebird and a MariaDB practice.
//
// The program is ended between the vendor's acceptance and the commit of the record: the test
// holds a lock on the record, so that the program's write waits, and kills the program (SIGKILL)
// or stops it (SIGTERM: the stop cuts the waiting write, and the acceptance kept in memory dies
// with the process). The next run writes the journalled acceptance into the record and never
// posts the order again, also when the crash left a half-written line at the journal's end.
// A journal that cannot be written (a full file system, before the start or filling up during
// the run; a journal the program may not read or write): nothing is posted without it (an ERROR
// says why), no acceptance is lost, and the records go out once it can be written again.
#include "msgservice/engine/acceptance_journal.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
using TServiceBinary = vxtest::app::ServiceBinarySite;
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
  void TearDown() override {
    // A test that failed half-way leaves no program running.
    if (service_ > 0 && TServiceBinary::WaitAtMost(service_, 0) == -1) {
      ::kill(service_, SIGKILL);
      TServiceBinary::Wait(service_);
    }
    road_.reset();
  }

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

  // The journal can be written again: a run that dispatches sends every record that waits, once,
  // and then `accepted` records hold the vendor's identifier.
  void ExpectTheNextRunSendsEachOnce(int accepted) {
    road_->SetLastTick(2);
    road_->Run(1);
    const auto report = ledger_.Check(road_->Sim());
    vxtest::faults::ExpectSound(report);
    EXPECT_EQ(report.Accepted, accepted);
    EXPECT_TRUE(report.LostAcceptances.empty());
  }
  // ERROR lines that hold `text`.
  int Errors(const std::string& text) const {
    int n = 0;
    for (const std::string& line : road_->Binary().LogLines()) {
      if (line.rfind("ERROR:", 0) == 0 && line.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  // "The journal of acceptances <file> cannot be written (<what>": the start of the reason given
  // whenever the journal refuses an entry.
  std::string CannotBeWritten(const std::string& what) {
    return "The journal of acceptances " + JournalFile().string() + " cannot be written (" + what;
  }

  std::unique_ptr<TMessageRoad> road_;
  TPractice* practice_ = nullptr;
  TRecordLedger ledger_;
  pid_t service_ = -1;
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

      // The operator's status shows what waits, and leaves the journal as it is.
      const std::string journalled = ReadFile(JournalFile());
      const size_t shownBefore = road_->Binary().StandardOutput().size();
      EXPECT_EQ(TServiceBinary::WaitAtMost(road_->Binary().Spawn({"status"}), 60), 0);
      const std::string shown = road_->Binary().StandardOutput().substr(shownBefore);
      EXPECT_NE(shown.find("Journal of acceptances " + JournalFile().string() +
                           ": 1 accepted order(s) not yet in their records (the oldest accepted "
                           "at "),
                std::string::npos)
          << shown;
      EXPECT_NE(shown.find("practice's next visit; 1 damaged line(s)\n"), std::string::npos)
          << shown;
      EXPECT_EQ(ReadFile(JournalFile()), journalled);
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
  ExpectTheNextRunSendsEachOnce(2);
}

// The journal is there but the program may not read or write it (left by a run under another
// account, restored with the wrong permissions): the practice's posts stop with the ERROR and its
// records wait untouched while the rest of the visit goes on (the delivery reports are fetched);
// once the journal is the program's again, the records go out, once each.
TEST_P(AcceptanceJournalTest, AJournalTheProgramMayNotWriteStopsThePosts) {
  std::vector<std::string> launcher;
  if (::geteuid() == 0) {
    // Root passes every permission check: the program runs without the capabilities that let it.
    if (std::system("setpriv --bounding-set=-dac_override,-dac_read_search -- true "
                    ">/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "running as root, and setpriv cannot drop CAP_DAC_OVERRIDE here";
    }
    launcher = {"setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search"};
    // The embedded engine's lock files belong to its group, as for the service's account.
    if (::getgrnam("firebird") != nullptr)
      launcher.insert(launcher.end(), {"--groups", "firebird"});
    launcher.push_back("--");
  }
  Queue(1);
  road_->SetLastTick(2);
  road_->Run(1);
  ASSERT_EQ(TMessageRoad::Record(*practice_, "MSGCTR_ARCHIVE", 1).substr(0, 2), "1|");
  road_->Sim().Advance(600);  // its delivery report is final

  ASSERT_EQ(::chmod(JournalFile().c_str(), 0), 0);
  Queue(2);
  road_->Binary().Launcher = launcher;
  road_->SetLastTick(59);  // tick 60 fetches the delivery reports, then dispatches
  road_->Run(1);
  road_->Binary().Launcher.clear();
  EXPECT_EQ(vxtest::faults::AcceptedOrders(road_->Sim()).size(), 1u)
      << "nothing is posted without the journal";
  EXPECT_EQ(road_->Binary().CountLines("ERROR",
                                       "No order is posted for this practice: " +
                                           CannotBeWritten("cannot read it: Permission denied)")),
            1);
  EXPECT_EQ(TMessageRoad::Record(*practice_, "MSGCTR_ARCHIVE", 2), "0|<null>");
  const std::string reported = TMessageRoad::Record(*practice_, "MSGCTR_ARCHIVE", 1).substr(0, 2);
  EXPECT_TRUE(reported == "2|" || reported == "3|") << "the delivery report was fetched";

  ASSERT_EQ(::chmod(JournalFile().c_str(), 0600), 0);
  ExpectTheNextRunSendsEachOnce(2);
}

// The state folder's file system fills up while the program runs: the room the journal reserved
// takes the acceptances of the posts that go on, then the posts stop with the ERROR before an
// acceptance could not be journalled. No accepted order is lost or posted again, and once there
// is room again the rest go out.
TEST_P(AcceptanceJournalTest, ADiskThatFillsDuringTheRunStopsThePostsWithoutLosingAnAcceptance) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs on the state folder needs root";
  TSmallFileSystem state(StateFolder(), 256, "0700");
  if (!state.Error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << state.Error();
  Queue(1);
  service_ = road_->Binary().Spawn({"--delay-start", "0", "--tick-interval", "200"});
  ASSERT_TRUE(WaitFor([&] { return ledger_.Check(road_->Sim()).Accepted == 1; }, 60))
      << road_->Binary().StandardError();

  state.FillLeaving(0);
  // More than the reserved room takes: a few hundred bytes each.
  constexpr int kQueued = 60;
  for (int id = 2; id <= kQueued; ++id) Queue(id);
  ASSERT_TRUE(
      WaitFor([&] { return Errors(CannotBeWritten("no room for further entries: ")) > 0; }, 60))
      << "the posts stop when the journal has no room";
  // Posts stopped: the next dispatches post nothing.
  const size_t posted = vxtest::faults::AcceptedOrders(road_->Sim()).size();
  const int ticks = road_->Binary().CountLines("TRACE", "Exit: ProcessForClients");
  ASSERT_TRUE(WaitFor(
      [&] { return road_->Binary().CountLines("TRACE", "Exit: ProcessForClients") >= ticks + 4; },
      60));
  EXPECT_EQ(vxtest::faults::AcceptedOrders(road_->Sim()).size(), posted);
  auto report = ledger_.Check(road_->Sim());
  vxtest::faults::ExpectSound(report);
  EXPECT_TRUE(report.LostAcceptances.empty()) << "every acceptance is in its record";
  EXPECT_GT(report.Queued, 0);
  EXPECT_EQ(report.Accepted + report.Queued, kQueued);
  std::printf("the state's file system filled during the run: %d orders posted after, then none\n",
              report.Accepted - 1);

  state.Free();
  EXPECT_TRUE(WaitFor([&] { return ledger_.Check(road_->Sim()).Accepted == kQueued; }, 60))
      << "the records go out once there is room";
  ::kill(service_, SIGTERM);
  EXPECT_EQ(TServiceBinary::Wait(service_), 0) << road_->Binary().StandardError();
  service_ = -1;
  report = ledger_.Check(road_->Sim());
  vxtest::faults::ExpectSound(report);
  EXPECT_TRUE(report.LostAcceptances.empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, AcceptanceJournalTest, vxtest::AllEngines(),
                         vxtest::EngineParamName);

}  // namespace
}  // namespace vx
