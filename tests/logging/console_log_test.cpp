/*
 * Checks the console writer by running writes against a writer built from a temporary ini section
 * and capturing what reaches standard error. Run writes the section, builds the writer with a
 * fixed clock, and redirects standard error into a file only while the writes run, then reads that
 * file back. The tests cover the line format with and without a client id, escaping of line ends,
 * the journal priority prefix chosen from $JOURNAL_STREAM, per-prefix level keys, and the fixed
 * logger type.
 */
#include "zelkit/logging/console_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging_test_util.h"
#include "zelkit/core/ini_file.h"

namespace zel {
namespace {

using testing::FixedClock;
using testing::TestTime;

// Sends standard error into a file for the life of the object.
class TStderrCapture {
 public:
  explicit TStderrCapture(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Keeps a duplicate of the original descriptor so the destructor can restore it; after dup2,
    // descriptor 2 refers to the file, so fd itself can be closed.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Puts the saved descriptor back on 2 and releases the duplicate, so output after the scope goes
  // to the real standard error again.
  ~TStderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  // Descriptor of the original standard error, held from construction until the destructor
  // restores it.
  int saved_;
};

class TConsoleLogTest : public testing::TLogTest {
 protected:
  // Runs `writes` on a console writer made from the section's `keys`; returns what reached
  // standard error.
  std::string Run(const std::string& keys, const std::function<void(TConsoleLog&)>& writes) {
    // The writer reads its keys from the executable's section, so the keys are appended after that
    // section's header.
    WriteFile(Path("vxsetup.ini"), Section() + keys);
    TIniFile ini(Path("vxsetup.ini"));
    // The writer is built before the capture starts, so only output from `writes` lands in the
    // captured file.
    TConsoleLog log(ini, FixedClock(TestTime()));
    {
      // The capture lives in its own block so standard error is restored before the file is read
      // back.
      TStderrCapture capture(Path("stderr.txt"));
      writes(log);
    }
    return ReadFile(Path("stderr.txt"));
  }
};

TEST_F(TConsoleLogTest, WritesEveryMessageInTheLineFormat) {
  const std::string out = Run("", [](TConsoleLog& log) {
    // With no DebugLevel key the writer sets the process-wide level to INFO, so the debug line
    // below is dropped.
    EXPECT_EQ(CurrentLogLevel(), kLevelInfo);
    log.WriteInfo("Service stopping");
    log.WriteInfo("TVXMsgService.ServiceCreate: INSTANCE_ID is 5");
    log.WriteDebug("TVXMsgService.Tick: not at INFO");
    // From here each line carries the client id as an extra field between the level and the
    // message.
    log.SetCorvaneID(1234);
    log.WriteWarning("ZelConnections.CreateConnection: Connected to Master.");
    // WriteString is written at INFO, and non-ASCII text passes through unchanged.
    log.WriteString("Grüße.");
    // The CR LF is written as the four characters \r\n, so the forged text stays on the error line
    // instead of starting a line of its own.
    log.WriteError("No Message Id was received\r\n2024-03-05 07:08:09 | INFO | forged");
  });
  EXPECT_EQ(out,
            "2024-03-05 07:08:09 | INFO | Service stopping\n"
            "2024-03-05 07:08:09 | INFO | TVXMsgService.ServiceCreate: INSTANCE_ID is 5\n"
            "2024-03-05 07:08:09 | WARN | 1234 | ZelConnections.CreateConnection: Connected to "
            "Master.\n"
            "2024-03-05 07:08:09 | INFO | 1234 | Grüße.\n"
            "2024-03-05 07:08:09 | ERROR | 1234 | No Message Id was received\\r\\n"
            "2024-03-05 07:08:09 | INFO | forged\n");
}

// Under systemd the journal is standard error ($JOURNAL_STREAM names it): each line carries the
// syslog priority of its level, which the journal files it under. Elsewhere no line does.
TEST_F(TConsoleLogTest, LinesToTheJournalCarryTheirSyslogPriority) {
  // Each case pairs a write method with the priority prefix the journal expects for its level.
  struct TCase {
    std::function<void(TConsoleLog&, const std::string&)> write;
    std::string priority;
  };
  const std::vector<TCase> cases = {
      {[](TConsoleLog& log, const std::string& t) { log.WriteFatal(t); }, "<2>"},
      {[](TConsoleLog& log, const std::string& t) { log.WriteError(t); }, "<3>"},
      {[](TConsoleLog& log, const std::string& t) { log.WriteWarning(t); }, "<4>"},
      {[](TConsoleLog& log, const std::string& t) { log.WriteInfo(t); }, "<6>"},
      {[](TConsoleLog& log, const std::string& t) { log.WriteDebug(t); }, "<7>"},
      {[](TConsoleLog& log, const std::string& t) { log.WriteTrace(t); }, "<7>"},
  };
  // Each pass runs the same six writes: once with JOURNAL_STREAM naming standard error's own
  // device and inode, once with the same device but inode 1, so the pair no longer names the
  // capture file.
  for (const bool journal : {true, false}) {
    std::string expected;
    const std::string out = Run("DebugLevel=TRACE\n", [&](TConsoleLog& log) {
      struct stat st {};
      // fstat on descriptor 2 inside the capture gives the capture file's device and inode, the
      // pair a journal stream variable would name.
      ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
      const std::string stream = journal
                                     ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                                     : std::to_string(st.st_dev) + ":1";
      ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
      for (size_t i = 0; i < cases.size(); ++i) {
        const std::string text = "line " + std::to_string(i);
        cases[i].write(log, text);
        // Cases are in level order, so index i maps to level i + 1: index 0 gives FATAL (1), index
        // 5 gives TRACE (6).
        const std::string level = LevelName(static_cast<int>(i) + 1);
        expected += (journal ? cases[i].priority : "") + "2024-03-05 07:08:09 | " + level + " | " +
                    text + "\n";
      }
      ::unsetenv("JOURNAL_STREAM");
    });
    EXPECT_EQ(out, expected) << (journal ? "journal" : "not the journal");
  }
}

TEST_F(TConsoleLogTest, PrefixLevelsOverrideTheCurrentLevel) {
  // DebugLevel=ERROR sets the current level; LoggingLevel.<prefix> keys set a level for messages
  // whose text starts with that prefix.
  const std::string keys =
      "DebugLevel=ERROR\n"
      "LoggingLevel.TVXMsgService=TRACE\n"
      "logginglevel.Other=TRACE\n"  // not "LoggingLevel": no effect
      "LoggingLevel.Quiet=bogus\n"  // not a level name: INFO
      "LoggingLevel.Late=FATAL\n"
      "MyLoggingLevel.Late=DEBUG\n";  // the later key for the same prefix wins
  const std::string out = Run(keys, [](TConsoleLog& log) {
    EXPECT_EQ(log.GetDebugLevel(), kLevelError);
    EXPECT_EQ(CurrentLogLevel(), kLevelError);
    log.WriteTrace("TVXMsgService.Tick: 1");
    // The prefix matches without regard to letter case, so this lowercase text still takes
    // TVXMsgService's TRACE level.
    log.WriteTrace("tvxmsgservice.Tick: 2");
    // Other has no level of its own because its key is lowercase, so the current ERROR level drops
    // trace and warning and keeps only the error.
    log.WriteTrace("Other.Op: 3");
    log.WriteWarning("Other.Op: 4");
    log.WriteError("Other.Op: 5");
    // Quiet's unreadable value gives INFO: info is kept and debug dropped, even though the current
    // level is ERROR.
    log.WriteInfo("Quiet.Op: 6");
    log.WriteDebug("Quiet.Op: 7");
    // Late ends at DEBUG from the later key: debug is kept, trace dropped.
    log.WriteDebug("Late.Op: 8");
    log.WriteTrace("Late.Op: 9");
  });
  EXPECT_EQ(out,
            "2024-03-05 07:08:09 | TRACE | TVXMsgService.Tick: 1\n"
            "2024-03-05 07:08:09 | TRACE | tvxmsgservice.Tick: 2\n"
            "2024-03-05 07:08:09 | ERROR | Other.Op: 5\n"
            "2024-03-05 07:08:09 | INFO | Quiet.Op: 6\n"
            "2024-03-05 07:08:09 | DEBUG | Late.Op: 8\n");
}

TEST_F(TConsoleLogTest, TypeIsAlwaysConsoleLogger) {
  Run("", [](TConsoleLog& log) {
    // setLoggerType has no effect on this writer; getLoggerType keeps its fixed answer.
    log.setLoggerType("Mine");
    EXPECT_EQ(log.getLoggerType(), "Console Logger");
  });
}

}  // namespace
}  // namespace zel
