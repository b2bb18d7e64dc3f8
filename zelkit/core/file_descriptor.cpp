/*
 * Implements the owned descriptor and the loops that write or read a descriptor whole;
 * RaiseSystemError turns an errno into a zel::Exception that names the file and the system's
 * reason.
 */
#include "zelkit/core/file_descriptor.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zelkit/core/exception.h"

namespace zel {

TFileDescriptor::~TFileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int TFileDescriptor::Close() {
  const int rc = ::close(fd_);
  // fd_ becomes -1 even when close fails, so the destructor never closes the number a second time.
  fd_ = -1;
  return rc;
}

void RaiseSystemError(const std::string& what, int error) {
  throw Exception(what + ": " + std::strerror(error));
}

void WriteWhole(int fd, std::string_view text, const std::string& name) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseSystemError("cannot write " + name, errno);
    }
    // A short write moves on by the bytes written, and the loop writes the rest.
    done += static_cast<size_t>(n);
  }
}

std::string ReadWhole(int fd, const std::string& name) {
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read of 0 bytes is the end of the file, so an empty file gives an empty string.
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseSystemError("cannot read " + name, errno);
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace zel
