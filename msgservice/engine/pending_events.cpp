#include "msgservice/engine/pending_events.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "msgservice/common/current_user.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "zelkit/core/config_path.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/mem_data.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

// The service's row in VXSERVICE, as an SQL literal: the service's section name, whatever the
// executable is called.
std::string ServiceRowName() { return zel::SQLQuote(zel::kOwnKeysSection); }

zel::IZelLogFile& Log() { return zel::ZelLogFile(); }

// Raised by a handler whose work failed because the database connection is
// gone: the pass ends without raising the marker.
class EConnectionLostDuringEvent : public zel::Exception {
 public:
  using zel::Exception::Exception;
};

// Raised by a handler whose work was abandoned for a stop request (a portal
// request given up): the event counts as not handled.
class EEventAbandoned : public zel::Exception {
 public:
  using zel::Exception::Exception;
};

// The value of the piece "name=value" whose name is `name` (letter case
// ignored, blanks around the name and the value trimmed); nothing when no piece
// has that name.
std::optional<std::string> PieceValue(const std::vector<std::string>& pieces,
                                      const std::string& name) {
  for (const std::string& piece : pieces) {
    const size_t equals = piece.find('=');
    if (equals == std::string::npos) continue;
    if (zel::SameText(zel::Trim(piece.substr(0, equals)), name)) {
      return zel::Trim(piece.substr(equals + 1));
    }
  }
  return std::nullopt;
}

// A whole number (an optional "-" and digits) that fits 32 bits.
std::optional<int> WholeNumber(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

TPendingEvents::TPendingEvents(IEventHost& service, TDataExchangerBLI& exchanger)
    : FService(service), FExchanger(exchanger) {}

TPendingEvents::~TPendingEvents() = default;

bool TPendingEvents::ProcessPendingEvents() {
  Log().WriteTrace("Enter: ProcessPendingEvents");
  bool result = false;
  auto query = zel::CreateQuery(false);
  // Both reads run on every tick for every client: prepared once per session.
  query->SetKeepPrepared(true);
  try {
    query->SetSQL(std::string("select last_event_num from vxservice where service_name = ") +
                  ServiceRowName());
    Log().WriteDebug("Executing: " + query->SQLText());
    query->Open();
    if (!query->Eof()) {
      int last = query->FieldByName("last_event_num").AsInteger();
      query->Close();
      query->ClearSQL();

      query->SetSQL(
          "select * from VXEVENT where event_id > :LAST_EVENT_NUM "
          "and (event_type = "
          "'SCHEDULE_CONFIRM' or event_type = 'MESSAGE_CREDITS')");
      query->ParamByName("LAST_EVENT_NUM").SetAsInteger(last);
      Log().WriteDebug("Executing: " + query->SQLText());
      Log().WriteDebug(":LAST_EVENT_NUM = " + std::to_string(last));
      zel::TMemData events;
      events.AddFieldDef("event_id", zel::driver::FieldType::Integer);
      events.AddFieldDef("event_user_id", zel::driver::FieldType::Integer);
      events.AddFieldDef("event_type", zel::driver::FieldType::String);
      events.AddFieldDef("event_message", zel::driver::FieldType::String);
      try {
        query->Prepare();
        query->Open();
        query->CopyToMemData(events);
      } catch (...) {
        query->Unprepare();
        query->Close();
        throw;
      }
      query->Unprepare();
      query->Close();

      // From here on the events could be read: the pass counts as run even when
      // it fails.
      result = true;
      const int before = last;
      // After a stop request the event in hand is finished and the pass ends.
      for (events.First(); !events.Eof(); events.Next()) {
        if (FService.StopRequested()) break;
        const int eventID = events.FieldByName("event_id").AsInteger();
        const std::string type = events.FieldByName("event_type").AsString();
        const int userID = events.FieldByName("event_user_id").AsInteger();
        try {
          if (type == "SCHEDULE_CONFIRM") {
            ReceiveScheduleConfirmEvent(
                eventID, userID, type,
                zel::Split(events.FieldByName("event_message").AsString(), ","));
          } else if (type == "MESSAGE_CREDITS") {
            ReceiveMessageCreditsEvent(
                eventID, userID, type,
                zel::Split(events.FieldByName("event_message").AsString(), ","));
          } else {
            // A database whose comparisons ignore letter case selects
            // "schedule_confirm" too.
            Log().WriteWarning("Event Type Unknown: " + type);
          }
        } catch (const EEventAbandoned& e) {
          Log().WriteInfo(e.what());
          break;
        }
        if (eventID > last) last = eventID;
      }
      // Events are read in no particular order: the marker never passes an event left unhandled,
      // so that it is handled after the next start (those handled above it are handled again).
      for (; !events.Eof(); events.Next()) {
        last = std::min(last, events.FieldByName("event_id").AsInteger() - 1);
      }
      if (!events.IsEmpty() && last > before) UpdateLastEventNumber(last);
    }
  } catch (const std::exception& e) {
    Log().WriteError(std::string("Method: ProcessPendingEvents, Error: ") + e.what());
  }
  query.reset();
  Log().WriteTrace("Exit: ProcessPendingEvents");
  return result;
}

void TPendingEvents::UpdateLastEventNumber(int n) {
  Log().WriteTrace("Enter: UpdateLastEventNumber");
  if (n < 0) {
    Log().WriteError(
        "Last Event Id was less than 0 indicating an error has "
        "occurred while processing pending "
        "events. vxservice.last_event_num will not be updated.");
  } else {
    try {
      auto query = zel::CreateQuery(true);
      query->SetSQL(std::string("update vxservice set last_event_num = "
                                ":LAST_EVENT_NUM where service_name = ") +
                    ServiceRowName());
      query->ParamByName("LAST_EVENT_NUM").SetAsInteger(n);
      Log().WriteDebug("Executing: " + query->SQLText());
      Log().WriteDebug(":LAST_EVENT_NUM = " + std::to_string(n));
      query->Prepare();
      query->ExecSQL();
      query->Unprepare();
      query->Close();
    } catch (const std::exception& e) {
      Log().WriteError(std::string("Failed to update vxservice.last_event_num: ") + e.what());
    }
  }
  Log().WriteTrace("Exit: UpdateLastEventNumber");
}

void TPendingEvents::BeginEvent(int EventNumber, int UserID) {
  SetCurrentUserID(UserID);
  // Not caught here: a pass that cannot record what it does ends.
  FService.CreateAuditRecord(CurrentUserID(), CurrentUserID(), "Process", "VXEVENT",
                             "Event #:" + std::to_string(EventNumber));
}

void TPendingEvents::WorkFailed(int EventNumber, const std::exception& failure) {
  if (FService.StopRequested()) {
    throw EEventAbandoned("Event #" + std::to_string(EventNumber) +
                          " is handled after the next start: the service is stopping (" +
                          failure.what() + ")");
  }
  Log().WriteError(std::string("Error Processing Event: ") + failure.what());
  // The failure says itself whether the session is gone: a later event could not be handled
  // either, so the pass ends and the events are handled again once the service reconnects.
  if (zel::driver::IsConnectionLost(failure)) {
    throw EConnectionLostDuringEvent(
        std::string("the database connection was lost while handling an event: ") + failure.what());
  }
}

void TPendingEvents::ReceiveScheduleConfirmEvent(int EventNumber, int UserID,
                                                 const std::string& EventType,
                                                 const std::vector<std::string>& EventMessage) {
  (void)EventType;
  Log().WriteTrace("Enter: ReceiveScheduleConfirmEvent");
  BeginEvent(EventNumber, UserID);
  const std::optional<std::string> key = PieceValue(EventMessage, "UNIQKEY");
  const std::optional<int> scheduleID = key ? WholeNumber(*key) : std::nullopt;
  if (!scheduleID) {
    // Confirming appointment 0, or whatever digits a garbled key holds, would
    // confirm the wrong appointment or none: the event is dropped, visibly.
    Log().WriteWarning("ReceiveScheduleConfirmEvent: event #" + std::to_string(EventNumber) +
                       (key ? " carries the appointment key '" + *key +
                                  "', which is not a whole "
                                  "number"
                            : " carries no appointment key (UNIQKEY)") +
                       "; no appointment is confirmed.");
  } else {
    try {
      FExchanger.SetAppointmentConfirmationStatus(*scheduleID, "Self-confirmed");
    } catch (const std::exception& e) {
      WorkFailed(EventNumber, e);
    }
  }
  Log().WriteTrace("Exit: ReceiveScheduleConfirmEvent");
}

void TPendingEvents::ReceiveMessageCreditsEvent(int EventNumber, int UserID,
                                                const std::string& EventType,
                                                const std::vector<std::string>& EventMessage) {
  (void)EventType;
  (void)EventMessage;
  Log().WriteTrace("Enter: ReceiveMessageCreditsEvent");
  BeginEvent(EventNumber, UserID);
  try {
    FExchanger.CheckForNewMessageCredits();
  } catch (const std::exception& e) {
    WorkFailed(EventNumber, e);
  }
  Log().WriteTrace("Exit: ReceiveMessageCreditsEvent");
}

}  // namespace vx
