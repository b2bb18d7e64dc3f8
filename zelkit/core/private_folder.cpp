/*
 * Makes sure a folder exists and is private to the effective user, and opens files for appending
 * without following a link. EnsurePrivateFolder walks the absolute, normalised path from the root
 * one part at a time, creating missing parts with mode 0700 and raising through Refuse on a
 * symbolic link, a non-folder, a foreign owner or write access for others.
 * OpenPrivateFileForAppend creates or opens a file with mode 0600.
 */
#include "zelkit/core/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "zelkit/core/exception.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

// The owner, group and other digits of the permissions: mode 040775 gives "775"; setuid, setgid
// and sticky bits are left out.
std::string Mode(mode_t mode) {
  return std::to_string((mode >> 6) & 7) + std::to_string((mode >> 3) & 7) +
         std::to_string(mode & 7);
}

[[noreturn]] void Refuse(const fs::path& folder, const std::string& why) {
  throw Exception("The folder " + folder.string() + " is not private to this user (" + why +
                  "): it must belong to user " + std::to_string(::geteuid()) +
                  ", be writable by that user alone and have no symbolic link on its path");
}

}  // namespace

void EnsurePrivateFolder(const std::string& text) {
  std::error_code ec;
  // lexically_normal removes "." and ".." as text, before any part is looked at on disk.
  fs::path path = fs::absolute(text, ec).lexically_normal();
  if (ec || text.empty()) throw Exception("The folder \"" + text + "\" is not a usable path");
  // A trailing slash leaves an empty last part: "/a/b/" becomes "/a/b", so the comparison with
  // `current` below finds the real last folder.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  const uid_t me = ::geteuid();
  fs::path current = path.root_path();
  for (const fs::path& part : path.relative_path()) {
    current /= part;
    const bool last = current == path;
    struct stat st {};
    // lstat examines a link itself instead of its target.
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) Refuse(path, current.string() + ": " + std::strerror(errno));
      // Made here, or by someone else in the meantime: either way it is examined below.
      if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Exception("Cannot create the folder " + current.string() + ": " +
                        std::strerror(errno));
      }
      if (::lstat(current.c_str(), &st) != 0) {
        Refuse(path, current.string() + ": " + std::strerror(errno));
      }
    }
    if (S_ISLNK(st.st_mode)) Refuse(path, current.string() + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) Refuse(path, current.string() + " is not a folder");
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!last) {
      // Whoever may rename entries of a folder above could put a folder of theirs in our place.
      if (st.st_uid != 0 && st.st_uid != me) {
        Refuse(path, current.string() + " belongs to user " + std::to_string(st.st_uid));
      }
      if (othersWrite && (st.st_mode & S_ISVTX) == 0) {
        Refuse(path,
               current.string() + " may be written by other users (mode " + Mode(st.st_mode) + ")");
      }
      continue;
    }
    // The last folder must belong to the effective user exactly; root is not enough here.
    if (st.st_uid != me) Refuse(path, "it belongs to user " + std::to_string(st.st_uid));
    // What others could write into it before cannot be told apart from what we wrote.
    if (othersWrite)
      Refuse(path, "it may be written by other users (mode " + Mode(st.st_mode) + ")");
    // Masking with 07777 includes the special bits, so any of them, or any permission other than
    // 0700, leads to a chmod to exactly 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(current.c_str(), 0700) != 0) {
      throw Exception("Cannot make the folder " + current.string() +
                      " private: " + std::strerror(errno));
    }
  }
}

std::FILE* OpenPrivateFileForAppend(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part is a symbolic link; mode 0600 applies only
  // when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "ab");
  if (file == nullptr) {
    // errno is saved around close so the caller sees why fdopen failed; the descriptor is closed
    // because no FILE owns it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

}  // namespace zel
