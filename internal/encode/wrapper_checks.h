// Checks shared by the encoder wrappers; each message starts with the kind's
// prefix ("vpx: ", "nvenc: ", "media foundation: ").
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/encode/encoder.h"

namespace encode {

// level_idc 0, 9-13, 20-22, 30-32, 40-42, 50-52, 60-62.
bool validLevel(int64_t level);
// "size %dx%d must be even and at least 16x16".
base::Error checkSize(std::string_view prefix, const Config& cfg);
// "bitrate %d and framerate %d must be positive"; values the native layers'
// 32-bit fields cannot hold are refused too.
base::Error checkRates(std::string_view prefix, int64_t bitrate, int64_t framerate);
// The frame-size and buffer checks of Encode.
base::Error checkFrame(std::string_view prefix, const Frame& f, int64_t width, int64_t height);

}  // namespace encode
