#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "msgservice/engine/data_exchanger_bli.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/killed_session.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/zel_query.h"

namespace vxtest::engine {
namespace {

using vx::TDataExchangerBLI;
using zel::TDateTime;
using zel::driver::Value;

class StandingOrderSweepTest : public EngineDatabaseTest {
 protected:
  void SetUp() override {
    EngineDatabaseTest::SetUp();
    if (IsSkipped()) return;
    exchanger_ = std::make_unique<TDataExchangerBLI>(vx::TVendorTransportSettings{},
                                                     std::make_shared<TTestClock>());
    today_ = zel::GetServerDateTime().DatePart();
  }

  void SweepDays(std::optional<int> days) {
    db().Exec("INSERT INTO USERPREFERENCE (ID, PATIENT_AUTOTASKS_SWEEP_DAYS) VALUES (1, ?)",
              {days ? Value::FromInt64(*days) : Value()});
  }
  // An appointment `daysAhead` days from the server's today at `hour`:`minute`.
  void Appointment(int key, double daysAhead, int hour, int minute = 0, int patient = 9,
                   const char* encounterTemplate = "Annual visit") {
    db().Exec(
        "INSERT INTO SCHEDULE (UNIQKEY, PATNO, APPT_DATE, ENC_TEMPLATE, CONFIRM_STATUS) VALUES "
        "(?, ?, ?, ?, 'Booked')",
        {Value::FromInt64(key), Value::FromInt64(patient),
         Value::FromDateTime(today_ + TDateTime(daysAhead) + zel::Minutes(hour * 60 + minute)),
         encounterTemplate ? Value::FromText(encounterTemplate) : Value()});
  }
  int Calls(int key) {
    return log().Count(
        "TRACE",
        "Calling check list task: AttachPatientStandingOrders for appt ID " + std::to_string(key));
  }
  int AllCalls() {
    return log().CountStartingWith("TRACE", "Calling check list task: AttachPatientStandingOrders");
  }
  std::string Sweep() {
    try {
      exchanger_->AttachPatientStandingOrders();
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

  std::unique_ptr<TDataExchangerBLI> exchanger_;
  TDateTime today_;
};

TEST_P(StandingOrderSweepTest, NoSweepDaysSweepsNothing) {
  for (std::optional<int> days :
       {std::optional<int>(0), std::optional<int>(-2), std::optional<int>()}) {
    Exec("DELETE FROM USERPREFERENCE");
    Exec("DELETE FROM SCHEDULE");
    SweepDays(days);
    Appointment(1, 1, 9);
    EXPECT_EQ(Sweep(), "");
    EXPECT_EQ(AllCalls(), 0);
  }
  EXPECT_TRUE(log().Has("TRACE", "AttachPatientStandingOrders: Sweep days is -2"));
  EXPECT_EQ(log().Count("TRACE", "Exit: AttachPatientStandingOrders"), 3);
}

// The window runs from 00:00 tomorrow to 00:00 of the last day; every appointment in it is
// attempted even though each attachment fails, and the first failure is raised at the end.
TEST_P(StandingOrderSweepTest, EveryAppointmentInTheWindowIsAttemptedDespiteFailures) {
  SweepDays(3);
  Appointment(1, 0, 23, 59);            // today: never swept
  Appointment(2, 1, 0);                 // 00:00 tomorrow
  Appointment(3, 1, 9);                 // tomorrow 09:00
  Appointment(4, 3, 0);                 // in three days at 00:00
  Appointment(5, 3, 9);                 // in three days at 09:00: past the window
  Appointment(6, 2, 9, 0, 0);           // no patient
  Appointment(7, 2, 9, 0, 9, nullptr);  // no encounter template
  Appointment(8, 2, 10);

  const std::string failure = Sweep();
  for (int key : {2, 3, 4, 8}) EXPECT_EQ(Calls(key), 1) << key;
  EXPECT_EQ(AllCalls(), 4);
  EXPECT_EQ(failure.rfind("AttachPatientStandingOrders:", 0), 0u) << failure;
  EXPECT_NE(failure, "AttachPatientStandingOrders:") << "the first failure's message follows";
  EXPECT_EQ(log().CountStartingWith("ERROR", "AttachPatientStandingOrders: appointment "), 4);
}

TEST_P(StandingOrderSweepTest, AStopRequestEndsTheSweepBetweenAppointments) {
  SweepDays(5);
  for (int key = 1; key <= 3; ++key) Appointment(key, key, 9);
  int asked = 0;
  exchanger_->SetStopRequested([&asked] { return ++asked > 1; });
  Sweep();
  EXPECT_EQ(AllCalls(), 1);
}

// The sweep goes on after an appointment fails and raises the first failure at its end: when that
// failure is the loss of the session, the caller can still tell (it ends the practice's visit as
// unreached instead of as a failing step).
TEST_P(StandingOrderSweepTest, ASessionLostDuringTheSweepIsRaisedAsALostConnection) {
  SweepDays(5);
  for (int key = 1; key <= 3; ++key) Appointment(key, key, 9);
  const std::string session = vxtest::SessionIdOf(conn());
  bool killed = false;
  exchanger_->SetStopRequested([&] {
    if (!killed) db().Exec(vxtest::KillSessionStatement(engine(), session));
    killed = true;
    return false;
  });
  try {
    exchanger_->AttachPatientStandingOrders();
    FAIL() << "the sweep raised nothing";
  } catch (const std::exception& e) {
    ASSERT_TRUE(killed);
    EXPECT_EQ(std::string(e.what()).rfind("AttachPatientStandingOrders:", 0), 0u) << e.what();
    EXPECT_TRUE(zel::driver::IsConnectionLost(e)) << e.what();
  }
  EXPECT_EQ(AllCalls(), 3) << "every appointment is still attempted";
}

TEST_P(StandingOrderSweepTest, AFailingQueryRaisesAtOnce) {
  Exec("DROP TABLE USERPREFERENCE");
  EXPECT_EQ(Sweep().rfind("AttachPatientStandingOrders:", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, StandingOrderSweepTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::engine
