// The statements a connection keeps prepared for its whole life (IConnection::PrepareCached).

#include "zelkit/data/driver/driver.h"

namespace zel::driver {

IStatement& IConnection::PrepareCached(const std::string& sql) {
  auto found = cached_.find(sql);
  if (found != cached_.end()) return *found->second;
  std::unique_ptr<IStatement> statement = Prepare(sql);
  return *cached_.emplace(sql, std::move(statement)).first->second;
}

void IConnection::ForgetCached(const std::string& sql) { cached_.erase(sql); }

void IConnection::CloseCachedCursors() {
  for (auto& [sql, statement] : cached_) {
    try {
      statement->CloseCursor();
    } catch (...) {
      // A cursor that cannot be closed belongs to a lost connection; the statement goes with it.
    }
  }
}

void IConnection::ClearCached() { cached_.clear(); }

}  // namespace zel::driver
