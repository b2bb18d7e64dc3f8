/*
 * Builds and serves per-practice database connections: at construction it reads the master
 * database's settings, connects to the master and turns each practice's rows into one
 * TZelConnection bundle of up to six connections, or, when the configured master password is
 * empty, builds a single bundle from the local setup. Each stored password is tried by
 * TestDecryptedPswd, first in the current form and then in the older one, and the form that is
 * kept is the one left on the connection. Callers then pick a bundle by index or customer number:
 * GetConnectionsForIndex connects its medical database and defers the others until first use, and
 * DisconnectConnectionsToPool closes them again. The bundles share one connection pool and one
 * call watchdog, and the process-wide repository connection points at the documents connection of
 * the bundle last handed out. RefreshList rebuilds the bundles from the master after a set number
 * of calls.
 */
#include "zelkit/data/zel_connections.h"

#include <algorithm>
#include <array>

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/aes_cryptographic.h"
#include "zelkit/data/connection_pool.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/repository_connection.h"
#include "zelkit/data/single_connection.h"
#include "zelkit/data/sql_query.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {
namespace {

constexpr const char* kClassName = "TZelConnectionList";
// Prefix of every trace line written by TestDecryptedPswd, so its attempts can be found in the
// log.
constexpr const char* kTrialPrefix = "ZelConnections.TestDecryptedPswd: ";

// Every letter-case variant of `from` in `text` replaced by `to`.
std::string ReplaceIgnoringCase(const std::string& text, const std::string& from,
                                const std::string& to) {
  // Pieces are appended as matches are found; the text after the last match is added on return, so
  // text with no match comes back unchanged.
  std::string result;
  size_t start = 0;
  for (size_t at = FindText(text, from); at != std::string::npos;
       at = FindText(text, from, start)) {
    result += text.substr(start, at - start) + to;
    // Searching resumes after the replaced match, so text brought in by `to` is never searched
    // again.
    start = at + from.size();
  }
  return result + text.substr(start);
}

// The text of a column, or empty text when the row has no such column.
std::string OptionalText(TSqlQuery& row, const std::string& column) {
  TField* field = row.FindField(column);
  // Lets one row reader serve queries that select different columns, such as rows with or without
  // credentials.
  return field == nullptr ? std::string() : field->AsString();
}

// The stored password of a master row: PASSWORD_2021 when the row has it and it is not blank,
// else PWORD.
std::string StoredPassword(TSqlQuery& row) {
  const std::string current = Trim(OptionalText(row, "PASSWORD_2021"));
  // Example: PASSWORD_2021 holding only spaces trims to empty, so the trimmed PWORD is returned;
  // the value is still in its stored, encrypted form.
  return current.empty() ? Trim(OptionalText(row, "PWORD")) : current;
}

// Clears the process-wide repository connection only when it points at this documents connection,
// so it never refers to a connection that is closed or about to be destroyed, while one set by
// another bundle is left alone.
void ReleaseRepositoryConnection(TZel_Connection& documents) {
  if (RepositoryConnection() == &documents) SetRepositoryConnection(nullptr);
}

}  // namespace

bool ProviderColumnExists(const std::string& table, const std::string& column,
                          TZel_Connection& connection) {
  // Only MySQL and InterBase can be asked; any other provider answers false, so optional columns
  // are then left out of the queries.
  if (connection.ProviderName() == "MySQL") return MySQLColumnExists(table, column, connection);
  if (connection.ProviderName() != "InterBase") return false;
  auto query = NewPlainQuery(connection);
  // The names are upper-cased before the catalogue lookup, so callers may pass them in any case.
  query->SetSQL("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME=" +
                SQLQuote(UpperCase(table)) + " AND RDB$FIELD_NAME=" + SQLQuote(UpperCase(column)));
  query->Open();
  return query->Fields(0).AsInteger() > 0;
}

// "MySQL host:port, database name" or "InterBase path" (the path carries any host).
std::string DatabaseWhere(const TZel_Connection& connection) {
  std::string where = connection.ProviderName() + " ";
  if (!connection.Server().empty()) {
    where += connection.Server() + ":" + std::to_string(connection.Port()) + ", database ";
  }
  // Without a server the text is just the provider and the database, e.g. "InterBase
  // C:\data\medical.gdb"; with one it reads like "MySQL host:3306, database clinic".
  return where + connection.Database();
}

// Returns the password form that ends on the connection: the current decryption when it connected
// or the failure was not a refused login, the older decryption when that was tried and did not
// throw, or empty when the older decryption threw. The connection is always left disconnected, and
// the returned text is not proof that a login succeeded.
std::string TestDecryptedPswd(TZel_Connection& connection, const std::string& label, bool cloud) {
  auto& log = ZelLogFile();
  const std::string kind = cloud ? "Cloud" : "On-Premise";
  const std::string stored = connection.Password();
  // A session that is already open would prove nothing about the password.
  connection.Disconnect();

  log.WriteTrace(std::string(kTrialPrefix) +
                 "Try to decrypt the password using the NEW encryption algorithm.");
  // The stored text is decrypted with the current algorithm; an empty result from non-empty stored
  // text means it is not in the current form.
  const std::string current = VXEncryptString(stored, false);
  connection.SetPassword(current);
  // The older form is tried only when the database refused the login or the stored text is not
  // in the current form: a server that cannot be reached says nothing about the form.
  bool tryOlderForm = false;
  if (current.empty() && !stored.empty()) {
    log.WriteTrace(std::string(kTrialPrefix) + kind +
                   " client: Could not use the NEW pswd encryption for database " + label +
                   ". Error: the stored password is not in the current form");
    tryOlderForm = true;
  } else {
    try {
      connection.Connect();
    } catch (const driver::DriverError& e) {
      log.WriteTrace(std::string(kTrialPrefix) + kind +
                     " client: Could not connect to the database " + label +
                     " using the NEW password encryption. Error: " + e.what());
      // Only a refused login moves on to the older form; other driver errors keep the current form
      // on the connection.
      tryOlderForm = e.IsLoginRefused();
    } catch (const Exception& e) {
      log.WriteTrace(std::string(kTrialPrefix) + kind +
                     " client: Could not use the NEW pswd encryption for database " + label +
                     ". Error: " + e.what());
    }
  }

  if (tryOlderForm) {
    log.WriteTrace(std::string(kTrialPrefix) +
                   "Try to decrypt the password using the OLD encryption algorithm.");
    try {
      // Cloud rows keep their older form as AES hex; on-premise settings keep it XOR-encoded.
      connection.SetPassword(cloud ? AESDecryptHex(stored) : XorPassword(stored));
      connection.Connect();
    } catch (const driver::DriverError& e) {
      log.WriteTrace(std::string(kTrialPrefix) + kind +
                     " client: Could not connect to the database " + label +
                     " using the OLD pswd encryption. Error: " + e.what());
    } catch (const Exception& e) {
      // A decryption that throws leaves no usable password, so the empty text is what the caller
      // gets.
      connection.SetPassword(std::string());
      log.WriteTrace(std::string(kTrialPrefix) + kind +
                     " client: Could not use the OLD pswd encryption for database " + label +
                     ". Error: " + e.what());
    }
  }

  const std::string result = connection.Password();
  if (connection.Connected()) {
    log.WriteTrace(std::string(kTrialPrefix) + "Password decrypted successfully.");
    // The trial only proves the password; the session is closed so the caller decides when to
    // connect.
    connection.Disconnect();
  }
  return result;
}

// ------------------------------------------------------------------------------------------------
// TZelConnection

TZelConnection::TZelConnection() = default;

// A bundle being destroyed must not stay registered as the repository connection.
TZelConnection::~TZelConnection() { ReleaseRepositoryConnection(conDocs); }

void TZelConnection::DisconnectConnectionToPool() {
  for (TZel_Connection* connection :
       {&conMedical, &conImages, &conImageWarehouse, &conDocs, &conUpdate, &conLog}) {
    connection->Disconnect();  // also one never opened: it no longer opens on first use
  }
  ReleaseRepositoryConnection(conDocs);
}

// Lists five of the six connections in a fixed order for error logs; the image-warehouse
// connection is not part of it.
std::string TZelConnection::ToDebugString() const {
  const auto block = [](const std::string& heading, const TZel_Connection& connection) {
    return heading + "\r\n\tDatabase Name: " + connection.DatabaseName() +
           "\r\n\tUserName: " + connection.Username() + "\r\n\tRole: " + connection.SQLRole() +
           "\r\n\r\n";
  };
  return block("Medical Properties: ", conMedical) + block("Image Properties: ", conImages) +
         block("Document Properties: ", conDocs) + block("Log Properties: ", conLog) +
         block("Update Properties: ", conUpdate);
}

void TZelConnection::CopySettings(const TZel_Connection& source, TZel_Connection& target) {
  // The provider is set first so that the settings below reach the provider options.
  target.SetProviderName("InterBase");
  target.SetServer(source.Server());
  target.SetDatabaseName(source.DatabaseName());
  target.SetDatabase(source.Database());
  target.SetPort(source.Port());
  target.SetUsername(source.Username());
  target.SetPassword(source.Password());
  target.SetSQLDialect(source.SQLDialect());
  target.SetSQLRole(source.SQLRole());
  target.SetCharSet(source.CharSet());
  target.SetTag(source.Tag());
  target.SetTlsSettings(source.TlsSettings());
  target.SetPageBuffers(source.PageBuffers());
  target.SetCallWatchdog(source.CallWatchdog());
  // The source's own provider is restored last, so the target ends with the same provider as the
  // source.
  target.SetProviderName(source.ProviderName());
}

// ------------------------------------------------------------------------------------------------
// TZelConnectionList

TZelConnectionList::TZelConnectionList() { Build(ExeFileName(), false); }

// Built with the application name given, unlike the other constructors: the master server is not
// copied, the log connection is not wanted and the zone used for HL7 is not stored.
TZelConnectionList::TZelConnectionList(const std::string& AppName) { Build(AppName, true); }

// The watchdog is stored before Build runs, because Build hands it to the master connection.
TZelConnectionList::TZelConnectionList(std::shared_ptr<driver::CallWatchdog> watchdog)
    : watchdog_(std::move(watchdog)) {
  Build(ExeFileName(), false);
}

TZelConnectionList::~TZelConnectionList() {
  // Bundles go first, so each releases its documents connection before the master and HL7 sessions
  // are closed.
  ClearBundles();
  if (conMaster) conMaster->Disconnect();
  if (conHL7) conHL7->Disconnect();
}

// The order matters: the pool and the wanted kinds are set before any bundle exists, the master is
// connected before its rows are read, and the name and zone are kept so RefreshList can reread the
// same rows.
void TZelConnectionList::Build(const std::string& appName, bool withAppName) {
  auto& log = ZelLogFile();
  isSafeMode = false;
  TZelConnectionSetup setup;
  if (!pool_)
    pool_ = std::make_shared<TConnectionPool>(ReadConnectionPoolOptions(ConfigFilePath()));
  shouldConnectToDocument = true;
  shouldConnectToImage = true;
  shouldConnectToLogs = !withAppName;
  shouldConnectToMedical = true;
  shouldConnectToImageWarehouse = false;
  shouldConnectToUpdate = false;
  isMasterAvailable = false;

  TZel_Connection& configured = setup.Master_DB();
  conMaster = std::make_unique<TZel_Connection>();
  conMaster->SetCallWatchdog(watchdog_);
  conMaster->SetProviderName(configured.ProviderName());
  // With an application name the master server is left unset, so the master is reached by its
  // database setting alone.
  if (!withAppName) conMaster->SetServer(configured.Server());
  conMaster->SetPort(configured.Port());
  conMaster->SetDatabase(configured.Database());
  conMaster->SetUsername(configured.Username());
  conMaster->SetTlsSettings(configured.TlsSettings());
  conMaster->SetPageBuffers(configured.PageBuffers());
  log.WriteTrace(std::string(withAppName ? "TZelConnectionList.create(Appname): "
                                         : "TZelConnectionList.create: ") +
                 "conMaster.Server: " + conMaster->Server() +
                 ", conMaster.Port: " + std::to_string(conMaster->Port()) +
                 ", conMaster.Database: " + conMaster->Database() + ", conMaster.Username: " +
                 conMaster->Username() + ", conMaster.ProviderName: " + conMaster->ProviderName());

  if (configured.Password().empty()) {
    // An empty configured password means there is no master to ask: the single local bundle is
    // built and isMasterAvailable stays false, which turns RefreshList into a no-op and makes
    // HL7Connection use the local medical settings.
    BuildSingleTenant(setup);
    return;
  }

  // The configured master password is kept as AES hex and is decrypted here without the trial used
  // for practice databases.
  conMaster->SetPassword(AESDecryptHex(configured.Password()));
  try {
    conMaster->Connect();
  } catch (const driver::DriverError& e) {
    // The engine's message rarely says where it tried: an operator needs the host and port the
    // configuration gave (a default port taken for a misspelt key included).
    throw driver::DriverError(
        e.Provider(),
        "the master database " + DatabaseWhere(*conMaster) + " could not be connected: " + e.what(),
        e.Code(), e.SqlCode(), e.SqlState(), e.AllCodes());
  }
  // Set only after the master connected; a failed connect throws above, so a constructed list with
  // a master always has it available.
  isMasterAvailable = true;
  log.WriteInfo(withAppName ? "Connection to master successful"
                            : "TZelConnectionList.create: Connection to master successful");
  builtAppName_ = appName;
  builtZone_ = setup.ZoneID();
  // Failures in reading the rows are logged there and rethrown, so the constructor fails too.
  addConnections(appName, setup.ZoneID());
  if (!withAppName) aZoneID = setup.ZoneID();
  log.WriteInfo(withAppName ? "Connections have been added"
                            : "TZelConnectionList.create: Connections have been added");
}

// Builds one bundle from the local setup: log and documents reuse the medical settings, and the
// documents database is then renamed, so the bundle points at three databases unless the provider
// is neither InterBase nor MySQL.
void TZelConnectionList::BuildSingleTenant(TZelConnectionSetup& setup) {
  // The bundle's connections take it from the settings they are copied from.
  setup.Medical().SetCallWatchdog(watchdog_);
  setup.Image().SetCallWatchdog(watchdog_);
  auto bundle = std::make_unique<TZelConnection>();
  bundle->SetMedicalConnection(setup.Medical());
  // Each password is tried in the on-premise forms right after the settings are copied, before the
  // next connection is filled in.
  bundle->SetMedicalConnectionPass(TestDecryptedPswd(bundle->conMedical, "MEDICAL", false));
  bundle->SetImageConnection(setup.Image());
  bundle->SetImageConnectionPass(TestDecryptedPswd(bundle->conImages, "IMAGE", false));
  bundle->SetLogConnection(setup.Medical());
  bundle->SetLogConnectionPass(TestDecryptedPswd(bundle->conLog, "LOG", false));
  // The log database is configured but not connected in single-tenant use.
  shouldConnectToLogs = false;
  bundle->SetDocumentConnection(setup.Medical());
  bundle->SetDocumentConnectionPass(TestDecryptedPswd(bundle->conDocs, "DOCUMENT", false));
  const std::string provider = ConfiguredProvider();
  std::string documentName = bundle->conDocs.DatabaseName();
  if (provider == "InterBase") {
    documentName = DatabaseFolder(setup.Medical().DatabaseName()) + setup.DocumentDBName();
  } else if (provider == "MySQL") {
    documentName = setup.DocumentDBName();
  }
  // Both names are set because connecting reads Database while logs and copies read DatabaseName.
  bundle->conDocs.SetDatabaseName(documentName);
  bundle->conDocs.SetDatabase(documentName);
  dbConnections.push_back(std::move(bundle));
  ZelLogFile().WriteInfo("Connected");
}

void TZelConnectionList::ClearBundles() {
  while (!dbConnections.empty()) dbConnections.pop_back();
}

TZelConnection& TZelConnectionList::BundleAt(int index) {
  // The index is checked against the current list, which RefreshList can rebuild between calls.
  if (index < 0 || static_cast<size_t>(index) >= dbConnections.size()) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
  return *dbConnections[static_cast<size_t>(index)];
}

// Selects one row per practice database for the zone and the application's product; every row
// carries the practice's name, customer number, time-zone data, server details and credentials.
void TZelConnectionList::addConnections(const std::string& appName, int32_t zone) {
  auto& log = ZelLogFile();
  try {
    auto query = NewPlainQuery(*conMaster);
    std::string sql =
        "SELECT CUSTOMER.NAME, CUSTOMER.CORVANE_ID, CUSTOMER.TIME_OFFSET, CUSTOMER.IS_DS, "
        "CUSTOMER.RESPECT_DS, CUSTOMER_DATABASE.SERVER, CUSTOMER_DATABASE.PATH, "
        "CUSTOMER_DATABASE.DIALECT, CUSTOMER_DATABASE.CHARSET, DB.NAME as DB_NAME, "
        "DATABASE_TYPE.DB_TYPE,CREDENTIALS.USERNAME, CREDENTIALS.PWORD, CREDENTIALS.SQLROLE, "
        "CUSTOMER_DATABASE.SERVER_TYPE, CUSTOMER_DATABASE.SERVER_PORT";
    // The newer password column is selected only when the master has it; StoredPassword then falls
    // back to PWORD for rows where it is blank.
    if (ProviderColumnExists("CREDENTIALS", "PASSWORD_2021", *conMaster)) sql += ", PASSWORD_2021";
    sql +=
        " FROM CUSTOMER, CUSTOMER_DATABASE, %sDATABASES%s DB, DATABASE_TYPE, CREDENTIALS, "
        "ENTITLEMENT ";
    sql += " WHERE CUSTOMER.ID = CUSTOMER_DATABASE.CUSTOMER_ID AND ";
    sql += " CUSTOMER.ZONE = :ZONE_ID AND ";
    sql += " DB.ID = CUSTOMER_DATABASE.DATABASE_ID AND ";
    sql += " DB.DB_TYPE = DATABASE_TYPE.ID AND ";
    sql += " CUSTOMER.ID = ENTITLEMENT.CUSTOMER_ID AND ";
    sql +=
        " ENTITLEMENT.PRODUCT_ID = (SELECT PRODUCT.ID FROM PRODUCT WHERE PRODUCT.NAME_UPPER = "
        ":APPNAME) AND ";
    sql += " ENTITLEMENT.CREDENTIAL_ID = CREDENTIALS.ID ";
    // Two practices may share a name: ordering by customer number too keeps each one's rows
    // together, so that the row reader makes one bundle per practice.
    sql += " ORDER BY CUSTOMER.NAME, CUSTOMER.CORVANE_ID;";
    query->SetSQL(FormatForProvider(sql, conMaster->ProviderName()));
    log.WriteTrace("ZelConnections: TZelConnectionList.addConnections: Getting connections for " +
                   appName);
    // The product is matched on its upper-case name, so the application name is upper-cased to
    // meet it.
    query->ParamByName("APPNAME").SetAsString(UpperCase(appName));
    query->ParamByName("ZONE_ID").SetAsInteger(zone);
    query->Open();
    // Moving to the last row and back visits the whole result before the row count is logged.
    query->Last();
    query->First();
    log.WriteTrace("ZelConnections: TZelConnectionList.addConnections: Found " +
                   std::to_string(query->RecordCount()) + " connections for " + appName);
    ReadRows(*query);
  } catch (const std::exception& e) {
    // The failure is logged with the class name and rethrown, so a constructor or a refresh fails
    // with it.
    log.WriteError(std::string(kClassName) + ".addConnections: " + e.what());
    throw;
  }
}

// Groups consecutive rows with the same name and customer number into one bundle, so rows must
// arrive ordered by them; a practice whose rows were split by another would become two bundles.
// Each row whose DB_TYPE is one of the six known kinds fills that connection, and a later row of
// the same kind overwrites it.
void TZelConnectionList::ReadRows(TSqlQuery& query) {
  // Rows read by AddAllDatabaseConnections carry no credentials: nothing to try then.
  const bool withCredentials = query.FindField("PWORD") != nullptr;
  std::unique_ptr<TZelConnection> bundle;
  try {
    query.First();
    while (!query.Eof()) {
      const std::string name = query.FieldByName("NAME").AsString();
      const int32_t corvaneID = query.FieldByName("CORVANE_ID").AsInteger();
      // A change of name or customer number closes the current bundle before the row is assigned.
      if (bundle && (name != bundle->CustomerName || corvaneID != bundle->CorvaneID)) {
        dbConnections.push_back(std::move(bundle));
      }
      if (!bundle) {
        bundle = std::make_unique<TZelConnection>();
        bundle->CustomerName = name;
        bundle->CorvaneID = corvaneID;
      }
      const std::string type = query.FieldByName("DB_TYPE").AsString();
      TZel_Connection* target = nullptr;
      if (type == "MEDICAL") {
        target = &bundle->conMedical;
      } else if (type == "IMAGE") {
        target = &bundle->conImages;
      } else if (type == "IMAGE_WAREHOUSE") {
        target = &bundle->conImageWarehouse;
      } else if (type == "DOCUMENT") {
        target = &bundle->conDocs;
      } else if (type == "LOG") {
        target = &bundle->conLog;
      } else if (type == "UPDATE") {
        target = &bundle->conUpdate;
      }
      // A row of an unknown type still opens a bundle for its practice but fills no connection.
      if (target != nullptr) {
        std::unique_ptr<TZel_Connection> built =
            isSafeMode ? setSafeConnection(query) : setConnection(query);
        TZelConnection::CopySettings(*built, *target);
        // The trial's medical session waits in the pool for the first visit, which uses it; a
        // session of another kind is closed at once, as a visit opens one only when a step
        // needs it.
        if (target == &bundle->conMedical) target->SetConnectionSource(pool_);
        // The cloud forms are tried with the row's database type as the label, and the kept form
        // replaces the stored text.
        if (withCredentials) target->SetPassword(TestDecryptedPswd(*target, type, true));
        // Every filled connection ends pointing at the shared pool, the medical one having been
        // pointed at it before the trial as well.
        target->SetConnectionSource(pool_);
      }
      query.Next();
    }
    // The last practice has no following row to close it, so it is stored here.
    if (bundle) dbConnections.push_back(std::move(bundle));
  } catch (const std::exception& e) {
    // The bundle being assembled is dropped; those completed before it stay.
    ZelLogFile().WriteError(e.what());
  }
}

// Differs from setSafeConnection only in the log prefix and the trailing space of the type note.
std::unique_ptr<TZel_Connection> TZelConnectionList::setConnection(TSqlQuery& row) {
  return MakeConnection(row, "TZelConnectionList.setConnection: ", " (1 = Firebird, 2 = MySQL) ");
}

std::unique_ptr<TZel_Connection> TZelConnectionList::setSafeConnection(TSqlQuery& row) {
  return MakeConnection(row,
                        "TZelConnectionList.setSafeConnection: ", " (1 = Firebird, 2 = MySQL)");
}

// Builds one connection from one row: server type 2 gives MySQL, 1 gives InterBase, and any other
// value leaves the provider unset and only logs. The password stays in its stored form for the
// caller to try, and Tag holds the practice's offset in minutes.
std::unique_ptr<TZel_Connection> TZelConnectionList::MakeConnection(TSqlQuery& row,
                                                                    const std::string& prefix,
                                                                    const std::string& typeNote) {
  auto& log = ZelLogFile();
  auto connection = std::make_unique<TZel_Connection>();
  // The practices' databases are reached as the master is.
  if (conMaster) {
    connection->SetTlsSettings(conMaster->TlsSettings());
    connection->SetPageBuffers(conMaster->PageBuffers());
  }
  connection->SetCallWatchdog(watchdog_);
  const std::string server = Trim(row.FieldByName("SERVER").AsString());
  const int serverType = row.FieldByName("SERVER_TYPE").AsInteger();
  log.WriteTrace(prefix + "Server Type: " + std::to_string(serverType) + typeNote);
  if (serverType == 2) {
    connection->SetProviderName("MySQL");
    const int port = row.FieldByName("SERVER_PORT").AsInteger();
    // A zero port, as a missing value reads, falls back to the MySQL default of 3306.
    connection->SetPort(port == 0 ? 3306 : port);
    connection->SetServer(server);
    // The MySQL database name is the database's name followed by the row's path.
    connection->SetDatabase(row.FieldByName("DB_NAME").AsString() +
                            row.FieldByName("PATH").AsString());
    connection->SetDatabaseName(connection->Database());
    log.WriteTrace(prefix + "DatabaseName: " + connection->DatabaseName() +
                   ", Database: " + connection->Database() + ", Server: " + connection->Server() +
                   ", Port: " + std::to_string(connection->Port()));
  } else if (serverType == 1) {
    connection->SetProviderName("InterBase");
    connection->SetSQLRole(OptionalText(row, "SQLROLE"));
    const std::string path = Trim(row.FieldByName("PATH").AsString());
    const std::string dbName = row.FieldByName("DB_NAME").AsString();
    // With both a server and a path the server goes into the name, e.g. server "db1" and path
    // "/data/" with name "med.fdb" give "db1:/data/med.fdb", and the separate server field is
    // cleared.
    if (!server.empty() && !path.empty()) {
      connection->SetServer("");
      connection->SetDatabaseName(server + ":" + path + dbName);
    } else {
      connection->SetDatabaseName(path + dbName);
      // A path that starts with a drive letter is on this machine.
      const size_t colon = path.find(':');
      // Example: path "C:\data\" has one character, "C", before its first colon, so the server
      // becomes localhost; "db1:/data/" has three and does not. Utf8Length counts characters
      // rather than bytes.
      if (colon != std::string::npos && Utf8Length(path.substr(0, colon)) == 1) {
        connection->SetServer("localhost");
      }
    }
    connection->SetDatabase(connection->DatabaseName());
    connection->SetSQLDialect(row.FieldByName("DIALECT").AsInteger());
    connection->SetCharSet(row.FieldByName("CHARSET").AsString());
    log.WriteTrace(prefix + "DatabaseName: " + connection->DatabaseName() +
                   ", Database: " + connection->Database() + ", Server: " + connection->Server() +
                   ", SQLDialect: " + std::to_string(connection->SQLDialect()) +
                   ", SQLRole: " + connection->SQLRole() + ", CharSet: " + connection->CharSet());
  } else {
    log.WriteTrace(prefix + "ERROR: Invalid Provider Name: " + ConfiguredProvider());
  }
  connection->SetUsername(OptionalText(row, "USERNAME"));
  log.WriteTrace(prefix + "Username: " + connection->Username());
  connection->SetPassword(StoredPassword(row));
  // The stored offset and the two daylight-saving flags are combined into minutes kept as the
  // connection's tag.
  connection->SetTag(OffsetMinutes(row.FieldByName("TIME_OFFSET").AsInteger(),
                                   IntToBool(row.FieldByName("IS_DS").AsInteger()),
                                   IntToBool(row.FieldByName("RESPECT_DS").AsInteger())));
  return connection;
}

// The six kinds in the order they are visited, each with its wanted flag, its connection, its
// availability and two names for logs; the log kind's names differ between the trace and debug
// lines.
std::array<TZelConnectionList::TConnectKind, 6> TZelConnectionList::ConnectKinds(
    TZelConnection& bundle) const {
  return {{
      {shouldConnectToDocument, bundle.conDocs, bundle.isDocumentAvailable, "conDocs", "conDocs"},
      {shouldConnectToImage, bundle.conImages, bundle.isImageAvailable, "conImages", "conImages"},
      {shouldConnectToImageWarehouse, bundle.conImageWarehouse, bundle.isImageWarehouseAvailable,
       "conImageWarehouse", "conImageWarehouse"},
      {shouldConnectToLogs, bundle.conLog, bundle.isLogAvailable, "conLog", "conLogs"},
      {shouldConnectToMedical, bundle.conMedical, bundle.isMedicalAvailable, "conMedical",
       "conMedical"},
      {shouldConnectToUpdate, bundle.conUpdate, bundle.isUpdateAvailable, "conUpdate", "conUpdate"},
  }};
}

// Collects distinct servers among connections that are wanted, available and have a provider; when
// two share a server, the settings of the first in ConnectKinds order are kept.
std::vector<TZelConnectionList::TClientServer> TZelConnectionList::ServersForIndex(int index) {
  std::vector<TClientServer> servers;
  for (const TConnectKind& kind : ConnectKinds(BundleAt(index))) {
    if (!kind.shouldConnect || !kind.available || kind.connection.ProviderName().empty()) continue;
    driver::ConnectParams settings = kind.connection.ConnectSettings();
    driver::ServerAddress server = driver::ServerOf(settings);
    const bool known = std::any_of(servers.begin(), servers.end(),
                                   [&](const TClientServer& s) { return s.server == server; });
    if (!known) servers.push_back({std::move(server), std::move(settings)});
  }
  return servers;
}

// Connects the bundle's medical database now and arranges for the other wanted, available
// connections to open on first use; connection failures are logged through report instead of
// thrown, so the bundle is always returned and only an invalid index throws.
TZelConnection* TZelConnectionList::GetConnectionsForIndex(int index) {
  TZelConnection& bundle = BundleAt(index);
  for (const TConnectKind& kind : ConnectKinds(bundle)) {
    // A connection already open is left as it is, so calling again for the same index does not
    // reconnect.
    if (!kind.shouldConnect || kind.connection.Connected() || !kind.available) continue;
    // The client's work fails later when it uses a database that cannot be connected; the other
    // kinds still connect.
    const auto report = [&bundle, trace = kind.traceName, debug = kind.debugName](
                            TZel_Connection&, const std::exception& e) {
      auto& log = ZelLogFile();
      log.WriteTrace(std::string("TZelConnectionList.GetConnectionsForIndex: ") + trace +
                     ".Connect Error" + e.what());
      log.WriteDebug(std::string(kClassName) + ".GetConnectionsForIndex." + debug + ": " +
                     bundle.ToDebugString());
    };
    if (pool_) kind.connection.SetConnectionSource(pool_);
    // The documents connection of the bundle last handed out becomes the process-wide repository
    // connection.
    if (&kind.connection == &bundle.conDocs) SetRepositoryConnection(&bundle.conDocs);
    if (&kind.connection != &bundle.conMedical) {
      // Every visit works on the medical database; the others are used by few steps, and an
      // embedded session costs megabytes: each opens when its first user needs it.
      kind.connection.OpenOnFirstUse(report);
      continue;
    }
    try {
      kind.connection.Connect();
    } catch (const std::exception& e) {
      report(kind.connection, e);
    }
  }
  return &bundle;
}

TZelConnection* TZelConnectionList::GetDatabaseInfoForIndex(int index) { return &BundleAt(index); }

// Scans the whole list, so when two bundles share a customer number the last one is returned;
// nullptr when none matches.
TZelConnection* TZelConnectionList::GetDatabaseInfoForVXID(int32_t vxID) {
  TZelConnection* found = nullptr;
  for (const auto& bundle : dbConnections) {
    if (bundle->CorvaneID == vxID) found = bundle.get();
  }
  return found;
}

void TZelConnectionList::DisconnectConnectionsToPool(int index) {
  // Same shutdown as the bundle's own DisconnectConnectionToPool, reached by index.
  TZelConnection& bundle = BundleAt(index);
  for (TZel_Connection* connection : {&bundle.conDocs, &bundle.conImages, &bundle.conImageWarehouse,
                                      &bundle.conLog, &bundle.conMedical, &bundle.conUpdate}) {
    connection->Disconnect();  // also one never opened: it no longer opens on first use
  }
  ReleaseRepositoryConnection(bundle.conDocs);
}

void TZelConnectionList::RefreshList() {
  // Lists built without a master have nothing to reread and are never refreshed.
  if (!isMasterAvailable) return;
  // Example: with counter starting at 0, the 100th call raises it to 100, clears the bundles and
  // rereads them; calls 1 to 99 return at once.
  if (++counter < 100) return;
  counter = 0;
  ZelLogFile().WriteTrace("Clearing Connection Objects");
  ClearBundles();
  addConnections(builtAppName_, builtZone_);
}

void TZelConnectionList::RefreshList(int loopCount) {
  if (!isMasterAvailable) return;
  // Same as above with a caller-chosen period; a loopCount of 1 or less rebuilds on every call.
  if (++counter < loopCount) return;
  counter = 0;
  ZelLogFile().WriteTrace(
      "ZelConnections: TZelConnectionList.RefreshList: Clearing Connection Objects");
  ClearBundles();
  addConnections(builtAppName_, builtZone_);
}

// Replaces the list with every practice database of the zone, for all products; the rows carry no
// credentials, so ReadRows skips the password trial. Needs a master connection, and query errors
// propagate after the list has already been cleared.
void TZelConnectionList::AddAllDatabaseConnections(int32_t ZoneID) {
  ClearBundles();
  auto query = NewPlainQuery(*conMaster);
  query->SetSQL(FormatForProvider(
      "SELECT CUSTOMER.ID, CUSTOMER.NAME, CUSTOMER.CORVANE_ID, CUSTOMER.TIME_OFFSET, "
      "CUSTOMER.IS_DS, CUSTOMER.RESPECT_DS, CUSTOMER_DATABASE.SERVER, CUSTOMER_DATABASE.PATH, "
      "CUSTOMER_DATABASE.DIALECT, CUSTOMER_DATABASE.CHARSET, CUSTOMER_DATABASE.SERVER_TYPE, "
      "CUSTOMER_DATABASE.SERVER_PORT, DB.NAME as DB_NAME, DATABASE_TYPE.DB_TYPE FROM CUSTOMER, "
      "CUSTOMER_DATABASE, %sDATABASES%s DB, DATABASE_TYPE WHERE CUSTOMER.ID = "
      "CUSTOMER_DATABASE.CUSTOMER_ID AND CUSTOMER.ZONE = :ZONE_ID AND DB.ID = "
      "CUSTOMER_DATABASE.DATABASE_ID AND DB.DB_TYPE = DATABASE_TYPE.ID ORDER BY "
      "CUSTOMER.CORVANE_ID;",
      conMaster->ProviderName()));
  query->ParamByName("ZONE_ID").SetAsInteger(ZoneID);
  query->Open();
  // Safe mode stays on after this call, so later refreshes also build connections through
  // setSafeConnection.
  isSafeMode = true;
  ReadRows(*query);
}

void TZelConnectionList::SetConnectionListCredentials(const std::string& appName) { (void)appName; }

// The HL7 connection is built once and cached; a failed master lookup returns nullptr without
// caching, so the next call asks again.
TZel_Connection* TZelConnectionList::HL7Connection() {
  if (conHL7) return conHL7.get();
  if (conMaster && conMaster->Connected()) {
    conHL7 = MasterHL7Connection();
    return conHL7.get();
  }
  // Single tenant: the HL7 database sits beside the medical one.
  auto connection = std::make_unique<TZel_Connection>();
  connection->SetCallWatchdog(watchdog_);
  // With no connected master, the HL7 settings start from the local medical settings.
  CreateConnection(*connection, "MEDICAL", false);
  std::string name = connection->DatabaseName();
  if (connection->ProviderName() == "MySQL") {
    name = "hl7";
  } else if (connection->ProviderName() == "InterBase") {
    // Example: "C:\data\Medical.gdb" becomes "C:\data\HL7.gdb"; every case variant of the word is
    // replaced.
    name = ReplaceIgnoringCase(name, "MEDICAL", "HL7");
  }
  connection->SetDatabaseName(name);
  connection->SetDatabase(name);
  conHL7 = std::move(connection);
  return conHL7.get();
}

// Reads the zone's HL7 database from the master's static databases, using the first row found; on
// an empty result or any error it returns nullptr, the error being logged.
std::unique_ptr<TZel_Connection> TZelConnectionList::MasterHL7Connection() {
  try {
    auto query = NewPlainQuery(*conMaster);
    std::string sql =
        "SELECT CREDENTIALS.SQLROLE, CREDENTIALS.USERNAME, CREDENTIALS.PWORD, "
        "STATIC_DATABASE.SERVER, STATIC_DATABASE.PATH, DB.NAME";
    if (ProviderColumnExists("CREDENTIALS", "PASSWORD_2021", *conMaster)) {
      sql += ", CREDENTIALS.PASSWORD_2021";
    }
    sql +=
        " FROM CREDENTIALS CREDENTIALS, STATIC_DATABASE STATIC_DATABASE, DATABASE_TYPE "
        "DATABASE_TYPE, %sDATABASES%s DB ";
    sql += " WHERE DATABASE_TYPE.DB_TYPE = :DB_TYPE";
    sql += " AND DATABASE_TYPE.ID = DB.DB_TYPE ";
    sql += " AND DB.ID = STATIC_DATABASE.DATABASE_ID ";
    sql += " AND CREDENTIALS.id = STATIC_DATABASE.CREDENTIAL_ID ";
    sql += " AND STATIC_DATABASE.ZONE_ID = :ZONE_ID";
    query->SetSQL(FormatForProvider(sql, conMaster->ProviderName()));
    query->ParamByName("DB_TYPE").SetAsString("HL7");
    // The zone is the one stored by Build, which stores it only when built without an application
    // name.
    query->ParamByName("ZONE_ID").SetAsInteger(aZoneID);
    query->Open();
    if (query->IsEmpty()) return nullptr;
    query->First();
    const std::string server = Trim(query->FieldByName("SERVER").AsString());
    const std::string location =
        query->FieldByName("PATH").AsString() + query->FieldByName("NAME").AsString();
    const std::string provider = conMaster->ProviderName();
    auto connection = std::make_unique<TZel_Connection>();
    connection->SetCallWatchdog(watchdog_);
    connection->SetProviderName(provider);
    connection->SetTlsSettings(conMaster->TlsSettings());
    connection->SetPageBuffers(conMaster->PageBuffers());
    if (provider == "MySQL") {
      // A MySQL database is named on its server, never as "server:name".
      connection->SetServer(server);
      // The HL7 MySQL port is always the default, whatever the row holds.
      connection->SetPort(3306);
      connection->SetDatabaseName(location);
    } else {
      connection->SetDatabaseName(server.empty() ? location : server + ":" + location);
      connection->SetServer("");
    }
    connection->SetDatabase(connection->DatabaseName());
    // The HL7 password is AES-decrypted directly, without the fallback to older forms used for
    // practice databases.
    connection->SetPassword(AESDecryptHex(StoredPassword(*query)));
    connection->SetUsername(query->FieldByName("USERNAME").AsString());
    connection->SetSQLRole(query->FieldByName("SQLROLE").AsString());
    return connection;
  } catch (const std::exception& e) {
    ZelLogFile().WriteError(
        std::string("TZelConnectionList.GetHL7Connection: HL7 DB Connection not established: ") +
        e.what());
    return nullptr;
  }
}

void TZelConnectionList::SetHL7Connection(std::unique_ptr<TZel_Connection> connection) {
  // The previous connection is closed before the unique_ptr destroys it; a null argument clears
  // the connection, and the next HL7Connection call builds a new one.
  if (conHL7) conHL7->Disconnect();
  conHL7 = std::move(connection);
}

void TZelConnectionList::SetMasterConnection(std::unique_ptr<TZel_Connection> connection) {
  // The previous master is closed before it is replaced and destroyed; isMasterAvailable is not
  // changed here.
  if (conMaster) conMaster->Disconnect();
  conMaster = std::move(connection);
}

}  // namespace zel
