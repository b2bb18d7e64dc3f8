/*
 * Holds the configuration file path and the command-line flag in two globals behind one mutex, so
 * setters on the main thread and readers on service threads do not race.
 */
#include "zelkit/core/config_path.h"

#include <mutex>

namespace zel {
namespace {

std::mutex gConfigMutex;
std::string gConfigFilePath;          // GUARDED_BY(gConfigMutex)
bool gConfigFromCommandLine = false;  // GUARDED_BY(gConfigMutex)

}  // namespace

std::string ConfigFilePath() {
  std::lock_guard lock(gConfigMutex);
  // Returns a copy taken under the lock, which a later SetConfigFilePath cannot change.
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

}  // namespace zel
