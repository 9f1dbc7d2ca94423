/*
 * Each lookup walks the Unwrap chain from the outermost error inward and compares whole texts, so
 * a wrapper that merely contains a sentence does not match; the error inside it does.
 */
#include "internal/api/errors.h"

namespace api {

namespace {
// EnrollmentText finds only the sentences listed here.
constexpr std::string_view kTexts[] = {kFailedText,      kRateLimitedText,  kExpiredText,
                                       kDeclinedText,    kInvalidCodeText,  kUnauthorizedText,
                                       kIdentityMismatchText, kIdentityKeyText};
}

base::Error EnrollmentError(std::string_view text) { return base::Error::New(std::string(text)); }

bool IsEnrollmentError(const base::Error& err, std::string_view text) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (e.Text() == text) return true;
  }
  return false;
}

std::optional<std::string> EnrollmentText(const base::Error& err) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    for (std::string_view t : kTexts) {
      if (e.Text() == t) return std::string(t);
    }
  }
  return std::nullopt;
}

}  // namespace api
