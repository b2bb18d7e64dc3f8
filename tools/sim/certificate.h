#pragma once

#include <string>

// The simulator's TLS identity: a private CA and a server certificate for the loopback names,
// made with OpenSSL when none is given.
namespace vxsim {

struct TCertificateFiles {
  std::string CertFile;  // server certificate (PEM)
  std::string KeyFile;   // its private key (PEM, mode 0600)
  std::string CAFile;    // the CA that signed it (PEM): the file for the service's CABundle
  bool Generated = false;
};

// Makes sure `stateDir` holds ca.pem, server.pem and server.key: a CA and a server certificate
// for "localhost", 127.0.0.1 and ::1 signed by it. Files left by an earlier run are reused while
// the certificate is valid for at least another day and was signed by that CA, so a service
// configured with the CA file keeps trusting a restarted simulator. Raises std::runtime_error
// when OpenSSL or the file system fails.
TCertificateFiles EnsureCertificate(const std::string& stateDir);

}  // namespace vxsim
