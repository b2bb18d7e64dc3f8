#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "zelkit/service/event_loop.h"
#include "zelkit/service/service_timer.h"

// The toolkit's service module (unit srvcZel): the base every service of the toolkit inherits.
namespace zel {

class TDataModuleDB;
class TIniFile;
class TZelConnectionList;
class TZoneClaim;
namespace driver {
class CallWatchdog;
}

// After a stop request, the database calls in progress and every later one end within this grace
// (see driver::CallWatchdog::CancelAll): a server that does not answer cannot hold the stop.
inline constexpr std::chrono::seconds kStopDatabaseGrace{5};

// How often a running multi-tenant service asks whether its claim on the zone still holds.
inline constexpr std::chrono::seconds kZoneClaimCheck{30};

// How long a reconnect wait of `seconds` (a value of the ExceptionSleepTime table) really lasts.
// Production waits the seconds; tests shorten the waits through this seam without changing the
// table.
using TReconnectWaitFunction = std::function<std::chrono::milliseconds(int seconds)>;

// What the host offers a module: a way to end the service (the service thread's Terminate), the
// service manager's status line, and a way to say that the module made progress (the service
// manager's watchdog). Each may be called from any thread; each may be empty.
struct TServiceHostLink {
  std::function<void()> terminate;
  std::function<void(const std::string&)> notifyStatus;
  std::function<void()> progress;
};

// The service module: start (optionally delayed), the service's VXSERVICE row, its ini file, the
// execute loop, the reconnect loop after database failures and the stop sequence.
//
// Threads. The event loop (TEventLoop) owns the module's timers and runs everything that touches
// databases: the delayed start and ZelServiceStart, the work of derived modules (ticks), the
// reconnect loop, PauseProcessing, RestartProcessing and the body of the stop sequence. The
// service thread runs ServiceStart, ServiceExecute and ServiceStop, which hand their database and
// timer work to the loop (Invoke/Post). So a stop waits for a running tick (or start, or reconnect
// attempt) to end before the connection list and the ini file are released, and nothing is
// released under the loop's feet. RequestStop may be called from any thread at once when a stop
// arrives, so that long work on the loop can see it (StopRequested) and end early.
class TZelService {
 public:
  // `loop` owns the module's timers and must outlive the module. `name` is the service name.
  explicit TZelService(TEventLoop& loop, std::string name = "ZelService");
  // Abandons a reconnect wait still armed, on the loop's thread when the loop runs (after the
  // handler in progress). Destroy the module after ServiceStop.
  virtual ~TZelService();
  TZelService(const TZelService&) = delete;
  TZelService& operator=(const TZelService&) = delete;

  // The service name under which the service manager knows the module (the systemd unit is
  // Name() + ".service"), and its display name.
  const std::string& Name() const { return FName; }
  void SetName(const std::string& name) { FName = name; }
  const std::string& DisplayName() const { return FDisplayName; }
  void SetDisplayName(const std::string& name) { FDisplayName = name; }
  // True: the module works over the tenant connection list; false: one database (single tenant).
  bool IsMultiTenant() const { return FIsMultiTenant; }
  void SetIsMultiTenant(bool value) { FIsMultiTenant = value; }
  // The class name written at the head of the module's trace lines.
  virtual std::string ClassName() const { return "TZelService"; }

  // ---- Host wiring (set before ServiceStart) -------------------------------------------------

  void SetHostLink(TServiceHostLink link) { FHost = std::move(link); }
  // Replaces DelayStartSecs (a command-line override); empty restores it.
  void SetDelayStartOverride(std::optional<int> seconds) { FDelayOverride = seconds; }
  // The reconnect waits' seam (null: real seconds).
  void SetReconnectWait(TReconnectWaitFunction wait);

  // ---- Event handlers ------------------------------------------------------------------------

  // Service thread: the version lines, ConfigFilePath (the executable's folder + "/vxsetup.ini"
  // unless --config named the file), then arms the delay timer, or, with a delay of 0, runs
  // ZelServiceStart on the loop and waits for it (its failure is logged as at a delayed start).
  // `Started` is left true.
  void ServiceStart(bool& Started);
  // Service thread: the execute loop. Each pass takes the host's control requests through
  // `waitForControl(ms)` (which waits at most that long and handles what arrived), then, when
  // started, ExecuteStep; until Terminated(). Logs "Service Execution is stopping." at the end.
  void ServiceExecute(const std::function<void(int milliseconds)>& waitForControl);
  // Service thread (any thread but the loop's): marks the stop (RequestStop), waits for the work
  // running on the loop, then runs the stop sequence there. `Stopped` is set true. Runs once; a
  // second call only sets `Stopped`.
  void ServiceStop(bool& Stopped);
  // Loop thread: the delay timer fired: ZelServiceStart, or, once started, the initialisation of
  // the clients whose VXSERVICE row could not be written; then re-arm while the start is not
  // complete or such clients remain.
  void tmrDelayStartTimer();
  // Loop thread: the handler of exceptions that escaped a loop handler: logged, then the
  // reconnect loop.
  void AppException(const std::exception& e);
  // Loop thread: a database error of the module's own connection: logged and the reconnect loop
  // started (unless one runs). `Fail` is cleared.
  void conMainError(const std::exception& error, bool& Fail);
  // Runs ServiceStart with `Started` preset to true (hosting outside the service manager).
  void ExternalEntry();

  // ---- Virtual operations ----------------------------------------------------------------------

  // Loop thread: the start operation. Multi-tenant: builds the tenant connection list, claims the
  // zone in the master (one instance per zone, see ClaimZone) and initialises every client
  // (connection, VXSERVICE row, registration). Single tenant: creates the data module
  // (TDataModuleDB) and connects the practice named in the site configuration; its medical
  // connection becomes localDBConnection, then the VXSERVICE row and the registration. When the
  // configuration file is missing, the zone is held by another instance, or the practice's
  // medical database cannot be connected, the start ends: logged at error level and the service
  // ended (Terminate, a failure exit code).
  virtual void ZelServiceStart();
  // Loop thread: single tenant, disconnects the data module's databases; releases the ini object.
  virtual void ServiceCleanup();
  // Seconds before the delayed start: key "DelayStartSeconds" of section ServiceName(), default
  // 40.
  virtual int DelayStartSecs();
  // Service thread: one pass of the execute loop's own work (nothing here).
  virtual void ExecuteStep() {}
  // The value of service parameter `Name`: multi-tenant, the key of section ServiceName() of the
  // ini file (empty when missing); single tenant, the pair in SERVICE_PARAMS of the service's
  // VXSERVICE row on localDBConnection.
  virtual void GetServiceParam(const std::string& Name, std::string& Value);
  // Loop thread: pauses processing: disconnects localDBConnection (errors ignored).
  virtual void PauseProcessing();
  // Loop thread: logs that processing restarts.
  virtual void RestartProcessing();
  // Marks the module registered for events (the event manager is not involved).
  virtual void RegisterForEvents();
  virtual void UnregisterForEvents();
  // Sets pair `Name` of SERVICE_PARAMS of the service's VXSERVICE row (an empty value removes
  // it) and SERVICE_STATUS "RUNNING". No row: nothing happens. Raises the database's error.
  virtual void SetServiceParam(const std::string& Name, const std::string& Value);
  // Writes the service's VXSERVICE row on localDBConnection (creating it, LAST_EVENT_NUM starting
  // at the highest VXEVENT number): non-empty status, params and IP, non-zero port, and always
  // LAST_UPDATE = server time. Never raises: a failure is logged (two error lines) and the
  // delayed start is armed again; this operation never runs the start itself.
  virtual void SetServiceStatus(const std::string& Status, const std::string& Params,
                                const std::string& IP, int Port);
  // Milliseconds between passes of the execute loop (1000).
  virtual int ExecuteSleepTime() { return 1000; }

  // ---- Other operations ------------------------------------------------------------------------

  // The service's ini file (ConfigFilePath(), normally ServicePath() + "/vxsetup.ini"), created on
  // first use; owned by the module until ServiceCleanup.
  TIniFile& IniFile();
  // Fills the naming fields from the running executable; returns ServicePath().
  std::string SetAppPathName();
  // The executable's name without extension ("VX_Msg_Service").
  std::string ServiceName();
  // The executable's folder, without a trailing "/".
  std::string ServicePath();
  // The executable's name with extension (ExeFileName: "VX_Msg_Service.exe").
  std::string ServiceNameExt();
  // LAST_EVENT_NUM of the VXSERVICE row of ExeFileName() on localDBConnection; -1 when there is
  // no row or the read fails (logged at fatal level). Never raises.
  int getLastEventNum();
  // Appends an AUDIT_ACTION row on localDBConnection (ACTION_TIME = server time). Raises the
  // database's error.
  void CreateAuditRecord(int AddrID, int PatNo, const std::string& ActionType,
                         const std::string& ActionTable, const std::string& ActionValue);
  // Loop thread: starts the reconnect loop (unless one runs): processing is paused and, after
  // growing waits, the databases are tried again (multi-tenant: every client's medical database,
  // until any one connects; single tenant: localDBConnection); ends with RestartProcessing, or
  // with "  Restart Aborted!" when the service stops. Returns at once; the waits run on the loop.
  void ReEstablishConnection();
  // Seconds to wait before reconnect attempt `n` (logged): 10, 60, 300 or 1800.
  int ExceptionSleepTime(int n);

  // ---- State -----------------------------------------------------------------------------------

  // Any thread: a stop has been asked for; work on the loop ends early and re-arms nothing, and
  // the database calls in progress are cut within kStopDatabaseGrace (as is every later one).
  // Idempotent. Returns true for the first call.
  bool RequestStop();
  bool StopRequested() const { return FStopRequested.load(); }
  // The start operation has completed.
  bool ServiceStarted() const { return FServiceStarted.load(); }
  // The host asked the service thread to end (Terminate) or the stop sequence ran.
  bool Terminated() const { return FTerminated.load(); }
  // Asks the service thread to end (the execute loop returns). Any thread.
  void Terminate();
  // Loop thread: whether this instance may go on serving its zone. At most once per
  // kZoneClaimCheck it asks whether the claim's master session still answers; a claim that was
  // lost (a master restart) is taken again. False when another instance holds the zone now:
  // logged at error level and the service ended (Terminate). True when the master cannot be
  // reached to tell (a WARNING; tried again at the next check) and without a claim (single
  // tenant).
  bool KeepZoneClaim();
  // Loop thread: the reconnect loop runs.
  bool ReconnectRunning() const { return FIsProcDBException; }
  // Any thread but the loop's: an operator's pause or continue (the service manager's control
  // requests). The flag is set at once; PauseProcessing or RestartProcessing run on the loop after
  // the work in progress. Ignored after a stop request.
  void Pause();
  void Continue();
  // Paused by the operator (Pause without a later Continue): processing must not be re-armed.
  bool OperatorPaused() const { return FOperatorPaused.load(); }
  // The module ended the service itself (Terminate), not a stop request.
  bool SelfTerminated() const { return FSelfTerminated.load(); }
  // Loop thread: the delay timer is armed.
  bool DelayStartArmed() const { return tmrDelayStart.Enabled(); }
  TEventLoop& Loop() { return FLoop; }

  // The tenant connection list (multi-tenant), owned by the module; loop thread only.
  std::unique_ptr<TZelConnectionList> connectionList;
  // The single-tenant data module, made by the start operation and owned by the module (nullptr
  // before it and in multi-tenant mode); loop thread only.
  TDataModuleDB* DataModule() const { return FDataModule.get(); }
  // The watchdog that bounds every database call of the module's connections (the connection list
  // or the data module): DatabaseCallTimeoutSeconds of the site configuration, read by the start.
  // Made with the module; any thread.
  const std::shared_ptr<driver::CallWatchdog>& CallWatchdog() const { return FCallWatchdog; }

 protected:
  // Loop thread: a client database could not be reached: unless a reconnect loop runs, logs
  // "Database Error Detected: " + message and starts it.
  void DatabaseErrorDetected(const std::string& message);
  // Loop thread: arms the delay timer again (unless stopping or without a delay). Called while the
  // start initialises a client, it also marks that client to be initialised again then; called
  // while the single-tenant start writes the status row, it marks that row to be written again.
  void RearmDelayedStart();
  // The number a new VXSERVICE row starts from: the highest VXEVENT.EVENT_ID, 0 when none.
  virtual int InitialEventNumber();
  // Sends a status line to the service manager (no-op without a host link).
  void NotifyStatus(const std::string& status);
  // Says that the module's work moves on (a practice visited, a tick ended), for the service
  // manager's watchdog (no-op without a host link). Any thread.
  void NotifyProgress();
  // Runs on the loop: the stop sequence proper.
  virtual void StopSequence();
  // The trace-only tags around an operation ("<Name-zel>").
  static void TraceTag(const std::string& tag);

  std::atomic<bool> FServiceStarted{false};
  std::atomic<bool> FWillStop{false};

 private:
  void StartDelayTimerOrRun(int seconds);
  // Multi-tenant start, once the list is read from the master: claims the zone of this executable
  // (TZoneClaim, held until the stop sequence) before any client is touched. False, logged at
  // error level naming the holder, when another instance holds it or the claim cannot be taken.
  bool ClaimZone();
  enum class TZoneClaimResult { kTaken, kHeldElsewhere, kFailed };
  // Takes the claim (FZoneClaim); `why` is what to log: the claim, the holder or the failure.
  TZoneClaimResult TakeZoneClaim(std::string& why);
  // ZelServiceStart's single-tenant branch.
  void StartSingleTenant();
  // Single tenant: the practice's VXSERVICE row marked "RUNNING"; a row that cannot be written is
  // logged and written again by the next delayed start.
  void WriteSingleTenantStatus();
  // The end of a start: "Service started." and FServiceStarted.
  void ServiceStartCompleted();
  // Multi-tenant start of client `i`: connection, VXSERVICE row, registration; failures logged.
  void InitializeClient(int i);
  // The delayed start after the start completed: InitializeClient for each client whose status
  // row could not be written; single tenant: the practice's status row written again when it
  // could not be written.
  void RetryClientInitialization();
  // One reconnect attempt: multi-tenant, whether any client's medical database can be connected
  // (each released again); otherwise whether localDBConnection can be connected.
  bool DatabasesReachable();
  void ScheduleReconnectAttempt();
  void ReconnectWaitEnded();
  void FinishReconnect();
  std::string LocalDBDescription(bool withRole);

  TEventLoop& FLoop;
  const std::shared_ptr<driver::CallWatchdog> FCallWatchdog;
  std::string FName;
  std::string FDisplayName;
  TServiceHostLink FHost;
  std::optional<int> FDelayOverride;
  TReconnectWaitFunction FReconnectWait;

  std::unique_ptr<TIniFile> FIniFile;
  std::unique_ptr<TDataModuleDB> FDataModule;
  // Multi-tenant: the claim on the zone served, and when it was last checked (the zero time
  // while none was ever taken). Loop thread.
  std::unique_ptr<TZoneClaim> FZoneClaim;
  std::chrono::steady_clock::time_point FZoneClaimChecked{};
  bool FIsEventRegistered = false;
  bool FIsProcDBException = false;
  std::string FServiceName;
  std::string FServiceNameExt;
  std::string FServicePath;
  bool FIsMultiTenant = false;
  std::atomic<bool> FStopRequested{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FSelfTerminated{false};
  std::atomic<bool> FOperatorPaused{false};
  std::atomic<bool> FStopSequenceRan{false};

  // Multi-tenant: the client being initialised by the start (-1 outside it), and the clients
  // whose VXSERVICE row could not be written, tried again by the delayed start. Loop thread.
  int FClientInStart = -1;
  std::set<int> FClientsAwaitingStart;
  // Single tenant: the start is writing the practice's status row, and that row could not be
  // written (tried again by the delayed start). Loop thread.
  bool FSingleTenantInStart = false;
  bool FSingleTenantAwaitingStart = false;

  TServiceTimer tmrDelayStart;
  boost::asio::steady_timer FReconnectTimer;
  int FReconnectAttempt = 0;
  // Bumped when a reconnect wait is armed or abandoned (see TServiceTimer).
  std::shared_ptr<uint64_t> FReconnectGeneration = std::make_shared<uint64_t>(0);
};

}  // namespace zel
