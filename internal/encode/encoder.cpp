/*
 * Holds the naming and validation helpers that do not depend on any one encoder. The three checks
 * return an empty error when the input is acceptable and otherwise a message that begins with the
 * caller's prefix, so one rule can be reported under several encoder names. checkSize and
 * checkRates judge settings, while checkFrame judges a picture against a size that has already
 * been accepted.
 */
#include "internal/encode/encoder.h"

#include "internal/base/format.h"
#include "internal/encode/wrapper_checks.h"

namespace encode {

std::string ProfileString(Profile p) {
  switch (p) {
    case Profile::kConstrainedBaseline: return "Constrained Baseline";
    case Profile::kHigh: return "High";
    case Profile::kHigh444: return "High 4:4:4";
  }
  // Reached by values cast from integers outside the enumerators, such as Profile(7).
  return "unknown profile";
}

const base::Error& ErrEncoderClosed() {
  // Built on the first call, which C++ makes thread-safe, and shared by reference afterwards.
  static const base::Error err = base::Error::New("encode: encoder closed");
  return err;
}

bool validLevel(int64_t level) {
  // level_idc is ten times the level, so 41 means level 4.1; gaps such as 14 or 23 are refused.
  return level == 0 || (level >= 9 && level <= 13) || (level >= 20 && level <= 22) ||
         (level >= 30 && level <= 32) || (level >= 40 && level <= 42) ||
         (level >= 50 && level <= 52) || (level >= 60 && level <= 62);
}

base::Error checkFrame(std::string_view prefix, const Frame& f, int64_t width, int64_t height) {
  if (f.Width != width || f.Height != height) {
    return base::Errorf("%sframe is %dx%d, encoder is %dx%d", prefix, f.Width, f.Height, width,
                        height);
  }
  // Sizes are at least 16x16 here (the open size matched), so the sums are safe.
  const uint64_t need = 4 * uint64_t(f.Width) + uint64_t(f.Stride) * uint64_t(f.Height - 1);
  // A negative stride would wrap in the unsigned sum, but the first test already refuses it. For
  // 1920x1080 at stride 8192 the need is 7680 + 8192 * 1079 = 8846848 bytes.
  if (f.Stride < 4 * f.Width || f.Pix.size() < need) {
    return base::Errorf("%sframe buffer too small for %dx%d stride %d", prefix, f.Width, f.Height,
                        f.Stride);
  }
  return {};
}

base::Error checkSize(std::string_view prefix, const Config& cfg) {
  if (cfg.Width < 16 || cfg.Height < 16 || cfg.Width % 2 != 0 || cfg.Height % 2 != 0) {
    return base::Errorf("%ssize %dx%d must be even and at least 16x16", prefix, cfg.Width,
                        cfg.Height);
  }
  // INT32_MAX is odd and fails the test above, so the largest size that passes is 2147483646.
  if (cfg.Width > INT32_MAX || cfg.Height > INT32_MAX) {
    return base::Errorf("%ssize %dx%d is too large", prefix, cfg.Width, cfg.Height);
  }
  return {};
}

base::Error checkRates(std::string_view prefix, int64_t bitrate, int64_t framerate) {
  if (bitrate < 1 || framerate < 1) {
    return base::Errorf("%sbitrate %d and framerate %d must be positive", prefix, bitrate,
                        framerate);
  }
  // The native layers take 32-bit values; a larger one would wrap there.
  if (bitrate > INT32_MAX || framerate > INT32_MAX) {
    return base::Errorf("%sbitrate %d and framerate %d must be at most 2147483647", prefix,
                        bitrate, framerate);
  }
  return {};
}

}  // namespace encode
