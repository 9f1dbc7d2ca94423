// Base64 in both alphabets, strict on input: a message from a peer that is not
// canonical base64 is refused rather than half-read.
//
//   std::string text = base::Base64(bytes);            // standard, padded
//   ASSIGN_OR_RETURN(std::string raw, base::DecodeBase64(text));
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// Standard alphabet with "=" padding.
std::string Base64(std::string_view bytes);
// Standard alphabet, padding required, no whitespace, unused bits zero.
Result<std::string> DecodeBase64(std::string_view text);
// URL alphabet ("-" and "_"), without padding.
std::string Base64URL(std::string_view bytes);

}  // namespace base
