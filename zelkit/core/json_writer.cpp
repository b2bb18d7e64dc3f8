/*
 * Builds compact JSON text. JsonQuote turns any text into an ASCII-only JSON string literal.
 * TJsonObjectWriter accumulates name:value members in FMembers, each through AddName, which writes
 * the separating comma and the quoted name, and wraps them in braces only in ToString; AddObject
 * nests by embedding another writer's ToString.
 */
#include "zelkit/core/json_writer.h"

#include <cstdint>

#include "zelkit/core/text.h"

namespace zel {

namespace {

void AppendUnitEscape(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// The code point of the UTF-8 sequence at `text[i]` (the text is valid UTF-8); advances `i`.
uint32_t NextCodePoint(const std::string& text, size_t& i) {
  // The lead byte's high bits give the length, each following byte adds its low 6 bits: C3 A9
  // gives length 2, cp 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 1;
  uint32_t cp = lead;
  if (lead >= 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  }
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += length;
  return cp;
}

}  // namespace

std::string JsonQuote(std::string_view text) {
  // Converted first so NextCodePoint only ever walks UTF-8.
  const std::string utf8 = EnsureUtf8(text);
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  for (size_t i = 0; i < utf8.size();) {
    const uint32_t cp = NextCodePoint(utf8, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // DEL (0x7F) is not escaped and is written as the byte itself.
        if (cp < 0x20 || (cp > 0x7F && cp <= 0xFFFF)) {
          AppendUnitEscape(out, cp);
        } else if (cp > 0xFFFF) {
          // For U+1F600, v is 0xF600; 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
          const uint32_t v = cp - 0x10000;
          AppendUnitEscape(out, 0xD800 + (v >> 10));
          AppendUnitEscape(out, 0xDC00 + (v & 0x3FF));
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
  return out;
}

void TJsonObjectWriter::AddName(std::string_view name) {
  // A comma goes before every member but the first, so a writer with no members gives "{}".
  if (!FMembers.empty()) FMembers += ',';
  FMembers += JsonQuote(name);
  FMembers += ':';
}

TJsonObjectWriter& TJsonObjectWriter::AddString(std::string_view name, std::string_view value) {
  AddName(name);
  FMembers += JsonQuote(value);
  return *this;
}

TJsonObjectWriter& TJsonObjectWriter::AddBool(std::string_view name, bool value) {
  AddName(name);
  FMembers += value ? "true" : "false";
  return *this;
}

TJsonObjectWriter& TJsonObjectWriter::AddObject(std::string_view name,
                                                const TJsonObjectWriter& object) {
  AddName(name);
  FMembers += object.ToString();
  return *this;
}

std::string TJsonObjectWriter::ToString() const { return "{" + FMembers + "}"; }

}  // namespace zel
