#include "msgservice/cycle/msg_service.h"

#include <cmath>
#include <cstdio>

#include "msgservice/common/current_user.h"
#include "msgservice/cycle/cycle_cadence.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/version.h"
#include "zelkit/data/connection_pool.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_connections.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/logging/zel_log_file.h"
#include "zelkit/service/service_timer.h"

namespace vx {
namespace {

zel::IZelLogFile& Log() { return zel::ZelLogFile(); }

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

// Whether the client's medical database (localDBConnection) can be reached, asked after its work
// went wrong or left it unconnected: one statement on it. A lost or refused connection is
// unreachable (with the engine's message); a failing statement on a live connection is not.
bool MedicalDatabaseReachable(zel::TZel_Connection& medical, std::string& error) {
  try {
    zel::GetServerDateTime();
    return true;
  } catch (const zel::driver::DriverError& e) {
    error = e.what();
    return !e.IsConnectionLost() && medical.Connected();
  } catch (const std::exception& e) {
    error = e.what();
    return medical.Connected();
  }
}

}  // namespace

std::string MsgServiceName(const std::string& instanceID) {
  return instanceID.empty() ? "VXMsgService" : "VXMessageService_" + instanceID;
}

TVXMsgService::TVXMsgService(zel::TEventLoop& loop, std::shared_ptr<IMessagingEngine> engine)
    : zel::TZelService(loop, "VXMsgService"), FEngine(std::move(engine)) {
  ServiceCreate();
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
  FIni = &IniFile();
  timerIteration = FIni->ReadInteger(kMsgServiceSection, kTimerIterationKey, -1);
  coreTimer->OnTimer = [this] { ProcessForClients(); };
  coreTimer->SetInterval(FTickInterval);
  FEngine->ServiceStarting();
  EnableCoreTimer();
  Log().WriteInfo("VX Message Service Successfully Started!");
}

bool TVXMsgService::CoreTimerEnabled() const { return coreTimer && coreTimer->Enabled(); }

void TVXMsgService::EnableCoreTimer() {
  if (!coreTimer) return;
  // A tick that ends after a stop request never re-arms the timer.
  coreTimer->SetEnabled(!FExternalTicks && !StopRequested() && !FWillStop && !OperatorPaused());
}

void TVXMsgService::ProcessForClients() {
  Log().WriteTrace("Enter: ProcessForClients");
  if (coreTimer) coreTimer->SetEnabled(false);

  int clients = 0;
  int unreachable = 0;
  std::string databaseError;
  {
    // The tick is a round of the connection pool: however long it takes, it does not close the
    // sessions of the practices it visited first before their next turn.
    const std::shared_ptr<zel::TConnectionPool> pool =
        connectionList ? connectionList->ConnectionPool() : nullptr;
    if (pool) pool->BeginRound();
    TFinally exitTick([this, &pool] {
      if (pool) pool->EndRound();
      Log().WriteTrace("Exit: ProcessForClients");
      EnableCoreTimer();
    });

    int t = timerIteration + 1;
    timerIteration = t;
    SaveIniParameters();

    clients = connectionList ? static_cast<int>(connectionList->dbConnections.size()) : 0;
    const TCycleCadence cadence = CadenceForClients(clients);
    const int D = cadence.Dispatch;
    const int R = cadence.Report;
    int P = 1;
    int k = 1;
    const auto stop = [this] { return StopRequested(); };

    for (int i = 0; i < clients; ++i) {
      if (StopRequested()) break;  // no new client after a stop request
      zel::TZelConnection* bundle = connectionList->GetConnectionsForIndex(i);
      Log().SetCorvaneID(bundle->VX_ID());
      SetCurrentUserID(0);  // a user of the previous practice never acts in this one
      std::unique_ptr<IClientExchanger> exchanger;
      TFinally endClient([&] {
        connectionList->DisconnectConnectionsToPool(i);
        FCurrentExchanger = nullptr;
        exchanger.reset();
      });

      bool stepFailed = false;
      try {
        zel::TZel_Connection& medical = bundle->MedicalConnection();
        zel::SetLocalDBConnection(&medical);
        Log().WriteDebug("Connected To: " + medical.Database());
        // Made only now, so that it sees this client's database; a failure to make it ends this
        // client's work only.
        exchanger = FEngine->CreateExchanger(stop);
        FCurrentExchanger = exchanger.get();
        if (t == 86401) {
          t = 1;
          timerIteration = 1;
        }

        if (t % P == 0 && !StopRequested()) {
          Log().WriteDebug("Processing Pending Events");
          try {
            if (ProcessPendingEvents()) ++k;
          } catch (const std::exception& e) {
            stepFailed = true;
            Log().WriteError(std::string("Failed to process pending events: ") + e.what());
          }
        }

        if (t % (R * 10) == 0) {
          if (k <= 0) {
            P = 3;
            Log().WriteDebug("Setting Pending Event Poll to 3 iterations.");
          } else {
            P = 1;
            Log().WriteDebug("Setting Pending Event Poll to 1 iteration.");
          }
          k = 0;
        }

        if (t % R == 0 && !StopRequested()) {
          Log().WriteInfo("Fetching Status Reports");
          try {
            exchanger->FetchStatusReports();
          } catch (const std::exception& e) {
            stepFailed = true;
            Log().WriteError(std::string("Failed while fetching status reports: ") + e.what());
          }
        }

        if (t % D == 0 && !StopRequested()) {
          Log().WriteDebug("Dispatching Unsent Messages");
          try {
            exchanger->DispatchUnsentMessages("");
          } catch (const std::exception& e) {
            stepFailed = true;
            Log().WriteError(std::string("Failed to process Unsent Messages: ") + e.what());
          }
        }

        if (t % (R * 50) == 0 && !StopRequested()) {
          Log().WriteInfo("Checking for Message Credits");
          try {
            exchanger->CheckForNewMessageCredits();
          } catch (const std::exception& e) {
            stepFailed = true;
            Log().WriteError(std::string("Failed while checking for new message credits: ") +
                             e.what());
          }
          if (!StopRequested()) {
            Log().WriteInfo("Creating tasks for future appointments");
            try {
              exchanger->AttachPatientStandingOrders();
            } catch (const std::exception& e) {
              stepFailed = true;
              Log().WriteError(
                  std::string("Failed while creating tasks for future appointments: ") + e.what());
            }
          }
        }

        if (!StopRequested() && (stepFailed || !medical.Connected())) {
          std::string error;
          if (!MedicalDatabaseReachable(medical, error)) {
            ++unreachable;
            databaseError = error;
          }
        }
      } catch (const std::exception& e) {
        Log().WriteFatal(std::string("Failed To Process Messages For:") + e.what());
      }
    }

    if (t % R == 0) WritePerformanceLines();
  }

  // Every client's database was out of reach: the database side is down, not one practice.
  // Pause and wait for it with growing waits instead of failing every client every tick.
  if (clients > 0 && unreachable == clients && !StopRequested()) {
    DatabaseErrorDetected(databaseError);
  }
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
  if (FIni == nullptr) {
    Log().WriteError("Cannot save ini parameters, Ini instance not initialized.");
    return;
  }
  try {
    FIni->WriteInteger(kMsgServiceSection, kTimerIterationKey, timerIteration);
  } catch (const std::exception& e) {
    Log().WriteError(std::string("Failed to save to iniFile, reason: ") + e.what());
  }
}

bool TVXMsgService::ProcessPendingEvents() { return FEngine->ProcessPendingEvents(*this); }

void TVXMsgService::PauseProcessing() {
  zel::TZelService::PauseProcessing();
  Log().WriteTrace("Enter: PauseProcessing");
  if (FCurrentExchanger) FCurrentExchanger->PauseService();
  if (coreTimer) coreTimer->SetEnabled(false);
  Log().WriteTrace("Exit: PauseProcessing");
}

void TVXMsgService::RestartProcessing() {
  zel::TZelService::RestartProcessing();
  Log().WriteTrace("Enter: RestartProcessing");
  if (FCurrentExchanger) FCurrentExchanger->RestartService();
  EnableCoreTimer();
  Log().WriteTrace("Exit:  RestartProcessing");
}

void TVXMsgService::ServiceCleanup() {
  zel::TZelService::ServiceCleanup();
  FIni = nullptr;  // released with the module's ini object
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
