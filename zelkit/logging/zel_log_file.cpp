#include "zelkit/logging/zel_log_file.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <utility>

#include "zelkit/core/config_path.h"
#include "zelkit/core/date_time.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/private_folder.h"
#include "zelkit/core/process.h"
#include "zelkit/core/special_folders.h"
#include "zelkit/logging/console_log.h"
#include "zelkit/logging/log_masking.h"
#include "zelkit/logging/null_log.h"
#include "zelkit/logging/sys_log.h"
#include "zelkit/logging/text_log.h"

namespace zel {
namespace fs = std::filesystem;

namespace {

// Holds an object that is never destroyed, so that code running during static destruction (in
// any order) can still reach the logger's state.
template <typename T>
class NoDestructor {
 public:
  NoDestructor() { new (storage_) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

struct TReadOnceKey {
  const char* name;
  bool read = false;
  bool value = false;
};

// The process-wide slots and keys. Every field is guarded by `mutex`.
struct TLogState {
  std::mutex mutex;
  std::unique_ptr<TTextLog> text;
  std::unique_ptr<TConsoleLog> console;
  std::unique_ptr<TSysLog> sys;
  std::unique_ptr<IZelLogFile> memo;
  std::unique_ptr<IZelLogFile> additional;
  std::unique_ptr<TNullLog> null;
  TReadOnceKey useText{"UseTextLogger"};
  TReadOnceKey useConsole{"UseConsoleLogger"};
  TReadOnceKey useSys{"UseSysLogger"};
  TReadOnceKey useMemo{"UseMemoLog"};
  TReadOnceKey logPersonalData{"LogPersonalData"};
  // EchoLogToStandardError: every line of the chosen writer is also written by `echo`, a console
  // writer of its own, through `tee`.
  bool echoWanted = false;
  std::unique_ptr<TConsoleLog> echo;
  std::unique_ptr<IZelLogFile> tee;
  bool shutDown = false;  // the program-end teardown has run
};

// Writes every line through two writers: the chosen one and the echo on standard error.
class TTeeLog final : public IZelLogFile {
 public:
  TTeeLog(IZelLogFile& chosen, IZelLogFile& echo) : chosen_(chosen), echo_(echo) {}
  std::string getLoggerType() override { return chosen_.getLoggerType(); }
  void Close() override { chosen_.Close(); }
  void Free() override {}
  void setLoggerType(const std::string& aType) override { chosen_.setLoggerType(aType); }
  void SetCorvaneID(int n) override {
    chosen_.SetCorvaneID(n);
    echo_.SetCorvaneID(n);
  }
  void WriteString(const std::string& s) override { Both(&IZelLogFile::WriteString, s); }
  void WriteStringNoCR(const std::string& s) override { Both(&IZelLogFile::WriteStringNoCR, s); }
  void WriteStringStartingWithDateTime(const std::string& s) override {
    Both(&IZelLogFile::WriteStringStartingWithDateTime, s);
  }
  void WriteDebug(const std::string& s) override { Both(&IZelLogFile::WriteDebug, s); }
  void WriteError(const std::string& s) override { Both(&IZelLogFile::WriteError, s); }
  void WriteFatal(const std::string& s) override { Both(&IZelLogFile::WriteFatal, s); }
  void WriteInfo(const std::string& s) override { Both(&IZelLogFile::WriteInfo, s); }
  void WriteTrace(const std::string& s) override { Both(&IZelLogFile::WriteTrace, s); }
  void WriteWarning(const std::string& s) override { Both(&IZelLogFile::WriteWarning, s); }

 private:
  void Both(void (IZelLogFile::*write)(const std::string&), const std::string& text) {
    (chosen_.*write)(text);
    (echo_.*write)(text);
  }

  IZelLogFile& chosen_;
  IZelLogFile& echo_;
};

TLogState& State() {
  static NoDestructor<TLogState> state;
  return state.get();
}

std::atomic<int> gCurrentLevel{0};
// The text, console or syslog writer once chosen: that choice is final, so later calls return it
// without taking the lock. Cleared before the writer is destroyed.
std::atomic<IZelLogFile*> gFinalWriter{nullptr};

// Destroys the memo, text and console writers in that order (the text writer writes its pending
// lines), each slot emptied before its writer goes. The syslog and null writers stay.
void TearDownWriters(TLogState& st, bool resetAll) {
  gFinalWriter.store(nullptr, std::memory_order_release);
  std::unique_ptr<IZelLogFile> memo, additional, tee;
  std::unique_ptr<TTextLog> text;
  std::unique_ptr<TConsoleLog> console, echo;
  std::unique_ptr<TSysLog> sys;
  {
    std::lock_guard lock(st.mutex);
    tee = std::move(st.tee);
    echo = std::move(st.echo);
    memo = std::move(st.memo);
    text = std::move(st.text);
    console = std::move(st.console);
    if (resetAll) {
      additional = std::move(st.additional);
      sys = std::move(st.sys);
      for (TReadOnceKey* key :
           {&st.useText, &st.useConsole, &st.useSys, &st.useMemo, &st.logPersonalData}) {
        key->read = false;
        key->value = false;
      }
      st.echoWanted = false;
      st.shutDown = false;
    } else {
      st.shutDown = true;
    }
  }
  tee.reset();
  echo.reset();
  memo.reset();
  text.reset();
  console.reset();
}

// Runs at program end: constructed on the first ZelLogFile call, so static objects constructed
// later are destroyed (and may log) before it.
struct TLogTeardown {
  ~TLogTeardown() { TearDownWriters(State(), false); }
};

void EnsureTeardown() { static TLogTeardown teardown; }

IZelLogFile& NullLocked(TLogState& st) {
  if (!st.null) st.null = std::make_unique<TNullLog>();
  return *st.null;
}

// Reads a selection key on its first call only; the flag is cleared even when reading fails.
bool ReadKeyLocked(TReadOnceKey& key, bool raise) {
  if (key.read) return key.value;
  key.read = true;
  try {
    key.value = OpenLoggingIni()->ReadBool(ExeFileName(), key.name, false);
  } catch (const std::exception& e) {
    key.value = false;
    if (raise) throw;
    WriteLoggerFatalError(std::string(key.name) + ": " + e.what());
  }
  return key.value;
}

template <typename Writer>
IZelLogFile& InstanceLocked(TLogState& st, std::unique_ptr<Writer>& slot, const char* what) {
  if (!slot) {
    EnsureTeardown();
    try {
      auto writer = std::make_unique<Writer>(*OpenLoggingIni());
      writer->ClearCorvaneID();
      slot = std::move(writer);
    } catch (const std::exception& e) {
      WriteLoggerFatalError(std::string(what) + ": " + e.what());
      return NullLocked(st);
    }
  }
  gFinalWriter.store(slot.get(), std::memory_order_release);
  return *slot;
}

IZelLogFile& ChooseWriterLocked(TLogState& st) {
  if (st.shutDown) return NullLocked(st);
  if (st.text || ReadKeyLocked(st.useText, false)) {
    return InstanceLocked(st, st.text, "getTextInstance");
  }
  if (st.console || ReadKeyLocked(st.useConsole, false)) {
    return InstanceLocked(st, st.console, "getConsoleInstance");
  }
  if (st.sys || ReadKeyLocked(st.useSys, false)) {
    return InstanceLocked(st, st.sys, "getSysInstance");
  }
  if (st.memo) return *st.memo;
  if (ReadKeyLocked(st.useMemo, true)) return NullLocked(st);  // no memo writer installed
  if (st.additional) return *st.additional;
  return NullLocked(st);
}

// The writer chosen, behind the echo on standard error when one is wanted (the console writer
// writes there itself). With the echo, the first choice is final whatever it is.
IZelLogFile& ChooseLocked(TLogState& st) {
  IZelLogFile& chosen = ChooseWriterLocked(st);
  if (!st.echoWanted || st.shutDown || &chosen == st.console.get()) return chosen;
  if (!st.tee) {
    try {
      st.echo = std::make_unique<TConsoleLog>(*OpenLoggingIni());
      st.tee = std::make_unique<TTeeLog>(chosen, *st.echo);
    } catch (const std::exception& e) {
      WriteLoggerFatalError(std::string("getConsoleInstance: ") + e.what());
      st.echoWanted = false;
      return chosen;
    }
  }
  gFinalWriter.store(st.tee.get(), std::memory_order_release);
  return *st.tee;
}

bool UseKey(TReadOnceKey TLogState::*key, bool raise) {
  TLogState& st = State();
  std::lock_guard lock(st.mutex);
  return ReadKeyLocked(st.*key, raise);
}

bool FolderWritable(const fs::path& folder) {
  return ::access((folder.empty() ? fs::path(".") : folder).c_str(), W_OK) == 0;
}

// The fallback file in the temporary folder, inside a folder of this user's alone: what the log
// holds is nobody else's to read, and a file name others can foresee in a shared folder could be
// theirs already. Empty when that folder is not private (another user made it first).
fs::path TempFatalLogPath() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const fs::path folder = temp / ("vx-msg-service-" + std::to_string(::geteuid()));
  try {
    EnsurePrivateFolder(folder.string());
  } catch (const std::exception&) {
    return {};
  }
  return folder / "VXLOGGER_FATAL_ERROR.LOG";
}

}  // namespace

IZelLogFile& ZelLogFile() {
  if (IZelLogFile* writer = gFinalWriter.load(std::memory_order_acquire)) return *writer;
  EnsureTeardown();
  TLogState& st = State();
  try {
    std::lock_guard lock(st.mutex);
    return ChooseLocked(st);
  } catch (const std::exception& e) {
    WriteLoggerFatalError(std::string("ZelLogFile: ") + e.what());
  }
  std::lock_guard lock(st.mutex);
  return NullLocked(st);
}

int CurrentLogLevel() { return gCurrentLevel.load(std::memory_order_relaxed); }

void SetCurrentLogLevel(int level) { gCurrentLevel.store(level, std::memory_order_relaxed); }

IZelLogFile& getTextInstance() {
  TLogState& st = State();
  std::lock_guard lock(st.mutex);
  return InstanceLocked(st, st.text, "getTextInstance");
}

IZelLogFile& getConsoleInstance() {
  TLogState& st = State();
  std::lock_guard lock(st.mutex);
  return InstanceLocked(st, st.console, "getConsoleInstance");
}

IZelLogFile& getSysInstance() {
  TLogState& st = State();
  std::lock_guard lock(st.mutex);
  return InstanceLocked(st, st.sys, "getSysInstance");
}

bool UseTextLogger() { return UseKey(&TLogState::useText, false); }
bool UseConsoleLogger() { return UseKey(&TLogState::useConsole, false); }
bool UseSysLogger() { return UseKey(&TLogState::useSys, false); }
bool UseMemoLog() { return UseKey(&TLogState::useMemo, true); }
bool LogPersonalData() { return UseKey(&TLogState::logPersonalData, false); }

void IgnoreConfiguredLogWriters() {
  TLogState& st = State();
  std::lock_guard lock(st.mutex);
  for (TReadOnceKey* key : {&st.useText, &st.useConsole, &st.useSys, &st.useMemo}) {
    key->read = true;
    key->value = false;
  }
}

void EchoLogToStandardError() {
  TLogState& st = State();
  std::lock_guard lock(st.mutex);
  st.echoWanted = true;
  // A choice already made is made again, now with the echo.
  gFinalWriter.store(nullptr, std::memory_order_release);
}

bool LogReachesStandardError() {
  ZelLogFile();
  TLogState& st = State();
  std::lock_guard lock(st.mutex);
  const IZelLogFile* chosen = gFinalWriter.load(std::memory_order_acquire);
  return chosen != nullptr && (chosen == st.console.get() || chosen == st.tee.get());
}

TLogReload ReloadLogging() {
  TLogReload reload;
  TLogState& st = State();
  std::lock_guard lock(st.mutex);
  const std::unique_ptr<TIniFile> ini = OpenLoggingIni();
  reload.file = ini->FileName();
  for (const TReadOnceKey* key : {&st.useText, &st.useConsole, &st.useSys, &st.useMemo}) {
    if (key->read && ini->ReadBool(ExeFileName(), key->name, false) != key->value) {
      reload.writerKeysChanged = true;
    }
  }
  if (st.text) st.text->Reload(*ini);
  if (st.console) st.console->Reload(*ini);
  if (st.echo) st.echo->Reload(*ini);
  // The syslog writer and a writer of the host read no keys of their own after construction: the
  // level is all there is to read again. The null writer keeps the level it found.
  if (!st.text && !st.console && !st.echo && st.sys) SetCurrentLogLevel(ReadDebugLevel(*ini));
  reload.level = CurrentLogLevel();
  return reload;
}

void InstallMemoLogWriter(std::unique_ptr<IZelLogFile> writer) {
  TLogState& st = State();
  std::lock_guard lock(st.mutex);
  st.memo = std::move(writer);
}

void InstallAdditionalLogWriter(std::unique_ptr<IZelLogFile> writer) {
  TLogState& st = State();
  std::lock_guard lock(st.mutex);
  st.additional = std::move(writer);
}

std::string ChooseLoggingIniPath(const std::string& configFile, const std::string& moduleFolder,
                                 const std::string& programDataFolder) {
  std::error_code ec;
  if (!configFile.empty() && fs::is_regular_file(configFile, ec)) return configFile;
  const fs::path moduleIni = fs::path(moduleFolder) / "vxsetup.ini";
  if (fs::is_regular_file(moduleIni, ec)) return moduleIni.string();
  if (!programDataFolder.empty()) {
    const fs::path programDataIni = fs::path(programDataFolder) / "vxsetup.ini";
    if (fs::is_regular_file(programDataIni, ec)) return programDataIni.string();
  }
  return (fs::path(moduleFolder) / "logging.ini").string();
}

std::unique_ptr<TIniFile> OpenLoggingIni() {
  return std::make_unique<TIniFile>(
      ChooseLoggingIniPath(ConfigFileFromCommandLine() ? ConfigFilePath() : std::string(),
                           ModuleFolder(), ProgramDataFolder()));
}

std::string FatalLogFilePath() {
  try {
    const char* env = std::getenv("VX_FATAL_LOG");
    const fs::path path = env != nullptr && *env != '\0'
                              ? fs::path(env)
                              : fs::path("/var/log/VXLOGGER_FATAL_ERROR.LOG");
    if (FolderWritable(path.parent_path())) return path.string();
    return TempFatalLogPath().string();
  } catch (...) {
    return {};
  }
}

std::string FatalLogFolder() {
  try {
    const std::string file = FatalLogFilePath();
    if (file.empty()) return {};
    std::string folder = fs::path(file).parent_path().string();
    if (folder.empty()) folder = ".";
    return folder.back() == '/' ? folder : folder + "/";
  } catch (...) {
    return {};
  }
}

void WriteLoggerFatalError(const std::string& text) {
  static std::mutex lock;
  try {
    const std::string line = "[" + FormatDateTime("mm/dd/yyyy hh:nn:ss", TDateTime::Now()) +
                             "] - " + OneLine(text) + "\r\n";
    std::lock_guard guard(lock);
    const std::string path = FatalLogFilePath();
    std::FILE* file = path.empty() ? nullptr : OpenPrivateFileForAppend(path);
    // The folder may be writable while the file itself is not (owned by another account).
    if (file == nullptr) {
      const fs::path temp = TempFatalLogPath();
      if (!temp.empty()) file = OpenPrivateFileForAppend(temp.string());
    }
    if (file == nullptr) return;  // the line is lost, as documented
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  } catch (...) {
    // Logging about logging has nowhere else to go: the line is lost.
  }
}

void ResetLoggingForTests() {
  TearDownWriters(State(), true);
  SetCurrentLogLevel(0);
}

}  // namespace zel
