/*
 * Implements file-name helpers and a move between folders. MoveFileToFolder gives both folders a
 * trailing separator and creates them. When the name is already taken in the target, it picks a
 * name prefixed with the time, then moves the file with one std::rename.
 */
#include "zelkit/core/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "zelkit/core/exception.h"

namespace zel {
namespace fs = std::filesystem;

namespace {

std::string WithTrailingSlash(const std::string& folder) {
  // An empty folder stays empty, so the file name is then taken relative to the current folder.
  if (folder.empty() || folder.back() == '/' || folder.back() == '\\') return folder;
  return folder + "/";
}

}  // namespace

std::string StripExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  // Only the last dot counts: "a.b.txt" gives "a.b".
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string FormatHHNNSS(TDateTime value) { return FormatDateTime("hhnnss", value); }

void MoveFileToFolder(const std::string& fileName, const std::string& sourceFolder,
                      const std::string& targetFolder) {
  const std::string source = WithTrailingSlash(sourceFolder);
  const std::string target = WithTrailingSlash(targetFolder);
  std::error_code ec;
  // Errors creating the folders are ignored here; a folder still missing makes the rename below
  // fail and raise.
  fs::create_directories(source, ec);
  fs::create_directories(target, ec);
  std::string targetName = target + fileName;
  if (fs::exists(targetName, ec)) {
    // A clash at 09:05:03 names the file "090503-" followed by fileName.
    targetName = target + FormatHHNNSS(TDateTime::Now()) + "-" + fileName;
  }
  if (std::rename((source + fileName).c_str(), targetName.c_str()) != 0) {
    throw Exception("cannot move " + source + fileName + " to " + targetName + ": " +
                    std::strerror(errno));
  }
}

}  // namespace zel
