/*
 * Keeps per-database caches keyed by a "provider|server|port|database" string taken from
 * localDBConnection. Both lookups follow one pattern. They look for the entry under FMutex, read
 * it from the database with the lock released when it is absent, and then lock again and keep
 * whichever read finished first. CategoryMapValue works on a copy of the map made under the lock.
 * CodeTable hands back the stored table inside a lease that holds that table's own mutex for as
 * long as the lease lives.
 */
#include "msgservice/checklist/checklist_caches.h"

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/mem_data.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"

namespace vx {

namespace {

// The identity of the database behind localDBConnection.
std::string CurrentDatabaseKey() {
  // For example, port 3050 gives a key of the form "Provider|Server|3050|Database". Two
  // connections that match in all four parts share one set.
  const zel::TZel_Connection* connection = zel::localDBConnection();
  if (connection == nullptr) throw zel::Exception("localDBConnection is not defined");
  return connection->ProviderName() + "|" + connection->Server() + "|" +
         std::to_string(connection->Port()) + "|" + connection->Database();
}

std::vector<std::pair<std::string, std::string>> ReadCategories(const std::string& valueColumn) {
  auto query = zel::CreateQuery(false);
  // valueColumn is pasted into the SQL unquoted; only the two column names chosen in
  // CategoryMapValue reach it. Rows are kept in the order the database returns them.
  query->SetSQL("SELECT CAT_NAME, " + valueColumn + " FROM VX_CATEGORIES WHERE CAT_GROUP_ID=15");
  query->Open();
  std::vector<std::pair<std::string, std::string>> map;
  for (query->First(); !query->Eof(); query->Next()) {
    map.emplace_back(query->Fields(0).AsString(), query->Fields(1).AsString());
  }
  return map;
}

// The uint8_t GroupID is promoted by std::to_string and written as a number, for example 15 gives
// "GROUP_ID=15".
std::unique_ptr<zel::TMemData> ReadCodeTable(uint8_t GroupID, bool IncludeArchived) {
  std::string sql =
      "SELECT CODE_ID, DESCRIPT, STAFFNOTE, SORTCODE, REF_SID, REF_ID, DATEFIELD FROM CODE_TABLE "
      "WHERE GROUP_ID=" +
      std::to_string(GroupID);
  if (!IncludeArchived) sql += " AND ARCHIVE_FLAG=0";
  sql += " ORDER BY SORTCODE";
  auto query = zel::CreateQuery(false);
  query->SetSQL(sql);
  query->Open();
  auto table = std::make_unique<zel::TMemData>();
  // The field definitions are copied before the rows, so the TMemData has the query's columns and
  // types when CopyToMemData fills it.
  for (size_t i = 0; i < query->FieldCount(); ++i) {
    table->AddFieldDef(query->Fields(i).FieldName(), query->Fields(i).DataType());
  }
  query->CopyToMemData(*table);
  // The query is released and the table is placed on its first row before it is handed to the
  // cache.
  query.reset();
  table->First();
  return table;
}

}  // namespace

TChecklistCaches::TChecklistCaches() = default;
TChecklistCaches::~TChecklistCaches() = default;

std::string TChecklistCaches::CategoryMapValue(TCategoryMap Map, const std::string& WorkflowTable) {
  const std::string key = CurrentDatabaseKey();
  const bool department = Map == TCategoryMap::Department;
  // Returns a reference into the set, so the same lambda serves both for reading and for storing
  // the chosen map.
  const auto mapOf = [department](TDatabaseCaches& caches) -> std::optional<TNameValues>& {
    return department ? caches.Departments : caches.HandlerClasses;
  };
  std::optional<TNameValues> map;
  {
    std::lock_guard lock(FMutex);
    // FCaches[key] creates an empty set on the first use of a database. The map is copied out so
    // the search below runs without the lock.
    map = mapOf(FCaches[key]);
  }
  if (!map) {
    // If this raises, nothing is stored and the next lookup tries the read again.
    TNameValues read = ReadCategories(department ? "GROUP_HARDWIRED" : "CAT_DESCRIPTION");
    std::lock_guard lock(FMutex);
    std::optional<TNameValues>& kept = mapOf(FCaches[key]);
    // When another thread stored the map first, this read is discarded and the stored one is used.
    if (!kept) kept = std::move(read);
    map = kept;
  }
  // A linear search in row order; the first CAT_NAME that matches without regard to case wins.
  for (const auto& [name, value] : *map) {
    if (zel::SameText(name, WorkflowTable)) return value;
  }
  return {};
}

TCodeTableLease TChecklistCaches::CodeTable(uint8_t GroupID, bool IncludeArchived) {
  const std::string key = CurrentDatabaseKey();
  // For example, group 15 without archived codes gives "15|0".
  const std::string tableKey = std::to_string(GroupID) + "|" + (IncludeArchived ? "1" : "0");
  TCodeTable* table = nullptr;
  {
    std::lock_guard lock(FMutex);
    const auto& tables = FCaches[key].CodeTables;
    // The raw pointer stays valid after unlocking because a stored TCodeTable is never replaced
    // and std::map nodes do not move.
    if (auto found = tables.find(tableKey); found != tables.end()) table = found->second.get();
  }
  if (table == nullptr) {
    std::unique_ptr<zel::TMemData> read = ReadCodeTable(GroupID, IncludeArchived);
    std::lock_guard lock(FMutex);
    std::unique_ptr<TCodeTable>& kept = FCaches[key].CodeTables[tableKey];
    if (!kept) {
      kept = std::make_unique<TCodeTable>();
      kept->rows = std::move(read);
    }
    table = kept.get();
  }
  // Constructing the unique_lock locks the table's lender, so this call blocks while another
  // thread still holds a lease on the same table.
  return TCodeTableLease(*table->rows, std::unique_lock(table->lender));
}

TChecklistCaches& ChecklistCaches() {
  // A function-local static, so C++ makes it once and its first use is thread-safe.
  static TChecklistCaches caches;
  return caches;
}

}  // namespace vx
