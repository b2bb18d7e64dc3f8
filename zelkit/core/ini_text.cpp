#include "zelkit/core/ini_text.h"

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"

namespace zel {
namespace {

constexpr std::string_view kUtf8Signature = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The text without the blanks around it: the reader trims names of these and nothing else.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One line of the file: [begin, end) is its content, [end, next) its line end.
struct TLine {
  size_t begin = 0;
  size_t end = 0;
  size_t next = 0;
};

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// The next line starting at `from`. As the reader, a line ends at LF, CR LF or a CR alone.
TLine LineAt(std::string_view text, size_t from) {
  TLine line;
  line.begin = from;
  const size_t stop = text.find_first_of("\r\n", from);
  if (stop == std::string_view::npos) {
    line.end = line.next = text.size();
    return line;
  }
  line.end = stop;
  line.next = text.compare(stop, 2, "\r\n") == 0 ? stop + 2 : stop + 1;
  return line;
}

// Whether the last line of `text` (which ends with a line end) holds nothing but blanks.
bool EndsWithBlankLine(std::string_view text) {
  size_t i = text.size() - 1;  // the final line end
  if (i > 0 && text.compare(i - 1, 2, "\r\n") == 0) --i;
  while (i > 0 && IsBlank(text[i - 1])) --i;
  return i == 0 || IsLineEnd(text[i - 1]);
}

}  // namespace

std::string WithIniValue(std::string_view text, std::string_view section, std::string_view key,
                         std::string_view value) {
  // The reader ends a line at CR or LF and the whole text at a NUL byte.
  const auto hasBreak = [](std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  if (hasBreak(section) || hasBreak(key) || hasBreak(value)) {
    throw Exception("an ini name or value cannot hold a line break or a NUL byte");
  }
  // A line whose first character is "[", ";" or "#" is a section header or a comment; a key
  // beginning with a byte-order mark would lose it at the start of a file.
  const std::string_view trimmedKey = TrimBlanks(key);
  if (trimmedKey.empty() || trimmedKey.find_first_of("[;#") == 0 ||
      trimmedKey.substr(0, kUtf8Signature.size()) == kUtf8Signature ||
      key.find('=') != std::string_view::npos || section.find(']') != std::string_view::npos) {
    throw Exception("[" + std::string(section) + "] " + std::string(key) +
                    " is not a name an ini file can hold");
  }

  const TLine first = LineAt(text, 0);
  const std::string newline = first.next > first.end
                                  ? std::string(text.substr(first.end, first.next - first.end))
                                  : std::string("\n");

  // Keys before the first section header belong to the section without a name.
  bool inSection = TrimBlanks(section).empty();
  bool sectionSeen = inSection;
  size_t insertAt = text.substr(0, kUtf8Signature.size()) == kUtf8Signature
                        ? kUtf8Signature.size()
                        : 0;  // after the section's last entry (or its header)
  size_t valueBegin = std::string_view::npos, valueEnd = 0;

  for (size_t pos = 0; pos < text.size();) {
    const TLine line = LineAt(text, pos);
    pos = line.next;
    size_t p = line.begin;
    if (p == 0 && text.substr(0, kUtf8Signature.size()) == kUtf8Signature) {
      p = kUtf8Signature.size();
    }
    while (p < line.end && IsBlank(text[p])) ++p;
    if (p == line.end || text[p] == ';' || text[p] == '#') continue;
    if (text[p] == '[') {
      const size_t close = text.find(']', p);
      if (close == std::string_view::npos || close > line.end) {
        // The reader takes a "[" without "]" as the header of a section no name can ask for
        // (the entries after it belong to none of them); after a "[" alone it goes on reading
        // the header on the next lines, which no edit of one line could keep.
        if (text.find_first_not_of(" \t", p + 1) >= line.end) {
          throw Exception("a line holds a lone \"[\"; the file was left unchanged");
        }
        inSection = false;
        continue;
      }
      inSection = SameText(TrimBlanks(text.substr(p + 1, close - p - 1)), TrimBlanks(section));
      if (inSection) {
        sectionSeen = true;
        insertAt = line.next;
      }
      continue;
    }
    const size_t eq = text.find('=', p);
    if (eq == std::string_view::npos || eq >= line.end || eq == p) continue;  // not an entry
    if (!inSection) continue;
    insertAt = line.next;
    if (!SameText(TrimBlanks(text.substr(p, eq - p)), trimmedKey)) continue;
    valueBegin = eq + 1;
    while (valueBegin < line.end && IsBlank(text[valueBegin])) ++valueBegin;
    valueEnd = line.end;
  }

  std::string out;
  out.reserve(text.size() + section.size() + key.size() + value.size() + 8);
  if (valueBegin != std::string_view::npos) {
    out.append(text.substr(0, valueBegin)).append(value).append(text.substr(valueEnd));
    return out;
  }
  const std::string entry = std::string(key) + "=" + std::string(value) + newline;
  if (sectionSeen) {
    out.append(text.substr(0, insertAt));
    // The entry before lacks a line end only when it is the file's last line.
    if (insertAt > 0 && !IsLineEnd(text[insertAt - 1])) out.append(newline);
    out.append(entry).append(text.substr(insertAt));
    return out;
  }
  out.append(text);
  if (!out.empty()) {
    if (!IsLineEnd(out.back())) out.append(newline);
    // A blank line between the last section and the new one, as ini files are laid out.
    if (!EndsWithBlankLine(out)) out.append(newline);
  }
  out.append("[").append(section).append("]").append(newline).append(entry);
  return out;
}

}  // namespace zel
