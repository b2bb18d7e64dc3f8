// The ini reader and writer over any file text: reading never raises; a write either raises
// zel::Exception and leaves the file as it was, or changes the one key so that the reader gives
// the new value and every other key its old value.
#define SI_NO_CONVERSION
#include <SimpleIni.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "fuzz/fuzz_check.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/text.h"

using vxfuzz::Shown;

namespace {

// A scratch file on a memory file system when there is one (each write flushes to disk).
std::string ScratchFile() {
  static const std::string path = [] {
    const std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string dir = base + "/vx-ini-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    static const std::string folder = dir;
    std::atexit([] { std::filesystem::remove_all(folder); });
    return dir + "/vxsetup.ini";
  }();
  return path;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every value the reader gives, by lower-cased section and key.
using TValues = std::map<std::pair<std::string, std::string>, std::string>;

TValues ReadAll(const std::string& text) {
  CSimpleIniA ini(/*isUtf8=*/false, /*multiKey=*/false, /*multiLine=*/false);
  ini.LoadData(text.data(), text.size());
  TValues values;
  CSimpleIniA::TNamesDepend sections;
  ini.GetAllSections(sections);
  for (const auto& section : sections) {
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys(section.pItem, keys);
    for (const auto& key : keys) {
      values[{zel::LowerCase(section.pItem), zel::LowerCase(key.pItem)}] =
          ini.GetValue(section.pItem, key.pItem, "");
    }
  }
  return values;
}

// Whether a line of `text` holds nothing but "[" and blanks.
bool HasLoneBracketLine(const std::string& text) {
  // A byte-order mark opening the file is not part of its first line.
  size_t begin = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  while (begin <= text.size()) {
    size_t end = text.find_first_of("\r\n", begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '[' &&
        line.find_first_not_of(" \t", first + 1) == std::string::npos) {
      return true;
    }
    begin = end + 1;
  }
  return false;
}

// The reader's view of a value or a name: without the blanks around it.
std::string AsRead(const std::string& value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t b = 0, e = value.size();
  while (b < e && blank(value[b])) ++b;
  while (e > b && blank(value[e - 1])) --e;
  return value.substr(b, e - b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vxfuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string section = input.ConsumeRandomLengthString(16);
  const std::string key = input.ConsumeRandomLengthString(16);
  const std::string value = input.ConsumeRandomLengthString(32);
  const int32_t number = input.ConsumeIntegral<int32_t>();
  const std::string text = input.ConsumeRemainingBytesAsString();
  // An empty file is never replaced (the write retries its read first, then raises): left to
  // the unit tests, it would slow every run down.
  if (text.empty()) return 0;
  const std::string path = ScratchFile();
  WriteFile(path, text);

  zel::TIniFile ini(path);
  ini.ReadString(section, key, "");
  ini.ReadInteger(section, key, 0);
  ini.ReadBool(section, key, false);
  ini.SectionExists(section);
  ini.ReadSection(section);

  const std::string shown =
      "file '" + Shown(text) + "' [" + Shown(section) + "] " + Shown(key) + "=" + Shown(value);
  try {
    ini.WriteString(section, key, value);
  } catch (const zel::Exception&) {
    FUZZ_CHECK(ReadFile(path) == text, shown + ": a failed write changed the file");
    // Only a name or value the file cannot hold, or a file with a line of a lone "[" (which the
    // reader joins to the next lines), is refused.
    const auto hasBreak = [](const std::string& s) {
      return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
    };
    FUZZ_CHECK(HasLoneBracketLine(text) || hasBreak(section) || hasBreak(key) || hasBreak(value) ||
                   AsRead(key).empty() || AsRead(key).find_first_of("[;#") == 0 ||
                   AsRead(key).rfind("\xEF\xBB\xBF", 0) == 0 ||
                   key.find('=') != std::string::npos || section.find(']') != std::string::npos,
               shown + ": refused");
    return 0;
  }
  const std::string written = ReadFile(path);
  const std::string shownWritten = shown + " wrote '" + Shown(written) + "'";

  // The reader stops at a NUL byte; what follows it is kept but cannot be compared.
  if (text.find('\0') != std::string::npos) return 0;
  {
    TValues expected = ReadAll(text);
    const std::pair<std::string, std::string> changed = {zel::LowerCase(AsRead(section)),
                                                         zel::LowerCase(AsRead(key))};
    expected[changed] = AsRead(value);
    const TValues actual = ReadAll(written);
    FUZZ_CHECK(actual == expected, shownWritten);
    if (section == AsRead(section) && key == AsRead(key)) {
      FUZZ_CHECK(zel::TIniFile(path).ReadString(section, key, "<none>") == AsRead(value),
                 shownWritten);
    }
  }

  // Whole numbers are read back as written, in decimal and in both hexadecimal forms.
  ini.WriteInteger(section, key, number);
  if (section == AsRead(section) && key == AsRead(key)) {
    FUZZ_CHECK(zel::TIniFile(path).ReadInteger(section, key, number == 0 ? 1 : 0) == number,
               shownWritten + " number " + std::to_string(number));
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", static_cast<uint32_t>(number));
  int32_t parsed = 0;
  FUZZ_CHECK(zel::TryParseInt(std::string("$") + hex, parsed) && parsed == number, hex);
  FUZZ_CHECK(zel::TryParseInt(std::string("0x") + hex, parsed) && parsed == number, hex);
  return 0;
}
