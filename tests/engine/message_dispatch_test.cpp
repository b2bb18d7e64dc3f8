#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/deferred_walk.h"
#include "msgservice/engine/kept_acceptances.h"
#include "msgservice/engine/queue_figures.h"
#include "msgservice/engine/vendor_hosts.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/recording_metrics.h"
#include "tests/support/refused_writes.h"
#include "zelkit/core/text.h"
#include "zelkit/http/http_client.h"

namespace vxtest::engine {
namespace {

using vx::TDataExchangerBLI;
using zel::TDateTime;
using zel::driver::Value;

const TDateTime kHostNow = TDateTime::FromParts(2026, 3, 2, 10, 0, 0);
constexpr int kClientOffset = -60;  // the connection's Tag

// One queued record as the dispatch leaves it.
struct TArchiveRow {
  int stage = -1;
  std::string messageId;
  std::optional<TDateTime> sentDate;
  std::optional<std::string> error;
  std::optional<int> jobId;
};

// The single-recipient and broadcast queues, dispatched to the simulated vendor.
class DispatchTest : public SimVendorTest {
 protected:
  void SetUp() override {
    SimVendorTest::SetUp();
    if (IsSkipped()) return;
    conn().SetTag(kClientOffset);
    exchanger_ = NewExchanger();
  }
  // An exchanger of the next run: the engine makes one per visit and gives each the same
  // memory of kept acceptances and unanswered records.
  std::unique_ptr<TDataExchangerBLI> NewExchanger() {
    auto exchanger = std::make_unique<TDataExchangerBLI>(SimTransport(1500), clock_);
    exchanger->SetRunMemory(kept_, deferred_);
    return exchanger;
  }
  size_t KeptCount() const { return kept_->Count(); }

  TDateTime ClientNow() const { return kHostNow + zel::Minutes(kClientOffset); }
  TDateTime HoursAgo(double hours) const { return ClientNow() - zel::Minutes(hours * 60); }

  // A queued single-recipient message created `createdHoursAgo` (client time), due from
  // `start` (nullopt: NULL), linked to the appointment GUID `guid` (empty: none).
  void Queue(int id, const std::string& mode, const std::string& contact,
             const std::string& data = "Your appointment is tomorrow at 9:30.",
             double createdHoursAgo = 1, std::optional<TDateTime> start = std::nullopt,
             const std::string& guid = "") {
    db().Exec(
        "INSERT INTO MSGCTR_ARCHIVE (ID, STAGE, CREATED_DATE, START_DATE, CONTACT_MODE, "
        "CONTACT_VALUE, MESSAGE_DATA, MESSAGE_DATA_VM, REPLY_TO, EMAIL_SUBJECT, TASK_GUID_ID) "
        "VALUES (?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {Value::FromInt64(id), Value::FromDateTime(HoursAgo(createdHoursAgo)),
         start ? Value::FromDateTime(*start) : Value(), Value::FromText(mode),
         Value::FromText(contact), Value::FromText(data), Value::FromText("Please call us."),
         Value::FromText("front@clinic.example"), Value::FromText("Appointment reminder"),
         guid.empty() ? Value() : Value::FromText(guid)});
  }
  // A queued broadcast to `list` (CSV, header line first).
  void QueueBroadcast(int id, const std::string& list,
                      const std::string& data = "The clinic is closed on Friday.",
                      double createdHoursAgo = 1) {
    // The subject names the record: the order carries it in clear, the list only encoded.
    db().Exec(
        "INSERT INTO MSGCTR_BROADCAST (ID, STAGE, CREATED_DATE, RECIPIENT_LIST, MESSAGE_DATA, "
        "EMAIL_SUBJECT, SENDER_NAME, SENDER_EMAIL, REPLY_TO) VALUES (?, 0, ?, ?, ?, ?, 'Front "
        "desk', 'front@clinic.example', 'front@clinic.example')",
        {Value::FromInt64(id), Value::FromDateTime(HoursAgo(createdHoursAgo)),
         Value::FromText(list), Value::FromText(data),
         Value::FromText("Notice " + std::to_string(id))});
  }
  int RecipientCount(int id) {
    return db()
        .Query("SELECT RECIPIENT_COUNT FROM MSGCTR_BROADCAST WHERE ID = ?", {Value::FromInt64(id)})
        .at(0)
        .at(0)
        .AsInteger();
  }
  // An appointment linked to `guid`, with its status.
  void Appointment(int key, const std::string& guid, const std::string& status) {
    db().Exec("INSERT INTO SCHEDULE (UNIQKEY, PATNO, CONFIRM_STATUS) VALUES (?, 5, ?)",
              {Value::FromInt64(key), Value::FromText(status)});
    db().Exec(
        "INSERT INTO GUID_ACTION (ID, TASK_GUID_ID, TASK_TABLE, TASK_TABLE_ID, TASK_TYPE) VALUES "
        "(?, ?, 'SCHEDULE', ?, 'Confirm')",
        {Value::FromInt64(key), Value::FromText(guid), Value::FromInt64(key)});
  }
  std::string AppointmentStatus(int key) {
    return db()
        .Query("SELECT CONFIRM_STATUS FROM SCHEDULE WHERE UNIQKEY = ?", {Value::FromInt64(key)})
        .at(0)
        .at(0)
        .AsString();
  }

  // Read through the fixture's own connection: only committed writes are seen.
  TArchiveRow Row(const std::string& table, int id) {
    const bool archive = table == "MSGCTR_ARCHIVE";
    const auto rows =
        db().Query("SELECT STAGE, MESSAGE_ID, SENT_DATE, ERROR_MESSAGE" +
                       std::string(archive ? ", JOB_ID" : "") + " FROM " + table + " WHERE ID = ?",
                   {Value::FromInt64(id)});
    EXPECT_EQ(rows.size(), 1u) << table << " " << id;
    TArchiveRow row;
    if (rows.empty()) return row;
    row.stage = rows[0][0].AsInteger();
    row.messageId = rows[0][1].AsString();
    if (!rows[0][2].IsNull()) row.sentDate = rows[0][2].AsDateTime();
    if (!rows[0][3].IsNull()) row.error = rows[0][3].AsString();
    if (archive && !rows[0][4].IsNull()) row.jobId = rows[0][4].AsInteger();
    return row;
  }

  // The order posts the vendor answered (faulted ones left out).
  std::vector<nlohmann::json> Posts() {
    std::vector<nlohmann::json> posts;
    for (const auto& request : RecordedRequests()) {
      const std::string endpoint = request.value("endpoint", std::string());
      if (endpoint.size() > 4 && endpoint.compare(endpoint.size() - 4, 4, ":New") == 0) {
        posts.push_back(request);
      }
    }
    return posts;
  }

  std::shared_ptr<TTestClock> clock_ = std::make_shared<TTestClock>(kHostNow, Standard(-300));
  const std::shared_ptr<vx::TKeptAcceptances> kept_ = std::make_shared<vx::TKeptAcceptances>();
  const std::shared_ptr<vx::TDeferredRecords> deferred_ = std::make_shared<vx::TDeferredRecords>();
  std::unique_ptr<TDataExchangerBLI> exchanger_;
};

// Every branch of the single-recipient run, each record judged on its own.
TEST_P(DispatchTest, EachQueuedRecordMeetsItsOwnOutcome) {
  struct Case {
    int id;
    const char* mode;
    const char* contact;
    const char* data;
    double createdHoursAgo;
    std::optional<double> startHoursAgo;  // negative: in the future; nullopt: NULL
    int stage;                            // afterwards; -1: not selected (stays 0, untouched)
    const char* error;                    // ERROR_MESSAGE afterwards; nullptr: NULL
    const char* status;                   // the linked appointment's status afterwards
  };
  const std::string badPhone =
      "This message cannot be sent due to an invalid phone number format: ";
  const Case cases[] = {
      {1, "HOME_PHONE", "(555) 123-4567", "Hello", 1, std::nullopt, 1, "", "Attempting delivery"},
      {2, "WORK_EMAIL", "ann@clinic.example", "Hello", 1, std::nullopt, 1, "",
       "Attempting delivery"},
      {3, "CELL_TEXT", "1-555-123-4568", "Hello", 1, std::nullopt, 1, "", "Attempting delivery"},
      // A practice word that names no kind: nothing sent, nothing counted, an empty error.
      {4, "FAX", "5551234569", "Hello", 1, std::nullopt, 0, "", "Booked"},
      {5, "CELL_PHONE", "12345", "Hello", 1, std::nullopt, 5,
       "This message cannot be sent due to an invalid phone number format: 12345",
       "Attempt, failed"},
      {6, "HOME_EMAIL", "no-address", "Hello", 1, std::nullopt, 5,
       "This message cannot be sent due to an invalid email address format: no-address",
       "Attempt, failed"},
      {7, "PAT_HOME_E", "bob@clinic.example", "", 1, std::nullopt, 5,
       "This message cannot be sent because there was no message content to send.",
       "Attempt, failed"},
      {8, "CELL_TEXT", "555-12", "Hello", 1, std::nullopt, 5,
       "This message cannot be sent due to an invalid phone number format: 555-12",
       "Attempt, failed"},
      // Telephone records are not tested for content.
      {9, "HOME_PHONE", "5551234570", "", 1, std::nullopt, 1, "", "Attempting delivery"},
      {10, "HOME_PHONE", "5551234571", "Hello", 47, std::nullopt, 1, "", "Attempting delivery"},
      {11, "HOME_PHONE", "5551234572", "Hello", 48, std::nullopt, 5,
       "Message did not leave queue after 48 hours.", "Attempt, failed"},
      {12, "HOME_PHONE", "5551234573", "Hello", 60, 10, 1, "", "Attempting delivery"},
      {13, "HOME_PHONE", "5551234574", "Hello", 60, 50, 5,
       "Message did not leave queue after 48 hours.", "Attempt, failed"},
      {14, "HOME_PHONE", "5551234575", "Hello", 1, -0.5, -1, nullptr, "Booked"},
      // The vendor rejects this number: no id, so the record waits at stage 0 with its text.
      {15, "HOME_PHONE", "5551230006", "Hello", 1, std::nullopt, 0,
       "Number is on the do-not-call list", "Booked"},
      // An id and a warning together: accepted, and the warning kept.
      {16, "HOME_PHONE", "5551230007", "Hello", 1, std::nullopt, 1, "Caller ID not verified",
       "Attempting delivery"},
  };
  for (const Case& c : cases) {
    const std::string guid = "{R" + std::to_string(c.id) + "}";
    std::optional<TDateTime> start;
    if (c.startHoursAgo) start = HoursAgo(*c.startHoursAgo);
    Queue(c.id, c.mode, c.contact, c.data, c.createdHoursAgo, start, guid);
    Appointment(100 + c.id, guid, "Booked");
  }

  exchanger_->DispatchUnsentMessages("");

  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const TArchiveRow row = Row("MSGCTR_ARCHIVE", c.id);
    EXPECT_EQ(row.stage, c.stage < 0 ? 0 : c.stage);
    EXPECT_EQ(row.error, c.error ? std::optional<std::string>(c.error) : std::nullopt);
    EXPECT_EQ(AppointmentStatus(100 + c.id), c.status);
    if (c.stage == 1) {
      ++accepted;
      EXPECT_FALSE(row.messageId.empty());
      ASSERT_TRUE(row.sentDate.has_value());
      EXPECT_NEAR(row.sentDate->Value(), ClientNow().Value(), 1e-8) << "client time";
    } else {
      EXPECT_EQ(row.messageId, "");
      EXPECT_FALSE(row.sentDate.has_value());
    }
    if (c.error && std::string(c.error).find("48 hours") != std::string::npos) {
      EXPECT_EQ(row.jobId, 0);
    }
  }
  // One post per accepted record plus the rejected one; no post for the others.
  const auto posts = Posts();
  EXPECT_EQ(static_cast<int>(posts.size()), accepted + 1);
  // The rejected number as stored in the record, but masked in the log.
  EXPECT_TRUE(log().Has("ERROR", badPhone + "***45"));
  EXPECT_FALSE(log().AnyContains("format: 12345"));
  EXPECT_TRUE(log().Has("ERROR",
                        "No Message Id was received from Alert Solutions (BLI) for MSGCTR_ARCHIVE "
                        "record id: 15"));
  EXPECT_TRUE(log().Has(
      "ERROR", "Message did not leave queue after 48 hours for MSGCTR_ARCHIVE record id: 11"));
  for (const auto& [line, count] : std::vector<std::pair<std::string, int>>{
           {"Successfully sent Telephone Messages: ", 5},
           {"Failed Telephone Messages: ", 2},
           {"Successfully sent Email Messages: ", 1},
           {"Failed Email Messages: ", 2},
           {"Successfully sent Text Messages: ", 1},
           {"Failed Text Messages: ", 1},
           {"Messages that did not leave queue after 48 hours: ", 2}}) {
    EXPECT_TRUE(log().Has("DEBUG", line + std::to_string(count))) << line;
  }
}

TEST_P(DispatchTest, ARunHasTheVendorAcceptAtMostTwentyOrders) {
  // Rejected records do not count toward the cap.
  Queue(1, "HOME_PHONE", "12");
  for (int id = 2; id <= 31; ++id) {
    Queue(id, "CELL_TEXT", "555200" + std::to_string(1000 + id));
  }
  exchanger_->DispatchUnsentMessages("");
  EXPECT_EQ(Posts().size(), 20u);
  int atOne = 0, atZero = 0;
  for (int id = 2; id <= 31; ++id) {
    const int stage = Row("MSGCTR_ARCHIVE", id).stage;
    atOne += stage == 1;
    atZero += stage == 0;
  }
  EXPECT_EQ(atOne, 20);
  EXPECT_EQ(atZero, 10);
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 1).stage, 5);

  // The next run takes the rest, and posts nothing twice.
  exchanger_->DispatchUnsentMessages("");
  EXPECT_EQ(Posts().size(), 30u);
  std::vector<std::string> phones;
  for (const auto& post : Posts()) phones.push_back(FormValue(post, "XMLPost"));
  std::sort(phones.begin(), phones.end());
  EXPECT_EQ(std::adjacent_find(phones.begin(), phones.end()), phones.end());
}

TEST_P(DispatchTest, APurposeSelectsItsOwnRecords) {
  Queue(1, "HOME_PHONE", "5551234567");
  Queue(2, "HOME_PHONE", "5551234568");
  Exec("UPDATE MSGCTR_ARCHIVE SET MESSAGE_PURPOSE = 'RECALL' WHERE ID = 2");
  exchanger_->DispatchArchiveMessages("RECALL");
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 1).stage, 0);
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 2).stage, 1);
  EXPECT_TRUE(log().HasStartingWith("DEBUG", "Msg_ArchiveCheck: SELECT MSGCTR_ARCHIVE.*"));
  EXPECT_TRUE(log().HasStartingWith("DEBUG", "Processing 1 unsent messages."));
}

// A failed post leaves the record for the next run; the record after a rejected one is judged on
// its own.
TEST_P(DispatchTest, FailedPostsWaitAtStageZeroForTheNextRun) {
  Queue(1, "HOME_PHONE", "12");
  Queue(2, "HOME_PHONE", "5551234567");
  Queue(3, "WORK_EMAIL", "ann@clinic.example");
  Sim().AddFault({{"endpoint", "vendor:*:New"}, {"kind", "status"}, {"status", 500}, {"times", 1}});
  Sim().AddFault({{"endpoint", "vendor:ET:New"}, {"kind", "timeout"}, {"times", 1}});
  exchanger_->DispatchUnsentMessages("");
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 1).stage, 5);
  for (int id : {2, 3}) {
    const TArchiveRow row = Row("MSGCTR_ARCHIVE", id);
    EXPECT_EQ(row.stage, 0) << id;
    EXPECT_EQ(row.error, "Communication Error") << id;
  }
  // A time-out of a single message is tried again once the host is tried again (a new tick's
  // exchanger, here with a host state of its own).
  exchanger_ = NewExchanger();
  exchanger_->DispatchUnsentMessages("");
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 2).stage, 1);
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 3).stage, 1);
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 3).error, "");
}

TEST_P(DispatchTest, AStopRequestEndsTheRunAfterTheRecordInHand) {
  for (int id = 1; id <= 3; ++id) Queue(id, "HOME_PHONE", "555123456" + std::to_string(id));
  int asked = 0;
  exchanger_->SetStopRequested([&asked] { return ++asked > 1; });
  exchanger_->DispatchUnsentMessages("");
  EXPECT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 1).stage, 1);
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 2).stage, 0);
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 3).stage, 0);
}

// An order the vendor accepted is posted once, whatever happens to the write that records it.
TEST_P(DispatchTest, AnAcceptedOrderIsNeverPostedTwice) {
  RefusedWrites refused(
      engine(), [this](const std::string& sql) { db().Exec(sql); }, "MSGCTR_ARCHIVE");
  Queue(1, "HOME_PHONE", "5551234567", "Hello", 1, std::nullopt, "{A}");
  Queue(2, "HOME_PHONE", "5551234568");
  Appointment(7, "{A}", "Booked");

  // The write fails and so does the one after reconnecting: the id is kept and the run ends.
  refused.Refuse(2);
  exchanger_->DispatchUnsentMessages("");
  ASSERT_EQ(Posts().size(), 1u);
  const std::string vendorId = Posts()[0]["answer"].get<std::string>();
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 1).stage, 0);
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 2).stage, 0) << "no further post after a write that failed";
  EXPECT_EQ(KeptCount(), 1u);
  EXPECT_TRUE(log().HasStartingWith("ERROR", "The vendor accepted MSGCTR_ARCHIVE record id 1 of "));
  EXPECT_TRUE(log().HasStartingWith("ERROR", "Failed to send archive messages: "));

  // The next run writes the kept id instead of posting again, and goes on with the queue.
  exchanger_ = NewExchanger();
  exchanger_->DispatchUnsentMessages("");
  EXPECT_EQ(Posts().size(), 2u) << "record 1 was not posted again";
  const TArchiveRow first = Row("MSGCTR_ARCHIVE", 1);
  EXPECT_EQ(first.stage, 1);
  EXPECT_NE(vendorId.find("<transactionID>" + first.messageId + "<"), std::string::npos)
      << vendorId;
  EXPECT_EQ(AppointmentStatus(7), "Attempting delivery");
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 2).stage, 1);
  EXPECT_EQ(KeptCount(), 0u);

  // A write that fails once succeeds after reconnecting, within the same run.
  Queue(3, "HOME_PHONE", "5551234569");
  refused.Refuse(1);
  exchanger_->DispatchUnsentMessages("");
  EXPECT_EQ(Posts().size(), 3u);
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 3).stage, 1);
  EXPECT_EQ(KeptCount(), 0u);
}

// The vendor's ids of the simulator's second account are 70 characters long; the column holds 64.
// Such an acceptance is written with the id cut, whether it is written at once or kept after a
// write that failed for a passing reason, and the queue behind it goes on.
TEST_P(DispatchTest, AnIdLongerThanItsColumnIsWrittenCutAndHoldsNothingBack) {
  RefusedWrites refused(
      engine(), [this](const std::string& sql) { db().Exec(sql); }, "MSGCTR_ARCHIVE");
  Exec("UPDATE CORRESPONDENT SET LOGIN_ID = 'vxlongid', PWORD = 'vxlongid-pass'");
  struct Case {
    int firstID;
    int refusals;  // writes that fail before the first record is written
  };
  for (const Case c : {Case{1, 0}, Case{11, 2}}) {
    SCOPED_TRACE("refusals " + std::to_string(c.refusals));
    Sim().ClearRequests();
    log().Clear();
    for (int id = c.firstID; id < c.firstID + 3; ++id) {
      Queue(id, "HOME_PHONE", "555123456" + std::to_string(id % 10));
    }
    refused.Refuse(c.refusals);
    exchanger_->DispatchUnsentMessages("");
    if (c.refusals > 0) {
      // Kept for the next run, which writes it instead of posting it again.
      EXPECT_EQ(Row("MSGCTR_ARCHIVE", c.firstID).stage, 0);
      EXPECT_EQ(Row("MSGCTR_ARCHIVE", c.firstID + 1).stage, 0);
      EXPECT_EQ(KeptCount(), 1u);
      exchanger_->DispatchUnsentMessages("");
    }
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const std::string answer = posts[i]["answer"].get<std::string>();
      const std::string tag = "<transactionID>";
      const size_t from = answer.find(tag) + tag.size();
      const std::string vendorId = answer.substr(from, answer.find('<', from) - from);
      ASSERT_EQ(vendorId.size(), 70u) << answer;
      const int id = c.firstID + i;
      const TArchiveRow row = Row("MSGCTR_ARCHIVE", id);
      EXPECT_EQ(row.stage, 1) << id;
      EXPECT_EQ(row.messageId, vendorId.substr(0, 64)) << id;
      EXPECT_TRUE(row.sentDate.has_value()) << id;
      const std::string named = "The vendor accepted MSGCTR_ARCHIVE record id " +
                                std::to_string(id) + " of " + vx::DatabaseIdentity(conn()) +
                                " as message id " + vendorId;
      EXPECT_EQ(log().CountStartingWith("ERROR", named + ", longer than the 64 characters"), 1)
          << id;
    }
    EXPECT_EQ(KeptCount(), 0u);
    exchanger_->DispatchUnsentMessages("");
    EXPECT_EQ(Posts().size(), 3u) << "no record is posted twice";
  }
}

// A record whose acceptance the database refuses for good (here a constraint) is left as it is,
// logged once and never posted again; the records after it are sent as usual.
TEST_P(DispatchTest, ARecordTheDatabaseRefusesIsGivenUpAndTheRunGoesOn) {
  // Both refuse to take record 1 (named by its number, by its subject) off stage 0.
  Exec(
      "ALTER TABLE MSGCTR_ARCHIVE ADD CONSTRAINT CK_ARCHIVE CHECK (CONTACT_VALUE <> '5551234567' "
      "OR STAGE = 0)");
  Exec(
      "ALTER TABLE MSGCTR_BROADCAST ADD CONSTRAINT CK_BROADCAST CHECK (EMAIL_SUBJECT <> 'Notice 1' "
      "OR STAGE = 0)");
  Queue(1, "HOME_PHONE", "5551234567", "Hello", 1, std::nullopt, "{A}");
  Queue(2, "HOME_PHONE", "5551234568");
  QueueBroadcast(1, "Email\r\nann@clinic.example");
  QueueBroadcast(2, "Email\r\nbob@clinic.example");
  Appointment(7, "{A}", "Booked");
  for (int run = 0; run < 3; ++run) exchanger_->DispatchUnsentMessages("");

  EXPECT_EQ(Posts().size(), 4u) << "each record posted once";
  for (const char* table : {"MSGCTR_ARCHIVE", "MSGCTR_BROADCAST"}) {
    SCOPED_TRACE(table);
    const TArchiveRow refusedRow = Row(table, 1);
    EXPECT_EQ(refusedRow.stage, 0);
    EXPECT_EQ(refusedRow.messageId, "");
    EXPECT_EQ(Row(table, 2).stage, 1);
    EXPECT_EQ(log().CountStartingWith(
                  "ERROR", std::string("The vendor accepted ") + table + " record id 1 of "),
              1);
  }
  EXPECT_EQ(AppointmentStatus(7), "Attempting delivery");
  EXPECT_EQ(KeptCount(), 0u);
  EXPECT_FALSE(log().HasStartingWith("ERROR", "Failed to send archive messages: "));
  EXPECT_FALSE(log().HasStartingWith("ERROR", "Failed To send broadcast messages: "));
}

TEST_P(DispatchTest, BroadcastsAreCheckedThenSentWithoutACap) {
  const std::string header = "Email,First Name";
  QueueBroadcast(1, header + "\r\nann@clinic.example,Ann\r\nbob@clinic.example,Bob");
  QueueBroadcast(2, header);
  QueueBroadcast(3, header + "\r\nnot-an-address,Zed\r\ncy@clinic.example,Cy");
  QueueBroadcast(4, header + "\r\ndee@clinic.example,Dee", "");
  QueueBroadcast(5, header + "\r\neve@clinic.example,Eve", "Hello", 50);
  for (int id = 6; id <= 30; ++id) {
    QueueBroadcast(id, header + "\r\np" + std::to_string(id) + "@clinic.example,P");
  }
  // Single-recipient messages wait for the broadcasts.
  Queue(100, "HOME_PHONE", "5551234567");

  exchanger_->DispatchUnsentMessages("");

  // Accepted: the vendor's id, client time, and the vendor's (empty) text on a line of its own.
  const TArchiveRow sent = Row("MSGCTR_BROADCAST", 1);
  EXPECT_EQ(sent.stage, 1);
  EXPECT_FALSE(sent.messageId.empty());
  ASSERT_TRUE(sent.sentDate.has_value());
  EXPECT_NEAR(sent.sentDate->Value(), ClientNow().Value(), 1e-8);
  EXPECT_EQ(sent.error, "\r\n");
  EXPECT_EQ(RecipientCount(1), 2);

  const TArchiveRow noRecipient = Row("MSGCTR_BROADCAST", 2);
  EXPECT_EQ(noRecipient.stage, 5);
  EXPECT_EQ(noRecipient.error,
            "This message cannot be sent due to invalid email address format(s): " + header);
  EXPECT_EQ(RecipientCount(2), 0);

  // Sent to the good address; the dropped line is kept in front of the vendor's text.
  const TArchiveRow partly = Row("MSGCTR_BROADCAST", 3);
  EXPECT_EQ(partly.stage, 1);
  ASSERT_TRUE(partly.error.has_value());
  EXPECT_NE(partly.error->find("not-an-address,Zed"), std::string::npos) << *partly.error;
  EXPECT_EQ(partly.error->substr(partly.error->size() - 2), "\r\n") << *partly.error;
  EXPECT_EQ(RecipientCount(3), 1);

  EXPECT_EQ(Row("MSGCTR_BROADCAST", 4).stage, 5);
  EXPECT_EQ(Row("MSGCTR_BROADCAST", 4).error,
            "This message cannot be sent because there was no message content to send.");

  const TArchiveRow expired = Row("MSGCTR_BROADCAST", 5);
  EXPECT_EQ(expired.stage, 5);
  EXPECT_EQ(expired.messageId, "0");
  EXPECT_EQ(expired.error, "Message did not leave queue after 48 hours.");

  for (int id = 6; id <= 30; ++id) EXPECT_EQ(Row("MSGCTR_BROADCAST", id).stage, 1) << id;
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 100).stage, 1);
  const auto posts = Posts();
  ASSERT_EQ(posts.size(), 28u);  // 27 broadcasts, then the telephone message
  EXPECT_EQ(posts.back().value("endpoint", std::string()), "vendor:VT:New");
  EXPECT_TRUE(log().Has("DEBUG", "Successfully Sent Broadcast Messages: 27"));
  EXPECT_TRUE(log().Has("DEBUG", "Failed Broadcast Messages: 2"));
  EXPECT_TRUE(log().Has("DEBUG", "Broadcast Messages that did not leave queue after 48 hours: 1"));
  EXPECT_TRUE(log().Has("DEBUG", "Broadcast Messages that received BLI timeout error: 0"));
}

TEST_P(DispatchTest, ABroadcastThatTimedOutCountsAsDeliveredAndIsNeverSentAgain) {
  QueueBroadcast(1, "Email\r\nann@clinic.example");
  Sim().AddFault({{"endpoint", "vendor:EB:New"}, {"kind", "timeout"}, {"times", 1}});
  exchanger_->DispatchUnsentMessages("");
  const TArchiveRow row = Row("MSGCTR_BROADCAST", 1);
  EXPECT_EQ(row.stage, 2);
  EXPECT_EQ(row.messageId, "0");
  EXPECT_EQ(row.error,
            "Delivered w/o confirmation that message was sent due to vendor timeout error.");
  EXPECT_TRUE(log().Has("ERROR",
                        "No message received response due to BLI timeout error for "
                        "MSGCTR_BROADCAST record id: 1"));
  exchanger_->DispatchUnsentMessages("");
  EXPECT_EQ(Posts().size(), 0u);
}

// An HTTP error for one broadcast is that broadcast's failure; a broken connection ends the run.
TEST_P(DispatchTest, OneFailingBroadcastNeverHoldsBackTheOthers) {
  QueueBroadcast(1, "Email\r\nann@clinic.example");
  QueueBroadcast(2, "Email\r\nbob@clinic.example");
  QueueBroadcast(3, "Email\r\ncy@clinic.example");
  Sim().AddFault({{"endpoint", "vendor:EB:New"},
                  {"kind", "status"},
                  {"status", 503},
                  {"match", "<Subject>Notice 2<"}});
  exchanger_->DispatchUnsentMessages("");
  EXPECT_EQ(Row("MSGCTR_BROADCAST", 1).stage, 1);
  EXPECT_EQ(Row("MSGCTR_BROADCAST", 3).stage, 1);
  const TArchiveRow failed = Row("MSGCTR_BROADCAST", 2);
  EXPECT_EQ(failed.stage, 0);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_NE(failed.error->find("HTTP status 503"), std::string::npos) << *failed.error;

  // Every further failure appends a line, never beyond what the column takes.
  for (int run = 0; run < 5; ++run) exchanger_->DispatchUnsentMessages("");
  const TArchiveRow retried = Row("MSGCTR_BROADCAST", 2);
  EXPECT_EQ(retried.stage, 0);
  EXPECT_EQ(zel::Utf8Length(*retried.error), 254u);
  EXPECT_EQ(retried.error->rfind(*failed.error, 0), 0u) << "the first text stays in front";

  Sim().ClearFaults();
  QueueBroadcast(4, "Email\r\ndee@clinic.example");
  QueueBroadcast(5, "Email\r\neve@clinic.example");
  Queue(100, "HOME_PHONE", "5551234567");
  Sim().AddFault(
      {{"endpoint", "vendor:EB:New"}, {"kind", "drop"}, {"match", "<Subject>Notice 4<"}});
  const size_t postsBefore = Posts().size();
  exchanger_->DispatchUnsentMessages("");
  // Broadcast 2 went through; 4 broke the connection: the host did not answer, so 5 and the
  // single message wait for it, untouched.
  EXPECT_EQ(Row("MSGCTR_BROADCAST", 2).stage, 1);
  EXPECT_EQ(Row("MSGCTR_BROADCAST", 4).stage, 0);
  EXPECT_EQ(Row("MSGCTR_BROADCAST", 5).stage, 0);
  EXPECT_EQ(Row("MSGCTR_BROADCAST", 5).error, std::nullopt);
  EXPECT_EQ(log().CountStartingWith(
                "ERROR", "Failed To send broadcast messages: DispatchBroadcastMessages: "),
            1);
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 100).stage, 0);
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 100).error, std::nullopt);
  EXPECT_EQ(Posts().size(), postsBefore + 1) << "broadcast 2, and nothing after the drop";
}

// A post the vendor host does not answer leaves the records after it, and the queues of the
// practices after it, as they are until the host is tried again: one wait for all of them.
TEST_P(DispatchTest, AHostThatDoesNotAnswerCostsOneWaitForEveryQueue) {
  const struct {
    const char* kind;  // the fault of the first post
    const char* endpoint;
  } cases[] = {
      {"timeout", "vendor:VT:New"}, {"drop", "vendor:VT:New"}, {"timeout", "vendor:EB:New"}};
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.endpoint);
    std::chrono::steady_clock::time_point now{};
    auto hosts =
        std::make_shared<vx::TVendorHosts>(std::chrono::seconds(60), [&now] { return now; });
    hosts->BeginTick();
    const auto exchanger = [&] {
      vx::TVendorTransportSettings transport = SimTransport(1500);
      transport.Hosts = hosts;
      auto made = std::make_unique<TDataExchangerBLI>(std::move(transport), clock_);
      made->SetRunMemory(kept_, deferred_);
      return made;
    };
    const bool broadcastFirst = std::string(c.endpoint) == "vendor:EB:New";
    const int first = ++id;
    if (broadcastFirst) QueueBroadcast(first, "Email\r\nann@clinic.example");
    const int call = ++id, text = ++id;
    Queue(call, "HOME_PHONE", "555123450" + std::to_string(call % 10));
    Queue(text, "CELL_TEXT", "555123460" + std::to_string(text % 10));
    Sim().ClearRequests();
    Sim().AddFault({{"endpoint", c.endpoint}, {"kind", c.kind}, {"times", 1}});
    log().Clear();

    // The practice whose post failed, then two more practices of the same tick (here: the same
    // queue seen again by new exchangers), then the next tick within the retry period.
    exchanger()->DispatchUnsentMessages("");
    for (int practice = 0; practice < 3; ++practice) {
      if (practice == 2) {
        now += std::chrono::seconds(59);
        hosts->BeginTick();
      }
      exchanger()->DispatchUnsentMessages("");
    }
    EXPECT_TRUE(Posts().empty()) << "no post after the one that got no answer";
    if (!broadcastFirst) {
      EXPECT_EQ(Row("MSGCTR_ARCHIVE", call).error, "Communication Error");
    }
    for (int waiting : {text, broadcastFirst ? call : text}) {
      const TArchiveRow row = Row("MSGCTR_ARCHIVE", waiting);
      EXPECT_EQ(row.stage, 0) << waiting;
      EXPECT_EQ(row.error, std::nullopt) << waiting << ": the record is left as it is";
    }
    EXPECT_EQ(log().CountStartingWith("WARNING", "The host https://127.0.0.1:"), 1);
    EXPECT_EQ(log().CountStartingWith("WARNING", "DispatchUnsentMessages: the host "), 3)
        << "one line for each practice that left its queue waiting";

    // The retry period is over: the host is tried again and answers.
    now += std::chrono::seconds(1);
    hosts->BeginTick();
    exchanger()->DispatchUnsentMessages("");
    EXPECT_EQ(Row("MSGCTR_ARCHIVE", text).stage, 1);
    EXPECT_EQ(Row("MSGCTR_ARCHIVE", call).stage, 1);
    EXPECT_FALSE(hosts->Down(zel::UrlOrigin(Sim().VendorUrl())));
  }
}

TEST_P(DispatchTest, LongErrorTextsAreCutTo254Characters) {
  // A list of one header line of 300 characters (some of them two bytes long).
  const std::string header = "É" + std::string(299, 'h');
  QueueBroadcast(1, header);
  exchanger_->DispatchUnsentMessages("");
  const TArchiveRow row = Row("MSGCTR_BROADCAST", 1);
  EXPECT_EQ(row.stage, 5);
  ASSERT_TRUE(row.error.has_value());
  EXPECT_EQ(zel::Utf8Length(*row.error), 254u);
  EXPECT_EQ(
      row.error->rfind("This message cannot be sent due to invalid email address format(s): É", 0),
      0u);
}

TEST_P(DispatchTest, APracticeWithoutBroadcastsStillSendsItsMessages) {
  Exec("DROP TABLE MSGCTR_BROADCAST");
  Queue(1, "HOME_PHONE", "5551234567");
  exchanger_->DispatchUnsentMessages("");
  EXPECT_EQ(Row("MSGCTR_ARCHIVE", 1).stage, 1);
  EXPECT_FALSE(log().HasStartingWith("DEBUG", "Msg_BroadcastCheck: "));
  EXPECT_FALSE(log().Has("DEBUG", "Successfully Sent Broadcast Messages: 0"));
  EXPECT_FALSE(log().HasStartingWith("ERROR", "Failed To send broadcast messages: "));
}

// Each order post counts for the practice under its kind and outcome, and the request to the
// vendor's page as answered or not, with the time it took; a record the dispatch rejects itself
// is no post.
TEST_P(DispatchTest, EachOrderPostIsCountedByKindAndOutcome) {
  struct Case {
    const char* what;
    const char* mode;      // nullptr: a broadcast
    const char* contact;   // the phone number or address
    nlohmann::json fault;  // null: none
    std::vector<std::string> calls;
  };
  const auto once = [](const char* endpoint, nlohmann::json fault) {
    fault["endpoint"] = endpoint;
    fault["times"] = 1;
    return fault;
  };
  const nlohmann::json status500 = {{"kind", "status"}, {"status", 500}};
  const nlohmann::json timeout = {{"kind", "timeout"}};
  const nlohmann::json drop = {{"kind", "drop"}};
  const Case cases[] = {
      {"voice call accepted",
       "HOME_PHONE",
       "5551234567",
       nullptr,
       {"request vendor VTNew.aspx answered", "order 2001 voice accepted"}},
      {"voice call refused: the vendor gives no id",
       "HOME_PHONE",
       "5551230006",
       nullptr,
       {"request vendor VTNew.aspx answered", "order 2001 voice refused"}},
      {"voice call failed: HTTP 500",
       "CELL_PHONE",
       "5551234568",
       once("vendor:VT:New", status500),
       {"request vendor VTNew.aspx answered", "order 2001 voice failed"}},
      {"e-mail accepted",
       "WORK_EMAIL",
       "ann@clinic.example",
       nullptr,
       {"request vendor ETNew.aspx answered", "order 2001 email accepted"}},
      {"e-mail failed: time-out",
       "WORK_EMAIL",
       "bob@clinic.example",
       once("vendor:ET:New", timeout),
       {"request vendor ETNew.aspx unanswered", "order 2001 email failed"}},
      {"text accepted",
       "CELL_TEXT",
       "5551234569",
       nullptr,
       {"request vendor MTNew.aspx answered", "order 2001 text accepted"}},
      {"text failed: connection dropped",
       "CELL_TEXT",
       "5551234570",
       once("vendor:MT:New", drop),
       {"request vendor MTNew.aspx unanswered", "order 2001 text failed"}},
      {"broadcast accepted",
       nullptr,
       "ann@clinic.example",
       nullptr,
       {"request vendor EBNew.aspx answered", "order 2001 broadcast accepted"}},
      {"broadcast failed: time-out",
       nullptr,
       "bob@clinic.example",
       once("vendor:EB:New", timeout),
       {"request vendor EBNew.aspx unanswered", "order 2001 broadcast failed"}},
      {"a number that cannot be called is never posted", "HOME_PHONE", "12345", nullptr, {}},
  };
  auto metrics = std::make_shared<vxtest::TRecordingMetrics>();
  // Every reading of the clock is three seconds later: each request takes exactly that long.
  clock_->SetStep(zel::Minutes(0.05));
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A visit of its own for each case: a host that did not answer the case before is not
    // skipped here.
    exchanger_ = NewExchanger();
    exchanger_->SetMetrics(metrics, 2001);
    Exec("DELETE FROM MSGCTR_ARCHIVE");
    Exec("DELETE FROM MSGCTR_BROADCAST");
    Sim().ClearFaults();
    if (!c.fault.is_null()) Sim().AddFault(c.fault);
    if (c.mode) {
      Queue(++id, c.mode, c.contact);
    } else {
      QueueBroadcast(++id, std::string("Email\r\n") + c.contact);
    }
    metrics->Clear();
    exchanger_->DispatchUnsentMessages("");
    EXPECT_EQ(metrics->Calls(), c.calls);
    for (const double seconds : metrics->Durations("request ")) EXPECT_NEAR(seconds, 3.0, 1e-6);
  }
}

// What waits in a practice's queues, per kind: the records at stage 0 that are due, and how long
// the oldest has been due, from the later of its CREATED_DATE and START_DATE.
TEST_P(DispatchTest, QueuesCountTheDueMessagesOfEachKindAndTheOldestOnesAge) {
  Queue(1, "HOME_PHONE", "5551234567", "Hello", 5);
  Queue(2, "CELL_PHONE", "5551234568", "Hello", 30);
  Queue(3, "HOME_PHONE", "5551234569", "Hello", 40, HoursAgo(10));         // due 10 hours ago
  Queue(4, "WORK_EMAIL", "ann@clinic.example", "Hello", 2, HoursAgo(-3));  // not due yet
  Queue(5, "WORK_EMAIL", "bob@clinic.example", "Hello", 1);
  Queue(6, "CELL_TEXT", "5551234570", "Hello", 12, HoursAgo(20));  // a start before its creation
  Queue(7, "FAX", "5551234571", "Hello", 50);                      // no kind: never dispatched
  Queue(8, "HOME_PHONE", "5551234572", "Hello", 60);
  Exec("UPDATE MSGCTR_ARCHIVE SET STAGE = 1 WHERE ID = 8");  // sent
  QueueBroadcast(9, "Email\r\nann@clinic.example", "Closed on Friday", 3);
  QueueBroadcast(10, "Email\r\nbob@clinic.example", "Closed on Friday", 7);
  Exec("UPDATE MSGCTR_BROADCAST SET STAGE = 5 WHERE ID = 10");  // expired

  struct Expected {
    vx::TMessageKind kind;
    int64_t waiting;
    double oldestHours;
  };
  const Expected expected[] = {{vx::TMessageKind::kVoice, 3, 30},
                               {vx::TMessageKind::kEmail, 1, 1},
                               {vx::TMessageKind::kText, 1, 12},
                               {vx::TMessageKind::kBroadcast, 1, 3}};
  const std::vector<vx::TQueueFigures> figures = vx::MeasureQueues(ClientNow());
  ASSERT_EQ(figures.size(), std::size(expected));
  for (size_t i = 0; i < figures.size(); ++i) {
    SCOPED_TRACE(vx::MessageKindName(expected[i].kind));
    EXPECT_EQ(figures[i].Kind, expected[i].kind);
    EXPECT_EQ(figures[i].Waiting, expected[i].waiting);
    EXPECT_NEAR(figures[i].OldestAgeSeconds, expected[i].oldestHours * 3600, 0.01);
  }

  // Nothing due: every kind is reported, at zero.
  Exec("UPDATE MSGCTR_ARCHIVE SET STAGE = 5");
  Exec("UPDATE MSGCTR_BROADCAST SET STAGE = 5");
  for (const vx::TQueueFigures& queue : vx::MeasureQueues(ClientNow())) {
    EXPECT_EQ(queue.Waiting, 0);
    EXPECT_EQ(queue.OldestAgeSeconds, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DispatchTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::engine
