// What a connection keeps for its whole life: prepared statements (IConnection::PrepareCached)
// and the answers of catalog questions (IConnection::RememberedAnswer).

#include "zelkit/data/driver/driver.h"

namespace zel::driver {

IStatement& IConnection::PrepareCached(const std::string& sql) {
  auto found = cached_.find(sql);
  if (found != cached_.end()) return *found->second;
  std::unique_ptr<IStatement> statement = Prepare(sql);
  statement->SetKept();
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

std::optional<bool> IConnection::RememberedAnswer(const std::string& question, SteadyTime now,
                                                  SteadyTime::duration lifetime) const {
  auto found = answers_.find(question);
  if (found == answers_.end() || now - found->second.at >= lifetime) return std::nullopt;
  return found->second.value;
}

void IConnection::RememberAnswer(const std::string& question, bool answer, SteadyTime now) {
  answers_[question] = TAnswer{answer, now};
}

void IConnection::ClearCached() {
  cached_.clear();
  answers_.clear();
}

}  // namespace zel::driver
