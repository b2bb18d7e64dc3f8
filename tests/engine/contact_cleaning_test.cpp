/*
 * Checks the static cleaners and contact-mode predicates of TDataExchangerBLI against tables of
 * inputs and expected outputs, and checks that the cleaners trace their entry and exit. It then
 * runs CleanEmailList on each database engine. The CleanEmailListTest fixture inserts broadcast 1,
 * opens a live query positioned on that row and passes it to CleanEmailList. Stored then reads the
 * columns that the cleaning wrote back through the fixture's database.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgservice/engine/data_exchanger_bli.h"
#include "tests/engine/engine_fixture.h"
#include "zelkit/core/text.h"
#include "zelkit/data/zel_query.h"

namespace vxtest::engine {
namespace {

using vx::TDataExchangerBLI;

// One table row: the raw input and the cleaned text expected from it; an expected empty string
// means the input was rejected.
struct CleanCase {
  const char* input;
  const char* expected;
};

// Worked case: "(555) 123-4567" keeps only the digits 5551234567; ten digits not starting with 1
// gain a leading 1, giving 15551234567. "1555123456" also has ten digits, but it starts with 1, so
// it yields "".
TEST(CleanPhoneNumber, KeepsElevenDigitNorthAmericanNumbersOnly) {
  const CleanCase cases[] = {
      {"(555) 123-4567", "15551234567"},  // ten digits written with punctuation
      {"+1 (555) 123-4567", "15551234567"},
      {"1-555-123-4567", "15551234567"},  // eleven digits beginning with 1
      {"555.123.4567 \r\n", "15551234567"},
      {"5551234567", "15551234567"},
      {"1555123456", ""},   // ten digits beginning with 1
      {"25551234567", ""},  // eleven digits not beginning with 1
      {"00000000001", ""},
      {"123-4567", ""},          // seven digits
      {"555-123-4567 x89", ""},  // an extension makes it too long
      {"1-555-123-4567 ext. 2", ""},
      {"0000000000", ""},  // zeros only
      {"000-000-0000 0", ""},
      {"0005551234", ""},       // leading "000" removed: seven digits are left
      {"10005551234", ""},      // leading "1000" removed: seven digits are left
      {"call the office", ""},  // no digits
      {"", ""},
      {"1-800-FLOWERS", ""},  // letters are dropped, not translated
      {"555-CALL-4567", ""},
      {"(555) 12A-4567 B", ""},  // nine digits once the letters are gone
      {"555１２３4567", ""},     // full-width digits are not digits
      {"Home: 555-123-4567", "15551234567"},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(TDataExchangerBLI::CleanPhoneNumber(c.input), c.expected) << c.input;
  }
}

// Surrounding whitespace and control characters such as \x01 are trimmed. A "@" and a "." anywhere
// in the text are enough, so "first.last@localhost" and "a@b." pass.
TEST(CleanEmailAddress, AcceptsTrimmedTextWithAnAtSignAndADot) {
  const CleanCase cases[] = {
      {"pat@example.com", "pat@example.com"},
      {"  pat@example.com \r\n", "pat@example.com"},
      {"\tpat@example.com\x01", "pat@example.com"},
      {"first.last@localhost", "first.last@localhost"},  // the dot before the "@" is enough
      {"a@b.", "a@b."},
      {"josé@exämple.com", "josé@exämple.com"},
      {"pat@example", ""},
      {"pat.example.com", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(TDataExchangerBLI::CleanEmailAddress(c.input), c.expected) << c.input;
  }
}

// One table serves both cleaners, so they must stay identical. "R&amp;D" shows that entities are
// not decoded: each "&" becomes "and" on its own.
TEST(CleanTextMessageAndSubject, ReplaceAmpersandsAndTrim) {
  const CleanCase cases[] = {
      {"&", "and"},
      {"Tom&Jerry", "TomandJerry"},
      {" Tom & Jerry \r\n", "Tom and Jerry"},
      {"&&", "andand"},
      {"a < b > c", "a < b > c"},  // only "&" is touched
      {"Café & Crème brûlée", "Café and Crème brûlée"},
      {"R&amp;D", "Randamp;D"},
      {"", ""},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(TDataExchangerBLI::CleanTextMessage(c.input), c.expected) << c.input;
    EXPECT_EQ(TDataExchangerBLI::CleanEmailSubject(c.input), c.expected) << c.input;
  }
}

// The TRACE lines must come in call order, as Enter/Exit pairs, one pair per cleaner.
TEST(Cleaners, TraceTheirEntryAndExit) {
  TLogCaptureScope capture;
  TDataExchangerBLI::CleanPhoneNumber("5551234567");
  TDataExchangerBLI::CleanEmailAddress("x");
  TDataExchangerBLI::CleanTextMessage("x");
  TDataExchangerBLI::CleanEmailSubject("x");
  EXPECT_EQ(capture.Log().Texts("TRACE"),
            (std::vector<std::string>{"Enter: CleanPhoneNumber", "Exit: CleanPhoneNumber",
                                      "Enter: CleanEmailAddress", "Exit: CleanEmailAddress",
                                      "Enter: CleanTextMessage", "Exit: CleanTextMessage",
                                      "Enter: CleanEmailSubject", "Exit: CleanEmailSubject"}));
  // Clearing here means any line logged after this point can only come from the predicate.
  capture.Log().Clear();
  TDataExchangerBLI::IsPhoneContactMode("HOME_PHONE");
  EXPECT_TRUE(capture.Log().Lines().empty()) << "the predicates do not log";
}

// The modes are compared exactly: case differences or a trailing space leave a mode in no kind.
TEST(ContactModes, EachWordBelongsToExactlyOneKind) {
  struct Case {
    const char* mode;
    bool phone, email, text;
  };
  const Case cases[] = {
      {"HOME_PHONE", true, false, false},  {"WORK_PHONE", true, false, false},
      {"CELL_PHONE", true, false, false},  {"PAT_HPHONE", true, false, false},
      {"PAT_BPHONE", true, false, false},  {"PAT_CELL_P", true, false, false},
      {"HOME_EMAIL", false, true, false},  {"WORK_EMAIL", false, true, false},
      {"PAT_HOME_E", false, true, false},  {"CELL_TEXT", false, false, true},
      {"home_phone", false, false, false},  // compared exactly
      {"CELL_TEXT ", false, false, false}, {"FAX", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TDataExchangerBLI::IsPhoneContactMode(c.mode), c.phone) << c.mode;
    EXPECT_EQ(TDataExchangerBLI::IsEmailContactMode(c.mode), c.email) << c.mode;
    EXPECT_EQ(TDataExchangerBLI::IsTextContactMode(c.mode), c.text) << c.mode;
  }
}

// ---- CleanEmailList on a broadcast record -----------------------------------------------------

const char* kRejectedPrefix =
    "This message cannot be sent to some of the intended recipients due to invalid email address "
    "formats: ";

// Parameterised over engines, so each case runs against every database returned by AllEngines.
class CleanEmailListTest : public EngineDatabaseTest {
 protected:
  // Inserts broadcast 1 with the list (NULL when `list` is null) and an old error message, and
  // runs CleanEmailList on a live query positioned on it.
  std::string Clean(const char* list) {
    // Leaving RECIPIENT_LIST out of the insert keeps it NULL, which is the empty-list case.
    if (list == nullptr) {
      Exec("INSERT INTO MSGCTR_BROADCAST (ID, STAGE, ERROR_MESSAGE) VALUES (1, 0, 'old')");
    } else {
      Exec(
          "INSERT INTO MSGCTR_BROADCAST (ID, STAGE, RECIPIENT_LIST, ERROR_MESSAGE) "
          "VALUES (1, 0, ?, 'old')",
          {list});
    }
    // The query must be open and positioned on the row before CleanEmailList reads it, and it is
    // closed only after the call returns.
    auto query = zel::CreateQuery(true);
    query->SetSQL("select * from MSGCTR_BROADCAST where ID = 1");
    query->Open();
    std::string result = TDataExchangerBLI::CleanEmailList(*query);
    query->Close();
    return result;
  }
  zel::driver::Value Stored(const std::string& column) {
    return db().Query("SELECT " + column + " FROM MSGCTR_BROADCAST WHERE ID = 1").at(0).at(0);
  }
};

// The header line is always kept. A line survives only when its first field is usable: carl's line
// is returned with its spaces intact, while "bad-first" fails even though dora's address sits in
// the second field. RECIPIENT_COUNT is 2 because it counts the kept recipients, not the header.
TEST_P(CleanEmailListTest, KeepsTheHeaderAndTheStoredLinesOfUsableAddresses) {
  const char* list =
      "Email,First,Last\r\n"
      "ann@example.com,Ann,Smith\r\n"
      "not-an-address,Bob,Jones\r\n"
      " carl@example.org , Carl ,Ó Briain\r\n"
      "bad-first,dora@example.com,Dora";
  EXPECT_EQ(Clean(list),
            "Email,First,Last\r\nann@example.com,Ann,Smith\r\n carl@example.org , Carl ,Ó Briain");
  EXPECT_EQ(Stored("RECIPIENT_COUNT").AsInteger(), 2);
  // Each rejected line is added after the prefix with a preceding \r\n.
  const std::string rejected = std::string(kRejectedPrefix) +
                               "\r\nnot-an-address,Bob,Jones\r\nbad-first,dora@example.com,Dora";
  EXPECT_EQ(Stored("ERROR_MESSAGE").AsString(), rejected);
  // The log keeps the line but not the recipients: their lines are replaced by their length.
  EXPECT_EQ(log().Count("ERROR", std::string(kRejectedPrefix) + "[59 characters]"), 1);
  EXPECT_FALSE(log().AnyContains("Bob,Jones"));
}

// With nothing rejected, the old ERROR_MESSAGE stays in place and no ERROR line is logged.
TEST_P(CleanEmailListTest, HeaderOnlyGivesNothingToSendAndCountsZero) {
  EXPECT_EQ(Clean("Email,First,Last"), "");
  EXPECT_EQ(Stored("RECIPIENT_COUNT").AsInteger(), 0);
  EXPECT_EQ(Stored("ERROR_MESSAGE").AsString(), "old") << "nothing was rejected";
  EXPECT_TRUE(log().Texts("ERROR").empty());
}

TEST_P(CleanEmailListTest, EmptyListCountsZero) {
  EXPECT_EQ(Clean(nullptr), "");
  EXPECT_EQ(Stored("RECIPIENT_COUNT").AsInteger(), 0);
}

// Twenty rejected lines full of umlauts go far past the limit. The stored message is cut to 254
// code points and stays valid UTF-8, so no multibyte character is split. The full rejection is
// still logged once.
TEST_P(CleanEmailListTest, LongRejectionIsCutTo254CharactersNotBytes) {
  std::string list = "Email,Name";
  for (int i = 0; i < 20; ++i) list += "\r\nkein-gültiger-empfänger-" + std::to_string(i) + ",Jörg";
  EXPECT_EQ(Clean(list.c_str()), "");
  EXPECT_EQ(Stored("RECIPIENT_COUNT").AsInteger(), 0);
  const std::string stored = Stored("ERROR_MESSAGE").AsString();
  EXPECT_EQ(zel::Utf8Length(stored), 254u);
  EXPECT_TRUE(zel::IsValidUtf8(stored));
  EXPECT_TRUE(zel::StartsText(kRejectedPrefix, stored));
  EXPECT_EQ(log().CountStartingWith("ERROR", kRejectedPrefix), 1);
}

// Firebird's ALTER syntax has no COLUMN keyword, so the statement differs by engine.
TEST_P(CleanEmailListTest, OptionalColumnsAreOnlyWrittenWhenTheyExist) {
  // An older practice database: MSGCTR_BROADCAST without the two columns the cleaning fills in.
  Exec(engine() == Engine::Firebird
           ? "ALTER TABLE MSGCTR_BROADCAST DROP RECIPIENT_COUNT, DROP ERROR_MESSAGE"
           : "ALTER TABLE MSGCTR_BROADCAST DROP COLUMN RECIPIENT_COUNT, DROP COLUMN ERROR_MESSAGE");
  Exec("INSERT INTO MSGCTR_BROADCAST (ID, STAGE, RECIPIENT_LIST) VALUES (1, 0, ?)",
       {"Email\r\nann@example.com\r\nbad"});
  auto query = zel::CreateQuery(true);
  query->SetSQL("select * from MSGCTR_BROADCAST where ID = 1");
  query->Open();
  // Without the two columns, the kept lines are still returned and the rejection is still logged,
  // which shows the missing columns raise no error.
  EXPECT_EQ(TDataExchangerBLI::CleanEmailList(*query), "Email\r\nann@example.com");
  EXPECT_EQ(log().CountStartingWith("ERROR", kRejectedPrefix), 1) << "the rejection is logged";
}

// Creates one instance of each parameterised test per engine, named by EngineParamName.
INSTANTIATE_TEST_SUITE_P(Engines, CleanEmailListTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::engine
