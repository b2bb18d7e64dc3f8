/*
 * Writes registrations of practices and zone-wide databases into a master database. Writer
 * connects to the master and opens one read-committed transaction, and every statement of a
 * registration runs through it. RegisterPractice and RegisterStaticDatabase call Commit only after
 * all their lookups and inserts have succeeded; an exception before that leaves nothing committed
 * by this code. Lookups such as DatabaseTypeID and the duplicate-customer check run in the same
 * transaction as the inserts. Passwords reach CREDENTIALS only in the form StoredForm produces.
 */
#include "tools/tenant/registration.h"

#include <memory>
#include <stdexcept>

#include "zelkit/core/text.h"
#include "zelkit/data/aes_cryptographic.h"
#include "zelkit/data/driver/driver.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_connections.h"

namespace vxtenant {

namespace drv = zel::driver;

namespace {

using Values = std::vector<drv::Value>;

drv::Value Text(const std::string& text) { return drv::Value::FromText(text); }
drv::Value Int(int64_t value) { return drv::Value::FromInt64(value); }
// Empty texts become NULL, so an absent location, role, server, path or charset is stored as NULL
// rather than as an empty string.
drv::Value TextOrNull(const std::string& text) {
  return text.empty() ? drv::Value() : drv::Value::FromText(text);
}

// Statements of one registration, run in one transaction.
class Writer {
 public:
  // Members are initialized in declaration order: master_, then session_, then tx_. The comma
  // expression therefore connects before Session() is taken, and the transaction starts on that
  // session. Reordering the fields would break this.
  explicit Writer(zel::TZel_Connection& master)
      : master_(master),
        session_((master.Connect(), master.Session())),
        tx_(session_.Begin(drv::Isolation::ReadCommitted, false)) {}

  // Runs `sql` ("%s" around DATABASES are filled for the master's provider) and returns the first
  // column of every row.
  std::vector<drv::Value> Column(const std::string& sql, const Values& params) {
    // Every call prepares its statement again and runs FormatForProvider, even for statements
    // without %s.
    auto statement = session_.Prepare(zel::FormatForProvider(sql, master_.ProviderName()));
    statement->Execute(tx_.get(), params);
    std::vector<drv::Value> values;
    while (statement->Fetch()) values.push_back(statement->Get(0));
    return values;
  }
  // Runs an INSERT ... RETURNING ID and gives the key.
  int64_t Insert(const std::string& sql, const Values& params) {
    // Exactly one returned row is required; zero rows or several rows throw.
    auto keys = Column(sql + " RETURNING ID", params);
    if (keys.size() != 1) throw std::runtime_error("no key came back from: " + sql);
    return keys.front().AsInt64();
  }
  void Exec(const std::string& sql, const Values& params) {
    auto statement = session_.Prepare(zel::FormatForProvider(sql, master_.ProviderName()));
    statement->Execute(tx_.get(), params);
  }
  void Commit() { tx_->Commit(); }

 private:
  zel::TZel_Connection& master_;
  drv::IConnection& session_;
  std::unique_ptr<drv::ITransaction> tx_;
};

void CheckFlag(const char* name, int value) {
  if (value != 0 && value != 1) {
    throw std::runtime_error(std::string(name) + " must be 0 or 1, not " + std::to_string(value));
  }
}

// An unknown kind throws before Commit, which aborts the whole registration.
int64_t DatabaseTypeID(Writer& writer, const std::string& kind) {
  auto ids = writer.Column("SELECT ID FROM DATABASE_TYPE WHERE DB_TYPE = ?", {Text(kind)});
  if (ids.empty()) {
    throw std::runtime_error("database kind " + kind + " is not a DATABASE_TYPE of the master");
  }
  return ids.front().AsInt64();
}

int64_t InsertCredentials(zel::TZel_Connection& master, Writer& writer, const Credentials& c) {
  const std::string column = zel::UpperCase(c.column);
  // The column name is spliced into the SQL text, so only these two names get through.
  if (column != "PWORD" && column != "PASSWORD_2021") {
    throw std::runtime_error("the password column is PWORD or PASSWORD_2021, not " + c.column);
  }
  // PASSWORD_2021 is checked against the master's schema first, so a master without that column
  // gets this message instead of a failing insert.
  if (column == "PASSWORD_2021" &&
      !zel::ProviderColumnExists("CREDENTIALS", "PASSWORD_2021", master)) {
    throw std::runtime_error("this master has no CREDENTIALS.PASSWORD_2021 column");
  }
  return writer.Insert(
      "INSERT INTO CREDENTIALS (USERNAME, " + column + ", SQLROLE) VALUES (?, ?, ?)",
      {Text(c.user), Text(StoredForm(c.password, c.form)), TextOrNull(c.role)});
}

}  // namespace

// Matching ignores case, and on-premise is also accepted without its hyphen.
PasswordForm ParsePasswordForm(const std::string& text) {
  const std::string lower = zel::LowerCase(text);
  if (lower == "current") return PasswordForm::Current;
  if (lower == "cloud") return PasswordForm::Cloud;
  if (lower == "on-premise" || lower == "onpremise") return PasswordForm::OnPremise;
  throw std::invalid_argument("password form is current, cloud or on-premise, not " + text);
}

std::string StoredForm(const std::string& password, PasswordForm form) {
  switch (form) {
    case PasswordForm::Current:
      return zel::VXEncryptString(password, true);
    case PasswordForm::Cloud:
      return zel::AESEncryptHex(password);
    case PasswordForm::OnPremise:
      return zel::XorPassword(password);
  }
  // Reached only for a value outside the three enumerators, which gives an empty stored password.
  return {};
}

int64_t RegisterPractice(zel::TZel_Connection& master, const Practice& practice) {
  // These checks run before the Writer is built, so they fail without connecting.
  CheckFlag("IS_DS", practice.isDS);
  CheckFlag("RESPECT_DS", practice.respectDS);
  if (practice.name.empty()) throw std::runtime_error("the practice needs a name");
  Writer writer(master);
  // The check runs in the same transaction as the insert below.
  if (!writer.Column("SELECT ID FROM CUSTOMER WHERE CORVANE_ID = ?", {Int(practice.corvaneID)})
           .empty()) {
    throw std::runtime_error("customer number " + std::to_string(practice.corvaneID) +
                             " is already registered");
  }
  const int64_t customerID = writer.Insert(
      "INSERT INTO CUSTOMER (NAME, CORVANE_ID, VX_LOCATION, TIME_OFFSET, IS_DS, RESPECT_DS, ZONE) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {Text(practice.name), Int(practice.corvaneID), TextOrNull(practice.location),
       Int(practice.timeOffset), Int(practice.isDS), Int(practice.respectDS), Int(practice.zone)});

  // Products are keyed by upper-cased name and created on first use, so later practices with the
  // same product share one PRODUCT row.
  const std::string product = zel::UpperCase(practice.product);
  auto products = writer.Column("SELECT ID FROM PRODUCT WHERE NAME_UPPER = ?", {Text(product)});
  const int64_t productID =
      products.empty()
          ? writer.Insert("INSERT INTO PRODUCT (NAME_UPPER) VALUES (?)", {Text(product)})
          : products.front().AsInt64();
  // A registration gets one credential row, which the customer reaches only through the
  // ENTITLEMENT row below; CUSTOMER_DATABASE rows carry no credential.
  const int64_t credentialID = InsertCredentials(master, writer, practice.credentials);
  writer.Exec("INSERT INTO ENTITLEMENT (CUSTOMER_ID, PRODUCT_ID, CREDENTIAL_ID) VALUES (?, ?, ?)",
              {Int(customerID), Int(productID), Int(credentialID)});

  // Each database gets its own DATABASES row plus a CUSTOMER_DATABASE row linking it to the
  // customer with its location. An empty list registers the customer with no databases.
  for (const Database& db : practice.databases) {
    const int64_t typeID = DatabaseTypeID(writer, db.kind);
    const int64_t databaseID = writer.Insert(
        "INSERT INTO %sDATABASES%s (NAME, DB_TYPE) VALUES (?, ?)", {Text(db.name), Int(typeID)});
    writer.Exec(
        "INSERT INTO CUSTOMER_DATABASE (CUSTOMER_ID, DATABASE_ID, SERVER, PATH, DIALECT, CHARSET, "
        "SERVER_TYPE, SERVER_PORT) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {Int(customerID), Int(databaseID), TextOrNull(db.server), TextOrNull(db.path),
         Int(db.dialect), TextOrNull(db.charset), Int(db.serverType), Int(db.port)});
  }
  writer.Commit();
  return customerID;
}

void RegisterStaticDatabase(zel::TZel_Connection& master, const StaticDatabase& database) {
  Writer writer(master);
  // The type lookup, database row, credentials and STATIC_DATABASE row share one transaction, as
  // in a practice registration. database.zone is stored as ZONE_ID.
  const int64_t typeID = DatabaseTypeID(writer, database.kind);
  const int64_t databaseID =
      writer.Insert("INSERT INTO %sDATABASES%s (NAME, DB_TYPE) VALUES (?, ?)",
                    {Text(database.name), Int(typeID)});
  const int64_t credentialID = InsertCredentials(master, writer, database.credentials);
  writer.Exec(
      "INSERT INTO STATIC_DATABASE (DATABASE_ID, CREDENTIAL_ID, ZONE_ID, SERVER, PATH) VALUES "
      "(?, ?, ?, ?, ?)",
      {Int(databaseID), Int(credentialID), Int(database.zone), TextOrNull(database.server),
       TextOrNull(database.path)});
  writer.Commit();
}

}  // namespace vxtenant
