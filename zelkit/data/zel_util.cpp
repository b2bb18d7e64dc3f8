/*
 * Stateless helpers shared by the toolkit. They cover strict integer-to-boolean and digit-string
 * conversion, splitting and trimmed joining of text, minute arithmetic on TDateTime, the
 * version-information lookup, and reading a child element's text with pugixml. SplitAtChar and
 * SplitSemicolon both go through Split, so they share its rules for empty text and a trailing
 * separator.
 */
#include "zelkit/data/zel_util.h"

#include <charconv>

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/core/version.h"
#include "zelkit/data/zel_exceptions.h"

namespace zel {

bool IntToBool(int64_t value) {
  if (value == 0) return false;
  if (value == 1) return true;
  throw EInvalidIntegerError("Integer cannot be cast to a boolean");
}

int32_t DigitsToInt(const std::string& text) {
  std::string kept;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "-" is kept only at the first position of the original text. For example, "-1a2" keeps
    // "-12" and gives -12, while "1-2" keeps "12".
    if ((c >= '0' && c <= '9') || c == '.' || (i == 0 && c == '-')) kept += c;
  }
  int32_t value = 0;
  const char* first = kept.data();
  const char* last = first + kept.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // from_chars stops at a kept ".", so "12.5" leaves end short of last and gives 0. Overflow sets
  // ec and also gives 0.
  if (ec != std::errc() || end != last) return 0;
  return value;
}

std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) return {text};
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      // The remainder is added only when it is not empty. So "a;b;" gives "a","b", while "a;;b"
      // gives "a","","b".
      if (start < text.size()) pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  return pieces;
}

std::vector<std::string> SplitAtChar(const std::string& text, char separator) {
  return Split(text, std::string(1, separator));
}

std::vector<std::string> SplitSemicolon(const std::string& text) { return SplitAtChar(text, ';'); }

void JoinTrimmed(const std::vector<std::string>& items, const std::string& separator,
                 std::string& text) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += Trim(items[i]);
  }
}

int OffsetMinutes(int offset, bool isDaylightSaving, bool respectDaylightSaving) {
  return isDaylightSaving && respectDaylightSaving ? offset + 60 : offset;
}

TDateTime AddMinutes(int64_t minutes, TDateTime value) {
  return value + Minutes(static_cast<double>(minutes));
}

TDateTime TimeOfDayWithOffset(int minutes, const TNowFunction& now) {
  // C++ % keeps the sign of the dividend, which is the rule wanted here.
  double sum = now().TimePart().Value() + (minutes % 1440) / 1440.0;
  // For example, a time of day of 0.01 with -90 minutes gives 0.01 - 0.0625 < 0. One day is added,
  // giving 0.9475.
  if (sum < 0) sum += 1.0;
  return TDateTime(sum);
}

std::string VersionInfoValue(const std::string& entryName) {
  if (SameText(entryName, "FileVersion") || SameText(entryName, "ProductVersion")) {
    return kProductVersion;
  }
  return {};
}

std::string XmlChildText(const pugi::xml_node& node, const std::string& childName) {
  try {
    // The empty-node check comes before child(), so an empty node returns empty text at once.
    if (!node) return {};
    const pugi::xml_node child = node.child(childName.c_str());
    if (!child) return {};
    return child.text().as_string();
  } catch (...) {
    // A value that cannot be read counts as no value, as callers expect.
    return {};
  }
}

}  // namespace zel
