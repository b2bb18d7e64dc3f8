#include "zelkit/core/ini_file.h"

// Plain char text: the file is read and written as bytes (UTF-8 in, UTF-8 out).
#define SI_NO_CONVERSION
#include <SimpleIni.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"

namespace zel {

struct IniStore : CSimpleIniA {
  IniStore() : CSimpleIniA(/*isUtf8=*/false, /*multiKey=*/false, /*multiLine=*/false) {}
};

namespace {

std::unique_ptr<IniStore> Load(const std::string& fileName, bool& loaded) {
  auto ini = std::make_unique<IniStore>();
  loaded = ini->LoadFile(fileName.c_str()) == SI_OK;
  if (!loaded) ini->Reset();
  return ini;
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
  struct stat st {};
  if (::stat(fileName_.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) {
    throw Exception(fileName_ + " is read-only");
  }
  bool loaded = false;
  auto fresh = Load(fileName_, loaded);
  if (fresh->SetValue(section.c_str(), key.c_str(), value.c_str()) < 0) {
    throw Exception("cannot set [" + section + "] " + key + " in " + fileName_);
  }
  std::string text;
  if (fresh->Save(text) != SI_OK) throw Exception("cannot format " + fileName_);

  const std::string temp = fileName_ + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Exception("cannot write " + temp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw Exception("cannot write " + temp + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw Exception("cannot flush " + temp + ": " + std::strerror(err));
  }
  if (std::rename(temp.c_str(), fileName_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw Exception("cannot replace " + fileName_ + ": " + std::strerror(err));
  }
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
