// VP8 and VP9 through the libvpx native layer. Native calls run on the
// caller's thread under the encoder's lock.
#include <algorithm>
#include <mutex>

#include "internal/base/format.h"
#include "internal/encode/encoder.h"
#include "internal/encode/vpxw.h"
#include "internal/encode/wrapper_checks.h"

namespace encode {
namespace {

constexpr std::string_view kPrefix = "vpx: ";

// Whether a VP8 or VP9 frame is a keyframe, from its first byte: VP8's frame
// tag has the inverse key flag in bit 0; VP9's uncompressed header has the
// frame marker, the profile bits (and a reserved bit in profile 3),
// show_existing_frame and then frame_type, 0 for a keyframe.
bool isKeyframe(bool vp9, const uint8_t* data, int64_t len) {
  if (len < 1) return false;
  const uint8_t b = data[0];
  if (!vp9) return (b & 1) == 0;
  if ((b >> 6) != 2) return false;
  const int profile = ((b >> 5) & 1) | (((b >> 4) & 1) << 1);
  int bit = profile == 3 ? 2 : 3;
  if ((b >> bit) & 1) return false;  // shows an earlier frame again
  --bit;
  return ((b >> bit) & 1) == 0;
}

class vpxEncoder : public Encoder {
 public:
  vpxEncoder(vpxw_encoder* c, bool vp9, int64_t w, int64_t h, std::string name)
      : c_(c), vp9_(vp9), w_(w), h_(h), name_(std::move(name)) {}
  ~vpxEncoder() override { Close(); }

  void Close() override {
    std::lock_guard lock(mu_);
    if (c_) vpxw_close(c_);
    c_ = nullptr;
  }

  base::Result<AccessUnits> Encode(const Frame& frame, bool keyframe) override {
    RETURN_IF_ERROR(checkFrame(kPrefix, frame, w_, h_));
    std::lock_guard lock(mu_);
    if (!c_) return ErrEncoderClosed();
    char reason[VPXW_REASON_SIZE] = "";
    const uint8_t* data = nullptr;
    int64_t len = 0;
    if (!vpxw_encode(c_, frame.Pix.data(), frame.Stride, keyframe ? 1 : 0, &data, &len, reason)) {
      return base::Errorf("%s%s", kPrefix, reason);
    }
    AccessUnits units;
    if (len > 0) {
      units.push_back({std::vector<uint8_t>(data, data + len), frame.Time, isKeyframe(vp9_, data, len)});
    }
    return units;
  }

  std::string Name() const override { return name_; }

  base::Error SetRates(int64_t bitrate, int64_t framerate) override {
    RETURN_IF_ERROR(checkRates(kPrefix, bitrate, framerate));
    std::lock_guard lock(mu_);
    if (!c_) return ErrEncoderClosed();
    char reason[VPXW_REASON_SIZE] = "";
    if (!vpxw_set_rates(c_, int32_t(bitrate), int32_t(framerate), reason)) {
      return base::Errorf("%s%s", kPrefix, reason);
    }
    return {};
  }

 private:
  std::mutex mu_;
  vpxw_encoder* c_;  // guarded by mu_; null once closed
  const bool vp9_;
  const int64_t w_, h_;
  const std::string name_;
};

}  // namespace

Capabilities ProbeVPX() {
  static const Capabilities caps = [] {
    vpxw_caps native{};
    vpxw_probe(&native);
    Capabilities c;
    c.Available = native.available != 0;
    c.Reason = native.reason;
    return c;
  }();
  return caps;
}

base::Result<std::unique_ptr<Encoder>> NewVPX(std::string_view codec, const Config& cfg) {
  const Capabilities caps = ProbeVPX();
  if (!caps.Available) return base::Errorf("libvpx unavailable: %s", caps.Reason);
  if (codec != "VP8" && codec != "VP9") return base::Errorf("vpx: unknown codec %q", codec);
  RETURN_IF_ERROR(checkSize(kPrefix, cfg));
  if (cfg.Width > 16383 || cfg.Height > 16383) {
    return base::Errorf("vpx: size %dx%d is too large", cfg.Width, cfg.Height);
  }
  RETURN_IF_ERROR(checkRates(kPrefix, cfg.Bitrate, cfg.Framerate));
  if (cfg.Threads < 0) return base::Errorf("vpx: thread count %d is negative", cfg.Threads);
  char reason[VPXW_REASON_SIZE] = "";
  vpxw_encoder* c = vpxw_open(codec == "VP9", int32_t(cfg.Width), int32_t(cfg.Height),
                              int32_t(cfg.Bitrate), int32_t(cfg.Framerate),
                              int32_t(std::min<int64_t>(cfg.Threads, 64)), reason);
  if (!c) return base::Errorf("vpx: %s", reason);
  return std::unique_ptr<Encoder>(
      new vpxEncoder(c, codec == "VP9", cfg.Width, cfg.Height, "libvpx " + std::string(codec)));
}

}  // namespace encode
