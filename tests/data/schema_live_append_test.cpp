// Every table of the practice schema takes a live append and reads back what the database
// assigned (keys from generators and triggers or AUTO_INCREMENT, defaults), on both engines.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/schema_database.h"
#include "tests/support/test_databases.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"

namespace zel {
namespace {

using driver::FieldType;

// A value that fits a column of this type and length.
void FillRequired(TField& f, int serial) {
  switch (f.DataType()) {
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::BigInt:
    case FieldType::Numeric:
    case FieldType::Float:
    case FieldType::Double:
    case FieldType::Boolean:
      f.SetAsInteger(1);
      break;
    case FieldType::Date:
    case FieldType::Time:
    case FieldType::DateTime:
      f.SetAsDateTime(TDateTime::FromParts(2025, 3, 9, 2, 30));
      break;
    default: {
      const std::string text = "k" + std::to_string(serial);
      const int length = f.Info().length;
      f.SetAsString(length > 0 && static_cast<int>(text.size()) > length
                        ? text.substr(0, static_cast<size_t>(length))
                        : text);
    }
  }
}

class SchemaLiveAppendTest : public testing::TestWithParam<vxtest::Engine> {};

TEST_P(SchemaLiveAppendTest, EveryTableReadsBackWhatTheDatabaseAssigned) {
  const vxtest::Engine engine = GetParam();
  if (!vxtest::Unavailable(engine).empty()) GTEST_SKIP() << vxtest::Unavailable(engine);

  vxtest::TempDir dir;
  const vxtest::SchemaDatabase practice(engine, dir.path(), "practice", vxtest::Schema::Practice);
  TZel_Connection conn;
  practice.ApplyTo(conn);
  conn.Connect();
  SetLocalDBConnection(&conn);

  // The tables, from the engine's own catalog.
  auto tables = CreateQuery(false);
  tables->SetSQL(engine == vxtest::Engine::Firebird
                     ? "select trim(RDB$RELATION_NAME) as NAME from RDB$RELATIONS "
                       "where coalesce(RDB$SYSTEM_FLAG, 0) = 0 and RDB$VIEW_BLR is null"
                     : "select TABLE_NAME as NAME from information_schema.TABLES "
                       "where TABLE_SCHEMA = DATABASE()");
  tables->Open();
  ASSERT_GT(tables->RecordCount(), 20);
  int serial = 0;
  for (; !tables->Eof(); tables->Next()) {
    const std::string table = tables->FieldByName("NAME").AsString();
    SCOPED_TRACE(table);
    // Firebird's result metadata has no key flag: ask the catalog for the primary key.
    std::vector<std::string> keys;
    if (engine == vxtest::Engine::Firebird) {
      auto pk = CreateQuery(false);
      pk->SetSQL(
          "select trim(S.RDB$FIELD_NAME) from RDB$RELATION_CONSTRAINTS C join RDB$INDEX_SEGMENTS "
          "S on S.RDB$INDEX_NAME = C.RDB$INDEX_NAME where C.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' "
          "and C.RDB$RELATION_NAME = :T");
      pk->ParamByName("T").SetAsString(table);
      for (pk->Open(); !pk->Eof(); pk->Next()) keys.push_back(pk->Fields(0).AsString());
    }
    auto q = CreateQuery(true);
    q->SetSQL("select * from " + table + " where 1 = 0");
    q->Open();
    q->Append();
    std::vector<size_t> leftToDatabase;
    for (size_t i = 0; i < q->FieldCount(); ++i) {
      TField& f = q->Fields(i);
      if (!f.Required()) continue;
      const bool numeric = f.DataType() == FieldType::Integer ||
                           f.DataType() == FieldType::BigInt || f.DataType() == FieldType::SmallInt;
      // Numeric NOT NULL columns are keys the database assigns; the rest the writer gives.
      // A single-column numeric primary key is assigned by the database; composite keys are
      // given by the writer.
      const bool key = keys.size() == 1 && keys[0] == f.FieldName();
      if (numeric && (f.Info().autoIncrement || key)) {
        leftToDatabase.push_back(i);
      } else {
        FillRequired(f, ++serial);
      }
    }
    ASSERT_NO_THROW(q->Post());
    for (size_t i : leftToDatabase) {
      EXPECT_FALSE(q->Fields(i).IsNull()) << q->Fields(i).FieldName() << " was not read back";
    }
    q->Close();
    q->Open();
    EXPECT_EQ(q->RecordCount(), 0);
    auto count = CreateQuery(false);
    count->SetSQL("select count(*) from " + table);
    count->Open();
    EXPECT_EQ(count->Fields(0).AsInteger(), 1) << "the row was committed";
  }
  SetLocalDBConnection(nullptr);
  conn.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Engines, SchemaLiveAppendTest, vxtest::AllEngines(),
                         vxtest::EngineParamName);

}  // namespace
}  // namespace zel
