// Runs the VX_Msg_Service binary as an operator would: arguments, standard input, exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zelkit/core/text.h"
#include "zelkit/core/version.h"
#include "zelkit/data/aes_cryptographic.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// Result of one run of the binary. exitCode stays -1 when the process did not end through a normal
// exit, for example when a signal killed it. That value never equals the 0 or 2 the tests expect.
struct TRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class VXMsgServiceBinary : public ::testing::Test {
 protected:
  // Each test gets its own directory, named from the process ID and the test name, so tests
  // running in parallel processes never share the stdin, stdout and stderr files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vx-app-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left under the same name by an earlier run before the directory is recreated
    // empty.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads in binary mode so that any "\r" the binary writes is kept for the tests to see. A file
  // that cannot be opened reads as an empty string.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs the binary with `args` (each single-quoted for the shell) and `input` on standard input.
  TRun Run(const std::vector<std::string>& args, const std::string& input = "") {
    // Standard input goes through a file rather than a pipe. Binary mode keeps a "\r\n" or a
    // missing final line end exactly as the test wrote it.
    std::ofstream(dir_ / "stdin", std::ios::binary) << input;
    std::string command = std::string("'") + VX_MSG_SERVICE_BINARY + "'";
    // Single quotes make the shell pass text with blanks, "=" or ";" as one argument each.
    for (const auto& a : args) command += " '" + a + "'";
    command += " <'" + (dir_ / "stdin").string() + "' >'" + (dir_ / "stdout").string() + "' 2>'" +
               (dir_ / "stderr").string() + "'";
    // std::system runs the command through the shell and returns a wait status, not the exit code
    // itself.
    const int status = std::system(command.c_str());
    TRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = Read(dir_ / "stdout");
    run.err = Read(dir_ / "stderr");
    return run;
  }

  // Splits on "\n" only, and a final line end adds no empty element. For example, "a\nb\nc\n"
  // gives three lines. A "\r" before the line end would stay on the line.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Records a failure when `line` does not start with `prefix` but still returns a value, so one
  // bad line does not stop the checks after it. The std::min keeps substr in range: a line shorter
  // than the prefix yields "".
  static std::string After(const std::string& line, const std::string& prefix) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    return line.substr(std::min(prefix.size(), line.size()));
  }

  fs::path dir_;
};

// Each printed form must decode to the exact password. The cases include non-ASCII letters,
// blanks, INI-like punctuation, a single character and a 64-character password. VXEncryptString is
// called with false to turn the printed current form back into the password.
TEST_F(VXMsgServiceBinary, EncryptPasswordPrintsThreeFormsThatDecodeBack) {
  for (const std::string& password : std::vector<std::string>{
           "S3cret!", "pässwörd€", "with blanks inside", "a=b;c#d", "x", std::string(64, 'Q')}) {
    // The password is given as one line of standard input, ended by a newline.
    const TRun run = Run({"encrypt-password"}, password + "\n");
    ASSERT_EQ(run.exitCode, 0) << password << ": " << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(zel::VXEncryptString(After(lines[0], "current: "), false), password);
    EXPECT_EQ(zel::AESDecryptHex(After(lines[1], "cloud: ")), password);
    EXPECT_EQ(zel::XorPassword(After(lines[2], "on-premise: ")), password);
  }
}

// The trailing "\r" of a Windows line end must be dropped, and the password must also be read when
// no line end follows it. Both inputs must yield the same password.
TEST_F(VXMsgServiceBinary, EncryptPasswordAcceptsAWindowsLineEndAndNoLineEnd) {
  for (const std::string input : {"S3cret!\r\n", "S3cret!"}) {
    const TRun run = Run({"encrypt-password"}, input);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(zel::VXEncryptString(After(lines[0], "current: "), false), "S3cret!");
  }
}

TEST_F(VXMsgServiceBinary, EncryptPasswordRefusesOnPremiseFormsAnIniCannotCarry) {
  // Passwords whose on-premise form is the troublesome text itself (the transform is its own
  // inverse).
  for (const std::string& troublesome :
       std::vector<std::string>{" leading", "trailing ", ";comment", "#comment", "tab\there",
                                "\"quoted\"", std::string("del\x7f")}) {
    // Applying XorPassword to the troublesome text gives a password whose on-premise form is that
    // text.
    const std::string password = zel::XorPassword(troublesome);
    // A newline or carriage return inside the password would end the input line early, so the
    // binary would see a different password from the one the test checks.
    ASSERT_EQ(password.find('\n'), std::string::npos);
    ASSERT_EQ(password.find('\r'), std::string::npos);
    const TRun run = Run({"encrypt-password"}, password + "\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(zel::VXEncryptString(After(lines[0], "current: "), false), password);
    EXPECT_EQ(zel::AESDecryptHex(After(lines[1], "cloud: ")), password);
    // The refusal still fills the third line, so the output keeps its three-line shape.
    EXPECT_EQ(lines[2].rfind("on-premise: cannot be stored", 0), 0u) << lines[2];
    // The refusal must not echo the form it refuses to give.
    EXPECT_EQ(lines[2].find(troublesome), std::string::npos) << lines[2];
  }
}

// Characters outside Windows-1252 leave only the current form. The cloud and on-premise lines
// report a refusal, yet the run still exits with 0 and prints three lines.
TEST_F(VXMsgServiceBinary, EncryptPasswordOutsideWindows1252HasOnlyTheCurrentForm) {
  const TRun run = Run({"encrypt-password"}, "密码🔑\n");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(zel::VXEncryptString(After(lines[0], "current: "), false), "密码🔑");
  EXPECT_EQ(lines[1].rfind("cloud: cannot be stored", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("on-premise: cannot be stored", 0), 0u) << lines[2];
}

// An empty input, a bare line end and a bare Windows line end each count as no password. Each
// exits with 2, prints nothing on standard output and explains on standard error.
TEST_F(VXMsgServiceBinary, EncryptPasswordWithoutAPasswordIsAUsageError) {
  for (const std::string input : {"", "\n", "\r\n"}) {
    const TRun run = Run({"encrypt-password"}, input);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("no password"), std::string::npos) << run.err;
  }
}

TEST_F(VXMsgServiceBinary, VersionAndHelp) {
  const TRun version = Run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, std::string("VX_Msg_Service ") + zel::kProductVersion + "\n");
  // Pins the leading part of the product version string that the binary prints.
  EXPECT_EQ(std::string(zel::kProductVersion).rfind("11.3.", 0), 0u);

  const TRun help = Run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* word : {"encrypt-password", "--config", "--version", "INSTANCE_ID="}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  // The short option must print exactly the same text as the long one.
  EXPECT_EQ(Run({"-h"}).out, help.out);
}

// Each case is rejected before any work: an unknown option or command, an option missing its value
// or given one it does not take, a repeated command, a NAME=value the binary does not accept, and
// a configuration file that does not exist.
TEST_F(VXMsgServiceBinary, WrongUsageExitsWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"frobnicate"},
      {"--config"},
      {"--version=2"},
      {"encrypt-password", "encrypt-password"},
      {"NAME=value"},
      {"--config", (dir_ / "absent.ini").string(), "encrypt-password"},
  };
  for (const auto& args : cases) {
    // A password is supplied so that a case wrongly accepted as encrypt-password would print its
    // three lines and fail the empty-output check.
    const TRun run = Run(args, "pw\n");
    // args[0] identifies which case failed.
    EXPECT_EQ(run.exitCode, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_NE(run.err, "") << args[0];
  }
}

// A file holding only a section header is enough. INSTANCE_ID= and ID= arguments are accepted
// together with the command, and --config works both with its path as the next argument and with
// "=path".
TEST_F(VXMsgServiceBinary, ConfigFileAndInstanceArgumentsAreAccepted) {
  std::ofstream(dir_ / "site.ini") << "[IB]\n";
  const TRun run = Run(
      {"--config", (dir_ / "site.ini").string(), "INSTANCE_ID=zone4", "ID=7", "encrypt-password"},
      "S3cret!\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Lines(run.out).size(), 3u);
  EXPECT_EQ(Run({"--config=" + (dir_ / "site.ini").string(), "encrypt-password"}, "p\n").exitCode,
            0);
}

}  // namespace
}  // namespace vx
