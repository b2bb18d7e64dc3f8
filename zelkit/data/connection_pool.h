#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zelkit/data/zel_conn.h"

// A bounded pool of database sessions that stands behind TZel_Connection's Connect/Disconnect, so
// that a client practice visited on every tick keeps its sessions open between visits instead of
// attaching and detaching each time.
namespace zel {

struct TConnectionPoolOptions {
  // Sessions the pool holds open at most, lent and idle together. 0 turns pooling off: every
  // Acquire opens a new session and every Release closes it.
  size_t maxConnections = 4096;
  // An idle session unused for this long is closed (checked whenever the pool is used).
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // Where the pool reads the time from (steady clock when empty); tests set their own.
  std::function<std::chrono::steady_clock::time_point()> now;
  // How the pool opens a session (driver::OpenConnection when empty); benchmarks wrap it.
  std::function<std::unique_ptr<driver::IConnection>(const driver::ConnectParams&)> open;
};

// The options read from the site configuration: keys PoolMaxConnections and PoolIdleSeconds in
// the executable's section (ExeFileName) of `iniPath`; defaults for missing keys, negative values
// and an empty path.
TConnectionPoolOptions ReadConnectionPoolOptions(const std::string& iniPath);

// Sessions are keyed by everything that makes one distinct: provider, server, port, database,
// user, password, role and dialect. A session is only ever handed to a connection with exactly
// the same settings, so one practice never receives another's session, and a connection with a
// wrong password never receives a session opened with the right one.
//
// Acquire hands out the most recently returned idle session of the key after checking it with a
// round trip to its server; a session found lost is closed and replaced by a new one (logged),
// never handed out. Release closes the cursors of the session's kept statements
// (driver::IConnection::PrepareCached, which stay prepared while the session waits) and rolls
// back any transaction a caller left active on the session (logged) before it waits for its next
// use; a Firebird session's shared read-only transaction of kept SELECTs stays open with it
// (driver::IConnection::EndCallerTransactions). When
// the server accepts a login with another password than the idle sessions of that login were opened
// with, those sessions are closed at once (logged); a refused login closes nothing. At the bound,
// the least recently used idle session is closed to make room; when every session is lent, Acquire
// raises zel::Exception (logged). Passwords never appear in log lines.
//
// Thread-safe. The pool outlives the connections that use it (they hold it by shared_ptr).
class TConnectionPool final : public IConnectionSource {
 public:
  explicit TConnectionPool(TConnectionPoolOptions options = {});
  // Closes the idle sessions. Lent sessions are closed by their connections' Release.
  ~TConnectionPool() override;
  TConnectionPool(const TConnectionPool&) = delete;
  TConnectionPool& operator=(const TConnectionPool&) = delete;

  std::unique_ptr<driver::IConnection> Acquire(const driver::ConnectParams& params) override;
  void Release(std::unique_ptr<driver::IConnection> session) override;

  // Closes every idle session now.
  void CloseIdle();
  // Closes the idle sessions unused for longer than the idle timeout (see BeginRound).
  void CloseExpired();

  // Marks a round of an owner that uses its sessions in turn, once a round each (the message
  // cycle's tick over its practices). An idle session used in the current or the previous round
  // is then not closed for its idle time while a round runs or soon after one ended, however long
  // the round takes: a round longer than the idle timeout (a cold tick over a thousand practices
  // opening every session) would otherwise close the sessions of the first practices before their
  // next turn, and every later round would open them again. A session that missed a whole round
  // (a practice no longer visited), and every session once no round has run for the idle timeout,
  // is closed for its idle time as usual. A pool whose owner marks no round only goes by time.
  void BeginRound();
  void EndRound();

  size_t IdleCount() const;
  size_t LentCount() const;
  const TConnectionPoolOptions& Options() const { return options_; }
  // Replaces how new sessions are opened (see TConnectionPoolOptions::open); set it before the
  // pool is used from more than one thread.
  void SetOpener(
      std::function<std::unique_ptr<driver::IConnection>(const driver::ConnectParams&)> open) {
    options_.open = std::move(open);
  }

 private:
  struct Key {
    std::string provider;  // upper-cased
    std::string server;
    int port = 0;
    std::string database;
    std::string user;
    std::string password;
    std::string role;
    int dialect = 3;
    driver::DatabaseTls tls;
    int pageBuffers = 0;
    auto operator<=>(const Key&) const = default;
    // Provider, server, port, database and user: the same login, perhaps with another password.
    bool SameLogin(const Key& other) const;
  };
  struct Idle {
    Key key;
    std::unique_ptr<driver::IConnection> session;
    std::chrono::steady_clock::time_point since;
    uint64_t round = 0;  // the round it was released in
  };
  using IdleList = std::list<Idle>;

  static Key KeyOf(const driver::ConnectParams& params);
  // "InterBase host/3050:/db/path as SYSDBA": what a log line says about a session (no password).
  static std::string Describe(const Key& key);
  std::chrono::steady_clock::time_point Now() const;

  // Under the lock: removes an idle session and returns it for closing outside the lock.
  std::unique_ptr<driver::IConnection> TakeIdle(IdleList::iterator it);
  // Under the lock: the idle sessions to close because they expired or their credentials are
  // stale for `key` (nullptr: expiry only).
  std::vector<std::unique_ptr<driver::IConnection>> CollectClosable(const Key* key);
  // Under the lock: makes room for one new session, returning the idle session to close; raises
  // when every session is lent.
  std::unique_ptr<driver::IConnection> MakeRoom(const Key& key);

  TConnectionPoolOptions options_;
  mutable std::mutex mutex_;
  IdleList idle_;                                             // oldest release first
  std::map<Key, std::vector<IdleList::iterator>> idleByKey_;  // most recent last
  std::map<const driver::IConnection*, Key> lent_;
  size_t opening_ = 0;  // sessions being opened outside the lock, counted against the bound
  std::chrono::steady_clock::time_point lastBoundWarning_{};
  uint64_t round_ = 0;  // rounds begun (BeginRound)
  bool inRound_ = false;
  std::chrono::steady_clock::time_point roundEnded_;  // or when the pool was made
};

}  // namespace zel
