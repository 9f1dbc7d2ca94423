// OpenSSL results as errors: the queued ERR_* texts become the error's text
// instead of being thrown or lost.
//
//   RETURN_IF_ERROR(rtc::openssl::Check(SSL_CTX_use_certificate(ctx, x) == 1, "use certificate"));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "internal/base/error.h"

namespace rtc::openssl {

// Takes and clears the thread's OpenSSL error queue; "no detail" when empty.
std::string ErrorText();
// An error "what: <openssl text>" unless ok.
base::Error Check(bool ok, std::string_view what);

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

}  // namespace rtc::openssl
