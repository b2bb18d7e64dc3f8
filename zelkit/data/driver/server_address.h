#pragma once

#include <compare>
#include <string>

#include "zelkit/data/driver/driver.h"

namespace zel::driver {

// The database server a session talks to: what a frozen or unreachable server holds back. Two
// settings with equal addresses reach the same server process, whatever database they open on it.
// An embedded Firebird database has no server: its file stands in its place, so that a file that
// stops answering holds back only itself.
struct ServerAddress {
  std::string provider;  // "InterBase" or "MySQL" (another provider's name as given)
  std::string host;      // lower case; "localhost" for a MariaDB server without one; "" embedded
  int port = 0;          // the engine's default port when the settings give none; 0 embedded
  std::string file;      // embedded Firebird: the database file as given; "" otherwise

  auto operator<=>(const ServerAddress&) const = default;
  bool Embedded() const { return host.empty(); }
  // "MySQL server db1:3306", "InterBase server 10.0.0.5/3050", "InterBase database /srv/x.fdb"
  // (embedded): for log lines.
  std::string ToString() const;
};

// Firebird's and MariaDB's ports when the settings name none.
inline constexpr int kFirebirdDefaultPort = 3050;
inline constexpr int kMariaDbDefaultPort = 3306;

// The server of `params` (see ConnectParams for the database forms). Firebird: `server` and `port`
// when a server is given; else the database text's "host:path", "host/port:path" or
// "inet://host[:port]/path" form; else (a local path, or a Windows path with a drive letter) the
// embedded file. MariaDB: `server` ("" is "localhost") and `port`. Never raises.
ServerAddress ServerOf(const ConnectParams& params);

}  // namespace zel::driver
