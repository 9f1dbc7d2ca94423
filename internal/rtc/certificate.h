// A self-signed ECDSA P-256 certificate, made fresh for each peer connection,
// and the fingerprints DTLS checks against the SDP.
//
//   ASSIGN_OR_RETURN(auto cert, rtc::Certificate::Generate());
//   cert->Fingerprint();  // "sha-256 AB:CD:..." as in a=fingerprint
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace rtc {

class Certificate {
 public:
  static base::Result<std::shared_ptr<const Certificate>> Generate();
  ~Certificate();
  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }
  // "sha-256 " followed by the upper-case colon-separated digest.
  const std::string& Fingerprint() const { return fingerprint_; }

 private:
  Certificate(X509* x509, EVP_PKEY* key, std::string fingerprint);
  X509* x509_;
  EVP_PKEY* key_;
  std::string fingerprint_;
};

// The fingerprint of `cert` with the named hash ("sha-256", "sha-1", ...), in
// the SDP form "<algorithm> AB:CD:...". Error for an unknown algorithm.
base::Result<std::string> FingerprintOf(X509* cert, std::string_view algorithm);

}  // namespace rtc
