// The state folder: where it is chosen, and what a folder must be before private state goes in.
#include "zelkit/core/state_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/test_databases.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

// Sets or clears STATE_DIRECTORY for the life of the object.
class ScopedStateDirectory {
 public:
  // Keeps the present value, if any, so the destructor can put it back.
  explicit ScopedStateDirectory(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("STATE_DIRECTORY")) old_ = old;
    if (value) {
      ::setenv("STATE_DIRECTORY", value->c_str(), 1);
    } else {
      ::unsetenv("STATE_DIRECTORY");
    }
  }
  // Restores the kept value, or removes the variable when none was set at construction.
  ~ScopedStateDirectory() {
    if (old_) {
      ::setenv("STATE_DIRECTORY", old_->c_str(), 1);
    } else {
      ::unsetenv("STATE_DIRECTORY");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The order of choice: STATE_DIRECTORY when set, using its first colon-separated entry with any
// trailing slash dropped. Then comes the key, trimmed, and resolved against the configuration
// file's folder when relative: /etc/vx with ../run/vx gives /etc/run/vx. Last is the configuration
// path with ".state" appended, and a key of spaces counts as empty.
TEST(StateFolder, SystemdThenTheKeyThenBesideTheConfiguration) {
  struct Case {
    const char* name;
    std::optional<std::string> stateDirectory;
    std::string config, key, expected;
  };
  const Case cases[] = {
      {"systemd's folder wins over the key", "/var/lib/vx-msg-service", "/etc/vx/vxsetup.ini",
       "/srv/state", "/var/lib/vx-msg-service"},
      {"first of systemd's list", "/var/lib/a:/var/lib/b", "/etc/vx/vxsetup.ini", "", "/var/lib/a"},
      {"systemd's trailing slash dropped", "/var/lib/a/", "", "", "/var/lib/a"},
      {"absolute key", std::nullopt, "/etc/vx/vxsetup.ini", "  /srv/state/ ", "/srv/state"},
      {"relative key from the file's folder", std::nullopt, "/etc/vx/vxsetup.ini", "../run/vx",
       "/etc/run/vx"},
      {"beside the file, named after it", std::nullopt, "/opt/site/vxsetup.ini", "",
       "/opt/site/vxsetup.ini.state"},
      {"two files in one folder get two folders", std::nullopt, "/opt/site/zone2.ini", " ",
       "/opt/site/zone2.ini.state"},
  };
  for (const Case& c : cases) {
    // Each iteration sets or clears the variable and restores it when the iteration ends.
    ScopedStateDirectory env(c.stateDirectory);
    EXPECT_EQ(StateFolderFor(c.config, c.key), c.expected) << c.name;
  }
}

// Without a configuration path, an empty or relative key has nothing to resolve against. An
// absolute key needs no file.
TEST(StateFolder, NoFileToPutItBesideIsAnError) {
  ScopedStateDirectory env(std::nullopt);
  EXPECT_THROW(StateFolderFor("", ""), std::invalid_argument);
  EXPECT_THROW(StateFolderFor("", "relative/state"), std::invalid_argument);
  EXPECT_EQ(StateFolderFor("", "/abs/state"), "/abs/state");
}

TEST(StateFolder, PreparedFolderIsPrivateAndUnsafeOnesAreRefused) {
  vxtest::TempDir temp;
  const fs::path& root = temp.path();

  // Missing parents are made, the trailing slash is dropped from the returned path, and the folder
  // gets mode 0700.
  const std::string created = PreparePrivateFolder((root / "a/b/state/").string());
  EXPECT_EQ(created, (root / "a/b/state").string());
  struct stat status {};
  // lstat checks the entry itself, not whatever a link would lead to.
  ASSERT_EQ(::lstat(created.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_EQ(PreparePrivateFolder(created), created) << "an existing private folder is kept";

  fs::create_directories(root / "target");
  fs::create_symlink(root / "target", root / "link");
  // A link is refused even though it leads to a real folder.
  EXPECT_THROW(PreparePrivateFolder((root / "link").string()), std::runtime_error);

  std::ofstream(root / "file") << "x";
  // A regular file in the folder's place is refused.
  EXPECT_THROW(PreparePrivateFolder((root / "file").string()), std::runtime_error);

  fs::create_directories(root / "shared");
  ::chmod((root / "shared").c_str(), 0777);
  try {
    PreparePrivateFolder((root / "shared").string());
    ADD_FAILURE() << "a folder others may write into was accepted";
  } catch (const std::runtime_error& e) {
    // The message gives the mode that lets others write, in octal.
    EXPECT_NE(std::string(e.what()).find("may be written by other users (mode 777)"),
              std::string::npos)
        << e.what();
  }

  // A folder owned by another user is refused. Giving it that owner needs root.
  if (::geteuid() == 0) {
    fs::create_directories(root / "foreign");
    ASSERT_EQ(::chown((root / "foreign").c_str(), 65534, 65534), 0);
    ::chmod((root / "foreign").c_str(), 0700);
    EXPECT_THROW(PreparePrivateFolder((root / "foreign").string()), std::runtime_error);
  }
}

}  // namespace
}  // namespace zel
