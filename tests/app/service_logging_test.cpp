// What the operator sees of the running program's log: the journal (standard error) with its
// priorities, a foreground run, a log folder that cannot be written, and a reload by SIGHUP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/app/service_binary.h"
#include "tests/service/service_fixture.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using vxtest::Engine;
using vxtest::app::ReadFile;

class ServiceLogging : public testing::Test, public vxtest::app::ServiceBinarySite {
 protected:
  void SetUp() override {
    if (std::string why = vxtest::Unavailable(Engine::Firebird); !why.empty()) GTEST_SKIP() << why;
  }
  // Replaces the logger's section of the configuration with `section`.
  void SetLoggerSection(const std::string& section) {
    std::string text = ReadFile(Site().ConfigPath());
    text = text.substr(0, text.find("[VX_Msg_Service.exe]"));
    std::ofstream(Site().ConfigPath(), std::ios::trunc) << text << section;
  }
  std::string LogFolder() const { return (Dir().path() / "logs").string() + "/"; }
  // "JOURNAL_STREAM=device:inode" of the file the child's standard error is appended to, as
  // systemd sets it for a service whose output goes to the journal.
  std::string JournalStream() const {
    const fs::path err = Dir().path() / "stderr";
    std::ofstream(err, std::ios::app).close();
    struct stat st {};
    EXPECT_EQ(::stat(err.c_str(), &st), 0);
    return "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  static std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Lines of standard error that begin with `head` and end with `tail`.
  int ErrLines(const std::string& head, const std::string& tail) const {
    int n = 0;
    for (const auto& line : LinesOf(StandardError())) {
      if (line.rfind(head, 0) == 0 && line.size() >= tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
        ++n;
      }
    }
    return n;
  }
};

// The console writer is the journal's: no line is dropped (those without a "." included), and
// each carries its syslog priority, so that "journalctl -p err" finds the errors.
TEST_F(ServiceLogging, TheJournalGetsEveryLineWithItsPriority) {
  vxtest::service::PracticeDatabase practice(Engine::Firebird, Dir().path(), "practice");
  Site().AddClient("Present", 1001, practice, vxtest::app::kProduct);
  Site().AddMissingClient("Absent", 1002, vxtest::app::kProduct);
  SetLoggerSection("[VX_Msg_Service.exe]\nUseConsoleLogger=1\nDebugLevel=TRACE\n");
  EXPECT_EQ(Wait(Spawn({"--ticks", "1"}, {JournalStream()})), 0);

  struct TExpected {
    std::string priority, level, tail;
  };
  for (const TExpected& e : std::vector<TExpected>{
           {"<7>", "TRACE", "Enter: ProcessForClients"},
           {"<6>", "INFO", "Service started."},
           {"<6>", "INFO", "Service stopping"},
           {"<4>", "WARN", "Logs are closing"},
       }) {
    int found = 0;
    for (const auto& line : LinesOf(StandardError())) {
      const std::string end = " | " + e.tail;
      if (line.size() > end.size() &&
          line.compare(line.size() - end.size(), end.size(), end) == 0) {
        EXPECT_EQ(line.rfind(e.priority, 0), 0u) << line;
        EXPECT_NE(line.find(" | " + e.level + " | "), std::string::npos) << line;
        ++found;
      }
    }
    EXPECT_EQ(found, 1) << e.tail;
  }
  // The practice whose database is missing: its error goes under priority 3.
  int errors = 0;
  for (const auto& line : LinesOf(StandardError())) {
    if (line.find("| ZelServiceStart.InitilizingConnection: ") != std::string::npos) {
      EXPECT_EQ(line.rfind("<3>", 0), 0u) << line;
      ++errors;
    }
  }
  EXPECT_EQ(errors, 1);
  for (const auto& line : LinesOf(StandardError())) {
    EXPECT_EQ(line.front(), '<') << "a line without its priority: " << line;
  }
}

// --foreground shows the log on standard error whatever writer the configuration chose; a log
// folder that cannot be written says where the log went instead, on standard error, where the
// service manager keeps it.
TEST_F(ServiceLogging, TheForegroundAndAFailedLogFolderAreSeenOnStandardError) {
  EXPECT_EQ(Wait(Spawn({"--ticks", "1", "--foreground"})), 0);
  EXPECT_EQ(CountMessage("Service started."), 1);
  EXPECT_EQ(ErrLines("", " | INFO | Service started."), 1) << StandardError();

  fs::remove(Dir().path() / "stderr");
  const std::string fallback = (Dir().path() / "fallback").string();
  fs::create_directories(fallback);
  // A folder below a file cannot be made, whoever runs the test.
  SetLoggerSection("[VX_Msg_Service.exe]\nUseTextLogger=1\nLogPathOverride=/dev/null/logs/\n");
  EXPECT_EQ(Wait(Spawn({"--ticks", "1"}, {"VX_FATAL_LOG=" + fallback + "/fatal.log"})), 0);
  EXPECT_EQ(ErrLines("VX_Msg_Service: the log cannot be written to /dev/null/logs/ (",
                     "); it goes to " + fallback + "/ instead"),
            1)
      << StandardError();
  EXPECT_NE(ReadFile(fs::path(fallback) / "VX_Msg_Service.log").find("|Service started.\r\n"),
            std::string::npos);
}

// SIGHUP reopens the log with the logging keys read again, says so, and the service goes on.
TEST_F(ServiceLogging, SighupReopensTheLogWithItsKeysReadAgain) {
  vxtest::service::PracticeDatabase practice(Engine::Firebird, Dir().path(), "practice");
  Site().AddClient("Present", 1001, practice, vxtest::app::kProduct);
  SetLoggerSection("[VX_Msg_Service.exe]\nUseTextLogger=1\nDebugLevel=INFO\nLogPathOverride=" +
                   LogFolder() + "\n");
  const pid_t pid = Spawn({"--delay-start", "0", "--tick-interval", "20"});
  WaitForMessage("VX Message Service Successfully Started!");
  EXPECT_EQ(CountMessage("Enter: ProcessForClients"), 0);

  // The operator turns on tracing and sends the log elsewhere, then reloads.
  const fs::path moved = Dir().path() / "logs" / "moved";
  SetLoggerSection("[VX_Msg_Service.exe]\nUseTextLogger=1\nDebugLevel=TRACE\nLogPathOverride=" +
                   moved.string() + "/\nBogusKey=1\n");
  const std::string config = Site().ConfigPath();
  const int bogus = static_cast<int>(LinesOf(ReadFile(config)).size());
  ::kill(pid, SIGHUP);
  // Until two traced ticks are logged, or the process ends (which it must not).
  int status = 0;
  pid_t ended = 0;
  while (CountMessage("Enter: ProcessForClients") < 2 &&
         (ended = ::waitpid(pid, &status, WNOHANG)) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ended, 0) << "the reload ended the process: "
                      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                              : "exit " + std::to_string(WEXITSTATUS(status)));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);

  const std::string before = ReadFile(Dir().path() / "logs" / "VX_Msg_Service.log");
  const std::string after = ReadFile(moved / "VX_Msg_Service.log");
  EXPECT_NE(before.find("|Control request: SIGHUP\r\n"), std::string::npos) << before;
  EXPECT_EQ(before.find("|Enter: ProcessForClients"), std::string::npos);
  EXPECT_NE(before.find("|Configuration error: " + config + ":" + std::to_string(bogus) +
                        ": unknown key BogusKey in section [VX_Msg_Service.exe]\r\n"),
            std::string::npos)
      << before;
  EXPECT_NE(after.find("INFO:"), std::string::npos);
  EXPECT_NE(after.find("|Log reopened: logging keys read again from " + config +
                       " (DebugLevel TRACE)\r\n"),
            std::string::npos)
      << after;
  EXPECT_NE(after.find("|Enter: ProcessForClients\r\n"), std::string::npos);
  EXPECT_NE(after.find("|Logs are closing\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vx
