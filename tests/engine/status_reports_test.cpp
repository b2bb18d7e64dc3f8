// Delivery status reports: accepted messages posted to the simulated vendor by
// the engine's own order builders, their reports answered per order, the
// records and their appointments judged in the database on both engines.
// Deadlines are reached by writing past SENT_DATEs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/deferred_walk.h"
#include "msgservice/engine/vendor_hosts.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/recording_metrics.h"
#include "zelkit/core/exception.h"
#include "zelkit/data/zel_query.h"

namespace vxtest::engine {
namespace {

using nlohmann::json;
using vx::TDataExchangerBLI;
using zel::TDateTime;
using zel::driver::Value;

// A fixed "now" for the test clock. Every SENT_DATE is written as an offset back from it, so
// deadlines depend only on each case's hours-ago value and never on when the test runs.
const TDateTime kNow = TDateTime::FromParts(2024, 7, 1, 14, 0, 0);
// 300 characters, longer than the 254 the engine keeps of an error text. Cases compare against its
// first 254 characters.
const std::string kLongError(300, 'e');
// MarkAccepted compares hoursAgo with this exact value and writes NULL instead of a date, so no
// case can be accepted "-1 hours ago".
constexpr double kNullSent = -1;  // hours ago: a NULL SENT_DATE

// The report answer of a telephone order, as the vendor writes it.
json VoiceAnswer(const std::string& inner, int status = 200) {
  // The "raw" outcome makes the simulator answer with exactly this HTTP status and body. That lets
  // cases feed wrong-case tags, missing tags or error statuses that the structured outcomes could
  // not express.
  return {{"outcome", "raw"},
          {"status", status},
          {"body", "<?xml version=\"1.0\"?>\r\n<VoiceReport>" + inner + "</VoiceReport>"}};
}

// Builds records in the database and dispatches them through the engine's own builders to the
// simulated vendor, then registers each order's report answer. The clock, the vendor hosts and the
// deferred records are shared by every exchanger the fixture creates, so they outlive a tick.
class StatusReportTest : public SimVendorTest {
 protected:
  // Builds the exchanger lazily and keeps it until NextTick drops it, so calls within one test
  // step share a single exchanger.
  TDataExchangerBLI& Exchanger() {
    if (!exchanger_) {
      vx::TVendorTransportSettings transport = SimTransport();
      // The shared hosts object carries a host's failure over to later exchangers. The one-wait
      // test depends on a second exchanger seeing the first one's unanswered host.
      transport.Hosts = hosts_;
      exchanger_ = std::make_unique<TDataExchangerBLI>(std::move(transport), clock_);
      // The callback reads stopping_ each time it is asked, so setting stopping_ before a run
      // makes that run start no record.
      exchanger_->SetStopRequested([this] { return stopping_; });
      // The next tick's exchanger remembers what the engine remembers across visits.
      exchanger_->SetRunMemory(nullptr, deferred_);
    }
    return *exchanger_;
  }
  // The next tick: a new exchanger, `seconds` later on the hosts' clock.
  TDataExchangerBLI& NextTick(int seconds) {
    // The steady clock is advanced before the hosts begin the tick, because the hosts read their
    // time through steadyNow_. With the 60 s retry period, NextTick(0) then NextTick(30) stay at
    // 30 s after a failure; a following NextTick(31) reaches 61 s, past the period.
    steadyNow_ += std::chrono::seconds(seconds);
    hosts_->BeginTick();
    // Destroying the old exchanger makes Exchanger() build a new one bound to the same clock,
    // hosts and deferred records.
    exchanger_.reset();
    return Exchanger();
  }
  // The messages whose report requests met a fault (the vendor never answered them) since the
  // requests were last cleared.
  static std::set<std::string> Unanswered() {
    // The recorded requests come either as a bare array or as an object holding them under
    // "requests"; both shapes are handled.
    const nlohmann::json all = Sim().Requests();
    std::set<std::string> messages;
    for (const auto& request : all.is_array() ? all : all.at("requests")) {
      // A request counts as unanswered when its "fault" field is non-empty. Collecting into a set
      // means a message whose request was retried counts once.
      if (!request.value("fault", std::string()).empty()) {
        messages.insert(FormValue(request, "Unqid"));
      }
    }
    return messages;
  }

  // An archive record accepted by the simulated vendor `hoursAgo` hours before
  // kNow (kNullSent: no SENT_DATE), reminding appointment 1000 + id (status
  // "Attempting delivery") through task GUID "G<id>"; its reports are then
  // answered with `report`. Returns the vendor's message id.
  std::string AcceptedArchive(int id, const std::string& mode, const std::string& contact,
                              double hoursAgo, const json& report) {
    // The GUID ties the archive record to its GUID_ACTION and TASK_GUID rows, and through them to
    // the appointment.
    const std::string guid = "G" + std::to_string(id);
    // The record is inserted at STAGE 0 with JOB_ID 77. Cases expect 77 afterwards when the report
    // must leave the job id untouched.
    db().Exec(
        "INSERT INTO MSGCTR_ARCHIVE (ID, STAGE, CONTACT_MODE, "
        "CONTACT_VALUE, EMAIL_SUBJECT, "
        "MESSAGE_DATA, TASK_GUID_ID, JOB_ID) VALUES (?, 0, ?, ?, "
        "'Reminder', ?, ?, 77)",
        {Value::FromInt64(id), Value::FromText(mode), Value::FromText(contact),
         Value::FromText("Your appointment is tomorrow at 9."), Value::FromText(guid)});
    // For example, record 6 reminds appointment 1006, whose CONFIRM_STATUS the cases check.
    AddAppointment(1000 + id, guid);

    std::string messageID;
    // Only these three modes go through an engine dispatch and get a report registered. Any other
    // mode gets a made-up id and nothing in the simulator.
    if (mode == "CELL_TEXT" || mode == "HOME_PHONE" || mode == "HOME_EMAIL") {
      // The record is opened as a query so each dispatch method reads the row as the engine would.
      auto record = zel::CreateQuery(true);
      record->SetSQL("select * from MSGCTR_ARCHIVE where ID = " + std::to_string(id));
      record->Open();
      std::string errorText;
      if (mode == "HOME_PHONE") Exchanger().DispatchTelephoneMessage(*record, errorText, messageID);
      if (mode == "HOME_EMAIL") Exchanger().DispatchEmailMessage(*record, errorText, messageID);
      if (mode == "CELL_TEXT") Exchanger().DispatchTextMessage(*record, errorText, messageID);
      // EXPECT rather than ASSERT: a rejected order still gets an empty id, and the case fails
      // later on its own checks.
      EXPECT_FALSE(messageID.empty()) << "order " << id << " not accepted: " << errorText;
      // The report can only be registered after dispatch, since the vendor's message id is known
      // only then.
      Sim().SetOrderReport(messageID, report);
    } else {
      messageID = "X-" + std::to_string(id);  // a mode the engine does not report on
    }
    // Stage 1, the message id and a SENT_DATE relative to kNow are written after dispatch.
    // Whenever the dispatch happened, only hoursAgo decides how old the record looks.
    MarkAccepted("MSGCTR_ARCHIVE", id, messageID, hoursAgo);
    return messageID;
  }

  // A broadcast accepted `hoursAgo` hours before kNow whose reports are
  // answered with `report`.
  void AcceptedBroadcast(int id, double hoursAgo, const json& report) {
    // The recipient list is a CRLF-separated text whose first line names the channel and whose
    // following lines are the addresses.
    db().Exec(
        "INSERT INTO MSGCTR_BROADCAST (ID, STAGE, RECIPIENT_LIST, "
        "MESSAGE_DATA, EMAIL_SUBJECT, "
        "SENDER_NAME, SENDER_EMAIL, REPLY_TO) VALUES (?, 0, ?, 'Flu "
        "shots', 'News', 'Clinic', "
        "'news@clinic.example', 'office@clinic.example')",
        {Value::FromInt64(id), Value::FromText("Email\r\nann@example.com\r\nbob@example.org")});
    auto record = zel::CreateQuery(true);
    record->SetSQL("select * from MSGCTR_BROADCAST where ID = " + std::to_string(id));
    record->Open();
    std::string errorText, messageID;
    // The ASSERT below returns only from this helper; the calling test goes on.
    Exchanger().DispatchEmailBroadcast(*record, errorText, messageID);
    ASSERT_FALSE(messageID.empty()) << errorText;
    Sim().SetOrderReport(messageID, report);
    MarkAccepted("MSGCTR_BROADCAST", id, messageID, hoursAgo);
  }

  void MarkAccepted(const std::string& table, int id, const std::string& messageID,
                    double hoursAgo) {
    // SENT_DATE is kNow minus hoursAgo*60 minutes. For example, 23.9 hours is 1434 minutes before
    // kNow, and 24.9 hours is 1494.
    db().Exec(
        "UPDATE " + table + " SET STAGE = 1, MESSAGE_ID = ?, SENT_DATE = ? WHERE ID = ?",
        {Value::FromText(messageID),
         hoursAgo == kNullSent ? Value() : Value::FromDateTime(kNow - zel::Minutes(hoursAgo * 60)),
         Value::FromInt64(id)});
  }

  // Writes three linked rows: the appointment at "Attempting delivery", a GUID_ACTION that points
  // the GUID at this SCHEDULE row as a Confirm task, and a TASK_GUID with IS_APPLIED 0. A
  // confirming report later sets IS_APPLIED to 1.
  void AddAppointment(int uniqkey, const std::string& guid) {
    db().Exec(
        "INSERT INTO SCHEDULE (UNIQKEY, PATNO, CONFIRM_STATUS) VALUES "
        "(?, 5, 'Attempting "
        "delivery')",
        {Value::FromInt64(uniqkey)});
    db().Exec(
        "INSERT INTO GUID_ACTION (ID, TASK_GUID_ID, TASK_TABLE, "
        "TASK_TABLE_ID, TASK_TYPE) "
        "VALUES (?, ?, 'SCHEDULE', ?, 'Confirm')",
        {Value::FromInt64(uniqkey), Value::FromText(guid), Value::FromInt64(uniqkey)});
    db().Exec(
        "INSERT INTO TASK_GUID (ID, TASK_TABLE, TASK_TYPE, "
        "TASK_TABLE_ID, IS_APPLIED) VALUES "
        "(?, 'SCHEDULE', 'Confirm', ?, 0)",
        {Value::FromText(guid), Value::FromInt64(uniqkey)});
  }

  // Stage -1 is kept only when no archive row exists; NULL columns stay as empty optionals.
  struct TStored {
    int Stage = -1;
    std::optional<std::string> ErrorMessage;
    std::optional<int64_t> JobID;
  };
  TStored Archive(int id) {
    const auto rows =
        db().Query("SELECT STAGE, ERROR_MESSAGE, JOB_ID FROM MSGCTR_ARCHIVE WHERE ID = ?",
                   {Value::FromInt64(id)});
    TStored stored;
    if (rows.empty()) return stored;
    stored.Stage = static_cast<int>(rows[0][0].AsInt64());
    if (!rows[0][1].IsNull()) stored.ErrorMessage = rows[0][1].AsString();
    if (!rows[0][2].IsNull()) stored.JobID = rows[0][2].AsInt64();
    return stored;
  }
  std::string AppointmentStatus(int uniqkey) {
    const auto rows = db().Query("SELECT CONFIRM_STATUS FROM SCHEDULE WHERE UNIQKEY = ?",
                                 {Value::FromInt64(uniqkey)});
    return rows.empty() ? "<none>" : rows[0][0].AsString();
  }
  // The report requests the vendor received for `messageID`.
  static int ReportRequests(const std::string& messageID) {
    // Counts requests to any endpoint ending in "Report" whose form carries the message id as
    // either Unqid or OrderID.
    int n = 0;
    for (const auto& request : RecordedRequests()) {
      const std::string endpoint = request.at("endpoint");
      // The size check keeps substr in range; an endpoint that is exactly "Report" is not counted.
      if (endpoint.size() > 6 && endpoint.substr(endpoint.size() - 6) == "Report" &&
          (FormValue(request, "Unqid") == messageID ||
           FormValue(request, "OrderID") == messageID)) {
        ++n;
      }
    }
    return n;
  }

  // Starts at kNow; the deadline step of the one-wait test moves it forward with Set.
  std::shared_ptr<TTestClock> clock_ = std::make_shared<TTestClock>(kNow);
  // Starts at the epoch and moves only through NextTick.
  std::chrono::steady_clock::time_point steadyNow_{};
  // Handed to every exchanger through SetRunMemory, so what one run defers is still known to the
  // exchanger of the next tick.
  const std::shared_ptr<vx::TDeferredRecords> deferred_ = std::make_shared<vx::TDeferredRecords>();
  // The hosts use a 60-second retry period, timed against steadyNow_ rather than the wall clock.
  std::shared_ptr<vx::TVendorHosts> hosts_ =
      std::make_shared<vx::TVendorHosts>(std::chrono::seconds(60), [this] { return steadyNow_; });
  bool stopping_ = false;
  std::unique_ptr<TDataExchangerBLI> exchanger_;
};

TEST_P(StatusReportTest, EachReportMovesItsRecordAndAppointment) {
  struct Case {
    int id;
    const char* what;
    const char* mode;
    const char* contact;
    double hoursAgo;
    json report;
    int stage;                                // afterwards
    std::optional<std::string> errorMessage;  // afterwards (NULL: nothing written)
    // JOB_ID was inserted as 77, so 77 afterwards means the report wrote no job id.
    std::optional<int64_t> jobID;             // afterwards (77: untouched)
    const char* appointment;                  // CONFIRM_STATUS afterwards
    bool polled;
  };
  const json live1 = {{"outcome", "live"}, {"keypress", "1"}};
  const json pending = {{"outcome", "pending"}};
  const std::string sentLive = "<Status>Sent</Status><DeliveryMethod>Live</DeliveryMethod>";
  // Each row is one archive record with its report and the state expected after a single
  // FetchStatusReports run. Records 7, 16 and 17 probe the 24-hour deadline; records 19 to 22
  // probe the 10-hour wait for e-mail.
  const std::vector<Case> cases = {
      {1, "key 1 confirms", "HOME_PHONE", "(555) 123-4501", 1, live1, 3, std::nullopt, 77,
       "Self-confirmed", true},
      {2, "key press 12 holds a 1", "HOME_PHONE", "(555) 123-4502", 1,
       VoiceAnswer(sentLive + "<KeyPress>12</KeyPress>"), 3, std::nullopt, 77, "Self-confirmed",
       true},
      {3,
       "key 2 is delivered, awaiting confirmation",
       "HOME_PHONE",
       "(555) 123-4503",
       1,
       {{"outcome", "live"}, {"keypress", "2"}},
       2,
       "",
       0,
       "Awaiting confirmation",
       true},
      {4,
       "voice mail",
       "HOME_PHONE",
       "(555) 123-4504",
       1,
       {{"outcome", "voicemail"}},
       2,
       "",
       0,
       "Left message",
       true},
      {5,
       "answered live without a key",
       "HOME_PHONE",
       "(555) 123-4505",
       1,
       {{"outcome", "live"}, {"keypress", ""}},
       2,
       "",
       0,
       "Left message",
       true},
      {6,
       "error with job id",
       "HOME_PHONE",
       "(555) 123-4506",
       1,
       {{"outcome", "error"}, {"error", "Number disconnected"}, {"job_id", 4005}},
       5,
       "Number disconnected",
       4005,
       "Attempt, failed",
       true},
      {7, "still in progress", "HOME_PHONE", "(555) 123-4507", 23.9, pending, 1, std::nullopt, 77,
       "Attempting delivery", true},
      {8, "status word in capitals is no status", "HOME_PHONE", "(555) 123-4508", 1,
       VoiceAnswer("<STATUS>SENT</STATUS><DeliveryMethod>Live</"
                   "DeliveryMethod><KeyPress>1</KeyPress>"),
       1, std::nullopt, 77, "Attempting delivery", true},
      {9, "delivery method in lower case is no status", "HOME_PHONE", "(555) 123-4509", 1,
       VoiceAnswer("<status>Sent</status><deliverymethod>voice mail</deliverymethod>"), 1,
       std::nullopt, 77, "Attempting delivery", true},
      {10, "job id beyond 32 bits is stored as 0", "HOME_PHONE", "(555) 123-4510", 1,
       VoiceAnswer("<Status>Failed</Status><Error>Busy</"
                   "Error><JobID>4294967296</JobID>"),
       5, "Busy", 0, "Attempt, failed", true},
      {11, "job id that is no number is stored as 0", "HOME_PHONE", "(555) 123-4511", 1,
       VoiceAnswer("<Status>Failed</Status><error>No "
                   "answer</error><jobid>J-17</jobid>"),
       5, "No answer", 0, "Attempt, failed", true},
      {12, "an error text of 300 characters is cut to 254", "HOME_PHONE", "(555) 123-4512", 1,
       VoiceAnswer("<Error>" + kLongError + "</Error><JobID>-12</JobID>"), 5,
       kLongError.substr(0, 254), -12, "Attempt, failed", true},
      {13, "a report without any tag", "HOME_PHONE", "(555) 123-4513", 1, VoiceAnswer(""), 1,
       std::nullopt, 77, "Attempting delivery", true},
      {14, "an HTTP error status counts as no status", "HOME_PHONE", "(555) 123-4514", 1,
       VoiceAnswer(sentLive + "<KeyPress>1</KeyPress>", 500), 1, std::nullopt, 77,
       "Attempting delivery", true},
      {15, "an HTTP error status past the deadline", "HOME_PHONE", "(555) 123-4515", 30,
       VoiceAnswer("", 503), 5, "No delivery report after 24 hours.", 0, "Attempting delivery",
       true},
      {16, "24 whole hours are not past the deadline", "HOME_PHONE", "(555) 123-4516", 24.9,
       pending, 1, std::nullopt, 77, "Attempting delivery", true},
      {17, "no report within 24 hours", "HOME_PHONE", "(555) 123-4517", 25, pending, 5,
       "No delivery report after 24 hours.", 0, "Attempting delivery", true},
      {18,
       "no SENT_DATE counts as long ago",
       "HOME_PHONE",
       "(555) 123-4518",
       kNullSent,
       {{"outcome", "never"}},
       5,
       "No delivery report after 24 hours.",
       0,
       "Attempting delivery",
       true},
      {19,
       "e-mail sent",
       "HOME_EMAIL",
       "pat19@example.com",
       10,
       {{"outcome", "sent"}},
       2,
       "",
       0,
       "Awaiting confirmation",
       true},
      {20,
       "e-mail not asked for before 10 hours",
       "HOME_EMAIL",
       "pat20@example.com",
       9.9,
       {{"outcome", "sent"}},
       1,
       std::nullopt,
       77,
       "Attempting delivery",
       false},
      {21,
       "e-mail error waits for its deadline",
       "HOME_EMAIL",
       "pat21@example.com",
       12,
       {{"outcome", "error"}, {"error", "Mailbox unavailable"}, {"job_id", 5150}},
       1,
       std::nullopt,
       77,
       "Attempt, failed",
       true},
      {22,
       "e-mail error past the deadline",
       "HOME_EMAIL",
       "pat22@example.com",
       26,
       {{"outcome", "error"}, {"error", "Mailbox unavailable"}, {"job_id", 5150}},
       5,
       "No delivery report after 24 hours.",
       0,
       "Attempt, failed",
       true},
      {23,
       "text sent",
       "CELL_TEXT",
       "(555) 123-4523",
       0,
       {{"outcome", "sent"}},
       2,
       "",
       0,
       "Awaiting confirmation",
       true},
      {24,
       "text status in other case",
       "CELL_TEXT",
       "(555) 123-4524",
       0,
       {{"outcome", "raw"}, {"body", "<TextReport><JOBSTATUS>sent</JOBSTATUS></TextReport>"}},
       1,
       std::nullopt,
       77,
       "Attempting delivery",
       true},
      {25, "a mode the engine does not report on", "FAX", "5551234525", 2, pending, 1, std::nullopt,
       77, "Attempting delivery", false},
      {26, "a mode the engine does not report on, past the deadline", "FAX", "5551234526", 48,
       pending, 5, "No delivery report after 24 hours.", 0, "Attempting delivery", false},
  };
  std::map<int, std::string> messageIDs;
  for (const Case& c : cases) {
    // Message ids are kept per case, because request counting matches on them.
    messageIDs[c.id] = AcceptedArchive(c.id, c.mode, c.contact, c.hoursAgo, c.report);
  }
  // A final record already reported is left alone.
  AcceptedArchive(27, "HOME_PHONE", "(555) 123-4527", 1, live1);
  // Record 27 is moved to stage 2 after acceptance. The run must neither ask for it nor change it.
  db().Exec("UPDATE MSGCTR_ARCHIVE SET STAGE = 2 WHERE ID = 27");
  // Requests and log lines from the dispatches are cleared, so every later check sees only the
  // status run.
  Sim().ClearRequests();
  log().Clear();

  Exchanger().FetchStatusReports();

  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + ": " + c.what);
    const TStored stored = Archive(c.id);
    EXPECT_EQ(stored.Stage, c.stage);
    EXPECT_EQ(stored.ErrorMessage, c.errorMessage);
    EXPECT_EQ(stored.JobID, c.jobID);
    EXPECT_EQ(AppointmentStatus(1000 + c.id), c.appointment);
    // A polled record is asked for exactly once per run. The 9.9-hour e-mail and the FAX records
    // are never asked.
    EXPECT_EQ(ReportRequests(messageIDs[c.id]), c.polled ? 1 : 0);
  }
  EXPECT_EQ(Archive(27).Stage, 2);
  EXPECT_EQ(ReportRequests(messageIDs[1]), 1);

  // A confirmation carries its date and confirming party, and marks the task
  // applied.
  const auto confirmed = db().Query(
      "SELECT CONFIRM_DATE, CONFIRM_ADDR_ID FROM "
      "SCHEDULE WHERE UNIQKEY = 1001");
  // The confirmation date equals kNow exactly, since the clock is fixed.
  EXPECT_EQ(confirmed.at(0).at(0).AsDateTime(), kNow);
  EXPECT_EQ(confirmed.at(0).at(1).AsInt64(), 100);
  // The report marks the reminder's task applied: IS_APPLIED goes from 0 to 1.
  EXPECT_EQ(db().Query("SELECT IS_APPLIED FROM TASK_GUID WHERE ID = 'G1'").at(0).at(0).AsInt64(),
            1);

  // Case 10's job id 4294967296 is one past the largest 32-bit unsigned value, so it is logged and
  // stored as 0.
  EXPECT_TRUE(log().Has("WARNING",
                        "FetchTelephoneStatusReport: the job id "
                        "'4294967296' is not a 32-bit whole "
                        "number; 0 is stored instead."));
  // Case 14's HTTP 500 is logged as an error for that message, yet the record stays at stage 1.
  EXPECT_TRUE(log().HasStartingWith("ERROR", "FetchTelephoneStatusReport: no report for message " +
                                                 messageIDs[14] + ": PostReportRequest:"));
  EXPECT_TRUE(log().Has("TRACE", "Exit FetchTelephoneStatusReport with Result: Self-confirmed"));
  EXPECT_TRUE(log().Has("TRACE", "Exit: FetchEmailStatusReport with Result:Sent"));
  EXPECT_TRUE(log().Has("TRACE", "Exit: FetchTextStatusReport with result: Sent"));
  EXPECT_TRUE(log().Has("TRACE", "Exit: FetchStatusReports"));

  // The next run asks again only for the records still waiting: 7, 8, 9, 13,
  // 14, 16, 21, 24.
  Sim().ClearRequests();
  // The clock has not moved, so records still at stage 1 whose wait is over are asked again.
  // Records 20 and 25 are still at stage 1 but are not asked.
  Exchanger().FetchStatusReports();
  int asked = 0;
  for (const Case& c : cases) asked += ReportRequests(messageIDs[c.id]);
  // Eight records: 7, 8, 9, 13, 14, 16, 21 and 24, one request each.
  EXPECT_EQ(asked, 8);
}

TEST_P(StatusReportTest, BroadcastReportsAfterTwoHours) {
  struct Case {
    int id;
    const char* what;
    double hoursAgo;
    json report;
    int stage;
    std::optional<std::string> errorMessage;
  };
  // Case 1 at 1.9 hours is below the 2-hour wait and case 2 at exactly 2 hours is asked. In case 3
  // the spaces around the error text are dropped before the cut to 254, or the stored text would
  // begin with a space.
  const std::vector<Case> cases = {
      {1, "not asked for within 2 hours", 1.9, {{"outcome", "sent"}}, 1, std::nullopt},
      {2, "sent", 2, {{"outcome", "sent"}}, 2, std::nullopt},
      {3,
       "an error is kept while waiting",
       3,
       {{"outcome", "raw"},
        {"body", "<JobStatus>Failed</JobStatus><Error> " + kLongError + " </Error>"}},
       1,
       kLongError.substr(0, 254)},
      {4,
       "no report within 24 hours",
       25,
       {{"outcome", "pending"}},
       5,
       "No delivery report after 24 hours."},
      {5,
       "an HTTP error status counts as no report",
       3,
       {{"outcome", "raw"}, {"status", 502}, {"body", "<JobStatus>Sent</JobStatus>"}},
       1,
       std::nullopt},
  };
  for (const Case& c : cases) AcceptedBroadcast(c.id, c.hoursAgo, c.report);
  Sim().ClearRequests();

  // A single run covers every broadcast.
  Exchanger().FetchStatusReports();

  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + ": " + c.what);
    const auto rows = db().Query("SELECT STAGE, ERROR_MESSAGE FROM MSGCTR_BROADCAST WHERE ID = ?",
                                 {Value::FromInt64(c.id)});
    // ASSERT stops this case's loop at once if the row is gone, before its columns are indexed.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsInt64(), c.stage);
    EXPECT_EQ(
        rows[0][1].IsNull() ? std::nullopt : std::optional<std::string>(rows[0][1].AsString()),
        c.errorMessage);
  }
  // Cases 2 to 5, one request each.
  EXPECT_EQ(RecordedRequests().size(), 4u) << "every broadcast but the first was asked for";
}

// A request the vendor host does not answer ends the run at once, and the other practices leave
// the host alone until the retry period is over: one wait, not one per record or practice.
TEST_P(StatusReportTest, AHostThatDoesNotAnswerCostsOneWaitAndHoldsBackNoPractice) {
  // Each helper call dispatches through Exchanger(), so all three orders are sent by the same
  // first exchanger.
  AcceptedArchive(1, "HOME_PHONE", "(555) 123-4601", 1, {{"outcome", "voicemail"}});
  const std::string dropped =
      AcceptedArchive(2, "HOME_PHONE", "(555) 123-4602", 1, {{"outcome", "voicemail"}});
  const std::string text =
      AcceptedArchive(3, "CELL_TEXT", "(555) 123-4603", 1, {{"outcome", "sent"}});
  // Dropped however often it is sent (a report request may be sent again on a fresh connection).
  Sim().AddFault(
      {{"endpoint", "vendor:VT:Report"}, {"kind", "drop"}, {"match", "Unqid=" + dropped}});
  // Cleared after the dispatches and the fault setup, so only report requests are recorded.
  Sim().ClearRequests();

  // raised stays empty when nothing is thrown, and the prefix check below then fails.
  std::string raised;
  try {
    Exchanger().FetchStatusReports();
  } catch (const zel::Exception& e) {
    raised = e.what();
  }
  // The prefix names each method the failure passed through, outermost first.
  EXPECT_EQ(raised.rfind("FetchStatusReports:FetchTelephoneStatusReport:PostReportRequest:", 0), 0u)
      << "the failure is raised once the run is over: " << raised;
  // Record 1 came before the dropped one and was reported. Record 3, a text, comes after it and
  // was never asked.
  EXPECT_EQ(Archive(1).Stage, 2);
  EXPECT_EQ(Archive(2).Stage, 1) << "nothing is written for the unanswered record";
  EXPECT_EQ(AppointmentStatus(1002), "Attempting delivery");
  EXPECT_EQ(Archive(3).Stage, 1) << "the run ended: the host did not answer";
  EXPECT_EQ(ReportRequests(text), 0);
  // One warning about the host for the whole run, not one per record.
  EXPECT_EQ(log().CountStartingWith("WARNING", "The host https://127.0.0.1:"), 1);

  // Another practice in the same tick, and the next tick within the retry period: nothing is
  // asked, nothing written, one WARNING each.
  for (int seconds : {0, 30}) {
    SCOPED_TRACE(seconds);
    log().Clear();
    Sim().ClearRequests();
    // NextTick(0) keeps the same steady time, as another practice in the same tick would;
    // NextTick(30) is still within the 60-second period.
    NextTick(seconds).FetchStatusReports();
    EXPECT_TRUE(RecordedRequests().empty());
    EXPECT_TRUE(Unanswered().empty());
    EXPECT_EQ(Archive(3).Stage, 1);
    EXPECT_EQ(log().CountStartingWith("WARNING", "FetchStatusReports: the host https://127.0.0.1:"),
              1);
  }

  // After the retry period the record that was not answered is asked for last: the text is
  // reported first, then the host fails again.
  EXPECT_THROW(NextTick(31).FetchStatusReports(), zel::Exception);
  // After 61 seconds the host is tried again. The text is reported first, and then the deferred
  // telephone record fails once more.
  EXPECT_EQ(Archive(3).Stage, 2);
  EXPECT_EQ(Archive(2).Stage, 1);
  EXPECT_EQ(Unanswered(), std::set<std::string>{dropped});

  // A day later the failing record meets its deadline like any record without a report.
  Sim().ClearRequests();
  // kNow plus 24 hours 30 minutes. Record 2 was sent an hour before kNow, so it is now 25.5 hours
  // old and past its deadline.
  clock_->Set(kNow + zel::Minutes(24 * 60 + 30));
  // 61 more seconds passes the retry period that began with the previous failure.
  EXPECT_THROW(NextTick(61).FetchStatusReports(), zel::Exception);
  EXPECT_EQ(Archive(2).Stage, 5);
  EXPECT_EQ(Archive(2).ErrorMessage, "No delivery report after 24 hours.");
  EXPECT_EQ(ReportRequests(text), 0) << "a reported record is not asked for again";
}

TEST_P(StatusReportTest, RecordsWhoseReportsKeepFailingNeverHoldBackTheOthers) {
  // Three reports the vendor never answers (the connection drops every time),
  // ahead of two it answers.
  std::vector<std::string> failing;
  // Each of the three telephone orders gets a drop fault matched on its own message id.
  for (int id = 1; id <= 3; ++id) {
    failing.push_back(AcceptedArchive(id, "HOME_PHONE", "(555) 123-480" + std::to_string(id), 1,
                                      {{"outcome", "voicemail"}}));
    Sim().AddFault(
        {{"endpoint", "vendor:VT:Report"}, {"kind", "drop"}, {"match", "Unqid=" + failing.back()}});
  }
  const std::string text =
      AcceptedArchive(4, "CELL_TEXT", "(555) 123-4804", 1, {{"outcome", "sent"}});
  const std::string call =
      AcceptedArchive(5, "HOME_PHONE", "(555) 123-4805", 1, {{"outcome", "voicemail"}});

  // Each run after the retry period asks one failing record not asked before, which ends it;
  // those asked before wait behind the others.
  std::set<std::string> asked;
  // Every run starts 61 seconds after the last failure, so the host is tried again each time.
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    Sim().ClearRequests();
    EXPECT_THROW(NextTick(61).FetchStatusReports(), zel::Exception);
    const std::set<std::string> unanswered = Unanswered();
    // Exactly one unanswered request per run shows that the run ends at the first drop.
    ASSERT_EQ(unanswered.size(), 1u) << "one unanswered request per run";
    EXPECT_FALSE(asked.contains(*unanswered.begin()));
    asked.insert(*unanswered.begin());
    // During the first three runs a failing record not yet asked comes before the text and the
    // call, so those two are never reached.
    EXPECT_EQ(ReportRequests(text) + ReportRequests(call), 0);
  }
  Sim().ClearRequests();
  // With all three failing records already asked, they wait behind the others: the text and the
  // call are reported, then a failing record ends the run.
  EXPECT_THROW(NextTick(61).FetchStatusReports(), zel::Exception);
  EXPECT_EQ(Archive(4).Stage, 2);
  EXPECT_EQ(Archive(5).Stage, 2);
  EXPECT_EQ(AppointmentStatus(1005), "Left message");
  // None of the failing records is ever written to.
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(Archive(id).Stage, 1) << id;
}

TEST_P(StatusReportTest, AfterAStopRequestNoRecordIsStarted) {
  // Both records are 30 hours old and past their deadlines. Even so, nothing is written after the
  // stop request, not even the deadline result.
  AcceptedArchive(1, "HOME_PHONE", "(555) 123-4701", 30, {{"outcome", "voicemail"}});
  AcceptedBroadcast(2, 30, {{"outcome", "sent"}});
  Sim().ClearRequests();
  stopping_ = true;
  Exchanger().FetchStatusReports();
  EXPECT_TRUE(RecordedRequests().empty());
  EXPECT_EQ(Archive(1).Stage, 1);
  // The only broadcast row is record 2, still at stage 1.
  EXPECT_EQ(db().Query("SELECT STAGE FROM MSGCTR_BROADCAST").at(0).at(0).AsInt64(), 1);
}

// Each record a report moves to its final stage counts under its kind and outcome; the
// confirmations the reports write count under their status.
TEST_P(StatusReportTest, FinalReportsAndTheirConfirmationsAreCounted) {
  struct Case {
    int id;
    const char* mode;  // nullptr: a broadcast
    double hoursAgo;
    json report;
    std::vector<std::string> calls;  // what the run counts for this record
  };
  const json pending = {{"outcome", "pending"}};
  // Pending records within their wait (cases 5 and 11) count nothing. Only the self-confirmed and
  // left-message outcomes add a confirmations count.
  const std::vector<Case> cases = {
      {1,
       "HOME_PHONE",
       1,
       {{"outcome", "live"}, {"keypress", "1"}},
       {"report voice self_confirmed", "confirmations Self-confirmed 1"}},
      {2,
       "HOME_PHONE",
       1,
       {{"outcome", "voicemail"}},
       {"report voice left_message", "confirmations Left message 1"}},
      {3, "HOME_PHONE", 1, {{"outcome", "live"}, {"keypress", "2"}}, {"report voice sent"}},
      {4,
       "HOME_PHONE",
       1,
       {{"outcome", "error"}, {"error", "Number disconnected"}, {"job_id", 4005}},
       {"report voice failed"}},
      {5, "HOME_PHONE", 1, pending, {}},
      {6, "HOME_PHONE", 25, pending, {"report voice no_report"}},
      {7, "HOME_EMAIL", 10, {{"outcome", "sent"}}, {"report email sent"}},
      {8, "CELL_TEXT", 0, {{"outcome", "sent"}}, {"report text sent"}},
      {9, nullptr, 3, {{"outcome", "sent"}}, {"report broadcast sent"}},
      {10, nullptr, 30, pending, {"report broadcast no_report"}},
      {11, nullptr, 3, pending, {}},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.mode) {
      // E-mail contacts are built from the id. Telephone and text contacts use 10 plus the id: id
      // 1 gives "(555) 123-4711".
      const std::string contact = std::string(c.mode) == "HOME_EMAIL"
                                      ? "pat" + std::to_string(c.id) + "@example.com"
                                      : "(555) 123-47" + std::to_string(10 + c.id);
      AcceptedArchive(c.id, c.mode, contact, c.hoursAgo, c.report);
    } else {
      AcceptedBroadcast(c.id, c.hoursAgo, c.report);
    }
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
  }
  auto metrics = std::make_shared<vxtest::TRecordingMetrics>();
  Exchanger().SetMetrics(metrics, 2001);

  Exchanger().FetchStatusReports();

  std::vector<std::string> counted = metrics->CallsStartingWith("report ");
  for (const std::string& call : metrics->CallsStartingWith("confirmations ")) {
    counted.push_back(call);
  }
  // Both lists are sorted, so the check ignores the order in which the counts were made.
  std::sort(counted.begin(), counted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(counted, expected);
}

// Each test runs once for every engine AllEngines() yields.
INSTANTIATE_TEST_SUITE_P(Engines, StatusReportTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::engine
