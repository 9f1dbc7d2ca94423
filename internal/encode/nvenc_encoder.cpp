// H.264 through the NVENC native layer. Native calls run on the caller's
// thread under the encoder's lock; the lent bytes are copied out and given
// back before Encode returns.
#include <mutex>

#include "internal/base/format.h"
#include "internal/encode/encoder.h"
#include "internal/encode/nvenc.h"
#include "internal/encode/nvenc_encoder.h"
#include "internal/encode/wrapper_checks.h"

namespace encode {
namespace {

// Adapts the native encoder to the Encoder interface: NewNVENC checks a configuration against the
// cached probe before it opens a native session, and the object it returns owns that session until
// Close. Each access unit leaves Encode as a copy, with its SPS constraint byte rewritten for the
// profile and its keyframe flag read from its NAL types. One lock per encoder guards the native
// handle, and a separate process-wide lock guards the probe result.
constexpr std::string_view kPrefix = "nvenc: ";

// The SPS constraint byte each profile is announced with; High 4:4:4 keeps
// the encoder's.
int constraintByte(Profile p) {
  switch (p) {
    case Profile::kConstrainedBaseline: return 0xE0;
    case Profile::kHigh: return 0x0C;
    case Profile::kHigh444: break;
  }
  // Lies outside the byte range, so Encode can tell "no rewrite" from any real constraint value.
  return -1;
}

bool hasIDR(const std::vector<uint8_t>& au) {
  // Adding to i rather than subtracting from the unsigned size keeps units shorter than four bytes
  // from wrapping the bound.
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if ((au[i + 3] & 0x1F) == 5) return true;
      // Together with the loop's ++i this moves past the start code to the NAL header.
      i += 2;
    }
  }
  return false;
}

class nvenc : public Encoder {
 public:
  nvenc(nvenc_encoder* c, const Config& cfg, std::string name) : c_(c), cfg_(cfg), name_(std::move(name)) {}
  ~nvenc() override { Close(); }

  void Close() override {
    std::lock_guard lock(mu_);
    if (c_) nvenc_close(c_);
    // The null handle makes a second Close harmless and is what Encode and SetRates test before
    // any native call.
    c_ = nullptr;
  }

  base::Result<AccessUnits> Encode(const Frame& frame, bool keyframe) override {
    // The native call takes only a pointer and a stride, so the size has to be matched here; cfg_
    // is const and needs no lock.
    RETURN_IF_ERROR(checkFrame(kPrefix, frame, cfg_.Width, cfg_.Height));
    std::lock_guard lock(mu_);
    if (!c_) return ErrEncoderClosed();
    char reason[NVENC_REASON_SIZE] = "";
    nvenc_output out{};
    if (!nvenc_encode(c_, frame.Pix.data(), frame.Stride, keyframe ? 1 : 0, &out, reason)) {
      return base::Errorf("%s%s", kPrefix, reason);
    }
    // Copied while still lent: the release below unlocks the buffer behind out.data.
    std::vector<uint8_t> bytes(out.data, out.data + out.len);
    nvenc_release_output(c_);
    if (const int b = constraintByte(cfg_.Profile); b >= 0) setSPSConstraints(bytes, uint8_t(b));
    AccessUnits units;
    if (!bytes.empty()) {
      // Has to run before the move on the next line, which takes the bytes away.
      const bool idr = hasIDR(bytes);
      units.push_back({std::move(bytes), frame.Time, idr});
    }
    return units;
  }

  std::string Name() const override { return name_; }

  base::Error SetRates(int64_t bitrate, int64_t framerate) override {
    RETURN_IF_ERROR(checkRates(kPrefix, bitrate, framerate));
    std::lock_guard lock(mu_);
    if (!c_) return ErrEncoderClosed();
    char reason[NVENC_REASON_SIZE] = "";
    if (!nvenc_set_rates(c_, int32_t(bitrate), int32_t(framerate), reason)) {
      return base::Errorf("%s%s", kPrefix, reason);
    }
    return {};
  }

 private:
  std::mutex mu_;
  nvenc_encoder* c_;  // guarded by mu_; null once closed
  const Config cfg_;
  const std::string name_;
};

// The probe cache: a success or a lasting failure is kept for the process,
// a transient failure is probed again on the next call.
std::mutex gProbeMu;
std::optional<Capabilities> gProbed;  // guarded by gProbeMu

Capabilities probeNVENC() {
  nvenc_caps native{};
  nvenc_probe(&native);
  Capabilities c;
  c.Available = native.available != 0;
  c.FullChroma = native.full_chroma != 0;
  c.MaxWidth = native.max_width;
  c.MaxHeight = native.max_height;
  c.MaxLevel = native.max_level;
  c.Reason = native.reason;
  c.Transient = native.transient != 0;
  return c;
}

}  // namespace

void setSPSConstraints(std::vector<uint8_t>& au, uint8_t constraints) {
  // The bound keeps the constraint byte at i + 5 inside the unit. For 0 0 0 1 0x67 0x42 0x00 the
  // start code matches at i = 1, the type is read at index 4 and index 6 is written.
  for (size_t i = 0; i + 5 < au.size();) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      const int type = au[i + 3] & 0x1F;
      if (type == 1 || type == 5) return;  // parameter sets after the first slice stay
      if (type == 7) au[i + 5] = constraints;
      i += 3;
    } else {
      ++i;
    }
  }
}

Capabilities ProbeNVENC() {
  // Held through the probe itself, so concurrent first callers wait for one result instead of each
  // opening a session.
  std::lock_guard lock(gProbeMu);
  if (!gProbed || gProbed->Transient) gProbed = probeNVENC();
  return *gProbed;
}

base::Result<std::unique_ptr<Encoder>> NewNVENC(const Config& cfg) {
  const Capabilities caps = ProbeNVENC();
  if (!caps.Available) return base::Errorf("nvenc unavailable: %s", caps.Reason);
  RETURN_IF_ERROR(checkSize(kPrefix, cfg));
  // A maximum whose query failed is reported as 0, so every size is refused here in that case.
  if (cfg.Width > caps.MaxWidth || cfg.Height > caps.MaxHeight) {
    return base::Errorf("nvenc: size %dx%d exceeds the GPU maximum %dx%d", cfg.Width, cfg.Height,
                        caps.MaxWidth, caps.MaxHeight);
  }
  // The number itself goes to the native layer (0 Constrained Baseline, 1 High, 2 High 4:4:4), so
  // a value cast from outside the enum is caught first.
  const int64_t profile = int64_t(cfg.Profile);
  if (profile < 0 || profile > 2) return base::Errorf("nvenc: unknown profile %d", profile);
  if (cfg.Profile == Profile::kHigh444 && !caps.FullChroma) {
    return base::Error::New("nvenc: this GPU cannot encode H.264 4:4:4");
  }
  if (!validLevel(cfg.Level)) return base::Errorf("nvenc: invalid H.264 level_idc %d", cfg.Level);
  if (cfg.Level > caps.MaxLevel) {
    return base::Errorf("nvenc: level %d exceeds the GPU maximum %d", cfg.Level, caps.MaxLevel);
  }
  RETURN_IF_ERROR(checkRates(kPrefix, cfg.Bitrate, cfg.Framerate));
  const nvenc_config native{int32_t(cfg.Width), int32_t(cfg.Height), int32_t(profile),
                            int32_t(cfg.Level), int32_t(cfg.Bitrate), int32_t(cfg.Framerate)};
  char reason[NVENC_REASON_SIZE] = "";
  nvenc_encoder* c = nvenc_open(&native, reason);
  if (!c) return base::Errorf("nvenc: %s", reason);
  // From here the object owns c and its destructor closes it.
  return std::unique_ptr<Encoder>(new nvenc(c, cfg, "NVENC H.264 " + ProfileString(cfg.Profile)));
}

}  // namespace encode
