// The identity registration's proof: the computer's P-256 public key and an
// ECDSA signature over a fixed message naming the device.
//
//   ASSIGN_OR_RETURN(api::IdentityProof p, api::SignIdentityRegistration(key, deviceID));
//   // p.publicKey: 87 characters, p.signature: 86 characters, both base64url without padding
#pragma once
#include <string>
#include <string_view>

#include "internal/base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace api {

// RFC 4648 section 5, without padding.
std::string Base64URL(std::string_view bytes);
// Decodes unpadded (or padded) base64url; an error for any other character.
base::Result<std::string> DecodeBase64URL(std::string_view text);

// The uncompressed point (0x04, X, Y) of a P-256 key as base64url.
base::Result<std::string> IdentityPublicKey(EVP_PKEY* key);

// "TaviloIdentityRegistration/1\n" + deviceID + "\n" + publicKey.
std::string IdentityRegistrationMessage(std::string_view deviceID, std::string_view publicKey);

struct IdentityProof {
  std::string publicKey;
  std::string signature;  // r and s, 32 bytes each, base64url
};

base::Result<IdentityProof> SignIdentityRegistration(EVP_PKEY* key, std::string_view deviceID);

// A URL path segment: unreserved characters and "$&+,:;=@" stay, the rest is %XX.
std::string EscapePathSegment(std::string_view s);

}  // namespace api
