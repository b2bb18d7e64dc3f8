#pragma once

#include <string>

#include "zelkit/core/date_time.h"

// Shared functions of the toolkit (unit ZelUtil): executable information, file moves, text
// helpers, minute arithmetic. All are stateless and safe to call from any thread.
namespace zel {

// File name of the running executable without its folder, with ".exe" appended when the name has
// no extension ("VX_Msg_Service" answers "VX_Msg_Service.exe"), so that ini sections and database
// rows keyed by it match those of existing installations.
std::string ExeFileName();
// The text without its last "." and everything after it; unchanged when it has no ".".
std::string StripExtension(const std::string& name);
// Folder of the running executable, without a trailing "/" (the root keeps it).
std::string ModuleFolder();
// The time of day as "hhnnss".
std::string FormatHHNNSS(TDateTime value);
// Moves sourceFolder/fileName into targetFolder (both folders created when missing). When a file
// of that name is already in the target folder, the moved file is named FormatHHNNSS(now) + "-" +
// fileName instead. Raises zel::Exception naming the file when the move fails.
void MoveFileToFolder(const std::string& fileName, const std::string& sourceFolder,
                      const std::string& targetFolder);

}  // namespace zel
