#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zelkit/data/driver/driver.h"
#include "zelkit/data/zel_shared.h"

namespace zel {

class TSqlQuery;
class TZel_Connection;
class TZel_Transaction;

// The error event of a connection: `E` is the database error of an operation on `Sender`. The
// handler leaves `Fail` true to let the error reach the caller unchanged, or clears it to suppress
// the error: the operation then ends with a silent EAbort carrying the error's message (it never
// appears to have succeeded).
using TConnectionErrorEvent =
    std::function<void(TZel_Connection& Sender, const driver::DriverError& E, bool& Fail)>;

// Provider option list: name=value pairs ("InterBase.SQLDialect" -> "3"). Names compare without
// regard to letter case, as the option names are written in more than one spelling.
class TProviderOptions {
 public:
  void SetValue(const std::string& name, const std::string& value);
  // The value, or empty text when the option was never set.
  std::string Value(const std::string& name) const;
  bool Has(const std::string& name) const;
  // All options in name order (upper-cased names).
  const std::map<std::string, std::string>& All() const { return values_; }

 private:
  std::map<std::string, std::string> values_;  // keyed by upper-cased name
};

// Where TZel_Connection gets its engine sessions from and gives them back. The direct source
// opens a new session on Acquire and closes it on Release; a pool can stand in its place
// without changing the connection's callers.
class IConnectionSource {
 public:
  virtual ~IConnectionSource() = default;
  // A session for the settings. Raises driver::DriverError (engine refused) or zel::Exception
  // (unknown provider).
  virtual std::unique_ptr<driver::IConnection> Acquire(const driver::ConnectParams& params) = 0;
  // Takes a session back. No transaction is active on it any more. Never raises.
  virtual void Release(std::unique_ptr<driver::IConnection> session) = 0;
};

// The source every connection starts with: driver::OpenConnection and Close.
std::shared_ptr<IConnectionSource> DirectConnectionSource();

// A database connection with the property names the rest of the system was written against.
// Writing a property applies its provider option as described at each setter; the connection
// never connects by itself.
//
// Settings: ProviderName ("InterBase" or "MySQL"), Server, Port, Database, Username, Password.
// Tag carries the client's time offset in minutes on the connections of a tenant bundle.
// Not thread-safe: one thread uses a connection at a time.
class TZel_Connection {
 public:
  // `ownerName`, when not empty, is logged at trace level as the owning component's name.
  explicit TZel_Connection(const std::string& ownerName = {});
  virtual ~TZel_Connection();
  TZel_Connection(const TZel_Connection&) = delete;
  TZel_Connection& operator=(const TZel_Connection&) = delete;

  // Re-applies the provider options from the stored properties (after settings were loaded in
  // bulk, for instance from a form or a copy).
  virtual void Loaded();

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }

  const std::string& ProviderName() const { return providerName_; }
  void SetProviderName(const std::string& value) { providerName_ = value; }
  const std::string& Server() const { return server_; }
  void SetServer(const std::string& value) { server_ = value; }
  int Port() const { return port_; }
  void SetPort(int value) { port_ = value; }
  const std::string& Database() const { return database_; }
  void SetDatabase(const std::string& value) { database_ = value; }
  const std::string& Username() const { return username_; }
  void SetUsername(const std::string& value) { username_ = value; }
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& value) { password_ = value; }
  int Tag() const { return tag_; }
  void SetTag(int value) { tag_ = value; }
  // How the session protects its network traffic (database_tls.h). The default is Preferred;
  // whoever sets a connection up gives it the site's DatabaseTLS settings (TZelConnectionSetup
  // reads them, and connections made from another copy them along).
  const driver::DatabaseTls& TlsSettings() const { return tls_; }
  void SetTlsSettings(const driver::DatabaseTls& value) { tls_ = value; }
  // A Firebird session's page cache in pages (driver::ConnectParams::pageBuffers; 0: the
  // engine's choice). Set up and copied along as TlsSettings, from DatabasePageBuffers.
  int PageBuffers() const { return pageBuffers_; }
  void SetPageBuffers(int value) { pageBuffers_ = value; }

  TProviderOptions& SpecificOptions() { return options_; }
  const TProviderOptions& SpecificOptions() const { return options_; }

  // Stored; when not empty, Database is set to the same text.
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& value);
  // Stored; with a provider set and a value above 0: "InterBase.SQLDialect" := value.
  int SQLDialect() const { return sqlDialect_; }
  void SetSQLDialect(int value);
  // Stored; with a provider set and a non-empty value: "InterBase.Role" := value.
  const std::string& SQLRole() const { return sqlRole_; }
  void SetSQLRole(const std::string& value);
  // Stored; with a provider set and a non-empty value: "InterBase.Charset" := value. The
  // connection itself always talks UTF-8; the setting is kept and logged.
  const std::string& CharSet() const { return charSet_; }
  void SetCharSet(const std::string& value);
  // Stored; with a provider set: cpTCP_IP gives "InterBase.Protocol" := "TCP", cpNetBEUI
  // "NetBEUI"; other values leave the option alone.
  TProtocol Protocol() const { return protocol_; }
  void SetProtocol(TProtocol value);

  // Stored only.
  const std::vector<std::string>& Params() const { return params_; }
  void SetParams(const std::vector<std::string>& lines) { params_ = lines; }
  bool CacheStatementHandles() const { return cacheStatementHandles_; }
  void SetCacheStatementHandles(bool value) { cacheStatementHandles_ = value; }
  TPasswordStorage PasswordStorage() const { return passwordStorage_; }
  void SetPasswordStorage(TPasswordStorage value) { passwordStorage_ = value; }
  const std::string& SavedPassword() const { return savedPassword_; }
  void SetSavedPassword(const std::string& value) { savedPassword_ = value; }
  // The transaction queries use by default; not owned.
  TZel_Transaction* DefaultTransaction() const { return defaultTransaction_; }
  void SetDefaultTransaction(TZel_Transaction* value) { defaultTransaction_ = value; }
  // The transaction given to queries that write; not owned.
  TZel_Transaction* UpdateTransaction() const { return updateTransaction_; }
  void SetUpdateTransaction(TZel_Transaction* value) { updateTransaction_ = value; }

  // The queries whose connection this is, in the order they were given it. A query leaves the
  // list when it takes another connection or is destroyed; a connection being destroyed leaves
  // its queries without a connection. `index` runs from 0 to StatementCount() - 1; outside that
  // range Statements raises zel::Exception.
  int StatementCount() const { return static_cast<int>(statements_.size()); }
  TSqlQuery* Statements(int index) const;
  // The transactions whose default connection this is (any order).
  std::vector<TZel_Transaction*> Transactions() const;

  // Called after every successful Connect, on the connecting thread.
  std::function<void(TZel_Connection& Sender)> AfterConnect;
  // Called with each database error (driver::DriverError) raised while this connection connects
  // or while one of its queries prepares, opens, runs or writes; see TConnectionErrorEvent. The
  // handler runs once per failed operation, on the thread of the operation, and may use the
  // connection again (disconnect and reconnect it). Without a handler errors pass unchanged.
  TConnectionErrorEvent OnError;
  // Runs `work` (an operation on this connection) under OnError. Calls nested inside `work` are
  // not handled again: the outermost operation reports the error once.
  void RunHandlingErrors(const std::function<void()>& work);

  // Opens the connection with the current settings (provider "InterBase" or "MySQL"; role and
  // dialect from SQLRole/SQLDialect, else from the provider options), then calls AfterConnect.
  // Does nothing when already connected. Raises driver::DriverError with the engine's code and
  // message when the database refuses (through OnError), and zel::Exception for an unknown
  // provider. Connect and Disconnect are the only ways
  // in and out of a session (through the connection source), so a pool can later stand behind
  // them without changing callers.
  virtual void Connect();
  // Ends the active transactions whose default connection this is with their close action
  // (commit for AutoCommit transactions, else rollback; a failed commit is rolled back and
  // logged), then gives the session back to the source. Ends OpenOnFirstUse, also when not
  // connected. Never raises. Idempotent.
  virtual void Disconnect();
  // Leaves the connection closed until something uses it: from now until Disconnect, Session()
  // (and with it every query and transaction on the connection) connects first when the
  // connection is not connected. `onFailure`, when set, is called once, with the failure of the
  // first Connect that fails, on the connecting thread before the failure reaches its caller
  // (for the owner's log lines); the failure is raised as Connect raises it.
  void OpenOnFirstUse(
      std::function<void(TZel_Connection& Sender, const std::exception& E)> onFailure);
  // True between OpenOnFirstUse and Disconnect.
  bool OpensOnFirstUse() const { return openOnFirstUse_; }
  // Counts successful Connects: a statement prepared under another number belongs to an
  // earlier session and must be prepared again.
  uint64_t ConnectionSerial() const { return serial_; }
  // Replaces the connection source (takes effect at the next Connect; an open session still goes
  // back to the source it came from). nullptr restores the direct source.
  void SetConnectionSource(std::shared_ptr<IConnectionSource> source);
  // The watchdog that bounds every call of the sessions this connection opens (see
  // driver::CallWatchdog; takes effect at the next Connect); nullptr (the default) leaves calls
  // unbounded.
  const std::shared_ptr<driver::CallWatchdog>& CallWatchdog() const { return watchdog_; }
  void SetCallWatchdog(std::shared_ptr<driver::CallWatchdog> watchdog) {
    watchdog_ = std::move(watchdog);
  }
  // True while a session is open. A session found lost by a statement stays "connected" until
  // Disconnect; its statements raise DriverError with IsConnectionLost().
  bool Connected() const { return session_ != nullptr; }
  // The open session. A connection left to open on first use connects now (raising what Connect
  // raises); any other raises zel::Exception naming the database when not connected.
  driver::IConnection& Session();
  // The settings the next Connect uses.
  driver::ConnectParams ConnectSettings() const;

 private:
  friend class TZel_Transaction;  // registers itself as one of this connection's transactions
  friend class TSqlQuery;         // registers itself as one of this connection's statements
  void ApplyOptions();

  std::string name_;
  std::string providerName_;
  std::string server_;
  int port_ = 0;
  std::string database_;
  std::string username_;
  std::string password_;
  int tag_ = 0;
  driver::DatabaseTls tls_;
  int pageBuffers_ = 0;
  TProviderOptions options_;
  std::string databaseName_;
  int sqlDialect_ = 0;
  std::string sqlRole_;
  std::string charSet_;
  TProtocol protocol_ = TProtocol::cpLocal;
  std::vector<std::string> params_;
  bool cacheStatementHandles_ = false;
  TPasswordStorage passwordStorage_ = TPasswordStorage::psNone;
  std::string savedPassword_;
  TZel_Transaction* updateTransaction_ = nullptr;
  TZel_Transaction* defaultTransaction_ = nullptr;
  std::unique_ptr<driver::IConnection> session_;
  std::shared_ptr<IConnectionSource> source_;
  std::shared_ptr<IConnectionSource> lender_;  // the source the open session came from
  std::shared_ptr<driver::CallWatchdog> watchdog_;
  uint64_t serial_ = 0;
  std::set<TZel_Transaction*> transactions_;  // those whose DefaultConnection is this one
  std::vector<TSqlQuery*> statements_;        // queries whose Connection is this one
  int errorScopeDepth_ = 0;                   // operations of RunHandlingErrors in progress
  bool openOnFirstUse_ = false;
  std::function<void(TZel_Connection&, const std::exception&)> firstUseFailure_;
};

}  // namespace zel
