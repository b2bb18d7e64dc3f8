/*
 * Runs a service's life cycle on an event loop: start, claiming a zone, per-client status rows in
 * VXSERVICE, the execute loop, pause and continue, stop, and reconnecting after database errors.
 * ServiceStart resets flags on the loop and picks the configuration file. It then either arms
 * tmrDelayStart or runs ZelServiceStart at once. ZelServiceStart either opens the single practice
 * through TDataModuleDB, or builds the connection list, claims the zone and initialises each
 * client. A status row that cannot be written re-arms the delay timer, and the timer then retries
 * only those clients. Errors reaching AppException or DatabaseErrorDetected enter a reconnect
 * cycle whose waits grow on FReconnectTimer, and a shared generation counter makes abandoned waits
 * do nothing.
 */
#include "zelkit/service/zel_service.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "zelkit/core/exception.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/process.h"
#include "zelkit/core/text.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/database_bounds.h"
#include "zelkit/data/driver/call_watchdog.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_connections.h"
#include "zelkit/data/zel_exceptions.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/data/zone_claim.h"
#include "zelkit/desktop/data_module_db.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {
namespace {

// Every log write in this file goes through this accessor.
IZelLogFile& Log() { return ZelLogFile(); }

// The value of pair `name` in "a=1;b=2" pieces (empty when absent).
std::string PairValue(const std::vector<std::string>& pairs, const std::string& name) {
  for (const auto& pair : pairs) {
    // A piece without '=' is skipped, and the first matching piece wins: with {"a=1","b=2","a=3"}
    // and name "a" the result is "1". A piece "a=" gives an empty value, the same as an absent
    // name. Unlike SetServiceParam, the name part is not trimmed before comparing.
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && SameText(pair.substr(0, eq), name)) return pair.substr(eq + 1);
  }
  return {};
}

// A configuration file that is not there would read as an empty site: raises
// EFileNotFoundException naming it.
void RequireConfigFile() {
  const std::string config = ConfigFilePath();
  std::error_code ec;
  // An empty path skips the check. The error_code overload makes a path that cannot be inspected
  // count as missing instead of throwing filesystem_error.
  if (!config.empty() && !std::filesystem::is_regular_file(config, ec)) {
    throw EFileNotFoundException(config + " was not found, unable to initialize program");
  }
}

}  // namespace

// The one watchdog created here is later handed to the connection list and to each data-module
// connection, so that RequestStop's CancelAll reaches their calls.
TZelService::TZelService(TEventLoop& loop, std::string name)
    : FLoop(loop),
      FCallWatchdog(std::make_shared<driver::CallWatchdog>()),
      FName(name),
      FDisplayName(std::move(name)),
      tmrDelayStart(loop),
      FReconnectTimer(loop.Context()) {
  // The timer is a member, so the handler's captured this does not outlive it.
  tmrDelayStart.OnTimer = [this] { tmrDelayStartTimer(); };
}

TZelService::~TZelService() {
  // A reconnect wait still armed is abandoned on the loop's thread, which owns the timer and runs
  // its handler (the handler reads the generation); with the loop stopped, here.
  const auto abandonReconnect = [this] {
    // Bumping the generation makes any pending async_wait handler see a mismatch and return
    // without calling ReconnectWaitEnded, even if it has already been queued before cancel.
    ++*FReconnectGeneration;
    FReconnectTimer.cancel();
  };
  try {
    // Invoke throws when the loop is not running, and the catch then does the same work on this
    // thread.
    FLoop.Invoke(abandonReconnect);
  } catch (...) {  // the loop is not running: nothing runs the handler any more
    abandonReconnect();
  }
  // The data module is destroyed here, before the members declared ahead of it.
  FDataModule.reset();
}

void TZelService::SetReconnectWait(TReconnectWaitFunction wait) {
  // An empty function makes ScheduleReconnectAttempt wait the plain number of seconds from
  // ExceptionSleepTime.
  FReconnectWait = std::move(wait);
}

void TZelService::TraceTag(const std::string& tag) {
  // Outside trace level the tag is not written at all.
  if (CurrentLogLevel() == kLevelTrace) Log().WriteTrace(tag);
}

void TZelService::NotifyProgress() {
  // Host callbacks are optional: an empty function is skipped.
  if (FHost.progress) FHost.progress();
}

void TZelService::NotifyStatus(const std::string& status) {
  if (FHost.notifyStatus) FHost.notifyStatus(status);
}

// ---- Naming ------------------------------------------------------------------------------------

std::string TZelService::SetAppPathName() {
  Log().WriteTrace(ClassName() + ".SetAppPathName: setting multiple variables");
  // Computed once. Later calls return the cached values until FServicePath is emptied.
  if (FServicePath.empty()) {
    FServicePath = ModuleFolder();
    // Trailing '/' or '\' characters are stripped but at least one character stays: "/opt/svc//"
    // becomes "/opt/svc", and "/" stays "/".
    while (FServicePath.size() > 1 && (FServicePath.back() == '/' || FServicePath.back() == '\\')) {
      FServicePath.pop_back();
    }
    FServiceNameExt = ExeFileName();
    // FServiceNameExt keeps the extension; ServiceName is it without.
    FServiceName = StripExtension(FServiceNameExt);
  }
  return FServicePath;
}

std::string TZelService::ServiceName() {
  if (FServiceName.empty()) SetAppPathName();
  Log().WriteTrace(ClassName() + ".ServiceName: " + FServiceName);
  return FServiceName;
}

std::string TZelService::ServicePath() {
  if (FServicePath.empty()) SetAppPathName();
  Log().WriteTrace(ClassName() + ".ServicePath: " + FServicePath);
  return FServicePath;
}

std::string TZelService::ServiceNameExt() {
  Log().WriteTrace(ClassName() + "ServiceNameExt: Getting service name extention");
  if (FServiceNameExt.empty()) SetAppPathName();
  return FServiceNameExt;
}

TIniFile& TZelService::IniFile() {
  TraceTag("<IniFile-zel>");
  // The file object is created on first use and cached until ServiceCleanup resets it. A
  // configuration path changed after that first use does not reach the cached object.
  if (!FIniFile) {
    std::string path = ConfigFilePath();
    // With no configuration path set, the file beside the executable is used.
    if (path.empty()) path = ServicePath() + "/vxsetup.ini";
    FIniFile = std::make_unique<TIniFile>(path);
  }
  TraceTag("</IniFile-zel>");
  return *FIniFile;
}

// ---- Start -------------------------------------------------------------------------------------

void TZelService::ServiceStart(bool& Started) {
  Log().WriteInfo("Version 11.3 is loaded");
  // These flags are read by the timer and reconnect handlers, so they are reset on the loop's
  // thread.
  FLoop.Invoke([this] {
    FServiceStarted = false;
    FIsEventRegistered = false;
    FIsProcDBException = false;
    FWillStop = false;
  });
  Log().WriteInfo("Initializing Logging Framework");
  // A file named with --config stays the configuration file; otherwise it is the one beside the
  // executable.
  if (!ConfigFileFromCommandLine()) SetConfigFilePath(ServicePath() + "/vxsetup.ini");
  Log().WriteInfo(ConfigFilePath());
  if (const std::string version = VersionInfoValue("FileVersion"); !version.empty()) {
    Log().WriteInfo("Version: " + version);
  }
  // From here on, an exception escaping a loop handler reaches AppException, which starts the
  // reconnect cycle.
  FLoop.Invoke(
      [this] { FLoop.SetExceptionHandler([this](const std::exception& e) { AppException(e); }); });

  // An override set on the service wins over the ini key DelayStartSeconds.
  const int seconds = FDelayOverride ? *FDelayOverride : DelayStartSecs();
  StartDelayTimerOrRun(seconds);
  // Started is reported even when the start later fails. Such failures end the service through
  // Terminate instead.
  Started = true;
}

void TZelService::StartDelayTimerOrRun(int seconds) {
  // For example, 40 seconds arms a 40000 ms interval. The timer is left off if a stop has already
  // been requested.
  if (seconds != 0) {
    Log().WriteInfo("Starting in " + std::to_string(seconds) + " seconds.");
    FLoop.Invoke([this, seconds] {
      tmrDelayStart.SetInterval(seconds * 1000);
      tmrDelayStart.SetEnabled(!StopRequested());
    });
    NotifyStatus("Starting in " + std::to_string(seconds) + " seconds.");
    return;
  }
  // The immediate start only logs its exception. A client whose status row fails is still
  // re-queued, by SetServiceStatus through RearmDelayedStart.
  FLoop.Invoke([this] {
    try {
      ZelServiceStart();
    } catch (const std::exception& e) {
      Log().WriteError(std::string("Error Detected at Startup: ") + e.what());
    }
  });
}

void TZelService::ExternalEntry() {
  // The Started flag is required by ServiceStart's signature and is not read afterwards.
  bool started = true;
  ServiceStart(started);
}

int TZelService::DelayStartSecs() {
  Log().WriteTrace(ClassName() + ".DelayStartSecs: setting delay start seconds");
  // Section is the service name without extension. The default is 40 seconds when the key is
  // absent.
  return IniFile().ReadInteger(ServiceName(), "DelayStartSeconds", 40);
}

void TZelService::tmrDelayStartTimer() {
  Log().WriteTrace(ClassName() + "tmrDelayStartTimer: DelayStartTime has expired");
  // Disabled first so the timer does not fire again while this handler runs. The end of the
  // handler decides whether it is armed again.
  tmrDelayStart.SetEnabled(false);
  try {
    // Once started, the delayed start only initialises again the clients whose status row
    // could not be written; the start operation itself runs once.
    if (FServiceStarted) {
      RetryClientInitialization();
    } else {
      ZelServiceStart();
    }
  } catch (const std::exception& e) {
    Log().WriteError(std::string("Error Detected at Startup: ") + e.what());
  }
  // A start that did not complete, or a client still without its status row, is tried again
  // after the same delay.
  const int seconds = FDelayOverride ? *FDelayOverride : DelayStartSecs();
  tmrDelayStart.SetInterval(seconds * 1000);
  tmrDelayStart.SetEnabled(
      (!FServiceStarted || !FClientsAwaitingStart.empty() || FSingleTenantAwaitingStart) &&
      !StopRequested());
}

void TZelService::RearmDelayedStart() {
  // Called while a status row is being written. It records which client, or the single tenant, was
  // in progress, so that the timer handler retries only those.
  if (FClientInStart >= 0) FClientsAwaitingStart.insert(FClientInStart);
  if (FSingleTenantInStart) FSingleTenantAwaitingStart = true;
  if (StopRequested()) return;
  const int seconds = FDelayOverride ? *FDelayOverride : DelayStartSecs();
  // With a delay of zero or less the client stays recorded, but no timer is armed here.
  if (seconds <= 0) return;
  tmrDelayStart.SetInterval(seconds * 1000);
  tmrDelayStart.SetEnabled(true);
}

void TZelService::RetryClientInitialization() {
  if (!FIsMultiTenant) {
    // The flag is cleared before the write, so a write that fails sets it again through
    // RearmDelayedStart.
    if (!FSingleTenantAwaitingStart || !FDataModule || StopRequested()) return;
    FSingleTenantAwaitingStart = false;
    SetLocalDBConnection(&FDataModule->iboMedicalDBConnection);
    WriteSingleTenantStatus();
    return;
  }
  if (!connectionList) return;
  const std::set<int> clients = std::move(FClientsAwaitingStart);
  // A moved-from set is valid but unspecified. Clearing it gives InitializeClient failures a fresh
  // set to be recorded in.
  FClientsAwaitingStart.clear();
  for (const int i : clients) {
    if (StopRequested()) return;
    // A recorded index that is no longer within the list is dropped.
    if (i < static_cast<int>(connectionList->dbConnections.size())) InitializeClient(i);
  }
}

std::string TZelService::LocalDBDescription(bool withRole) {
  // With no local connection the database, user and role come out empty. The text is only used in
  // error logs.
  TZel_Connection* connection = localDBConnection();
  const std::string database = connection ? connection->Database() : std::string();
  const std::string user = connection ? connection->Username() : std::string();
  std::string text = "LocalDBConnection: DatabaseName: " + database + ", UserName: " + user;
  if (withRole) text += ", role:" + (connection ? connection->SQLRole() : std::string());
  return text;
}

void TZelService::ZelServiceStart() {
  Log().WriteTrace(ClassName() + ".ZelServiceStart: Starting Service");
  // A start that has completed is never run again. Later timer ticks go to
  // RetryClientInitialization instead.
  if (FServiceStarted) return;

  if (!FIsMultiTenant) {
    StartSingleTenant();
    return;
  }

  // A missing configuration file, unreadable database bounds or a failing connection list all end
  // the service through Terminate.
  try {
    RequireConfigFile();
    FCallWatchdog->SetCallBound(ReadDatabaseBounds(ConfigFilePath()).callTimeout);
    connectionList = std::make_unique<TZelConnectionList>(FCallWatchdog);
  } catch (const std::exception& e) {
    Log().WriteError(std::string("ZelServiceStart.CreateConnectionList: ") + e.what());
    Terminate();
    return;
  }
  // Before any client's status row is written: an instance that does not hold its zone must
  // leave the practices to the one that does.
  if (connectionList->isMasterAvailable && !ClaimZone()) {
    connectionList.reset();
    Terminate();
    return;
  }

  // Cleared so that only failures of this pass are recorded for the delayed start.
  FClientsAwaitingStart.clear();
  const int count = static_cast<int>(connectionList->dbConnections.size());
  for (int i = 0; i < count; ++i) {
    if (StopRequested()) break;  // no new client work after a stop request
    InitializeClient(i);
  }

  // Marked started even if some clients failed. Those clients are retried by the delay timer.
  ServiceStartCompleted();
}

TZelService::TZoneClaimResult TZelService::TakeZoneClaim(std::string& why) {
  const std::string application = UpperCase(ExeFileName());
  // The claim is keyed by the upper-cased executable name and the list's zone; the holder records
  // host, process id and time.
  const int32_t zone = connectionList->ZoneID();
  const TZoneHolder self{ComputerName(), ::getpid(), TDateTime::Now()};
  try {
    // FZoneClaim is only replaced when Take returns. On a throw the earlier value is kept.
    FZoneClaim = TZoneClaim::Take(connectionList->MasterConnection().ConnectSettings(), application,
                                  zone, self);
  } catch (const EZoneHeld& e) {
    why = e.what();
    return TZoneClaimResult::kHeldElsewhere;
  } catch (const std::exception& e) {
    why = "zone " + std::to_string(zone) + " cannot be claimed in the master " +
          connectionList->MasterConnection().Database() + ": " + e.what();
    return TZoneClaimResult::kFailed;
  }
  why = "Zone " + std::to_string(zone) + " of " + application + " is claimed in the master " +
        connectionList->MasterConnection().Database() + " by host " + self.host + ", process " +
        std::to_string(self.processId);
  return TZoneClaimResult::kTaken;
}

bool TZelService::ClaimZone() {
  std::string why;
  switch (TakeZoneClaim(why)) {
    case TZoneClaimResult::kTaken:
      Log().WriteInfo(why);
      // Recording the time is what enables the periodic checks in KeepZoneClaim.
      FZoneClaimChecked = std::chrono::steady_clock::now();
      return true;
    case TZoneClaimResult::kHeldElsewhere:
      Log().WriteError("ZelServiceStart.ClaimZone: " + why +
                       ": one instance serves a zone, this one does not start");
      return false;
    case TZoneClaimResult::kFailed:
      break;
  }
  Log().WriteError("ZelServiceStart.ClaimZone: " + why);
  return false;
}

bool TZelService::KeepZoneClaim() {
  // The zero time point means no claim was ever taken, so there is nothing to keep.
  if (FZoneClaimChecked == std::chrono::steady_clock::time_point{}) return true;  // none taken
  const auto now = std::chrono::steady_clock::now();
  // Checks are throttled to one per kZoneClaimCheck. The time is updated before the check, so a
  // master that does not answer is asked again only after the next interval.
  if (now - FZoneClaimChecked < kZoneClaimCheck) return true;
  FZoneClaimChecked = now;
  // A claim still held needs nothing. A lost one is dropped and taken again below.
  if (FZoneClaim && FZoneClaim->StillHeld()) return true;
  if (FZoneClaim) {
    FZoneClaim.reset();
    Log().WriteWarning("The claim on zone " + std::to_string(connectionList->ZoneID()) +
                       " was lost with its master session: it is taken again");
  }
  std::string why;
  switch (TakeZoneClaim(why)) {
    case TZoneClaimResult::kTaken:
      Log().WriteInfo(why);
      return true;
    case TZoneClaimResult::kFailed:
      // The master does not answer: no other instance can start on it either. Served on, and
      // tried again at the next check.
      Log().WriteWarning("The claim on the zone cannot be taken again yet: " + why);
      return true;
    case TZoneClaimResult::kHeldElsewhere:
      break;
  }
  Log().WriteError(ClassName() + ".KeepZoneClaim: " + why +
                   ": another instance serves the zone now, this one ends");
  Terminate();
  return false;
}

void TZelService::StartSingleTenant() {
  Log().WriteInfo("initializing single tenant database connection");
  try {
    RequireConfigFile();
  } catch (const std::exception& e) {
    Log().WriteError(std::string("ZelServiceStart.MakeConnections: ") + e.what());
    Terminate();
    return;
  }
  // Unlike the file check above, errors reading the bounds propagate to the caller. There they are
  // logged as a startup error, and the delay timer retries.
  FCallWatchdog->SetCallBound(ReadDatabaseBounds(ConfigFilePath()).callTimeout);
  // A start tried again replaces the module of the attempt before.
  FDataModule.reset();
  // The data module's callback ends the service.
  FDataModule = std::make_unique<TDataModuleDB>([this] { Terminate(); });
  for (TZel_Connection* connection :
       {&FDataModule->iboMedicalDBConnection, &FDataModule->IB_Connection1, &FDataModule->ibcImgWDB,
        &FDataModule->IB_BackupLogDB, &FDataModule->IB_ConnectionVXDOCS}) {
    // Each of the five connections shares the service's watchdog, so a stop request can cancel
    // their calls too.
    connection->SetCallWatchdog(FCallWatchdog);
  }
  if (!FDataModule->MakeConnections(false)) {
    // Without its one practice database the service has nothing to serve: it ends, and the
    // service manager starts it again.
    Log().WriteError(
        "ZelServiceStart.MakeConnections: the practice's medical database could not be "
        "connected; the service cannot start");
    Terminate();
    return;
  }
  SetLocalDBConnection(&FDataModule->iboMedicalDBConnection);
  // Cleared before the write, so only a failure in this write marks the practice for the delayed
  // start.
  FSingleTenantAwaitingStart = false;
  WriteSingleTenantStatus();
  Log().WriteInfo("registering events");
  if (!FIsEventRegistered) RegisterForEvents();
  ServiceStartCompleted();
}

void TZelService::WriteSingleTenantStatus() {
  Log().WriteInfo("setting service status");
  // A row that cannot be written marks the practice for the next delayed start.
  FSingleTenantInStart = true;
  SetServiceStatus("RUNNING", "", LocalIPAddress(), 0);
  FSingleTenantInStart = false;
}

void TZelService::ServiceStartCompleted() {
  Log().WriteInfo("Service started.");
  FServiceStarted = true;
  NotifyStatus("Running");
}

void TZelService::InitializeClient(int i) {
  // Sets the client's medical connection as the local one, connects it, writes its status row and
  // releases it to the pool.
  TZelConnection* bundle = connectionList->GetDatabaseInfoForIndex(i);
  // A status row that cannot be written marks this client for the next delayed start.
  FClientInStart = i;
  try {
    SetLocalDBConnection(&bundle->MedicalConnection());
    Log().WriteInfo("initializing database connection to: " +
                    bundle->MedicalConnection().Database());
    bundle->MedicalConnection().Connect();
    Log().WriteInfo("setting service status");
    SetServiceStatus("RUNNING", "", LocalIPAddress(), 0);
    Log().WriteInfo("registering events");
    if (!FIsEventRegistered) RegisterForEvents();
    Log().WriteInfo("disconnecting pool");
    connectionList->DisconnectConnectionsToPool(i);
  } catch (const std::exception& e) {
    // A failing Connect lands here and is only logged. It does not record the client for the
    // delayed start, which happens only when SetServiceStatus fails.
    Log().WriteError(std::string("ZelServiceStart.InitilizingConnection: ") + e.what());
    Log().WriteError(LocalDBDescription(true));
  }
  FClientInStart = -1;
  // Released again outside the try, so a failed client also returns its connections to the pool.
  connectionList->DisconnectConnectionsToPool(i);
}

// ---- VXSERVICE and AUDIT_ACTION ----------------------------------------------------------------

int TZelService::InitialEventNumber() {
  // An empty VXEVENT gives a null max, read as 0. A failure returns -1, which SetServiceStatus
  // turns into an error.
  try {
    auto query = CreateQuery(false);
    query->SetSQL("select max(EVENT_ID) from VXEVENT");
    query->Open();
    const int value = query->Fields(0).IsNull() ? 0 : query->Fields(0).AsInteger();
    query->Close();
    return value;
  } catch (const std::exception& e) {
    Log().WriteError(ClassName() + ".InitialEventNumber: " + e.what());
    return -1;
  }
}

// Updates the VXSERVICE row named by ServiceNameExt, or appends it. A new row leaves SERVICE_ID to
// the database and starts LAST_EVENT_NUM at the current highest EVENT_ID.
void TZelService::SetServiceStatus(const std::string& Status, const std::string& Params,
                                   const std::string& IP, int Port) {
  TraceTag("<SetServiceStatus-zel>");
  try {
    const std::string name = ServiceNameExt();
    auto query = CreateQuery(true);
    query->SetSQL("select * from VXSERVICE where SERVICE_NAME = " + SQLQuote(name));
    query->Open();
    const bool append = query->Eof();
    if (!append) {
      query->Edit();
    } else {
      query->Append();
      query->FieldByName("SERVICE_NAME").SetAsString(name);
      query->FieldByName("SERVICE_ID").SetRequired(false);
      const int initial = InitialEventNumber();
      if (initial < 0) {
        throw EInvalidIntegerError("Unable to get proper integer from vxservice table");
      }
      query->FieldByName("LAST_EVENT_NUM").SetAsInteger(initial);
    }
    // Empty strings and port 0 leave their columns as they are. SetServiceStatus("RUNNING", "",
    // ip, 0) changes only the status, IP and LAST_UPDATE.
    if (!Status.empty()) query->FieldByName("SERVICE_STATUS").SetAsString(Status);
    if (!Params.empty()) query->FieldByName("SERVICE_PARAMS").SetAsString(Params);
    if (!IP.empty()) query->FieldByName("SERVICE_IP").SetAsString(IP);
    if (Port != 0) query->FieldByName("SERVICE_Port").SetAsInteger(Port);
    query->FieldByName("LAST_UPDATE").SetAsDateTime(GetServerDateTime());
    query->Post();
    if (append) Log().WriteInfo("Created new vxservice record: " + name);
  } catch (const std::exception& e) {
    Log().WriteError(std::string("SetServiceStatus:") + e.what());
    Log().WriteError(LocalDBDescription(false));
    // The start is tried again from the delay timer, never from in here: running the start from
    // inside a step of the start would nest it.
    RearmDelayedStart();
  }
  TraceTag("</SetServiceStatus-zel>");
}

int TZelService::getLastEventNum() {
  Log().WriteTrace(ClassName() + ".getLastEventNum: getting the last event number");
  try {
    // ServiceNameExt is cached from the same ExeFileName, so this looks up the row that
    // SetServiceStatus writes.
    const std::string name = ExeFileName();
    auto query = CreateQuery(false);
    query->SetSQL("SELECT LAST_EVENT_NUM FROM VXSERVICE WHERE SERVICE_NAME = :SERVICENAME");
    query->ParamByName("SERVICENAME").SetAsString(name);
    query->Open();
    if (query->Eof()) {
      throw EItemNotFoundError(
          "getLastEventNum: VXSERVICE table doesn't have a record for application named " + name);
    }
    const int value = query->FieldByName("LAST_EVENT_NUM").AsInteger();
    query->Close();
    return value;
  } catch (const std::exception& e) {
    Log().WriteFatal(ClassName() + "getLastEventNum: Unable to get last event number! " + e.what());
    // -1 signals a missing row or a failed query. Callers must not treat it as an event number.
    return -1;
  }
}

void TZelService::GetServiceParam(const std::string& Name, std::string& Value) {
  TraceTag("<GetServiceParam-zel>");
  // Cleared first, so an absent parameter or row yields an empty Value. Query errors in the
  // single-tenant branch propagate to the caller.
  Value.clear();
  if (FIsMultiTenant) {
    // Multi-tenant services keep parameters in the ini section named after the service, not in the
    // table.
    Value = IniFile().ReadString(ServiceName(), Name, "");
  } else {
    auto query = CreateQuery(false);
    query->SetSQL(std::string("select SERVICE_PARAMS from ") + "VXSERVICE" +
                  " where SERVICE_NAME = " + SQLQuote(ServiceNameExt()));
    query->Open();
    if (!query->Eof()) {
      // Example: SERVICE_PARAMS "Port=80;Mode=x" with Name "Mode" gives "x".
      Value = PairValue(SplitSemicolon(query->FieldByName("SERVICE_PARAMS").AsString()), Name);
    }
    query->Close();
  }
  TraceTag("</GetServiceParam-zel>");
}

void TZelService::SetServiceParam(const std::string& Name, const std::string& Value) {
  TraceTag("<SetServiceParam-zel>");
  const std::string serviceName = ServiceNameExt();
  auto query = CreateQuery(true);
  query->SetSQL(std::string("select SERVICE_STATUS, SERVICE_PARAMS from ") + "VXSERVICE" +
                " where SERVICE_NAME = " + SQLQuote(serviceName));
  query->Open();
  // With no row for the service, nothing is written.
  if (!query->Eof()) {
    std::vector<std::string> pairs =
        SplitSemicolon(query->FieldByName("SERVICE_PARAMS").AsString());
    std::vector<std::string> kept;
    bool replaced = false;
    // Every piece whose trimmed key matches Name is removed. The new value takes the place of the
    // first one: "a=1;b=2;a=3" set to a=9 becomes "a=9;b=2". An empty Value only removes.
    for (const auto& pair : pairs) {
      const size_t eq = pair.find('=');
      const bool named = eq != std::string::npos && SameText(Trim(pair.substr(0, eq)), Name);
      if (!named) {
        kept.push_back(pair);
      } else if (!replaced && !Value.empty()) {
        kept.push_back(Name + "=" + Value);
        replaced = true;
      }
    }
    // A name that was not there is appended at the end.
    if (!replaced && !Value.empty()) kept.push_back(Name + "=" + Value);
    std::string joined;
    JoinTrimmed(kept, ";", joined);
    query->Close();
    // The row is written by its name: the selected columns hold no key to edit it by.
    auto update = CreateQuery(true);
    update->SetSQL(
        "update VXSERVICE set SERVICE_PARAMS = :PARAMS, SERVICE_STATUS = :STATUS "
        "where SERVICE_NAME = :NAME");
    update->ParamByName("PARAMS").SetAsString(joined);
    // Writing a parameter also sets the status back to RUNNING.
    update->ParamByName("STATUS").SetAsString("RUNNING");
    update->ParamByName("NAME").SetAsString(serviceName);
    update->ExecSQL();
  }
  TraceTag("</SetServiceParam-zel>");
}

void TZelService::CreateAuditRecord(int AddrID, int PatNo, const std::string& ActionType,
                                    const std::string& ActionTable,
                                    const std::string& ActionValue) {
  TraceTag("<CreateAuditRecord-zel>");
  // Opens the query only to get AUDIT_ACTION's columns for Append. ID is not required, so its
  // value is left to the database. Errors propagate to the caller.
  auto query = CreateQuery(true);
  query->SetKeyFields("ID");
  query->SetSQL("select * from AUDIT_ACTION where ID=0");
  query->Open();
  query->Append();
  query->FieldByName("ID").SetRequired(false);
  query->FieldByName("ADDR_ID").SetAsInteger(AddrID);
  query->FieldByName("PATNO").SetAsInteger(PatNo);
  query->FieldByName("ACTION_TIME").SetAsDateTime(GetServerDateTime());
  query->FieldByName("ACTION_TYPE").SetAsString(ActionType);
  query->FieldByName("ACTION_TABLE").SetAsString(ActionTable);
  query->FieldByName("ACTION_VALUE").SetAsString(ActionValue);
  query->Post();
  query->Close();
  TraceTag("</CreateAuditRecord-zel>");
}

// ---- Execute, pause, restart, events -------------------------------------------------------

void TZelService::ServiceExecute(const std::function<void(int milliseconds)>& waitForControl) {
  Log().WriteTrace(ClassName() + "ServiceExecute: Beginning Service execution");
  // Each pass polls control without waiting, stops if terminated, runs a step only once the start
  // has completed, and then waits ExecuteSleepTime milliseconds. Before the start the loop just
  // waits.
  while (!Terminated()) {
    waitForControl(0);
    if (Terminated()) break;
    if (FServiceStarted) ExecuteStep();
    waitForControl(ExecuteSleepTime());
  }
  Log().WriteInfo("Service Execution is stopping.");
}

void TZelService::PauseProcessing() {
  Log().WriteTrace(ClassName() + ".PauseProcessing: Pausing the process");
  Log().WriteInfo("Processing paused.");
  Log().WriteInfo("Disconnecting from database");
  // Only the local connection is closed. Other clients' connections are not touched here.
  if (TZel_Connection* connection = localDBConnection(); connection && connection->Connected()) {
    try {
      connection->Disconnect();
    } catch (...) {  // a connection that cannot even be closed is closed enough here
    }
  }
}

void TZelService::RestartProcessing() {
  Log().WriteWarning(ClassName() + ".RestartProcessing: Restarting Processing");
}

void TZelService::RegisterForEvents() {
  Log().WriteTrace(ClassName() + ".RegisterForEvents: Registering Events");
  try {
    // Start paths check this flag, so registration happens once until UnregisterForEvents clears
    // it.
    FIsEventRegistered = true;
  } catch (const std::exception& e) {
    Log().WriteError(std::string("RegisterForEvents: ") + e.what());
    Log().WriteError(LocalDBDescription(false));
  }
}

void TZelService::UnregisterForEvents() {
  Log().WriteTrace(ClassName() + ":UnregisterForEvents: Unregistering events");
  FIsEventRegistered = false;
}

// ---- Stop --------------------------------------------------------------------------------------

bool TZelService::RequestStop() {
  // Database calls in progress are cancelled with a grace period. The exchange makes only the
  // first caller get true.
  FCallWatchdog->CancelAll(kStopDatabaseGrace);
  return !FStopRequested.exchange(true);
}

void TZelService::Terminate() {
  // Only marks termination and tells the host. The execute loop sees FTerminated at its next
  // check.
  FSelfTerminated = true;
  FTerminated = true;
  if (FHost.terminate) FHost.terminate();
}

void TZelService::Pause() {
  if (StopRequested()) return;
  FOperatorPaused = true;
  NotifyStatus("Paused");
  // The status is reported at once, while the disconnect runs later on the loop. It is skipped if
  // the stop sequence has already run.
  FLoop.Post([this] {
    if (!FWillStop) PauseProcessing();
  });
}

void TZelService::Continue() {
  if (StopRequested()) return;
  FOperatorPaused = false;
  NotifyStatus(FServiceStarted ? "Running" : "Starting");
  FLoop.Post([this] {
    if (!FWillStop) RestartProcessing();
  });
}

void TZelService::ServiceStop(bool& Stopped) {
  RequestStop();
  // The exchange makes the stop sequence run at most once, however many stop calls arrive. Stopped
  // is always reported true.
  if (!FStopSequenceRan.exchange(true)) {
    NotifyStatus("Stopping");
    // Runs after the handler in progress (a tick, a start, a reconnect attempt) has returned.
    FLoop.Invoke([this] { StopSequence(); });
  }
  FTerminated = true;
  Stopped = true;
}

void TZelService::StopSequence() {
  PauseProcessing();
  if (tmrDelayStart.Enabled()) tmrDelayStart.SetEnabled(false);
  if (FIsEventRegistered) UnregisterForEvents();
  // Set before FinishReconnect so that it logs an aborted restart instead of resuming processing.
  // It also makes later reconnect requests return early.
  FWillStop = true;
  if (FIsProcDBException) {
    // The reconnect loop is waiting on the loop: end it now instead of after its wait.
    ++*FReconnectGeneration;
    FReconnectTimer.cancel();
    FinishReconnect();
  }
  Log().WriteInfo("Service stopping");
  ServiceCleanup();
  Log().WriteWarning("Logs are closing");
  // localDBConnection may point into the list: it must not outlive it.
  SetLocalDBConnection(nullptr);
  connectionList.reset();
  // Released after the list, so the zone is held until the client connections are gone.
  FZoneClaim.reset();
}

void TZelService::ServiceCleanup() {
  // Only the single-tenant data module holds connections to drop here. Resetting the ini cache
  // makes the next IniFile call re-read the file.
  if (!FIsMultiTenant && FDataModule) FDataModule->DropConnections();
  FIniFile.reset();
}

// ---- Failures and reconnect --------------------------------------------------------------------

void TZelService::AppException(const std::exception& e) {
  // A silent exception reports a failure that its handler has already dealt with.
  if (dynamic_cast<const EAbort*>(&e) != nullptr) return;
  Log().WriteTrace(ClassName() + ".AppException: There was an exception");
  Log().WriteError(ClassName() + ".Unhandled Exception: " + e.what());
  // Reached through the loop's exception handler installed in ServiceStart.
  ReEstablishConnection();
}

void TZelService::conMainError(const std::exception& error, bool& Fail) {
  Log().WriteWarning(ClassName() + ".conMainError: There was an error in Conmain");
  // Fail is set to false after the reconnect has been started.
  DatabaseErrorDetected(error.what());
  Fail = false;
}

void TZelService::DatabaseErrorDetected(const std::string& message) {
  // While a reconnect cycle runs, further database errors are neither logged nor acted on.
  if (FIsProcDBException) return;
  Log().WriteError("Database Error Detected: " + message);
  ReEstablishConnection();
}

int TZelService::ExceptionSleepTime(int n) {
  Log().WriteWarning(ClassName() +
                     ".ExceptionSleepTime: Setting the sleep time because of an exception, "
                     "count is " +
                     std::to_string(n));
  // Attempts 1–6 wait 10 s, 7–30 wait 60 s, 31–50 wait 300 s, and later ones 1800 s. For example,
  // attempt 31 waits 300 s.
  if (n <= 6) return 10;
  if (n <= 30) return 60;
  if (n <= 50) return 300;
  return 1800;
}

void TZelService::ReEstablishConnection() {
  Log().WriteWarning(ClassName() + ".ReEstablishConnection: Trying to restablish connection");
  if (FIsProcDBException) return;
  if (FWillStop) return;  // the stop sequence has run: nothing is left to reconnect
  // Set before pausing, so errors raised while pausing do not start a second cycle.
  FIsProcDBException = true;
  NotifyStatus("Reconnecting to the database");
  try {
    PauseProcessing();
  } catch (...) {
    // A failing pause clears the flag before rethrowing, so a later error can start the cycle
    // afresh.
    FIsProcDBException = false;
    throw;
  }
  // The count restarts, so each new cycle begins with the shortest wait.
  FReconnectAttempt = 0;
  ScheduleReconnectAttempt();
}

void TZelService::ScheduleReconnectAttempt() {
  // After a stop no wait is armed; the cycle just ends.
  if (FWillStop) {
    FinishReconnect();
    return;
  }
  ++FReconnectAttempt;
  const int seconds = ExceptionSleepTime(FReconnectAttempt);
  Log().WriteWarning("Will attempt to reconnect in " + std::to_string(seconds) + " seconds");
  const auto wait = FReconnectWait ? FReconnectWait(seconds) : std::chrono::seconds(seconds);
  // Each arm gets a new generation. A cancelled or superseded wait fails the check in its handler,
  // which ignores the error code and relies on that check alone.
  const uint64_t armed = ++*FReconnectGeneration;
  FReconnectTimer.expires_after(wait);
  // A weak pointer, so a handler that runs after the counter is gone does nothing.
  std::weak_ptr<uint64_t> generation = FReconnectGeneration;
  FReconnectTimer.async_wait([this, generation, armed](const boost::system::error_code&) {
    auto current = generation.lock();
    if (!current || *current != armed) return;
    ReconnectWaitEnded();
  });
}

void TZelService::ReconnectWaitEnded() {
  if (FWillStop || StopRequested()) {
    // A stop request that arrives during the wait ends the cycle with the abort message.
    FWillStop = true;
    FinishReconnect();
    return;
  }
  bool connected = false;
  try {
    Log().WriteWarning("Attempting to reconnect...");
    connected = DatabasesReachable();
    if (!connected) Log().WriteWarning("  Reconnect Failed!");
  } catch (...) {
    // The flag is cleared before the exception propagates to the loop's handler, so AppException
    // can start a new cycle.
    FIsProcDBException = false;
    throw;
  }
  if (connected) {
    FinishReconnect();
  } else {
    // Unreachable again: the next attempt waits as long as or longer than this one.
    ScheduleReconnectAttempt();
  }
}

bool TZelService::DatabasesReachable() {
  // Connects and releases at once: the cycle connects each client again for its own work.
  const auto tryConnect = [](TZel_Connection& connection) {
    try {
      connection.Connect();
    } catch (...) {  // a failed attempt is reported by the caller and tried again
    }
    return connection.Connected();
  };
  // In multi-tenant mode the first reachable client ends the search. Each client tried is released
  // to the pool right after its attempt.
  if (FIsMultiTenant && connectionList && !connectionList->dbConnections.empty()) {
    // Any client's database: the loop waits for the database side, and one practice that stays
    // out of reach must not hold back the others (the cycle goes on logging it each tick).
    const int count = static_cast<int>(connectionList->dbConnections.size());
    for (int i = 0; i < count; ++i) {
      if (StopRequested()) return false;  // the stop ends the loop: no more connects
      const bool reached =
          tryConnect(connectionList->GetDatabaseInfoForIndex(i)->MedicalConnection());
      connectionList->DisconnectConnectionsToPool(i);
      if (reached) return true;
    }
    return false;
  }
  TZel_Connection* connection = localDBConnection();
  // Single-tenant, or with no clients, only the local connection is tried. With none set, the
  // result is false.
  return connection != nullptr && tryConnect(*connection);
}

void TZelService::FinishReconnect() {
  // Does nothing when no cycle is active, so StopSequence and ReconnectWaitEnded can both call it.
  if (!FIsProcDBException) return;
  if (FWillStop) {
    Log().WriteError("  Restart Aborted!");
    FIsProcDBException = false;
    return;
  }
  Log().WriteInfo("  Connection Re-established!");
  FIsProcDBException = false;
  NotifyStatus("Running");
  // RestartProcessing runs only on a real reconnection, never after a stop.
  RestartProcessing();
}

}  // namespace zel
