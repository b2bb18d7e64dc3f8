// The `:NAME` parameter parser rewrites any statement text without raising: each parameter
// becomes one "?", every other byte is kept, names are well formed, and the rewritten text has no
// parameter left to rewrite.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "zelkit/data/driver/driver.h"

using vxfuzz::Shown;
using zel::driver::ParsedSql;
using zel::driver::ParseNamedParams;

namespace {

bool IsWellFormedName(const std::string& name) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name.empty() || !(letter(name[0]) || name[0] == '_')) return false;
  for (const char c : name) {
    if (!(letter(c) || digit(c) || c == '_' || c == '$')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sql(reinterpret_cast<const char*>(data), size);
  const ParsedSql parsed = ParseNamedParams(sql);
  const std::string shown = "statement '" + Shown(sql) + "' gave '" + Shown(parsed.sql) + "'";

  // Each named parameter ":NAME" became one "?"; a "?" already there is a parameter without name.
  size_t removed = 0;
  for (const std::string& name : parsed.names) {
    if (name.empty()) continue;
    FUZZ_CHECK(IsWellFormedName(name), shown + " name '" + Shown(name) + "'");
    removed += name.size();
  }
  FUZZ_CHECK(parsed.sql.size() + removed == sql.size(), shown);
  if (parsed.names.empty()) FUZZ_CHECK(parsed.sql == sql, shown);

  // Putting ":NAME" back in place of the parameters' "?", in order, gives the statement again.
  std::string rebuilt;
  size_t next = 0;
  size_t at = 0;
  for (const std::string& name : parsed.names) {
    const size_t mark = parsed.sql.find('?', at);
    FUZZ_CHECK(mark != std::string::npos, shown);
    // A "?" inside a literal or a comment is not a parameter: skip to the one this name replaced.
    size_t pos = mark;
    if (!name.empty()) {
      while (pos != std::string::npos &&
             sql.compare(next + (pos - at), name.size() + 1, ":" + name) != 0) {
        pos = parsed.sql.find('?', pos + 1);
      }
      FUZZ_CHECK(pos != std::string::npos, shown);
    }
    rebuilt += parsed.sql.substr(at, pos - at);
    rebuilt += name.empty() ? "?" : ":" + name;
    next += pos - at + (name.empty() ? 1 : name.size() + 1);
    at = pos + 1;
  }
  rebuilt += parsed.sql.substr(at);
  FUZZ_CHECK(rebuilt == sql, shown + " rebuilt '" + Shown(rebuilt) + "'");

  // The rewritten text holds placeholders only.
  const ParsedSql again = ParseNamedParams(parsed.sql);
  FUZZ_CHECK(again.sql == parsed.sql, shown);
  FUZZ_CHECK(again.names.size() == parsed.names.size(), shown);
  for (const std::string& name : again.names) FUZZ_CHECK(name.empty(), shown);
  return 0;
}
