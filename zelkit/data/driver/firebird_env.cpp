/*
 * Prepares the Firebird root folder that the embedded engine runs under, and exports it through
 * the FIREBIRD and FIREBIRD_LOCK variables. PrepareFirebirdEnvironment does its work once per
 * process. When FIREBIRD is unset, it builds the default root with CreateFirebirdRoot and exports
 * both variables; otherwise it only fills in FIREBIRD_LOCK. CreateFirebirdRoot finds the system
 * Firebird 3 folder, makes the root and root/lock private, rewrites firebird.conf only when its
 * text differs, and links the system items. envMutex serializes these calls within a process.
 * Between processes, the atomic rename and the tolerance of links made concurrently keep
 * concurrent runs consistent.
 */
#include "zelkit/data/driver/firebird_env.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "zelkit/core/exception.h"
#include "zelkit/core/private_folder.h"

namespace zel::driver {
namespace {

namespace fs = std::filesystem;

// Kept identical to the text scripts/firebird-env.sh writes, so neither rewrites the other's file.
constexpr const char* kConfText =
    "# Private Firebird root for embedded use (several processes may open one file).\n"
    "ServerMode = Classic\n"
    "Providers = Remote, Engine12, Loopback\n";

// Each item is linked from the root to the same name in the system folder; items the system folder
// lacks are skipped rather than raising.
constexpr const char* kLinkedItems[] = {"plugins",      "intl",         "UDF",
                                        "firebird.msg", "plugins.conf", "lib"};

// Returns the first candidate, in this order, that has a plugins subfolder; an error while
// checking one counts as absent.
fs::path SystemFirebirdFolder() {
  const fs::path candidates[] = {"/usr/lib/x86_64-linux-gnu/firebird/3.0",
                                 "/usr/lib/aarch64-linux-gnu/firebird/3.0",
                                 "/usr/lib/firebird/3.0"};
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_directory(c / "plugins", ec)) return c;
  }
  throw Exception(
      "PrepareFirebirdEnvironment: the Firebird 3 engine files are not installed "
      "(no plugins folder under /usr/lib/.../firebird/3.0)");
}

// An unreadable or missing file yields an empty string, which differs from kConfText and so leads
// to a rewrite.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::mutex envMutex;

}  // namespace

std::string DefaultFirebirdRoot() {
  // An empty VX_FIREBIRD_ROOT counts as unset; for uid 1000 the default is /tmp/vx-firebird-1000.
  if (const char* v = std::getenv("VX_FIREBIRD_ROOT"); v != nullptr && *v != '\0') return v;
  return "/tmp/vx-firebird-" + std::to_string(getuid());
}

FirebirdEnvironment CreateFirebirdRoot(const std::string& rootText) {
  std::lock_guard<std::mutex> lock(envMutex);
  const fs::path system = SystemFirebirdFolder();
  const fs::path root(rootText);
  // The engine loads its plugins and libraries through the root's links: a root that another
  // user could have prepared would run their code in this process.
  try {
    EnsurePrivateFolder(root.string());
    EnsurePrivateFolder((root / "lock").string());
  } catch (const std::exception& e) {
    throw Exception(std::string("CreateFirebirdRoot: ") + e.what() +
                    ". Set VX_FIREBIRD_ROOT to a folder of this user's own.");
  }
  std::error_code ec;
  const fs::path conf = root / "firebird.conf";
  if (!fs::exists(conf, ec) || ReadFile(conf) != kConfText) {
    // Written beside and renamed, so a process starting at the same moment never reads half.
    const fs::path tmp = root / ("firebird.conf.tmp" + std::to_string(getpid()));
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << kConfText;
      if (!out.flush()) throw Exception("CreateFirebirdRoot: cannot write " + tmp.string());
    }
    fs::rename(tmp, conf, ec);
    if (ec)
      throw Exception("CreateFirebirdRoot: cannot write " + conf.string() + ": " + ec.message());
  }
  const fs::path aliases = root / "databases.conf";
  // Only created when missing, so aliases a user has added are kept.
  if (!fs::exists(aliases, ec)) std::ofstream(aliases, std::ios::binary).flush();
  for (const char* item : kLinkedItems) {
    const fs::path target = system / item;
    const fs::path link = root / item;
    // symlink_status also sees a dangling link, so any existing entry at the link path is left as
    // it is.
    if (!fs::exists(target, ec) || fs::exists(fs::symlink_status(link, ec))) continue;
    fs::create_symlink(target, link, ec);
    // Another process may have made the same link in the meantime; only a missing link matters.
    if (ec && !fs::exists(fs::symlink_status(link))) {
      throw Exception("CreateFirebirdRoot: cannot link " + link.string() + ": " + ec.message());
    }
  }
  return FirebirdEnvironment{root.string(), (root / "lock").string()};
}

FirebirdEnvironment PrepareFirebirdEnvironment() {
  static std::once_flag once;
  static FirebirdEnvironment result;
  // If CreateFirebirdRoot throws, call_once leaves the flag unset, so a later call tries again.
  std::call_once(once, [] {
    const char* root = std::getenv("FIREBIRD");
    const char* lock = std::getenv("FIREBIRD_LOCK");
    if (root == nullptr || *root == '\0') {
      result = CreateFirebirdRoot(DefaultFirebirdRoot());
      setenv("FIREBIRD", result.root.c_str(), 1);
      setenv("FIREBIRD_LOCK", result.lockFolder.c_str(), 1);
      return;
    }
    result.root = root;
    if (lock != nullptr && *lock != '\0') {
      result.lockFolder = lock;
      return;
    }
    std::error_code ec;
    const fs::path folder = fs::path(root) / "lock";
    // If the folder cannot be made, lockFolder stays empty and FIREBIRD_LOCK is left untouched.
    fs::create_directories(folder, ec);
    if (!ec) {
      result.lockFolder = folder.string();
      setenv("FIREBIRD_LOCK", result.lockFolder.c_str(), 1);
    }
  });
  return result;
}

}  // namespace zel::driver
