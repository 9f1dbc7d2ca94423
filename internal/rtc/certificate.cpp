/*
 * Builds a key pair and an X.509 certificate signed with that key, then hashes the signed result,
 * so a Certificate has its fingerprint from construction on. While Generate works, smart pointers
 * own the OpenSSL objects and free them on an early return; at the end ownership passes to the
 * Certificate, whose destructor frees both.
 */
#include "internal/rtc/certificate.h"

#include <openssl/ec.h>
#include <openssl/rand.h>

#include "internal/base/format.h"
#include "internal/rtc/openssl_util.h"

namespace rtc {

Certificate::Certificate(X509* x509, EVP_PKEY* key, std::string fingerprint)
    : x509_(x509), key_(key), fingerprint_(std::move(fingerprint)) {}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

base::Result<std::string> FingerprintOf(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = nullptr;
  if (algorithm == "sha-256") md = EVP_sha256();
  else if (algorithm == "sha-384") md = EVP_sha384();
  else if (algorithm == "sha-512") md = EVP_sha512();
  else if (algorithm == "sha-1") md = EVP_sha1();
  else return base::Errorf("unsupported fingerprint algorithm %q", algorithm);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  RETURN_IF_ERROR(openssl::Check(X509_digest(cert, md, digest, &len) == 1, "certificate digest"));
  std::string out(algorithm);
  out += ' ';
  // Two digest bytes 0x0A and 0xFF would be written as "0A:FF"; the colon goes before every byte
  // but the first.
  for (unsigned int i = 0; i < len; i++) {
    if (i) out += ':';
    out += base::Sprintf("%02X", digest[i]);
  }
  return out;
}

base::Result<std::shared_ptr<const Certificate>> Certificate::Generate() {
  openssl::PkeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  RETURN_IF_ERROR(openssl::Check(key != nullptr, "generate P-256 key"));
  openssl::X509Ptr x(X509_new(), X509_free);
  RETURN_IF_ERROR(openssl::Check(x != nullptr, "new certificate"));
  unsigned char serial[8];
  RETURN_IF_ERROR(openssl::Check(RAND_bytes(serial, sizeof serial) == 1, "certificate serial"));
  // With the top bit clear, the DER integer needs no leading zero byte: 0xC3 becomes 0x43.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Writes into the certificate's own serial field. The result is checked only after BN_free, so
  // the number is released on failure too.
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  RETURN_IF_ERROR(openssl::Check(ok, "certificate serial"));
  // Version numbers count from zero, so 2 means X.509 v3. Validity starts a day back, which
  // tolerates a peer whose clock runs behind.
  ok = X509_set_version(x.get(), 2) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(x.get()), -24 * 3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(x.get()), 30L * 24 * 3600) != nullptr &&
       X509_set_pubkey(x.get(), key.get()) == 1;
  RETURN_IF_ERROR(openssl::Check(ok, "certificate fields"));
  X509_NAME* name = X509_get_subject_name(x.get());
  // Signing comes last because the signature covers the fields set before it. X509_sign returns
  // the signature's length, hence the test for more than zero.
  ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("tavilo"), -1, -1, 0) == 1 &&
       X509_set_issuer_name(x.get(), name) == 1 && X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
  RETURN_IF_ERROR(openssl::Check(ok, "sign certificate"));
  ASSIGN_OR_RETURN(std::string fp, FingerprintOf(x.get(), "sha-256"));
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<const Certificate>(new Certificate(x.release(), key.release(), std::move(fp)));
}

}  // namespace rtc
