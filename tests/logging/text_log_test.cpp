/*
 * Checks the text-file writer: line format and level filtering, escaping of line ends, where the
 * file goes and how an earlier file is archived, per-client files, fallback on failure with a
 * bounded queue of unwritten lines, and writes from many threads. Make puts a LogPathOverride into
 * the executable's section so every file lands under the test's logs folder, and builds the writer
 * with a fixed clock unless a test passes its own. ReadLines also fails a test on any line not
 * ended by CR LF. The fixture points VX_FATAL_LOG into a fatal subfolder, where both the fallback
 * log and the notes file are read.
 */
#include "zelkit/logging/text_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "logging_test_util.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/process.h"
#include "zelkit/logging/log_client.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using testing::FixedClock;
using testing::TestTime;

class TTextLogTest : public testing::TLogTest {
 protected:
  // Writes the ini with the given lines of the executable's section and opens it.
  std::unique_ptr<TTextLog> Make(const std::string& keys, TLogClock clock = FixedClock(TestTime()),
                                 size_t maxPending = TTextLog::kDefaultMaxPendingLines) {
    WriteFile(Path("vxsetup.ini"), Section() + "LogPathOverride=" + Path("logs/") + "\n" + keys);
    TIniFile ini(Path("vxsetup.ini"));
    return std::make_unique<TTextLog>(ini, std::move(clock), maxPending);
  }
  // The writer names its file after the executable without its extension.
  std::string LogFile() const { return Path("logs/" + Exe() + ".log"); }
};

TEST_F(TTextLogTest, WritesTaggedLinesAtOrBelowTheConfiguredLevel) {
  struct Case {
    const char* debugLevel;
    std::vector<std::string> tags;
  } cases[] = {
      {"INFO", {"FATAL:", "ERROR:", "WARNING:", "INFO:", "INFO:"}},
      {"warn", {"FATAL:", "ERROR:", "WARNING:"}},
      {"DEBUG", {"FATAL:", "ERROR:", "WARNING:", "INFO:", "INFO:", "DEBUG:"}},
      {"Trace", {"FATAL:", "ERROR:", "WARNING:", "INFO:", "INFO:", "DEBUG:", "TRACE:"}},
      {"no such level", {"FATAL:", "ERROR:", "WARNING:", "INFO:", "INFO:"}},
  };
  // Each case starts from an empty folder and destroys the writer in its own block before reading.
  // Lines read TAG:MM/DD/YYYY-hh:mm:ss|client|computer|message; WriteString writes as INFO, and an
  // unknown level name acts as INFO.
  for (const Case& c : cases) {
    fs::remove_all(Path("logs"));
    {
      auto log = Make(std::string("DebugLevel=") + c.debugLevel + "\n");
      // The writer also sets the process-wide level, to what LevelFromName gives for the key.
      EXPECT_EQ(CurrentLogLevel(), LevelFromName(c.debugLevel));
      log->WriteFatal("m");
      log->WriteError("m");
      log->WriteWarning("m");
      log->WriteInfo("m");
      log->WriteString("m");
      log->WriteDebug("m");
      log->WriteTrace("m");
    }
    std::vector<std::string> expected;
    for (const std::string& tag : c.tags) expected.push_back(tag + "03/05/2024-07:08:09|||m");
    EXPECT_EQ(ReadLines(LogFile()), expected) << c.debugLevel;
  }
}

TEST_F(TTextLogTest, LineCarriesClientAndComputerName) {
  char host[256] = {};
  // IncludeComputerName=1 fills the third field with the host name; otherwise that field stays
  // empty.
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  auto log = Make("IncludeComputerName=1\n");
  log->WriteInfo("Service started.");
  log->SetCorvaneID(1234);
  // A | inside the message is not escaped; it simply follows the last separator.
  log->WriteError("ZelConnections.CreateConnection: failed | twice");
  EXPECT_EQ(ReadLines(LogFile()),
            (std::vector<std::string>{
                "INFO:03/05/2024-07:08:09||" + std::string(host) + "|Service started.",
                "ERROR:03/05/2024-07:08:09|1234|" + std::string(host) +
                    "|ZelConnections.CreateConnection: failed | twice"}));
}

// Line ends inside a message (a vendor's error text, an error page, a contact value) are written
// as visible escapes: a value can never start a line that looks like one of the writer's own.
TEST_F(TTextLogTest, AMessageIsAlwaysOneLine) {
  struct Case {
    const char* message;
    const char* written;
  } cases[] = {
      {"Number disconnected\r\nERROR:03/05/2024-07:08:09|||forged",
       "Number disconnected\\r\\nERROR:03/05/2024-07:08:09|||forged"},
      {"line\nfeed", "line\\nfeed"},
      {"\rcarriage return first", "\\rcarriage return first"},
      {"nothing to change", "nothing to change"},
  };
  // Each CR or LF is replaced by a backslash and r or n; a message without either is unchanged.
  auto log = Make("");
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    log->WriteWarning(c.message);
    expected.push_back(std::string("WARNING:03/05/2024-07:08:09|||") + c.written);
  }
  EXPECT_EQ(ReadLines(LogFile()), expected);
}

TEST_F(TTextLogTest, DefaultFolderIsNetPathLogs) {
  // No LogPathOverride and no executable section here: the folder is NetPath from the SYSTEM
  // section with logs/ appended.
  WriteFile(Path("vxsetup.ini"), "[SYSTEM]\nNetPath=" + Path("install") + "\n");
  TIniFile ini(Path("vxsetup.ini"));
  TTextLog log(ini, FixedClock(TestTime()));
  EXPECT_EQ(log.BaseDir(), Path("install/logs/"));
  log.WriteInfo("x");
  EXPECT_EQ(ReadLines(Path("install/logs/" + Exe() + ".log")).size(), 1u);
}

TEST_F(TTextLogTest, ExistingFileIsArchivedWithTimeStampAndNeverOverwritten) {
  WriteFile(LogFile(), "first run\r\n");
  // Opening a writer over an existing file first moves that file into Archive under a time-stamped
  // name.
  Make("")->WriteInfo("second run");
  const std::string stamped = Path("logs/Archive/" + Exe() + "_05-03-2024-07-09-45.log");
  EXPECT_EQ(ReadFile(stamped), "first run\r\n");
  EXPECT_EQ(ReadLines(LogFile()),
            (std::vector<std::string>{"INFO:03/05/2024-07:08:09|||second run"}));

  // Same stamp again: the stamped archive stays, the newer file keeps its own name beside it.
  Make("")->WriteInfo("third run");
  EXPECT_EQ(ReadFile(stamped), "first run\r\n");
  // With the stamped name taken, the second run's file is moved into Archive under its plain name
  // instead of replacing the stamped one.
  EXPECT_EQ(ReadLines(Path("logs/Archive/" + Exe() + ".log")),
            (std::vector<std::string>{"INFO:03/05/2024-07:08:09|||second run"}));
  EXPECT_EQ(ReadLines(LogFile()),
            (std::vector<std::string>{"INFO:03/05/2024-07:08:09|||third run"}));
}

TEST_F(TTextLogTest, CommandLineIdNamesTheArchiveFolderAndTheClient) {
  const std::vector<std::string> saved = ProcessArguments();
  // ID=77 among the process arguments puts the archive in Archive/77 and fills the client field.
  // The arguments are restored right after construction, and the later line still shows 77, so the
  // id is read when the writer is built.
  SetProcessArguments({saved.at(0), "ID=77"});
  WriteFile(LogFile(), "old\r\n");
  auto log = Make("");
  SetProcessArguments(saved);
  EXPECT_EQ(ReadFile(Path("logs/Archive/77/" + Exe() + "_05-03-2024-07-09-45.log")), "old\r\n");
  log->WriteInfo("x");
  EXPECT_EQ(ReadLines(LogFile()), (std::vector<std::string>{"INFO:03/05/2024-07:08:09|77||x"}));
}

TEST_F(TTextLogTest, SeparateLoggerWritesOneFilePerClientInAFolderItCreates) {
  // SeparateLogger=true sends lines with a client id to logs/<exe>/<id>-<exe>.log and lines
  // without one to the usual file.
  auto log = Make("SeparateLogger=true\n");
  log->WriteInfo("common");
  log->SetCorvaneID(1234);
  log->WriteInfo("client");
  // ClearCorvaneID sends later lines back to the common file.
  log->ClearCorvaneID();
  log->WriteInfo("common again");
  EXPECT_EQ(ReadLines(LogFile()),
            (std::vector<std::string>{"INFO:03/05/2024-07:08:09|||common",
                                      "INFO:03/05/2024-07:08:09|||common again"}));
  EXPECT_EQ(ReadLines(Path("logs/" + Exe() + "/1234-" + Exe() + ".log")),
            (std::vector<std::string>{"INFO:03/05/2024-07:08:09|1234||client"}));
  EXPECT_EQ(log->BaseDir(), Path("logs/"));
  // Creating the per-client folder leaves no note in the fallback file.
  EXPECT_FALSE(fs::exists(FatalFile()));
}

// Workers serving two clients at once, each in its own log-client scope: each worker's lines name
// its own client and thread, and go to that client's file; a thread without a scope keeps the
// writer's client, which no worker changes.
TEST_F(TTextLogTest, EachWorkerNamesItsOwnClientAndThread) {
  auto log = Make("SeparateLogger=true\n");
  // Set outside any scope, 77 is the id the main thread's final line must still show after every
  // worker's SetCorvaneID.
  log->SetCorvaneID(77);
  std::map<int, std::string> threadOf;  // client -> the worker's thread id
  std::mutex mutex;
  const auto worker = [&](int client, bool withThreadId) {
    // withThreadId decides whether the client field becomes id@thread or the bare id.
    TThreadLogClient scope(withThreadId);
    log->SetCorvaneID(client);
    {
      std::lock_guard lock(mutex);
      // gettid gives the kernel thread id expected after @ in this worker's lines.
      threadOf[client] = std::to_string(::gettid());
    }
    for (int i = 0; i < 50; ++i) log->WriteInfo("line " + std::to_string(i));
  };
  { std::jthread a(worker, 1001, true), b(worker, 1002, true), c(worker, 1003, false); }
  log->WriteInfo("after");
  struct Case {
    int client;
    std::string field;  // the client field of each of its lines
  };
  const Case cases[] = {{1001, "1001@" + threadOf[1001]},
                        {1002, "1002@" + threadOf[1002]},
                        {1003, "1003"}};  // a scope without the thread id
  for (const Case& c : cases) {
    const std::vector<std::string> lines =
        ReadLines(Path("logs/" + Exe() + "/" + std::to_string(c.client) + "-" + Exe() + ".log"));
    // Exactly 50 lines per file shows that no worker's lines landed in another client's file.
    ASSERT_EQ(lines.size(), 50u) << c.client;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i], "INFO:03/05/2024-07:08:09|" + c.field + "||line " + std::to_string(i));
    }
  }
  EXPECT_EQ(ReadLines(Path("logs/" + Exe() + "/77-" + Exe() + ".log")),
            (std::vector<std::string>{"INFO:03/05/2024-07:08:09|77||after"}));
}

TEST_F(TTextLogTest, UniqueFileNamesFollowTheSecondOfEachLine) {
  TDateTime now = TestTime();
  // The clock reads `now` by reference, so advancing it below moves the writer's time.
  auto log = Make("useUniqueFileName=1\n", [&now] { return now; });
  log->SetCorvaneID(1234);
  log->WriteInfo("a");
  log->WriteInfo("b");
  // TDateTime counts days, so 1/86400 is one second: 07:08:09 becomes 07:08:10.
  now = now + TDateTime(1.0 / 86400);
  log->WriteInfo("c");
  // With useUniqueFileName each file is named <id>_<exe>_MMDDYYYYhhmmss.log from the line's time,
  // so a and b share a file and c, one second later, starts a new one.
  const std::string prefix = Path("logs/1234_" + Exe() + "_");
  EXPECT_EQ(ReadLines(prefix + "03052024070809.log"),
            (std::vector<std::string>{"INFO:03/05/2024-07:08:09|1234||a",
                                      "INFO:03/05/2024-07:08:09|1234||b"}));
  EXPECT_EQ(ReadLines(prefix + "03052024070810.log"),
            (std::vector<std::string>{"INFO:03/05/2024-07:08:10|1234||c"}));
}

// The fault: the log folder cannot be created (a file stands in the way). The writer still takes
// its level and its lines reach the fallback folder.
TEST_F(TTextLogTest, FailedConstructionLeavesAWorkingWriter) {
  // An empty file named blocker makes blocker/logs impossible to create.
  WriteFile(Path("blocker"), "");
  WriteFile(Path("vxsetup.ini"),
            Section() + "LogPathOverride=" + Path("blocker/logs/") + "\nDebugLevel=DEBUG\n");
  TIniFile ini(Path("vxsetup.ini"));
  TTextLog log(ini, FixedClock(TestTime()));
  // The failure leaves exactly one Create note.
  EXPECT_EQ(FatalCount("] - TTextLog.Create:"), 1u);
  EXPECT_EQ(CurrentLogLevel(), kLevelDebug);
  log.WriteDebug("still written");
  // Lines then go under the usual file name to the folder holding VX_FATAL_LOG.
  EXPECT_EQ(ReadLines(Path("fatal/" + Exe() + ".log")),
            (std::vector<std::string>{"DEBUG:03/05/2024-07:08:09|||still written"}));
}

// The fault: the log file cannot be opened (a folder stands in its place).
TEST_F(TTextLogTest, FailedWriteMovesToTheFallbackFolderWithoutLosingTheLine) {
  auto log = Make("");
  // A folder at the log file's path makes opening the file fail on the next write.
  fs::create_directories(LogFile());
  log->WriteInfo("kept");
  log->WriteInfo("also kept");
  // After the failure the writer's folder becomes the fallback folder, so the second line goes
  // there directly.
  EXPECT_EQ(log->BaseDir(), Path("fatal/"));
  EXPECT_EQ(ReadLines(Path("fatal/" + Exe() + ".log")),
            (std::vector<std::string>{"INFO:03/05/2024-07:08:09|||kept",
                                      "INFO:03/05/2024-07:08:09|||also kept"}));
  // Each of the two notes, the failed registration and where to look for the logs now, appears
  // exactly once.
  EXPECT_EQ(FatalCount("] - TTextLog.WriteToLogs:TTextLog.RegisterFile: " + LogFile() + "="), 1u);
  EXPECT_EQ(FatalCount("] - TTextLog.WriteToLogs: Check for logs under: " + Path("fatal/")), 1u);
}

// The fault: both the log folder and the fallback folder refuse the file. Unwritten lines are
// bounded (oldest dropped, noted once) and the rest go out with the first write that succeeds.
TEST_F(TTextLogTest, UnwrittenLinesAreBoundedAndWrittenInOrderLater) {
  // A maxPending of 3 bounds the lines held while no file can be written.
  auto log = Make("", FixedClock(TestTime()), 3);
  const std::string fallbackLog = Path("fatal/" + Exe() + ".log");
  fs::create_directories(LogFile());
  fs::create_directories(fallbackLog);
  for (int i = 1; i <= 5; ++i) log->WriteInfo("line " + std::to_string(i));
  EXPECT_EQ(FatalCount("the oldest are dropped"), 1u);
  // With the fallback path free again, the next write can create the file there, while the main
  // path stays blocked.
  fs::remove(fallbackLog);
  log->WriteInfo("line 6");
  EXPECT_EQ(ReadLines(fallbackLog),
            (std::vector<std::string>{"INFO:03/05/2024-07:08:09|||line 4",
                                      "INFO:03/05/2024-07:08:09|||line 5",
                                      "INFO:03/05/2024-07:08:09|||line 6"}));
  EXPECT_EQ(FatalCount("the oldest are dropped"), 1u);
}

TEST_F(TTextLogTest, DestructionWritesPendingLines) {
  auto log = Make("");
  const std::string fallbackLog = Path("fatal/" + Exe() + ".log");
  fs::create_directories(LogFile());
  fs::create_directories(fallbackLog);
  log->WriteInfo("pending 1");
  log->WriteWarning("pending 2");
  fs::remove(fallbackLog);
  // Destroying the writer writes the held lines to the now free fallback file, in order and with
  // their own levels.
  log.reset();
  EXPECT_EQ(ReadLines(fallbackLog),
            (std::vector<std::string>{"INFO:03/05/2024-07:08:09|||pending 1",
                                      "WARNING:03/05/2024-07:08:09|||pending 2"}));
}

TEST_F(TTextLogTest, LinesFromManyThreadsAreAllPresentAndIntact) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  auto log = Make("", {});  // the real clock
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each line carries 0 to 49 x's, so lines of varying length from eight threads must not
      // interleave inside one line.
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          log->WriteInfo("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                         std::string(static_cast<size_t>(i % 50), 'x'));
        }
      });
    }
  }
  // Any time is accepted since the clock is real; the run of x must match i % 50 exactly, so two
  // merged lines fail.
  const std::regex pattern(
      R"(INFO:\d\d/\d\d/\d{4}-\d\d:\d\d:\d\d\|\|\|thread (\d+) line (\d+) (x*))");
  std::map<int, int> nextLine;
  const auto lines = ReadLines(LogFile());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    // Threads interleave, but each thread's lines must appear in its own write order.
    EXPECT_EQ(i, nextLine[t]++) << "thread " << t << " out of order";
    EXPECT_EQ(m[3].length(), i % 50);
  }
  // Every thread reached its last line, so none of the 3200 lines was lost.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextLine[t], kLines);
}

}  // namespace
}  // namespace zel
