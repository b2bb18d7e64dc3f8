#pragma once

#include <string>
#include <string_view>

namespace zel {

// Returns `text` (the bytes of an ini file) with key `key` of section `section` set to `value`,
// every other byte kept: comments, blank lines, order, letter case, spacing and line ends.
//
// Sections and keys are matched without regard to letter case, the way the reader matches them;
// where a key occurs more than once, the last occurrence (the one the reader uses) is changed. A
// missing key is added after the last entry of the section's last occurrence; a missing section
// is added at the end. Added lines end the way the file's first line ends (LF when it has none).
// Lines end as the reader ends them: at LF, CR LF or a CR alone. A line beginning with "[" but
// holding no "]" starts a section that no name can ask for. Raises zel::Exception when a name or
// the value holds a line break or a NUL byte, or a name cannot be read back as written (an empty
// key, a key beginning with "[", ";", "#" or a byte-order mark, "=" in a key, "]" in a section
// name), and when a line holds nothing but "[" (the reader would read the following lines as its
// name).
std::string WithIniValue(std::string_view text, std::string_view section, std::string_view key,
                         std::string_view value);

}  // namespace zel
