#include "msgservice/checklist/checklist_caches.h"

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/mem_data.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"

namespace vx {

namespace {

using TNameValues = std::vector<std::pair<std::string, std::string>>;

struct TDatabaseCaches {
  std::optional<TNameValues> Departments;
  std::optional<TNameValues> HandlerClasses;
  std::map<std::string, std::unique_ptr<zel::TMemData>> CodeTables;  // "group|archived"
};

// Caches by database identity. Client-processing thread only.
std::map<std::string, TDatabaseCaches>& AllCaches() {
  static std::map<std::string, TDatabaseCaches> caches;
  return caches;
}

TDatabaseCaches& CurrentCaches() {
  const zel::TZel_Connection* connection = zel::localDBConnection();
  if (connection == nullptr) throw zel::Exception("localDBConnection is not defined");
  const std::string key = connection->ProviderName() + "|" + connection->Server() + "|" +
                          std::to_string(connection->Port()) + "|" + connection->Database();
  return AllCaches()[key];
}

TNameValues ReadCategories(const std::string& valueColumn) {
  auto query = zel::CreateQuery(false);
  query->SetSQL("SELECT CAT_NAME, " + valueColumn + " FROM VX_CATEGORIES WHERE CAT_GROUP_ID=15");
  query->Open();
  TNameValues map;
  for (query->First(); !query->Eof(); query->Next()) {
    map.emplace_back(query->Fields(0).AsString(), query->Fields(1).AsString());
  }
  return map;
}

}  // namespace

std::string CategoryMapValue(TCategoryMap Map, const std::string& WorkflowTable) {
  TDatabaseCaches& caches = CurrentCaches();
  const bool department = Map == TCategoryMap::Department;
  std::optional<TNameValues>& map = department ? caches.Departments : caches.HandlerClasses;
  if (!map) map = ReadCategories(department ? "GROUP_HARDWIRED" : "CAT_DESCRIPTION");
  for (const auto& [name, value] : *map) {
    if (zel::SameText(name, WorkflowTable)) return value;
  }
  return {};
}

zel::TMemData& CachedCodeTable(uint8_t GroupID, bool IncludeArchived) {
  TDatabaseCaches& caches = CurrentCaches();
  const std::string key = std::to_string(GroupID) + "|" + (IncludeArchived ? "1" : "0");
  auto found = caches.CodeTables.find(key);
  if (found != caches.CodeTables.end()) return *found->second;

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
  for (size_t i = 0; i < query->FieldCount(); ++i) {
    table->AddFieldDef(query->Fields(i).FieldName(), query->Fields(i).DataType());
  }
  query->CopyToMemData(*table);
  query.reset();
  table->First();
  return *caches.CodeTables.emplace(key, std::move(table)).first->second;
}

}  // namespace vx
