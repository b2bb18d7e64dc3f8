/*
 * Keeps one parameter per distinct name, in order of first appearance, and lets callers bind them
 * by name. When a statement runs, turns them into a value list with one entry per placeholder.
 */
#include "zelkit/data/sql_params.h"

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"

namespace zel {

// Empty names, as from positional ?, are skipped, and repeats are merged ignoring case. An old
// parameter is copied with its value and bound state: names ID and id, with ID bound to 5, give
// one ID still holding 5.
void TParams::Rebuild(const std::vector<std::string>& names) {
  std::vector<TParam> next;
  for (const auto& name : names) {
    if (name.empty()) continue;
    bool seen = false;
    for (const auto& p : next) seen = seen || SameText(p.Name(), name);
    if (seen) continue;
    TParam* old = FindParam(name);
    next.push_back(old ? *old : TParam(name));
  }
  items_ = std::move(next);
}

// The pointer refers into the current list, so a later Rebuild replaces what it points to.
TParam* TParams::FindParam(const std::string& name) {
  for (auto& p : items_) {
    if (SameText(p.Name(), name)) return &p;
  }
  return nullptr;
}

TParam& TParams::ParamByName(const std::string& name) {
  TParam* p = FindParam(name);
  if (p == nullptr) throw Exception("Parameter '" + name + "' not found");
  return *p;
}

// One value per placeholder, in placeholder order, so a name used twice contributes its value
// twice.
std::vector<driver::Value> TParams::ValuesFor(const std::vector<std::string>& names) {
  std::vector<driver::Value> values;
  values.reserve(names.size());
  for (const auto& name : names) {
    if (name.empty()) throw Exception("Statement has a positional '?' parameter without a name");
    TParam& p = ParamByName(name);
    if (!p.Bound()) throw Exception("No value for parameter '" + p.Name() + "'");
    values.push_back(p.Value());
  }
  return values;
}

}  // namespace zel
