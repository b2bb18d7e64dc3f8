/*
 * Keeps, for each walk key, the ids of records whose last visit got no answer, and walks a query
 * in two passes so that those records come after the others. The walk reads the stored set once at
 * its start, visits the records not deferred, then the deferred ones, and writes a new set back
 * once at the end. An exception from `visit` skips that write, so the old set stays. The store
 * locks each read and each replace on its own, not the walk as a whole.
 */
#include "msgservice/engine/deferred_walk.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "zelkit/data/data_set.h"

namespace vx {

std::set<std::string> TDeferredRecords::Of(const TWalkKey& key) const {
  std::lock_guard lock(FMutex);
  const auto it = FItems.find(key);
  // Returns a copy, so the walk's set stays fixed while other threads change the store.
  return it == FItems.end() ? std::set<std::string>() : it->second;
}

void TDeferredRecords::Set(const TWalkKey& key, std::set<std::string> ids) {
  std::lock_guard lock(FMutex);
  // An empty set erases the key, so the map only holds walks that have deferred records.
  if (ids.empty()) {
    FItems.erase(key);
  } else {
    FItems[key] = std::move(ids);
  }
}

void WalkDeferringUnanswered(TDeferredRecords& store, zel::TDataSet& query, const TWalkKey& key,
                             const std::string& idField, const std::function<bool()>& stopRequested,
                             const std::function<TVisited()>& visit) {
  const std::set<std::string> deferred = store.Of(key);
  std::set<std::string> unanswered;
  std::set<std::string> visited;
  bool walkedAll = true;
  for (const bool deferredPass : {false, true}) {
    // With nothing deferred, the second pass is not run and the query is scanned only once.
    if (deferredPass && deferred.empty()) break;
    for (query.First(); !query.Eof(); query.Next()) {
      if (stopRequested && stopRequested()) {
        walkedAll = false;
        break;
      }
      const std::string id =
          idField.empty() ? std::string() : query.FieldByName(idField).AsString();
      // The first pass (false) skips ids in `deferred`; the second pass (true) visits only those.
      if (deferred.contains(id) != deferredPass) continue;
      const TVisited outcome = visit();
      // A held record is not marked visited, so if it was deferred it stays deferred below.
      if (outcome == TVisited::Held) {
        walkedAll = false;
        break;
      }
      visited.insert(id);
      if (outcome == TVisited::Unanswered && !idField.empty()) unanswered.insert(id);
      if (outcome == TVisited::Last) {
        walkedAll = false;
        break;
      }
    }
    if (!walkedAll) break;
  }
  // Deferred records not reached stay deferred when the walk ended early; after a whole walk,
  // those no longer in the query (reported, sent, expired) are forgotten.
  if (!walkedAll) {
    // For example, with {a, b} deferred and a walk that stops after visiting a as Done, b is kept
    // and a is dropped.
    for (const std::string& id : deferred) {
      if (!visited.contains(id)) unanswered.insert(id);
    }
  }
  store.Set(key, std::move(unanswered));
}

}  // namespace vx
