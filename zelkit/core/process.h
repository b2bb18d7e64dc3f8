#pragma once

#include <string>
#include <vector>

namespace zel {

// The process's command-line arguments, program name first. Set once by main() before any other
// thread starts; until then (and in programs that never set it) they are read from
// /proc/self/cmdline. Read by CommandLineValue.
void SetProcessArguments(int argc, char** argv);
void SetProcessArguments(std::vector<std::string> args);
const std::vector<std::string>& ProcessArguments();

// Full path of the running executable (/proc/self/exe).
std::string ExecutablePath();

}  // namespace zel
