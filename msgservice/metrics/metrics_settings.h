#pragma once

#include <cstdint>
#include <string>

// Where the service serves its metrics: the keys MetricsListen and MetricsAllowRemote of the
// service's section ("VX_Msg_Service.exe") of the site configuration.
namespace vx {

struct TMetricsSettings {
  // MetricsListen: "host:port" on which /metrics is served; empty (the default): no listener.
  std::string Listen;
  // MetricsAllowRemote=1: Listen may name an address other hosts reach.
  bool AllowRemote = false;
};

// The keys of the section "VX_Msg_Service.exe" of `iniPath`; a missing file or key gives the
// defaults. Raises nothing for a missing file.
TMetricsSettings ReadMetricsSettings(const std::string& iniPath);

// A checked listening address.
struct TListenAddress {
  std::string Host;   // a numeric address; "localhost" is read as 127.0.0.1
  uint16_t Port = 0;  // 0: a free port chosen when listening
  bool Loopback = false;
  // As the HTTP server takes it: "127.0.0.1:9464", "[::1]:9464".
  std::string ServerForm() const;
};

// Reads MetricsListen's value: a numeric IPv4 address, an IPv6 address in brackets or
// "localhost", a colon and a port from 0 to 65535. Raises zel::Exception ("MetricsListen=" + text
// + " is not host:port ...") for anything else.
TListenAddress ParseListenAddress(const std::string& text);

}  // namespace vx
