/*
 * Checks JsonQuote's escaping byte for byte and TJsonObjectWriter's compact output. A standard
 * JSON parser must read each quoted string back.
 */
#include "zelkit/core/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zelkit/core/text.h"

namespace zel {
namespace {

TEST(JsonQuoteTest, EscapesExactly) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"plain ASCII stays", "Survey: Knee 2", R"("Survey: Knee 2")"},
      {"quote, backslash and slash", R"(a"b\c/d)", R"("a\"b\\c\/d")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls as upper-case \\u", std::string("\x01\x1f", 2) + std::string(1, '\0'),
       R"("\u0001\u001F\u0000")"},
      {"DEL is not above 127", "\x7f", "\"\x7f\""},
      {"Latin-1 letter", "caf\xC3\xA9", R"("caf\u00E9")"},
      {"BMP letters", "\xE2\x82\xAC \xEF\xBF\xBD", R"("\u20AC \uFFFD")"},
      {"beyond the BMP as a surrogate pair", "\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
      {"highest code point", "\xF4\x8F\xBF\xBF", R"("\uDBFF\uDFFF")"},
      {"Windows-1252 bytes that are not UTF-8", "Jos\xE9 \x80", R"("Jos\u00E9 \u20AC")"},
  };
  for (const Case& c : cases) {
    const std::string quoted = JsonQuote(c.text);
    EXPECT_EQ(quoted, c.expected) << c.name;
    // Whatever the escaping, a JSON reader gets the text back.
    EXPECT_EQ(nlohmann::json::parse(quoted).get<std::string>(), EnsureUtf8(c.text)) << c.name;
  }
}

// Members come out in insertion order ("z" before "a") with no spaces. The slash is escaped as
// JsonQuote does, and an empty writer gives {}.
TEST(JsonObjectWriterTest, KeepsMemberOrderAndWritesCompactly) {
  TJsonObjectWriter inner;
  inner.AddString("z", "1").AddString("a", "2");
  TJsonObjectWriter outer;
  outer.AddObject("zeta", inner)
      .AddBool("yes", true)
      .AddBool("no", false)
      .AddString("alpha", "x/y")
      .AddObject("empty", TJsonObjectWriter());
  EXPECT_EQ(outer.ToString(),
            R"({"zeta":{"z":"1","a":"2"},"yes":true,"no":false,"alpha":"x\/y","empty":{}})");
}

}  // namespace
}  // namespace zel
