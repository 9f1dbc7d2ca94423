/*
 * Turns a failed OpenSSL call into an error whose text is everything queued for the calling
 * thread.
 */
#include "internal/rtc/openssl_util.h"

#include <openssl/err.h>

#include "internal/base/format.h"

namespace rtc::openssl {

std::string ErrorText() {
  std::string text;
  // Each call removes the oldest entry, and 0 means none are left.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "no detail" : text;
}

base::Error Check(bool ok, std::string_view what) {
  if (ok) return {};
  return base::Errorf("%s: %s", what, ErrorText());
}

}  // namespace rtc::openssl
