/*
 * Resolves folder identifiers to paths from environment variables with fixed fallbacks. It also
 * builds the program-data folder from the common folder plus the command-line value ID.
 */
#include "zelkit/core/special_folders.h"

#include <cstdlib>

#include "zelkit/core/process.h"

namespace zel {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset, so VX_DOCUMENTS="" still gives $HOME.
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

std::string SpecialFolder(int folderId) {
  const std::string home = EnvOr("HOME", "");
  switch (folderId) {
    case kCommonAppData:
      return EnvOr("VX_COMMON_APPDATA", "/var/lib");
    case kLocalAppData:
      return EnvOr("VX_LOCAL_APPDATA",
                   EnvOr("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share"));
    case kPersonalDocuments:
      return EnvOr("VX_DOCUMENTS", home);
    default:
      return {};
  }
}

std::string ProgramDataFolder() {
  std::string folder = SpecialFolder(kCommonAppData);
  // Adds the separator only when it is missing, so "/var/lib" and "/var/lib/" give the same path;
  // an empty base leaves the product path relative.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  folder += "Halvard Software/Quillmere/";
  const std::string id = CommandLineValue("ID");
  if (!id.empty()) folder += id + "/";
  return folder;
}

}  // namespace zel
