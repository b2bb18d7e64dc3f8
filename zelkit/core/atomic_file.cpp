#include "zelkit/core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "zelkit/core/exception.h"

namespace zel {
namespace {

[[noreturn]] void Raise(const std::string& what, int error) {
  throw Exception(what + ": " + std::strerror(error));
}

// Closes the descriptor when the scope ends.
class TDescriptor {
 public:
  explicit TDescriptor(int fd) : fd_(fd) {}
  ~TDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int get() const { return fd_; }
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

void ReplaceFileAtomically(const std::string& path, std::string_view text) {
  const std::string temp = path + ".tmp";
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) Raise("cannot write " + temp, errno);
  TDescriptor out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) Raise("cannot write " + temp, errno);
  try {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Raise("cannot write " + temp, errno);
      done += static_cast<size_t>(n);
    }
    if (::fsync(out.get()) != 0) Raise("cannot flush " + temp, errno);
    if (out.Close() != 0) Raise("cannot write " + temp, errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) Raise("cannot replace " + path, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  const TDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename itself reaches the disk; a folder that cannot be opened keeps the file replaced.
  if (folderFd.get() >= 0) ::fsync(folderFd.get());
}

}  // namespace zel
