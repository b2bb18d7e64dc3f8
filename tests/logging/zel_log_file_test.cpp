/*
 * Tests how the logging layer picks its ini file and its process-wide writer, and where the
 * fallback fatal file goes. The path tests create candidate files under the fixture's Path folder
 * and call ChooseLoggingIniPath. The selection tests write an ini with WriteIni, may install memo
 * or additional writers, then call ZelLogFile() and name the result through KindOf. Later tests
 * make a directory where a log file should be, so writes fail and go to the fallback. They point
 * TMPDIR at a scratch folder with TScopedTemp so the owner and modes of the private fallback
 * folder can be checked.
 */
#include "zelkit/logging/zel_log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include "logging_test_util.h"
#include "zelkit/core/process.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/logging/console_log.h"
#include "zelkit/logging/null_log.h"
#include "zelkit/logging/sys_log.h"
#include "zelkit/logging/text_log.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

class TLoggingIniPathTest : public testing::TLogTest {};

// TMPDIR pointed at `folder` (made like /tmp: 1777) for the life of the object.
class TScopedTemp {
 public:
  // The old TMPDIR is saved before it is overwritten, so the destructor can restore it, or unset
  // it when there was none. Mode 01777 gives the folder the world-writable, sticky mode of /tmp,
  // so the tests run in a folder shared with other users.
  explicit TScopedTemp(const std::string& folder) : folder_(folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), 01777);
    setenv("TMPDIR", folder_.c_str(), 1);
  }
  // Only TMPDIR is restored; the folder and whatever was written into it are left on disk.
  ~TScopedTemp() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  const fs::path& Folder() const { return folder_; }
  // The fallback's folder of this user in it.
  fs::path PrivateFolder() const {
    // The name is built from the effective uid, so uid 1000 gives "vx-msg-service-1000". The tests
    // look there for the fallback's files.
    return folder_ / ("vx-msg-service-" + std::to_string(::geteuid()));
  }

 private:
  fs::path folder_;
  std::optional<std::string> old_;
};

// Each case removes all three candidates before creating only the flagged ones, so a file left by
// an earlier case cannot decide a later one. Precedence is config, then module's vxsetup.ini, then
// programData's. When none exists, module/logging.ini is returned even though it was never
// created.
TEST_F(TLoggingIniPathTest, FirstExistingFileWins) {
  const std::string config = Path("etc/vx.ini");
  const std::string module = Path("bin");
  const std::string programData = Path("data/");
  struct Case {
    bool config, module, programData;
    std::string expected;
  } cases[] = {
      {true, true, true, config},
      {false, true, true, module + "/vxsetup.ini"},
      {false, false, true, programData + "vxsetup.ini"},
      {false, false, false, module + "/logging.ini"},
  };
  for (const Case& c : cases) {
    for (const std::string& file : {config, module + "/vxsetup.ini", programData + "vxsetup.ini"}) {
      fs::remove(file);
    }
    fs::create_directories(module);
    if (c.config) WriteFile(config, "");
    if (c.module) WriteFile(module + "/vxsetup.ini", "");
    if (c.programData) WriteFile(programData + "vxsetup.ini", "");
    // programData already ends in '/', so its candidate is joined with no separator. module has no
    // trailing slash and gets "/" added, e.g. ".../bin" becomes ".../bin/vxsetup.ini".
    EXPECT_EQ(ChooseLoggingIniPath(config, module, programData), c.expected);
  }
  // No --config file given, or one that is not there: the next candidates decide.
  EXPECT_EQ(ChooseLoggingIniPath("", module, programData), module + "/logging.ini");
  // The last loop case removed every candidate and programData is empty here, so only the module's
  // logging.ini is left to return.
  EXPECT_EQ(ChooseLoggingIniPath(config + ".missing", module, ""), module + "/logging.ini");
}

// The choice is process-wide: every test starts and ends from the state of program start.
class TSelectionTest : public testing::TLogConfigTest {};

// A host program's writer, recognisable by its type.
class TNamedWriter : public IZelLogFile {
 public:
  // Every write is a no-op. Only getLoggerType matters: it returns the name given here, which
  // KindOf falls back to.
  explicit TNamedWriter(std::string name) : name_(std::move(name)) {}
  std::string getLoggerType() override { return name_; }
  void Close() override {}
  void Free() override {}
  void setLoggerType(const std::string&) override {}
  void SetCorvaneID(int) override {}
  void WriteString(const std::string&) override {}
  void WriteStringNoCR(const std::string&) override {}
  void WriteStringStartingWithDateTime(const std::string&) override {}
  void WriteDebug(const std::string&) override {}
  void WriteError(const std::string&) override {}
  void WriteFatal(const std::string&) override {}
  void WriteInfo(const std::string&) override {}
  void WriteTrace(const std::string&) override {}
  void WriteWarning(const std::string&) override {}

 private:
  std::string name_;
};

// Library writers are named by their concrete class through dynamic_cast. Any other writer, such
// as an installed TNamedWriter, is named by its getLoggerType.
std::string KindOf(IZelLogFile& writer) {
  if (dynamic_cast<TTextLog*>(&writer)) return "text";
  if (dynamic_cast<TConsoleLog*>(&writer)) return "console";
  if (dynamic_cast<TSysLog*>(&writer)) return "syslog";
  if (dynamic_cast<TNullLog*>(&writer)) return "null";
  return writer.getLoggerType();
}

// With no ini written, the null writer and level 0 are chosen. The fatal write creates neither the
// logs folder nor the fallback file.
TEST_F(TSelectionTest, NoConfigurationGivesTheNullWriterAndWritesNothing) {
  ZelLogFile().WriteFatal("TVXMsgService.ServiceCreate: nowhere");
  EXPECT_EQ(KindOf(ZelLogFile()), "null");
  EXPECT_EQ(CurrentLogLevel(), 0);
  EXPECT_FALSE(fs::exists(Path("logs")));
  EXPECT_FALSE(fs::exists(FatalFile()));
}

// The table shows that an installed memo writer wins over the additional one even with no keys
// set. UseMemoLog=1 without a memo writer gives the null writer, even though an additional writer
// is installed. The syslog case gives a host so that writer can be built.
TEST_F(TSelectionTest, FirstMatchWins) {
  struct Case {
    std::string keys;
    bool memo, additional;
    std::string expected;
  } cases[] = {
      {"UseTextLogger=1\nUseConsoleLogger=1\nUseSysLogger=1\nUseMemoLog=1\n", true, true, "text"},
      {"UseConsoleLogger=1\nUseSysLogger=1\n", true, true, "console"},
      {"UseSysLogger=1\nhost=127.0.0.1\n", true, true, "syslog"},
      {"UseMemoLog=1\n", true, true, "memo"},
      {"", true, true, "memo"},
      {"UseMemoLog=1\n", false, true, "null"},
      {"", false, true, "additional"},
      {"UseTextLogger=0\n", false, false, "null"},
  };
  for (const Case& c : cases) {
    // The reset is needed because the choice otherwise stays for the rest of the process, as the
    // test below shows.
    ResetLoggingForTests();
    WriteIni(c.keys);
    if (c.memo) InstallMemoLogWriter(std::make_unique<TNamedWriter>("memo"));
    if (c.additional) InstallAdditionalLogWriter(std::make_unique<TNamedWriter>("additional"));
    EXPECT_EQ(KindOf(ZelLogFile()), c.expected) << c.keys;
    // The second call checks that repeated calls give the same kind, not only the first selection.
    EXPECT_EQ(KindOf(ZelLogFile()), c.expected) << c.keys;
  }
}

// Syslog is enabled without a host, but text comes first in the order. No TSysLog fatal lines
// means the syslog writer was never built. DebugLevel=WARN lets the one warning through as exactly
// one line.
TEST_F(TSelectionTest, TextBeforeSyslogNeverCreatesTheSyslogWriter) {
  WriteIni("UseTextLogger=1\nUseSysLogger=1\nDebugLevel=WARN\n");  // no host
  EXPECT_EQ(KindOf(ZelLogFile()), "text");
  EXPECT_EQ(CurrentLogLevel(), kLevelWarn);
  ZelLogFile().WriteWarning("w");
  EXPECT_EQ(FatalCount("TSysLog"), 0u);
  EXPECT_EQ(ReadLines(Path("logs/" + Exe() + ".log")).size(), 1u);
}

TEST_F(TSelectionTest, KeysAreReadOnceAndTheFirstChoiceStays) {
  WriteIni("");
  EXPECT_EQ(KindOf(ZelLogFile()), "null");
  WriteIni("UseTextLogger=1\n");
  EXPECT_FALSE(UseTextLogger());
  EXPECT_EQ(KindOf(ZelLogFile()), "null");

  ResetLoggingForTests();
  IZelLogFile& first = ZelLogFile();
  EXPECT_EQ(KindOf(first), "text");
  WriteIni("UseConsoleLogger=1\n");
  EXPECT_TRUE(UseTextLogger());
  EXPECT_TRUE(UseConsoleLogger());  // read for the first time now
  EXPECT_EQ(&ZelLogFile(), &first);
}

// ID=77 is taken from the process arguments when the writer is made, so restoring the arguments
// afterwards does not move the archive. The old "old" line is moved out, which is why exactly two
// lines remain.
TEST_F(TSelectionTest, ChosenTextWriterArchivesUnderTheIdAndClearsTheClient) {
  const std::vector<std::string> saved = ProcessArguments();
  SetProcessArguments({saved.at(0), "ID=77"});
  WriteFile(Path("logs/" + Exe() + ".log"), "old\r\n");
  WriteIni("UseTextLogger=1\n");
  IZelLogFile& log = ZelLogFile();
  SetProcessArguments(saved);
  log.WriteInfo("x");
  ZelLogFile().SetCorvaneID(12);
  ZelLogFile().WriteInfo("y");
  // The first entry found in Archive/77 must start with the executable's name and '_'. At least
  // one entry must exist, since the iterator is dereferenced.
  EXPECT_EQ(fs::directory_iterator(Path("logs/Archive/77"))
                ->path()
                .filename()
                .string()
                .rfind(Exe() + "_", 0),
            0u);
  const auto lines = ReadLines(Path("logs/" + Exe() + ".log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("|||x")) << lines[0];
  // The id set with SetCorvaneID shows up in the second line's fields ("|12||y") but not in the
  // first ("|||x").
  EXPECT_TRUE(lines[1].ends_with("|12||y")) << lines[1];
}

// The fault: at program end the text writer still holds lines it could not write. The teardown
// at exit writes them (here to the fallback folder, which has become writable again).
TEST_F(TSelectionTest, ProgramEndWritesPendingLines) {
  const std::string fallbackLog = Path("fatal/" + Exe() + ".log");
  // The block runs in a child process. Both the log file and the fallback file are made
  // directories, so the line cannot be written and stays pending. Removing the fallback directory
  // just before exit lets the exit-time teardown write it there, where the parent reads it.
  EXPECT_EXIT(
      {
        WriteIni("UseTextLogger=1\n");
        EXPECT_EQ(KindOf(ZelLogFile()), "text");
        fs::create_directories(Path("logs/" + Exe() + ".log"));
        fs::create_directories(fallbackLog);
        ZelLogFile().WriteInfo("pending at exit");
        fs::remove(fallbackLog);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const auto lines = ReadLines(fallbackLog);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("|||pending at exit")) << lines[0];
}

TEST_F(TSelectionTest, FallbackFileLineFormat) {
  // Each line must hold a bracketed date and time, then " - ", then the text. Non-ASCII text is
  // kept as is. CR and LF inside a text become the two-character escapes \r and \n, so "FATAL:
  // forged" stays on the same line and there are three lines.
  WriteLoggerFatalError("ZelLogFile: trouble");
  WriteLoggerFatalError("Grüße");
  // A value inside the text cannot start a line of its own.
  WriteLoggerFatalError("TSysLog.Send: refused by a\r\nFATAL: forged");
  const auto lines = ReadLines(FatalFile());
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\] - )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp) && lines[0].ends_with("] - ZelLogFile: trouble"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] - Grüße")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("] - TSysLog.Send: refused by a\\r\\nFATAL: forged")) << lines[2];
  EXPECT_EQ(FatalLogFolder(), Path("fatal/"));

  // When VX_FATAL_LOG names a file in a folder that does not exist, the path moves to
  // VXLOGGER_FATAL_ERROR.LOG in the user's private folder under TMPDIR.
  const TScopedTemp temp(Path("tmp"));
  setenv("VX_FATAL_LOG", Path("no/such/folder/F.LOG").c_str(), 1);
  EXPECT_EQ(FatalLogFilePath(), (temp.PrivateFolder() / "VXLOGGER_FATAL_ERROR.LOG").string());
}

// Where the fallback file's folder cannot be written, the fallback goes to the temporary folder,
// and the text writer's lines follow it there when its own folder fails: into a folder of this
// user's alone, in files nobody else may read (the log holds patients' data).
TEST_F(TSelectionTest, TheFallbackInTheTemporaryFolderIsPrivate) {
  const TScopedTemp temp(Path("tmp"));
  setenv("VX_FATAL_LOG", Path("no/such/folder/F.LOG").c_str(), 1);
  WriteIni("UseTextLogger=1\n");
  IZelLogFile& log = ZelLogFile();  // the text writer, made while its file can still be made
  fs::create_directories(Path("logs/" + Exe() + ".log"));  // now the log file cannot be written
  log.WriteInfo("a line for the fallback folder");
  ResetLoggingForTests();

  struct stat folder {};
  // lstat rather than stat, so a link at that path is seen as a link and fails S_ISDIR instead of
  // being followed. The folder must belong to the effective user with mode exactly 0700, and each
  // file in it must have mode 0600.
  ASSERT_EQ(::lstat(temp.PrivateFolder().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(temp.PrivateFolder())) {
    if (!entry.is_regular_file()) continue;
    names.push_back(entry.path().filename().string());
    struct stat file {};
    ::lstat(entry.path().c_str(), &file);
    EXPECT_EQ(file.st_mode & 07777, 0600u) << entry.path();
  }
  // Sorted because recursive_directory_iterator gives no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"VXLOGGER_FATAL_ERROR.LOG", Exe() + ".log"}));
  EXPECT_NE(ReadFile((temp.PrivateFolder() / (Exe() + ".log")).string())
                .find("a line for the fallback folder"),
            std::string::npos);
  // Nothing was left in the shared temporary folder itself.
  for (const auto& entry : fs::directory_iterator(temp.Folder())) {
    // Any entry in the shared folder other than the private folder fails here.
    EXPECT_EQ(entry.path(), temp.PrivateFolder());
  }
}

// A private folder another user could have prepared is not used: the lines are lost rather than
// handed to someone else.
TEST_F(TSelectionTest, AFallbackFolderOthersCouldPrepareIsRefused) {
  // The chown case needs root, because only root can give a folder to another uid; without root it
  // is skipped.
  const struct {
    const char* name;
    bool needsRoot;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> prepare;
  } cases[] = {
      {"made by another user", true,
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0777);
         EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       }},
      {"ours, but others may write to it", false,
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0777);
       }},
      {"a link to another folder", false,
       [](const fs::path& folder, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, folder);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    // Each case gets its own TMPDIR and link target named after it, so one case's folder cannot
    // affect the next.
    const TScopedTemp temp(Path(std::string("tmp-") + c.name));
    const fs::path elsewhere = Path(std::string("elsewhere-") + c.name);
    c.prepare(temp.PrivateFolder(), elsewhere);
    setenv("VX_FATAL_LOG", Path("no/such/folder/F.LOG").c_str(), 1);
    // A refused folder shows as empty strings for both the path and the folder. The write then
    // leaves the private folder empty, or the link's target in the link case, since is_empty
    // follows links. ec keeps it from throwing.
    EXPECT_EQ(FatalLogFilePath(), "");
    EXPECT_EQ(FatalLogFolder(), "");
    WriteLoggerFatalError("a line nobody else may read");
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(temp.PrivateFolder(), ec)) << "the refused folder was written to";
    EXPECT_FALSE(fs::exists(temp.Folder() / "VXLOGGER_FATAL_ERROR.LOG"));
  }
}

}  // namespace
}  // namespace zel
