#pragma once

#include <functional>
#include <string>

#include "zelkit/data/driver/driver.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_trans.h"

// The desktop data module (unit DMdb): the databases of one practice for a program that works on
// a single practice, and the recovery from a dropped network connection.
namespace zel {

// The five connections of one practice (medical, image, image warehouse, document repository,
// backup log), a read and a write transaction for four of them, the three queries of the version
// check, and the logic that makes, drops and recycles the connections.
//
// Every connection is set up from the site configuration by CreateConnection ("MEDICAL",
// "IMAGE", "IMAGE_WAREHOUSE", "DOCUMENT", "LOG") when it connects. The medical connection, once
// connected, becomes localDBConnection (after-connect handler of the medical and backup-log
// connections).
//
// Notifications that a desktop program shows in message boxes are log lines here: error boxes at
// error level, information boxes at info level. Where a box would offer Abort and Retry, Retry is
// taken. Terminating the application calls the function given at construction.
//
// Transactions: the read transactions are the connections' default transactions; the write
// transactions are bound to their connections but not given to queries as update transactions,
// so that every write is committed when it is made (the queries of the data layer run a write
// without an active transaction on its own and commit it at once, while a write that joins an
// active transaction would wait for the transaction's close).
//
// Threads: used by one thread (the one that makes the connections); the error handlers run on the
// thread of the failing operation. Not thread-safe.
class TDataModuleDB {
 public:
  // `terminateApplication` ends the program with a failure (a service: stop with a failure exit
  // code). It is called from inside an error handler and must return; the failing operation
  // then ends with an exception. Without it, the process exits with status 1.
  explicit TDataModuleDB(std::function<void()> terminateApplication = {});
  // DataModuleDestroy: disconnects the medical, image, image-warehouse and backup-log databases.
  ~TDataModuleDB();
  TDataModuleDB(const TDataModuleDB&) = delete;
  TDataModuleDB& operator=(const TDataModuleDB&) = delete;

  // The class name written at the head of trace lines.
  static constexpr const char* kClassName = "TDataModuleDB";

  // Connects the medical database (required), then the image database with the image warehouse
  // and the document repository (optional: their failure leaves the result true). Returns false
  // when the medical database cannot be connected, after logging "Database connection error: " +
  // the cause at error level. The backup log is not connected. Never raises.
  bool MakeConnections(bool SilentMode);
  // Disconnects all five connections. Never raises.
  void DropConnections();
  // After a dropped network connection: disconnects every connection (DisconnectIBConnection),
  // then connects the medical database, the image database and the document repository again.
  // When one of them fails, logs the reconnect failure and terminates the application. Does
  // nothing before MakeConnections has connected the medical database.
  void RecycleConnections();
  // True while RecycleConnections runs from the error handler.
  bool TryingToRecycle();
  // Rolls back the connection's active transactions, disconnects it and closes its queries; every
  // failure is counted (FRecycleExceptionCount) and otherwise ignored.
  void DisconnectIBConnection(TZel_Connection& AConnection);

  // Connects the medical database. Raises zel::Exception "Cannot connect to medical database (" +
  // name + ") Error: " + cause on failure.
  bool ConnectMedical();
  // Connects the image database, then the image warehouse (whose failure is ignored). False on
  // failure (logged at info level when `Warn`).
  bool ConnectDocImage(bool Warn);
  // Connects the image-warehouse database. False on failure (logged at error level when `Warn`).
  bool ConnectDoc_dw(bool Warn);
  // Connects the document-repository database. False on failure (logged at info level when
  // `Warn`).
  bool ConnectVXDOCS(bool Warn);
  // Connects the backup-log database. False on failure (logged at info level when `Warn`).
  bool ConnectBackupLog(bool Warn);

  // Whether this program's version (major.minor.release of the file version) is allowed for the
  // metadata level of the database on localDBConnection, by the rows of
  // VX_METADATA_VERSION_CONTROL: a row of the version whose range (METADATA_START_NUM up to
  // METADATA_END_NUM, open-ended when that is empty or null) holds the level. The level is the
  // highest CHANGELOG key on MySQL databases that have that table (the version then gets the
  // suffix "_mysql"), else USER_REGISTERED.VERSION_ID. Two whole numbers compare as numbers ("10"
  // is above "9"); other values as trimmed text. Sets `vxVerInfo` and `dbVerInfo` to the compared
  // values. A false answer is logged at warning level. A database error is logged and raised as
  // zel::Exception ("CompareVX_EXE_to_DB_Version: " + cause); a suppressed one as EAbort.
  bool CompareVX_EXE_to_DB_Version(std::string& vxVerInfo, std::string& dbVerInfo);
  // Deletes the folder LocalFolder() + TempLocationName with its contents, when both are set and
  // it exists. Nothing in this system sets TempLocationName. Never raises.
  void DeleteTempLocationFiles();

  // ---- Event handlers (wired to the components at construction) -------------------------------

  // localDBConnection := the medical connection.
  void iboMedicalDBConnectionAfterConnect(TZel_Connection& Sender);
  // A database error of the medical, image or backup-log connection: a dropped network connection
  // (Firebird 335544721 or SQLCODE -902; a lost MySQL session) after MakeConnections is recovered
  // by RecycleConnections and suppressed; errors while recycling are suppressed and counted (more
  // than 100 terminate the application); every other error is raised.
  void iboMedicalDBConnectionError(TZel_Connection& Sender, const driver::DriverError& E,
                                   bool& Fail);
  // Errors of the read transactions and of the medical write transaction: suppressed while
  // recycling, raised otherwise.
  void tr_MedicalError(TZel_Transaction& Sender, const driver::DriverError& E, bool& Fail);
  void tr_Medical_writeError(TZel_Transaction& Sender, const driver::DriverError& E, bool& Fail);

  // ---- Components, in the order of the module's form --------------------------------------------

  TZel_Transaction tr_Medical;
  TZel_Connection iboMedicalDBConnection;
  TZel_Transaction IB_docimage;
  TZel_Connection IB_Connection1;  // image database
  TZel_Connection ibcImgWDB;       // image-warehouse database
  TZel_Transaction tr_ImageWarehouse;
  TZel_Connection IB_BackupLogDB;
  TZel_Connection IB_ConnectionVXDOCS;  // document repository
  TZel_Transaction tr_VXDocs;
  TZelQuery qUserRegiVer;
  TZel_Transaction tr_Medical_write;
  TZel_Transaction IB_docimage_write;
  TZel_Transaction tr_ImageWarehouse_write;
  TZel_Transaction tr_VXDocs_write;
  TZelQuery qVXMetaVerControl;
  TZelQuery qChangelog;

  // The temporary-location name of DeleteTempLocationFiles (empty).
  std::string TempLocationName;

 private:
  // Sets the connection up for database kind `dbType`, connects it when not connected and binds
  // its transactions to it. Raises the connection's failure.
  void ConnectDatabase(TZel_Connection& connection, const std::string& dbType,
                       TZel_Transaction* read, TZel_Transaction* write);
  void DisconnectIfConnected(TZel_Connection& connection);
  void TerminateApplication();
  void Trace(const std::string& suffix);

  std::function<void()> FTerminateApplication;
  int FRecycleExceptionCount = 0;
  bool FTryingToRecycle = false;
  bool FWasConnected = false;
  bool FDestroying = false;
};

}  // namespace zel
