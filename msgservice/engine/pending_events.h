#pragma once

#include <string>
#include <vector>

#include "msgservice/cycle/messaging_engine.h"

// The pending database events of the client being processed: VXEVENT rows of the types
// "SCHEDULE_CONFIRM" and "MESSAGE_CREDITS" that the practice's programs post for the message
// service, handled once per client and tick through the messaging engine.
namespace vx {

class TDataExchangerBLI;

// One pass over the current client's new events. Works on localDBConnection; the service's
// progress marker is LAST_EVENT_NUM of the VXSERVICE row named "VX_Msg_Service.exe" (whatever
// the executable is called). Runs on the service's event-loop thread; not thread-safe.
class TPendingEvents {
 public:
  // `service` writes the audit records and tells of a stop request; `exchanger` does the
  // handlers' work. Neither is owned; both outlive this object.
  TPendingEvents(IEventHost& service, TDataExchangerBLI& exchanger);
  virtual ~TPendingEvents();
  TPendingEvents(const TPendingEvents&) = delete;
  TPendingEvents& operator=(const TPendingEvents&) = delete;

  // Reads the events numbered above the marker, hands each to its handler in the order the
  // database returns them (an unknown type is logged at WARNING), then raises the marker to the
  // largest event number handled. After a stop request (the service's StopRequested) the event
  // in hand is finished and the pass ends; an event whose work the stop abandoned, and the events
  // not reached, stay above the marker (it never passes an event left unhandled) and are handled
  // after the next start. Returns false when the service has no VXSERVICE row (nothing is
  // read), true once the events could be read. Never raises: a failure is logged at ERROR
  // ("Method: ProcessPendingEvents, Error: " + message) and the marker is left where it was, so
  // the events of this pass are read again next time; this is also what happens when a handler
  // finds the database connection lost.
  bool ProcessPendingEvents();
  // Stores `n` as the marker; a negative `n` is logged at ERROR and not stored. A failing update
  // is logged at ERROR; never raises.
  void UpdateLastEventNumber(int n);

  // The handlers. Each makes the event's user the acting user (SetCurrentUserID), writes an
  // audit record ("Process", "VXEVENT", "Event #:" + EventNumber) and does its work. The audit
  // record's failure is raised (it ends the pass). A failure of the work is logged at ERROR
  // ("Error Processing Event: " + message) and the event counts as handled, unless the database
  // connection turns out to be lost: then it is raised, so that the event is handled again after
  // reconnecting. Work that fails once a stop has been requested (a portal request abandoned) is
  // raised too, so that the event is handled after the next start.
  //
  // Confirms the appointment whose key is the value of the piece "UNIQKEY=<key>" of
  // `EventMessage` as "Self-confirmed" (with its sibling appointments). A missing key, or one
  // that is not a whole number once blanks are trimmed, is logged at WARNING and confirms
  // nothing.
  virtual void ReceiveScheduleConfirmEvent(int EventNumber, int UserID,
                                           const std::string& EventType,
                                           const std::vector<std::string>& EventMessage);
  // Checks the portal for purchased message credits (the message is not used).
  virtual void ReceiveMessageCreditsEvent(int EventNumber, int UserID, const std::string& EventType,
                                          const std::vector<std::string>& EventMessage);

 private:
  void BeginEvent(int EventNumber, int UserID);
  void WorkFailed(int EventNumber, const std::exception& failure);

  IEventHost& FService;
  TDataExchangerBLI& FExchanger;
};

}  // namespace vx
