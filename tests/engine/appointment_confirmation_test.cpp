#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "msgservice/engine/data_exchanger_bli.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/recording_metrics.h"

namespace vxtest::engine {
namespace {

using vx::TDataExchangerBLI;
using zel::TDateTime;
using zel::driver::Value;

const TDateTime kHostNow = TDateTime::FromParts(2026, 3, 2, 10, 0, 0);
// The connection's Tag: the client runs 90 minutes behind the host.
constexpr int kClientOffset = -90;

// One appointment as the engine leaves it.
struct TAppointment {
  std::optional<std::string> status;  // nullopt: NULL
  std::optional<TDateTime> date;
  std::optional<int> confirmer;
};

class AppointmentConfirmationTest : public EngineDatabaseTest {
 protected:
  void SetUp() override {
    EngineDatabaseTest::SetUp();
    if (IsSkipped()) return;
    conn().SetTag(kClientOffset);
    clock_ = std::make_shared<TTestClock>(kHostNow);
    exchanger_ = std::make_unique<TDataExchangerBLI>(vx::TVendorTransportSettings{}, clock_);
  }

  // An appointment with a status (nullptr: NULL).
  void AddAppointment(int key, const char* status) {
    db().Exec("INSERT INTO SCHEDULE (UNIQKEY, PATNO, CONFIRM_STATUS) VALUES (?, 7, ?)",
              {Value::FromInt64(key), status ? Value::FromText(status) : Value()});
  }
  void Link(int id, const std::string& guid, const std::string& table, int tableId,
            const std::string& type = "Confirm") {
    db().Exec(
        "INSERT INTO GUID_ACTION (ID, TASK_GUID_ID, TASK_TABLE, TASK_TABLE_ID, TASK_TYPE) VALUES "
        "(?, ?, ?, ?, ?)",
        {Value::FromInt64(id), Value::FromText(guid), Value::FromText(table),
         Value::FromInt64(tableId), Value::FromText(type)});
  }
  void AddTaskGuid(const std::string& guid, int tableId, const std::string& type = "Confirm") {
    db().Exec(
        "INSERT INTO TASK_GUID (ID, TASK_TABLE, TASK_TYPE, TASK_TABLE_ID, IS_APPLIED) VALUES (?, "
        "'SCHEDULE', ?, ?, 0)",
        {Value::FromText(guid), Value::FromText(type), Value::FromInt64(tableId)});
  }

  TAppointment Appointment(int key) {
    const auto rows = db().Query(
        "SELECT CONFIRM_STATUS, CONFIRM_DATE, CONFIRM_ADDR_ID FROM SCHEDULE WHERE "
        "UNIQKEY = ?",
        {Value::FromInt64(key)});
    EXPECT_EQ(rows.size(), 1u);
    TAppointment a;
    if (!rows[0][0].IsNull()) a.status = rows[0][0].AsString();
    if (!rows[0][1].IsNull()) a.date = rows[0][1].AsDateTime();
    if (!rows[0][2].IsNull()) a.confirmer = rows[0][2].AsInteger();
    return a;
  }
  int IsApplied(const std::string& guid) {
    return db()
        .Query("SELECT IS_APPLIED FROM TASK_GUID WHERE ID = ?", {Value::FromText(guid)})
        .at(0)
        .at(0)
        .AsInteger();
  }
  TDateTime ClientNow() const { return kHostNow + zel::Minutes(kClientOffset); }

  std::shared_ptr<TTestClock> clock_;
  std::unique_ptr<TDataExchangerBLI> exchanger_;
};

// The protected statuses, the same status twice and NULL, for each kind of update.
TEST_P(AppointmentConfirmationTest, StatusesReplaceOnlyWhatTheyMay) {
  struct Case {
    const char* before;  // nullptr: NULL
    const char* update;
    bool delivery;      // SetAppointmentDeliveryStatus, else ...ForGuidID
    const char* after;  // nullptr: NULL
  };
  const Case cases[] = {
      {"Confirmed", "Attempting delivery", true, "Confirmed"},
      {"Self-confirmed", "Attempt, failed", true, "Self-confirmed"},
      {"Left message", "Awaiting confirmation", true, "Left message"},
      {"Awaiting confirmation", "Attempt, failed", true, "Attempt, failed"},
      {"Attempting delivery", "Awaiting confirmation", true, "Awaiting confirmation"},
      {"Booked", "Attempting delivery", true, "Attempting delivery"},
      {nullptr, "Attempting delivery", true, nullptr},
      {"Left message", "Self-confirmed", false, "Self-confirmed"},
      {"Self-confirmed", "Left message", false, "Self-confirmed"},
      {"Confirmed", "Left message", false, "Confirmed"},
      {"Attempt, failed", "Left message", false, "Left message"},
      {nullptr, "Left message", false, nullptr},
      {nullptr, "Self-confirmed", false, "Self-confirmed"},
      {"Confirmed", "Self-confirmed", false, "Self-confirmed"},
  };
  int key = 0;
  for (const Case& c : cases) {
    ++key;
    const std::string guid = "{GUID-" + std::to_string(key) + "}";
    AddAppointment(key, c.before);
    Link(key, guid, "SCHEDULE", key);
    AddTaskGuid(guid, key);
    if (c.delivery) {
      exchanger_->SetAppointmentDeliveryStatus(guid, c.update);
    } else {
      exchanger_->SetAppointmentConfirmationStatusForGuidID(guid, c.update);
    }
    const TAppointment after = Appointment(key);
    const std::string label = std::string(c.before ? c.before : "NULL") + " <- " + c.update;
    EXPECT_EQ(after.status, c.after ? std::optional<std::string>(c.after) : std::nullopt) << label;
    const bool changed = after.status.has_value() && (!c.before || *after.status != c.before);
    if (c.delivery || !changed) {
      // Delivery progress writes the status only; a refused update writes nothing.
      EXPECT_FALSE(after.date.has_value()) << label;
      EXPECT_FALSE(after.confirmer.has_value()) << label;
    } else {
      ASSERT_TRUE(after.date.has_value()) << label;
      EXPECT_NEAR(after.date->Value(), ClientNow().Value(), 1e-8) << label;
      EXPECT_EQ(after.confirmer, 100) << label;
    }
    // The outcome of a reminder marks its GUID applied, whatever it changed.
    EXPECT_EQ(IsApplied(guid), c.delivery ? 0 : 1) << label;
  }
}

TEST_P(AppointmentConfirmationTest, OnlyTheReminderAppointmentsAreTouched) {
  AddAppointment(1, "Booked");
  AddAppointment(2, "Booked");
  AddAppointment(3, "Booked");
  // The GUID points at appointment 1, and at a row of another table whose id is 2.
  Link(10, "{A}", "SCHEDULE", 1);
  Link(11, "{A}", "PATIENT", 2);
  Link(12, "{B}", "SCHEDULE", 3);
  AddTaskGuid("{OTHER}", 2);

  exchanger_->SetAppointmentDeliveryStatus("{A}", "Attempting delivery");
  EXPECT_EQ(Appointment(1).status, "Attempting delivery");
  EXPECT_EQ(Appointment(2).status, "Booked");
  EXPECT_EQ(Appointment(3).status, "Booked");

  // An empty GUID finds nothing, even rows stored with an empty GUID.
  Link(13, "", "SCHEDULE", 3);
  exchanger_->SetAppointmentDeliveryStatus("", "Attempt, failed");
  EXPECT_EQ(Appointment(3).status, "Booked");

  // A GUID without appointments is still marked applied.
  exchanger_->SetAppointmentConfirmationStatusForGuidID("{OTHER}", "Self-confirmed");
  EXPECT_EQ(IsApplied("{OTHER}"), 1);
  EXPECT_EQ(Appointment(2).status, "Booked");
}

// The checklist of this build raises: its failure is logged for every appointment, and every
// appointment of the reminder is still confirmed and its GUID applied.
TEST_P(AppointmentConfirmationTest, ChecklistFailureNeverStopsTheOtherAppointments) {
  AddAppointment(1, "Awaiting confirmation");
  AddAppointment(2, "Awaiting confirmation");
  Link(10, "{A}", "SCHEDULE", 1);
  Link(11, "{A}", "SCHEDULE", 2);
  AddTaskGuid("{A}", 1);

  exchanger_->SetAppointmentConfirmationStatusForGuidID("{A}", "Left message");
  EXPECT_EQ(Appointment(1).status, "Left message");
  EXPECT_EQ(Appointment(2).status, "Left message");
  EXPECT_EQ(IsApplied("{A}"), 1);
  EXPECT_EQ(log().CountStartingWith("ERROR",
                                    "Failure in SetAppointmentConfirmationStatusForGuidID: "
                                    "TCheckListTask.AttachPatientStandingOrders: "),
            2);
}

TEST_P(AppointmentConfirmationTest, ConfirmationSpreadsToTheSiblingsOfTheSameReminders) {
  for (int key = 1; key <= 5; ++key) AddAppointment(key, "Awaiting confirmation");
  // Reminder {A} confirms 1 and 2 together; {B} confirms 1 and 3; {C} is not a confirmation
  // reminder and links 1 with 4; 5 stands alone.
  Link(10, "{A}", "SCHEDULE", 1);
  Link(11, "{A}", "SCHEDULE", 2);
  Link(12, "{B}", "SCHEDULE", 3);
  Link(13, "{B}", "SCHEDULE", 1);
  Link(14, "{C}", "SCHEDULE", 1, "Recall");
  Link(15, "{C}", "SCHEDULE", 4, "Recall");
  AddTaskGuid("{A}", 1);
  AddTaskGuid("{B}", 1);
  AddTaskGuid("{C}", 1, "Recall");
  AddTaskGuid("{E}", 5);
  // Every reading of the clock is a second later: the order of the writes shows in the dates.
  clock_->SetStep(TDateTime(1.0 / 86400));

  exchanger_->SetAppointmentConfirmationStatus(1, "Self-confirmed");

  for (int key : {1, 2, 3}) {
    const TAppointment a = Appointment(key);
    EXPECT_EQ(a.status, "Self-confirmed") << key;
    EXPECT_EQ(a.confirmer, 100) << key;
  }
  EXPECT_EQ(Appointment(4).status, "Awaiting confirmation");
  EXPECT_EQ(Appointment(5).status, "Awaiting confirmation");
  // The given appointment is written first, at client time.
  EXPECT_NEAR(Appointment(1).date->Value(), ClientNow().Value(), 1e-8);
  EXPECT_LT(*Appointment(1).date, *Appointment(2).date);
  EXPECT_LT(*Appointment(1).date, *Appointment(3).date);
  // Each appointment's standing orders were attempted once; the failure held nobody back.
  EXPECT_EQ(log().CountStartingWith("ERROR",
                                    "Failure in SetAppointmentConfirmationStatus: "
                                    "TCheckListTask.AttachPatientStandingOrders: "),
            3);
  // The confirmation tasks of the given appointment are applied; others are not.
  EXPECT_EQ(IsApplied("{A}"), 1);
  EXPECT_EQ(IsApplied("{B}"), 1);
  EXPECT_EQ(IsApplied("{C}"), 0);
  EXPECT_EQ(IsApplied("{E}"), 0);
}

TEST_P(AppointmentConfirmationTest, LeftMessageRespectsTheProtectedStatusesAndAppliesNothing) {
  AddAppointment(1, "Awaiting confirmation");
  AddAppointment(2, "Confirmed");
  Link(10, "{A}", "SCHEDULE", 1);
  Link(11, "{A}", "SCHEDULE", 2);
  AddTaskGuid("{A}", 1);

  exchanger_->SetAppointmentConfirmationStatus(1, "Left message");
  EXPECT_EQ(Appointment(1).status, "Left message");
  EXPECT_EQ(Appointment(2).status, "Confirmed");
  EXPECT_FALSE(Appointment(2).date.has_value());
  EXPECT_EQ(IsApplied("{A}"), 0);
}

// Each appointment whose confirmation status is written counts under that status; one whose
// protected status is kept counts nothing.
TEST_P(AppointmentConfirmationTest, WrittenConfirmationsAreCountedByStatus) {
  AddAppointment(1, "Awaiting confirmation");
  AddAppointment(2, "Booked");
  AddAppointment(3, "Attempting delivery");
  AddAppointment(4, "Confirmed");
  Link(10, "{A}", "SCHEDULE", 1);
  Link(11, "{A}", "SCHEDULE", 2);
  Link(12, "{B}", "SCHEDULE", 3);
  Link(13, "{B}", "SCHEDULE", 4);
  AddTaskGuid("{A}", 1);
  AddTaskGuid("{B}", 3);
  auto metrics = std::make_shared<vxtest::TRecordingMetrics>();
  exchanger_->SetMetrics(metrics, 2001);

  exchanger_->SetAppointmentConfirmationStatus(1, "Self-confirmed");
  EXPECT_EQ(metrics->Calls(), (std::vector<std::string>{"confirmations Self-confirmed 1",
                                                        "confirmations Self-confirmed 1"}));
  metrics->Clear();
  exchanger_->SetAppointmentConfirmationStatusForGuidID("{B}", "Left message");
  std::vector<std::string> calls = metrics->Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"confirmations Left message 0",
                                             "confirmations Left message 1"}));
}

TEST_P(AppointmentConfirmationTest, DatabaseFailuresRaiseNamingTheOperation) {
  AddAppointment(1, "Booked");
  Link(10, "{A}", "SCHEDULE", 1);
  db().Exec("DROP TABLE SCHEDULE");

  const auto message = [](auto&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      std::string text = e.what();
      // The engines spell the missing table in either case.
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return text;
    }
    return std::string("(nothing raised)");
  };
  const std::string delivery =
      message([&] { exchanger_->SetAppointmentDeliveryStatus("{A}", "Attempting delivery"); });
  const std::string forGuid = message(
      [&] { exchanger_->SetAppointmentConfirmationStatusForGuidID("{A}", "Self-confirmed"); });
  const std::string confirm =
      message([&] { exchanger_->SetAppointmentConfirmationStatus(1, "Self-confirmed"); });
  // The operation's name followed directly by the caught message; only the last has a colon.
  EXPECT_EQ(delivery.rfind("SETAPPOINTMENTDELIVERYSTATUS", 0), 0u) << delivery;
  EXPECT_NE(delivery.find("SCHEDULE"), std::string::npos) << delivery;
  EXPECT_EQ(forGuid.rfind("SETAPPOINTMENTCONFIRMATIONSTATUSFORGUIDID", 0), 0u) << forGuid;
  EXPECT_NE(forGuid.find("SCHEDULE"), std::string::npos) << forGuid;
  EXPECT_EQ(confirm.rfind("SETAPPOINTMENTCONFIRMATIONSTATUS:", 0), 0u) << confirm;
}

INSTANTIATE_TEST_SUITE_P(Engines, AppointmentConfirmationTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::engine
