#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zel {

struct IniStore;

// A Windows-style ini file: sections in brackets, key=value lines, section and key names compared
// without regard to letter case, values to the end of the line. The file is read at construction;
// a missing or unreadable file reads as empty (every key gives its default).
//
// Writes change one key and nothing else, durably. Each write re-reads the file whole, changes the
// one line (or adds it), and replaces the file atomically (a temporary file in the same folder,
// flushed to disk, renamed over it): every other byte is kept (comments, blank lines, order,
// letter case), and so are the file's mode and owner; a symbolic link is written through to its
// target. An operator's edit since construction is kept, a crash never leaves a truncated file,
// and writers of this program (threads or processes) serialise on a lock of the folder. A file
// that cannot be read whole (missing, empty, not a regular file, or changing under a save in
// progress) is never replaced: the write raises instead.
// Not thread-safe: one object is used by one thread at a time.
class TIniFile {
 public:
  explicit TIniFile(std::string fileName);
  ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return fileName_; }
  // True when the file existed and was read at construction (or by the last write).
  bool Loaded() const { return loaded_; }

  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& defaultValue) const;
  // Decimal, or hexadecimal with a leading "0x" or "$"; missing or not a number gives the default.
  int32_t ReadInteger(const std::string& section, const std::string& key,
                      int32_t defaultValue) const;
  // "1"/"0" (any integer: non-zero is true), or "true"/"false", "yes"/"no" in any letter case;
  // anything else gives the default.
  bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;
  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& key) const;
  // Key names of a section in file order (empty when the section is missing).
  std::vector<std::string> ReadSection(const std::string& section) const;

  // Durable single-key writes (see above). Raise zel::Exception naming the file on failure
  // (including a name or value with a line break); the file on disk is then unchanged.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int64_t value);
  void WriteBool(const std::string& section, const std::string& key, bool value);

 private:
  std::string fileName_;
  std::unique_ptr<IniStore> ini_;
  bool loaded_ = false;
};

// Parses a whole text as a 32-bit integer: decimal with optional sign, or hexadecimal after "0x"
// or "$". Returns false (and leaves `out`) when the text is not such a number.
bool TryParseInt(const std::string& text, int32_t& out);

}  // namespace zel
