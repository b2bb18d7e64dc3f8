#pragma once

#include <string>

#include "zelkit/core/date_time.h"

// File names and file moves (unit ZelUtil's file helpers). Stateless; safe from any thread.
namespace zel {

// The text without its last "." and everything after it; unchanged when it has no ".".
std::string StripExtension(const std::string& name);
// The time of day as "hhnnss".
std::string FormatHHNNSS(TDateTime value);
// Moves sourceFolder/fileName into targetFolder (both folders created when missing). When a file
// of that name is already in the target folder, the moved file is named FormatHHNNSS(now) + "-" +
// fileName instead. Raises zel::Exception naming the file when the move fails.
void MoveFileToFolder(const std::string& fileName, const std::string& sourceFolder,
                      const std::string& targetFolder);

}  // namespace zel
