// The sentences the agent server's answers turn into. An enrolment error is
// only its text: two are the same error when their texts are equal, and a
// wrapped one is still found inside the wrapper.
//
//   if (api::IsUnauthorized(err)) { ... }              // also through "register identity: %w"
//   std::optional<std::string> t = api::EnrollmentText(err);  // the sentence inside, if any
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace api {

inline constexpr std::string_view kFailedText = "Couldn't add this computer. Try again.";
inline constexpr std::string_view kRateLimitedText = "Too many attempts. Wait a minute and try again.";
inline constexpr std::string_view kExpiredText = "The code expired. Start again.";
inline constexpr std::string_view kDeclinedText = "Approval was declined in the browser.";
inline constexpr std::string_view kInvalidCodeText = "This code is no longer valid. Start again.";
inline constexpr std::string_view kUnauthorizedText =
    "This computer's sign-in key no longer works. Add it to your account again.";
inline constexpr std::string_view kIdentityMismatchText =
    "This computer's identity doesn't match its account record. Remove and add this computer again.";
// The stored identity key can't be read or opened: a failure on this computer
// that neither the server nor the network can mend.
inline constexpr std::string_view kIdentityKeyText =
    "Tavilo can't open this computer's identity key, so browsers can't reach it. Remove this computer from "
    "your account, then add it again.";

// A new error that is the given sentence.
base::Error EnrollmentError(std::string_view text);

// True when err is, or wraps, the enrolment error with this text.
bool IsEnrollmentError(const base::Error& err, std::string_view text);

// The sentence of the first enrolment error in err's chain, if any.
std::optional<std::string> EnrollmentText(const base::Error& err);

inline bool IsUnauthorized(const base::Error& err) { return IsEnrollmentError(err, kUnauthorizedText); }
inline bool IsIdentityMismatch(const base::Error& err) {
  return IsEnrollmentError(err, kIdentityMismatchText);
}
inline bool IsRateLimited(const base::Error& err) { return IsEnrollmentError(err, kRateLimitedText); }
inline bool IsIdentityKeyUnusable(const base::Error& err) { return IsEnrollmentError(err, kIdentityKeyText); }

}  // namespace api
