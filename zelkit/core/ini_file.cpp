#include "zelkit/core/ini_file.h"

// Plain char text: the file is read and written as bytes (UTF-8 in, UTF-8 out).
#define SI_NO_CONVERSION
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "zelkit/core/exception.h"
#include "zelkit/core/file_descriptor.h"
#include "zelkit/core/ini_text.h"
#include "zelkit/core/text.h"

namespace zel {

struct IniStore : CSimpleIniA {
  IniStore() : CSimpleIniA(/*isUtf8=*/false, /*multiKey=*/false, /*multiLine=*/false) {}
};

namespace {

bool SameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Why a read did not give the file whole (empty when it did).
struct TReadResult {
  std::string text;
  struct stat st {};
  std::string problem;
};

// Reads the regular file `path` whole. A file that is empty or changed while it was read (a
// save in progress) is reported in `problem`; a file that cannot be read at all raises.
TReadResult ReadFileWhole(const std::string& path) {
  TReadResult result;
  TFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) RaiseSystemError("cannot read " + path, errno);
  if (::fstat(fd.get(), &result.st) != 0) RaiseSystemError("cannot read " + path, errno);
  if (!S_ISREG(result.st.st_mode)) throw Exception(path + " is not a regular file");
  result.text = ReadWhole(fd.get(), path);
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) RaiseSystemError("cannot read " + path, errno);
  if (!SameVersion(result.st, after) ||
      static_cast<off_t>(result.text.size()) != result.st.st_size) {
    result.problem = path + " changed while it was read";
  } else if (result.text.empty()) {
    result.problem = path + " is empty";
  }
  return result;
}

// Parses the file `fileName`. Only a regular file is read (a folder or a device is treated as
// unreadable rather than handed to the parser); `loaded` says whether it could be read.
std::unique_ptr<IniStore> Load(const std::string& fileName, bool& loaded) {
  auto ini = std::make_unique<IniStore>();
  loaded = false;
  try {
    const TReadResult read = ReadFileWhole(fileName);
    loaded = ini->LoadData(read.text.data(), read.text.size()) == SI_OK;
  } catch (const std::exception&) {
    loaded = false;
  }
  if (!loaded) ini->Reset();
  return ini;
}

// Whether `path` is still the file that was read as `read`: the same file, unchanged.
bool StillTheSame(const std::string& path, const TReadResult& read) {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return false;
  if (now.st_dev != read.st.st_dev || now.st_ino != read.st.st_ino) return false;
  try {
    const TReadResult again = ReadFileWhole(path);
    return again.problem.empty() && again.text == read.text;
  } catch (const std::exception&) {
    return false;
  }
}

// How often a read that found a save in progress is tried again, and the pause before each try.
constexpr int kReadAttempts = 5;
constexpr auto kReadRetryPause = std::chrono::milliseconds(20);

// Replaces the text of the file `fileName` by `edit(old text)` and returns the new text.
//
// A symbolic link is followed: its target is replaced and the link stays. The new text is written
// to a temporary file in the target's folder, given the target's owner and mode, flushed to disk
// and renamed over the target, and the folder is flushed: a crash leaves the old file or the new
// one, never a mix. Writers of this program serialise on a lock of the folder. The file must be
// read whole first: a file that is missing, empty, not a regular file or keeps changing while it
// is read (an operator saving it in place) is never replaced, and the failure raises. When the
// file changes between the read and the rename, the edit is made again on the new text.
std::string ReplaceFileText(const std::string& fileName,
                            const std::function<std::string(const std::string&)>& edit) {
  char resolved[PATH_MAX];
  if (::realpath(fileName.c_str(), resolved) == nullptr) {
    RaiseSystemError("cannot read " + fileName, errno);
  }
  const std::string target = resolved;
  const std::string folder = std::filesystem::path(target).parent_path().string();
  TFileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd.get() < 0) RaiseSystemError("cannot open the folder of " + target, errno);
  while (::flock(folderFd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) RaiseSystemError("cannot lock the folder of " + target, errno);
  }
  // The lock ends when folderFd is closed.

  const std::string temp = target + ".tmp";
  std::string problem;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kReadRetryPause);
    const TReadResult read = ReadFileWhole(target);
    if (!read.problem.empty()) {
      problem = read.problem;
      continue;
    }
    if ((read.st.st_mode & 0222) == 0) throw Exception(target + " is read-only");
    const std::string text = edit(read.text);

    // Holding the lock, a temporary file left over is one a crashed writer left behind.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      RaiseSystemError("cannot write " + temp, errno);
    }
    TFileDescriptor out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) RaiseSystemError("cannot write " + temp, errno);
    try {
      if ((read.st.st_uid != ::geteuid() || read.st.st_gid != ::getegid()) &&
          ::fchown(out.get(), read.st.st_uid, read.st.st_gid) != 0) {
        RaiseSystemError("cannot keep the owner of " + target, errno);
      }
      if (::fchmod(out.get(), read.st.st_mode & 07777) != 0) {
        RaiseSystemError("cannot keep the mode of " + target, errno);
      }
      WriteWhole(out.get(), text, temp);
      if (::fsync(out.get()) != 0) RaiseSystemError("cannot flush " + temp, errno);
      if (out.Close() != 0) RaiseSystemError("cannot write " + temp, errno);
      if (!StillTheSame(target, read)) {
        problem = target + " changed while it was written";
        ::unlink(temp.c_str());
        continue;
      }
      if (::rename(temp.c_str(), target.c_str()) != 0) {
        RaiseSystemError("cannot replace " + target, errno);
      }
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
    ::fsync(folderFd.get());  // the rename itself reaches the disk
    return text;
  }
  throw Exception(problem + "; it was left unchanged");
}

}  // namespace

bool TryParseInt(const std::string& text, int32_t& out) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  size_t pos = 0;
  bool negative = false;
  if (t[pos] == '-' || t[pos] == '+') {
    negative = t[pos] == '-';
    ++pos;
  }
  int base = 10;
  if (t.compare(pos, 2, "0x") == 0 || t.compare(pos, 2, "0X") == 0) {
    base = 16;
    pos += 2;
  } else if (pos < t.size() && t[pos] == '$') {
    base = 16;
    pos += 1;
  }
  if (pos >= t.size()) return false;
  int64_t value = 0;
  for (; pos < t.size(); ++pos) {
    const char c = t[pos];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value * base + digit;
    if (value > 0xFFFFFFFFLL) return false;
  }
  if (base == 16) {
    // Hexadecimal text names the 32-bit pattern ($FFFFFFFF is -1).
    value = static_cast<int32_t>(static_cast<uint32_t>(value));
  } else if (value > (negative ? 2147483648LL : 2147483647LL)) {
    return false;
  }
  out = static_cast<int32_t>(negative ? -value : value);
  return true;
}

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {
  ini_ = Load(fileName_, loaded_);
}

TIniFile::~TIniFile() = default;

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
  const char* v = ini_->GetValue(section.c_str(), key.c_str(), nullptr);
  return v ? std::string(v) : defaultValue;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key,
                              int32_t defaultValue) const {
  const char* v = ini_->GetValue(section.c_str(), key.c_str(), nullptr);
  int32_t out = defaultValue;
  if (v == nullptr || !TryParseInt(v, out)) return defaultValue;
  return out;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key,
                        bool defaultValue) const {
  const char* v = ini_->GetValue(section.c_str(), key.c_str(), nullptr);
  if (v == nullptr) return defaultValue;
  const std::string t = Trim(v);
  int32_t n;
  if (TryParseInt(t, n)) return n != 0;
  if (SameText(t, "true") || SameText(t, "yes")) return true;
  if (SameText(t, "false") || SameText(t, "no")) return false;
  return defaultValue;
}

bool TIniFile::SectionExists(const std::string& section) const {
  return ini_->GetSection(section.c_str()) != nullptr;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
  return ini_->GetValue(section.c_str(), key.c_str(), nullptr) != nullptr;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& section) const {
  CSimpleIniA::TNamesDepend keys;
  ini_->GetAllKeys(section.c_str(), keys);
  keys.sort(CSimpleIniA::Entry::LoadOrder());
  std::vector<std::string> out;
  for (const auto& k : keys) out.emplace_back(k.pItem);
  return out;
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
  const std::string text = ReplaceFileText(
      fileName_, [&](const std::string& old) { return WithIniValue(old, section, key, value); });
  auto fresh = std::make_unique<IniStore>();
  if (fresh->LoadData(text) != SI_OK) throw Exception("cannot read back " + fileName_);
  ini_ = std::move(fresh);
  loaded_ = true;
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

}  // namespace zel
