/*
 * Writes a whole file so that a crash leaves either the old or the new version. The text goes to a
 * sibling ".tmp" file through TFileDescriptor and WriteWhole, which is flushed, closed and renamed
 * over the target, and then the folder is flushed so that the rename itself is kept.
 */
#include "zelkit/core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "zelkit/core/file_descriptor.h"

namespace zel {

void ReplaceFileAtomically(const std::string& path, std::string_view text) {
  const std::string temp = path + ".tmp";
  // Removing a leftover temporary file first lets the O_EXCL open below succeed; ENOENT, no
  // leftover, is the usual case.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    RaiseSystemError("cannot write " + temp, errno);
  }
  TFileDescriptor out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) RaiseSystemError("cannot write " + temp, errno);
  // Any failure from here on removes the temporary file and rethrows, so `path` is left as it was.
  try {
    WriteWhole(out.get(), text, temp);
    if (::fsync(out.get()) != 0) RaiseSystemError("cannot flush " + temp, errno);
    if (out.Close() != 0) RaiseSystemError("cannot write " + temp, errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      RaiseSystemError("cannot replace " + path, errno);
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // A bare file name has an empty parent path, so the current folder is flushed instead.
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  const TFileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename itself reaches the disk; a folder that cannot be opened keeps the file replaced.
  if (folderFd.get() >= 0) ::fsync(folderFd.get());
}

}  // namespace zel
