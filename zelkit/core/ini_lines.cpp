/*
 * Splits the bytes of an ini file into numbered lines classified the way the reader takes them,
 * and reads such a file from disk for that split. ReadIniLines checks the path with stat, opens it
 * read-only, reads the whole text and hands it to ParseIniLines. ParseIniLines carries the current
 * section and whether the last header was broken from one line to the next, so each entry is
 * tagged with the section it falls in, or with none.
 */
#include "zelkit/core/ini_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zelkit/core/exception.h"
#include "zelkit/core/file_descriptor.h"

namespace zel {
namespace {

// The reader's blanks: the characters it removes around names and values.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are removed; any other whitespace stays part of the name or value.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<TIniLine> ParseIniLines(std::string_view text) {
  // Everything from the first NUL byte on is dropped; with no NUL, find gives npos and substr
  // keeps the whole text.
  text = text.substr(0, text.find('\0'));
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  std::vector<TIniLine> lines;
  std::string section;
  bool inSection = false;  // a header has been read
  bool broken = false;     // the last header had no "]"
  int number = 0;
  // The `<=` lets a text ending in a line end visit one more, empty line that is counted and
  // skipped; setting pos past the size ends the loop, so an empty text yields no lines.
  for (size_t pos = 0; pos <= text.size();) {
    const size_t stop = text.find_first_of("\r\n", pos);
    const size_t end = stop == std::string_view::npos ? text.size() : stop;
    const std::string_view raw = TrimBlanks(text.substr(pos, end - pos));
    // Counted before blanks and comments are skipped, so numbers stay those of the file's lines.
    ++number;
    if (stop == std::string_view::npos) {
      pos = text.size() + 1;
    } else {
      pos = text.compare(stop, 2, "\r\n") == 0 ? stop + 2 : stop + 1;
    }
    if (raw.empty() || raw.front() == ';' || raw.front() == '#') continue;

    TIniLine line;
    line.number = number;
    if (raw.front() == '[') {
      // The first "]" closes the header and anything after it is ignored: "[a]b" gives section
      // "a".
      const size_t close = raw.find(']');
      if (close == std::string_view::npos) {
        line.kind = TIniLine::TKind::kBrokenSection;
        line.section = std::string(TrimBlanks(raw.substr(1)));
        // Entries become orphans until the next complete header clears this.
        broken = true;
        inSection = false;
        section.clear();
      } else {
        line.kind = TIniLine::TKind::kSection;
        section = std::string(TrimBlanks(raw.substr(1, close - 1)));
        line.section = section;
        broken = false;
        inSection = true;
      }
      lines.push_back(std::move(line));
      continue;
    }
    const size_t eq = raw.find('=');
    if (eq == std::string_view::npos) {
      line.kind = TIniLine::TKind::kNoEquals;
      line.key = std::string(raw);
    } else if (eq == 0) {
      line.kind = TIniLine::TKind::kEmptyKey;
      line.value = std::string(TrimBlanks(raw.substr(1)));
    } else {
      line.kind = broken      ? TIniLine::TKind::kOrphanEntry
                  : inSection ? TIniLine::TKind::kEntry
                              : TIniLine::TKind::kOutsideEntry;
      line.section = section;
      // The key ends at the first "=", so "a=b=c" gives key "a" and value "b=c".
      line.key = std::string(TrimBlanks(raw.substr(0, eq)));
      line.value = std::string(TrimBlanks(raw.substr(eq + 1)));
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<TIniLine> ReadIniLines(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) RaiseSystemError("cannot read " + path, errno);
  // A folder is reported before the general regular-file check so it gets its own message.
  if (S_ISDIR(st.st_mode)) throw Exception(path + " is a folder, not a configuration file");
  if (!S_ISREG(st.st_mode)) throw Exception(path + " is not a regular file");
  const TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) RaiseSystemError("cannot read " + path, errno);
  const std::string text = ReadWhole(file.get(), path);
  return ParseIniLines(text);
}

}  // namespace zel
