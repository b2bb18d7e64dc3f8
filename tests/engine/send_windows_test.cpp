/*
 * Tests the send-time arithmetic of TDataExchangerBLI: finding the nth Sunday of a month, deciding
 * US daylight saving time on the client's clock, and shifting the host clock by the connection's
 * Tag offset. They also check how a zone is read from the process TZ, how the client's UTC offset
 * is chosen, and the stop and restart times per offset. ClientClockTest installs a bare connection
 * and needs no database, while SendWindowTest reads the practice tables on every engine. Both give
 * the exchanger a shared TTestClock, so each test sets host time and zone before calling.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "msgservice/engine/data_exchanger_bli.h"
#include "tests/engine/engine_fixture.h"
#include "zelkit/core/exception.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"

namespace vxtest::engine {
namespace {

using vx::TDataExchangerBLI;
using zel::TDateTime;

// Builds a test time, midnight unless hour, minute or second are given.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return TDateTime::FromParts(y, mo, d, h, mi, s);
}

// The result is a day of the month, or 0 for a count below 1 or a month outside 1..12. A count
// past the last Sunday gives the last one: September 2024 has Sundays 1, 8, 15, 22 and 29, so N=5
// and N=9 both give 29.
TEST(NthSundayOfMonth, CountsSundaysFromTheFirstOfTheMonth) {
  struct Case {
    int year, month, n, expected;
  };
  const Case cases[] = {
      {2024, 9, 1, 1},                                       // September 2024 begins on a Sunday
      {2024, 9, 2, 8},  {2024, 9, 5, 29}, {2024, 9, 9, 29},  // above 5: the last Sunday
      {2024, 3, 2, 10}, {2025, 3, 2, 9},                     // second Sunday of March
      {2024, 11, 1, 3}, {2025, 11, 1, 2},                    // first Sunday of November
      {2024, 2, 5, 25},  // only four Sundays in February 2024: the fifth is the last
      {2026, 3, 5, 29},  // March 2026 begins on a Sunday and has five
      {2024, 9, 0, 0},  {2024, 9, -1, 0},  // no such Sunday
      {2024, 13, 1, 0}, {2024, 0, 1, 0},   // no such month
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TDataExchangerBLI::NthSundayOfMonth(c.year, c.month, c.n), c.expected)
        << c.year << "-" << c.month << " N=" << c.n;
  }
}

// The client time offset is the Tag of the current connection; these tests need no database.
class ClientClockTest : public testing::Test {
 protected:
  void SetUp() override { zel::SetLocalDBConnection(&conn_); }
  void TearDown() override { zel::SetLocalDBConnection(nullptr); }

  TDataExchangerBLI Exchanger() {
    return TDataExchangerBLI(vx::TVendorTransportSettings{}, clock_);
  }

  zel::TZel_Connection conn_;
  std::shared_ptr<TTestClock> clock_ = std::make_shared<TTestClock>();
  TLogCaptureScope capture_;
};

// DST holds from just after midnight starting the second Sunday of March until just before
// midnight starting the first Sunday of November. In 2024 those Sundays are March 10 and November
// 3: 00:00:00 on March 10 is still standard, one second later is daylight, and 00:00:00 on
// November 3 is standard again.
TEST_F(ClientClockTest, DaylightSavingTimeRunsStrictlyBetweenTheTwoMidnights) {
  struct Case {
    TDateTime client;
    bool dst;
  };
  const Case cases[] = {
      {At(2024, 3, 9, 23, 59, 59), false},
      {At(2024, 3, 10), false},
      {At(2024, 3, 10, 0, 0, 1), true},
      {At(2024, 7, 1, 12), true},
      {At(2024, 11, 2, 23, 59, 59), true},
      {At(2024, 11, 3), false},
      {At(2024, 11, 3, 1, 30), false},
      {At(2024, 1, 15, 12), false},
      {At(2025, 3, 8, 12), false},
      {At(2025, 3, 9), false},
      {At(2025, 3, 9, 0, 0, 1), true},
      {At(2025, 11, 1, 23, 59), true},
      {At(2025, 11, 2), false},
      {At(2025, 12, 31, 23, 59), false},
  };
  TDataExchangerBLI exchanger = Exchanger();
  for (const Case& c : cases) {
    clock_->Set(c.client);
    EXPECT_EQ(exchanger.IsUSDaylightSavingTime(), c.dst)
        << zel::FormatDateTime("yyyy-mm-dd hh:nn:ss", c.client);
  }

  // Clearing first leaves only this call's trace lines, showing that the dates are written as
  // mm/dd/yyyy and that the verdict is logged last.
  capture_.Log().Clear();
  clock_->Set(At(2025, 3, 9, 0, 0, 1));
  exchanger.IsUSDaylightSavingTime();
  EXPECT_EQ(
      capture_.Log().Texts("TRACE"),
      (std::vector<std::string>{
          "Determine whether the US is currently observing daylight savings time",
          "DST starts on 03/09/2025 and ends on 11/02/2025", "US is in daylight savings time"}));
}

// Client time is the host clock plus the Tag in minutes: 23:30 on March 9 plus 60 gives 00:30 on
// March 10, already past the switch, so DST is true on the client's clock.
TEST_F(ClientClockTest, ClientTimeIsTheHostClockPlusTheOffset) {
  TDataExchangerBLI exchanger = Exchanger();
  // The host's clock is still on March 9 but the client's is past midnight of the switch.
  conn_.SetTag(60);
  clock_->Set(At(2024, 3, 9, 23, 30));
  EXPECT_TRUE(exchanger.IsUSDaylightSavingTime());
  EXPECT_NEAR(exchanger.GetAdjustedCurrentTime().Value(), At(2024, 3, 10, 0, 30).Value(), 1e-9);

  // A negative offset can fall on the previous day: 02:00 on July 1 minus 300 minutes is 21:00 on
  // June 30.
  conn_.SetTag(-300);
  clock_->Set(At(2024, 7, 1, 2, 0));
  EXPECT_NEAR(exchanger.GetAdjustedCurrentTime().Value(), At(2024, 6, 30, 21, 0).Value(), 1e-9);

  // GetClientTimeOfDay returns a fraction of a day whose value is checked without any date part.
  struct Case {
    int offset;
    TDateTime host;
    double expectedTimeOfDay;
  };
  // A negative result wraps to the previous evening, but crossing midnight forward is not wrapped:
  // 23:30 plus 120 gives 1 + 1.5/24. The offset is reduced first, so 1500 acts as 60 (10:00 gives
  // 11:00) and -1500 acts as -60.
  const Case cases[] = {
      {-120, At(2024, 5, 1, 1, 0), 23.0 / 24},        // the previous day's evening
      {120, At(2024, 5, 1, 23, 30), 1.0 + 1.5 / 24},  // past midnight: above one day
      {0, At(2024, 5, 1, 12, 0), 0.5},
      {1500, At(2024, 5, 1, 10, 0), 11.0 / 24},  // the offset is taken modulo a day
      {-1500, At(2024, 5, 1, 10, 0), 9.0 / 24},
  };
  for (const Case& c : cases) {
    conn_.SetTag(c.offset);
    clock_->Set(c.host);
    EXPECT_NEAR(exchanger.GetClientTimeOfDay().Value(), c.expectedTimeOfDay, 1e-9)
        << "offset " << c.offset;
  }
}

// Sets TZ per case and calls tzset so that ZoneStateAt sees that zone, then restores the previous
// TZ or unsets it.
TEST(SystemClock, ReadsTheProcessTimeZone) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // Each instant is noon UTC of the given day, built with timegm so the current zone plays no
  // part.
  auto instant = [](int y, int mo, int d) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    return timegm(&tm);
  };
  struct Case {
    const char* zone;
    std::time_t instant;
    zel::TZoneState::TKind kind;
    int offset;
  };
  const Case cases[] = {
      {"America/New_York", instant(2024, 7, 1), zel::TZoneState::TKind::Daylight, -240},
      {"America/New_York", instant(2024, 1, 15), zel::TZoneState::TKind::Standard, -300},
      {"America/Los_Angeles", instant(2025, 8, 1), zel::TZoneState::TKind::Daylight, -420},
      {"Asia/Kolkata", instant(2025, 8, 1), zel::TZoneState::TKind::Standard, 330},
      {"UTC", instant(2025, 8, 1), zel::TZoneState::TKind::Standard, 0},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    const zel::TZoneState state = zel::TSystemClock::ZoneStateAt(c.instant);
    EXPECT_EQ(state.Kind, c.kind) << c.zone;
    EXPECT_EQ(state.UtcOffsetMinutes, c.offset) << c.zone;
  }
  // Restoring TZ keeps the changed zone from reaching later tests in the process.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// ---- UTC offset and the stop and restart table (reads the practice tables) ---------------------

class SendWindowTest : public EngineDatabaseTest {
 protected:
  TDataExchangerBLI Exchanger() {
    return TDataExchangerBLI(vx::TVendorTransportSettings{}, clock_);
  }
  // The clock starts at noon on July 1, 2024 in a daylight zone of UTC-4; tests change it as
  // needed.
  std::shared_ptr<TTestClock> clock_ =
      std::make_shared<TTestClock>(At(2024, 7, 1, 12), Daylight(-240));
};

// A client that is not hosted takes its offset from the host zone, and the trace names that zone's
// state. An empty zone state gives 0 with no state line. A registration whose A_1 holds "@" is
// hosted and reads USERPREFERENCE.TIME_OFFSET instead.
TEST_P(SendWindowTest, HostedClientsUseTheirStoredOffsetOthersTheHostsZone) {
  TDataExchangerBLI exchanger = Exchanger();
  struct Zone {
    zel::TZoneState state;
    int expected;
    const char* line;  // nullptr: no state line
  };
  const Zone zones[] = {
      {Daylight(-240), -240, "Server is in daylight savings time"},
      {Standard(-300), -300, "Server is in standard time"},
      {zel::TZoneState{}, 0, nullptr},
  };
  // The Tag stays at 180 throughout, yet the expected offsets follow only the zone.
  conn().SetTag(180);  // the client time offset plays no part for a client that is not hosted
  for (const Zone& z : zones) {
    log().Clear();
    clock_->SetZone(z.state);
    EXPECT_EQ(exchanger.GetClientUtcOffset(), z.expected);
    std::vector<std::string> expected = {"Client is not running in cloud"};
    if (z.line) expected.push_back(z.line);
    EXPECT_EQ(log().Texts("TRACE"), expected);
    EXPECT_EQ(log().Texts("DEBUG"),
              std::vector<std::string>{"Difference between client time and UTC: " +
                                       std::to_string(z.expected)});
  }

  // A registration without "@" is not hosted.
  Exec("INSERT INTO USER_REGISTERED (ID, A_1) VALUES (1, 'practice.local')");
  clock_->SetZone(Standard(-360));
  EXPECT_FALSE(TDataExchangerBLI::IsClientInCloud());
  EXPECT_EQ(exchanger.GetClientUtcOffset(), -360);

  struct Stored {
    const char* timeOffset;  // nullptr: NULL
    int expected;
  };
  // The stored offsets show that empty text and NULL both give 0 and that a leading blank is
  // accepted.
  const Stored stored[] = {{"-480", -480}, {"", 0}, {nullptr, 0}, {" 60", 60}};
  for (const Stored& s : stored) {
    Exec("DELETE FROM USER_REGISTERED");
    Exec("DELETE FROM USERPREFERENCE");
    Exec("INSERT INTO USER_REGISTERED (ID, A_1) VALUES (1, 'practice@cloud.example')");
    if (s.timeOffset) {
      Exec("INSERT INTO USERPREFERENCE (ID, TIME_OFFSET) VALUES (1, ?)", {s.timeOffset});
    } else {
      Exec("INSERT INTO USERPREFERENCE (ID) VALUES (1)");
    }
    log().Clear();
    EXPECT_TRUE(TDataExchangerBLI::IsClientInCloud());
    EXPECT_EQ(exchanger.GetClientUtcOffset(), s.expected) << (s.timeOffset ? s.timeOffset : "NULL");
    EXPECT_TRUE(log().Has("TRACE", "Client is running in cloud"));
    EXPECT_FALSE(log().AnyContains("Server is in"));
  }
}

// A stored offset that is not a number makes GetStopRestartTimes throw zel::Exception. With
// USER_REGISTERED dropped, reading the offset must throw as well.
TEST_P(SendWindowTest, FailuresOfTheOffsetReachTheCaller) {
  TDataExchangerBLI exchanger = Exchanger();
  MakeHosted("five hours");
  std::string stop, restart;
  EXPECT_THROW(exchanger.GetStopRestartTimes(true, stop, restart), zel::Exception);
  // The practice's connection keeps the statements read for every message prepared (on Firebird
  // with their read transaction): the table can be dropped once the connection lets go.
  conn().Disconnect();
  Exec("DROP TABLE USER_REGISTERED");
  EXPECT_ANY_THROW(exchanger.GetClientUtcOffset());
}

// One expected row: offset in minutes, text or telephone, DST or standard, the stop and restart
// times, and the one trace line. Times are given in Eastern hours, so a stop can pass 24:00: 26:00
// at -480 is 2am EDT.
struct WindowRow {
  int offset;
  bool text;
  bool dst;
  const char* stop;
  const char* restart;
  const char* trace;
};

// The whole table, as the vendor must receive it.
const WindowRow kWindowTable[] = {
    {-240, true, true, "22:00", "08:00",
     "Client timezone is EDT (stopTime = 10pm EDT, restartTime = 8am EDT)"},
    {-240, true, false, "21:00", "07:00",
     "Client timezone is EDT (stopTime = 9pm EST, restartTime = 7am EST)"},
    {-240, false, true, "21:00", "09:00",
     "Client timezone is EDT (stopTime = 9pm EDT, restartTime = 9am EDT)"},
    {-240, false, false, "20:00", "08:00",
     "Client timezone is EDT (stopTime = 8pm EST, restartTime = 8am EST)"},
    {-360, true, true, "24:00", "10:00",
     "Client timezone is CST, MDT (stopTime = 12am EDT, restartTime = 10am EDT)"},
    {-360, true, false, "23:00", "09:00",
     "Client timezone is CST, MDT (stopTime = 11pm EST, restartTime = 9am EST)"},
    {-360, false, true, "23:00", "11:00",
     "Client timezone is CST, MDT (stopTime = 11pm EDT, restartTime = 11am EDT)"},
    {-360, false, false, "22:00", "10:00",
     "Client timezone is CST, MDT (stopTime = 10pm EST, restartTime = 10am EST)"},
    {-420, true, true, "25:00", "11:00",
     "Client timezone is MST, PDT (stopTime = 1am EDT, restartTime = 11am EDT)"},
    {-420, true, false, "24:00", "10:00",
     "Client timezone is MST, PDT (stopTime = 12am EST, restartTime = 10am EST)"},
    {-420, false, true, "24:00", "12:00",
     "Client timezone is MST, PDT (stopTime = 12am EDT, restartTime = 12pm EDT)"},
    {-420, false, false, "23:00", "11:00",
     "Client timezone is MST, PDT (stopTime = 11pm EST, restartTime = 11am EST)"},
    {-480, true, true, "26:00", "12:00",
     "Client timezone is PST (stopTime = 2am EDT, restartTime = 12pm EDT)"},
    {-480, true, false, "25:00", "11:00",
     "Client timezone is PST (stopTime = 1am EST, restartTime = 11am EST)"},
    {-480, false, true, "25:00", "13:00",
     "Client timezone is PST (stopTime = 1am EDT, restartTime = 1pm EDT)"},
    {-480, false, false, "24:00", "12:00",
     "Client timezone is PST (stopTime = 12am EST, restartTime = 12pm EST)"},
};

struct OtherRow {
  bool text;
  bool dst;
  const char* stop;
  const char* restart;
  const char* trace;
};
// Every offset outside the four in the table, including -300, 0 and positive ones, takes these
// four rows.
const OtherRow kOtherOffsets[] = {
    {true, true, "23:00", "09:00",
     "Client timezone is EST, CDT (stopTime = 11pm EDT, restartTime = 9am EDT)"},
    {true, false, "22:00", "08:00",
     "Client timezone is EST, CDT (stopTime = 10pm EST, restartTime = 8am EST)"},
    {false, true, "22:00", "10:00",
     "Client timezone is EST, CDT (stopTime = 10pm EDT, restartTime = 10am EDT)"},
    {false, false, "21:00", "09:00",
     "Client timezone is EST, CDT (stopTime = 9pm EST, restartTime = 9am EST)"},
};

// Each case sets TIME_OFFSET and moves the clock to June 15 for DST or December 1 for standard
// time. The "x" prefill shows that both outputs are written, and exactly one "Client timezone is"
// line must be logged per call.
TEST_P(SendWindowTest, StopAndRestartTimesFollowTheWholeTable) {
  TDataExchangerBLI exchanger = Exchanger();
  // Hosts the client so that the stored TIME_OFFSET, not the host zone, decides the offset.
  MakeHosted("0");
  auto check = [&](int offset, bool text, bool dst, const char* stop, const char* restart,
                   const char* trace) {
    SCOPED_TRACE("offset " + std::to_string(offset) + (text ? " text" : " telephone") +
                 (dst ? " DST" : " standard"));
    Exec("UPDATE USERPREFERENCE SET TIME_OFFSET = ?", {std::to_string(offset)});
    clock_->Set(dst ? At(2025, 6, 15, 9) : At(2025, 12, 1, 9));
    log().Clear();
    std::string stopTime = "x", restartTime = "x";
    exchanger.GetStopRestartTimes(text, stopTime, restartTime);
    EXPECT_EQ(stopTime, stop);
    EXPECT_EQ(restartTime, restart);
    EXPECT_EQ(log().Count("TRACE", trace), 1);
    EXPECT_EQ(log().CountStartingWith("TRACE", "Client timezone is "), 1);
  };
  for (const WindowRow& row : kWindowTable) {
    check(row.offset, row.text, row.dst, row.stop, row.restart, row.trace);
  }
  for (int offset : {-300, 0, -180, -600, 60, 330}) {
    for (const OtherRow& row : kOtherOffsets) {
      check(offset, row.text, row.dst, row.stop, row.restart, row.trace);
    }
  }
}

// With no hosting, the Tag of -180 is ignored and the host's daylight zone of -240 selects the
// -240 rows: text 22:00/08:00 and telephone 21:00/09:00.
TEST_P(SendWindowTest, ClientsNotHostedTakeTheHostsZoneWhateverTheirTimeOffset) {
  TDataExchangerBLI exchanger = Exchanger();
  conn().SetTag(-180);
  clock_->SetZone(Daylight(-240));
  clock_->Set(At(2024, 7, 1, 12));
  std::string stop, restart;
  exchanger.GetStopRestartTimes(true, stop, restart);
  EXPECT_EQ(stop + "/" + restart, "22:00/08:00");
  exchanger.GetStopRestartTimes(false, stop, restart);
  EXPECT_EQ(stop + "/" + restart, "21:00/09:00");
}

// Runs the database tests once per engine, named by the engine.
INSTANTIATE_TEST_SUITE_P(Engines, SendWindowTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::engine
