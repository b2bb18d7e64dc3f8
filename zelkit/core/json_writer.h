#pragma once

#include <string>
#include <string_view>

// A writer of compact JSON objects whose members appear exactly in the order they are added, with
// one fixed escaping of strings (JsonQuote). No blank or line break is written between tokens.
namespace zel {

// `text` (UTF-8; text that is not valid UTF-8 is read as Windows-1252) as a JSON string with its
// double quotes. The double quote, the backslash and the slash get a preceding backslash;
// backspace, tab, line feed, form feed and carriage return are written \b \t \n \f \r; every
// other character below U+0020 or above U+007F is written \u and four upper-case hexadecimal
// digits, a character above U+FFFF as its UTF-16 surrogate pair (\uD83D\uDE00). The result is
// plain ASCII.
std::string JsonQuote(std::string_view text);

// One JSON object, built member by member. Names are written through JsonQuote too; nothing
// checks that a name is used once.
class TJsonObjectWriter {
 public:
  TJsonObjectWriter& AddString(std::string_view name, std::string_view value);
  TJsonObjectWriter& AddBool(std::string_view name, bool value);
  TJsonObjectWriter& AddObject(std::string_view name, const TJsonObjectWriter& object);
  // "{" + the members separated by "," + "}".
  std::string ToString() const;

 private:
  void AddName(std::string_view name);
  std::string FMembers;
};

}  // namespace zel
