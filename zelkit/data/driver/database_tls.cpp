/*
 * Maps each TLS mode to the name configuration uses for it and back through one shared table, so a
 * parsed name and a written name always agree.
 */
#include "zelkit/data/driver/database_tls.h"

#include <array>
#include <utility>

#include "zelkit/core/text.h"

namespace zel::driver {
namespace {

constexpr std::array<std::pair<TlsMode, std::string_view>, 4> kNames = {{
    {TlsMode::Off, "off"},
    {TlsMode::Preferred, "preferred"},
    {TlsMode::Required, "required"},
    {TlsMode::VerifyFull, "verify-full"},
}};

}  // namespace

std::optional<TlsMode> ParseTlsMode(std::string_view text) {
  // Trimmed first, so " Verify-Full " still matches "verify-full".
  const std::string wanted = Trim(text);
  for (const auto& [mode, name] : kNames) {
    if (SameText(wanted, name)) return mode;
  }
  return std::nullopt;
}

std::string_view TlsModeName(TlsMode mode) {
  for (const auto& [candidate, name] : kNames) {
    if (candidate == mode) return name;
  }
  // Reached only for a value outside the four enumerators; gives the name of the default mode.
  return "preferred";
}

}  // namespace zel::driver
