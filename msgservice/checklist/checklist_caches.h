#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zel {
class TMemData;
}

// The checklist's read-mostly caches: the workflow-category maps of VX_CATEGORIES group 15 and
// the code tables. Each client database has its own set, filled from that database on first use
// and kept until the process ends (rows added later are not seen); a set belongs to the
// database behind localDBConnection(), told apart by provider, server, port and database name,
// so one practice never reads another's categories or codes.
//
// Threads: the service cycle's workers use the caches at the same time, each on its own
// localDBConnection. FMutex guards the sets; a set's maps and tables, once read, are never
// replaced. A first read runs outside the lock (a slow database holds back no other worker); when
// two workers read the same entry at once, the first to finish is kept. A code table has a cursor,
// so it is lent under its own lock (TCodeTableLease): two workers on one database take turns.
namespace vx {

enum class TCategoryMap {
  Department,    // CAT_NAME -> GROUP_HARDWIRED
  HandlerClass,  // CAT_NAME -> CAT_DESCRIPTION
};

// A code table lent by the caches, for as long as the lease lives: no other thread uses it
// meanwhile. The table belongs to the cache.
class TCodeTableLease {
 public:
  TCodeTableLease(zel::TMemData& table, std::unique_lock<std::mutex> lock)
      : FTable(&table), FLock(std::move(lock)) {}
  zel::TMemData& operator*() const { return *FTable; }
  zel::TMemData* operator->() const { return FTable; }

 private:
  zel::TMemData* FTable;
  std::unique_lock<std::mutex> FLock;
};

class TChecklistCaches {
 public:
  TChecklistCaches();
  ~TChecklistCaches();
  TChecklistCaches(const TChecklistCaches&) = delete;
  TChecklistCaches& operator=(const TChecklistCaches&) = delete;

  // The value of the first category whose CAT_NAME equals `WorkflowTable` without regard to
  // letter case; empty when there is none. The map is read from the current database on the
  // first lookup of that map for that database. Raises the query layer's exceptions (the map then
  // stays unread).
  std::string CategoryMapValue(TCategoryMap Map, const std::string& WorkflowTable);
  // The code table (GROUP_ID = GroupID, current codes unless IncludeArchived) of the current
  // database, read on first use, lent under its lock. Raises as CategoryMapValue.
  TCodeTableLease CodeTable(uint8_t GroupID, bool IncludeArchived);

 private:
  using TNameValues = std::vector<std::pair<std::string, std::string>>;
  struct TCodeTable {
    std::unique_ptr<zel::TMemData> rows;
    std::mutex lender;  // held by the lease
  };
  struct TDatabaseCaches {
    std::optional<TNameValues> Departments;
    std::optional<TNameValues> HandlerClasses;
    std::map<std::string, std::unique_ptr<TCodeTable>> CodeTables;  // "group|archived"
  };

  std::mutex FMutex;
  std::map<std::string, TDatabaseCaches> FCaches;  // GUARDED_BY(FMutex) by database identity
};

// The caches of the process, made on first use (the checklist's operations reach them here).
TChecklistCaches& ChecklistCaches();

}  // namespace vx
