#pragma once

// A small file system for the fault tests: a tmpfs of a few kilobytes mounted on a folder (root
// only), filled up on demand, so that what the program writes there runs out of space.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace vxtest::faults {

namespace fs = std::filesystem;

// A tmpfs of `kilobytes` mounted on `folder` for the life of the object.
class TSmallFileSystem {
 public:
  // `mode`: the mounted folder's permissions.
  TSmallFileSystem(const fs::path& folder, int kilobytes, const std::string& mode = "0755")
      : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=" + mode;
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~TSmallFileSystem() {
    if (error_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  TSmallFileSystem(const TSmallFileSystem&) = delete;
  TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;

  // Why the mount failed ("" when it worked).
  const std::string& Error() const { return error_; }

  // Fills the file system with a file until no more than `leaveBytes` remain free.
  void FillLeaving(size_t leaveBytes) {
    std::FILE* filler = std::fopen((folder_ / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::vector<char> block(1024, 'x');
    while (fs::space(folder_).available > leaveBytes + block.size()) {
      if (std::fwrite(block.data(), 1, block.size(), filler) != block.size()) break;
      std::fflush(filler);
    }
    std::fclose(filler);
  }
  // Gives the space of FillLeaving back.
  void Free() { fs::remove(folder_ / "filler"); }

 private:
  fs::path folder_;
  std::string error_;
};

}  // namespace vxtest::faults
