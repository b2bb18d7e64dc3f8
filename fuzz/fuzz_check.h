#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zelkit/logging/zel_log_file.h"

// Helpers shared by the fuzz targets.
namespace vxfuzz {

// The bytes of `s` with every byte outside printable ASCII as \xNN, for failure reports.
inline std::string Shown(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] inline void Fail(const char* what, const char* file, int line,
                              const std::string& detail) {
  std::fprintf(stderr, "\nproperty violated at %s:%d: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

// The code under test writes log lines; the fuzz targets keep them out of any file.
inline void QuietLogging() { zel::IgnoreConfiguredLogWriters(); }

}  // namespace vxfuzz

// Aborts (a crash for libFuzzer, which keeps the input) when `cond` is false.
#define FUZZ_CHECK(cond, detail)                                    \
  do {                                                              \
    if (!(cond)) vxfuzz::Fail(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)
