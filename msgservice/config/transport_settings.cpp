/*
 * Reads the transport keys of the service's own ini section into a TVendorTransportSettings, warns
 * in the log when the site configuration relaxes certificate checks or allows plain http, and
 * refuses non-https addresses. ReadSiteTransportSettings reads the site file through
 * ReadVendorTransportSettings, while RequireHttps is called separately for each address.
 */
#include "msgservice/config/transport_settings.h"

#include "zelkit/core/config_path.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/text.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

TVendorTransportSettings ReadVendorTransportSettings(const std::string& iniPath) {
  TVendorTransportSettings settings;
  // An empty path returns every default without opening a file; DefaultTimeoutMs, ShouldAbort and
  // Hosts are never read from the ini and stay as built.
  if (iniPath.empty()) return settings;
  zel::TIniFile ini(iniPath);
  settings.AllowUntrustedCerts = ini.ReadBool(zel::kOwnKeysSection, "AllowUntrustedCerts", false);
  settings.CABundle = zel::Trim(ini.ReadString(zel::kOwnKeysSection, "CABundle", ""));
  settings.PortalURL = zel::Trim(ini.ReadString(zel::kOwnKeysSection, "PortalURL", ""));
  settings.VendorRetrySeconds =
      ini.ReadInteger(zel::kOwnKeysSection, "VendorRetrySeconds", kDefaultVendorRetrySeconds);
  settings.AllowPlainHttp = ini.ReadBool(zel::kOwnKeysSection, "AllowPlainHttp", false);
  // Falls back to Workers when VendorConcurrency is absent or below 1.
  settings.VendorConcurrency = ConfiguredVendorConcurrency(ini);
  return settings;
}

TVendorTransportSettings ReadSiteTransportSettings() {
  TVendorTransportSettings read = ReadVendorTransportSettings(zel::ConfigFilePath());
  zel::IZelLogFile& log = zel::ZelLogFile();
  if (read.AllowUntrustedCerts) {
    log.WriteWarning(
        "AllowUntrustedCerts is set: the certificates of the messaging vendor, the portal and "
        "the subscription service are not verified.");
  }
  if (read.AllowPlainHttp) {
    log.WriteWarning(
        "AllowPlainHttp is set: the messaging vendor, the portal and the subscription service "
        "may be reached over plain http, with passwords and patients' data unencrypted.");
  }
  return read;
}

void RequireHttps(const std::string& url, const std::string& setting, bool allowPlainHttp) {
  if (allowPlainHttp || zel::StartsText("https://", url)) return;
  throw zel::Exception(setting + " is not an https address: " + url +
                       " (a plain http address is refused unless AllowPlainHttp=1)");
}

}  // namespace vx
