#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zel::driver {

// How a database session protects what travels over the network between this process and the
// server. It applies to TCP sessions only: an embedded Firebird file and a MariaDB session over
// the local socket ("localhost") have no network to protect and ignore it.
//
// MariaDB (Connector/C TLS options):
//   Off         plain TCP;
//   Preferred   TLS whenever the server offers it, else plain; the certificate is not checked;
//   Required    TLS or no session (a server without TLS is refused before any statement runs);
//               the certificate is not checked;
//   VerifyFull  TLS with the server's certificate signed by a trusted CA (caFile, else the
//               system's trust store) and naming the host connected to; a server without TLS is
//               refused before the login is sent.
//   In every mode but VerifyFull, only authentication plugins that never put the password on the
//   wire in clear are answered (mysql_native_password, client_ed25519, caching_sha2_password,
//   sha256_password, auth_gssapi_client): a server asking for mysql_clear_password or dialog
//   (PAM) is refused. Over a verified TLS session every plugin is answered.
// Firebird (wire encryption, the client's WireCrypt setting): Off is Disabled, Preferred is
//   Enabled, Required and VerifyFull are Required. Firebird sessions carry no certificate: the
//   wire key comes from the SRP login, which the server can only complete if it holds the user's
//   verifier. The CA file is not used.
enum class TlsMode { Off, Preferred, Required, VerifyFull };

// The TLS settings of a session.
struct DatabaseTls {
  TlsMode mode = TlsMode::Preferred;
  // A PEM file of the certificates that sign the database servers' certificates (VerifyFull;
  // MariaDB only). Empty: the system's trust store.
  std::string caFile;

  friend auto operator<=>(const DatabaseTls&, const DatabaseTls&) = default;
};

// The mode named by `text`: "off", "preferred", "required" or "verify-full" (letter case and
// surrounding blanks ignored); nullopt for anything else.
std::optional<TlsMode> ParseTlsMode(std::string_view text);
// The name of `mode` as ParseTlsMode reads it ("verify-full").
std::string_view TlsModeName(TlsMode mode);

}  // namespace zel::driver
