// vx-register-practice: registers a client practice, or a zone-wide database, in a master
// database. See --help.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/tenant/registration.h"
#include "zelkit/core/process.h"
#include "zelkit/core/text.h"
#include "zelkit/data/aes_cryptographic.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/driver/firebird_driver.h"
#include "zelkit/data/zel_conn.h"

namespace {

// Run prints this text as it is when --help or -h appears. It states the exit codes Run returns: 2
// for BadArguments and 1 for other failures.
const char* kHelp = R"(Usage: vx-register-practice MASTER PRACTICE CREDENTIALS DATABASE...
       vx-register-practice MASTER --static KIND --zone Z --db-name NAME [--server S]
                            [--path P] CREDENTIALS

Registers a client practice in a master database (CUSTOMER, CREDENTIALS, ENTITLEMENT, DATABASES,
CUSTOMER_DATABASE), or with --static a zone-wide database such as the zone's HL7 database
(STATIC_DATABASE). Everything is written in one transaction: on any error nothing is.

MASTER, either:
  --config FILE            the master named by a site configuration file (vxsetup.ini)
or:
  --master-provider P      InterBase (Firebird) or MySQL (MariaDB)
  --master-database D      Firebird: file path or "host/port:path"; MariaDB: database name
  --master-server H        MariaDB host (default: the local socket)
  --master-port N          MariaDB port
  --master-user U
  the master password in clear, one of:
  --master-password-file F   the first line of file F
  VX_MASTER_PASSWORD=P       in the environment
  --master-password P        on the command line, where every user of the machine can read it
                             while the tool runs: prefer the file or the variable
  --database-tls MODE      off, preferred (default), required or verify-full: how the session
                           with the master is protected (DatabaseTLS of vxsetup.ini)
  --database-tls-ca FILE   the CA file that signs the master server's certificate
                           (DatabaseTLSCA of vxsetup.ini)
With --config, the master's password and DatabaseTLS settings come from that file.

PRACTICE:
  --name NAME              CUSTOMER.NAME (required)
  --corvane-id N           the customer number (required; must not be registered yet)
  --zone Z                 the zone that serves it (default 1)
  --offset MINUTES         TIME_OFFSET (default 0)
  --is-ds 0|1              IS_DS (default 0)
  --respect-ds 0|1         RESPECT_DS (default 0)
  --location TEXT          VX_LOCATION
  --product NAME           the entitled application (default VX_MSG_SERVICE.EXE)

CREDENTIALS (one set for all of the practice's databases):
  --user U                 database user name (required)
  --password P             the password in clear; or
  --password-stdin         read it from the first line of standard input
  --password-form F        current (default), cloud or on-premise: the stored form
  --password-column C      PWORD (default) or PASSWORD_2021
  --role R                 SQL role

DATABASE (repeatable; the options after --database describe that database):
  --database KIND          MEDICAL, IMAGE, IMAGE_WAREHOUSE, DOCUMENT, LOG, UPDATE (a DB_TYPE)
  --server-type 1|2        1 Firebird (default), 2 MySQL
  --server S               Firebird: "host" or "host/port" (empty: the path is local);
                           MySQL: host
  --port N                 MySQL port (0: 3306)
  --path P                 Firebird: folder, ending with a separator; MySQL: name suffix
  --db-name NAME           file or database name (required)
  --dialect N              (default 3)
  --charset C              (default UTF8)

Prints "customer_id=N" (or "static_database=KIND") on success. Exit codes: 0 registered,
1 failed, 2 bad arguments.
)";

// A separate type lets Run tell argument mistakes (exit 2) from failures during registration (exit
// 1).
struct BadArguments : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// stoi must consume the whole text, so "12x" and an empty value are refused. A value outside the
// int range is refused as well, because stoi's out_of_range is caught too. Leading spaces and a
// sign are accepted, since stoi skips and reads them. Every failure becomes one BadArguments
// message that names the option.
int ToInt(const std::string& option, const std::string& value) {
  try {
    size_t used = 0;
    const int n = std::stoi(value, &used);
    if (used == value.size()) return n;
  } catch (const std::exception&) {
  }
  throw BadArguments(option + " needs an integer, not \"" + value + "\"");
}

// Holds the raw option texts, while Parse fills the practice fields directly. SetUpMaster builds
// the master from these texts later. An empty string or a zero masterPort means the option was not
// given.
struct Options {
  std::string config;
  std::string masterProvider, masterDatabase, masterServer, masterUser, masterPassword;
  std::string masterPasswordFile, databaseTls, databaseTlsCA;
  int masterPort = 0;
  std::string staticKind;
  bool passwordStdin = false;
  vxtenant::Practice practice;
};

// Starts at index 1 to skip the program name. Each option overwrites its field, so a repeated
// option keeps its last value. Checks that need several options together, such as required ones,
// are left to Run.
Options Parse(const std::vector<std::string>& args) {
  Options o;
  auto& p = o.practice;
  auto& c = p.credentials;
  // The database the location options describe: the last --database, or the --static one.
  vxtenant::Database* db = nullptr;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // This advances i past the value, so the value is never read again as an option. A value that
    // starts with "--" is still taken as the value.
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw BadArguments(a + " needs a value");
      return args[++i];
    };
    // Location options that come before any --database or --static are refused instead of being
    // applied to nothing.
    const auto current = [&]() -> vxtenant::Database& {
      if (db == nullptr) throw BadArguments(a + " must follow --database");
      return *db;
    };
    if (a == "--config") {
      o.config = value();
    } else if (a == "--master-provider") {
      o.masterProvider = value();
    } else if (a == "--master-database") {
      o.masterDatabase = value();
    } else if (a == "--master-server") {
      o.masterServer = value();
    } else if (a == "--master-port") {
      o.masterPort = ToInt(a, value());
    } else if (a == "--master-user") {
      o.masterUser = value();
    } else if (a == "--master-password") {
      o.masterPassword = value();
    } else if (a == "--master-password-file") {
      o.masterPasswordFile = value();
    } else if (a == "--database-tls") {
      o.databaseTls = value();
    } else if (a == "--database-tls-ca") {
      o.databaseTlsCA = value();
    } else if (a == "--static") {
      o.staticKind = zel::UpperCase(value());
      // --static also adds an entry to databases, so the location options after it describe the
      // static database. Run later requires it to be the only entry.
      p.databases.emplace_back();
      // db is re-pointed after every emplace_back, so a reallocation of the vector cannot leave it
      // pointing into old storage.
      db = &p.databases.back();
      db->kind = o.staticKind;
    } else if (a == "--name") {
      p.name = value();
    } else if (a == "--corvane-id") {
      p.corvaneID = ToInt(a, value());
    } else if (a == "--zone") {
      p.zone = ToInt(a, value());
    } else if (a == "--offset") {
      p.timeOffset = ToInt(a, value());
    } else if (a == "--is-ds") {
      // Any integer is accepted here. RegisterPractice enforces the 0 or 1 rule, so a bad flag
      // ends with exit 1, not 2.
      p.isDS = ToInt(a, value());
    } else if (a == "--respect-ds") {
      p.respectDS = ToInt(a, value());
    } else if (a == "--location") {
      p.location = value();
    } else if (a == "--product") {
      p.product = value();
    } else if (a == "--user") {
      c.user = value();
    } else if (a == "--password") {
      c.password = value();
    } else if (a == "--password-stdin") {
      o.passwordStdin = true;
    } else if (a == "--password-form") {
      // The parser's invalid_argument becomes BadArguments, so a bad form exits with 2 like other
      // argument errors.
      try {
        c.form = vxtenant::ParsePasswordForm(value());
      } catch (const std::invalid_argument& e) {
        throw BadArguments(e.what());
      }
    } else if (a == "--password-column") {
      c.column = zel::UpperCase(value());
    } else if (a == "--role") {
      c.role = value();
    } else if (a == "--database") {
      p.databases.emplace_back();
      db = &p.databases.back();
      db->kind = zel::UpperCase(value());
    } else if (a == "--server-type") {
      current().serverType = ToInt(a, value());
    } else if (a == "--server") {
      current().server = value();
    } else if (a == "--port") {
      current().port = ToInt(a, value());
    } else if (a == "--path") {
      current().path = value();
    } else if (a == "--db-name") {
      current().name = value();
    } else if (a == "--dialect") {
      current().dialect = ToInt(a, value());
    } else if (a == "--charset") {
      current().charset = value();
    } else {
      throw BadArguments("unknown option " + a);
    }
  }
  return o;
}

}  // namespace

namespace {

// Drops one trailing carriage return so files with CRLF line ends work. Empty input yields an
// empty string.
std::string FirstLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string ReadPasswordLine() { return FirstLine(std::cin); }

// The master password in clear: --master-password-file, else $VX_MASTER_PASSWORD, else
// --master-password. Naming more than one is an error, so that none is silently ignored.
std::string MasterPassword(const Options& o) {
  // An empty VX_MASTER_PASSWORD counts as not set, so it neither conflicts with the options nor
  // gets used.
  const char* env = std::getenv("VX_MASTER_PASSWORD");
  const bool fromEnv = env != nullptr && *env != '\0';
  if (int(!o.masterPasswordFile.empty()) + int(fromEnv) + int(!o.masterPassword.empty()) > 1) {
    throw BadArguments(
        "give the master password once: --master-password-file, VX_MASTER_PASSWORD or "
        "--master-password");
  }
  if (!o.masterPasswordFile.empty()) {
    // The file is read in binary mode, and FirstLine then removes a trailing CR itself. An empty
    // file gives an empty password.
    std::ifstream in(o.masterPasswordFile, std::ios::binary);
    if (!in) throw BadArguments("cannot read --master-password-file " + o.masterPasswordFile);
    return FirstLine(in);
  }
  // When no source is given, this returns the empty --master-password.
  return fromEnv ? std::string(env) : o.masterPassword;
}

// Without --database-tls, the mode keeps DatabaseTls's default. The CA file is copied even when it
// is empty.
zel::driver::DatabaseTls MasterTls(const Options& o) {
  zel::driver::DatabaseTls tls;
  if (!o.databaseTls.empty()) {
    const auto mode = zel::driver::ParseTlsMode(o.databaseTls);
    if (!mode) {
      throw BadArguments("--database-tls is off, preferred, required or verify-full, not " +
                         o.databaseTls);
    }
    tls.mode = *mode;
  }
  tls.caFile = o.databaseTlsCA;
  return tls;
}

// The master connection the options name (not connected).
void SetUpMaster(const Options& o, zel::TZel_Connection& master) {
  // With --config, none of the --master-* options are read, the password ones included, so they
  // raise no conflict.
  if (!o.config.empty()) {
    // The path is set before the setup object is built and asked for Master_DB.
    zel::SetConfigFilePath(o.config);
    zel::TZelConnectionSetup setup;
    zel::TZel_Connection& configured = setup.Master_DB();
    if (configured.Password().empty()) {
      throw BadArguments(o.config + " names no master password: it is a single-tenant site");
    }
    master.SetProviderName(configured.ProviderName());
    master.SetServer(configured.Server());
    master.SetPort(configured.Port());
    master.SetDatabase(configured.Database());
    master.SetUsername(configured.Username());
    // The configuration holds the password in AES hex form, so it is decrypted before it is set on
    // the connection.
    master.SetPassword(zel::AESDecryptHex(configured.Password()));
    master.SetTlsSettings(configured.TlsSettings());
    return;
  }
  if (o.masterProvider.empty() || o.masterDatabase.empty()) {
    throw BadArguments("name the master with --config or --master-provider and --master-database");
  }
  const std::string provider = zel::UpperCase(o.masterProvider);
  // The provider is matched after UpperCase, so any letter case works. Both aliases of each
  // provider map to InterBase or MySQL.
  if (provider == "INTERBASE" || provider == "FIREBIRD") {
    master.SetProviderName("InterBase");
  } else if (provider == "MYSQL" || provider == "MARIADB") {
    master.SetProviderName("MySQL");
  } else {
    throw BadArguments("--master-provider is InterBase or MySQL, not " + o.masterProvider);
  }
  master.SetServer(o.masterServer);
  master.SetPort(o.masterPort);
  master.SetDatabase(o.masterDatabase);
  // A Firebird master defaults to SYSDBA when no user is given; a MySQL master keeps the empty
  // user.
  master.SetUsername(o.masterUser.empty() && master.ProviderName() == "InterBase" ? "SYSDBA"
                                                                                  : o.masterUser);
  master.SetPassword(MasterPassword(o));
  master.SetTlsSettings(MasterTls(o));
}

int Run(int argc, char** argv) {
  zel::SetProcessArguments(argc, argv);
  const std::vector<std::string> args(argv, argv + argc);
  // Every argument is searched for help before parsing, so help wins over bad options. A value
  // that is exactly -h or --help also triggers it.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    }
  }
  try {
    Options o = Parse(args);
    auto& p = o.practice;
    // The password is read after parsing, so --password-stdin wins over --password wherever each
    // appears.
    if (o.passwordStdin) p.credentials.password = ReadPasswordLine();
    if (p.credentials.user.empty()) throw BadArguments("--user is required");
    // A practice with no --database passes these checks and is registered without databases.
    for (const auto& db : p.databases) {
      if (db.name.empty()) throw BadArguments("database " + db.kind + " needs --db-name");
      if (db.serverType != 1 && db.serverType != 2) {
        throw BadArguments("--server-type is 1 or 2, not " + std::to_string(db.serverType));
      }
    }
    zel::TZel_Connection master;
    SetUpMaster(o, master);
    if (!o.staticKind.empty()) {
      // --static together with any --database gives two entries and is refused.
      if (p.databases.size() != 1) throw BadArguments("--static describes one database only");
      vxtenant::StaticDatabase sd;
      sd.kind = o.staticKind;
      sd.zone = p.zone;
      // Only server, path and name reach the static row. The entry's port, dialect and charset are
      // not stored, and its server type is checked above but not stored either.
      sd.server = p.databases.front().server;
      sd.path = p.databases.front().path;
      sd.name = p.databases.front().name;
      sd.credentials = p.credentials;
      vxtenant::RegisterStaticDatabase(master, sd);
      std::cout << "static_database=" << sd.kind << std::endl;
      return 0;
    }
    if (p.name.empty()) throw BadArguments("--name is required");
    // A corvane id of 0 counts as not given, so --corvane-id 0 is refused.
    if (p.corvaneID == 0) throw BadArguments("--corvane-id is required");
    const int64_t id = vxtenant::RegisterPractice(master, p);
    std::cout << "customer_id=" << id << std::endl;
    return 0;
  } catch (const BadArguments& e) {
    std::cerr << "vx-register-practice: " << e.what() << "\n(see --help)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "vx-register-practice: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int result = Run(argc, argv);
  // Run catches std::exception itself, so the driver is shut down after success, bad arguments and
  // failures alike.
  zel::driver::ShutdownFirebird();
  return result;
}
