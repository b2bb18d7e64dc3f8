/*
 * Checks assorted helpers. They cover executable and module names, extension stripping, a strict
 * integer-to-bool check, exception bases and self-logging, and digit extraction. They also cover
 * splitting and joining, minute and time-of-day arithmetic on TDateTime, version lookup, XML child
 * text, freeing a list, local address lookup, and moving a file into an archive folder. The move
 * tests run inside a temporary directory that the fixture creates and removes for each test.
 */
#include "zelkit/data/zel_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/support/log_capture.h"
#include "zelkit/core/version.h"
#include "zelkit/data/zel_exceptions.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

// The executable name is expected with ".exe", and ModuleFolder must be an existing directory
// given without a trailing slash.
TEST(ZelUtil, ExecutableNamesFollowTheExeRule) {
  EXPECT_EQ(ExeFileName(), "data_tests.exe");
  EXPECT_EQ(StripExtension(ExeFileName()), "data_tests");
  EXPECT_TRUE(fs::is_directory(ModuleFolder()));
  EXPECT_NE(ModuleFolder().back(), '/');
}

// Only the text from the last dot on is removed; ".hidden" becomes "" because its only dot is
// first.
TEST(ZelUtil, StripExtensionDropsOnlyTheLastExtension) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"VX_Msg_Service.exe", "VX_Msg_Service"},
               {"a.b.c", "a.b"},
               {"plain", "plain"},
               {".hidden", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(StripExtension(c.in), c.out) << c.in;
}

// Only 0 and 1 are accepted. 1<<32 is included because its low 32 bits are 0, so a check on a
// truncated value would accept it.
TEST(ZelUtil, IntToBoolAcceptsOnlyZeroAndOne) {
  EXPECT_FALSE(IntToBool(0));
  EXPECT_TRUE(IntToBool(1));
  for (const int64_t bad : {int64_t{2}, int64_t{-1}, int64_t{256}, int64_t{1} << 32}) {
    // Each value gets its own capture scope, so the log check sees only the line from that value's
    // exception.
    capture::TLogCaptureScope capture;
    try {
      IntToBool(bad);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const EInvalidIntegerError& e) {
      EXPECT_STREQ(e.what(), "Integer cannot be cast to a boolean");
    }
    // The exception logs itself when it is made.
    EXPECT_TRUE(capture.Log().Has("ERROR", "Integer cannot be cast to a boolean")) << bad;
  }
}

// EConnectError and EItemNotFoundError derive from EZelException and log when made.
// EFileNotFoundException derives only from Exception and logs nothing.
TEST(ZelUtil, ExceptionsHaveTheirBases) {
  capture::TLogCaptureScope capture;
  EXPECT_THROW(throw EConnectError("c"), EZelException);
  EXPECT_THROW(throw EItemNotFoundError("i"), EZelException);
  EXPECT_THROW(throw EFileNotFoundException("f"), Exception);
  EXPECT_FALSE((std::is_base_of_v<EZelException, EFileNotFoundException>));
  // Only the toolkit's own exceptions log themselves.
  EXPECT_TRUE(capture.Log().Has("ERROR", "c"));
  EXPECT_TRUE(capture.Log().Has("ERROR", "i"));
  EXPECT_FALSE(capture.Log().Has("ERROR", "f"));
}

// Digits and points are kept, and a minus sign only when it is the first character: "-42abc" gives
// -42, but " -5", "x-5" and "4-2" lose the minus. A kept point, as in "12.5", gives 0. Leading
// zeros parse normally, so "00017" gives 17. Text overflowing int32, such as "5551234567" or
// "2147483648", gives 0.
TEST(ZelUtil, DigitsToIntKeepsDigitsPointAndLeadingMinus) {
  const struct {
    const char* in;
    int32_t out;
  } cases[] = {
      {"-42abc", -42},
      {"4-2", 42},
      {"12.5", 0},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {" -5", 5},
      {"x-5", 5},
      {"(555) 123-4567", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", 0},
      {"ID: 00017;", 17},
  };
  for (const auto& c : cases) EXPECT_EQ(DigitsToInt(c.in), c.out) << '"' << c.in << '"';
}

// One empty piece after a final separator is dropped, so "a,b,," keeps one "" and "," gives a
// single "". Empty text gives no pieces, and an empty separator gives the whole text. A
// two-character separator matches only whole, so "a<>>b" splits into "a" and ">b".
TEST(ZelUtil, SplitKeepsInnerEmptyPiecesButNoTrailingOne) {
  using V = std::vector<std::string>;
  const struct {
    const char* text;
    const char* sep;
    V out;
  } cases[] = {
      {"a,,b,", ",", V{"a", "", "b"}},
      {"", ",", V{}},
      {",", ",", V{""}},
      {",a", ",", V{"", "a"}},
      {"a", ",", V{"a"}},
      {"a,b,,", ",", V{"a", "b", ""}},
      {"one<>two<>", "<>", V{"one", "two"}},
      {"a<>>b", "<>", V{"a", ">b"}},
      {"a<b", "<>", V{"a<b"}},
      {"abc", "", V{"abc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text, c.sep), c.out) << c.text << " / " << c.sep;
  EXPECT_EQ(SplitAtChar("x|y||", '|'), (V{"x", "y", ""}));
  EXPECT_EQ(SplitSemicolon("CHECKLIST_CHANGED;12;;7;"), (V{"CHECKLIST_CHANGED", "12", "", "7"}));
}

// Items are trimmed and joined with the separator between them, and appended to text. The
// whitespace-only third item trims to "", which leaves the trailing ", ". An empty list leaves the
// text as it was.
TEST(ZelUtil, JoinTrimmedAppendsToTheText) {
  std::string text = "Services: ";
  JoinTrimmed({" VXMsgService ", "\tZelService", " "}, ", ", text);
  EXPECT_EQ(text, "Services: VXMsgService, ZelService, ");
  std::string unchanged = "x";
  JoinTrimmed({}, ";", unchanged);
  EXPECT_EQ(unchanged, "x");
}

// Sixty minutes are added only when both flags are true: -300 becomes -240.
TEST(ZelUtil, OffsetMinutesAddsAnHourOnlyWithBothFlags) {
  EXPECT_EQ(OffsetMinutes(-300, true, true), -240);
  EXPECT_EQ(OffsetMinutes(-300, true, false), -300);
  EXPECT_EQ(OffsetMinutes(-300, false, true), -300);
  EXPECT_EQ(OffsetMinutes(0, false, false), 0);
}

// Minutes are added as a day fraction, so 23:30 plus 45 crosses into the next date at 00:15. The
// comparison uses TotalMilliseconds to avoid floating-point differences.
TEST(ZelUtil, AddMinutesIsDayCountArithmetic) {
  const TDateTime start = TDateTime::FromParts(2024, 3, 10, 23, 30);
  EXPECT_EQ(AddMinutes(45, start).TotalMilliseconds(),
            TDateTime::FromParts(2024, 3, 11, 0, 15).TotalMilliseconds());
  EXPECT_EQ(AddMinutes(-1440, start).TotalMilliseconds(),
            TDateTime::FromParts(2024, 3, 9, 23, 30).TotalMilliseconds());
  EXPECT_EQ(AddMinutes(0, start), start);
}

TEST(ZelUtil, TimeOfDayWithOffsetWrapsOnlyBelowZero) {
  const struct {
    int hour, minute, offset;
    double expectedDays;
  } cases[] = {
      {2, 0, -300, 0.875},          // 02:00 - 5 h = 21:00 the day before
      {22, 0, 300, 1.125},          // 22:00 + 5 h: past midnight, not wrapped
      {12, 0, 0, 0.5},              //
      {0, 0, 1500, 60 / 1440.0},    // 1500 mod 1440 = 60
      {2, 0, -1500, 60 / 1440.0},   // -1500 mod 1440 = -60 (sign kept)
      {5, 0, -1440, 300 / 1440.0},  // a whole day is no offset at all
      {0, 0, -1, 1439 / 1440.0},
  };
  // The clock is passed as a lambda returning a fixed time, so the result does not depend on when
  // the test runs.
  for (const auto& c : cases) {
    // The date part of "now" plays no part.
    const TDateTime now = TDateTime::FromParts(2024, 7, 4, c.hour, c.minute);
    const TDateTime got = TimeOfDayWithOffset(c.offset, [now] { return now; });
    EXPECT_NEAR(got.Value(), c.expectedDays, 1e-9) << c.hour << ":" << c.minute << " " << c.offset;
  }
}

// Key lookup ignores case, since "productversion" matches too. An unknown or empty key gives "".
TEST(ZelUtil, VersionInfoHasTheProjectVersion) {
  EXPECT_EQ(VersionInfoValue("FileVersion"), kProductVersion);
  EXPECT_EQ(VersionInfoValue("productversion"), kProductVersion);
  EXPECT_EQ(VersionInfoValue("FileVersion").rfind("11.3.", 0), 0u);
  EXPECT_EQ(VersionInfoValue("CompanyName"), "");
  EXPECT_EQ(VersionInfoValue(""), "");
}

// Returns the text of the first child with that name, CDATA included. An element holding only
// elements, an empty element, a missing child or a null node all give "".
TEST(ZelUtil, XmlChildTextReadsOneChildElement) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<r><Count>120</Count><Empty/><Nested><x>1</x></Nested><Data><![CDATA[a<b]]></Data>"
      "<Count>999</Count></r>"));
  const pugi::xml_node r = doc.child("r");
  EXPECT_EQ(XmlChildText(r, "Count"), "120");  // the first of two
  EXPECT_EQ(XmlChildText(r, "Data"), "a<b");
  EXPECT_EQ(XmlChildText(r, "Empty"), "");
  EXPECT_EQ(XmlChildText(r, "Nested"), "");
  EXPECT_EQ(XmlChildText(r, "Missing"), "");
  EXPECT_EQ(XmlChildText(pugi::xml_node(), "Count"), "");
}

// ClearAndFree leaves the pointer null, and a second call on a null pointer does nothing.
TEST(ZelUtil, ClearAndFreeEmptiesAndFreesTheList) {
  auto list = std::make_unique<std::vector<std::string>>(std::vector<std::string>{"a", "b"});
  ClearAndFree(list);
  EXPECT_EQ(list, nullptr);
  ClearAndFree(list);  // an empty variable is left alone
  EXPECT_EQ(list, nullptr);
}

// Needs this host's name to resolve. inet_pton returns 1 only for a valid dotted-decimal IPv4
// address.
TEST(ZelUtil, LocalIPAddressIsDottedDecimal) {
  const std::string address = LocalIPAddress();
  ASSERT_FALSE(address.empty()) << "this host's name does not resolve";
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
}

class MoveFileToFolderTest : public ::testing::Test {
 protected:
  // The root combines the process id and test name so runs and tests do not share files. Leftovers
  // are removed first, then "logs" is created as the source folder.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vx-move-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "logs");
  }
  void TearDown() override { fs::remove_all(root_); }
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_;
};

// Missing folders, including the nested "archive/2024", are created. The source is moved, not
// copied.
TEST_F(MoveFileToFolderTest, MovesIntoAFolderItCreates) {
  Write(root_ / "logs/VX.log", "new");
  MoveFileToFolder("VX.log", (root_ / "logs").string(), (root_ / "archive/2024").string());
  EXPECT_FALSE(fs::exists(root_ / "logs/VX.log"));
  EXPECT_EQ(Read(root_ / "archive/2024/VX.log"), "new");
}

// The source folder is given with a trailing slash. An existing target is never overwritten; the
// moved file instead gets a six-digit prefix and a dash, and exactly one such file must appear.
TEST_F(MoveFileToFolderTest, ExistingTargetGetsATimePrefixedName) {
  Write(root_ / "logs/VX.log", "new");
  fs::create_directories(root_ / "archive");
  Write(root_ / "archive/VX.log", "old");
  MoveFileToFolder("VX.log", (root_ / "logs").string() + "/", (root_ / "archive").string());
  EXPECT_EQ(Read(root_ / "archive/VX.log"), "old");
  int moved = 0;
  for (const auto& entry : fs::directory_iterator(root_ / "archive")) {
    const std::string name = entry.path().filename().string();
    if (name == "VX.log") continue;
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{6}-VX\.log)"))) << name;
    EXPECT_EQ(Read(entry.path()), "new");
    ++moved;
  }
  EXPECT_EQ(moved, 1);
}

// The exception is a zel::Exception whose message names the missing file.
TEST_F(MoveFileToFolderTest, MissingSourceRaisesNamingTheFile) {
  try {
    MoveFileToFolder("absent.log", (root_ / "logs").string(), (root_ / "archive").string());
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("absent.log"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace zel
