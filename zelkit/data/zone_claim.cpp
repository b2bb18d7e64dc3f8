#include "zelkit/data/zone_claim.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "zelkit/core/text.h"

namespace zel {
namespace {

using driver::DriverError;
using driver::Value;

bool IsMySQL(const driver::ConnectParams& master) {
  return SameText(master.provider, std::string(driver::kProviderMySQL));
}

// How often a Firebird claim is tried when another instance starting at the same moment keeps
// rewriting the row between our write and our lock.
constexpr int kFirebirdAttempts = 5;

constexpr const char* kFirebirdTable =
    "CREATE TABLE VX_ZONE_LOCK (APP_NAME VARCHAR(100) NOT NULL, ZONE_ID INTEGER NOT NULL, "
    "HOST VARCHAR(255), PROCESS_ID INTEGER, SINCE TIMESTAMP, "
    "CONSTRAINT PK_VX_ZONE_LOCK PRIMARY KEY (APP_NAME, ZONE_ID))";
constexpr const char* kMySQLTable =
    "CREATE TABLE IF NOT EXISTS VX_ZONE_LOCK (APP_NAME VARCHAR(100) NOT NULL, ZONE_ID INT NOT "
    "NULL, HOST VARCHAR(255), PROCESS_ID INT, SINCE DATETIME(3), PRIMARY KEY (APP_NAME, ZONE_ID)) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

constexpr const char* kReadHolder =
    "SELECT HOST, PROCESS_ID, SINCE FROM VX_ZONE_LOCK WHERE APP_NAME = ? AND ZONE_ID = ?";

// Runs `sql` with `params` on its own (committed at once).
void Run(driver::IConnection& session, const std::string& sql, const std::vector<Value>& params) {
  session.Prepare(sql)->Execute(nullptr, params);
}

void CreateTableWhenMissing(driver::IConnection& session, bool mysql) {
  if (mysql) {
    Run(session, kMySQLTable, {});
    return;
  }
  const auto exists = [&session] {
    auto st = session.Prepare(
        "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'VX_ZONE_LOCK'");
    st->Execute(nullptr, {});
    return st->Fetch() && st->Get(0).AsInt64() > 0;
  };
  if (exists()) return;
  try {
    Run(session, kFirebirdTable, {});
  } catch (const DriverError&) {
    // Another instance starting at the same moment may have created it first.
    if (!exists()) throw;
  }
}

std::optional<TZoneHolder> HolderOf(driver::IStatement& row) {
  if (row.Get(0).IsNull()) return std::nullopt;
  TZoneHolder holder;
  holder.host = row.Get(0).AsString();
  holder.processId = row.Get(1).IsNull() ? 0 : row.Get(1).AsInt64();
  if (!row.Get(2).IsNull()) holder.since = row.Get(2).AsDateTime();
  return holder;
}

std::string SecondsText(TDateTime time) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", time); }

bool SameHolder(const std::optional<TZoneHolder>& row, const TZoneHolder& self) {
  return row && row->host == self.host && row->processId == self.processId &&
         SecondsText(row->since) == SecondsText(self.since);
}

// The holder the row names now (read committed: never waits for the holder's lock).
std::optional<TZoneHolder> ReadHolder(driver::IConnection& session, const std::string& application,
                                      int32_t zone) {
  auto st = session.Prepare(kReadHolder);
  st->Execute(nullptr, {Value::FromText(application), Value::FromInt64(zone)});
  return st->Fetch() ? HolderOf(*st) : std::nullopt;
}

[[noreturn]] void RaiseHeld(driver::IConnection& session, const driver::ConnectParams& master,
                            const std::string& application, int32_t zone) {
  const std::optional<TZoneHolder> holder = ReadHolder(session, application, zone);
  std::string text = "zone " + std::to_string(zone) + " of " + application + " in the master " +
                     master.database + " is held by ";
  text += holder ? "host " + holder->host + ", process " + std::to_string(holder->processId) +
                       ", since " + SecondsText(holder->since)
                 : std::string("another instance that has not named itself yet");
  throw EZoneHeld(text, holder);
}

// A name for GET_LOCK (at most 64 characters) that stands for this master database, application
// and zone on its server.
std::string MySQLLockName(const driver::ConnectParams& master, const std::string& application,
                          int32_t zone) {
  const std::string name =
      "vx-zone:" + master.database + ":" + application + ":" + std::to_string(zone);
  if (name.size() <= 64) return name;
  // FNV-1a: the same on every host and build, so that every instance finds the same name.
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : master.database + ":" + application) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return "vx-zone:" + std::string(hex) + ":" + std::to_string(zone);
}

std::vector<Value> HolderParams(const std::string& application, int32_t zone,
                                const TZoneHolder& self) {
  return {Value::FromText(application), Value::FromInt64(zone), Value::FromText(self.host),
          Value::FromInt64(self.processId), Value::FromDateTime(self.since)};
}

}  // namespace

TZoneClaim::TZoneClaim(std::unique_ptr<driver::IConnection> session,
                       std::unique_ptr<driver::ITransaction> holding,
                       std::unique_ptr<driver::IStatement> locked)
    : session_(std::move(session)), holding_(std::move(holding)), locked_(std::move(locked)) {}

TZoneClaim::~TZoneClaim() {
  locked_.reset();
  holding_.reset();
  if (session_) session_->Close();
}

bool TZoneClaim::StillHeld() { return session_ && session_->IsAlive(); }

std::unique_ptr<TZoneClaim> TZoneClaim::Take(const driver::ConnectParams& master,
                                             const std::string& application, int32_t zone,
                                             const TZoneHolder& holder) {
  // The row keeps whole seconds, so that what is read back compares with what was written.
  TZoneHolder self = holder;
  self.since = TDateTime::FromTotalMilliseconds(self.since.TotalMilliseconds() / 1000 * 1000);
  const bool mysql = IsMySQL(master);
  std::unique_ptr<driver::IConnection> session = driver::OpenConnection(master);
  CreateTableWhenMissing(*session, mysql);

  if (mysql) {
    auto lock = session->Prepare("SELECT GET_LOCK(?, 0)");
    lock->Execute(nullptr, {Value::FromText(MySQLLockName(master, application, zone))});
    if (!lock->Fetch() || lock->Get(0).IsNull() || lock->Get(0).AsInt64() != 1) {
      lock.reset();
      RaiseHeld(*session, master, application, zone);
    }
    lock.reset();
    Run(*session,
        "INSERT INTO VX_ZONE_LOCK (APP_NAME, ZONE_ID, HOST, PROCESS_ID, SINCE) VALUES (?, ?, ?, "
        "?, ?) ON DUPLICATE KEY UPDATE HOST = VALUES(HOST), PROCESS_ID = VALUES(PROCESS_ID), "
        "SINCE = VALUES(SINCE)",
        HolderParams(application, zone, self));
    return std::unique_ptr<TZoneClaim>(new TZoneClaim(std::move(session), nullptr, nullptr));
  }

  // Firebird: name ourselves in the row, then lock it and prove it still names us. A row that
  // another transaction holds fails at once (NO WAIT): that is the holder, and the row names it.
  std::minstd_rand jitter(static_cast<unsigned>(holder.processId));
  for (int attempt = 0; attempt < kFirebirdAttempts; ++attempt) {
    try {
      auto naming = session->BeginNoWait(driver::Isolation::ReadCommitted, false);
      session
          ->Prepare(
              "UPDATE OR INSERT INTO VX_ZONE_LOCK (APP_NAME, ZONE_ID, HOST, PROCESS_ID, SINCE) "
              "VALUES (?, ?, ?, ?, ?) MATCHING (APP_NAME, ZONE_ID)")
          ->Execute(naming.get(), HolderParams(application, zone, self));
      naming->Commit();

      auto holding = session->BeginNoWait(driver::Isolation::ReadCommitted, false);
      auto locked = session->Prepare(std::string(kReadHolder) + " WITH LOCK");
      locked->Execute(holding.get(), {Value::FromText(application), Value::FromInt64(zone)});
      const bool named = locked->Fetch() && SameHolder(HolderOf(*locked), self);
      locked->CloseCursor();
      if (named) {
        return std::unique_ptr<TZoneClaim>(
            new TZoneClaim(std::move(session), std::move(holding), std::move(locked)));
      }
    } catch (const DriverError& e) {
      if (!e.IsLockConflict() && !e.IsValueRefused()) throw;
      RaiseHeld(*session, master, application, zone);
    }
    // Another instance rewrote the row between our write and our lock: it is claiming too.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + jitter() % 80));
  }
  RaiseHeld(*session, master, application, zone);
}

}  // namespace zel
