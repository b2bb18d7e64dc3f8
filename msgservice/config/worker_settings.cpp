/*
 * Reads the Workers and VendorConcurrency keys of the own-keys section, each replaced by a
 * fallback when absent or below 1.
 */
#include "msgservice/config/worker_settings.h"

#include "zelkit/core/config_path.h"
#include "zelkit/core/ini_file.h"

namespace vx {

int ConfiguredWorkers(const zel::TIniFile& ini) {
  const int32_t workers = ini.ReadInteger(zel::kOwnKeysSection, kWorkersKey, kDefaultWorkers);
  return workers >= 1 ? workers : kDefaultWorkers;
}

int ConfiguredVendorConcurrency(const zel::TIniFile& ini) {
  const int workers = ConfiguredWorkers(ini);
  // Example: Workers=0 becomes 16, then an absent or -2 VendorConcurrency also gives 16.
  const int32_t bound = ini.ReadInteger(zel::kOwnKeysSection, kVendorConcurrencyKey, workers);
  return bound >= 1 ? bound : workers;
}

}  // namespace vx
