#pragma once

#include <string>
#include <vector>

// The running process and the host it runs on: its arguments, its executable, the host's name
// and address. Every function is safe to call from any thread.
namespace zel {

// The process's command-line arguments, program name first. Set once by main() before any other
// thread starts; until then (and in programs that never set it) they are read from
// /proc/self/cmdline. Read by CommandLineValue.
void SetProcessArguments(int argc, char** argv);
void SetProcessArguments(std::vector<std::string> args);
const std::vector<std::string>& ProcessArguments();

// The value after "name=" of the first command-line argument (after the program name) that
// starts with it, ignoring case; at most 255 characters, trimmed; empty when none matches.
std::string CommandLineValue(const std::string& name);

// Full path of the running executable (/proc/self/exe).
std::string ExecutablePath();
// File name of the running executable without its folder, with ".exe" appended when the name has
// no extension ("VX_Msg_Service" answers "VX_Msg_Service.exe"), so that ini sections and database
// rows keyed by it match those of existing installations.
std::string ExeFileName();
// Folder of the running executable, without a trailing "/" (the root keeps it).
std::string ModuleFolder();

// This host's name (gethostname); empty text when it cannot be had.
std::string ComputerName();
// The last IPv4 address the name lookup of this host's name (gethostname) gives, in dotted decimal;
// empty text when the lookup fails.
std::string LocalIPAddress();

}  // namespace zel
