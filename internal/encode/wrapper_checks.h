// Checks shared by the encoder wrappers.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/encode/encoder.h"

namespace encode {

// level_idc 0, 9-13, 20-22, 30-32, 40-42, 50-52, 60-62.
bool validLevel(int64_t level);
// The frame-size and buffer checks of Encode, messages behind `prefix`.
base::Error checkFrame(std::string_view prefix, const Frame& f, int64_t width, int64_t height);
// Refuses a value the native layers' 32-bit fields cannot hold.
base::Error checkRange(std::string_view prefix, const Config& cfg);

}  // namespace encode
