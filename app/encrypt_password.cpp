/*
 * Produces the stored forms of one password read from standard input. RunEncryptPassword first
 * makes the current form and checks it by passing the result back. When the password fits the
 * older forms, it then prints the cloud form and the on-premise form. The on-premise form is
 * printed only after IniValueProblem has checked it, by its pattern and by a real write and
 * read-back through a temporary ini file.
 */
#include "app/encrypt_password.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <istream>
#include <ostream>

#include "app/command_line.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/text.h"
#include "zelkit/data/aes_cryptographic.h"

namespace vx {
namespace {

// Bytes below 0x20 count, tab, CR and LF included, and so does DEL; C1 controls count too, and
// UTF-8 encodes them as two bytes.
bool HasControlCharacter(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F (C1 controls) are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Writes the value through an ini file in the temporary folder and reads it back.
bool ReadsBackFromIni(const std::string& value) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // On failure, temp_directory_path sets ec and returns an empty path, so the file is then made in
  // the current folder. mkstemp replaces the six X characters in place, which is why the string's
  // own buffer is passed.
  std::string pattern = (fs::temp_directory_path(ec) / "vx-encrypt-password-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return false;
  // The ini writer changes existing files only: give it one with the section.
  static constexpr char kSection[] = "[IB]\n";
  const bool written = ::write(fd, kSection, sizeof kSection - 1) == sizeof kSection - 1;
  ::close(fd);
  if (!written) {
    fs::remove(pattern, ec);
    return false;
  }
  bool same = false;
  try {
    {
      zel::TIniFile ini(pattern);
      ini.WriteString("IB", "PwdMed", value);
    }
    const zel::TIniFile again(pattern);
    // The default holds a control character, which IniValueProblem refuses before calling here, so
    // a missing key can never compare equal.
    same = again.ReadString("IB", "PwdMed", "\x01missing") == value;
  } catch (const std::exception&) {
    same = false;
  }
  fs::remove(pattern, ec);
  fs::remove(pattern + ".tmp", ec);
  return same;
}

}  // namespace

std::string IniValueProblem(const std::string& value) {
  if (HasControlCharacter(value)) return "it holds a control character";
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) {
    return "it begins or ends with a blank";
  }
  if (!value.empty() && (value.front() == ';' || value.front() == '#')) {
    return "it begins with a comment character";
  }
  // Windows readers of the same file drop quotes around a value.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return "it is enclosed in quotes";
  }
  if (!ReadsBackFromIni(value)) return "it does not read back from an ini file unchanged";
  return {};
}

int RunEncryptPassword(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string password;
  std::getline(in, password);
  // After getline, a line ended by CR LF keeps its CR; dropping it gives the same password as an
  // LF-ended line.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    err << "VX_Msg_Service: encrypt-password: no password on standard input\n";
    return kExitUsage;
  }
  if (!zel::IsValidUtf8(password)) {
    err << "VX_Msg_Service: encrypt-password: the password is not UTF-8 text\n";
    return kExitUsage;
  }

  const std::string current = zel::VXEncryptString(password, true);
  // The current form is checked by passing it back with false and comparing the result with the
  // password. An empty result fails as well.
  if (current.empty() || zel::VXEncryptString(current, false) != password) {
    err << "VX_Msg_Service: encrypt-password: the password could not be encrypted\n";
    return kExitFailure;
  }
  out << "current: " << current << "\n";

  if (!zel::CanStoreInOlderForms(password)) {
    const char* reason = "the password has characters outside Windows-1252";
    out << "cloud: cannot be stored in this form: " << reason << "\n";
    out << "on-premise: cannot be stored in this form: " << reason << "\n";
    return kExitOk;
  }
  out << "cloud: " << zel::AESEncryptHex(password) << "\n";
  const std::string onPremise = zel::XorPassword(password);
  const std::string problem = IniValueProblem(onPremise);
  if (problem.empty()) {
    out << "on-premise: " << onPremise << "\n";
  } else {
    out << "on-premise: cannot be stored in vxsetup.ini: " << problem << "\n";
  }
  return kExitOk;
}

}  // namespace vx
