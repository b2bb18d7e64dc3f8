#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zelkit/core/date_time.h"
#include "zelkit/core/exception.h"
#include "zelkit/data/driver/driver.h"

// One instance per zone: the claim an instance of an application holds on its zone of a master
// database for as long as it runs, so that a second instance of the same application serving the
// same zone of the same master sees it and does not start.
//
// Shape:
//   auto claim = TZoneClaim::Take(masterSettings, "VX_MSG_SERVICE.EXE", 1, {host, pid, now});
//   ...                               // serve the zone; claim->StillHeld() now and then
//   claim.reset();                    // or the process ends: either way the claim is released
//
// The claim lives in a database session of its own on the master and ends with that session: a
// process that ends, however it ends (a stop, a crash, SIGKILL), releases it, because the
// database server ends its session. Nothing has to be cleaned up after a crash.
// - MariaDB: the user-level lock GET_LOCK(name, 0), the name made of the master's database, the
//   application and the zone (GET_LOCK names are server-wide).
// - Firebird: a row lock (SELECT ... WITH LOCK) held by a NO WAIT transaction that stays open on
//   the row of the application and zone in the table VX_ZONE_LOCK. Embedded Firebird files shared
//   by several processes of one host (Classic mode, one lock folder) lock rows across them too.
// On both engines the row of VX_ZONE_LOCK names the holder (HOST, PROCESS_ID, SINCE): the holder
// writes it before it holds the claim and proves after taking it that the row still names it,
// so while the claim is held the row names its holder. The table belongs to this mechanism
// alone (db/README.md); it is created when the master does not have it yet, which needs the right
// to create a table there once.
namespace zel {

// The instance that holds (or claims) a zone.
struct TZoneHolder {
  std::string host;
  int64_t processId = 0;
  TDateTime since;
};

// Raised by TZoneClaim::Take when another session holds the zone. The message names the zone,
// the application and the holder ("host H, process P, since ..." as the holder wrote it).
class EZoneHeld : public Exception {
 public:
  EZoneHeld(const std::string& message, std::optional<TZoneHolder> holder)
      : Exception(message), holder_(std::move(holder)) {}
  // The holder as its row names it; empty when the row names nobody yet.
  const std::optional<TZoneHolder>& Holder() const { return holder_; }

 private:
  std::optional<TZoneHolder> holder_;
};

// The name of the table that names the holders.
inline constexpr const char* kZoneLockTable = "VX_ZONE_LOCK";

// A held claim on zone `zone` of application `application` in one master database. Owns its
// session; not thread-safe (one thread at a time, as every connection).
class TZoneClaim {
 public:
  // Opens a session with `master` (its provider "InterBase" or "MySQL"), creates VX_ZONE_LOCK
  // when the master lacks it, and takes the claim for `self`. Returns at once, never waiting for
  // another holder. Raises EZoneHeld when another session holds the zone, driver::DriverError
  // when the master cannot be reached or refuses a statement, zel::Exception for another
  // provider.
  static std::unique_ptr<TZoneClaim> Take(const driver::ConnectParams& master,
                                          const std::string& application, int32_t zone,
                                          const TZoneHolder& self);
  // Ends the claim: its session is closed (never raises).
  ~TZoneClaim();
  TZoneClaim(const TZoneClaim&) = delete;
  TZoneClaim& operator=(const TZoneClaim&) = delete;

  // Whether the claim's session still answers (a round trip; never raises). False after the
  // master lost the session (a server restart, a network failure): the zone is free for another
  // instance then, and this one must take its claim again (Take) to go on.
  bool StillHeld();

 private:
  TZoneClaim(std::unique_ptr<driver::IConnection> session,
             std::unique_ptr<driver::ITransaction> holding,
             std::unique_ptr<driver::IStatement> locked);

  std::unique_ptr<driver::IConnection> session_;
  // Firebird: the transaction whose row lock is the claim, and the statement that took it.
  std::unique_ptr<driver::ITransaction> holding_;
  std::unique_ptr<driver::IStatement> locked_;
};

}  // namespace zel
