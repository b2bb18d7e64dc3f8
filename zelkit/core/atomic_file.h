#pragma once

#include <string>
#include <string_view>

namespace zel {

// Replaces the file `path` by one holding `text`, so that a crash leaves the old file or the new
// one, never a part: the text goes to `path` + ".tmp" (created with mode 0600, an old one left by
// a crash removed first), is flushed to disk and renamed over `path`, and the folder is flushed.
// Not for files another program edits in place; writers of one file must not run at once.
// Raises zel::Exception naming the file and the system's reason; the old file is then unchanged.
void ReplaceFileAtomically(const std::string& path, std::string_view text);

}  // namespace zel
