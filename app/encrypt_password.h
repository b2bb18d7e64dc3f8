#pragma once

#include <iosfwd>
#include <string>

// The encrypt-password command: the stored forms of a password for vxsetup.ini and the master's
// CREDENTIALS table.
namespace vx {

// Reads one line (the password, without its line end) from `in` and writes three lines to `out`:
//   "current: " + Base64 text, "cloud: " + hexadecimal text, "on-premise: " + text.
// A form that cannot carry the password (a character outside Windows-1252 for the older forms; an
// on-premise text that an ini value cannot hold) gets a line saying so in place of the value.
// Returns kExitOk, or kExitUsage (with a message on `err`) when the password is empty or not
// UTF-8.
int RunEncryptPassword(std::istream& in, std::ostream& out, std::ostream& err);

// Why `value` cannot be written as an ini value and read back unchanged (control characters,
// surrounding blanks or quotes, a leading comment character, or a failed write and read-back
// through an ini file); empty text when it can.
std::string IniValueProblem(const std::string& value);

}  // namespace vx
