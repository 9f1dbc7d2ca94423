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

struct SignOptions {
  bool timestamped = true;  // add a counter-signature attribute to the signer
};

class TestSigner {
 public:
  // Writes `path`.p7s: a DER CMS signed-data over the file's bytes, detached,
  // carrying this signer's certificate.
  base::Error Sign(const std::string& path, SignOptions options = {}) const;

  struct Keys;
  std::shared_ptr<const Keys> keys;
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
