/*
 * Owns the desktop application's five InterBase connections (medical, image, image warehouse,
 * backup log, document repository) and, for four of them, a read and a write transaction. It
 * connects them in a fixed order and recovers from a dropped network connection. The constructor
 * wires the event handlers. A connection error on the medical or image connection reaches
 * iboMedicalDBConnectionError, which disconnects and reconnects everything through
 * RecycleConnections and ends the application when that fails. FWasConnected, FTryingToRecycle and
 * FRecycleExceptionCount are the state these handlers share. The module also checks the
 * executable's version against the database's metadata level and clears a temporary folder.
 */
#include "zelkit/desktop/data_module_db.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/single_connection.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/documents/zel_document_repository.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {
namespace {

IZelLogFile& Log() { return ZelLogFile(); }

constexpr int64_t kInterBaseNetworkError = 335544721;
constexpr int kNetworkErrorSqlCode = -902;
// Once more than this many errors have been counted during a recycle, iboMedicalDBConnectionError
// ends the application instead of swallowing further errors.
constexpr int kMaxRecycleExceptions = 100;

// A dropped network connection, the error the reconnect logic recovers from. On Firebird the
// network error code or SQLCODE -902; the driver reports a session it has already found lost
// without the SQLCODE, so a lost session counts too. On MySQL a lost session.
bool IsDroppedConnection(const driver::DriverError& e) {
  // For a MySQL error only the lost-session flag counts; the Firebird code and SQLCODE are not
  // looked at.
  if (SameText(e.Provider(), std::string(driver::kProviderMySQL))) return e.IsConnectionLost();
  return e.Code() == kInterBaseNetworkError || e.SqlCode() == kNetworkErrorSqlCode ||
         e.IsConnectionLost();
}

// Whole numbers: one or more decimal digits.
bool IsWholeNumber(const std::string& text) {
  // Signs, spaces and decimal points make text not whole, so "-1", " 1" and "1.0" all fall back to
  // text comparison.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Compares two trimmed metadata levels: as numbers when both are whole numbers ("10" is above
// "9"), else as text. Negative, zero or positive.
int CompareLevels(const std::string& a, const std::string& b) {
  if (IsWholeNumber(a) && IsWholeNumber(b)) {
    // Leading zeros are dropped but one digit is always left. "007" becomes "7", and "000" becomes
    // "0" because npos is clamped to size-1.
    const std::string x = a.substr(std::min(a.find_first_not_of('0'), a.size() - 1));
    const std::string y = b.substr(std::min(b.find_first_not_of('0'), b.size() - 1));
    // With no leading zeros, a longer digit string is the larger number. So "10" against "9" gives
    // 1 before any character is compared.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
  }
  // Text order puts "A10" below "A9".
  return a.compare(b);
}

// "major.minor.release" of a file version such as "11.3.0" or "11.3.0.7".
std::string MajorMinorRelease(const std::string& fileVersion) {
  std::vector<std::string> parts = Split(fileVersion, ".");
  parts.resize(3);
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string part = Trim(parts[i]);
    if (i > 0) text += ".";
    // A part that is not whole digits becomes 0, so "11.x.2" gives "11.0.2". Converting through
    // stoll also drops leading zeros ("011" gives "11").
    text += std::to_string(IsWholeNumber(part) ? std::stoll(part) : 0);
  }
  return text;
}

// Compares the trimmed level as text. A row whose end is empty or null is open-ended; otherwise
// the level must lie between start and end.
const char* const kVersionControlSql =
    "SELECT ID, VX_VERSION_ID, METADATA_START_NUM, METADATA_END_NUM FROM "
    "VX_METADATA_VERSION_CONTROL MVC\n"
    "WHERE\n"
    "  MVC.VX_VERSION_ID = :vxVersionID\n"
    "  AND\n"
    "  (\n"
    "    TRIM(:dbMetaData) >= TRIM(MVC.METADATA_START_NUM) and ((TRIM(MVC.METADATA_END_NUM) = '') "
    "or TRIM(MVC.METADATA_END_NUM) is null)\n"
    "    or\n"
    "    TRIM(:dbMetaData) BETWEEN TRIM(MVC.METADATA_START_NUM) AND TRIM(MVC.METADATA_END_NUM)\n"
    "  );";

// The rows of one program version, for the numeric comparison.
const char* const kVersionRowsSql =
    "SELECT ID, VX_VERSION_ID, METADATA_START_NUM, METADATA_END_NUM FROM "
    "VX_METADATA_VERSION_CONTROL MVC WHERE MVC.VX_VERSION_ID = :vxVersionID";

}  // namespace

TDataModuleDB::TDataModuleDB(std::function<void()> terminateApplication)
    : FTerminateApplication(std::move(terminateApplication)) {
  // Every connection gets the same provider, dialect, protocol, character set and user before its
  // own name and database file are set.
  for (TZel_Connection* connection : {&iboMedicalDBConnection, &IB_Connection1, &ibcImgWDB,
                                      &IB_BackupLogDB, &IB_ConnectionVXDOCS}) {
    connection->SetProviderName("InterBase");
    connection->SetSQLDialect(3);
    connection->SetProtocol(TProtocol::cpTCP_IP);
    connection->SetCharSet("ASCII");
    connection->SetCacheStatementHandles(false);
    connection->SetUsername("SYSDBA");
  }
  iboMedicalDBConnection.SetName("iboMedicalDBConnection");
  iboMedicalDBConnection.SetDatabaseName("C:\\gdbmed\\medical.gdb");
  IB_Connection1.SetName("IB_Connection1");
  IB_Connection1.SetDatabaseName("C:\\gdbmed\\DOCIMAGE.GDB");
  ibcImgWDB.SetName("ibcImgWDB");
  ibcImgWDB.SetDatabaseName("C:\\gdbmed\\doc_dw.gdb");
  IB_BackupLogDB.SetName("IB_BackupLogDB");
  IB_BackupLogDB.SetDatabaseName("C:\\gdbmed\\backuplog.gdb");
  IB_ConnectionVXDOCS.SetName("IB_ConnectionVXDOCS");
  IB_ConnectionVXDOCS.SetDatabaseName("C:\\gdbmed\\vxdocs.gdb");
  IB_ConnectionVXDOCS.SetTag(99);

  // Every transaction autocommits with read-committed isolation. Only the read-side ones get the
  // timeout properties; the write-side ones keep their defaults.
  const auto transaction = [](TZel_Transaction& t, TZel_Connection& on, bool readOnly,
                              bool timeouts) {
    t.SetIB_Connection(&on);
    t.SetReadOnly(readOnly);
    t.SetAutoCommit(true);
    t.SetIsolation(TIsolation::tiCommitted);
    if (timeouts) {
      t.TimeoutProps().AllowCheckOAT = 20;
      t.TimeoutProps().Attempt = 120;
    }
  };
  transaction(tr_Medical, iboMedicalDBConnection, true, true);
  transaction(IB_docimage, IB_Connection1, false, true);
  transaction(tr_ImageWarehouse, ibcImgWDB, false, true);
  transaction(tr_VXDocs, IB_ConnectionVXDOCS, true, true);
  transaction(tr_Medical_write, iboMedicalDBConnection, false, false);
  transaction(IB_docimage_write, IB_Connection1, false, false);
  transaction(tr_ImageWarehouse_write, ibcImgWDB, false, false);
  transaction(tr_VXDocs_write, IB_ConnectionVXDOCS, false, false);
  // Each connection's default is its first, read-side transaction. The backup log has no
  // transactions of its own.
  iboMedicalDBConnection.SetDefaultTransaction(&tr_Medical);
  IB_Connection1.SetDefaultTransaction(&IB_docimage);
  ibcImgWDB.SetDefaultTransaction(&tr_ImageWarehouse);
  IB_ConnectionVXDOCS.SetDefaultTransaction(&tr_VXDocs);

  // The four read-side transactions share one handler and tr_Medical_write has its own. Both leave
  // Fail set only when no recycle is running.
  const auto transactionError = [this](TZel_Transaction& t, const driver::DriverError& e,
                                       bool& fail) { tr_MedicalError(t, e, fail); };
  tr_Medical.OnError = transactionError;
  IB_docimage.OnError = transactionError;
  tr_ImageWarehouse.OnError = transactionError;
  tr_VXDocs.OnError = transactionError;
  tr_Medical_write.OnError = [this](TZel_Transaction& t, const driver::DriverError& e, bool& fail) {
    tr_Medical_writeError(t, e, fail);
  };
  // The medical and backup-log connections share this handler, so connecting either one makes the
  // medical connection the local connection.
  const auto afterConnect = [this](TZel_Connection& c) { iboMedicalDBConnectionAfterConnect(c); };
  const auto connectionError = [this](TZel_Connection& c, const driver::DriverError& e,
                                      bool& fail) { iboMedicalDBConnectionError(c, e, fail); };
  iboMedicalDBConnection.AfterConnect = afterConnect;
  iboMedicalDBConnection.OnError = connectionError;
  IB_Connection1.OnError = connectionError;
  IB_BackupLogDB.AfterConnect = afterConnect;
  IB_BackupLogDB.OnError = connectionError;

  // All three version queries run on the medical connection, and CompareVX_EXE_to_DB_Version reads
  // from them.
  for (TZelQuery* query : {&qUserRegiVer, &qVXMetaVerControl, &qChangelog}) {
    query->SetIB_Connection(&iboMedicalDBConnection);
  }
  qUserRegiVer.SetSQL("SELECT VERSION_ID\nFROM USER_REGISTERED");
  qVXMetaVerControl.SetSQL(kVersionControlSql);
  qChangelog.SetSQL("SELECT max(ID) as ID \nFROM changelog;");
}

TDataModuleDB::~TDataModuleDB() {
  // Set before anything is disconnected, so that iboMedicalDBConnectionError ignores errors raised
  // while the module closes its connections.
  FDestroying = true;
  Trace(".DataModuleDestroy:");
  FWasConnected = false;
  try {
    DisconnectIfConnected(iboMedicalDBConnection);
    DisconnectIfConnected(IB_Connection1);
    DisconnectIfConnected(ibcImgWDB);
    if (IB_BackupLogDB.Connected()) {
      Log().WriteWarning("Closing Log Files");
      IB_BackupLogDB.Disconnect();
    }
  } catch (const std::exception& e) {
    Log().WriteTrace(std::string("TDataModuleDB.DataModuleDestroy: EXCEPTION: ") + e.what());
  }
  // Nothing outside the module may keep using its connections.
  if (localDBConnection() == &iboMedicalDBConnection) SetLocalDBConnection(nullptr);
  if (TZelDocument::Connection() == &IB_ConnectionVXDOCS) TZelDocument::SetConnection(nullptr);
}

void TDataModuleDB::Trace(const std::string& suffix) { Log().WriteTrace(kClassName + suffix); }

void TDataModuleDB::TerminateApplication() {
  Log().WriteFatal(std::string(kClassName) + ": terminating the application");
  // Without a callback the process exits with a failure status.
  if (FTerminateApplication) {
    FTerminateApplication();
  } else {
    std::exit(EXIT_FAILURE);
  }
}

void TDataModuleDB::DisconnectIfConnected(TZel_Connection& connection) {
  if (connection.Connected()) connection.Disconnect();
}

// ---- Connecting
// ----------------------------------------------------------------------------------

void TDataModuleDB::ConnectDatabase(TZel_Connection& connection, const std::string& dbType,
                                    TZel_Transaction* read, TZel_Transaction* write) {
  // CreateConnection is applied before connecting. Connect is skipped when the connection is
  // already open, and the transactions are pointed at the connection afterwards.
  CreateConnection(connection, dbType, false);
  Log().WriteTrace("Connecting to " + connection.Database());
  if (!connection.Connected()) connection.Connect();
  if (read != nullptr) read->SetIB_Connection(&connection);
  if (write != nullptr) write->SetIB_Connection(&connection);
}

bool TDataModuleDB::ConnectMedical() {
  Trace(".ConnectMedical:");
  iboMedicalDBConnection.SetDatabaseName("");
  try {
    ConnectDatabase(iboMedicalDBConnection, "MEDICAL", &tr_Medical, &tr_Medical_write);
  } catch (const std::exception& e) {
    // Wraps any failure in a zel Exception naming the database. MakeConnections and
    // RecycleConnections both catch it as std::exception.
    throw Exception("Cannot connect to medical database (" + iboMedicalDBConnection.DatabaseName() +
                    ") Error: " + e.what());
  }
  return true;
}

bool TDataModuleDB::ConnectDocImage(bool Warn) {
  Trace(".ConnectDocImage:");
  try {
    ConnectDatabase(IB_Connection1, "IMAGE", &IB_docimage, &IB_docimage_write);
  } catch (const std::exception&) {
    // Warn only controls logging; a failure returns false either way.
    if (Warn) {
      Log().WriteInfo("Cannot connect to image database (" + IB_Connection1.DatabaseName() + ")." +
                      "\r" +
                      "You may continue using the application; however, scanned documents and "
                      "images will not be accessible.");
    }
    return false;
  }
  // The image warehouse is optional: the image database counts as connected without it.
  ConnectDoc_dw(false);
  // Stays true even when ConnectDoc_dw fails, because that result is ignored.
  return true;
}

bool TDataModuleDB::ConnectDoc_dw(bool Warn) {
  Trace(".ConnectDoc_dw:");
  try {
    ConnectDatabase(ibcImgWDB, "IMAGE_WAREHOUSE", &tr_ImageWarehouse, &tr_ImageWarehouse_write);
  } catch (const std::exception& e) {
    if (Warn) {
      Log().WriteError("Cannot connect to image warehouse database (" + ibcImgWDB.DatabaseName() +
                       ") Error: " + e.what());
    }
    return false;
  }
  return true;
}

bool TDataModuleDB::ConnectVXDOCS(bool Warn) {
  Trace(".ConnectVXDOCS:");
  try {
    ConnectDatabase(IB_ConnectionVXDOCS, "DOCUMENT", &tr_VXDocs, &tr_VXDocs_write);
  } catch (const std::exception& e) {
    if (Warn) {
      Log().WriteInfo("Cannot connect to document repository (" +
                      IB_ConnectionVXDOCS.DatabaseName() + ") Error: " + e.what());
    }
    return false;
  }
  return true;
}

bool TDataModuleDB::ConnectBackupLog(bool Warn) {
  Trace(".ConnectBackupLog:");
  // While the backup log connects, its errors are not taken for a dropped medical connection.
  FWasConnected = false;
  // The result is tracked separately so that FWasConnected is restored even when connecting fails.
  bool connected = true;
  try {
    ConnectDatabase(IB_BackupLogDB, "LOG", nullptr, nullptr);
  } catch (const std::exception& e) {
    if (Warn) {
      Log().WriteInfo("Cannot connect to backups database (" + IB_BackupLogDB.DatabaseName() +
                      ")  " + e.what());
    }
    connected = false;
  }
  FWasConnected = true;
  return connected;
}

bool TDataModuleDB::MakeConnections(bool SilentMode) {
  Trace(".MakeConnections::");
  Log().WriteTrace("Run as First Instance");
  bool result = false;
  // Kept false while connecting, so errors raised by a failed connect are not taken for a dropped
  // connection. ConnectDocImage and ConnectVXDOCS catch their own errors, so only a ConnectMedical
  // failure leaves it false.
  FWasConnected = false;
  try {
    ConnectMedical();
    Log().WriteTrace("completed: ConnectMedical(True)");
    Log().WriteTrace("completed: SchemaCacheDir ");
    ConnectDocImage(!SilentMode);
    ConnectVXDOCS(!SilentMode);
    FWasConnected = true;
    result = true;
  } catch (const std::exception& e) {
    // Silent or not, the message goes to the error log: there is no one to show a box to.
    Log().WriteError(std::string("Database connection error: ") + e.what());
  }
  return result;
}

// ---- Dropping and recycling
// ----------------------------------------------------------------------

void TDataModuleDB::DropConnections() {
  Trace(".DropConnections;:");
  // Cleared first, so disconnect errors reach the error handler as ignorable.
  FWasConnected = false;
  try {
    DisconnectIfConnected(iboMedicalDBConnection);
    DisconnectIfConnected(IB_Connection1);
    DisconnectIfConnected(ibcImgWDB);
    DisconnectIfConnected(IB_BackupLogDB);
    DisconnectIfConnected(IB_ConnectionVXDOCS);
  } catch (const std::exception& e) {
    Log().WriteTrace(std::string("TDataModuleDB.DropConnections: EXCEPTION: ") + e.what());
  }
}

bool TDataModuleDB::TryingToRecycle() {
  Trace(".TryingToRecycle::");
  return FTryingToRecycle;
}

void TDataModuleDB::DisconnectIBConnection(TZel_Connection& AConnection) {
  Trace(".DisconnectIBConnection:");
  // Rolled back first: closing the connection would commit what its transactions hold.
  for (TZel_Transaction* transaction : AConnection.Transactions()) {
    if (!transaction->Active()) continue;
    try {
      transaction->Rollback();
    } catch (...) {  // counted: the connection is being dropped anyway
      // Each failure counts toward kMaxRecycleExceptions, as do errors swallowed by the error
      // handler during the recycle.
      ++FRecycleExceptionCount;
    }
  }
  try {
    AConnection.Disconnect();
  } catch (...) {  // a connection that cannot be closed cleanly is closed enough
  }
  // Statements are closed after the disconnect, with controls disabled so that bound views are not
  // refreshed while each one closes.
  for (int i = 0; i < AConnection.StatementCount(); ++i) {
    TSqlQuery* query = AConnection.Statements(i);
    try {
      query->DisableControls();
      if (query->Active()) query->Close();
      query->EnableControls();
    } catch (...) {  // counted: the query is closed as far as it can be
      ++FRecycleExceptionCount;
    }
  }
}

void TDataModuleDB::RecycleConnections() {
  Trace(".RecycleConnections;:");
  // Only recycles after a successful MakeConnections; otherwise a dropped connection has nothing
  // to restore.
  if (!FWasConnected) return;
  // The medical connection goes last, after every other connection's transactions have been rolled
  // back and closed.
  DisconnectIBConnection(ibcImgWDB);
  DisconnectIBConnection(IB_Connection1);
  DisconnectIBConnection(IB_BackupLogDB);
  DisconnectIBConnection(IB_ConnectionVXDOCS);
  DisconnectIBConnection(iboMedicalDBConnection);
  bool reconnected = false;
  try {
    // Short-circuits, so a failed image connect skips ConnectVXDOCS and counts as a failed
    // recycle. ConnectMedical returns only true or throws.
    reconnected = ConnectMedical() && ConnectDocImage(false) && ConnectVXDOCS(true);
  } catch (const std::exception& e) {
    Log().WriteError(std::string(kClassName) + ".RecycleConnections: " + e.what());
  }
  if (!reconnected) {
    Log().WriteError(
        "Cannot reconnect to database after dropped network connection. Press [OK] to exit "
        "application, then try to restart.");
    // Returns even though TerminateApplication was called, because a supplied callback may return.
    TerminateApplication();
    return;
  }
  Log().WriteInfo(std::string(kClassName) +
                  ".RecycleConnections: reconnected after a dropped network connection");
}

// ---- Event handlers
// ------------------------------------------------------------------------------

void TDataModuleDB::iboMedicalDBConnectionAfterConnect(TZel_Connection& Sender) {
  (void)Sender;  // the backup log's connect makes the medical connection current too
  Trace(".iboMedicalDBConnectionAfterConnect:");
  SetLocalDBConnection(&iboMedicalDBConnection);
}

void TDataModuleDB::iboMedicalDBConnectionError(TZel_Connection& Sender,
                                                const driver::DriverError& E, bool& Fail) {
  (void)Sender;
  Trace(".iboMedicalDBConnectionError:");
  // Errors while the module is destroyed or still connecting are left as they are.
  if (FDestroying || !FWasConnected) return;
  // Checked before the counting below. The 101st counted error (count above 100) ends the
  // application.
  if (FTryingToRecycle && FRecycleExceptionCount > kMaxRecycleExceptions) {
    Log().WriteError(
        "Too many problems attempting to reconnect \r\ndatabase after lost network connection. "
        "\r\nPlease repair, then restart application.");
    TerminateApplication();
    return;
  }
  // During a recycle every error is swallowed and counted, so the reconnect is not interrupted by
  // errors from connections being torn down.
  if (FTryingToRecycle) {
    Fail = false;
    ++FRecycleExceptionCount;
    return;
  }
  // Errors other than a dropped connection keep Fail unchanged and go on as ordinary errors.
  if (!IsDroppedConnection(E)) return;
  // The box offers Abort and Retry; with no one to ask, Retry is taken.
  Log().WriteError(
      "Database connection has dropped. Press [Retry] to try to reconnect. Press [Abort] to exit, "
      "then restart application. If you get this message repeatedly or the program behaves "
      "erratically after an attempted Retry, exit and seek assistance for the problem. Otherwise "
      "irretrievable loss of medical records could occur.");
  // The count starts at zero for each recycle. The flag is cleared on both paths, and a thrown
  // error is passed on after clearing it.
  FTryingToRecycle = true;
  FRecycleExceptionCount = 0;
  try {
    RecycleConnections();
  } catch (...) {
    FTryingToRecycle = false;
    throw;
  }
  FTryingToRecycle = false;
  Fail = false;
}

void TDataModuleDB::tr_MedicalError(TZel_Transaction& Sender, const driver::DriverError& E,
                                    bool& Fail) {
  (void)Sender;
  (void)E;
  Trace(".tr_MedicalError:");
  // A transaction error fails normally unless a recycle is running, when it is swallowed.
  Fail = !FTryingToRecycle;
}

void TDataModuleDB::tr_Medical_writeError(TZel_Transaction& Sender, const driver::DriverError& E,
                                          bool& Fail) {
  (void)Sender;
  (void)E;
  Trace(".tr_MedicalError_write:");
  Fail = !FTryingToRecycle;
}

// ---- Version check
// -------------------------------------------------------------------------------

bool TDataModuleDB::CompareVX_EXE_to_DB_Version(std::string& vxVerInfo, std::string& dbVerInfo) {
  Trace(".CompareVX_EXE_to_DB_Version:");
  const std::string fileVersion = VersionInfoValue("FileVersion");
  // Without a file version there is nothing to compare, so the check fails without touching the
  // database.
  if (fileVersion.empty()) return false;
  try {
    vxVerInfo = MajorMinorRelease(fileVersion);
    TZel_Connection* local = localDBConnection();
    // MySQL masters with a CHANGELOG table use its highest ID as the level and a "_mysql" suffix
    // on the program version.
    if (local != nullptr && local->ProviderName() == "MySQL" && TableExists("CHANGELOG")) {
      vxVerInfo += "_mysql";
      qChangelog.Close();
      qChangelog.Open();
      // No row gives an empty level. An empty level is not a whole number, so it goes to the text
      // comparison in the statement.
      dbVerInfo = qChangelog.Eof() ? std::string() : qChangelog.FieldByName("ID").AsString();
      qChangelog.Close();
    } else {
      qUserRegiVer.Close();
      qUserRegiVer.Open();
      dbVerInfo =
          qUserRegiVer.Eof() ? std::string() : qUserRegiVer.FieldByName("VERSION_ID").AsString();
      qUserRegiVer.Close();
    }

    const std::string level = Trim(dbVerInfo);
    bool allowed = false;
    // Whole-number levels are compared row by row. For example, level "10" with start "9" and
    // empty end is allowed here, while the statement's text comparison would reject it.
    if (IsWholeNumber(level)) {
      // The statement compares text, which puts "9" above "10": whole numbers are compared here.
      auto rows = CreateQuery(false, &iboMedicalDBConnection);
      rows->SetSQL(kVersionRowsSql);
      rows->ParamByName("vxVersionID").SetAsString(vxVerInfo);
      rows->Open();
      for (; !rows->Eof() && !allowed; rows->Next()) {
        const TField& start = rows->FieldByName("METADATA_START_NUM");
        const TField& end = rows->FieldByName("METADATA_END_NUM");
        if (start.IsNull()) continue;  // no lower bound: never matched, as in the statement
        const bool fromStart = CompareLevels(level, Trim(start.AsString())) >= 0;
        const std::string upper = end.IsNull() ? std::string() : Trim(end.AsString());
        // A null or blank end means no upper bound. For example, level "12" with start "9" and end
        // "11" fails because 12 > 11.
        allowed = fromStart && (upper.empty() || CompareLevels(level, upper) <= 0);
      }
      rows->Close();
    } else {
      qVXMetaVerControl.Close();
      qVXMetaVerControl.ParamByName("vxVersionID").SetAsString(vxVerInfo);
      qVXMetaVerControl.ParamByName("dbMetaData").SetAsString(dbVerInfo);
      qVXMetaVerControl.Open();
      // Any matching row allows the version.
      allowed = !qVXMetaVerControl.Eof();
      qVXMetaVerControl.Close();
    }
    if (!allowed) {
      Log().WriteWarning(std::string(kClassName) + ".CompareVX_EXE_to_DB_Version: version " +
                         vxVerInfo + " is not allowed for database metadata level '" + dbVerInfo +
                         "' (no matching VX_METADATA_VERSION_CONTROL row)");
    }
    return allowed;
  } catch (const EAbort&) {
    throw;  // already dealt with by the connection's error handler
  } catch (const std::exception& e) {
    Log().WriteError(std::string(kClassName) + ".CompareVX_EXE_to_DB_Version: " + e.what());
    // Logged, then raised again with the method name in front of the original message.
    RaiseChained("CompareVX_EXE_to_DB_Version: ", e);
  }
}

void TDataModuleDB::DeleteTempLocationFiles() {
  const std::string folder = LocalFolder() + TempLocationName;
  Trace(".DeleteTempLocationFiles;: " + folder);
  // Both parts must be present. An empty folder would make the path relative to the working
  // directory, and an empty name would remove the whole local folder.
  if (LocalFolder().empty() || TempLocationName.empty()) return;
  std::error_code ec;
  // The error_code overloads are used, so a missing or locked folder is skipped without raising.
  if (std::filesystem::exists(folder, ec)) std::filesystem::remove_all(folder, ec);
}

}  // namespace zel
