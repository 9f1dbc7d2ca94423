// Code-signature checks of program files, shaped like the Windows trust
// interface the release checks call (WinVerifyTrust with the generic
// verify action), reduced to what they learn from it.
//
//   auto info = platform::authenticode::Default().Verify(path, /*checkRevocation=*/true);
//   if (info.ok()) use(info->subject.commonName, info->rootSha256, info->timestamped);
//
// On Linux a file's signature is a detached CMS (PKCS #7) file beside it,
// "<file>.p7s", over the file's bytes; it is checked with OpenSSL against
// the trust anchors the verifier was made with. The chain's last certificate
// (the anchor) is what `rootSha256` digests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace platform::authenticode {

struct DistinguishedName {
  std::string commonName;                  // "" when the name has none
  std::vector<std::string> organizations;  // every O attribute, in order
  std::string text;                        // one line, RFC 2253
};

struct SignatureInfo {
  DistinguishedName subject;          // of the signing (leaf) certificate
  std::array<uint8_t, 32> rootSha256{};  // SHA-256 of the chain's last certificate (DER)
  // The signer carries a time-stamp token that verifies: signed by an
  // authority under the trust anchors over the signer's signature, at a
  // time within the signing certificate's validity.
  bool timestamped = false;
};

// The file carries no signature at all (TRUST_E_NOSIGNATURE).
extern const base::Error ErrNoSignature;  // "it has no valid signature"
// The revocation servers could not answer (CERT_E_REVOCATION_FAILURE,
// CRYPT_E_REVOCATION_OFFLINE). A caller may repeat the check without
// revocation checking.
extern const base::Error ErrRevocationFailure;
extern const base::Error ErrRevocationOffline;

class Verifier {
 public:
  virtual ~Verifier() = default;
  // Checks `path`'s signature. A signature that is there but fails gives
  // "it has no valid signature: <reason>", wrapping the reason's sentinel
  // where it has one (the two revocation errors above).
  virtual base::Result<SignatureInfo> Verify(const std::string& path, bool checkRevocation) = 0;
};

// A verifier over the trust anchors in `anchorsPem` (PEM certificates; an
// empty text trusts nothing).
std::unique_ptr<Verifier> NewVerifier(std::string anchorsPem);

// The process's verifier, over the build's trust anchors (the PEM file named
// at build time; none when the build names none).
Verifier& Default();

}  // namespace platform::authenticode
