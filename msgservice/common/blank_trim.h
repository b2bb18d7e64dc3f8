#pragma once

#include <string>
#include <string_view>

namespace vx {

// The text without leading and trailing blanks and control characters (every byte up to and
// including the space character). Bytes of multi-byte UTF-8 characters are never removed.
// Stateless; safe from any thread.
std::string TrimBlanksAndControls(std::string_view text);

}  // namespace vx
