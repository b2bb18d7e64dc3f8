// The configuration mistakes an operator makes, run through the program: `check` names each with
// file and line, and the service refuses to start on it instead of serving something else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "msgservice/config/config_keys.h"
#include "tests/app/service_binary.h"
#include "tests/support/shell_command.h"
#include "zelkit/data/aes_cryptographic.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using vxtest::Engine;
using vxtest::app::ReadFile;

// One mistake: the line starting with `replaced` (in the section `section`) becomes `line`, or,
// when the site's file has no such line, `line` is added at the head of `section`.
struct TMistake {
  // Shown by SCOPED_TRACE in the test loop, so a failed expectation says which mistake it came
  // from.
  const char* name;
  std::string section;
  // Matched as a line prefix with rfind(..., 0). When empty, WithMistake appends `section` and
  // `line` at the end of the file instead of replacing anything.
  std::string replaced;
  std::string line;
  // What the problem says after "FILE:LINE: ".
  std::string problem;
  // False for a mistake the program reports as a warning. `check` then exits 0 and counts "0
  // errors, 1 warning", and the service still starts and logs a WARNING line.
  bool error = true;
};

// Each `problem` is compared verbatim after "FILE:LINE: error: " or "warning: ", so any rewording
// of a message in the program must be mirrored here. Only the last entry sets `error` to false.
// The password values come from AESEncryptHex and VXEncryptString, so each form is produced at run
// time.
std::vector<TMistake> Mistakes() {
  return {
      {"zone not a number", "[IB]", "Zone=", "Zone=2x",
       "Zone=2x is not a whole number (remove the line to use the default, 1)"},
      {"zone empty", "[IB]",
       "Zone=", "Zone=", "Zone is present without a value (remove the line to use the default, 1)"},
      {"misspelt master password", "[IB]", "PwdMaster=", "PwdMastr=" + zel::AESEncryptHex("pw"),
       "unknown key PwdMastr in section [IB]; did you mean PwdMaster?"},
      {"misspelt section", "[IB]", "[IB]", "[I B]",
       "unknown section [I B]; did you mean [IB]? The service ignores its keys."},
      {"misspelt logger key", "[VX_Msg_Service.exe]", "UseTextLogger=", "UseTextLoger=1",
       "unknown key UseTextLoger in section [VX_Msg_Service.exe]; did you mean UseTextLogger?"},
      {"misspelt master port", "[IB]", "MasterPortNumber=", "MasterPortNumbr=3307",
       "unknown key MasterPortNumbr in section [IB]; did you mean MasterPortNumber?"},
      {"key in the wrong section", "[VX_Msg_Service.exe]", "Zone=", "Zone=1",
       "unknown key Zone in section [VX_Msg_Service.exe]; it belongs in section [IB]"},
      {"master password in the current form", "[IB]",
       "PwdMaster=", "PwdMaster=" + zel::VXEncryptString("pw", true),
       "PwdMaster holds the current: form of VX_Msg_Service encrypt-password; this key takes its "
       "cloud: form"},
      {"master password in plain text", "[IB]", "PwdMaster=", "PwdMaster=secret",
       "PwdMaster is not in the cloud: form (hexadecimal text) that VX_Msg_Service "
       "encrypt-password prints; store the password with it and copy its cloud: line"},
      {"medical password in the cloud form", "[IB]",
       "PwdMed=", "PwdMed=" + zel::AESEncryptHex("pw"),
       "PwdMed holds the cloud: form of VX_Msg_Service encrypt-password; this key takes its "
       "current: form (or the older on-premise: form)"},
      {"unknown level", "[VX_Msg_Service.exe]", "DebugLevel=", "DebugLevel=LOUD",
       "DebugLevel=LOUD is not a log level (FATAL, ERROR, WARN, INFO, DEBUG or TRACE) (remove the "
       "line to use the default, INFO)"},
      {"database TLS mode", "[VX_Msg_Service.exe]", "DatabaseTLS=", "DatabaseTLS=maybe",
       "DatabaseTLS=maybe is not one of off, preferred, required or verify-full (remove the line "
       "to use the default, preferred)"},
      {"metrics address without a port", "[VX_Msg_Service.exe]",
       "MetricsListen=", "MetricsListen=localhost", "MetricsListen=localhost is not host:port"},
      {"no workers", "[VX_Msg_Service.exe]", "Workers=", "Workers=0",
       "Workers=0 is not a whole number of 1 or more (remove the line to use the default, 16)"},
      {"missing CA file", "[VX_Msg_Service.exe]", "CABundle=", "CABundle=/nonexistent/ca.pem",
       "CABundle=/nonexistent/ca.pem: the file cannot be read: No such file or directory"},
      {"line without a value", "[VX_Msg_Service.exe]", "UseTextLogger=", "UseTextLogger",
       "\"UseTextLogger\" is not a key=value line; the service ignores it"},
      {"a key set twice", "[IB]", "", "Zone=1", "Zone is set again; this line wins over line 2",
       false},
  };
}

// The site's file with the mistake made; `line` is set to the number of the changed line. A
// mistake that replaces nothing adds its section and line at the end.
std::string WithMistake(const std::string& text, const TMistake& mistake, int& line) {
  // Splits on newlines. The output adds "\n" after every line, so a file that lacks a final
  // newline gains one.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (mistake.replaced.empty()) {
    lines.push_back(mistake.section);
    lines.push_back(mistake.line);
    line = static_cast<int>(lines.size());
  } else {
    bool inSection = false;
    line = 0;
    // The loop stops at the first match (`line` != 0), so only one line changes even when the key
    // appears more than once.
    for (size_t i = 0; i < lines.size() && line == 0; ++i) {
      // Any line starting with '[' is a header. `inSection` follows whether the latest header
      // equals `section` exactly, so the same key in another section is left alone.
      if (lines[i].rfind("[", 0) == 0) inSection = lines[i] == mistake.section;
      if (inSection && lines[i].rfind(mistake.replaced, 0) == 0) {
        lines[i] = mistake.line;
        // 1-based, as the program counts lines in its "FILE:LINE" messages.
        line = static_cast<int>(i) + 1;
      }
    }
    if (line == 0) {
      const auto header = std::find(lines.begin(), lines.end(), mistake.section);
      // Every mistake's section must exist in the site's file.
      EXPECT_NE(header, lines.end()) << mistake.section;
      line = static_cast<int>(header - lines.begin()) + 2;
      lines.insert(header + 1, mistake.line);
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Trailing newlines are dropped first: "a\nb\n\n" gives "b". Text without a newline is returned
// whole.
std::string LastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') == std::string::npos ? 0 : trimmed.rfind('\n') + 1);
}

// Parameterised by the master's engine. SetUp skips unless Firebird is available as well as the
// parameter's engine.
class ConfigurationCheck : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (std::string why = vxtest::Unavailable(Engine::Firebird); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = vxtest::Unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_P(ConfigurationCheck, EachMistakeIsNamedWithFileAndLineAndStopsTheStart) {
  vxtest::app::ServiceBinarySite site(GetParam());
  const std::string config = site.Site().ConfigPath();
  // The site's untouched configuration. Each mistake is made on a fresh copy of it, so mistakes
  // never pile up from one iteration to the next.
  const std::string good = ReadFile(config);

  // The site as written passes, and the service starts on it.
  const pid_t clean = site.Spawn({"check"});
  // The unchanged site must pass `check`, so every later failure comes from the mistake alone.
  EXPECT_EQ(site.Wait(clean), 0) << site.StandardOutput();
  EXPECT_EQ(LastLine(site.StandardOutput()),
            "VX_Msg_Service check: " + config + ": no problem found");

  for (const TMistake& mistake : Mistakes()) {
    SCOPED_TRACE(mistake.name);
    int line = 0;
    // Truncates and rewrites the very file the site's binary reads. `line` receives the changed
    // line's number for the expected "FILE:LINE: " prefix.
    std::ofstream(config, std::ios::trunc) << WithMistake(good, mistake, line);
    // Output files and logs of the previous iteration are removed, so StandardOutput,
    // StandardError, CountMessage and CountLines see this mistake's runs only.
    fs::remove(site.Dir().path() / "stdout");
    fs::remove(site.Dir().path() / "stderr");
    fs::remove_all(site.Dir().path() / "logs");
    const std::string where = config + ":" + std::to_string(line) + ": ";

    // Exit code 1 for an error, 0 for a file with only a warning.
    EXPECT_EQ(site.Wait(site.Spawn({"check"})), mistake.error ? 1 : 0);
    const std::string out = site.StandardOutput();
    // The trailing "\n" makes the whole message match, not just a prefix of a longer one.
    EXPECT_NE(out.find(where + (mistake.error ? "error: " : "warning: ") + mistake.problem + "\n"),
              std::string::npos)
        << out;
    // The summary count is always the last line of check's output.
    EXPECT_EQ(LastLine(out), "VX_Msg_Service check: " + config + ": " +
                                 (mistake.error ? "1 error, 0 warnings" : "0 errors, 1 warning"));

    // "--ticks 1" bounds the run, so a service that does start in the warning case exits by
    // itself.
    const int code = site.Wait(site.Spawn({"--ticks", "1"}));
    // At start the same problem goes to standard error, with "Configuration error: " or "warning:
    // " before the FILE:LINE prefix.
    EXPECT_NE(site.StandardError().find(std::string("VX_Msg_Service: Configuration ") +
                                        (mistake.error ? "error: " : "warning: ") + where +
                                        mistake.problem + "\n"),
              std::string::npos)
        << site.StandardError();
    if (mistake.error) {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(site.CountMessage("Service started."), 0);
      EXPECT_NE(site.StandardError().find("VX_Msg_Service: The configuration " + config +
                                          " has 1 error(s); the service does not start"),
                std::string::npos);
      // Where the logger's own keys are intact, the log says it too.
      if (mistake.section == "[IB]") {
        // Exactly one ERROR line: the problem is logged once, not repeated.
        EXPECT_EQ(site.CountLines("ERROR", "Configuration error: " + where + mistake.problem), 1);
      }
    } else {
      EXPECT_EQ(code, 0) << site.StandardError();
      // A warning is logged once and does not stop the start; "Service started." appears exactly
      // once.
      EXPECT_EQ(site.CountLines("WARNING", "Configuration warning: " + where + mistake.problem), 1);
      EXPECT_EQ(site.CountMessage("Service started."), 1);
    }
  }
}

// Test names carry the engine's name, so Firebird and MariaDB runs are told apart.
INSTANTIATE_TEST_SUITE_P(Engines, ConfigurationCheck,
                         testing::Values(Engine::Firebird, Engine::MariaDB),
                         [](const auto& info) { return vxtest::EngineName(info.param); });

// Runs the binary with `args` as the account nobody when this test runs as root (whose reads no
// file mode stops); returns the exit code and what it wrote.
struct TRun {
  // Stays -1 when the child did not exit normally, for example when a signal killed it.
  int code = -1;
  std::string out, err;
};

TRun RunAsNobody(const vxtest::TempDir& dir, const std::vector<std::string>& args) {
  const std::string out = dir.File("out"), err = dir.File("err");
  const pid_t pid = ::fork();
  // Child: redirects its output, drops privileges when root, then replaces itself with the binary.
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // Exit codes 120, 121 and 122 tell which child step failed before the binary ran. They are, in
    // order: redirecting output, dropping privileges, and execv returning.
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(120);
    // The group is dropped before the user, because after setuid to a non-root account setgid
    // would fail. When not root, the child keeps the current account.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(121);
    // argv[0] is the binary's path, followed by `args`.
    std::vector<std::string> all = {VX_MSG_SERVICE_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // `all` outlives execv, so the pointers from data() stay valid until the image is replaced.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(VX_MSG_SERVICE_BINARY, argv.data());
    ::_exit(122);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Both files are read after waitpid, so they hold all the child wrote.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
}

TEST(ConfigurationFile, AnUnreadableFileOrAFolderIsNamedWithTheReason) {
  vxtest::TempDir dir;
  // The outputs are written by the account that runs the binary.
  ::chmod(dir.path().c_str(), 0777);
  const fs::path closed = dir.path() / "closed";
  fs::create_directories(closed);
  const std::string config = (closed / "vxsetup.ini").string();
  std::ofstream(config) << "[IB]\nZone=1\n";
  ::chmod(config.c_str(), 0);
  ::chmod(closed.c_str(), 0700);

  // The same reason text must appear in check's output and in the start's standard error.
  const std::string reason = "cannot read " + config + ": Permission denied";
  const TRun check = RunAsNobody(dir, {"--config", config, "check"});
  // An unreadable file counts as a configuration error for `check`: exit code 1.
  EXPECT_EQ(check.code, 1) << check.err;
  EXPECT_NE(check.out.find("error: " + reason + "\n"), std::string::npos) << check.out;
  const TRun start = RunAsNobody(dir, {"--config", config, "--ticks", "1"});
  EXPECT_EQ(start.code, 1);
  EXPECT_NE(start.err.find("VX_Msg_Service: Configuration error: " + reason + "\n"),
            std::string::npos)
      << start.err;

  // A folder named as the configuration is wrong usage, said as such.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--config", dir.path().string(), "check"},
        std::vector<std::string>{"--config", dir.path().string(), "--ticks", "1"}}) {
    const TRun run = RunAsNobody(dir, args);
    // Wrong usage exits with 2, apart from the 1 used for configuration errors. Standard error
    // holds exactly this one line.
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "VX_Msg_Service: --config " + dir.path().string() +
                           " is a folder, not a configuration file\n");
  }
}

// The packaged sample lists every key the program reads, in its section, with its documented
// default ("; Key (default: ...)"), and every "Key=" line of it, set or commented out, names a key
// the program knows: the sample cannot drift from the program's table of keys.
TEST(ConfigurationSample, TheSampleListsEveryKeyWithItsDefault) {
  std::istringstream in(ReadFile(vxtest::SourceDir() / "packaging/vxsetup.ini.sample"));
  // Lines before any header are filed under the empty section name.
  std::map<std::string, std::string> comments;  // by section: its comment lines
  std::vector<std::string> unknown;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[", 0) == 0) {
      // The text between the brackets: "[IB]" gives "IB". Headers themselves are not checked
      // against the table.
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    // Only lines that start with ';' count as comments where a key's "(default: ...)" may be
    // found.
    if (line.rfind(";", 0) == 0) comments[section] += line + "\n";
    std::smatch setting;
    // The optional ';' lets commented-out settings count as well. A documentation line such as ";
    // Key (default: x)" does not match, because the space after ';' is outside the character
    // class.
    if (std::regex_match(line, setting, std::regex(";?([A-Za-z_.]+)=.*")) &&
        FindConfigKey(section, setting[1].str()) == nullptr) {
      unknown.push_back("[" + section + "] " + setting[1].str());
    }
  }
  std::vector<std::string> missing;
  for (const TConfigKey& key : ConfigKeys()) {
    // A family key is listed as "Name.<Prefix>" and its default is written as "DebugLevel".
    const std::string name = std::string(key.name) + (key.family ? ".<Prefix>" : "");
    const std::string listed = name + " (default: " +
                               (key.family                 ? std::string("DebugLevel")
                                : key.defaultValue.empty() ? std::string("empty")
                                                           : std::string(key.defaultValue)) +
                               ")";
    // Searched only in the comments of the key's own section, so a key documented under the wrong
    // section counts as missing.
    if (comments[std::string(key.section)].find(listed) == std::string::npos) {
      missing.push_back("[" + std::string(key.section) + "] " + listed);
    }
  }
  // Compared with an empty vector, so a failure prints every offending name.
  EXPECT_EQ(missing, std::vector<std::string>{}) << "keys the sample does not list";
  EXPECT_EQ(unknown, std::vector<std::string>{}) << "sample lines naming no known key";
}

}  // namespace
}  // namespace vx
