// The reason line the native layers write for a failed call: one
// NUL-terminated line in the caller's 512-byte buffer, cut to fit. A line
// break in a library's text becomes a space, so it cannot split the line.
#pragma once

#include <cstddef>

namespace encode {

inline constexpr size_t kNativeReasonSize = 512;

// Null `reason` is ignored.
void setReason(char* reason, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace encode
