/*
 * Picks and prepares the folder for a service's state. StateFolderFor only computes a path from
 * the environment and its two texts. PreparePrivateFolder then creates that folder and checks it
 * with lstat before anything is written into it, raising instead of returning when a check fails.
 */
#include "zelkit/core/state_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "zelkit/core/text.h"

namespace zel {

namespace fs = std::filesystem;

namespace {

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

[[noreturn]] void Refuse(const std::string& folder, const std::string& why) {
  // Every refusal is a std::runtime_error whose text starts "state folder <path>: ", so the
  // message names the failing folder.
  throw std::runtime_error("state folder " + folder + ": " + why);
}

}  // namespace

std::string StateFolderFor(const std::string& configFilePath, const std::string& statePathKey) {
  if (const char* fromSystemd = std::getenv("STATE_DIRECTORY")) {
    std::string first = fromSystemd;
    // find returns npos when there is no colon, and substr(0, npos) keeps the whole text;
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a". A blank first entry falls through to the key.
    first = first.substr(0, first.find(':'));
    if (!Trim(first).empty()) return WithoutTrailingSlash(first);
  }
  const fs::path config(configFilePath);
  const std::string fromKey = Trim(statePathKey);
  if (!fromKey.empty()) {
    fs::path path(fromKey);
    if (path.is_relative()) {
      if (configFilePath.empty()) {
        throw std::invalid_argument("StateFolderFor: a relative StatePath needs the file's folder");
      }
      // "data" with the configuration "/etc/svc/app.ini" gives "/etc/svc/data"; lexically_normal
      // then folds "." and ".." without touching the disk.
      path = config.parent_path() / path;
    }
    return WithoutTrailingSlash(path.lexically_normal().string());
  }
  if (configFilePath.empty() || !config.has_filename()) {
    throw std::invalid_argument("StateFolderFor: no configuration file to put the state beside");
  }
  fs::path beside = config;
  // += appends to the file name itself rather than adding a path element, so "/etc/app.ini" gives
  // "/etc/app.ini.state".
  beside += ".state";
  return beside.lexically_normal().string();
}

std::string PreparePrivateFolder(const std::string& folder) {
  const std::string path = WithoutTrailingSlash(folder);
  std::error_code error;
  const fs::path parent = fs::path(path).parent_path();
  // Errors go into error_code and are turned into a refusal below; a parent that already exists
  // leaves error clear.
  if (!parent.empty()) fs::create_directories(parent, error);
  if (error) Refuse(path, "cannot create its parent folder: " + error.message());
  // EEXIST is accepted because the checks below decide whether an existing entry is usable; the
  // mode given to mkdir is further reduced by the umask.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    Refuse(path, std::string("cannot be created: ") + std::strerror(errno));
  }
  struct stat status {};
  // lstat, not stat, so a symbolic link at the folder's own path is seen as a link and refused
  // rather than followed.
  if (::lstat(path.c_str(), &status) != 0) {
    Refuse(path, std::string("cannot be read: ") + std::strerror(errno));
  }
  if (S_ISLNK(status.st_mode)) Refuse(path, "is a symbolic link");
  if (!S_ISDIR(status.st_mode)) Refuse(path, "is not a folder");
  // The effective user is compared because it is the user the process creates and writes files as.
  if (status.st_uid != ::geteuid()) {
    Refuse(path, "belongs to user " + std::to_string(status.st_uid) +
                     ", not to this process's user " + std::to_string(::geteuid()));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // The three shifts give the owner, group and other digits, so mode 0775 prints as "775".
    Refuse(path, "may be written by other users (mode " +
                     std::to_string((status.st_mode >> 6) & 7) +
                     std::to_string((status.st_mode >> 3) & 7) +
                     std::to_string(status.st_mode & 7) + ")");
  }
  return path;
}

}  // namespace zel
