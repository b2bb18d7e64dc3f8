// The :NAME parameter parser shared by both engines and the query layer.

#include <gtest/gtest.h>

#include "zelkit/data/driver/driver.h"

namespace {

using zel::driver::ParseNamedParams;

TEST(ParseNamedParamsTest, TableOfCases) {
  struct Case {
    const char* sql;
    const char* expected;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"SELECT * FROM T WHERE A = :A AND B = :b_2",
       "SELECT * FROM T WHERE A = ? AND B = ?",
       {"A", "b_2"}},
      // Repeats are kept, one name per placeholder.
      {"UPDATE T SET X = :V WHERE Y = :V OR Z = :W",
       "UPDATE T SET X = ? WHERE Y = ? OR Z = ?",
       {"V", "V", "W"}},
      // Literals and quoted identifiers keep their colons, doubled quotes included.
      {"SELECT ':A', 'it'':s :B', \"C:D\", `E:F` FROM T WHERE X=:X",
       "SELECT ':A', 'it'':s :B', \"C:D\", `E:F` FROM T WHERE X=?",
       {"X"}},
      {"SELECT 1 -- :NOT\nFROM T WHERE A=:A /* :NOR\n:THIS */",
       "SELECT 1 -- :NOT\nFROM T WHERE A=? /* :NOR\n:THIS */",
       {"A"}},
      // '::', a ':' before a digit or blank, and a trailing ':' are not parameters.
      {"SELECT a::int, arr[1:2], x : y, z:", "SELECT a::int, arr[1:2], x : y, z:", {}},
      // Names with $ and digits, directly after punctuation.
      {"VALUES(:P$1,:P2)", "VALUES(?,?)", {"P$1", "P2"}},
      // A '?' already in the text is a placeholder without a name.
      {"SELECT ? , :N", "SELECT ? , ?", {"", "N"}},
      // An unterminated literal runs to the end.
      {"SELECT 'abc :X", "SELECT 'abc :X", {}},
      {"SELECT * FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME= :tableName;",
       "SELECT * FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME= ?;",
       {"tableName"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseNamedParams(c.sql);
    EXPECT_EQ(parsed.sql, c.expected) << c.sql;
    EXPECT_EQ(parsed.names, c.names) << c.sql;
  }
}

TEST(ParseNamedParamsTest, StoredCodeDefinitionsAreLeftAlone) {
  for (const char* sql : {
           "CREATE PROCEDURE P (A INTEGER) AS DECLARE X INTEGER; BEGIN X = :A; END",
           "  create or alter trigger T for X before insert as begin new.id = :v; end",
           "/* c */ RECREATE FUNCTION F RETURNS INT AS BEGIN RETURN :Z; END",
           "ALTER PACKAGE K AS BEGIN END",
       }) {
    const auto parsed = ParseNamedParams(sql);
    EXPECT_EQ(parsed.sql, sql);
    EXPECT_TRUE(parsed.names.empty()) << sql;
  }
  // Other statements that start with CREATE are parsed as usual.
  EXPECT_EQ(ParseNamedParams("CREATE TABLE T (A VARCHAR(5) DEFAULT ':X')").names.size(), 0u);
  EXPECT_EQ(ParseNamedParams("EXECUTE PROCEDURE P :A").names, std::vector<std::string>{"A"});
}

}  // namespace
