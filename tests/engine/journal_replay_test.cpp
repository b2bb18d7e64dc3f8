/*
 * Checks that a TDataExchangerBLI given an acceptance journal writes the journalled vendor
 * outcomes into the MSGCTR_ARCHIVE records they belong to instead of posting them, and that the
 * engine reports the journal's pending count to its metrics. The fixture opens the journal file in
 * a temporary directory on top of the practice tables and the simulator as vendor. Record seeds a
 * queued call with its SCHEDULE appointment and the GUID_ACTION that links them, and Stored reads
 * both back as one pipe-joined line. Entries are appended before any exchanger exists, so the
 * dispatch meets them as an earlier process would have left them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "msgservice/engine/acceptance_journal.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/exchanger_engine.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/recording_metrics.h"

namespace vxtest::engine {
namespace {

using vx::TAcceptanceJournal;
using vx::TAcceptedOutcome;
using zel::driver::Value;

// What the journal holds for the current database, written into the records by an exchanger of
// a later process, whatever state each record is in.
class JournalReplayTest : public SimVendorTest {
 protected:
  void SetUp() override {
    SimVendorTest::SetUp();
    if (IsSkipped()) return;
    // The file gets the name vx::kAcceptanceJournalFile inside dir_, so an engine started on
    // dir_.path() (second test) loads this same journal from disk.
    journal_ = std::make_shared<TAcceptanceJournal>(dir_.File(vx::kAcceptanceJournalFile));
  }

  // A queued call `id` whose reminder is appointment 100 + id, at `stage` with `messageId`.
  void Record(int id, int stage, const std::string& messageId) {
    // An empty messageId is stored as a NULL MESSAGE_ID, not as empty text; the phone number and
    // TASK_GUID_ID follow the id, e.g. id 3 gives 5551234503 and {G3}.
    db().Exec(
        "INSERT INTO MSGCTR_ARCHIVE (ID, STAGE, MESSAGE_ID, CREATED_DATE, CONTACT_MODE, "
        "CONTACT_VALUE, MESSAGE_DATA, TASK_GUID_ID) VALUES (?, ?, ?, CURRENT_TIMESTAMP, "
        "'HOME_PHONE', ?, 'Hello', ?)",
        {Value::FromInt64(id), Value::FromInt64(stage),
         messageId.empty() ? Value() : Value::FromText(messageId),
         Value::FromText("555123450" + std::to_string(id)),
         Value::FromText("{G" + std::to_string(id) + "}")});
    // The appointment starts as 'Booked'; only a still-queued record whose journalled outcome
    // carries an error has it moved, to "Attempting delivery" in the first case.
    db().Exec("INSERT INTO SCHEDULE (UNIQKEY, PATNO, CONFIRM_STATUS) VALUES (?, 5, 'Booked')",
              {Value::FromInt64(100 + id)});
    db().Exec(
        "INSERT INTO GUID_ACTION (ID, TASK_GUID_ID, TASK_TABLE, TASK_TABLE_ID, TASK_TYPE) VALUES "
        "(?, ?, 'SCHEDULE', ?, 'Confirm')",
        {Value::FromInt64(id), Value::FromText("{G" + std::to_string(id) + "}"),
         Value::FromInt64(100 + id)});
  }
  // "STAGE|MESSAGE_ID|ERROR_MESSAGE|appointment status" of record `id`.
  std::string Stored(int id) {
    // The two tables are matched by their own keys rather than through GUID_ACTION, so a missing
    // archive row or appointment gives no row and "(none)".
    const auto rows = db().Query(
        "SELECT A.STAGE, A.MESSAGE_ID, A.ERROR_MESSAGE, S.CONFIRM_STATUS FROM MSGCTR_ARCHIVE A, "
        "SCHEDULE S WHERE A.ID = ? AND S.UNIQKEY = ?",
        {Value::FromInt64(id), Value::FromInt64(100 + id)});
    if (rows.empty()) return "(none)";
    std::string text;
    // A NULL column shows as an empty field, e.g. "1|J-2||Booked" for a record without
    // ERROR_MESSAGE.
    for (const Value& v : rows[0]) text += (text.empty() ? "" : "|") + v.AsString();
    return text;
  }

  TempDir dir_;
  std::shared_ptr<TAcceptanceJournal> journal_;
};

TEST_P(JournalReplayTest, EachEntryIsWrittenOrDroppedByWhatItsRecordHolds) {
  const struct {
    const char* what;
    int id;
    int stage;              // -1: no such record
    const char* messageId;  // what the record holds
    const char* after;      // Stored() afterwards
    const char* warning;    // the start of the WARNING about it ("" none)
  } cases[] = {
      {"still queued: written", 1, 0, "", "1|J-1|Busy line|Attempting delivery", ""},
      {"written before the process ended", 2, 1, "J-2", "1|J-2||Booked", ""},
      {"moved on with another id", 3, 2, "K-3", "2|K-3||Booked",
       "The journal of acceptances holds vendor message id J-3 for MSGCTR_ARCHIVE record id 3 of "},
      {"gone", 4, -1, "", "(none)",
       "The journal of acceptances holds vendor message id J-4 for MSGCTR_ARCHIVE record id 4 of "},
  };
  // Journal entries are keyed by this identity, the table name and the record id; only entries
  // under this identity are replayed here.
  const std::string database = vx::DatabaseIdentity(conn());
  for (const auto& c : cases) {
    // The "gone" case creates no record, yet its entry is still appended, so the dispatch meets a
    // journal entry with nothing to write into.
    if (c.stage >= 0) Record(c.id, c.stage, c.messageId);
    TAcceptedOutcome outcome;
    outcome.MessageID = "J-" + std::to_string(c.id);
    outcome.SentDate = zel::TDateTime::FromParts(2026, 3, 2, 9, 0, 0);
    // Each entry carries the same error, but only the still-queued record (stage 0) ends up
    // holding it.
    outcome.ErrorMessage = "Busy line";
    journal_->Append({database, "MSGCTR_ARCHIVE", c.id}, outcome);
  }
  TAcceptedOutcome elsewhere;
  elsewhere.MessageID = "X-1";
  // An entry of another database, which this dispatch must leave pending.
  journal_->Append({"another database", "MSGCTR_ARCHIVE", 1}, elsewhere);

  vx::TDataExchangerBLI exchanger(SimTransport(1500), nullptr);
  // The journal is set before the dispatch so that the journalled records are settled first and
  // none of them is posted.
  exchanger.SetAcceptanceJournal(journal_);
  exchanger.DispatchUnsentMessages("");

  EXPECT_TRUE(RecordedRequests().empty()) << "no journalled record is posted";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Stored(c.id), c.after);
    const std::string id = "J-" + std::to_string(c.id);
    // Only the stage 0 record is written; the record already at stage 1 with J-2 is left as it is
    // without a line.
    EXPECT_EQ(log().CountStartingWith("INFO", "Writing the journalled vendor message id " + id),
              c.stage == 0 ? 1 : 0);
    if (*c.warning) {
      EXPECT_EQ(log().CountStartingWith("WARNING", c.warning), 1);
    }
  }
  // Exactly two warnings: the record that moved on under K-3 and the record that no longer exists.
  EXPECT_EQ(log().CountStartingWith("WARNING", "The journal of acceptances "), 2);
  // Written and dropped entries alike leave the pending list of this database; the other
  // database's entry stays.
  EXPECT_EQ(journal_->Pending(database).size(), 0u);
  EXPECT_EQ(journal_->PendingCount(), 1u) << "another database's entry waits for its visit";
}

// The engine reports the journal's pending acceptances to the metrics: what an earlier run left
// when it loads the journal at the start, and after a practice's dispatch what is still not in
// its records (here another database's entry).
TEST_P(JournalReplayTest, TheEngineReportsThePendingAcceptancesToTheMetrics) {
  Record(1, 0, "");
  TAcceptedOutcome outcome;
  outcome.MessageID = "J-1";
  outcome.SentDate = zel::TDateTime::FromParts(2026, 3, 2, 9, 0, 0);
  journal_->Append({vx::DatabaseIdentity(conn()), "MSGCTR_ARCHIVE", 1}, outcome);
  TAcceptedOutcome elsewhere;
  elsewhere.MessageID = "X-1";
  journal_->Append({"another database", "MSGCTR_ARCHIVE", 1}, elsewhere);
  // Dropping the in-process journal leaves the entries only in the file, as a finished run would.
  journal_.reset();  // the run that journalled them ended

  auto metrics = std::make_shared<vxtest::TRecordingMetrics>();
  const auto engine = vx::ExchangerMessagingEngine(1500, metrics);
  // Loading the journal at start counts both entries, this database's and the other one.
  engine->ServiceStarting(dir_.path().string());
  EXPECT_EQ(metrics->CallsStartingWith("journal "), std::vector<std::string>{"journal 2"});
  metrics->Clear();
  engine->CreateExchanger([] { return false; }, 2001)->DispatchUnsentMessages("");
  // After this practice's dispatch its entry is written, so only the other database's entry is
  // still pending.
  EXPECT_EQ(metrics->CallsStartingWith("journal "), std::vector<std::string>{"journal 1"});
  // Only STAGE and MESSAGE_ID are compared; the rest of the line is not what this test is about.
  EXPECT_EQ(Stored(1).substr(0, 6), "1|J-1|");
  EXPECT_TRUE(RecordedRequests().empty()) << "the journalled record is not posted";
}

INSTANTIATE_TEST_SUITE_P(Engines, JournalReplayTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::engine
