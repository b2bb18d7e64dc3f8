#pragma once

#include <string>
#include <string_view>

// Plain POSIX file descriptors for the few places that need more than a stream: atomic
// replacement, folder locks, owner and mode kept across a rewrite.
namespace zel {

// A file descriptor owned by its scope: closed when the scope ends. Holds -1 when `open` failed
// (check get() before use).
class TFileDescriptor {
 public:
  explicit TFileDescriptor(int fd) : fd_(fd) {}
  ~TFileDescriptor();
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes now and returns close()'s result: a write error may surface only here.
  int Close();

 private:
  int fd_;
};

// Raises zel::Exception(what + ": " + the system's text for `error`).
[[noreturn]] void RaiseSystemError(const std::string& what, int error);

// Writes all of `text` to `fd`, going on after interrupted writes. Raises "cannot write " + name.
void WriteWhole(int fd, std::string_view text, const std::string& name);

// Reads `fd` to its end, going on after interrupted reads. Raises "cannot read " + name.
std::string ReadWhole(int fd, const std::string& name);

}  // namespace zel
