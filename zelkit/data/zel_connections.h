#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelkit/data/driver/server_address.h"
#include "zelkit/data/zel_conn.h"

// The tenants of an installation (unit ZelConnections): one bundle of database connections per
// client practice, the list of the zone's clients read from the master database, and the
// password trial that finds out by connecting which stored form a password is in.
//
// Threading: a list and its bundles are used by one thread at a time (the service's event-loop
// thread builds, walks and releases them).
namespace zel {

class TConnectionPool;
class TSqlQuery;
class TZelConnectionSetup;

// Finds the password of `connection` by connecting: its Password holds the stored form. Tries the
// current form first; when the database refuses the login, or the stored text is not in the
// current form, tries the older form (the cloud AES-hex form when `cloud`, else the on-premise
// XOR form). A server that cannot be reached, or any other failure, ends the trial with the
// current form's password. Returns the password left on the connection: the decoded one, or
// empty text when the older form could not be decoded. The connection is left disconnected.
// Trace lines name the `label` (the database type such as "MEDICAL") and never a password.
// Raises only what is not a zel::Exception (the data layer's own failures are logged).
std::string TestDecryptedPswd(TZel_Connection& connection, const std::string& label, bool cloud);

// One client practice: its connections (medical, image, image warehouse, document, log, update),
// name, customer number and availability flags. Owns its six connections.
class TZelConnection {
 public:
  // Six new, empty connections; every availability flag true.
  TZelConnection();
  // Frees the six connections (disconnecting them). When the document repository uses this
  // bundle's document connection, the repository is left without a connection.
  ~TZelConnection();
  TZelConnection(const TZelConnection&) = delete;
  TZelConnection& operator=(const TZelConnection&) = delete;

  // Disconnects, when connected, in this order: medical, image, image warehouse, document,
  // update, log (those never opened no longer open on first use). The document repository stops
  // using this bundle's document connection.
  void DisconnectConnectionToPool();
  // Database name, user name and role of the medical, image, document, log and update
  // connections, one block each, CR LF line breaks and a tab before each detail line. Passwords
  // never appear.
  std::string ToDebugString() const;

  // <kind>Connection: the connection object; Set<kind>Connection copies the settings of
  // `source` (provider "InterBase" first so that the provider options apply, then server,
  // database name, database, port, user name, password, SQL dialect, role, character set and
  // Tag, the call watchdog; last the source's provider). <kind>ConnectionOffset is the Tag (the
  // client's time offset in minutes); Pass, Role and User the password, SQL role and user name.
  TZel_Connection& MedicalConnection() { return conMedical; }
  void SetMedicalConnection(const TZel_Connection& source) { CopySettings(source, conMedical); }
  int MedicalConnectionOffset() const { return conMedical.Tag(); }
  void SetMedicalConnectionOffset(int value) { conMedical.SetTag(value); }
  const std::string& MedicalConnectionPass() const { return conMedical.Password(); }
  void SetMedicalConnectionPass(const std::string& value) { conMedical.SetPassword(value); }
  const std::string& MedicalConnectionRole() const { return conMedical.SQLRole(); }
  void SetMedicalConnectionRole(const std::string& value) { conMedical.SetSQLRole(value); }
  const std::string& MedicalConnectionUser() const { return conMedical.Username(); }
  void SetMedicalConnectionUser(const std::string& value) { conMedical.SetUsername(value); }

  TZel_Connection& ImageConnection() { return conImages; }
  void SetImageConnection(const TZel_Connection& source) { CopySettings(source, conImages); }
  int ImageConnectionOffset() const { return conImages.Tag(); }
  void SetImageConnectionOffset(int value) { conImages.SetTag(value); }
  const std::string& ImageConnectionPass() const { return conImages.Password(); }
  void SetImageConnectionPass(const std::string& value) { conImages.SetPassword(value); }
  const std::string& ImageConnectionRole() const { return conImages.SQLRole(); }
  void SetImageConnectionRole(const std::string& value) { conImages.SetSQLRole(value); }
  const std::string& ImageConnectionUser() const { return conImages.Username(); }
  void SetImageConnectionUser(const std::string& value) { conImages.SetUsername(value); }

  TZel_Connection& ImageWarehouseConnection() { return conImageWarehouse; }
  void SetImageWarehouseConnection(const TZel_Connection& source) {
    CopySettings(source, conImageWarehouse);
  }
  int ImageWarehouseConnectionOffset() const { return conImageWarehouse.Tag(); }
  void SetImageWarehouseConnectionOffset(int value) { conImageWarehouse.SetTag(value); }
  const std::string& ImageWarehouseConnectionPass() const { return conImageWarehouse.Password(); }
  void SetImageWarehouseConnectionPass(const std::string& value) {
    conImageWarehouse.SetPassword(value);
  }
  const std::string& ImageWarehouseConnectionRole() const { return conImageWarehouse.SQLRole(); }
  void SetImageWarehouseConnectionRole(const std::string& value) {
    conImageWarehouse.SetSQLRole(value);
  }
  const std::string& ImageWarehouseConnectionUser() const { return conImageWarehouse.Username(); }
  void SetImageWarehouseConnectionUser(const std::string& value) {
    conImageWarehouse.SetUsername(value);
  }

  TZel_Connection& DocumentConnection() { return conDocs; }
  void SetDocumentConnection(const TZel_Connection& source) { CopySettings(source, conDocs); }
  int DocumentConnectionOffset() const { return conDocs.Tag(); }
  void SetDocumentConnectionOffset(int value) { conDocs.SetTag(value); }
  const std::string& DocumentConnectionPass() const { return conDocs.Password(); }
  void SetDocumentConnectionPass(const std::string& value) { conDocs.SetPassword(value); }
  const std::string& DocumentConnectionRole() const { return conDocs.SQLRole(); }
  void SetDocumentConnectionRole(const std::string& value) { conDocs.SetSQLRole(value); }
  const std::string& DocumentConnectionUser() const { return conDocs.Username(); }
  void SetDocumentConnectionUser(const std::string& value) { conDocs.SetUsername(value); }

  TZel_Connection& LogConnection() { return conLog; }
  void SetLogConnection(const TZel_Connection& source) { CopySettings(source, conLog); }
  int LogConnectionOffset() const { return conLog.Tag(); }
  void SetLogConnectionOffset(int value) { conLog.SetTag(value); }
  const std::string& LogConnectionPass() const { return conLog.Password(); }
  void SetLogConnectionPass(const std::string& value) { conLog.SetPassword(value); }
  const std::string& LogConnectionRole() const { return conLog.SQLRole(); }
  void SetLogConnectionRole(const std::string& value) { conLog.SetSQLRole(value); }
  const std::string& LogConnectionUser() const { return conLog.Username(); }
  void SetLogConnectionUser(const std::string& value) { conLog.SetUsername(value); }

  TZel_Connection& UpdateConnection() { return conUpdate; }
  void SetUpdateConnection(const TZel_Connection& source) { CopySettings(source, conUpdate); }

  // CUSTOMER.NAME and CUSTOMER.CORVANE_ID of the client.
  const std::string& PracticeName() const { return CustomerName; }
  int32_t VX_ID() const { return CorvaneID; }

  // Copies the connection settings as the <kind>Connection setters do (and the call watchdog).
  static void CopySettings(const TZel_Connection& source, TZel_Connection& target);

  TZel_Connection conMedical;
  TZel_Connection conImages;
  TZel_Connection conDocs;
  TZel_Connection conLog;
  TZel_Connection conUpdate;
  int32_t CorvaneID = 0;
  std::string CustomerName;
  TZel_Connection conImageWarehouse;
  // May the database of that kind be connected (all true; nothing in the program clears them).
  bool isMedicalAvailable = true;
  bool isImageAvailable = true;
  bool isDocumentAvailable = true;
  bool isLogAvailable = true;
  bool isImageWarehouseAvailable = true;
  bool isUpdateAvailable = true;
};

// The clients of this installation's zone, read from the master database (multi-tenant), or one
// client built from the site configuration when it holds no master password (single tenant).
class TZelConnectionList {
 public:
  // Reads the site configuration (TZelConnectionSetup) and builds the list for this executable
  // (ExeFileName) and the configured zone. Readies the document, image, log and medical
  // databases in GetConnectionsForIndex. Every client database is connected once while the list
  // is built (password trial) and left disconnected. Raises what the configuration raises
  // (EFileNotFoundException), a malformed master password's decoding error and the database's
  // error when the master cannot be connected; a failing master statement is logged and raised.
  TZelConnectionList();
  // The same for application `AppName`, with three differences: the log databases are not
  // connected by GetConnectionsForIndex, the master's server is not taken from the configuration
  // (the data layer's default host), and ZoneID stays 0.
  explicit TZelConnectionList(const std::string& AppName);
  // As TZelConnectionList(), with every connection of the list (master, clients, HL7) bounded by
  // `watchdog` (see driver::CallWatchdog; nullptr: unbounded).
  explicit TZelConnectionList(std::shared_ptr<driver::CallWatchdog> watchdog);
  // Frees every bundle, the master connection and the HL7 connection.
  ~TZelConnectionList();
  TZelConnectionList(const TZelConnectionList&) = delete;
  TZelConnectionList& operator=(const TZelConnectionList&) = delete;

  // Readies the bundle's databases whose should-connect flag is set, in the order document,
  // image, image warehouse, log, medical, update (connected ones and unavailable ones are
  // skipped): the medical database is connected now, every other kind is left to open on first
  // use (TZel_Connection::OpenOnFirstUse: the first query or transaction on it connects it) until
  // DisconnectConnectionsToPool. The document connection becomes the document repository's
  // connection. A database that cannot be connected is logged (TRACE "TZelConnectionList.
  // GetConnectionsForIndex: conDocs.Connect Error" + message, and a DEBUG line with the bundle's
  // ToDebugString): the medical one here, another kind when its first use fails, which then
  // raises the failure to that user. Returns the bundle (owned by the list). Raises
  // zel::Exception for an index out of range.
  TZelConnection* GetConnectionsForIndex(int index);
  // The bundle at `index`, nothing connected (owned by the list). Raises zel::Exception for an
  // index out of range.
  TZelConnection* GetDatabaseInfoForIndex(int index);
  // A database server a client's work waits on, with the settings of the client's first database
  // on it (enough to ask the server whether it answers).
  struct TClientServer {
    driver::ServerAddress server;
    driver::ConnectParams settings;
  };
  // The servers of the bundle's databases that GetConnectionsForIndex connects (each once, in its
  // order). Raises zel::Exception for an index out of range.
  std::vector<TClientServer> ServersForIndex(int index);
  // The last bundle whose customer number is `vxID`, or nullptr.
  TZelConnection* GetDatabaseInfoForVXID(int32_t vxID);
  // Disconnects, when connected, the bundle's document, image, image warehouse, log, medical and
  // update connections, in that order; those never opened no longer open on first use. Raises
  // zel::Exception for an index out of range.
  void DisconnectConnectionsToPool(int index);

  // Counts calls while the master is available; every 100th call (or every `loopCount`th) frees
  // the bundles and reads the clients again, for the application and zone the list was built
  // for. Pointers to the old bundles are invalid afterwards. A failing master statement is logged
  // and raised, leaving the list empty.
  void RefreshList();
  void RefreshList(int loopCount);
  // Frees the bundles and rebuilds the list from every customer database of zone `ZoneID`,
  // without credentials (user names and passwords stay empty and no password trial runs); sets
  // isSafeMode for good. Raises the database's error for a failing statement.
  void AddAllDatabaseConnections(int32_t ZoneID);
  // Does nothing.
  void SetConnectionListCredentials(const std::string& appName);

  // Calls of RefreshList since the last rebuild (not the number of clients).
  int Count() const { return counter; }
  void SetCount(int value) { counter = value; }
  // The zone's HL7 database, made on the first request: from the master's STATIC_DATABASE row of
  // the zone (the master's provider), or, without a master, from the configuration's medical
  // settings with the HL7 database name. nullptr when the master has no row for the zone or the
  // look-up fails (logged). Owned by the list.
  TZel_Connection* HL7Connection();
  // Disconnects and frees the current HL7 connection and keeps `connection`.
  void SetHL7Connection(std::unique_ptr<TZel_Connection> connection);
  // The master database connection (owned by the list).
  TZel_Connection& MasterConnection() { return *conMaster; }
  // Makes `connection` the master connection; the previous one is disconnected and freed.
  void SetMasterConnection(std::unique_ptr<TZel_Connection> connection);
  // The zone served (0 for a list made with an application name).
  int32_t ZoneID() const { return aZoneID; }
  // The pool the clients' connections take their sessions from and return them to, so that a
  // client's databases stay attached between ticks (options from the site configuration, see
  // ReadConnectionPoolOptions). The master and HL7 connections keep sessions of their own.
  const std::shared_ptr<TConnectionPool>& ConnectionPool() const { return pool_; }
  // The watchdog the list's connections are bounded by (nullptr: none).
  const std::shared_ptr<driver::CallWatchdog>& CallWatchdog() const { return watchdog_; }

  bool shouldConnectToDocument = true;
  bool shouldConnectToImage = true;
  bool shouldConnectToImageWarehouse = false;
  bool shouldConnectToLogs = true;
  bool shouldConnectToMedical = true;
  bool shouldConnectToUpdate = false;
  // The clients in master order (customer name, then customer number).
  std::vector<std::unique_ptr<TZelConnection>> dbConnections;
  bool isMasterAvailable = false;
  bool isSafeMode = false;

 private:
  void Build(const std::string& appName, bool withAppName);
  // One database kind of a bundle as GetConnectionsForIndex goes through them: whether it is to
  // be connected, its connection, and the names its log lines give it.
  struct TConnectKind {
    bool shouldConnect;
    TZel_Connection& connection;
    bool available;
    const char* traceName;
    const char* debugName;
  };
  // The bundle's kinds in the order GetConnectionsForIndex connects them.
  std::array<TConnectKind, 6> ConnectKinds(TZelConnection& bundle) const;
  void BuildSingleTenant(TZelConnectionSetup& setup);
  void ClearBundles();
  TZelConnection& BundleAt(int index);
  void addConnections(const std::string& appName, int32_t zone);
  void ReadRows(TSqlQuery& query);
  std::unique_ptr<TZel_Connection> setConnection(TSqlQuery& row);
  std::unique_ptr<TZel_Connection> setSafeConnection(TSqlQuery& row);
  std::unique_ptr<TZel_Connection> MakeConnection(TSqlQuery& row, const std::string& prefix,
                                                  const std::string& typeNote);
  std::unique_ptr<TZel_Connection> MasterHL7Connection();

  std::shared_ptr<TConnectionPool> pool_;
  std::shared_ptr<driver::CallWatchdog> watchdog_;
  std::unique_ptr<TZel_Connection> conMaster;
  std::unique_ptr<TZel_Connection> conHL7;
  int counter = 0;
  int32_t aZoneID = 0;
  // What the list was built for, so that a refresh reads the same clients again.
  std::string builtAppName_;
  int32_t builtZone_ = 1;
};

// True when `table` has `column` in the database of `connection`, asked through the catalog of
// the connection's own provider (SHOW COLUMNS on MySQL, RDB$RELATION_FIELDS on InterBase);
// false for another provider. Connects the connection when needed; raises the database's error.
bool ProviderColumnExists(const std::string& table, const std::string& column,
                          TZel_Connection& connection);

}  // namespace zel
