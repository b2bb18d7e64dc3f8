/*
 * Hands out and takes back database sessions keyed by their full connection settings. Acquire
 * reuses an idle session of the key after an IsAlive check, or reserves a slot in opening_ and
 * opens a new session outside the lock. Release cleans a session and appends it to the idle list.
 * The idle list (in release order), the per-key vectors of iterators into it, the lent map and the
 * opening count are only touched under mutex_. Sessions leave that state through TakeIdle and are
 * closed after the lock is dropped. Expiry is checked on every Acquire, Release and CloseExpired,
 * and is held back for sessions of the current or previous round while rounds are turning.
 */
#include "zelkit/data/connection_pool.h"

#include <algorithm>
#include <utility>

#include "zelkit/core/exception.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/text.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {

namespace {

using Sessions = std::vector<std::unique_ptr<driver::IConnection>>;

// Entries may be null: Acquire pushes MakeRoom's result unconditionally, and MakeRoom returns
// nullptr when no room had to be made.
void CloseAll(Sessions& sessions) {
  for (auto& session : sessions) {
    if (session) session->Close();
  }
  sessions.clear();
}

// Caps the at-bound warning at one a minute, however many Acquires meet the bound.
constexpr auto kBoundWarningEvery = std::chrono::minutes(1);

}  // namespace

// Missing keys read as -1 so that any value of 0 or more overrides the default.
// PoolMaxConnections=0 turns pooling off. PoolIdleSeconds=0 lets an idle session expire as soon as
// it is checked, unless a round protects it.
TConnectionPoolOptions ReadConnectionPoolOptions(const std::string& iniPath) {
  TConnectionPoolOptions options;
  if (iniPath.empty()) return options;
  TIniFile ini(iniPath);
  const std::string section = ExeFileName();
  const int32_t max = ini.ReadInteger(section, "PoolMaxConnections", -1);
  if (max >= 0) options.maxConnections = static_cast<size_t>(max);
  const int32_t idle = ini.ReadInteger(section, "PoolIdleSeconds", -1);
  if (idle >= 0) options.idleTimeout = std::chrono::seconds(idle);
  return options;
}

bool TConnectionPool::Key::SameLogin(const Key& other) const {
  return provider == other.provider && server == other.server && port == other.port &&
         database == other.database && user == other.user;
}

TConnectionPool::TConnectionPool(TConnectionPoolOptions options)
    : options_(std::move(options)), roundEnded_(Now()) {}

TConnectionPool::~TConnectionPool() { CloseIdle(); }

// Only the provider is upper-cased, so "mysql" and "MySQL" share sessions; every other field, the
// password included, must match exactly.
TConnectionPool::Key TConnectionPool::KeyOf(const driver::ConnectParams& params) {
  return Key{UpperCase(params.provider),
             params.server,
             params.port,
             params.database,
             params.user,
             params.password,
             params.role,
             params.dialect,
             params.tls,
             params.pageBuffers};
}

// Example: server "host", port 3050, database "/db", user "SYSDBA" gives "host/3050:/db as SYSDBA"
// after the provider. An empty server leaves only "/db as SYSDBA", and port 0 drops the "/port"
// part.
std::string TConnectionPool::Describe(const Key& key) {
  std::string provider = key.provider;
  if (provider == UpperCase(std::string(driver::kProviderInterBase))) {
    provider = driver::kProviderInterBase;
  } else if (provider == UpperCase(std::string(driver::kProviderMySQL))) {
    provider = driver::kProviderMySQL;
  }
  std::string where = key.server;
  if (!where.empty()) {
    if (key.port > 0) where += "/" + std::to_string(key.port);
    where += ":";
  }
  return provider + " " + where + key.database + " as " + key.user;
}

std::chrono::steady_clock::time_point TConnectionPool::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

// The key's vector entry is removed first, and an emptied vector is erased, so Acquire's find
// never meets an empty vector. The session is moved out before its list node is erased.
std::unique_ptr<driver::IConnection> TConnectionPool::TakeIdle(IdleList::iterator it) {
  auto byKey = idleByKey_.find(it->key);
  if (byKey != idleByKey_.end()) {
    auto& list = byKey->second;
    list.erase(std::remove(list.begin(), list.end(), it), list.end());
    if (list.empty()) idleByKey_.erase(byKey);
  }
  auto session = std::move(it->session);
  idle_.erase(it);
  return session;
}

Sessions TConnectionPool::CollectClosable(const Key* key) {
  Sessions closable;
  const auto now = Now();
  // Sessions are released in round order too, so the first protected one ends the closing.
  const bool roundsTurning = inRound_ || now - roundEnded_ < options_.idleTimeout;
  const auto protectedByRound = [&](const Idle& idle) {
    // A session released in round r stays protected through rounds r and r+1. With round_ 5, a
    // session from round 4 passes (4+1 >= 5); one from round 3 does not.
    return roundsTurning && idle.round + 1 >= round_;
  };
  // The front is the oldest release, so once it is unexpired, nothing behind it is either,
  // provided the clock does not go back.
  while (!idle_.empty() && now - idle_.front().since >= options_.idleTimeout &&
         !protectedByRound(idle_.front())) {
    closable.push_back(TakeIdle(idle_.begin()));
  }
  if (key == nullptr) return closable;
  // Idle sessions of the same login sort next to each other (the key compares its login fields
  // first); those with another password were opened with one the server no longer needs to take.
  Key first = *key;
  // An empty password and role and dialect 0 sort low, so lower_bound starts at the beginning of
  // this login's keys rather than at `key` itself.
  first.password.clear();
  first.role.clear();
  first.dialect = 0;
  std::vector<IdleList::iterator> stale;
  for (auto it = idleByKey_.lower_bound(first); it != idleByKey_.end() && it->first.SameLogin(*key);
       ++it) {
    if (it->first.password != key->password) {
      // Iterators are gathered first: TakeIdle erases map entries, which would invalidate the
      // loop's iterator.
      stale.insert(stale.end(), it->second.begin(), it->second.end());
    }
  }
  if (!stale.empty()) {
    ZelLogFile().WriteInfo("Connection pool: the credentials for " + Describe(*key) +
                           " changed; closing " + std::to_string(stale.size()) +
                           " idle connection(s) opened with the previous ones");
    for (auto it : stale) closable.push_back(TakeIdle(it));
  }
  return closable;
}

std::unique_ptr<driver::IConnection> TConnectionPool::MakeRoom(const Key& key) {
  // With pooling off there is no bound: every Acquire opens a session.
  if (options_.maxConnections == 0) return nullptr;
  // Sessions being opened count too, so concurrent opens outside the lock cannot overshoot.
  // Example: bound 4, with 2 idle, 1 lent and 1 opening, the oldest idle session is evicted.
  const size_t open = idle_.size() + lent_.size() + opening_;
  if (open < options_.maxConnections) return nullptr;
  const std::string bound = std::to_string(options_.maxConnections);
  if (idle_.empty()) {
    const std::string message = "Connection pool: all " + bound +
                                " connections are in use; cannot open a connection to " +
                                Describe(key) + " (raise PoolMaxConnections)";
    ZelLogFile().WriteError(message);
    throw Exception(message);
  }
  const auto now = Now();
  if (lastBoundWarning_ == std::chrono::steady_clock::time_point{} ||
      now - lastBoundWarning_ >= kBoundWarningEvery) {
    lastBoundWarning_ = now;
    ZelLogFile().WriteWarning("Connection pool: at its bound of " + bound +
                              " connections; closing the least recently used idle connections "
                              "to make room (raise PoolMaxConnections)");
  }
  // Evicts the oldest idle session of any key, not just this one.
  return TakeIdle(idle_.begin());
}

std::unique_ptr<driver::IConnection> TConnectionPool::Acquire(const driver::ConnectParams& params) {
  const Key key = KeyOf(params);
  for (;;) {
    std::unique_ptr<driver::IConnection> candidate;
    Sessions closable;
    {
      std::lock_guard lock(mutex_);
      // Expired sessions are removed before the lookup, so an expired session is never handed out.
      closable = CollectClosable(nullptr);
      auto found = idleByKey_.find(key);
      if (found != idleByKey_.end()) {
        // The back of the vector is the most recently released session of the key.
        candidate = TakeIdle(found->second.back());
        // Recorded in lent_ before the lock drops, so that Release recognises the session.
        lent_[candidate.get()] = key;
      } else {
        closable.push_back(MakeRoom(key));
        // MakeRoom may throw first, in which case opening_ is never raised and needs no undo.
        ++opening_;
      }
    }
    CloseAll(closable);

    if (candidate) {
      // One round trip proves the session still works before any statement is sent on it.
      if (candidate->IsAlive()) return candidate;
      ZelLogFile().WriteWarning("Connection pool: the idle connection to " + Describe(key) +
                                " was lost; opening a new one");
      {
        std::lock_guard lock(mutex_);
        // Leaving lent_ frees the slot. The loop then tries the key's remaining idle sessions one
        // by one, and opens a new session once none is left.
        lent_.erase(candidate.get());
      }
      candidate->Close();
      continue;  // the key's next idle session, or a new one
    }

    try {
      // Opening is a network round trip, so it runs without the lock; the slot reserved in
      // opening_ holds the place against the bound.
      auto session = options_.open ? options_.open(params) : driver::OpenConnection(params);
      Sessions stale;
      {
        std::lock_guard lock(mutex_);
        --opening_;
        lent_[session.get()] = key;
        // The server took these credentials: sessions opened with earlier ones are not used again.
        stale = CollectClosable(&key);
      }
      CloseAll(stale);
      return session;
    } catch (...) {
      std::lock_guard lock(mutex_);
      // Gives back the reserved slot before the open's exception propagates.
      --opening_;
      throw;
    }
  }
}

void TConnectionPool::Release(std::unique_ptr<driver::IConnection> session) {
  if (!session) return;
  Key key;
  bool ours = false;
  {
    std::lock_guard lock(mutex_);
    auto it = lent_.find(session.get());
    if (it != lent_.end()) {
      ours = true;
      key = std::move(it->second);
      lent_.erase(it);
    }
  }
  // A session not found in lent_ (one this pool did not lend, or one already released) is closed,
  // never kept.
  if (!ours || options_.maxConnections == 0 || session->IsClosed()) {
    session->Close();
    return;
  }
  // A kept statement's result left open would hold its transaction (Firebird) or put the session
  // out of step (MariaDB) while the session waits.
  session->CloseCachedCursors();
  const int ended = session->EndCallerTransactions();
  if (ended > 0) {
    ZelLogFile().WriteWarning("Connection pool: rolled back " + std::to_string(ended) +
                              " transaction(s) left open on " + Describe(key) +
                              " before keeping its connection");
  }
  // A session that ended up closed during the cleanup is dropped rather than kept idle.
  if (session->IsClosed()) return;
  Sessions closable;
  {
    std::lock_guard lock(mutex_);
    // The current round_ is stored so that CollectClosable can tell whether the session missed a
    // whole round.
    idle_.push_back(Idle{key, std::move(session), Now(), round_});
    // std::list iterators stay valid when other nodes are erased, so the index can keep them.
    idleByKey_[key].push_back(std::prev(idle_.end()));
    closable = CollectClosable(nullptr);
  }
  CloseAll(closable);
}

void TConnectionPool::CloseIdle() {
  Sessions closable;
  {
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) closable.push_back(TakeIdle(idle_.begin()));
  }
  CloseAll(closable);
}

void TConnectionPool::BeginRound() {
  std::lock_guard lock(mutex_);
  // Raising the round count ends the protection of sessions released two rounds back.
  ++round_;
  inRound_ = true;
}

void TConnectionPool::EndRound() {
  std::lock_guard lock(mutex_);
  inRound_ = false;
  // Starts the idle-timeout window after a round during which recent sessions stay protected.
  roundEnded_ = Now();
}

void TConnectionPool::CloseExpired() {
  Sessions closable;
  {
    std::lock_guard lock(mutex_);
    closable = CollectClosable(nullptr);
  }
  CloseAll(closable);
}

size_t TConnectionPool::IdleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

size_t TConnectionPool::LentCount() const {
  std::lock_guard lock(mutex_);
  return lent_.size();
}

}  // namespace zel
