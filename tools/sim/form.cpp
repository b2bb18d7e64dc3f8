/*
 * Decodes URL-encoded forms in two passes: DecodeForm splits on "&" and the first "=", and only
 * then does PercentDecode unescape each name and value, so an escaped "&" or "=" inside a value
 * never splits it. FindField is a linear search.
 */
#include "tools/sim/form.h"

namespace vxsim {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // For "%4a" this is 4*16+10 = 74; hex digits of either case are read.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

TFields DecodeForm(const std::string& body) {
  TFields fields;
  size_t start = 0;
  // The "<=" lets the last part, which has no "&" after it, be read; empty parts from "&&" or an
  // empty body are skipped.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string part = body.substr(start, end - start);
    if (!part.empty()) {
      const size_t eq = part.find('=');
      if (eq == std::string::npos) {
        fields.emplace_back(PercentDecode(part), "");
      } else {
        fields.emplace_back(PercentDecode(part.substr(0, eq)), PercentDecode(part.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return fields;
}

const std::string* FindField(const TFields& fields, const std::string& name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace vxsim
