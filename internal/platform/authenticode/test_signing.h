// Certificates and detached signatures made at test time, for tests of the
// code-signature checks. Never the product's keys.
//
//   auto ca = platform::authenticode::TestAuthority::New("Test Root");
//   auto signer = ca.Issue("Tavilo", {"Tavilo"});
//   ASSERT_TRUE(signer.Sign(path, {.timestamped = true}).ok());   // writes path + ".p7s"
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace platform::authenticode {

// The time-stamp tokens a signature can carry.
enum class Token {
  kValid,               // from the signer's authority's time-stamping key, over the signature
  kEmpty,               // the attribute with an empty sequence in it
  kOverOtherBytes,      // a valid authority's token over other bytes
  kUntrustedAuthority,  // a time-stamping key under another root
  kBeforeSigningCertificate,  // dated before the signing certificate was valid
};

struct SignOptions {
  bool timestamped = true;  // add a time-stamp token attribute to the signer
  Token token = Token::kValid;
};

class TestSigner {
 public:
  // Writes `path`.p7s: a DER CMS signed-data over the file's bytes, detached,
  // carrying this signer's certificate.
  base::Error Sign(const std::string& path, SignOptions options = {}) const;

  struct Keys;
  std::shared_ptr<const Keys> keys;
  std::shared_ptr<const Keys> timestamper;  // the time-stamping authority, under the same root
};

class TestAuthority {
 public:
  // A self-signed root with the common name `name`.
  static TestAuthority New(const std::string& name);
  // A code-signing certificate issued by this root; `organizations` may be
  // empty or hold several.
  TestSigner Issue(const std::string& commonName, const std::vector<std::string>& organizations) const;
  // The root in PEM, the trust anchors of a verifier.
  std::string Pem() const;
  // SHA-256 of the root's DER, 64 lower-case hexadecimal digits.
  std::string RootSha256() const;

  std::shared_ptr<const TestSigner::Keys> keys;
};

}  // namespace platform::authenticode
