// The identity proof's encodings: the transcript the browser and this
// computer both build, its ECDSA P-256 signature, the pairing code and the
// checks of what the browser sends. All pure; safe from any thread.
//
//   std::string t = identityTranscript(deviceID, sessionID, nonce, remoteFP, localFP, publicKey);
//   ASSIGN_OR_RETURN(std::string sig, identitySignature(key.get(), t, /*approved=*/false));
//   std::string code = comparisonCode(t);  // "1A2B-3C4D-...", 39 characters
#pragma once

#include <string>
#include <string_view>

#include <openssl/types.h>

#include "internal/base/error.h"

namespace session {

// Unpadded base64url.
std::string base64URL(std::string_view bytes);
// Strict unpadded base64url: no padding, no other alphabet, no stray bits.
base::Result<std::string> decodeBase64URL(std::string_view text);

// 32 bytes in canonical unpadded base64url (43 characters).
bool validNonce(std::string_view text);

// The SHA-256 DTLS fingerprint of a description, upper case, "AB:CD:...".
base::Result<std::string> sdpFingerprint(std::string_view sdp);

// The seven lines joined by "\n", without a final line feed.
std::string identityTranscript(std::string_view deviceID, std::string_view sessionID, std::string_view nonce,
                               std::string_view remoteFingerprint, std::string_view localFingerprint,
                               std::string_view publicKey);

// The uncompressed P-256 point in base64url (87 characters).
base::Result<std::string> identityPublicKey(EVP_PKEY* key);
// ECDSA P-256 over SHA-256 of transcript + "\nproof" or "\napproved": r||s in
// base64url (86 characters).
base::Result<std::string> identitySignature(EVP_PKEY* key, std::string_view transcript, bool approved);
// The first 16 bytes of SHA-256(transcript), upper-case hex in eight groups
// of four joined by "-".
std::string comparisonCode(std::string_view transcript);

}  // namespace session
