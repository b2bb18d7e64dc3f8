#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "msgservice/common/wait_totals.h"

// What the message-service cycle asks of the messaging engine. The cycle calls only these
// interfaces; the engine (TDataExchangerBLI and the pending-event handling) implements them, and a
// test implements them with a double. Wiring the real engine in changes no cycle code: only the
// object handed to TVXMsgService.
namespace vx {

// True once the service has been asked to stop. Thread-safe; cheap to call. An engine operation
// that works through a list of records checks it before each new record: after a stop request it
// finishes the record in hand and returns.
using TStopRequested = std::function<bool()>;

// One client's exchanger: created fresh for each client of a tick, after the client's medical
// connection has become localDBConnection, and disposed of when the client's work ends. Every
// operation works on localDBConnection, raises on failure (the cycle logs and goes on) and runs
// on the worker thread that visits the client (see TVXMsgService): the exchangers of different
// clients are used at the same time on different workers, one exchanger by one worker only. Its
// PauseService and RestartService may be called from the event-loop thread meanwhile.
class IClientExchanger {
 public:
  virtual ~IClientExchanger() = default;
  // Delivery-status reports of accepted messages.
  virtual void FetchStatusReports() = 0;
  // Unsent messages and broadcasts (`Purpose` empty: all of them).
  virtual void DispatchUnsentMessages(const std::string& Purpose) = 0;
  // Message credits bought on the portal.
  virtual void CheckForNewMessageCredits() = 0;
  // Checklist tasks (patient standing orders) for upcoming appointments.
  virtual void AttachPatientStandingOrders() = 0;
  // The exchanger's own driver: pause and continue (its paused flag).
  virtual void PauseService() = 0;
  virtual void RestartService() = 0;
};

// What the handling of a client's pending database events asks of the service that runs it: its
// stop request and its audit records. TVXMsgService implements it; a test may implement it over
// any service.
class IEventHost {
 public:
  virtual ~IEventHost() = default;
  // True once the service has been asked to stop. Thread-safe; cheap to call.
  virtual bool StopRequested() const = 0;
  // Appends an AUDIT_ACTION row on localDBConnection (ACTION_TIME = server time). Raises the
  // database's error.
  virtual void CreateAuditRecord(int AddrID, int PatNo, const std::string& ActionType,
                                 const std::string& ActionTable,
                                 const std::string& ActionValue) = 0;
};

// The messaging engine as a whole.
class IMessagingEngine {
 public:
  virtual ~IMessagingEngine() = default;
  // Loop thread, once per start, when the start operation has completed (the site configuration
  // file is known) and before the first tick: the engine reads the settings it keeps for its life
  // and logs what an operator must know of them at start (a WARNING when
  // certificate checks are relaxed, plain http is allowed or personal data is logged whole).
  // `stateFolder` is the service's state folder, ready for private files (the journal of
  // acceptances lives there). Raises nothing.
  virtual void ServiceStarting(const std::string& stateFolder) = 0;
  // Loop thread, at the start of every tick, before its first client: what the engine holds back
  // for the rest of a tick (a vendor host that stopped answering) ends with the tick before.
  // Raises nothing.
  virtual void TickStarting() = 0;
  // A new exchanger for the client whose medical connection is localDBConnection: the cycle calls
  // it after switching localDBConnection to the client, inside the client's guard. `stop` tells
  // its operations that the service is stopping; `vxId` is the client's VX_ID in the master, under
  // which its work is counted in the metrics. Raises when it cannot be made; the cycle logs that
  // as the client's failure and goes on with the next client. Called on the visiting worker,
  // concurrently for different clients.
  virtual std::unique_ptr<IClientExchanger> CreateExchanger(TStopRequested stop, int32_t vxId) = 0;
  // The pending database events of the current client (VXEVENT rows), handled for `service`
  // (whose stop request ends the pass and whose audit records the handlers write). Returns true
  // when the event query could be run for this client. Raises on failure. Called on the visiting
  // worker, concurrently for different clients.
  virtual bool ProcessPendingEvents(IEventHost& service) = 0;
  // The engine's totals of completed order posts and report requests, over all its exchangers:
  // zero when the engine is made, never reset. Thread-safe.
  virtual TWaitTotals PostWaitStatistics() = 0;
  virtual TWaitTotals ReportWaitStatistics() = 0;
};

}  // namespace vx
