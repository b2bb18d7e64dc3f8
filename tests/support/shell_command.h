#pragma once

// The source tree and shell commands, for tests that run the project's scripts and programs.

#include <filesystem>
#include <string>

namespace vxtest {

// The source tree: $VX_SOURCE_DIR (ctest sets it), else the tree this file was compiled from.
std::filesystem::path SourceDir();

// `text` in single quotes for sh, with embedded single quotes escaped.
std::string ShellQuote(const std::string& text);

struct CommandResult {
  int status = -1;  // exit code; -1 when the command did not exit normally
  std::string output;
};

// Runs a shell command and waits for it; standard error is merged into the captured output.
CommandResult RunCommand(const std::string& command);

}  // namespace vxtest
