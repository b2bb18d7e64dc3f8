#include "msgservice/engine/send_windows.h"

#include <algorithm>
#include <chrono>

#include "msgservice/engine/data_exchanger_bli.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/text.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

// The client time offset in minutes: the Tag of the current client's connection.
int ClientOffsetMinutes() {
  const zel::TZel_Connection* connection = zel::localDBConnection();
  return connection != nullptr ? connection->Tag() : 0;
}

// The first row's value of a one-column query, empty text when there is no row.
std::string FirstValue(const std::string& sql, const std::string& field) {
  auto query = zel::CreateQuery(false);
  query->SetKeepPrepared(true);  // read for every message, by the send-window checks
  query->SetSQL(sql);
  query->Open();
  std::string value = query->Eof() ? std::string() : query->FieldByName(field).AsString();
  query->Close();
  return value;
}

// One row of the stop and restart table: the vendor holds calls and texts back between Stop and
// Restart, both in US Eastern time.
struct TSendWindow {
  const char* Stop;
  const char* Restart;
  const char* Trace;
};

// Rows by offset; within a row group: text in DST, text in standard time, telephone in DST,
// telephone in standard time.
struct TSendWindowGroup {
  int Offset;
  TSendWindow Windows[4];
};

const TSendWindowGroup kSendWindows[] = {
    {-240,
     {{"22:00", "08:00", "Client timezone is EDT (stopTime = 10pm EDT, restartTime = 8am EDT)"},
      {"21:00", "07:00", "Client timezone is EDT (stopTime = 9pm EST, restartTime = 7am EST)"},
      {"21:00", "09:00", "Client timezone is EDT (stopTime = 9pm EDT, restartTime = 9am EDT)"},
      {"20:00", "08:00", "Client timezone is EDT (stopTime = 8pm EST, restartTime = 8am EST)"}}},
    {-360,
     {{"24:00", "10:00",
       "Client timezone is CST, MDT (stopTime = 12am EDT, restartTime = 10am EDT)"},
      {"23:00", "09:00",
       "Client timezone is CST, MDT (stopTime = 11pm EST, restartTime = 9am EST)"},
      {"23:00", "11:00",
       "Client timezone is CST, MDT (stopTime = 11pm EDT, restartTime = 11am EDT)"},
      {"22:00", "10:00",
       "Client timezone is CST, MDT (stopTime = 10pm EST, restartTime = 10am EST)"}}},
    {-420,
     {{"25:00", "11:00",
       "Client timezone is MST, PDT (stopTime = 1am EDT, restartTime = 11am EDT)"},
      {"24:00", "10:00",
       "Client timezone is MST, PDT (stopTime = 12am EST, restartTime = 10am EST)"},
      {"24:00", "12:00",
       "Client timezone is MST, PDT (stopTime = 12am EDT, restartTime = 12pm EDT)"},
      {"23:00", "11:00",
       "Client timezone is MST, PDT (stopTime = 11pm EST, restartTime = 11am EST)"}}},
    {-480,
     {{"26:00", "12:00", "Client timezone is PST (stopTime = 2am EDT, restartTime = 12pm EDT)"},
      {"25:00", "11:00", "Client timezone is PST (stopTime = 1am EST, restartTime = 11am EST)"},
      {"25:00", "13:00", "Client timezone is PST (stopTime = 1am EDT, restartTime = 1pm EDT)"},
      {"24:00", "12:00", "Client timezone is PST (stopTime = 12am EST, restartTime = 12pm EST)"}}},
};

// Every other offset, 0 and -300 included.
const TSendWindowGroup kOtherOffsets = {
    0,
    {{"23:00", "09:00", "Client timezone is EST, CDT (stopTime = 11pm EDT, restartTime = 9am EDT)"},
     {"22:00", "08:00", "Client timezone is EST, CDT (stopTime = 10pm EST, restartTime = 8am EST)"},
     {"22:00", "10:00",
      "Client timezone is EST, CDT (stopTime = 10pm EDT, restartTime = 10am EDT)"},
     {"21:00", "09:00",
      "Client timezone is EST, CDT (stopTime = 9pm EST, restartTime = 9am EST)"}}};

int DaysInMonth(int year, int month) {
  int days = 31;
  while (days > 28 && !zel::TDateTime::IsValid(year, month, days)) --days;
  return days;
}

}  // namespace

zel::TDateTime TDataExchangerBLI::GetAdjustedCurrentTime() const { return FContext.ClientNow(); }

zel::TDateTime TDataExchangerBLI::GetClientTimeOfDay() const {
  const zel::IClock& clock = FContext.Clock();
  return zel::TimeOfDayWithOffset(ClientOffsetMinutes(), [&clock] { return clock.Now(); });
}

int TDataExchangerBLI::NthSundayOfMonth(int Year, int Month, int N) {
  if (N <= 0 || !zel::TDateTime::IsValid(Year, Month, 1)) return 0;
  N = std::min(N, 5);
  // Weekday of the 1st, Monday 1 to Sunday 7 (Decode counts Sunday 1 to Saturday 7).
  const int sundayFirst = zel::TDateTime::FromParts(Year, Month, 1).Decode().dayOfWeek;
  const int weekday = sundayFirst == 1 ? 7 : sundayFirst - 1;
  int day = 7 * (N - 1) + 8 - weekday;
  const int days = DaysInMonth(Year, Month);
  while (day > days) day -= 7;
  return day;
}

bool TDataExchangerBLI::IsUSDaylightSavingTime() const {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Determine whether the US is currently observing daylight savings time");
  const zel::TDateTime now = GetAdjustedCurrentTime();
  const int year = now.Decode().year;
  // The second Sunday of March (valid for the years this service will see) and the first
  // Sunday of November; the switch is taken at midnight at the start of both days.
  const int startDay = 14 - ((1 + (5 * year) / 4) % 7);
  const int endDay = NthSundayOfMonth(year, 11, 1);
  const zel::TDateTime start = zel::TDateTime::FromParts(year, 3, startDay);
  const zel::TDateTime end = zel::TDateTime::FromParts(year, 11, endDay);
  log.WriteTrace("DST starts on " + zel::FormatDateTime("mm/dd/yyyy", start) + " and ends on " +
                 zel::FormatDateTime("mm/dd/yyyy", end));
  const bool result = start < now && now < end;
  log.WriteTrace(result ? "US is in daylight savings time" : "US is in standard time");
  return result;
}

bool TDataExchangerBLI::IsClientInCloud() {
  return FirstValue("select a_1 from user_registered", "A_1").find('@') != std::string::npos;
}

int TDataExchangerBLI::GetClientUtcOffset() const {
  zel::IZelLogFile& log = zel::ZelLogFile();
  int result = 0;
  if (IsClientInCloud()) {
    log.WriteTrace("Client is running in cloud");
    const std::string text = FirstValue("select time_offset from userpreference", "TIME_OFFSET");
    if (!text.empty()) {
      int32_t value = 0;
      if (!zel::TryParseInt(zel::Trim(text), value)) {
        throw zel::Exception("'" + text + "' is not a valid integer value");
      }
      result = value;
    }
  } else {
    log.WriteTrace("Client is not running in cloud");
    // The host's zone stands for the client's; the client time offset plays no part here.
    const zel::TZoneState zone = FContext.Clock().ZoneState();
    switch (zone.Kind) {
      case zel::TZoneState::TKind::Standard:
        log.WriteTrace("Server is in standard time");
        result = zone.UtcOffsetMinutes;
        break;
      case zel::TZoneState::TKind::Daylight:
        log.WriteTrace("Server is in daylight savings time");
        result = zone.UtcOffsetMinutes;
        break;
      case zel::TZoneState::TKind::Unknown:
        break;
    }
  }
  log.WriteDebug("Difference between client time and UTC: " + std::to_string(result));
  return result;
}

void TDataExchangerBLI::GetStopRestartTimes(bool IsText, std::string& StopTime,
                                            std::string& RestartTime) const {
  const bool dst = IsUSDaylightSavingTime();
  const int offset = GetClientUtcOffset();
  const TSendWindowGroup* group = &kOtherOffsets;
  for (const TSendWindowGroup& candidate : kSendWindows) {
    if (candidate.Offset == offset) group = &candidate;
  }
  const TSendWindow& window = group->Windows[(IsText ? 0 : 2) + (dst ? 0 : 1)];
  StopTime = window.Stop;
  RestartTime = window.Restart;
  zel::ZelLogFile().WriteTrace(window.Trace);
}

}  // namespace vx
