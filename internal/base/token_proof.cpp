/*
 * Draws nonces, builds the keyed proof over them and compares a received proof with the expected
 * one, all through OpenSSL.
 */
#include "internal/base/token_proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

namespace base {

Error RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error::New("no random bytes");
  }
  return {};
}

Proof TokenProof(std::string_view token, std::string_view label, const Nonce& client, const Nonce& host) {
  std::vector<uint8_t> msg(label.begin(), label.end());
  // Both ends must build these bytes in the same order, client nonce first, or their proofs
  // differ.
  msg.push_back(0);
  msg.insert(msg.end(), client.begin(), client.end());
  msg.insert(msg.end(), host.begin(), host.end());
  Proof out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), msg.data(), msg.size(), out.data(),
       &len);
  return out;
}

bool SameProof(std::span<const uint8_t> received, const Proof& expected) {
  // The size test comes first because the comparison reads a full proof's length from both sides.
  return received.size() == expected.size() &&
         CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

}  // namespace base
