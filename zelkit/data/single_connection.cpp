/*
 * Fills one database connection for a given type along one of two routes, chosen by whether the
 * site configuration holds a master password. Without one, FromConfiguration copies the medical or
 * image settings, or derives another database's location from the medical settings. With one,
 * FromMaster connects to the master database, reads this site's single matching row and hands it
 * to FromMasterRow. Both routes run the password through TestDecryptedPswd and register a DOCUMENT
 * connection as the repository connection. DatabaseFolder supplies the folder that places derived
 * databases beside the medical one.
 */
#include "zelkit/data/single_connection.h"

#include <functional>
#include <map>
#include <memory>

#include "zelkit/core/text.h"
#include "zelkit/data/aes_cryptographic.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/repository_connection.h"
#include "zelkit/data/sql_query.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_connections.h"
#include "zelkit/data/zel_exceptions.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {
namespace {

constexpr const char* kPrefix = "ZelConnections.CreateConnection: ";

// Both the Database and DatabaseName properties get the same text, so either one reads back the
// chosen database.
void SetDatabaseText(TZel_Connection& connection, const std::string& value) {
  connection.SetDatabase(value);
  connection.SetDatabaseName(value);
}

// The database that a derived type keeps beside the medical database: its file name (InterBase)
// and its database name (MySQL).
struct DerivedDatabase {
  const char* fileName;
  const char* mySqlName;
  const char* logLabel;
};

// The type arrives upper-cased from CreateConnection. A type outside MEDICAL, IMAGE and the
// derived table returns early, before the password step, the repository registration and the
// logging, leaving the connection as it was.
void FromConfiguration(TZel_Connection& connection, const std::string& type,
                       TZelConnectionSetup& setup) {
  auto& log = ZelLogFile();
  TZel_Connection& medical = setup.Medical();
  TZel_Connection& image = setup.Image();
  std::string label;
  // MEDICAL and IMAGE copy all six settings straight from the configured connection of that name.
  if (type == "MEDICAL" || type == "IMAGE") {
    TZel_Connection& source = type == "MEDICAL" ? medical : image;
    connection.SetProviderName(source.ProviderName());
    connection.SetServer(source.Server());
    SetDatabaseText(connection, source.DatabaseName());
    connection.SetPort(source.Port());
    connection.SetUsername(source.Username());
    connection.SetPassword(source.Password());
    label = type == "MEDICAL" ? "ZelConnections.CreateConnection: create MEDICAL_DB, Server: "
                              : "ZelConnections.CreateConnection: create IMAGE_DB, Server: ";
  } else {
    // Documents live beside the medical database under the configured name.
    const std::string documentName = setup.DocumentDBName();
    // A null file or database name means the configured document database name is used instead;
    // this is the only way DOCUMENT differs from the other entries.
    const std::map<std::string, DerivedDatabase> derived = {
        {"LOG", {"backuplog.gdb", "backuplog", "ZelConnections.CreateConnection: create LOG_DB"}},
        {"DOCUMENT", {nullptr, nullptr, "ZelConnections.CreateConnection: create DOCUMENT_DB"}},
        {"UPDATE", {"updates.gdb", "updates", "CreateConnection: create UPDATE_DB"}},
        {"IMAGE_WAREHOUSE",
         {"doc_dw.gdb", "doc_dw", "ZelConnections.CreateConnection: create IMAGE_WAREHOUSE_DB"}},
        {"HL7", {"hl7.gdb", "hl7", "ZelConnections.CreateConnection: create HL7_DB"}},
    };
    const auto it = derived.find(type);
    if (it == derived.end()) return;
    const DerivedDatabase& target = it->second;
    const std::string provider = medical.ProviderName();
    connection.SetProviderName(provider);
    connection.SetServer(medical.Server());
    // Only the InterBase and MySQL providers get a database text. For InterBase it is a file in
    // the medical database's folder: a medical name of db1:C:\data\medical.gdb with type LOG gives
    // db1:C:\data\backuplog.gdb. The port is copied only for MySQL; any other provider leaves
    // database and port untouched.
    if (provider == "InterBase") {
      SetDatabaseText(connection, DatabaseFolder(medical.DatabaseName()) +
                                      (target.fileName ? target.fileName : documentName));
    } else if (provider == "MySQL") {
      SetDatabaseText(connection, target.mySqlName ? target.mySqlName : documentName);
      connection.SetPort(medical.Port());
    }
    connection.SetUsername(medical.Username());
    connection.SetPassword(medical.Password());
    label = std::string(target.logLabel) + ", Server: ";
  }

  // Whichever route filled the connection, the password is replaced by what TestDecryptedPswd
  // returns for this type. The configuration route passes false, the master route true.
  connection.SetPassword(TestDecryptedPswd(connection, type, false));
  if (type == "DOCUMENT") SetRepositoryConnection(&connection);
  const std::string rest = ", ProviderName: " + connection.ProviderName() +
                           ", Port: " + std::to_string(connection.Port()) +
                           ", UserName: " + connection.Username();
  // HL7 only swaps the order of DatabaseName and Database in the trace; the logged values are the
  // same.
  if (type == "HL7") {
    log.WriteTrace(label + connection.Server() + ", DatabaseName: " + connection.DatabaseName() +
                   ", Database: " + connection.Database() + rest);
  } else {
    log.WriteTrace(label + connection.Server() + ", Database: " + connection.Database() +
                   ", DatabaseName: " + connection.DatabaseName() + rest);
  }
  log.WriteTrace(std::string(type == "MEDICAL" ? "ZelConnections." : kPrefix) +
                 "Connection set up to connect to " + connection.Server() + ":" +
                 connection.DatabaseName());
}

// Fills the connection from the master row of this site (the query stands on it).
void FromMasterRow(TZel_Connection& connection, const std::string& dbType, TSqlQuery& query) {
  auto& log = ZelLogFile();
  // An open connection is closed first. Of all types, only LOG is connected again at the end, so
  // every other type is left disconnected.
  if (connection.Connected()) connection.Disconnect();
  log.WriteDebug(std::string(kPrefix) +
                 "Validating the Path: " + UpperCase(query.FieldByName("VX_LOCATION").AsString()) +
                 " is in " + UpperCase(ModuleFolder()));
  connection.SetUsername(query.FieldByName("USERNAME").AsString());
  // AsInteger reads a NULL SERVER_TYPE as 0, which falls to the invalid-type branch.
  const int serverType = query.FieldByName("SERVER_TYPE").AsInteger();
  log.WriteTrace(std::string(kPrefix) + "Server Type: " + std::to_string(serverType) +
                 " (1 = Firebird, 2 = MySQL) ");
  const std::string server = Trim(query.FieldByName("SERVER").AsString());
  const std::string path = query.FieldByName("PATH").AsString();
  const std::string name = query.FieldByName("NAME").AsString();
  // For MySQL, a port of 0 becomes 3306; a NULL port also reads as 0. The database text is NAME
  // followed by PATH.
  if (serverType == 2) {
    connection.SetProviderName("MySQL");
    connection.SetServer(server);
    const int port = query.FieldByName("SERVER_PORT").AsInteger();
    connection.SetPort(port == 0 ? 3306 : port);
    SetDatabaseText(connection, name + path);
    log.WriteTrace(std::string(kPrefix) + "Server: " + connection.Server() +
                   ", Port: " + std::to_string(connection.Port()) +
                   ", Database: " + connection.Database() + ", Username: " + connection.Username());
  } else if (serverType == 1) {
    connection.SetProviderName("InterBase");
    if (!server.empty()) {
      connection.SetServer("");
      connection.SetDatabaseName(server + ":" + path + name);
    } else {
      connection.SetDatabaseName(path + name);
    }
    connection.SetDatabase(connection.DatabaseName());
    connection.SetSQLRole(query.FieldByName("SQLROLE").AsString());
    connection.SetSQLDialect(query.FieldByName("DIALECT").AsInteger());
    connection.SetCharSet(query.FieldByName("CHARSET").AsString());
    log.WriteTrace(std::string(kPrefix) + " Server: " + query.FieldByName("SERVER").AsString() +
                   ", DatabaseName: " + connection.DatabaseName() +
                   ", Database: " + connection.Database() + ", Username: " + connection.Username() +
                   ", SQLDialect: " + std::to_string(connection.SQLDialect()) +
                   ", CharSet: " + connection.CharSet() + ", SQLRole: " + connection.SQLRole());
  } else {
    log.WriteTrace(std::string(kPrefix) +
                   "ERROR: Invalid Server Type (Provider): " + std::to_string(serverType));
  }
  // The tag holds what OffsetMinutes makes of the site's time offset and its two daylight-saving
  // flags, each passed through IntToBool.
  connection.SetTag(OffsetMinutes(query.FieldByName("TIME_OFFSET").AsInteger(),
                                  IntToBool(query.FieldByName("IS_DS").AsInteger()),
                                  IntToBool(query.FieldByName("RESPECT_DS").AsInteger())));
  // This password column is selected only when the master has it, so the field may be missing.
  // When present and non-blank after trimming, it wins over PWORD.
  TField* current = query.FindField("PASSWORD_2021");
  const std::string currentForm = current == nullptr ? std::string() : Trim(current->AsString());
  connection.SetPassword(currentForm.empty() ? Trim(query.FieldByName("PWORD").AsString())
                                             : currentForm);
  connection.SetPassword(TestDecryptedPswd(connection, dbType, true));
  // The caller's type may be in any letter case, so it is upper-cased before comparing.
  const std::string type = UpperCase(dbType);
  if (type == "DOCUMENT") {
    SetRepositoryConnection(&connection);
  } else if (type == "LOG") {
    // A driver error from this connect reaches FromMaster's handler and comes out as
    // EConnectError.
    connection.Connect();
  }
}

void FromMaster(TZel_Connection& connection, const std::string& dbType, const std::string& appName,
                TZelConnectionSetup& setup) {
  auto& log = ZelLogFile();
  TZel_Connection& master = setup.Master_DB();
  // The password is decrypted in place on the setup's own master connection. CreateConnection
  // builds a fresh setup on each call, so the stored hex text is decoded once per call.
  master.SetPassword(AESDecryptHex(master.Password()));
  // Connecting sits outside the try below, so a failure here propagates unwrapped.
  master.Connect();
  if (master.Connected()) log.WriteDebug(std::string(kPrefix) + "Connected to Master.");
  auto query = NewPlainQuery(master);
  try {
    std::string sql =
        "SELECT CUSTOMER.VX_LOCATION, CUSTOMER.TIME_OFFSET, CUSTOMER.IS_DS, CUSTOMER.RESPECT_DS, "
        "CUSTOMER_DATABASE.SERVER, CUSTOMER_DATABASE.PATH, CUSTOMER_DATABASE.DIALECT, "
        "CUSTOMER_DATABASE.SERVER_TYPE, CUSTOMER_DATABASE.SERVER_PORT, "
        "CUSTOMER_DATABASE.CHARSET, DB.NAME, CREDENTIALS.USERNAME, CREDENTIALS.PWORD, "
        "CREDENTIALS.SQLROLE";
    // The extra column is added only when the master has it, which is why FromMasterRow looks it
    // up with FindField.
    if (ProviderColumnExists("CREDENTIALS", "PASSWORD_2021", master)) sql += ", PASSWORD_2021";
    sql +=
        " FROM CUSTOMER, CUSTOMER_DATABASE, %sDATABASES%s DB, DATABASE_TYPE, CREDENTIALS, "
        "ENTITLEMENT ";
    sql += " WHERE  CUSTOMER.ID = CUSTOMER_DATABASE.CUSTOMER_ID ";
    sql += " AND    CUSTOMER_DATABASE.DATABASE_ID = DB.ID ";
    sql += " AND    DB.DB_TYPE = DATABASE_TYPE.ID ";
    sql += " AND    ENTITLEMENT.CUSTOMER_ID = CUSTOMER.ID ";
    // The product is matched on its upper-case name, hence the upper-cased application name bound
    // below.
    sql += " AND    ENTITLEMENT.product_ID = (select id from Product where name_upper = :APPNAME) ";
    sql +=
        " AND    CUSTOMER_DATABASE.CUSTOMER_ID = (select id from Customer where "
        "customer.corvane_id = :ID) ";
    sql += " AND    DATABASE_TYPE.DB_TYPE = :DBTYPE ";
    sql += " AND    CREDENTIALS.ID = ENTITLEMENT.CREDENTIAL_ID;";
    query->SetSQL(FormatForProvider(sql, master.ProviderName()));
    query->ParamByName("ID").SetAsInteger(setup.UniqueID());
    query->ParamByName("DBTYPE").SetAsString(UpperCase(dbType));
    query->ParamByName("APPNAME").SetAsString(UpperCase(appName));
    query->Open();
    log.WriteDebug(std::string(kPrefix) +
                   "Master record count = " + std::to_string(query->RecordCount()));
    // Zero or several matching rows leave the connection with only the settings CreateConnection
    // already applied.
    if (query->RecordCount() != 1) return;
    query->First();
    FromMasterRow(connection, dbType, *query);
  } catch (const driver::DriverError& e) {
    throw EConnectError(std::string(kPrefix) + "Unable to connect to master: " + e.what());
  }
}

}  // namespace

void CreateConnection(TZel_Connection& connection, const std::string& dbType,
                      const std::string& appName, bool flag) {
  (void)flag;
  // A fresh setup on each call: it loads the configuration, and FromMaster decrypts its master
  // password in place.
  TZelConnectionSetup setup;
  ZelLogFile().WriteDebug(std::string(kPrefix) + "Creating a connection for db type " + dbType +
                          " and appName " + appName);
  // TLS settings and page buffers are applied on both routes, even when the later steps fill
  // nothing. An empty master password below selects the configuration route.
  connection.SetTlsSettings(setup.TlsSettings());
  connection.SetPageBuffers(setup.PageBuffers());
  if (setup.Master_DB().Password().empty()) {
    FromConfiguration(connection, UpperCase(dbType), setup);
  } else {
    FromMaster(connection, dbType, appName, setup);
  }
}

void CreateConnection(TZel_Connection& connection, const std::string& dbType, bool flag) {
  CreateConnection(connection, dbType, ExeFileName(), flag);
}

// Only the first colon splits. In the remainder, a forward slash takes precedence over a
// backslash. Example without a server prefix: C:\data\med.gdb splits at the drive colon into C:
// and \data\med.gdb, giving C:\data\.
std::string DatabaseFolder(const std::string& name) {
  std::string head;
  std::string rest = name;
  const size_t colon = name.find(':');
  if (colon != std::string::npos) {
    head = name.substr(0, colon + 1);
    rest = name.substr(colon + 1);
  }
  const size_t slash = rest.rfind('/');
  if (slash != std::string::npos) {
    rest = rest.substr(0, slash + 1);
  } else if (const size_t backslash = rest.rfind('\\'); backslash != std::string::npos) {
    rest = rest.substr(0, backslash + 1);
  }
  return head + rest;
}

}  // namespace zel
