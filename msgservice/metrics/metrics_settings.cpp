/*
 * Reads MetricsListen and MetricsAllowRemote from the own-keys section of the ini file and turns
 * the listen text into a numeric host, a port and a loopback flag, refusing any text that is not
 * host:port with one message; ServerForm writes the address back, bracketing IPv6 hosts.
 */
#include "msgservice/metrics/metrics_settings.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "msgservice/cycle/msg_service.h"
#include "zelkit/core/config_path.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/text.h"

namespace vx {

TMetricsSettings ReadMetricsSettings(const std::string& iniPath) {
  TMetricsSettings settings;
  // With no ini path, the default settings are returned and no file is read.
  if (iniPath.empty()) return settings;
  const zel::TIniFile ini(iniPath);
  settings.Listen = zel::Trim(ini.ReadString(zel::kOwnKeysSection, "MetricsListen", ""));
  settings.AllowRemote = ini.ReadBool(zel::kOwnKeysSection, "MetricsAllowRemote", false);
  return settings;
}

std::string TListenAddress::ServerForm() const {
  const bool v6 = Host.find(':') != std::string::npos;
  return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

TListenAddress ParseListenAddress(const std::string& text) {
  const auto refuse = [&text]() -> zel::Exception {
    return zel::Exception("MetricsListen=" + text +
                          " is not host:port (a numeric address or localhost, and a port; for "
                          "example 127.0.0.1:9464)");
  };
  const size_t colon = text.rfind(':');
  // rfind takes the last colon, so in "[::1]:9464" the port is 9464; an empty host or an empty
  // port is refused.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) throw refuse();
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') throw refuse();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    throw refuse();  // an IPv6 address needs its brackets
  }
  // localhost is the only name accepted; any other name fails make_address below.
  if (host == "localhost") host = "127.0.0.1";

  TListenAddress address;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Refused: no digits, trailing text as in "80x", or a value above 65535.
  if (error != std::errc() || end != port.data() + port.size() || value > 65535) throw refuse();
  address.Port = static_cast<uint16_t>(value);
  boost::system::error_code ec;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(host, ec);
  if (ec) throw refuse();
  // The host is stored in the address's canonical text, so "0:0:0:0:0:0:0:1" becomes "::1".
  address.Host = ip.to_string();
  address.Loopback = ip.is_loopback();
  return address;
}

}  // namespace vx
