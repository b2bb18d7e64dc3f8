// The embedded engine's root folder (VX_FIREBIRD_ROOT, else /tmp/vx-firebird-<uid>), through
// which the engine loads its plugins and libraries: "VX_Msg_Service status", run as root as an
// operator runs it, makes a missing root private and refuses one that another user could have
// prepared.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/app/service_binary.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
namespace app = vxtest::app;
using vxtest::Engine;

// The uid of nobody, or 65534 when that account is not found.
uid_t Nobody() {
  const passwd* account = ::getpwnam("nobody");
  return account == nullptr ? 65534 : account->pw_uid;
}

// lstat does not follow a symbolic link, so a linked path reports the link itself. A failed call
// leaves the zero-filled struct.
struct stat Stat(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

class FirebirdRootTest : public testing::Test {
 protected:
  void SetUp() override {
    // Only root can hand folders and links to another user with chown.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
    if (!vxtest::FirebirdServer()) GTEST_SKIP() << vxtest::Unavailable(Engine::Firebird);
    // The master is served over TCP: the child never opens a file embedded beside this process.
    binary_ = std::make_unique<app::ServiceBinarySite>(Engine::Firebird, vxtest::FirebirdServer());
  }

  struct Run {
    int status = -1;
    std::string err;
  };
  // `status` with the root at `root` and no FIREBIRD of this process's.
  Run Status(const fs::path& root) {
    fs::remove(binary_->Dir().path() / "stderr");
    const pid_t pid = binary_->Spawn(
        {"status"}, {"FIREBIRD=", "FIREBIRD_LOCK=", "VX_FIREBIRD_ROOT=" + root.string()});
    Run run;
    run.status = app::ServiceBinarySite::Wait(pid);
    run.err = binary_->StandardError();
    return run;
  }

  const fs::path& Dir() const { return binary_->Dir().path(); }

  std::unique_ptr<app::ServiceBinarySite> binary_;
};

TEST_F(FirebirdRootTest, AMissingOrOwnRootIsMadePrivateAndUsed) {
  const struct {
    const char* name;
    std::function<fs::path(const fs::path&)> prepare;
  } cases[] = {
      {"missing, below a missing folder", [](const fs::path& d) { return d / "new" / "root"; }},
      {"ours, readable by others (an older version made it)",
       [](const fs::path& d) {
         fs::create_directories(d / "old");
         ::chmod((d / "old").c_str(), 0755);
         return d / "old";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder under "accepted", named after the case.
    const fs::path root = c.prepare(Dir() / "accepted" / c.name);
    const Run run = Status(root);
    EXPECT_EQ(run.status, 0) << run.err;
    const struct stat st = Stat(root);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The mask keeps the permission and special bits. Both the root and its "lock" folder must be
    // private to the running account.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(Stat(root / "lock").st_mode & 07777, 0700u);
    // An accepted root is written to: the engine's configuration file is placed in it.
    EXPECT_TRUE(fs::exists(root / "firebird.conf"));
  }
}

TEST_F(FirebirdRootTest, ARootAnotherUserCouldHavePreparedIsRefused) {
  const fs::path evil = Dir() / "evil";
  fs::create_directories(evil);
  // The file named as a library holds plain text. The refused case must never reach it.
  std::ofstream(evil / "libib_util.so") << "not a library";
  const uid_t nobody = Nobody();
  const struct {
    const char* name;
    std::function<fs::path(const fs::path&)> prepare;
    const char* why;
  } cases[] = {
      {"made by another user, with its lib linked elsewhere",
       [&](const fs::path& d) {
         fs::create_directories(d / "root");
         // The link "lib" points at the planted folder. lchown gives nobody the link itself, not
         // its target.
         fs::create_directory_symlink(evil, d / "root" / "lib");
         EXPECT_EQ(::lchown((d / "root" / "lib").c_str(), nobody, nobody), 0);
         EXPECT_EQ(::chown((d / "root").c_str(), nobody, nobody), 0);
         return d / "root";
       },
       "belongs to user"},
      {"ours, but others may write to it",
       [](const fs::path& d) {
         fs::create_directories(d / "root");
         ::chmod((d / "root").c_str(), 0777);
         return d / "root";
       },
       "may be written by other users (mode 777)"},
      {"reached through a symbolic link",
       [](const fs::path& d) {
         // The real folder is private, but it is reached through the link "alias", so the path is
         // refused for the link alone.
         fs::create_directories(d / "real" / "root");
         ::chmod((d / "real" / "root").c_str(), 0700);
         fs::create_directory_symlink(d / "real", d / "alias");
         return d / "alias" / "root";
       },
       "symbolic link"},
      {"inside a folder of another user's",
       [&](const fs::path& d) {
         // Only the parent is nobody's. The root itself does not exist yet, and the refusal must
         // come before the service creates it.
         fs::create_directories(d / "theirs");
         EXPECT_EQ(::chown((d / "theirs").c_str(), nobody, nobody), 0);
         return d / "theirs" / "root";
       },
       "belongs to user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = c.prepare(Dir() / "refused" / c.name);
    const Run run = Status(root);
    // Every refusal exits with 1 and names VX_FIREBIRD_ROOT, so the operator knows which setting
    // to change.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("is not private"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("VX_FIREBIRD_ROOT"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(root / "firebird.conf")) << "the refused root was written to";
  }
  // After all the refusals, the planted link is untouched and still points at the planted folder.
  EXPECT_EQ(fs::read_symlink(Dir() / "refused" / cases[0].name / "root" / "lib"), evil);
}

}  // namespace
}  // namespace vx
