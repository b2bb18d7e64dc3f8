// The SQL text helpers over any statement: quoting is reversible, the provider quote fills the
// two "%s", and adding or deleting the WHERE clause of a statement whose quotes, comments and
// parentheses are closed gives a statement whose WHERE condition is the one intended.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "zelkit/core/text.h"
#include "zelkit/data/sql_text.h"

using vxfuzz::Shown;

namespace {

// Whether every quote and block comment of `sql` is closed and its parentheses balance (a line
// comment may run to the end).
bool IsClosed(const std::string& sql) {
  int depth = 0;
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          closed = true;
          break;
        }
        ++j;
      }
      if (!closed) return false;
      i = j + 1;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      if (end == std::string::npos) return false;
      i = end + 2;
    } else {
      if (c == '(') ++depth;
      if (c == ')' && --depth < 0) return false;
      ++i;
    }
  }
  return depth == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string sql = input.ConsumeRemainingBytesAsString();
  const std::string shown = "statement '" + Shown(sql) + "'";

  // SQLQuote: quotes around, apostrophes doubled, nothing else changed.
  const std::string quoted = zel::SQLQuote(sql);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '\'' && quoted.back() == '\'', shown);
  FUZZ_CHECK(zel::ReplaceAll(quoted.substr(1, quoted.size() - 2), "''", "'") == sql, shown);
  FUZZ_CHECK(IsClosed("SELECT " + quoted), shown);

  // FormatForProvider: the first two "%s" become the provider's identifier quote.
  const std::string interbase = zel::FormatForProvider(sql, "InterBase");
  const std::string mysql = zel::FormatForProvider(sql, "MySQL");
  FUZZ_CHECK(zel::FormatForProvider(sql, "Oracle").empty(), shown);
  std::string expectedMysql = sql, expectedInterbase = sql;
  for (int k = 0; k < 2; ++k) {
    if (const size_t at = expectedMysql.find("%s"); at != std::string::npos) {
      expectedMysql.replace(at, 2, "`");
    }
    if (const size_t at = expectedInterbase.find("%s"); at != std::string::npos) {
      expectedInterbase.erase(at, 2);
    }
  }
  FUZZ_CHECK(mysql == expectedMysql, shown);
  FUZZ_CHECK(interbase == expectedInterbase, shown);

  // The WHERE clause of any text: no fault, whatever the text.
  const std::string condition = "ZZ_FUZZ = 1";
  const std::string existing = zel::WhereCondition(sql);
  const std::string added = zel::AddWhere(sql, condition);
  const std::string deleted = zel::DeleteWhere(sql);
  if (!IsClosed(sql)) return 0;

  // A well-formed statement: the added condition is the WHERE condition (with the existing one
  // before it), and a deleted clause leaves none.
  const bool hasWhere = deleted != sql;
  const std::string actual = zel::WhereCondition(added);
  const std::string shownAdded = shown + " with the condition added '" + Shown(added) + "'";
  if (hasWhere) {
    // The existing condition in parentheses (a line break closes a comment at its end).
    const std::string tail = ") AND " + condition;
    FUZZ_CHECK(actual.starts_with("(" + existing) && actual.ends_with(tail), shownAdded);
    const size_t between = actual.size() - existing.size() - 1 - tail.size();
    FUZZ_CHECK(between == 0 || (between == 1 && actual[existing.size() + 1] == '\n'), shownAdded);
  } else {
    FUZZ_CHECK(actual == condition, shownAdded);
  }
  // (The second statement of a UNION keeps its own WHERE clause.)
  if (!zel::ContainsText(sql, "UNION")) {
    FUZZ_CHECK(zel::WhereCondition(deleted).empty(),
               shown + " without its condition '" + Shown(deleted) + "'");
  }
  FUZZ_CHECK(IsClosed(added) && IsClosed(deleted), shown);
  return 0;
}
