#pragma once

#include <memory>
#include <string>

// The logger every part of the system writes through (unit ZelLogFil): the writer interface, the
// levels, the process-wide choice of writer and the fallback file.
namespace zel {

class TIniFile;

// Log levels. A line is written when the process-wide current level is at least its level.
enum TLogLevel : int {
  kLevelNone = 0,
  kLevelFatal = 1,
  kLevelError = 2,
  kLevelWarn = 3,
  kLevelInfo = 4,
  kLevelDebug = 5,
  kLevelTrace = 6,
};

// One log writer. Writers are owned by the process-wide slots of this unit and live until the
// program ends; a reference obtained from ZelLogFile() never owns one. Writing never raises.
// Every writer of this unit may be called from any thread.
class IZelLogFile {
 public:
  virtual ~IZelLogFile() = default;
  virtual std::string getLoggerType() = 0;
  virtual void Close() = 0;
  // Does nothing in the writers of this unit: a writer belongs to its slot, which destroys it at
  // program end, so a caller can never leave a slot pointing at a destroyed writer.
  virtual void Free() = 0;
  virtual void setLoggerType(const std::string& aType) = 0;
  // The client identifier shown in each line (decimal text of n).
  virtual void SetCorvaneID(int n) = 0;
  // WriteString, WriteStringNoCR and WriteStringStartingWithDateTime write as WriteInfo.
  virtual void WriteString(const std::string& aString) = 0;
  virtual void WriteStringNoCR(const std::string& aString) = 0;
  virtual void WriteStringStartingWithDateTime(const std::string& aString) = 0;
  virtual void WriteDebug(const std::string& aString) = 0;
  virtual void WriteError(const std::string& aString) = 0;
  virtual void WriteFatal(const std::string& aString) = 0;
  virtual void WriteInfo(const std::string& aString) = 0;
  virtual void WriteTrace(const std::string& aString) = 0;
  virtual void WriteWarning(const std::string& aString) = 0;
};

// The one entry point: chooses the writer on the first call and returns it on every later call.
// The choice, first match wins: the text writer (exists or UseTextLogger), the console writer
// (exists or UseConsoleLogger), the syslog writer (exists or UseSysLogger), an installed memo
// writer, the null writer when UseMemoLog is set without a memo writer, an installed additional
// writer, the null writer. A failure of the choice goes to the fallback file as
// "ZelLogFile: " + message and gives the null writer. Always returns a usable writer; never
// raises. Cheap after the first call; thread-safe. After the program-end teardown (which flushes
// and destroys the text and console writers) it returns the null writer.
IZelLogFile& ZelLogFile();

// The process-wide current level (0 until a writer sets it). Callers test it before trace-only
// work: `if (CurrentLogLevel() >= kLevelTrace) ...`. Thread-safe.
int CurrentLogLevel();
void SetCurrentLogLevel(int level);

// The writers of the choice: each creates its writer on first use (reading its keys from
// OpenLoggingIni), stores it in its slot, clears its client identifier and returns it. A failure
// goes to the fallback file as "getTextInstance: " (and so on) + message and gives the null
// writer. Thread-safe.
IZelLogFile& getTextInstance();
IZelLogFile& getConsoleInstance();
IZelLogFile& getSysInstance();

// The selection keys of the executable's section (ExeFileName), each read once per process from
// OpenLoggingIni (default false; later changes to the file have no effect). A failure reading
// UseTextLogger, UseConsoleLogger or UseSysLogger goes to the fallback file as the key's name +
// ": " + message and gives false; a failure reading UseMemoLog raises. Thread-safe.
bool UseTextLogger();
bool UseConsoleLogger();
bool UseSysLogger();
bool UseMemoLog();

// The key LogPersonalData of the executable's section, read once per process like the selection
// keys (default false; a failure reading it goes to the fallback file and gives false). True shows
// personal data whole in log lines (see log_masking.h), for troubleshooting. Thread-safe.
bool LogPersonalData();

// For commands of a program that must not write into the service's log (their lines would land in
// the service's files, which they might create with another owner): the selection keys read as
// false from now on, so the choice is an installed writer or the null writer. Call before the
// first ZelLogFile call; a writer already chosen stays. Thread-safe.
void IgnoreConfiguredLogWriters();

// For a run in the foreground: every line the chosen writer is given is also written to standard
// error as the console writer writes it (a console writer of its own, made from OpenLoggingIni at
// the choice), unless the chosen writer is the console writer. The choice becomes final at the
// next ZelLogFile call, whatever it is. Call before the first line is logged. Thread-safe.
void EchoLogToStandardError();

// True when the log's lines reach standard error (the console writer, or the echo): text that
// must reach standard error need not be written there again. Makes the choice. Thread-safe.
bool LogReachesStandardError();

// What ReloadLogging did.
struct TLogReload {
  std::string file;                // the file the keys were read from
  int level = 0;                   // the current level afterwards
  bool writerKeysChanged = false;  // a selection key differs from the value the choice used
};

// Reads the logging keys again from OpenLoggingIni (an operator's reload, SIGHUP): DebugLevel
// sets the current level, and the writers in use read their own keys again (the text writer its
// folder and file keys: its next line opens the file anew; the console writer its per-prefix
// levels). The writer chosen stays chosen: a change of UseTextLogger, UseConsoleLogger,
// UseSysLogger or UseMemoLog is only reported. Never raises for a missing or unreadable file
// (all defaults). Thread-safe.
TLogReload ReloadLogging();

// Installs a writer of a host program in the memo or the additional slot (this program installs
// none). The slot owns it; the memo writer is destroyed at program end, before the text writer.
void InstallMemoLogWriter(std::unique_ptr<IZelLogFile> writer);
void InstallAdditionalLogWriter(std::unique_ptr<IZelLogFile> writer);

// The file that holds the logger's keys: ChooseLoggingIniPath for the --config file (when the
// configuration was named on the command line), ModuleFolder() and ProgramDataFolder().
// The file is read at once; a missing file reads as all defaults. Raises only what TIniFile does.
std::unique_ptr<TIniFile> OpenLoggingIni();

// The rule of OpenLoggingIni, first match wins: `configFile` when not empty and existing;
// moduleFolder + "/vxsetup.ini" when existing; programDataFolder + "/vxsetup.ini" when existing;
// otherwise moduleFolder + "/logging.ini", whether or not it exists.
std::string ChooseLoggingIniPath(const std::string& configFile, const std::string& moduleFolder,
                                 const std::string& programDataFolder);

// Appends "[mm/dd/yyyy hh:nn:ss] - " + text + CR LF to the fallback file FatalLogFilePath()
// (created with mode 0600; a symbolic link in its place is not followed); line ends inside `text`
// are written as "\r" and "\n" (OneLine). Never raises; a failure loses the line. Thread-safe.
void WriteLoggerFatalError(const std::string& text);

// The fallback file: $VX_FATAL_LOG when set, else /var/log/VXLOGGER_FATAL_ERROR.LOG; when the
// folder of that file is not writable, VXLOGGER_FATAL_ERROR.LOG in the private folder
// "vx-msg-service-<uid>" of the temporary folder ($TMPDIR, else /tmp), made with mode 0700 (see
// EnsurePrivateFolder). Empty when that folder is needed but is not private to this user (made
// by another user first): there is then no fallback file.
std::string FatalLogFilePath();
// The folder of FatalLogFilePath(), ending with "/": where the text writer puts its files after
// its own folder failed. Empty when there is no fallback file.
std::string FatalLogFolder();

// For tests only: destroys every writer (flushing the text writer), forgets the keys read and the
// installed writers, and sets the current level to 0, as at program start. No other thread may
// be logging meanwhile.
void ResetLoggingForTests();

}  // namespace zel
