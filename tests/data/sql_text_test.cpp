/*
 * Checks the SQL text helpers used to build statements. Literals are quoted by doubling single
 * quotes, and date-times become quoted literals with three millisecond digits. Identifier quoting
 * depends on the provider. A statement's outer WHERE clause can be added to, removed or read. The
 * WHERE cases check that the clause is found only at the outer level, not inside string literals,
 * subqueries or line comments. They also check that a new condition goes before a trailing ORDER
 * BY, GROUP BY or ROWS clause.
 */
#include "zelkit/data/sql_text.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

// TDateTime millisecond 6 is written as ".006". SQLDateTimeFromText reads month/day/year text and
// rejects ISO "2023-12-31" with invalid_argument. FormatForProvider fills both %s with the
// provider's quote: a backtick for MySQL, nothing for InterBase, and it yields "" for a provider
// it does not know, such as Oracle.
TEST(SqlTextTest, QuotingAndProviderFormats) {
  EXPECT_EQ(SQLQuote("abc"), "'abc'");
  EXPECT_EQ(SQLQuote("O'Brien's"), "'O''Brien''s'");
  EXPECT_EQ(SQLQuote(""), "''");
  EXPECT_EQ(SQLDateTime(TDateTime::FromParts(2024, 1, 2, 3, 4, 5, 6)), "'2024-01-02 03:04:05.006'");
  EXPECT_EQ(SQLDateTimeFromText("12/31/2023 23:59:58"), "'2023-12-31 23:59:58.000'");
  EXPECT_THROW(SQLDateTimeFromText("2023-12-31"), std::invalid_argument);
  EXPECT_EQ(FormatForProvider("%sDATABASES%s", "MySQL"), "`DATABASES`");
  EXPECT_EQ(FormatForProvider("%sDATABASES%s", "InterBase"), "DATABASES");
  EXPECT_EQ(FormatForProvider("%sDATABASES%s", "Oracle"), "");
}

// AddWhere writes an uppercase WHERE. When a condition already exists, it wraps that condition in
// parentheses before the AND, so "X=1 or Y=2" is not rebound by the new term. DeleteWhere removes
// the keyword and the condition up to the next outer clause or the end of the text.
TEST(SqlTextTest, WhereClauseEditing) {
  struct Case {
    const char* sql;
    const char* condition;
    const char* added;
    const char* deleted;
  } cases[] = {
      {"select * from T", "A=1", "select * from T WHERE A=1", "select * from T"},
      {"select * from T where B=2 order by C", "A=1",
       "select * from T WHERE (B=2) AND A=1 order by C", "select * from T order by C"},
      {"select * from T where X=1 or Y=2", "A=1", "select * from T WHERE (X=1 or Y=2) AND A=1",
       "select * from T"},
      {"select a from T where a in (select b from U where c='where') group by a", "A=1",
       "select a from T WHERE (a in (select b from U where c='where')) AND A=1 group by a",
       "select a from T group by a"},
      {"select 'x where y' from T", "A=1", "select 'x where y' from T WHERE A=1",
       "select 'x where y' from T"},
      {"select * from T rows 10", "A=1", "select * from T WHERE A=1 rows 10",
       "select * from T rows 10"},
      // A line comment before the clause's place, at the end of the condition or of the whole
      // statement is closed by a line break, so nothing added after it becomes comment text.
      {"select * from T -- every row\norder by C", "A=1",
       "select * from T -- every row\nWHERE A=1 order by C",
       "select * from T -- every row\norder by C"},
      {"select * from T where B=2 -- the default\norder by C", "A=1",
       "select * from T WHERE (B=2 -- the default\n) AND A=1 order by C",
       "select * from T order by C"},
      {"select * from T -- note", "A=1", "select * from T -- note\nWHERE A=1",
       "select * from T -- note"},
      {"select * from T -- x\nwhere B=2 order by C", "A=1 -- why",
       "select * from T -- x\nWHERE (B=2) AND A=1 -- why\norder by C",
       "select * from T -- x\norder by C"},
      {"select '--' from T where B='--' order by C", "A=1",
       "select '--' from T WHERE (B='--') AND A=1 order by C", "select '--' from T order by C"},
  };
  // Both helpers run on the same source text; streaming c.sql names the failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(AddWhere(c.sql, c.condition), c.added) << c.sql;
    EXPECT_EQ(DeleteWhere(c.sql), c.deleted) << c.sql;
  }
  // WhereCondition returns the outer condition trimmed, with parameter markers such as ":B" kept,
  // and returns "" when there is no WHERE.
  EXPECT_EQ(WhereCondition("select * from T where B = :B order by C"), "B = :B");
  EXPECT_EQ(WhereCondition("select * from T"), "");
}

}  // namespace
}  // namespace zel
