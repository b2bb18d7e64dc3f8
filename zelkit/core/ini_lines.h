#pragma once

#include <string>
#include <string_view>
#include <vector>

// The lines of an ini file with their numbers, as TIniFile's reader takes them: for tools that
// must say where in the file something is (a configuration check), which the reader cannot.
namespace zel {

// One line that is not blank and not a comment.
struct TIniLine {
  enum class TKind {
    kSection,        // "[name]": `section` is the name, blanks around it removed
    kEntry,          // "key=value" inside a section: `section`, `key` and `value` (blanks removed)
    kOutsideEntry,   // "key=value" before the first section header (`section` is empty)
    kBrokenSection,  // "[" without "]" on the line: the entries after it belong to no section
    kOrphanEntry,    // "key=value" after a broken section header (`section` is empty)
    kNoEquals,       // text without "=": the reader ignores the line
    kEmptyKey,       // "=value": the reader ignores the line
  };
  TKind kind = TKind::kEntry;
  int number = 0;  // 1 for the first line of the file
  std::string section;
  std::string key;
  std::string value;
};

// The lines of `text` (the bytes of an ini file). Lines end at LF, CR LF or a CR alone; a UTF-8
// byte-order mark at the start and everything from a NUL byte on are ignored, as the reader does.
// Comment lines begin with ";" or "#" after blanks. Never raises.
std::vector<TIniLine> ParseIniLines(std::string_view text);

// Reads the file `path` whole and parses it. Raises zel::Exception saying why it cannot be read,
// in the system's words ("cannot read PATH: Permission denied"), or that PATH is a folder or
// not a regular file.
std::vector<TIniLine> ReadIniLines(const std::string& path);

}  // namespace zel
