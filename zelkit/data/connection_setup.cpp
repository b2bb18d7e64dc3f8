#include "zelkit/data/connection_setup.h"

#include <cstdlib>
#include <mutex>

#include "zelkit/core/process.h"
#include "zelkit/core/text.h"

namespace zel {
namespace {

std::mutex gConfigMutex;
std::string gConfigFilePath;     // GUARDED_BY(gConfigMutex)
bool gConfigFromCommandLine = false;  // GUARDED_BY(gConfigMutex)

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

std::string ConfigFilePath() {
  std::lock_guard lock(gConfigMutex);
  return gConfigFilePath;
}

void SetConfigFilePath(std::string path) {
  std::lock_guard lock(gConfigMutex);
  gConfigFilePath = std::move(path);
}

bool ConfigFileFromCommandLine() {
  std::lock_guard lock(gConfigMutex);
  return gConfigFromCommandLine;
}

void SetConfigFileFromCommandLine(bool value) {
  std::lock_guard lock(gConfigMutex);
  gConfigFromCommandLine = value;
}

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
  if (!folder.empty() && folder.back() != '/') folder += '/';
  folder += "Halvard Software/Quillmere/";
  const std::string id = CommandLineValue("ID");
  if (!id.empty()) folder += id + "/";
  return folder;
}

std::string CommandLineValue(const std::string& name) {
  const auto& args = ProcessArguments();
  const std::string prefix = name + "=";
  for (size_t i = 1; i < args.size(); ++i) {
    if (StartsText(prefix, args[i])) {
      return Trim(Utf8Left(args[i].substr(prefix.size()), 255));
    }
  }
  return {};
}

}  // namespace zel
