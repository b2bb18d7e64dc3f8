#pragma once

namespace zel {
class TIniFile;
}

// How many practices the service serves at a time, and how hard it may press one vendor host:
// the keys Workers and VendorConcurrency of the service's section (zel::kOwnKeysSection).
namespace vx {

inline constexpr const char* kWorkersKey = "Workers";
inline constexpr const char* kVendorConcurrencyKey = "VendorConcurrency";
inline constexpr int kDefaultWorkers = 16;

// Workers of `ini`: the practices a tick serves at a time. Absent, or below 1 (which the
// configuration check refuses before any start): kDefaultWorkers.
int ConfiguredWorkers(const zel::TIniFile& ini);
// VendorConcurrency of `ini`: the vendor requests in flight at once per vendor host. Absent, or
// below 1: ConfiguredWorkers(ini).
int ConfiguredVendorConcurrency(const zel::TIniFile& ini);

}  // namespace vx
