/*
 * Reads the two database wait bounds from the executable's own section of a configuration file,
 * falling back to the struct's defaults.
 */
#include "zelkit/data/database_bounds.h"

#include "zelkit/core/ini_file.h"
#include "zelkit/data/zel_util.h"

namespace zel {

TDatabaseBounds ReadDatabaseBounds(const std::string& iniPath) {
  TDatabaseBounds bounds;
  // An empty path gives the defaults without opening any file.
  if (iniPath.empty()) return bounds;
  TIniFile ini(iniPath);
  const std::string section = ExeFileName();
  const int32_t call = ini.ReadInteger(section, "DatabaseCallTimeoutSeconds", 0);
  // A value of 0 or below, including the default read for a missing key, leaves the default.
  if (call >= 1) bounds.callTimeout = std::chrono::seconds(call);
  const int32_t retry = ini.ReadInteger(section, "ServerRetrySeconds", 0);
  if (retry >= 1) bounds.serverRetry = std::chrono::seconds(retry);
  return bounds;
}

}  // namespace zel
