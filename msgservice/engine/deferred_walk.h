#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace zel {
class TDataSet;
}

// How the queue runs (dispatch, broadcasts, delivery reports) walk their records: the records
// whose last request got no answer from the vendor come after all the others, so a record the
// vendor never answers never holds back the records behind it, even though a request without an
// answer ends the run (the host is then left alone, see TVendorHosts).
namespace vx {

// What a visit did with the record the query is positioned on.
enum class TVisited {
  Done,        // handled, or nothing to do: the walk goes on
  Unanswered,  // its request got no answer: it comes after the others in the next walks
  Held,        // left as it is (the vendor host is not answering): the walk ends here
  Last,        // handled, and the walk ends here (the run's cap is reached)
};

// Where a walk's deferred records are kept: one run (say "reports") over one table of one
// database (DatabaseIdentity).
struct TWalkKey {
  std::string Run;
  std::string Database;
  std::string Table;
  friend auto operator<=>(const TWalkKey&, const TWalkKey&) = default;
};

// The records whose last request got no answer, by walk: what makes a walk put them last. Owned by
// the messaging engine and shared by its exchangers, so that it outlives each practice's visit;
// lives as long as its owner. Thread-safe.
class TDeferredRecords {
 public:
  // The ids deferred in the walk `key`.
  std::set<std::string> Of(const TWalkKey& key) const;
  // Replaces the ids deferred in the walk `key` (empty: none).
  void Set(const TWalkKey& key, std::set<std::string> ids);

 private:
  mutable std::mutex FMutex;
  std::map<TWalkKey, std::set<std::string>> FItems;  // guarded by FMutex
};

// Walks the open `query` of `key`: first every record not deferred, then the deferred ones, each
// identified by the text of its column `idField` (empty: the table has no key, nothing is
// deferred), calling `visit` with the query positioned on the record, until the last record, a
// visit that ends the walk, or `stopRequested()` (asked before each record; empty: never). The
// deferred records are kept in `deferred`: after a whole walk, those unanswered this time; after a
// walk that ended early, also the deferred ones it did not reach. An exception of `visit` ends the
// walk and leaves the deferred records as they were.
void WalkDeferringUnanswered(TDeferredRecords& deferred, zel::TDataSet& query, const TWalkKey& key,
                             const std::string& idField, const std::function<bool()>& stopRequested,
                             const std::function<TVisited()>& visit);

}  // namespace vx
