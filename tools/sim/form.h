#pragma once

#include <string>
#include <utility>
#include <vector>

// Decoding of application/x-www-form-urlencoded bodies and queries, written independently of the
// client's encoder so that the tests compare two implementations.
namespace vxsim {

using TFields = std::vector<std::pair<std::string, std::string>>;

// Decodes "%XX" escapes and "+" (a blank). A "%" not followed by two hexadecimal digits is kept
// as it is.
std::string PercentDecode(const std::string& text);

// Splits "a=1&b=2" into decoded pairs in order; a part without "=" gives an empty value, empty
// parts are skipped.
TFields DecodeForm(const std::string& body);

// The value of the first field named `name` (exact case), or nullptr.
const std::string* FindField(const TFields& fields, const std::string& name);

}  // namespace vxsim
