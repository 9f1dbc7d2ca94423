// P-256 keys and a verifier of identity proofs, for tests.
#pragma once
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "internal/api/identity.h"

namespace api::testing {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline KeyPtr NewP256Key() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// True when `signature` (base64url r||s) signs the registration message for
// deviceID with the key whose point is `publicKey` (base64url).
inline bool VerifyRegistration(const std::string& publicKey, const std::string& signature,
                               const std::string& deviceID) {
  auto point = DecodeBase64URL(publicKey);
  auto rs = DecodeBase64URL(signature);
  // 65 bytes is an uncompressed P-256 point: one tag byte, then x and y of 32 bytes each. 64 bytes
  // is r and s of 32 bytes each, so after this check the fixed offsets used to split `rs` below
  // stay in range.
  if (!point.ok() || !rs.ok() || point->size() != 65 || rs->size() != 64) return false;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return false;
  }
  // `raw` is owned from here on, so the returns below need no cleanup of their own for the key.
  KeyPtr key(raw, EVP_PKEY_free);
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  auto* bytes = reinterpret_cast<const unsigned char*>(rs->data());
  // ECDSA_SIG_set0 hands both numbers over to `sig`, which frees them. Freeing them here as well
  // would be a double free.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // EVP verification expects an ECDSA signature in DER form, not as bare r||s. With `der` null,
  // the encoder allocates the buffer itself, which is why it has to be released with OPENSSL_free
  // once the result is known.
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  // The message is built from the base64url text of the key, not from the decoded point, so the
  // signer must have used the very same spelling.
  std::string msg = IdentityRegistrationMessage(deviceID, publicKey);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md.get(), der, derLen, reinterpret_cast<const unsigned char*>(msg.data()),
                             msg.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

}  // namespace api::testing
