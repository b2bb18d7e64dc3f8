/*
 * Locates the source tree, quotes text for sh, and runs shell commands, capturing their combined
 * output and exit code.
 */
#include "tests/support/shell_command.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace vxtest {

std::filesystem::path SourceDir() {
  if (const char* dir = std::getenv("VX_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  // __FILE__ names tests/support/shell_command.cpp, so three parent_path calls reach the tree's
  // root.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens, so it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int raw = pclose(pipe);
  if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  return result;
}

}  // namespace vxtest
