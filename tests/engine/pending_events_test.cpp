// Pending database events of one practice: VXEVENT rows handled through the
// real messaging engine on a practice database built from db/*.sql (both
// engines), the simulator playing the portal.
#include "msgservice/engine/pending_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "msgservice/common/current_user.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "tests/engine/engine_fixture.h"
#include "tests/service/service_fixture.h"
#include "tests/support/killed_session.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/service/event_loop.h"
#include "zelkit/service/zel_service.h"

namespace vx {
namespace {

using vxtest::Engine;
using vxtest::engine::Sim;
using vxtest::service::PracticeDatabase;
using zel::capture::TCapturedLog;
using zel::capture::TLogCaptureScope;

const char* kRegNumber = "800001";

// The handlers' host: a plain service's stop request and audit records.
class TServiceHost : public IEventHost {
 public:
  explicit TServiceHost(zel::TZelService& service) : service_(service) {}
  bool StopRequested() const override { return service_.StopRequested(); }
  void CreateAuditRecord(int AddrID, int PatNo, const std::string& ActionType,
                         const std::string& ActionTable, const std::string& ActionValue) override {
    service_.CreateAuditRecord(AddrID, PatNo, ActionType, ActionTable, ActionValue);
  }

 private:
  zel::TZelService& service_;
};

class PendingEventsTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (const std::string why = vxtest::Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    practice_ = std::make_unique<PracticeDatabase>(GetParam(), dir_.path(), "events");
    practice_->ApplyTo(conn_);
    zel::SetLocalDBConnection(&conn_);
    capture_ = std::make_unique<TLogCaptureScope>();
    practice_->Exec("INSERT INTO USER_REGISTERED (ID, REG_NUMBER) VALUES (1, " +
                    std::string(kRegNumber) + ")");
    Sim().ClearFaults();
    Sim().PutScenario({{"portal",
                        {{"credits",
                          {{kRegNumber,
                            {{{"ID", "41"},
                              {"Note", "Spring"},
                              {"PurchaseDate", "2024-03-01T10:00:00"},
                              {"Quantity", "300"}}}}}},
                         {"answers", nlohmann::json::object()}}}});
    SetCurrentUserID(0);
  }
  void TearDown() override {
    SetCurrentUserID(0);
    capture_.reset();
    zel::SetLocalDBConnection(nullptr);
    conn_.Disconnect();
  }

  // The service row with `marker` as LAST_EVENT_NUM ("NULL" allowed).
  void AddServiceRow(const std::string& marker) {
    practice_->Exec(
        "INSERT INTO VXSERVICE (SERVICE_ID, SERVICE_NAME, "
        "LAST_EVENT_NUM) VALUES (1, "
        "'VX_Msg_Service.exe', " +
        marker + ")");
  }
  void AddEvent(int id, int user, const std::string& type, const std::string& message) {
    practice_->Exec(
        "INSERT INTO VXEVENT (EVENT_ID, EVENT_USER_ID, EVENT_TYPE, "
        "EVENT_MESSAGE) "
        "VALUES (" +
        std::to_string(id) + ", " + std::to_string(user) + ", '" + type + "', '" + message + "')");
  }
  // Appointment `uniqkey` at "Attempting delivery", reminded under GUID `guid`.
  void AddAppointment(int uniqkey, const std::string& guid) {
    const std::string key = std::to_string(uniqkey);
    practice_->Exec("INSERT INTO SCHEDULE (UNIQKEY, PATNO, CONFIRM_STATUS) VALUES (" + key +
                    ", 5, 'Attempting delivery')");
    practice_->Exec(
        "INSERT INTO GUID_ACTION (ID, TASK_GUID_ID, TASK_TABLE, "
        "TASK_TABLE_ID, TASK_TYPE) VALUES "
        "(" +
        key + ", '" + guid + "', 'SCHEDULE', " + key + ", 'Confirm')");
  }
  std::string Status(int uniqkey) {
    const auto rows = practice_->Rows(
        "SELECT CONFIRM_STATUS, CONFIRM_ADDR_ID FROM SCHEDULE WHERE "
        "UNIQKEY = " +
        std::to_string(uniqkey));
    return rows.empty() ? "<none>" : rows[0];
  }
  std::string Marker() { return practice_->Rows("SELECT LAST_EVENT_NUM FROM VXSERVICE").at(0); }
  // The audit records, sorted (the events are handled in the order the database returns them,
  // and no order is asked for).
  std::vector<std::string> Audits() {
    auto rows = practice_->Rows(
        "SELECT ADDR_ID, PATNO, ACTION_TYPE, ACTION_TABLE, ACTION_VALUE FROM AUDIT_ACTION");
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // ERROR lines of the events' handling (the checklist logs its own).
  std::vector<std::string> EventErrors() {
    std::vector<std::string> errors;
    for (const auto& text : log().Texts("ERROR")) {
      if (text.find("AttachPatientStandingOrders") == std::string::npos) errors.push_back(text);
    }
    return errors;
  }

  // One pass, as the engine runs it for the service.
  bool Pass() {
    vx::TVendorTransportSettings settings = vxtest::engine::SimTransport();
    settings.PortalURL = Sim().PortalUrl();
    settings.ShouldAbort = shouldAbort_;
    TDataExchangerBLI exchanger(settings, nullptr);
    TServiceHost host(service_);
    TPendingEvents events(host, exchanger);
    return events.ProcessPendingEvents();
  }

  TCapturedLog& log() { return capture_->Log(); }

  vxtest::TempDir dir_;
  std::unique_ptr<PracticeDatabase> practice_;
  zel::TZel_Connection conn_;
  zel::TEventLoop loop_;
  zel::TZelService service_{loop_};
  std::unique_ptr<TLogCaptureScope> capture_;
  std::function<bool()> shouldAbort_;
};

TEST_P(PendingEventsTest, HandlesEveryNewEventOnceWhateverTheirOrder) {
  AddServiceRow("10");
  AddAppointment(2001, "R1");
  AddAppointment(2003, "R1");  // booked with 2001 under the same reminder
  AddAppointment(2002, "R2");
  AddAppointment(2009, "R9");
  // Out of order, below the marker, of other types and garbled.
  AddEvent(12, 7, "SCHEDULE_CONFIRM", "UNIQKEY=2001");
  AddEvent(9, 7, "SCHEDULE_CONFIRM", "UNIQKEY=2009");
  AddEvent(11, 8, "MESSAGE_CREDITS", "");
  AddEvent(15, 3, "CHECKLIST_CHANGED", "UNIQKEY=2009");
  AddEvent(14, 6, "SCHEDULE_CONFIRM", "PATNO=5,, UNIQKEY = 2002 ,X=1,");
  AddEvent(13, 5, "SCHEDULE_CONFIRM", "UNIQKEY=20x9");
  AddEvent(16, 4, "SCHEDULE_CONFIRM", "PATNO=2009");
  AddEvent(17, 2, "schedule_confirm", "UNIQKEY=2009");

  EXPECT_TRUE(Pass());

  EXPECT_EQ(Status(2001), "Self-confirmed|100");
  EXPECT_EQ(Status(2003), "Self-confirmed|100") << "the sibling of the same reminder";
  EXPECT_EQ(Status(2002), "Self-confirmed|100") << "blanks around the key are trimmed";
  EXPECT_EQ(Status(2009), "Attempting delivery|<null>")
      << "events below the marker, of other types or garbled confirm nothing";
  EXPECT_EQ(Audits(), (std::vector<std::string>{
                          "4|4|Process|VXEVENT|Event #:16", "5|5|Process|VXEVENT|Event #:13",
                          "6|6|Process|VXEVENT|Event #:14", "7|7|Process|VXEVENT|Event #:12",
                          "8|8|Process|VXEVENT|Event #:11"}));
  // The credits event recorded the portal's purchase as its user.
  EXPECT_EQ(practice_->Rows("SELECT ID, USAGE_AMOUNT, S_ADDR_ID FROM MSGCTR_USAGE"),
            std::vector<std::string>{"-41|300|8"});
  EXPECT_TRUE(log().Has("WARNING",
                        "ReceiveScheduleConfirmEvent: event #13 carries the appointment key "
                        "'20x9', which is not a whole number; no appointment is confirmed."));
  EXPECT_TRUE(log().Has("WARNING",
                        "ReceiveScheduleConfirmEvent: event #16 carries no appointment key "
                        "(UNIQKEY); no appointment is confirmed."));
  if (GetParam() == Engine::MariaDB) {
    // Comparisons there ignore letter case: the row is selected, not handled,
    // and counted.
    EXPECT_TRUE(log().Has("WARNING", "Event Type Unknown: schedule_confirm"));
    EXPECT_EQ(Marker(), "17");
  } else {
    EXPECT_EQ(Marker(), "16");
  }
  EXPECT_TRUE(log().Has("DEBUG", ":LAST_EVENT_NUM = 10"));
  EXPECT_TRUE(EventErrors().empty()) << testing::PrintToString(EventErrors());

  // Nothing new: the pass runs, handles nothing and leaves the marker alone.
  log().Clear();
  practice_->Exec("UPDATE VXSERVICE SET LAST_EVENT_NUM = 17");
  EXPECT_TRUE(Pass());
  EXPECT_EQ(Audits().size(), 5u);
  EXPECT_FALSE(log().Has("TRACE", "Enter: UpdateLastEventNumber"));
}

TEST_P(PendingEventsTest, WithoutTheServiceRowNothingIsRead) {
  AddEvent(1, 7, "MESSAGE_CREDITS", "");
  EXPECT_FALSE(Pass());
  EXPECT_TRUE(Audits().empty());
  EXPECT_FALSE(log().AnyContains("VXEVENT"));
  EXPECT_TRUE(EventErrors().empty());

  // A marker of -1 reads every event from number 0 on.
  AddServiceRow("-1");
  AddEvent(0, 9, "MESSAGE_CREDITS", "");
  EXPECT_TRUE(Pass());
  EXPECT_EQ(Audits(), (std::vector<std::string>{"7|7|Process|VXEVENT|Event #:1",
                                                "9|9|Process|VXEVENT|Event #:0"}));
  EXPECT_EQ(Marker(), "1");
}

TEST_P(PendingEventsTest, AFailedEventIsAnErrorAndALostConnectionIsHandledAgain) {
  AddServiceRow("0");
  AddAppointment(2001, "R1");
  AddEvent(1, 7, "MESSAGE_CREDITS", "");
  AddEvent(2, 7, "SCHEDULE_CONFIRM", "UNIQKEY=2001");

  // The portal fails: the event is logged as an error and counts as handled.
  Sim().AddFault({{"endpoint", "portal"}, {"kind", "status"}, {"status", 500}, {"times", 1}});
  EXPECT_TRUE(Pass());
  EXPECT_EQ(log().CountStartingWith("ERROR",
                                    "Error Processing Event: "
                                    "CheckForNewMessageCredits:The portal 127.0.0.1 "
                                    "answered with HTTP status 500"),
            1);
  EXPECT_EQ(Marker(), "2");
  EXPECT_EQ(Status(2001), "Self-confirmed|100");

  // The database connection is lost while the credits event waits for the
  // portal: the pass ends there, the marker stays, and the events are handled
  // again once the connection is back.
  AddEvent(3, 8, "MESSAGE_CREDITS", "");
  AddEvent(4, 8, "SCHEDULE_CONFIRM", "UNIQKEY=2001");
  practice_->Exec("UPDATE SCHEDULE SET CONFIRM_STATUS = 'Attempting delivery'");
  // The service's own session, to be killed from the outside.
  const std::string serviceSession = vxtest::SessionIdOf(*zel::localDBConnection());
  bool killed = false;
  shouldAbort_ = [&] {
    if (!killed) {
      killed = true;
      practice_->Exec(vxtest::KillSessionStatement(GetParam(), serviceSession));
    }
    return false;
  };
  Sim().AddFault({{"endpoint", "portal"}, {"kind", "delay"}, {"delay_ms", 200}, {"times", 1}});
  log().Clear();
  EXPECT_TRUE(Pass());
  ASSERT_TRUE(killed) << "the portal request ran";
  EXPECT_EQ(log().CountStartingWith("ERROR", "Error Processing Event: CheckForNewMessageCredits:"),
            1);
  EXPECT_EQ(log().CountStartingWith("ERROR",
                                    "Method: ProcessPendingEvents, Error: the database "
                                    "connection was lost while handling an event: "),
            1);
  EXPECT_EQ(Marker(), "2");
  EXPECT_EQ(Status(2001), "Attempting delivery|100") << "event 4 was not reached";

  // The reconnect loop gives the service a new session.
  conn_.Disconnect();
  shouldAbort_ = nullptr;
  log().Clear();
  EXPECT_TRUE(Pass());
  EXPECT_EQ(Marker(), "4");
  EXPECT_EQ(Status(2001), "Self-confirmed|100");
  EXPECT_EQ(practice_->Rows("SELECT ID, S_ADDR_ID FROM MSGCTR_USAGE"),
            std::vector<std::string>{"-41|8"});
  EXPECT_TRUE(EventErrors().empty()) << testing::PrintToString(EventErrors());
}

INSTANTIATE_TEST_SUITE_P(Engines, PendingEventsTest, vxtest::AllEngines(), vxtest::EngineParamName);

}  // namespace
}  // namespace vx
