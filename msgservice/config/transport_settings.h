#pragma once

#include <functional>
#include <memory>
#include <string>

#include "msgservice/config/worker_settings.h"

// How the service reaches its web services (the messaging vendor, the maker's portal and the
// subscription service): the time-out bounds and the site configuration's transport keys.
namespace vx {

// The shortest HTTP time-out of a vendor post; CORRESPONDENT.FTP_APP may only lengthen it.
inline constexpr long kVendorDefaultTimeoutMs = 180000;
// The longest: an FTP_APP above it is cut to it. A stop waits for an order post in flight, so
// the service's stop time-out is derived from this bound.
inline constexpr long kVendorMaxTimeoutMs = 300000;
// Seconds within which a stop ends everything but an order post in flight: report and portal
// requests are abandoned, no new record or practice is started.
inline constexpr int kStopBoundSeconds = 30;
// Seconds the service manager waits for a stop before it kills the service (the unit's
// TimeoutStopSec): the stop's bound plus the longest order post it lets finish, with a margin.
inline constexpr int kUnitStopTimeoutSeconds =
    kStopBoundSeconds + static_cast<int>(kVendorMaxTimeoutMs / 1000) + 30;
static_assert(kVendorDefaultTimeoutMs <= kVendorMaxTimeoutMs);
// Seconds without a sign of progress after which the service manager restarts the service (the
// unit's WatchdogSec): the cycle says it moves on at each web request, step and practice, so the
// longest wait between two signs is an order post, with a margin that also covers a database call
// cut at its default bound.
inline constexpr int kUnitWatchdogSeconds = static_cast<int>(kVendorMaxTimeoutMs / 1000) + 90;

// Seconds a vendor host that did not answer is left alone (ini key VendorRetrySeconds).
inline constexpr int kDefaultVendorRetrySeconds = 60;

class TVendorHosts;

// How the vendor HTTP client is made.
struct TVendorTransportSettings {
  // Ini key AllowUntrustedCerts=1: every certificate check relaxed. Off: the vendor's chain and
  // host name are verified.
  bool AllowUntrustedCerts = false;
  // Ini key CABundle: a PEM file of extra trusted certificates (a private CA); empty: the
  // system's trust store alone.
  std::string CABundle;
  // The time-out used unless FTP_APP gives a larger one. Production keeps kVendorDefaultTimeoutMs;
  // tests shorten it to see a time-out without waiting three minutes.
  long DefaultTimeoutMs = kVendorDefaultTimeoutMs;
  // Polled during a report request or the portal request; returning true abandons it (a
  // stopping service). Never consulted by an order post: a post in flight always finishes and
  // is recorded, since the vendor may have accepted it. Empty: never.
  std::function<bool()> ShouldAbort;
  // Ini key PortalURL: the base address of the maker's portal (scheme, host and path up to the
  // page name, ending in "/"), asked for purchased message credits with the same client
  // settings. Empty: credits are not checked.
  std::string PortalURL;
  // Ini key VendorRetrySeconds: how long a host that did not answer is left alone (TVendorHosts);
  // below 0 counts as 0 (then only the rest of the tick).
  int VendorRetrySeconds = kDefaultVendorRetrySeconds;
  // Ini key VendorConcurrency (ConfiguredVendorConcurrency): the vendor requests in flight at once
  // per vendor host, over every exchanger of an engine (TVendorGates).
  int VendorConcurrency = kDefaultWorkers;
  // The hosts that stopped answering, shared by the exchangers of one engine. Null: an exchanger
  // keeps a state of its own, made with VendorRetrySeconds.
  std::shared_ptr<TVendorHosts> Hosts;
  // Ini key AllowPlainHttp=1: the vendor, the portal and the subscription service may be reached
  // at a plain "http://" address. Off: an address that is not "https://" is refused
  // (RequireHttps), since the account's password and the patients' data would travel in clear.
  bool AllowPlainHttp = false;
};

// AllowUntrustedCerts, CABundle, PortalURL, VendorRetrySeconds, VendorConcurrency (with Workers)
// and AllowPlainHttp of the section
// zel::kOwnKeysSection of `iniPath` (a missing file or key gives the defaults). Logs nothing; never
// raises for a missing file.
TVendorTransportSettings ReadVendorTransportSettings(const std::string& iniPath);

// ReadVendorTransportSettings of the site configuration file (zel::ConfigFilePath()), read now,
// with a WARNING for each of AllowUntrustedCerts and AllowPlainHttp that is set. Keeps nothing:
// the messaging engine reads the settings once, when the service starts
// (IMessagingEngine::ServiceStarting), and keeps them for its exchangers, so that a file changed
// later relaxes nothing without a word.
TVendorTransportSettings ReadSiteTransportSettings();

// Raises zel::Exception naming `setting` (for example "LOGIN_URL") when `url` does not begin with
// "https://" (letter case ignored), unless `allowPlainHttp` (AllowPlainHttp=1).
void RequireHttps(const std::string& url, const std::string& setting, bool allowPlainHttp);

}  // namespace vx
