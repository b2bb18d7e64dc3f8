/*
 * Implements the toolkit's text helpers over byte strings. Case folding and comparison touch ASCII
 * letters only, except Utf8UpperCase, which decodes with DecodeUtf8, maps each code point through
 * the C.UTF-8 locale and re-encodes with AppendUtf8. The Windows-1252 conversions use one table of
 * code points for bytes 0x80..0x9F in both directions. Wherever text's encoding is unknown,
 * IsValidUtf8 decides which path it takes.
 */
#include "zelkit/core/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>

namespace zel {
namespace {

bool IsBlank(char c) {
  // NUL counts as blank, so trimming also strips padding zeros at either end.
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v' || c == '\0';
}

// Only ASCII letters change; the bytes of UTF-8 sequences are 0x80 and above and pass unchanged,
// so multibyte characters are never damaged. 'a' minus 32 gives 'A'.
char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Unicode code points of Windows-1252 bytes 0x80..0x9F (0 where the code page defines none).
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void AppendUtf8(std::string& out, char32_t cp) {
  // Writes 1 to 4 bytes by range: U+00E9 is below 0x800 and gives 0xC3 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is malformed.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, so no byte past the end is
  // read.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are malformed.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

}  // namespace

std::string TrimLeft(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && IsBlank(s[b])) ++b;
  return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

// TrimRight runs first, so TrimLeft scans an already shorter text.
std::string Trim(std::string_view s) { return TrimLeft(TrimRight(s)); }

std::string UpperCase(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), ToUpper);
  return r;
}

std::string LowerCase(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), ToLower);
  return r;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ToUpper(x) == ToUpper(y);
         });
}

bool StartsText(std::string_view prefix, std::string_view s) {
  return s.size() >= prefix.size() && SameText(prefix, s.substr(0, prefix.size()));
}

size_t FindText(std::string_view s, std::string_view part, size_t from) {
  // An empty part is found at `from` itself while `from` lies within the text, as
  // std::string_view::find does.
  if (part.empty()) return from <= s.size() ? from : std::string_view::npos;
  // Compares each window of the part's length in turn, so the cost is the text length times the
  // part length.
  for (size_t i = from; i + part.size() <= s.size(); ++i) {
    if (SameText(s.substr(i, part.size()), part)) return i;
  }
  return std::string_view::npos;
}

bool ContainsText(std::string_view s, std::string_view part) {
  return FindText(s, part) != std::string_view::npos;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty `from` would match at every position without advancing, so the text is returned
  // unchanged.
  if (from.empty()) return std::string(s);
  size_t pos = 0;
  while (true) {
    const size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // The search resumes after the matched text, so a `to` that contains `from` is never replaced
    // again: replacing "a" by "aa" in "aa" gives "aaaa".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool IsValidUtf8(std::string_view s) {
  char32_t cp = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Utf8UpperCase(std::string_view s) {
  // Checking validity first lets the loop below add DecodeUtf8's length without testing it for 0.
  if (!IsValidUtf8(s)) return UpperCase(s);
  // The C.UTF-8 locale's case table (built into glibc) is the Unicode simple case mapping.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // When the locale cannot be created, the result falls back to ASCII upper case.
  if (utf8 == static_cast<locale_t>(0)) return UpperCase(s);
  std::string out;
  out.reserve(s.size());
  char32_t cp = 0;
  for (size_t i = 0; i < s.size();) {
    i += DecodeUtf8(s, i, cp);
    AppendUtf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8)));
  }
  return out;
}

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // Counts every byte that is not a continuation byte (10xxxxxx), so "é" (0xC3 0xA9) counts
    // once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Utf8Left(std::string_view s, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of character count+1, so the cut always falls before a lead byte:
      // "aéb" with count 2 keeps "aé".
      if (chars == count) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

std::string XmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        // Apostrophes and quotes pass unchanged, so the result is fit for element content but not
        // for attribute values.
        out += c;
    }
  }
  return out;
}

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else if (b < 0xA0) {
      const char32_t cp = kCp1252High[b - 0x80];
      // Bytes the code page leaves undefined have 0 in the table and become U+FFFD.
      AppendUtf8(out, cp ? cp : 0xFFFD);
    } else {
      // Bytes 0xA0..0xFF have the same number as their code point and are encoded directly: 0xE9
      // gives U+00E9.
      AppendUtf8(out, b);
    }
  }
  return out;
}

std::string Utf8ToCp1252(std::string_view text) {
  if (!IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  char32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = DecodeUtf8(text, i, cp);
    i += n;
    // Code points below 0x80 and from 0xA0 to 0xFF are the same numbers as their bytes.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    // A code point found in the table becomes byte 0x80 plus its index there; anything not found
    // becomes '?'.
    const auto* hit = std::find(std::begin(kCp1252High), std::end(kCp1252High), cp);
    out += hit != std::end(kCp1252High) && cp != 0
               ? static_cast<char>(0x80 + (hit - std::begin(kCp1252High)))
               : '?';
  }
  return out;
}

std::string EnsureUtf8(std::string_view bytes) {
  // Valid UTF-8 wins even when the bytes were meant as Windows-1252 and happen to form valid
  // sequences, such as 0xC3 0xA9.
  return IsValidUtf8(bytes) ? std::string(bytes) : Cp1252ToUtf8(bytes);
}

}  // namespace zel
