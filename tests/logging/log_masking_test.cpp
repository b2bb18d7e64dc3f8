/*
 * Checks the helpers that turn personal data into log-safe text, and the cutter that bounds
 * message bodies. The fixture gives each test its own config file through WriteIni;
 * LogPersonalData=1 turns masking off. ResetLoggingForTests runs before each rewrite so every
 * setting starts from the state of program start.
 */
#include "zelkit/logging/log_masking.h"

#include <gtest/gtest.h>

#include <string>

#include "logging_test_util.h"

namespace zel {
namespace {

class TLogMaskingTest : public testing::TLogConfigTest {};

// What each kind of value becomes in a log line, with LogPersonalData off (the default) and on.
TEST_F(TLogMaskingTest, PersonalDataIsMaskedUnlessTheSwitchIsOn) {
  struct Case {
    const char* name;
    std::string (*mask)(std::string_view);
    std::string value;
    std::string masked;
  };
  // MaskNumber keeps the last two digits behind ***, so one digit gives only ***. MaskAddress
  // keeps the value's first character and the domain after its last @. MaskLength counts
  // characters, not bytes: Ü counts once, giving 19 for the name.
  const Case cases[] = {
      {"phone number", MaskNumber, "(555) 123-4567", "***67"},
      {"number with one digit", MaskNumber, "x7", "***"},
      {"empty number", MaskNumber, "", ""},
      {"address", MaskAddress, "ann@clinic.example", "a***@clinic.example"},
      {"address with markup", MaskAddress, "Ülla<u@b.c>,x@evil.example", "Ü***@evil.example"},
      {"address without @", MaskAddress, "not an address", "[14 characters]"},
      {"name", MaskLength, "Dr. Müller's Office", "[19 characters]"},
      {"recipient list", MaskLength, "Email\r\nann@clinic.example", "[25 characters]"},
      {"empty name", MaskLength, "", ""},
  };
  // Each pass starts from a reset state: first with no switch, so values are masked, then with
  // LogPersonalData=1, so each value comes back unchanged.
  for (const bool whole : {false, true}) {
    ResetLoggingForTests();
    WriteIni(whole ? "LogPersonalData=1\n" : "");
    EXPECT_EQ(LogPersonalData(), whole);
    for (const Case& c : cases) {
      EXPECT_EQ(c.mask(c.value), whole ? c.value : c.masked) << c.name;
    }
  }
}

TEST_F(TLogMaskingTest, ElementsAreMaskedByKindWhateverTheirLetterCase) {
  const std::string answer =
      "<VoiceReport><Unqid>42</Unqid><phone>15551234567</phone><Status>Sent</Status>"
      "<EmailTo>ann@clinic.example</EmailTo><EmailTo>bob@x.example</EmailTo>"
      "<Name>Ann Kell</Name><Subject>Knee";
  // Element names match ignoring case, so <phone> is masked by the Phone entry. Unlisted elements
  // such as Unqid and Status are left alone, and an unclosed Subject is still masked up to the end
  // of the text.
  const std::initializer_list<TMaskedElement> elements = {{"Phone", TPersonalData::Number},
                                                          {"EmailTo", TPersonalData::Address},
                                                          {"Name", TPersonalData::Length},
                                                          {"Subject", TPersonalData::Length}};
  WriteIni("");
  EXPECT_EQ(MaskElements(answer, elements),
            "<VoiceReport><Unqid>42</Unqid><phone>***67</phone><Status>Sent</Status>"
            "<EmailTo>a***@clinic.example</EmailTo><EmailTo>b***@x.example</EmailTo>"
            "<Name>[8 characters]</Name><Subject>[4 characters]");
  ResetLoggingForTests();
  WriteIni("LogPersonalData=1\n");
  EXPECT_EQ(MaskElements(answer, elements), answer);
}

TEST_F(TLogMaskingTest, BodiesAreCutToTheBoundWithoutSplittingACharacter) {
  struct Case {
    std::string body;
    size_t limit;
    std::string cut;
  };
  // The limit counts characters while the note counts the bytes left out: five é are ten bytes, so
  // a limit of 3 keeps three é (six bytes) and notes the other 4.
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"0123456789abc", 10, "0123456789 ... (3 more bytes)"},
      {"ééééé", 3, "ééé ... (4 more bytes)"},
      {std::string(kLogBodyLimit + 100, 'x'), kLogBodyLimit,
       std::string(kLogBodyLimit, 'x') + " ... (100 more bytes)"},
  };
  // The bound holds whatever the switch says.
  WriteIni("LogPersonalData=1\n");
  for (const Case& c : cases) EXPECT_EQ(CutBody(c.body, c.limit), c.cut) << c.body.substr(0, 20);
}

}  // namespace
}  // namespace zel
