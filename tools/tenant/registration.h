#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zelkit/data/zel_conn.h"

// Registers client practices and zone-wide databases in a master database.
namespace vxtenant {

// How a database password is stored in CREDENTIALS.
enum class PasswordForm { Current, Cloud, OnPremise };

// Parses "current", "cloud" or "on-premise" (any letter case); raises std::invalid_argument.
PasswordForm ParsePasswordForm(const std::string& text);
// The stored form of `password`.
std::string StoredForm(const std::string& password, PasswordForm form);

// The credentials the databases are opened with.
struct Credentials {
  std::string user;
  std::string password;  // in clear; stored in `form`
  PasswordForm form = PasswordForm::Current;
  std::string column = "PWORD";  // "PWORD" or "PASSWORD_2021"
  std::string role;
};

// One database of a practice (a CUSTOMER_DATABASE row with its DATABASES row).
struct Database {
  std::string kind;    // a DATABASE_TYPE.DB_TYPE: MEDICAL, IMAGE, DOCUMENT, LOG, ...
  int serverType = 1;  // 1 Firebird/InterBase, 2 MySQL
  std::string server;
  int port = 0;
  std::string path;  // Firebird: folder with trailing separator; MySQL: suffix of the name
  std::string name;
  int dialect = 3;
  std::string charset = "UTF8";
};

struct Practice {
  std::string name;
  int32_t corvaneID = 0;
  int32_t zone = 1;
  int32_t timeOffset = 0;
  int isDS = 0;
  int respectDS = 0;
  std::string location;
  std::string product = "VX_MSG_SERVICE.EXE";
  Credentials credentials;
  std::vector<Database> databases;
};

struct StaticDatabase {
  std::string kind = "HL7";
  int32_t zone = 1;
  std::string server;
  std::string path;
  std::string name;
  Credentials credentials;
};

// Adds the practice in one transaction: the CUSTOMER row, its CREDENTIALS, the ENTITLEMENT for the
// product (PRODUCT row added when missing) and one DATABASES and CUSTOMER_DATABASE row per
// database. Returns the new CUSTOMER.ID. Raises std::runtime_error (nothing is written) when the
// customer number is already registered, a database kind is not in DATABASE_TYPE, the chosen
// password column does not exist, or a flag is not 0/1; database failures raise DriverError.
int64_t RegisterPractice(zel::TZel_Connection& master, const Practice& practice);

// Adds a zone-wide database (STATIC_DATABASE with its DATABASES and CREDENTIALS rows) in one
// transaction. Raises as RegisterPractice.
void RegisterStaticDatabase(zel::TZel_Connection& master, const StaticDatabase& database);

}  // namespace vxtenant
