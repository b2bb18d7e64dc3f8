/*
 * Masks personal values and bounds bodies for log lines. MaskNumber, MaskAddress and MaskLength
 * return their input unchanged when it is empty or LogPersonalData() is set. MaskElements scans
 * XML as plain text: it finds each opening tag without regard to case, passes the content to the
 * masker for the element's kind, and resumes after the replacement.
 */
#include "zelkit/logging/log_masking.h"

#include "zelkit/core/text.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first character of UTF-8 text, whole.
std::string_view FirstCharacter(std::string_view text) {
  size_t end = 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(0, end);
}

std::string MaskedAs(TPersonalData kind, std::string_view value) {
  switch (kind) {
    case TPersonalData::Number:
      return MaskNumber(value);
    case TPersonalData::Address:
      return MaskAddress(value);
    // Length, and any value the switch does not name, falls through to MaskLength.
    case TPersonalData::Length:
      break;
  }
  return MaskLength(value);
}

// The position of the next opening tag "<name>" (letter case ignored) at or after `from`.
size_t FindOpenTag(std::string_view text, std::string_view name, size_t from) {
  const std::string open = "<" + std::string(name) + ">";
  return FindText(text, open, from);
}

}  // namespace

std::string MaskNumber(std::string_view number) {
  if (number.empty() || LogPersonalData()) return std::string(number);
  std::string last;
  // Scans from the end and skips non-digits; "12-3" yields "23", and the scan stops after two
  // digits.
  for (auto it = number.rbegin(); it != number.rend() && last.size() < 2; ++it) {
    if (IsDigit(*it)) last.insert(last.begin(), *it);
  }
  return last.size() == 2 ? "***" + last : "***";
}

std::string MaskAddress(std::string_view address) {
  if (address.empty() || LogPersonalData()) return std::string(address);
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return MaskLength(address);
  // Example: "ann@x@clinic" keeps "a", then "***", then "@clinic" taken from the last at sign.
  return std::string(FirstCharacter(address)) + "***" + std::string(address.substr(at));
}

std::string MaskLength(std::string_view text) {
  if (text.empty() || LogPersonalData()) return std::string(text);
  return "[" + std::to_string(Utf8Length(text)) + " characters]";
}

std::string MaskElements(std::string_view text, std::initializer_list<TMaskedElement> elements) {
  std::string out(text);
  if (LogPersonalData()) return out;
  for (const TMaskedElement& element : elements) {
    const std::string close = "</" + std::string(element.name) + ">";
    for (size_t at = FindOpenTag(out, element.name, 0); at != std::string::npos;
         at = FindOpenTag(out, element.name, at)) {
      // start lies just past "<name>", at the name's length plus the two angle brackets; "<phone>"
      // found at 10 gives start 17.
      const size_t start = at + std::char_traits<char>::length(element.name) + 2;
      size_t stop = FindText(out, close, start);
      if (stop == std::string::npos) stop = out.size();
      const std::string masked =
          MaskedAs(element.kind, std::string_view(out).substr(start, stop - start));
      out.replace(start, stop - start, masked);
      // Resuming after the masked text keeps the search from rescanning the replacement.
      at = start + masked.size();
    }
  }
  return out;
}

std::string CutBody(std::string_view body, size_t limit) {
  std::string cut = Utf8Left(body, limit);
  if (cut.size() < body.size()) {
    // The count is in bytes: cutting a 5000-byte ASCII body at 4096 adds " ... (904 more bytes)".
    cut += " ... (" + std::to_string(body.size() - cut.size()) + " more bytes)";
  }
  return cut;
}

std::string OneLine(std::string_view text) {
  // Text without line ends is copied whole.
  if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zel
