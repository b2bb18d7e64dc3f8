#pragma once

// A Firebird attachment shared by a connection and everything made from it (transactions,
// statements), with the guards that run its calls under the call watchdog. Internal to
// zelkit/data/driver.

#include <memory>
#include <set>
#include <utility>

#include "zelkit/data/driver/call_watchdog.h"
#include "zelkit/data/driver/firebird_api.h"

namespace zel::driver::firebird {

class FbTransaction;

// The attachment shared by a connection and everything made from it.
struct FbSession {
  fb::IAttachment* att = nullptr;
  int dialect = 3;
  // Set once an operation failed because the connection is gone: later calls fail at once
  // instead of waiting on a server that may never answer.
  bool lost = false;
  std::set<FbTransaction*> active;  // transactions to roll back when the session closes
  // Bounds the session's calls when the connection settings carry a watchdog; its abort ends a
  // call in progress at once (fb_cancel_abort closes the client side of a remote attachment and
  // shuts an embedded one down).
  std::unique_ptr<CallWatchdog::Session> watch;
  int callDepth = 0;  // watched calls in progress (a call made inside another is not watched again)
  // The transaction of the kept plain SELECTs run on their own (read-only, read committed),
  // started on first use and ended by EndTransactions, Close, or a query on it that fails; a
  // pool keeps it with the session between uses (EndCallerTransactions). Firebird starts such a
  // transaction pre-committed: it holds no snapshot, never holds back garbage collection and sees
  // every committed change at once, so sharing it is the same to its queries as a new one each
  // time, without the header and transaction-page writes of starting and ending one. It does
  // keep the tables it read from being dropped by other connections until it ends (columns and
  // indexes can still be added), as a kept statement does: only statements a caller keeps for
  // running over and over share it, never the session's other queries.
  fb::ITransaction* reads = nullptr;

  ~FbSession() { Close(); }
  bool Open() const { return att != nullptr; }
  // Lost, or given up by the watchdog: nothing more can be done on it.
  bool Gone() const { return lost || (watch && watch->Abandoned()); }
  void RequireOpen() const {
    if (att == nullptr) Fail("The connection is closed");
    if (!lost) return;
    // A session the watchdog cut says so on every later use.
    if (watch) watch->RaiseIfAbandoned();
    throw DriverError(kProvider, "Connection lost to database", isc_lost_db_connection);
  }
  // Marks the session lost and closes the client side of a remote attachment at once. Releasing
  // what belongs to a lost session still talks to the server, and a server that has killed the
  // attachment does not always answer: without this, a rollback or detach could wait forever.
  void Abandon() {
    if (lost || att == nullptr) return;
    lost = true;
    Status st;
    att->cancelOperation(&st, fb_cancel_abort);  // a failure changes nothing: the session is lost
  }
  // The shared read-only transaction, started when there is none.
  fb::ITransaction* Reads();
  // Ends the shared read-only transaction, if any; a failure only releases the handle.
  void EndReads();
  void Close();
};

// Runs `f`, one call of the session to its server, under the session's watchdog (RunWatched). A
// call the watchdog cut leaves the session lost (the watchdog has aborted it); one that found the
// connection gone abandons it at once.
template <typename F>
auto Guarded(FbSession& s, F&& f) -> decltype(f()) {
  return RunWatched(s.watch.get(), s.callDepth, std::forward<F>(f), [&s](bool cut) {
    if (cut) {
      s.lost = true;
    } else {
      s.Abandon();
    }
  });
}

// Runs `f`, a call that never raises (a rollback, a release), under the session's watchdog
// (RunWatchedQuietly); a cut call leaves the session lost.
template <typename F>
void Watched(FbSession& s, F&& f) {
  if (!RunWatchedQuietly(s.watch.get(), s.callDepth, std::forward<F>(f))) s.lost = true;
}

}  // namespace zel::driver::firebird
