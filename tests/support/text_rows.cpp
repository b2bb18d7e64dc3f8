/*
 * Runs SQL with :NAME placeholders through the driver. ParseNamedParams gives the rewritten text
 * and the names in placeholder order, and BindParams turns the map into matching positional
 * values. The statement is then prepared and executed, and either its rows are returned as text or
 * its affected row count is returned.
 */
#include "tests/support/text_rows.h"

#include <strings.h>

#include <algorithm>
#include <stdexcept>

namespace vxtest {

namespace drv = zel::driver;

// Each placeholder name is looked up by a case-insensitive linear scan, so a name used twice gets
// its value twice and unused entries are ignored. Among keys differing only in case, the first in
// map order wins, e.g. "ID" before "id".
std::vector<drv::Value> BindParams(const drv::ParsedSql& parsed, const Params& params) {
  std::vector<drv::Value> values;
  for (const std::string& name : parsed.names) {
    auto it = std::find_if(params.begin(), params.end(), [&](const auto& p) {
      return strcasecmp(p.first.c_str(), name.c_str()) == 0;
    });
    if (it == params.end()) throw std::runtime_error("no value for parameter " + name);
    values.push_back(it->second);
  }
  return values;
}

std::vector<std::string> TextRows(drv::IConnection& conn, const std::string& sql,
                                  const Params& params) {
  drv::ParsedSql parsed = drv::ParseNamedParams(sql);
  auto statement = conn.Prepare(parsed.sql);
  statement->Execute(nullptr, BindParams(parsed, params));
  std::vector<std::string> rows;
  while (statement->Fetch()) {
    std::string row;
    for (size_t i = 0; i < statement->Columns().size(); ++i) {
      if (i > 0) row += "|";
      const drv::Value& v = statement->Get(i);
      // An empty string stays empty, so "a||b" means an empty middle column, unlike "a|<null>|b".
      row += v.IsNull() ? "<null>" : v.AsString();
    }
    rows.push_back(row);
  }
  return rows;
}

int64_t ExecStatement(drv::IConnection& conn, const std::string& sql, const Params& params) {
  drv::ParsedSql parsed = drv::ParseNamedParams(sql);
  auto statement = conn.Prepare(parsed.sql);
  statement->Execute(nullptr, BindParams(parsed, params));
  return statement->AffectedRows();
}

}  // namespace vxtest
