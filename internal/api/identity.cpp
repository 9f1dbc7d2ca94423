/*
 * Turns a P-256 key into a registration proof by exporting its public point, signing a message
 * that holds the device ID and that point, and repacking the signature to a fixed width.
 * SignIdentityRegistration drives the steps and puts the same encoded key into the message and the
 * proof, so the two agree. The base64url and path helpers stand alone, and nothing here keeps
 * state between calls.
 */
#include "internal/api/identity.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "internal/base/base64.h"
#include "internal/base/format.h"

namespace api {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using SigPtr = std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)>;

// Reports the earliest queued OpenSSL error and empties the rest of the thread's queue, so
// leftovers do not turn up in a later failure's message.
base::Error sslError(std::string_view what) {
  char buf[256] = "unknown error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return base::Errorf("%s: %s", what, buf);
}

}  // namespace

std::string Base64URL(std::string_view in) { return base::Base64URL(in); }

base::Result<std::string> DecodeBase64URL(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    // strchr also finds the terminating zero, so a NUL character has to be refused before the
    // search.
    const char* p = ch ? std::strchr(kAlphabet, ch) : nullptr;
    if (!p) return base::Errorf("base64url: bad character %q", std::string(1, ch));
    acc = acc << 6 | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    // A byte is taken as soon as 8 bits are waiting. "QUI" gives 16, 20, 8: after two characters
    // 12 bits yield 65 (A), after the third 10 bits yield 66 (B), and 2 bits stay over.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Six bits left over mean one character too many, as with 1 or 5 characters, which cannot make a
  // byte.
  if (bits >= 6) return base::Error::New("base64url: bad length");
  return out;
}

base::Result<std::string> IdentityPublicKey(EVP_PKEY* key) {
  if (!key) return base::Error::New("no identity key");
  char group[64] = {};
  size_t groupLen = 0;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      !EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLen) ||
      std::string_view(group, groupLen) != SN_X9_62_prime256v1) {
    ERR_clear_error();
    return base::Error::New("identity key is not on P-256");
  }
  unsigned char point[65];
  size_t len = 0;
  if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len)) {
    return sslError("identity public key");
  }
  // A key set to export its point compressed gives 33 bytes and is refused here.
  if (len != 65 || point[0] != 0x04) return base::Error::New("identity public key is not an uncompressed point");
  return Base64URL(std::string_view(reinterpret_cast<char*>(point), len));
}

std::string IdentityRegistrationMessage(std::string_view deviceID, std::string_view publicKey) {
  std::string m = "TaviloIdentityRegistration/1\n";
  m += deviceID;
  m += '\n';
  m += publicKey;
  return m;
}

base::Result<IdentityProof> SignIdentityRegistration(EVP_PKEY* key, std::string_view deviceID) {
  ASSIGN_OR_RETURN(std::string pub, IdentityPublicKey(key));
  std::string msg = IdentityRegistrationMessage(deviceID, pub);

  MdCtxPtr md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md) return sslError("sign identity");
  size_t derLen = 0;
  // Without an output buffer, EVP_DigestSign gives the largest possible size; the second call sets
  // derLen to the real one, which may be smaller.
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &derLen, reinterpret_cast<const unsigned char*>(msg.data()),
                     msg.size()) != 1) {
    return sslError("sign identity");
  }
  std::string der(derLen, '\0');
  auto* derOut = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(md.get(), derOut, &derLen, reinterpret_cast<const unsigned char*>(msg.data()),
                     msg.size()) != 1) {
    return sslError("sign identity");
  }
  const unsigned char* p = derOut;
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)), ECDSA_SIG_free);
  if (!sig) return sslError("sign identity: decode signature");
  unsigned char rs[64];
  // DER integers vary in length, so each number is padded on the left to 32 bytes: a 31-byte r
  // gets one zero in front.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs + 32, 32) != 32) {
    return sslError("sign identity: signature size");
  }
  return IdentityProof{std::move(pub), Base64URL(std::string_view(reinterpret_cast<char*>(rs), 64))};
}

std::string EscapePathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps both table indexes within 0 to 15 for bytes above 0x7F: 0xC3 becomes
  // %C3, and a slash becomes %2F.
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace api
