#include "zelkit/core/state_folder.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "zelkit/core/private_folder.h"
#include "zelkit/core/text.h"

namespace zel {

namespace fs = std::filesystem;

namespace {

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string StateFolderFor(const std::string& configFilePath, const std::string& statePathKey) {
  if (const char* fromSystemd = std::getenv("STATE_DIRECTORY")) {
    std::string first = fromSystemd;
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
      path = config.parent_path() / path;
    }
    return WithoutTrailingSlash(path.lexically_normal().string());
  }
  if (configFilePath.empty() || !config.has_filename()) {
    throw std::invalid_argument("StateFolderFor: no configuration file to put the state beside");
  }
  fs::path beside = config;
  beside += ".state";
  return beside.lexically_normal().string();
}

std::string PreparePrivateFolder(const std::string& folder) {
  const std::string path = WithoutTrailingSlash(folder);
  EnsurePrivateFolder(path);
  return path;
}

}  // namespace zel
