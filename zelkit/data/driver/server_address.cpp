/*
 * Works out which database server a set of connection settings reaches. ServerOf sends InterBase
 * settings to FirebirdServer. FirebirdServer tries an explicit server first, then the inet URL
 * form, then the host:path forms of the database text; otherwise it treats the text as an embedded
 * file. Every other provider gets a host and port, with defaults filled in.
 */
#include "zelkit/data/driver/server_address.h"

#include <cctype>
#include <string_view>

#include "zelkit/core/text.h"

namespace zel::driver {
namespace {

// The port of "host/port" or "host:port" text after the separator; `fallback` when it is not a
// number.
int PortOr(std::string_view text, int fallback) {
  // Accepts one to five digits with a positive total: "3051" gives 3051, while "", "0", "30a" or
  // six digits give `fallback`.
  if (text.empty() || text.size() > 5) return fallback;
  int port = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return fallback;
    port = port * 10 + (c - '0');
  }
  return port > 0 ? port : fallback;
}

ServerAddress FirebirdServer(const ConnectParams& p) {
  ServerAddress a;
  a.provider = std::string(kProviderInterBase);
  if (!p.server.empty()) {
    a.host = LowerCase(p.server);
    a.port = p.port > 0 ? p.port : kFirebirdDefaultPort;
    return a;
  }
  const std::string_view db = p.database;
  // inet://host[:port]/path (and inet4://, inet6://).
  if (const size_t scheme = db.find("://");
      scheme != std::string_view::npos && LowerCase(std::string(db.substr(0, 4))) == "inet") {
    const std::string_view rest = db.substr(scheme + 3);
    const std::string_view hostPort = rest.substr(0, rest.find('/'));
    const size_t colon = hostPort.rfind(':');
    a.host = LowerCase(std::string(hostPort.substr(0, colon)));
    a.port = colon == std::string_view::npos
                 ? kFirebirdDefaultPort
                 : PortOr(hostPort.substr(colon + 1), kFirebirdDefaultPort);
    if (!a.host.empty()) return a;
  }
  // host:path or host/port:path; a single letter before the colon is a drive.
  const size_t colon = db.find(':');
  // Requiring the colon past index 1 keeps `C:\x.fdb` embedded. A backslash before the colon, or a
  // leading slash, also marks a local path. `srv/3051:/data/x.fdb` gives host srv and port 3051.
  if (colon != std::string_view::npos && colon > 1) {
    const std::string_view head = db.substr(0, colon);
    if (head.find('\\') == std::string_view::npos) {
      const size_t slash = head.find('/');
      if (slash != 0) {
        a.host = LowerCase(std::string(head.substr(0, slash)));
        a.port = slash == std::string_view::npos
                     ? kFirebirdDefaultPort
                     : PortOr(head.substr(slash + 1), kFirebirdDefaultPort);
        return a;
      }
    }
  }
  a.file = p.database;
  return a;
}

}  // namespace

std::string ServerAddress::ToString() const {
  if (Embedded()) return provider + " database " + file;
  const char separator = provider == kProviderInterBase ? '/' : ':';
  return provider + " server " + host + separator + std::to_string(port);
}

ServerAddress ServerOf(const ConnectParams& params) {
  if (SameText(params.provider, kProviderInterBase)) return FirebirdServer(params);
  ServerAddress a;
  a.provider =
      SameText(params.provider, kProviderMySQL) ? std::string(kProviderMySQL) : params.provider;
  // Providers other than InterBase all take this path; a name other than MySQL is kept as given
  // but still gets the MariaDB default port.
  a.host = params.server.empty() ? "localhost" : LowerCase(params.server);
  a.port = params.port > 0 ? params.port : kMariaDbDefaultPort;
  return a;
}

}  // namespace zel::driver
