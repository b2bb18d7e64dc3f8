#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "msgservice/common/messaging_metrics.h"
#include "msgservice/common/tick_tally.h"
#include "msgservice/cycle/messaging_engine.h"
#include "msgservice/cycle/server_watch.h"
#include "msgservice/cycle/service_state.h"
#include "zelkit/core/config_path.h"
#include "zelkit/data/zel_connections.h"
#include "zelkit/service/zel_service.h"

namespace zel {
class TIniFile;
class TServiceTimer;
}  // namespace zel

// The message service (unit MsgServiceFrm): the service module the service manager runs, and its
// timer cycle over the clients.
namespace vx {

// The key of the service's section (zel::kOwnKeysSection) from which the tick counter is taken
// over.
inline constexpr const char* kTimerIterationKey = "TIMER_ITERATION";
// The key of the service's section that bounds the practices served at a time, and its default.
inline constexpr const char* kWorkersKey = "Workers";
inline constexpr int kDefaultWorkers = 16;

// The Workers of `ini`'s service section; a value below 1 (which the configuration check refuses
// before any start) gives the default.
int ConfiguredWorkers(const zel::TIniFile& ini);

// The service name: "VXMsgService", or "VXMessageService_" + `instanceID` when that is not empty.
std::string MsgServiceName(const std::string& instanceID);

// The message service: always multi-tenant; after the delayed start (60 s) the core timer fires
// every 10 s and each firing (a tick) walks the clients of the connection list and runs, for each,
// pending events, delivery-status reports, unsent messages, message credits and standing orders,
// each at its own cadence (CadenceForClients). The tick counter is stored in the state folder
// (TServiceState) at every tick, so the cadences carry on across restarts; the configuration file
// is never written: its TIMER_ITERATION is taken over at a start when the operator changed it.
//
// A database server that does not answer in time (a call or a connect on it cut by the call
// watchdog, see TZelService::CallWatchdog) is marked down in the cycle's server watch with one
// WARNING: the rest of the work of the client that met it is dropped for the tick, and the clients
// whose databases it serves are skipped until a probe finds it answering again (at most one probe
// per ServerRetrySeconds); the other clients are served as usual in the same tick.
//
// Workers: a tick hands its clients, in list order, to at most Workers threads (the key of the
// service section, read at the start; kDefaultWorkers): each worker takes the next client not yet
// taken, visits it (its steps in their order, as with one worker) and takes the next, so a client
// is visited by one worker and once in a tick. The tick ends when the last visit has ended. With
// Workers=1, or a single client, the clients are visited one after the other in list order on the
// thread that runs the tick. Each worker has its own localDBConnection, CurrentUserID, document
// repository connection and log client (its lines carry its thread id, see zel::TThreadLogClient);
// what the workers share (the tick's counters below, the server watch, the metrics, the engine)
// is safe for concurrent use.
//
// Threads: as TZelService. Ticks, the start, pause and restart run on the event loop; a tick never
// overlaps another (the core timer is off while one runs, and the tick waits for its workers), and
// after a stop request no worker starts a new client or step and the tick does not re-arm the
// timer. A pause or restart reaches the exchanger of every client being visited.
class TVXMsgService : public zel::TZelService, public IEventHost {
 public:
  // Names the module (ServiceCreate). `engine` does the messaging work of each client.
  TVXMsgService(zel::TEventLoop& loop, std::shared_ptr<IMessagingEngine> engine);
  ~TVXMsgService() override;

  std::string ClassName() const override { return "TVXMsgService"; }

  // The pending events' host (IEventHost): the service's own stop request and audit records.
  bool StopRequested() const override { return zel::TZelService::StopRequested(); }
  void CreateAuditRecord(int AddrID, int PatNo, const std::string& ActionType,
                         const std::string& ActionTable, const std::string& ActionValue) override {
    zel::TZelService::CreateAuditRecord(AddrID, PatNo, ActionType, ActionTable, ActionValue);
  }

  // The create event: the service name "VXMsgService", or "VXMessageService_" + the command-line
  // value INSTANCE_ID; multi-tenant mode; one info line.
  void ServiceCreate();

  // Loop thread: the state folder made ready (a failure is logged and ends the service), the
  // inherited start, then the tick counter (TakeOverTickCounter; the state written with this
  // process and host) and the core timer (unless the start did not complete).
  void ZelServiceStart() override;
  // Always 60.
  int DelayStartSecs() override { return 60; }
  void PauseProcessing() override;
  void RestartProcessing() override;
  // Records the stop in the state, then the inherited cleanup.
  void ServiceCleanup() override;

  // Loop thread: one tick over every client. It first keeps the claim on the zone
  // (KeepZoneClaim): when another instance has taken the zone, the tick does nothing and the
  // service ends. Exceptions of a step are logged and the tick goes on; the tick ends by re-arming
  // the core timer (unless stopping or paused). A tick in which no client's database could be
  // reached reports a database error (the reconnect loop).
  void ProcessForClients();
  // Writes the service state with the tick counter to the state folder (logged on failure, never
  // raises).
  void SaveIniParameters();
  // The current client's pending database events, through the engine. Raises what it raises.
  bool ProcessPendingEvents();
  // Public entry points of hosts outside the service manager: the start operation and a pause.
  void ExternalStart();
  void ExternalStop();
  // Writes "RLVVersion: a.b.c.d".
  void LogApplicationVersion();

  // The last tick's number. Any thread.
  int TimerIteration() const { return timerIteration; }
  // The bound of clients visited at a time, read at the start.
  int Workers() const { return FWorkers; }
  // Milliseconds between ticks (10000); set before the start.
  void SetTickInterval(int milliseconds) { FTickInterval = milliseconds; }
  // Ticks are run by the host (ProcessForClients), never by the core timer.
  void SetTicksDrivenExternally(bool value) { FExternalTicks = value; }
  // Where the ticks report their figures: each tick's time, each step's time and failure, whether
  // each visited practice's database answered, and the pool's sessions at the end of the tick.
  // Null: NullMessagingMetrics(), the default. Set before the start. Each tick ends with an INFO
  // line of its figures ("Tick N ended after S s: P practices served, O orders posted, R refused,
  // W reports written, F failures"), counted by a TTickTally around `metrics`; when `metrics` is
  // itself a TTickTally that the engine reports to as well, the orders and reports are counted.
  void SetMetrics(std::shared_ptr<IMessagingMetrics> metrics);
  // The state folder, made ready by the caller (zel::PreparePrivateFolder); set before the start.
  // When it is not set, the start finds it (ConfiguredStateFolder) and makes it ready.
  void SetStateFolder(std::string folder) { FStateFolder = std::move(folder); }
  const std::string& StateFolder() const { return FStateFolder; }
  // Loop thread: the core timer is armed.
  bool CoreTimerEnabled() const;
  // The database servers the cycle holds back (see above). Thread-safe.
  TServerWatch& ServerWatch() { return FServerWatch; }
  IMessagingEngine& Engine() { return *FEngine; }

 private:
  struct TTick;
  struct TVisitStep;
  // The visits of the tick's `clients` by the workers (see above); returns when all have ended.
  // Rethrows, on the calling thread, the first exception that escaped a visit (no client starts
  // after it).
  void ServeClients(int clients, TTick& tick);
  // One client's visit within `tick`: its steps at their cadences, then whether its database
  // was reached. Runs on a worker.
  void VisitClient(int i, TTick& tick);
  // The exchangers a pause or restart reaches: those of the visits in progress.
  void KeepExchanger(IClientExchanger* exchanger);
  void ForgetExchanger(IClientExchanger* exchanger);
  void EnableCoreTimer();
  void WritePerformanceLines();
  // The INFO line of the tick that ends after `seconds` (the tally's figures, taken).
  void WriteTickLine(double seconds);
  // Marks down the servers the call watchdog found not answering since `mark` (one WARNING each
  // as it goes down) and moves `mark` on.
  void NoteServersTimedOut(uint64_t& mark);
  // Whether every server of `servers` may be used now (TServerWatch::Admit, probing those due);
  // the first that may not is named in `held`.
  bool ServersAdmitted(const std::vector<zel::TZelConnectionList::TClientServer>& servers,
                       std::string& held);
  // Makes the state folder ready when it is not set; false (logged) when it cannot be.
  bool StateFolderReady();
  // The counter the start carries on from, with the state rewritten for this process.
  int TakeOverCounter();
  // Records the end of a tick that began at `began` in the state.
  void RecordTickEnd(zel::TDateTime began);

  std::shared_ptr<IMessagingEngine> FEngine;
  TServerWatch FServerWatch;
  std::shared_ptr<IMessagingMetrics> FMetrics;  // FTally
  std::shared_ptr<TTickTally> FTally;
  std::unique_ptr<zel::TServiceTimer> coreTimer;
  std::atomic<int> timerIteration{-1};  // written on the loop, and by a visit that restarts it
  std::string FStateFolder;
  TServiceState FState;  // as last written (loop thread)
  std::mutex FExchangersMutex;
  std::vector<IClientExchanger*> FCurrentExchangers;  // GUARDED_BY(FExchangersMutex) being visited
  int FWorkers = kDefaultWorkers;
  int FTickInterval = 10000;
  bool FExternalTicks = false;
};

}  // namespace vx
