#pragma once

#include <string>
#include <string_view>

// Helpers of the contact and content cleaners. The cleaners themselves are members of
// TDataExchangerBLI (data_exchanger_bli.h) and live in contact_cleaning.cpp.
namespace vx {

// The text without leading and trailing blanks and control characters (every byte up to and
// including the space character). Bytes of multi-byte UTF-8 characters are never removed.
std::string TrimBlanksAndControls(std::string_view text);

}  // namespace vx
