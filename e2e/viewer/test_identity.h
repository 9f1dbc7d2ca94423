// Identity proofs made the way the agent makes them, for the viewer page's
// tests: a P-256 key, its uncompressed point and r||s signatures, base64url.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include "internal/base/base64.h"

namespace viewertest {

// Swaps the two characters that differ from standard Base64 and drops the padding. 32 bytes give
// 44 characters with one "=", so 43 remain; a 64-byte signature gives 88 with two, so 86 remain.
inline std::string B64url(std::string_view bytes) {
  std::string s = base::Base64(bytes);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The uncompressed point, base64url (87 characters).
inline std::string PublicKey(EVP_PKEY* key) {
  unsigned char buf[65];
  size_t n = 0;
  // A compressed point would be 33 bytes, so the length check admits the uncompressed form alone;
  // any failure reads as "".
  if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", buf, sizeof buf, &n) != 1 || n != 65) return "";
  return B64url(std::string_view(reinterpret_cast<char*>(buf), n));
}

// ECDSA/SHA-256 as r||s (64 bytes), base64url.
inline std::string Sign(EVP_PKEY* key, const std::string& text) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return "";
  auto* data = reinterpret_cast<const unsigned char*>(text.data());
  // With no buffer this call only sets n to the largest size a signature can take. The second call
  // lowers n to the real DER length, which varies, so the decoding below goes by n and not by
  // der.size().
  if (EVP_DigestSign(ctx.get(), nullptr, &n, data, text.size()) != 1) return "";
  std::string der(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &n, data, text.size()) != 1) return "";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, long(n)), ECDSA_SIG_free);
  if (!sig) return "";
  unsigned char rs[64];
  // Pads each number with leading zeros to 32 bytes. Without that a small r would shift s away
  // from offset 32, where a reader of r||s expects it.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs, 32) != 32 || BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs + 32, 32) != 32)
    return "";
  return B64url(std::string_view(reinterpret_cast<char*>(rs), 64));
}


}  // namespace viewertest
