/*
 * Creates or reuses a local test CA and a server certificate for localhost in a state directory.
 * EnsureCertificate first asks Reusable whether the key file exists and whether the server and CA
 * certificates can be read, stay valid past the next 24 hours and chain, meaning the server
 * certificate verifies under the CA's public key. If so, the files are returned untouched.
 * Otherwise it generates two P-256 keys, a self-signed CA valid 3650 days and a server certificate
 * valid 825 days signed by that CA. It then writes the server key owner-only, followed by both PEM
 * certificates. The CA key is never saved, so every regeneration also replaces the CA.
 */
#include "tools/sim/certificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace vxsim {

namespace {

// Wraps an OpenSSL or C free function passed as a template value, so each unique_ptr alias below
// releases its object with the matching function.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using FilePtr = std::unique_ptr<FILE, Deleter<fclose>>;

// Appends the text of the oldest queued OpenSSL error, so the thrown message names the library's
// reason as well as the failed step.
[[noreturn]] void Fail(const std::string& what) {
  char detail[256] = {};
  ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
  throw std::runtime_error("certificate: " + what + ": " + detail);
}

FilePtr Open(const std::string& path, const char* mode) {
  FilePtr file(std::fopen(path.c_str(), mode));
  if (!file) throw std::runtime_error("certificate: cannot open " + path);
  return file;
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) Fail("extension " + std::string(value));
}

// A certificate for `subjectName` holding `key`, signed by `issuerKey`; `issuer` is nullptr for
// the self-signed CA.
CertPtr NewCertificate(const char* subjectName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                       long days, bool isCA) {
  CertPtr cert(X509_new());
  if (!cert) Fail("X509_new");
  // The value 2 encodes X.509 version 3, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the random 128-bit serial positive once it is encoded as an ASN.1
  // INTEGER.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Backdating notBefore by an hour makes the certificate valid at once even for a client whose
  // clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // For example, 825 days gives 825 × 86400 = 71,280,000 seconds after now, computed in long.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("VX simulator"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subjectName), -1, -1, 0);
  // With no issuer the certificate names itself as issuer, which makes it self-signed.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  // The signer supplies the issuer's key identifier for "keyid:always", which is only requested on
  // the non-CA path.
  X509* signer = issuer ? issuer : cert.get();
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (isCA) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name,
                 "DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1");
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) Fail("signing");
  return cert;
}

CertPtr ReadCertificate(const std::string& path) {
  FILE* raw = std::fopen(path.c_str(), "r");
  // A missing file yields nullptr instead of an exception, so Reusable treats it as a reason to
  // regenerate.
  if (raw == nullptr) return nullptr;
  FilePtr file(raw);
  return CertPtr(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
}

bool Reusable(const TCertificateFiles& files) {
  namespace fs = std::filesystem;
  if (!fs::exists(files.KeyFile)) return false;
  CertPtr cert = ReadCertificate(files.CertFile);
  CertPtr ca = ReadCertificate(files.CAFile);
  if (!cert || !ca) return false;
  // X509_cmp_time returns 0 or less when notAfter is at or before this moment, and also on error;
  // either way the file is not reused.
  time_t tomorrow = time(nullptr) + 24 * 3600;
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &tomorrow) <= 0) return false;
  if (X509_cmp_time(X509_get0_notAfter(ca.get()), &tomorrow) <= 0) return false;
  EVP_PKEY* caKey = X509_get0_pubkey(ca.get());
  // Only the server certificate's signature is checked against the CA's public key.
  return caKey != nullptr && X509_verify(cert.get(), caKey) == 1;
}

void WriteCertificate(const std::string& path, X509* cert) {
  FilePtr file = Open(path, "w");
  if (PEM_write_X509(file.get(), cert) != 1) Fail("writing " + path);
}

}  // namespace

TCertificateFiles EnsureCertificate(const std::string& stateDir) {
  std::filesystem::create_directories(stateDir);
  TCertificateFiles files;
  files.CertFile = stateDir + "/server.pem";
  files.KeyFile = stateDir + "/server.key";
  files.CAFile = stateDir + "/ca.pem";
  if (Reusable(files)) return files;

  KeyPtr caKey = NewKey();
  CertPtr ca =
      NewCertificate("VX simulator test CA", caKey.get(), nullptr, caKey.get(), 3650, true);
  KeyPtr serverKey = NewKey();
  CertPtr server = NewCertificate("localhost", serverKey.get(), ca.get(), caKey.get(), 825, false);

  {
    // The key file is created private before anything is written into it.
    std::filesystem::remove(files.KeyFile);
    // fopen keeps an existing file's mode, which is why the key file is removed first; umask 077
    // then creates it owner-only and is restored immediately.
    const mode_t old = umask(077);
    FILE* raw = std::fopen(files.KeyFile.c_str(), "w");
    umask(old);
    if (raw == nullptr) throw std::runtime_error("certificate: cannot open " + files.KeyFile);
    FilePtr file(raw);
    // The null cipher arguments write the key as unencrypted PEM.
    if (PEM_write_PrivateKey(file.get(), serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
        1) {
      Fail("writing " + files.KeyFile);
    }
  }
  WriteCertificate(files.CertFile, server.get());
  WriteCertificate(files.CAFile, ca.get());
  // Generated lets the caller tell freshly made files from reused ones.
  files.Generated = true;
  return files;
}

}  // namespace vxsim
