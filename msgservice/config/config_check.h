#pragma once

#include <string>
#include <vector>

// The check of a site configuration file against the program's keys (config_keys.h): what the
// check command reports and what the service refuses to start with.
namespace vx {

enum class TProblemSeverity { kWarning, kError };

struct TConfigProblem {
  TProblemSeverity severity = TProblemSeverity::kError;
  std::string file;
  int line = 0;  // 0: the file as a whole (the text then names the file)
  std::string text;

  // "FILE:LINE: TEXT", or the text alone for the file as a whole.
  std::string Where() const;
};

struct TConfigCheck {
  std::string file;
  // False when the file could not be read at all (the one problem says why).
  bool readable = false;
  std::vector<TConfigProblem> problems;  // in the order of the file's lines

  int Errors() const;
  int Warnings() const;
};

// Reads the file `path` and checks every line against ConfigKeys():
// errors: a file that cannot be read (the system's reason) or is a folder; a section no key lives
// in, and a key that no section holds or that lives in another section (both with the nearest
// known name); a line the reader ignores (no "=", no key, a "[" without "]", a key before any
// section); a value that is not of its key's kind, an empty value where the kind needs one, a
// password in the wrong stored form (naming the form VX_Msg_Service encrypt-password prints for
// the key; never the value), a file key naming a file that cannot be read;
// warnings: a key set twice (the later line wins, as the reader takes it).
// A key that is absent is never a problem: it keeps its default. Never raises.
TConfigCheck CheckConfigurationFile(const std::string& path);

}  // namespace vx
