// The ini file's single-key writes: the text edit on its own, then real files (modes, owners,
// symbolic links, files that cannot be read whole). The race with an operator's in-place saves
// is run through the service's own counter writes in tests/cycle.
#include "zelkit/core/ini_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <tuple>

#include "tests/support/test_databases.h"
#include "zelkit/core/ini_text.h"
#include "zelkit/core/text.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

// Each case edits text with WithIniValue and compares the result byte for byte. It then writes the
// expected text to a file and reads the key back through TIniFile, so the editor and the reader
// agree on sections, keys, comments and line ends.
TEST(IniText, OneKeyChangesAndEveryOtherByteIsKept) {
  struct Case {
    const char* name;
    std::string text, section, key, value, expected;
  };
  const Case cases[] = {
      {"value replaced in place, spacing and letter case kept",
       "; site\r\n[Service.EXE]\r\n  Timer_Iteration = 41\r\n\r\n# x\r\nOther=1\r\n", "service.exe",
       "TIMER_ITERATION", "42",
       "; site\r\n[Service.EXE]\r\n  Timer_Iteration = 42\r\n\r\n# x\r\nOther=1\r\n"},
      {"missing key added after the section's last entry, before the next section's comment",
       "[A]\nx=1\n\n; about B\n[B]\ny=2\n", "a", "k", "v",
       "[A]\nx=1\nk=v\n\n; about B\n[B]\ny=2\n"},
      {"missing key in a section without entries goes under its header", "[A]\n[B]\ny=2\n", "A",
       "k", "v", "[A]\nk=v\n[B]\ny=2\n"},
      {"missing section added at the end after a blank line, in the file's line ends",
       "[A]\r\nx=1\r\n", "New", "k", "v", "[A]\r\nx=1\r\n\r\n[New]\r\nk=v\r\n"},
      {"a last line without a line end", "[A]\nx=1", "A", "k", "v", "[A]\nx=1\nk=v\n"},
      {"the last of repeated keys and sections is the one read, and the one changed",
       "[A]\nk=1\n[B]\n[a]\nK=2\nk = 3\n", "A", "k", "9", "[A]\nk=1\n[B]\n[a]\nK=2\nk = 9\n"},
      {"commented-out keys and look-alike sections are left alone (an entry-less section gets the "
       "key under its header)",
       "[A]\n;k=1\n#k=2\n[A2]\nk=3\n", "A", "k", "4", "[A]\nk=4\n;k=1\n#k=2\n[A2]\nk=3\n"},
      {"a byte-order mark before the first header", "\xEF\xBB\xBF[A]\nk=1\n", "A", "k", "2",
       "\xEF\xBB\xBF[A]\nk=2\n"},
      {"an empty value gets one", "[A]\nk=\nz=1\n", "A", "k", "5", "[A]\nk=5\nz=1\n"},
      {"a CR alone ends a line, as the reader reads it", "[A]\rx=1\r[B]\ry=2\r", "A", "k", "v",
       "[A]\rx=1\rk=v\r[B]\ry=2\r"},
      {"entries after a \"[\" without \"]\" belong to no section a name can ask for",
       "[A]\nx=1\n[broken\ny=2\n", "A", "k", "v", "[A]\nx=1\nk=v\n[broken\ny=2\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithIniValue(c.text, c.section, c.key, c.value), c.expected) << c.name;
    // What the reader makes of the result agrees.
    vxtest::TempDir dir;
    const std::string path = dir.File("a.ini");
    std::ofstream(path, std::ios::binary) << c.expected;
    // The "?" default would come back if the reader missed the key, so equality shows the edited
    // entry is the one found.
    EXPECT_EQ(TIniFile(path).ReadString(c.section, c.key, "?"), c.value) << c.name;
  }
  // Names and values the reader would not give back as written: refused, the file unchanged.
  using namespace std::string_literals;
  // Each triple is section, key and value. Each holds a line break, a NUL, a bracket, an equals
  // sign, a blank key, or a comment marker at the key's start: text the reader would not give back
  // as written.
  const std::tuple<std::string, std::string, std::string> refused[] = {
      {"A", "k", "x\ny=1"}, {"A", "k\r", "1"},     {"A]", "k", "1"},
      {"A", "k=", "1"},     {"A", " ", "1"},       {"A", "[k", "1"},
      {"A", " ;k", "1"},    {"A", "#k", "1"},      {"A\0B"s, "k", "1"},
      {"A", "k\0"s, "1"},   {"A", "k", "1\0002"s}, {"", "\xEF\xBB\xBF# k", "1"}};
  vxtest::TempDir dir;
  const std::string path = dir.File("refused.ini");
  // Every refused file write targets this file. Its content is checked after the loop.
  std::ofstream(path, std::ios::binary) << "[A]\nk=0\n";
  EXPECT_THROW(WithIniValue("[A]\nx=1\n[ \n[B]\n", "A", "k", "v"), Exception)
      << "a lone \"[\" makes the reader read the next lines as a section name";
  // Each triple must be refused both by the text edit and by the file write.
  for (const auto& [section, key, value] : refused) {
    EXPECT_THROW(WithIniValue("[A]\n", section, key, value), Exception) << section << key << value;
    TIniFile ini(path);
    EXPECT_THROW(ini.WriteString(section, key, value), Exception) << section << key << value;
  }
  // The refused writes left k at 0.
  EXPECT_EQ(TIniFile(path).ReadString("A", "k", "?"), "0");
}

// Binary mode keeps carriage returns, so CRLF content compares exactly.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // 07777 keeps the permission bits plus the setuid, setgid and sticky bits, and drops the
  // file-type bits.
  return st.st_mode & 07777;
}

// CRLF line ends and a leading comment line. A section added by a write must follow the same line
// ends.
const std::string kSite =
    "; Site configuration: keep the passwords private.\r\n"
    "[IB]\r\n"
    "MasterProvider = InterBase\r\n"
    "PwdMaster=0123ABCD\r\n"
    "\r\n"
    "[VX_Msg_Service.exe]\r\n"
    "TIMER_ITERATION=7\r\n";

// Writes through a symbolic link to a file with mode 0600. Afterwards the link is still a link,
// and the real file holds the changed counter plus a new section. Its mode, owner and group are
// unchanged, and no temporary file is left.
TEST(IniFileWrite, KeepsTheFileItsModeAndOwnerAndWritesThroughALink) {
  vxtest::TempDir dir;
  const std::string real = dir.File("real.ini");
  const std::string link = dir.File("vxsetup.ini");
  std::ofstream(real, std::ios::binary) << kSite;
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::create_symlink(real, link);
  // Another owner than the writer's, where the test may give one (it runs as root in CI).
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 4321, 4322), 0);
  }

  TIniFile ini(link);
  // Section and key differ in letter case from the file. The expected text shows that the file
  // keeps its own spelling.
  ini.WriteInteger("vx_msg_service.EXE", "timer_iteration", 8);
  ini.WriteString("Operator", "Note", "kept");

  EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
  // Only the counter line changes. The missing [Operator] section is appended after a blank line,
  // with CRLF ends.
  EXPECT_EQ(ReadAll(real), ReplaceAll(kSite, "TIMER_ITERATION=7", "TIMER_ITERATION=8") +
                               "\r\n[Operator]\r\nNote=kept\r\n");
  EXPECT_EQ(ModeOf(real), 0600u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // No temporary file is left beside either the target or the link name.
  EXPECT_FALSE(fs::exists(real + ".tmp"));
  EXPECT_FALSE(fs::exists(link + ".tmp"));
  // The object reads what it wrote, and so does a new reader through the link.
  EXPECT_EQ(ini.ReadInteger("VX_Msg_Service.exe", "TIMER_ITERATION", 0), 8);
  EXPECT_EQ(TIniFile(link).ReadString("operator", "note", ""), "kept");
  // The password entry, which the writes did not name, is unchanged.
  EXPECT_EQ(TIniFile(link).ReadString("IB", "PwdMaster", ""), "0123ABCD");
}

// Each case gives a path that cannot be read as a whole file. The write must raise with the
// expected message part and leave the path as it was.
TEST(IniFileWrite, AFileThatCannotBeReadWholeIsNeverReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string messagePart;
  };
  const Case cases[] = {
      {"empty (an operator's save in progress)",
       [](const std::string& path) { std::ofstream(path, std::ios::binary); }, "is empty"},
      {"missing", [](const std::string&) {}, "No such file"},
      {"a folder", [](const std::string& path) { fs::create_directory(path); },
       "not a regular file"},
      {"a link to nothing",
       [](const std::string& path) { fs::create_symlink(path + ".gone", path); }, "No such file"},
  };
  for (const Case& c : cases) {
    vxtest::TempDir dir;
    const std::string path = dir.File("vxsetup.ini");
    c.make(path);
    // symlink_status does not follow links, so a dangling link counts as existing and keeps its
    // link type.
    const bool existed = fs::exists(fs::symlink_status(path));
    const auto kind = fs::symlink_status(path).type();
    TIniFile ini(path);
    try {
      ini.WriteInteger("VX_Msg_Service.exe", "TIMER_ITERATION", 1);
      ADD_FAILURE() << c.name << ": the write did not raise";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos)
          << c.name << ": " << e.what();
    }
    // The failed write neither creates nor removes the path, nor changes what kind of entry it is.
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), existed) << c.name;
    EXPECT_EQ(fs::symlink_status(path).type(), kind) << c.name;
    // An empty file stays empty. A folder, missing path or dangling link skips this check.
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(ReadAll(path), "") << c.name;
    }
    // No temporary entry of any kind is left beside the path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp"))) << c.name;
  }
}

}  // namespace
}  // namespace zel
