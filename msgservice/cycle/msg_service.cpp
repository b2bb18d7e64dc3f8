#include "msgservice/cycle/msg_service.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "msgservice/common/current_user.h"
#include "msgservice/cycle/cycle_cadence.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/state_folder.h"
#include "zelkit/core/text.h"
#include "zelkit/core/version.h"
#include "zelkit/data/connection_pool.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/database_bounds.h"
#include "zelkit/data/driver/call_watchdog.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/repository_connection.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_connections.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/logging/log_client.h"
#include "zelkit/logging/zel_log_file.h"
#include "zelkit/service/service_timer.h"

namespace vx {
namespace {

zel::IZelLogFile& Log() { return zel::ZelLogFile(); }

// The ERROR line of a step of a client's visit that raised `why`.
void WriteStepFailure(TCycleStep step, const std::string& why) {
  switch (step) {
    case TCycleStep::kPendingEvents:
      Log().WriteError("Failed to process pending events: " + why);
      return;
    case TCycleStep::kStatusReports:
      Log().WriteError("Failed while fetching status reports: " + why);
      return;
    case TCycleStep::kDispatch:
      Log().WriteError("Failed to process Unsent Messages: " + why);
      return;
    case TCycleStep::kMessageCredits:
      Log().WriteError("Failed while checking for new message credits: " + why);
      return;
    case TCycleStep::kStandingOrders:
      Log().WriteError("Failed while creating tasks for future appointments: " + why);
      return;
  }
}

// Runs `fn` when the scope ends, also when it ends by an exception.
template <typename Fn>
class TFinally {
 public:
  explicit TFinally(Fn fn) : fn_(std::move(fn)) {}
  ~TFinally() { fn_(); }
  TFinally(const TFinally&) = delete;
  TFinally& operator=(const TFinally&) = delete;

 private:
  Fn fn_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reports one step of a client's visit to the metrics when the scope ends: its time, and whether
// it failed (Failed).
class TStepMeter {
 public:
  TStepMeter(IMessagingMetrics& metrics, TCycleStep step)
      : FMetrics(metrics), FStep(step), FStart(std::chrono::steady_clock::now()) {}
  ~TStepMeter() { FMetrics.StepEnded(FStep, SecondsSince(FStart), FFailed); }
  TStepMeter(const TStepMeter&) = delete;
  TStepMeter& operator=(const TStepMeter&) = delete;

  void Failed() { FFailed = true; }

 private:
  IMessagingMetrics& FMetrics;
  TCycleStep FStep;
  std::chrono::steady_clock::time_point FStart;
  bool FFailed = false;
};

// Whether a client's visit reached its medical database (localDBConnection): not when a step's
// failure said that its session was lost (`lost`, the engine's message), nor when the visit had no
// session and none can be opened. A step that failed on a live session reached it. `error`
// receives the reason when it was not reached.
bool MedicalDatabaseReached(zel::TZel_Connection& medical, const std::optional<std::string>& lost,
                            std::string& error) {
  if (lost) {
    error = *lost;
    return false;
  }
  if (medical.Connected()) return true;
  try {
    medical.Connect();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace

std::string MsgServiceName(const std::string& instanceID) {
  return instanceID.empty() ? "VXMsgService" : "VXMessageService_" + instanceID;
}

TVXMsgService::TVXMsgService(zel::TEventLoop& loop, std::shared_ptr<IMessagingEngine> engine)
    : zel::TZelService(loop, "VXMsgService"),
      FEngine(std::move(engine)),
      FMetrics(NullMessagingMetrics()) {
  SetMetrics(nullptr);
  ServiceCreate();
}

void TVXMsgService::SetMetrics(std::shared_ptr<IMessagingMetrics> metrics) {
  FTally = std::dynamic_pointer_cast<TTickTally>(metrics);
  if (!FTally) FTally = std::make_shared<TTickTally>(std::move(metrics));
  FTally->SetProgress([this] { NotifyProgress(); });
  FMetrics = FTally;
}

TVXMsgService::~TVXMsgService() = default;

void TVXMsgService::ServiceCreate() {
  const std::string instance = zel::CommandLineValue("INSTANCE_ID");
  SetName(MsgServiceName(instance));
  SetIsMultiTenant(true);
  Log().WriteInfo(ClassName() + ".ServiceCreate: INSTANCE_ID is " + instance);
}

void TVXMsgService::ZelServiceStart() {
  SetIsMultiTenant(true);
  // Without its state the service could keep neither its counter nor anything else it must
  // remember: it does not start.
  if (!ServiceStarted() && !StateFolderReady()) {
    Terminate();
    return;
  }
  zel::TZelService::ZelServiceStart();
  // Without a connection list there is nothing to tick over; the host is ending the service.
  if (!ServiceStarted()) return;
  Log().WriteInfo("Service Starting...");
  if (connectionList && connectionList->dbConnections.empty()) {
    // A zone number or a registration gone wrong: the service would tick over nothing in silence.
    Log().WriteWarning("The master lists no practice of zone " +
                       std::to_string(connectionList->ZoneID()) + " for " + zel::ExeFileName() +
                       ": the service has nothing to serve");
  }
  if (!coreTimer) coreTimer = std::make_unique<zel::TServiceTimer>(Loop());
  timerIteration = TakeOverCounter();
  coreTimer->OnTimer = [this] { ProcessForClients(); };
  coreTimer->SetInterval(FTickInterval);
  const zel::TDatabaseBounds bounds = zel::ReadDatabaseBounds(zel::ConfigFilePath());
  FServerWatch.SetRetry(bounds.serverRetry);
  FWorkers = ConfiguredWorkers(IniFile());
  Log().WriteInfo("Practices are served by up to " + std::to_string(FWorkers) +
                  " workers at a time (Workers)");
  Log().WriteInfo("Database calls are bounded by " + std::to_string(bounds.callTimeout.count()) +
                  " s (DatabaseCallTimeoutSeconds); a database server that does not answer is "
                  "tried again every " +
                  std::to_string(bounds.serverRetry.count()) + " s (ServerRetrySeconds)");
  FEngine->ServiceStarting(FStateFolder);
  EnableCoreTimer();
  Log().WriteInfo("VX Message Service Successfully Started!");
}

bool TVXMsgService::StateFolderReady() {
  std::string folder = FStateFolder;
  try {
    if (folder.empty()) folder = ConfiguredStateFolder(zel::ConfigFilePath());
    FStateFolder = zel::PreparePrivateFolder(folder);
    return true;
  } catch (const std::exception& e) {
    Log().WriteError(std::string("The service state cannot be kept: ") + e.what());
    return false;
  }
}

int TVXMsgService::TakeOverCounter() {
  std::optional<TServiceState> found;
  try {
    found = ReadServiceState(FStateFolder);
  } catch (const std::exception& e) {
    Log().WriteWarning(std::string("The service state is started afresh: ") + e.what());
  }
  FState = found.value_or(TServiceState{});
  const zel::TIniFile& ini = IniFile();
  std::optional<std::string> configured;
  if (ini.ValueExists(zel::kOwnKeysSection, kTimerIterationKey)) {
    configured = zel::Trim(ini.ReadString(zel::kOwnKeysSection, kTimerIterationKey, ""));
  }
  if (TakeOverTickCounter(FState, found.has_value(), configured)) {
    Log().WriteInfo("The tick counter " + *configured + " is taken over from " + ini.FileName());
  }
  FState.processId = ::getpid();
  FState.host = zel::ComputerName();
  FState.started = zel::TDateTime::Now();
  FState.lastTickEnded.reset();
  FState.lastTickMilliseconds = 0;
  FState.stopped.reset();
  const int64_t counter = FState.tickCounter.value_or(-1);
  timerIteration = static_cast<int>(std::clamp<int64_t>(counter, -1, INT32_MAX));
  SaveIniParameters();
  return timerIteration;
}

void TVXMsgService::RecordTickEnd(zel::TDateTime began) {
  if (FStateFolder.empty()) return;
  const zel::TDateTime now = zel::TDateTime::Now();
  FState.lastTickEnded = now;
  FState.lastTickMilliseconds = std::max<int64_t>(0, (now - began).TotalMilliseconds());
  SaveIniParameters();
}

bool TVXMsgService::CoreTimerEnabled() const { return coreTimer && coreTimer->Enabled(); }

void TVXMsgService::EnableCoreTimer() {
  if (!coreTimer) return;
  // A tick that ends after a stop request never re-arms the timer.
  coreTimer->SetEnabled(!FExternalTicks && !StopRequested() && !FWillStop && !OperatorPaused());
}

// What a tick carries from one client's visit to the next. The workers of a tick visit clients
// at the same time: everything a visit changes here is guarded by `mutex`.
struct TVXMsgService::TTick {
  TCycleCadence cadence;  // set before the first visit, then only read

  // The number the visit's steps go by: the counter's value for this tick, set back to 1 (with
  // the service's counter) by the first visit that finds kTickCounterRestart.
  int VisitNumber(std::atomic<int>& counter) {
    std::lock_guard lock(mutex);
    if (number == kTickCounterRestart) {
      number = 1;
      counter = 1;
    }
    return number;
  }
  // Pending events run on ticks that are multiples of PendingPoll(). Each tick starts polling on
  // every tick, with one pass counted; a poll decision (TCycleCadence::PollDecision) slows the
  // poll for the visits after it when no pass came back true since the last decision, and starts
  // the count again. With one worker "after" is the next clients in the list; with several, the
  // visits that reach their pending events after the decision.
  int PendingPoll() {
    std::lock_guard lock(mutex);
    return pendingPoll;
  }
  void PendingPassed() {
    std::lock_guard lock(mutex);
    ++pendingPasses;
  }
  void DecidePendingPoll() {
    std::lock_guard lock(mutex);
    if (pendingPasses <= 0) {
      pendingPoll = kPendingPollSlowed;
      Log().WriteDebug("Setting Pending Event Poll to 3 iterations.");
    } else {
      pendingPoll = kPendingPollEveryTick;
      Log().WriteDebug("Setting Pending Event Poll to 1 iteration.");
    }
    pendingPasses = 0;
  }
  // A visit that did not reach its client's database, and why.
  void Unreachable(const std::string& why) {
    std::lock_guard lock(mutex);
    ++unreachable;
    databaseError = why;
  }

  std::mutex mutex;
  int number = 0;                           // GUARDED_BY(mutex)
  int pendingPoll = kPendingPollEveryTick;  // GUARDED_BY(mutex)
  int pendingPasses = 1;                    // GUARDED_BY(mutex)
  int unreachable = 0;        // GUARDED_BY(mutex) visits that did not reach their database
  std::string databaseError;  // GUARDED_BY(mutex) why the last of them did not
  uint64_t timeOutMark = 0;   // GUARDED_BY(mutex) the call watchdog's time-outs noted so far
};

// One step of a client's visit: on the ticks that are multiples of `divisor` it is announced,
// runs `work` and, when that raises, writes the step's failure line (WriteStepFailure).
struct TVXMsgService::TVisitStep {
  TCycleStep step;  // as the metrics and the failure lines name it
  int divisor;
  bool announcedAtInfo;  // else at debug level
  const char* announcement;
  std::function<void()> work;
};

int ConfiguredWorkers(const zel::TIniFile& ini) {
  const int32_t workers = ini.ReadInteger(zel::kOwnKeysSection, kWorkersKey, kDefaultWorkers);
  return workers >= 1 ? workers : kDefaultWorkers;
}

void TVXMsgService::ProcessForClients() {
  Log().WriteTrace("Enter: ProcessForClients");
  if (coreTimer) coreTimer->SetEnabled(false);
  // Serving a zone that another instance has taken meanwhile would post its practices' messages
  // twice: the service ends instead.
  if (!KeepZoneClaim()) return;
  const auto tickStart = std::chrono::steady_clock::now();

  int clients = 0;
  TTick tick;
  {
    // The tick is a round of the connection pool: however long it takes, it does not close the
    // sessions of the practices it visited first before their next turn.
    const std::shared_ptr<zel::TConnectionPool> pool =
        connectionList ? connectionList->ConnectionPool() : nullptr;
    if (pool) pool->BeginRound();
    const zel::TDateTime began = zel::TDateTime::Now();
    TFinally exitTick([this, &pool, tickStart, began] {
      if (pool) {
        pool->EndRound();
        const size_t idle = pool->IdleCount();
        FMetrics->PoolSessions(static_cast<int64_t>(idle + pool->LentCount()),
                               static_cast<int64_t>(idle));
      }
      const double seconds = SecondsSince(tickStart);
      FMetrics->TickEnded(seconds);
      WriteTickLine(seconds);
      RecordTickEnd(began);
      NotifyProgress();
      Log().WriteTrace("Exit: ProcessForClients");
      EnableCoreTimer();
    });

    FTally->Take();  // what happened between ticks is not this tick's
    tick.number = timerIteration + 1;
    timerIteration = tick.number;
    SaveIniParameters();
    FEngine->TickStarting();

    clients = connectionList ? static_cast<int>(connectionList->dbConnections.size()) : 0;
    tick.cadence = CadenceForClients(clients);
    tick.timeOutMark = CallWatchdog()->TimeOutMark();
    ServeClients(clients, tick);

    if (tick.number % tick.cadence.Report == 0) WritePerformanceLines();
  }

  // Every client's database was out of reach: the database side is down, not one practice.
  // Pause and wait for it with growing waits instead of failing every client every tick.
  if (clients > 0 && tick.unreachable == clients && !StopRequested()) {
    DatabaseErrorDetected(tick.databaseError);
  }
}

void TVXMsgService::ServeClients(int clients, TTick& tick) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // the first visit that raised (written once, under `failed`)
  // One worker: the clients still to visit, in list order, each on the thread that runs this.
  const auto serve = [&](bool withThreadId) {
    // What the code below a visit takes for "current" is this worker's own, so that two
    // practices served at the same time never see each other's connection, user or log client.
    zel::TOwnLocalDBConnection localDB;
    zel::TOwnRepositoryConnection repository;
    TOwnCurrentUser user;
    zel::TThreadLogClient logClient(withThreadId);
    for (int i = next++; i < clients; i = next++) {
      if (StopRequested() || failed) break;  // no new client after a stop request
      try {
        VisitClient(i, tick);
      } catch (...) {
        if (!failed.exchange(true)) failure = std::current_exception();
      }
    }
  };
  const int workers = std::min(FWorkers, clients);
  if (workers <= 1) {
    serve(false);
  } else {
    // Threads made for the tick and joined at its end: a worker never outlives the tick, so
    // nothing the tick lends it (the connection list, its bundles, the exchangers) is touched
    // after the tick, a pause or a stop; making a few threads every ten seconds costs nothing
    // next to one practice's visit.
    std::vector<std::jthread> pool;
    pool.reserve(static_cast<size_t>(workers));
    for (int w = 0; w < workers; ++w) pool.emplace_back([&serve] { serve(true); });
  }
  // What escaped a visit ends the tick as it would with one worker: on the loop's thread.
  if (failure) std::rethrow_exception(failure);
}

void TVXMsgService::VisitClient(int i, TTick& tick) {
  Log().SetCorvaneID(connectionList->GetDatabaseInfoForIndex(i)->VX_ID());
  // A client whose database server does not answer waits; the others go on.
  const auto servers = connectionList->ServersForIndex(i);
  std::string held;
  if (!ServersAdmitted(servers, held)) {
    Log().WriteDebug("Skipping " + connectionList->GetDatabaseInfoForIndex(i)->PracticeName() +
                     ": " + held + " does not answer");
    tick.Unreachable(held + " does not answer");
    return;
  }
  // Whether the client's work must stop: its server was found not answering meanwhile.
  const auto heldBack = [&] {
    {
      std::lock_guard lock(tick.mutex);
      NoteServersTimedOut(tick.timeOutMark);
    }
    for (const auto& s : servers) {
      if (FServerWatch.IsDown(s.server)) {
        held = s.server.ToString();
        return true;
      }
    }
    return false;
  };
  zel::TZelConnection* bundle = connectionList->GetConnectionsForIndex(i);
  SetCurrentUserID(0);  // a user of the previous practice never acts in this one
  std::unique_ptr<IClientExchanger> exchanger;
  TFinally endClient([&] {
    connectionList->DisconnectConnectionsToPool(i);
    ForgetExchanger(exchanger.get());
    exchanger.reset();
  });

  // The first failure of a step that says the client's session was lost (the engine's message):
  // the visit did not reach the client's database.
  std::optional<std::string> lostSession;
  int number = 0;  // the tick's number as this visit's steps see it
  // Each step starts only while the service goes on and the client's servers answer.
  const auto mayGoOn = [&] { return !StopRequested() && !heldBack(); };
  const auto run = [&](const TVisitStep& step) {
    if (number % step.divisor != 0 || !mayGoOn()) return;
    if (step.announcedAtInfo) {
      Log().WriteInfo(step.announcement);
    } else {
      Log().WriteDebug(step.announcement);
    }
    TStepMeter meter(*FMetrics, step.step);
    try {
      step.work();
    } catch (const std::exception& e) {
      meter.Failed();
      WriteStepFailure(step.step, e.what());
      const auto error = zel::driver::DriverErrorOf(e);
      if (!lostSession && error && error->IsConnectionLost()) lostSession = error->what();
    }
  };

  try {
    zel::TZel_Connection& medical = bundle->MedicalConnection();
    zel::SetLocalDBConnection(&medical);
    Log().WriteDebug("Connected To: " + medical.Database());
    // Made only now, so that it sees this client's database; a failure to make it ends this
    // client's work only.
    exchanger = FEngine->CreateExchanger([this] { return StopRequested(); }, bundle->VX_ID());
    KeepExchanger(exchanger.get());
    number = tick.VisitNumber(timerIteration);

    // Pending events first: their passes decide how often the clients after them poll.
    run({TCycleStep::kPendingEvents, tick.PendingPoll(), false, "Processing Pending Events", [&] {
           if (ProcessPendingEvents()) tick.PendingPassed();
         }});
    if (number % tick.cadence.PollDecision() == 0) tick.DecidePendingPoll();
    const TVisitStep laterSteps[] = {
        {TCycleStep::kStatusReports, tick.cadence.Report, true, "Fetching Status Reports",
         [&] { exchanger->FetchStatusReports(); }},
        {TCycleStep::kDispatch, tick.cadence.Dispatch, false, "Dispatching Unsent Messages",
         [&] { exchanger->DispatchUnsentMessages(""); }},
        {TCycleStep::kMessageCredits, tick.cadence.Credits(), true, "Checking for Message Credits",
         [&] { exchanger->CheckForNewMessageCredits(); }},
        {TCycleStep::kStandingOrders, tick.cadence.Credits(), true,
         "Creating tasks for future appointments",
         [&] { exchanger->AttachPatientStandingOrders(); }},
    };
    for (const TVisitStep& step : laterSteps) run(step);

    if (!StopRequested() && heldBack()) {
      tick.Unreachable(held + " does not answer");
      FMetrics->PracticeVisited(bundle->VX_ID(), false);
    } else if (!StopRequested()) {
      std::string error;
      const bool reached = MedicalDatabaseReached(medical, lostSession, error);
      if (!reached) tick.Unreachable(error);
      FMetrics->PracticeVisited(bundle->VX_ID(), reached);
    }
  } catch (const std::exception& e) {
    Log().WriteFatal(std::string("Failed To Process Messages For:") + e.what());
  }
  NotifyProgress();  // a long tick that visits practice after practice is alive
}

void TVXMsgService::KeepExchanger(IClientExchanger* exchanger) {
  std::lock_guard lock(FExchangersMutex);
  FCurrentExchangers.push_back(exchanger);
}

void TVXMsgService::ForgetExchanger(IClientExchanger* exchanger) {
  if (exchanger == nullptr) return;
  std::lock_guard lock(FExchangersMutex);
  std::erase(FCurrentExchangers, exchanger);
}

void TVXMsgService::WriteTickLine(double seconds) {
  const TTickFigures figures = FTally->Take();
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f", seconds);
  Log().WriteInfo("Tick " + std::to_string(timerIteration) + " ended after " + duration +
                  " s: " + std::to_string(figures.practicesServed) + " practices served, " +
                  std::to_string(figures.ordersPosted) + " orders posted, " +
                  std::to_string(figures.ordersRefused) + " refused, " +
                  std::to_string(figures.reportsWritten) + " reports written, " +
                  std::to_string(figures.failures) + " failures");
}

void TVXMsgService::NoteServersTimedOut(uint64_t& mark) {
  const std::shared_ptr<zel::driver::CallWatchdog>& watchdog = CallWatchdog();
  const uint64_t now = watchdog->TimeOutMark();
  if (now == mark) return;
  for (const zel::driver::ServerAddress& server : watchdog->ServersTimedOutSince(mark)) {
    if (!FServerWatch.MarkDown(server)) continue;
    Log().WriteWarning(
        "Database " + server.ToString() + " did not answer within " +
        std::to_string(std::chrono::ceil<std::chrono::seconds>(watchdog->CallBound()).count()) +
        " s: the practices on it are skipped until it answers again (tried every " +
        std::to_string(std::chrono::ceil<std::chrono::seconds>(FServerWatch.Retry()).count()) +
        " s)");
  }
  mark = now;
}

bool TVXMsgService::ServersAdmitted(
    const std::vector<zel::TZelConnectionList::TClientServer>& servers, std::string& held) {
  for (const auto& s : servers) {
    const TServerAdmission admission =
        FServerWatch.Admit(s.server, [&s] { return ServerAnswers(s.settings); });
    if (admission == TServerAdmission::Recovered) {
      Log().WriteInfo("Database " + s.server.ToString() +
                      " answers again: the practices on it are served again");
    } else if (admission == TServerAdmission::Down) {
      held = s.server.ToString();
      return false;
    }
  }
  return true;
}

void TVXMsgService::WritePerformanceLines() {
  const auto line = [](const std::string& head, const TWaitTotals& totals) {
    if (totals.Count <= 0) return;
    double whole = 0;
    const double fraction = std::modf(totals.TotalWait.Value(), &whole);
    const double average = fraction * 86400.0 / static_cast<double>(totals.Count);
    Log().WriteInfo(head + FormatThousands4(average) + " over " + std::to_string(totals.Count) +
                    " events");
  };
  line("Post Performance: avg wait ", FEngine->PostWaitStatistics());
  line("Report Performance: avg wait ", FEngine->ReportWaitStatistics());
}

void TVXMsgService::SaveIniParameters() {
  if (FStateFolder.empty()) {
    Log().WriteError("Cannot save the service state, the state folder is not known.");
    return;
  }
  FState.tickCounter = timerIteration;
  try {
    WriteServiceState(FStateFolder, FState);
  } catch (const std::exception& e) {
    Log().WriteError(std::string("Failed to save the service state, reason: ") + e.what());
  }
}

bool TVXMsgService::ProcessPendingEvents() { return FEngine->ProcessPendingEvents(*this); }

void TVXMsgService::PauseProcessing() {
  zel::TZelService::PauseProcessing();
  Log().WriteTrace("Enter: PauseProcessing");
  {
    std::lock_guard lock(FExchangersMutex);
    for (IClientExchanger* exchanger : FCurrentExchangers) exchanger->PauseService();
  }
  if (coreTimer) coreTimer->SetEnabled(false);
  Log().WriteTrace("Exit: PauseProcessing");
}

void TVXMsgService::RestartProcessing() {
  zel::TZelService::RestartProcessing();
  Log().WriteTrace("Enter: RestartProcessing");
  {
    std::lock_guard lock(FExchangersMutex);
    for (IClientExchanger* exchanger : FCurrentExchangers) exchanger->RestartService();
  }
  EnableCoreTimer();
  Log().WriteTrace("Exit:  RestartProcessing");
}

void TVXMsgService::ServiceCleanup() {
  // A start that never took the counter over has no state of this process to close.
  if (FState.processId == ::getpid()) {
    FState.stopped = zel::TDateTime::Now();
    SaveIniParameters();
  }
  zel::TZelService::ServiceCleanup();
}

void TVXMsgService::ExternalStart() {
  Loop().Invoke([this] { ZelServiceStart(); });
}

void TVXMsgService::ExternalStop() {
  Loop().Invoke([this] { PauseProcessing(); });
}

void TVXMsgService::LogApplicationVersion() {
  std::string text = "Error Determining Version";
  int major = 0, minor = 0, release = 0, build = 0;
  const int read =
      std::sscanf(zel::kProductVersion, "%d.%d.%d.%d", &major, &minor, &release, &build);
  if (read >= 2) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "RLVVersion: %d.%d.%d.%d", major, minor, release, build);
    text = buffer;
  }
  Log().WriteInfo(text);
}

}  // namespace vx
