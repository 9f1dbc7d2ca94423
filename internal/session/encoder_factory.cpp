/*
 * Probes the machine's video encoders and builds the factory that sessions open them from. NVENC
 * is tried first, then Media Foundation in hardware, then in software, each joined with libvpx for
 * VP9 and VP8 where that is present. With NVENC, sessions get their factory through gpuFallback: a
 * failed H.264 open sends new sessions to the other encoders for a while. The factories share one
 * constant EncoderBackends, which lives as long as the last of them.
 */
#include "internal/session/encoder_factory.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/log.h"

namespace session {
namespace {

using EncoderResult = base::Result<std::unique_ptr<encode::Encoder>>;
using BackendsPtr = std::shared_ptr<const EncoderBackends>;

// How long new sessions avoid the GPU after a failure. The log line in failedLocked spells this
// span out as text, so the two must change together.
constexpr auto kFallbackSpan = std::chrono::minutes(5);
// The largest picture VP9 starts on one thread for: beyond it the one-thread
// encoder's own first picture is slow, and its memory, held beside the full
// encoder's until that takes over, large.
constexpr int64_t kQuickStartMaxPixels = 1920 * 1080;

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts matter as well: tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives newVPX one spelling of the codec name, since New accepts any case.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The id is six hex digits: profile, constraint flags and level. In 640c1f the profile is 64,
// High, and the level is 1f, which is 31 or level 3.1.
Codec h264Entry(std::string id) {
  return {"H264",
          {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", std::move(id)}}};
}

class nvencFactory : public EncoderFactory {
 public:
  nvencFactory(encode::Capabilities caps, BackendsPtr b) : caps_(std::move(caps)), b_(std::move(b)) {}
  std::vector<Codec> Codecs() const override {
    std::vector<Codec> out;
    // Profile f4 is High 4:4:4, offered only where the probe reported full chroma, and listed
    // ahead of the 4:2:0 entries. Its level digits are fixed; h264Config does not read them for
    // this profile.
    if (caps_.FullChroma) out.push_back(h264Entry("f4001f"));
    for (Codec& c : h264Codecs(caps_.MaxLevel)) out.push_back(std::move(c));
    return out;
  }
  EncoderResult New(const Codec& c, int64_t w, int64_t h, int64_t br, int64_t fps) override {
    if (!equalFold(c.Name, "H264")) return base::Errorf("NVENC cannot encode %s", c.Name);
    return b_->newNVENC(h264Config(c, w, h, br, fps));
  }
  int64_t SoftwareMaxPixels() const override { return 0; }
  std::string Version() const override { return "NVIDIA NVENC"; }

 private:
  const encode::Capabilities caps_;
  const BackendsPtr b_;
};

class mfFactory : public EncoderFactory {
 public:
  mfFactory(encode::Capabilities caps, bool software, BackendsPtr b)
      : caps_(std::move(caps)), software_(software), b_(std::move(b)) {}
  std::vector<Codec> Codecs() const override {
    std::vector<Codec> out = h264Codecs(caps_.MaxLevel);
    // A transform without the High profile is offered as Constrained Baseline only.
    if (caps_.BaselineOnly) out.erase(out.begin());
    return out;
  }
  EncoderResult New(const Codec& c, int64_t w, int64_t h, int64_t br, int64_t fps) override {
    if (!equalFold(c.Name, "H264")) return base::Errorf("Media Foundation cannot encode %s", c.Name);
    return b_->newMediaFoundation(h264Config(c, w, h, br, fps), software_);
  }
  int64_t SoftwareMaxPixels() const override { return 0; }
  std::string Version() const override { return "Media Foundation (" + caps_.Name + ")"; }

 private:
  const encode::Capabilities caps_;
  // Passed on at each open, so the transform opened is of the same kind as the one probed.
  const bool software_;
  const BackendsPtr b_;
};

// Offers no codec and fails each open. It fills the H.264 place when only libvpx works, and is the
// whole factory when nothing does, so callers get an object and not null.
class noEncoder : public EncoderFactory {
 public:
  std::vector<Codec> Codecs() const override { return {}; }
  EncoderResult New(const Codec&, int64_t, int64_t, int64_t, int64_t) override {
    return base::Error::New("no video encoder");
  }
  int64_t SoftwareMaxPixels() const override { return 0; }
  std::string Version() const override { return "none"; }
};

// Joins an H.264 factory with libvpx.
class windowsFactory : public EncoderFactory {
 public:
  windowsFactory(std::shared_ptr<EncoderFactory> h264, bool hardwareH264, bool vpx, BackendsPtr b)
      : h264_(std::move(h264)), hardwareH264_(hardwareH264), vpx_(vpx), b_(std::move(b)) {}
  std::vector<Codec> Codecs() const override {
    std::vector<Codec> out = h264_->Codecs();
    // H.264 entries stay in front, then VP9, then VP8. Without libvpx neither is listed, and New
    // refuses them.
    if (vpx_) {
      out.push_back({"VP9", {{"profile-id", "0"}}});
      out.push_back({"VP8", {}});
    }
    return out;
  }
  EncoderResult New(const Codec& c, int64_t w, int64_t h, int64_t br, int64_t fps) override {
    if (equalFold(c.Name, "VP9") || equalFold(c.Name, "VP8")) {
      if (!vpx_) return base::Error::New("libvpx is unavailable");
      return b_->newVPX(upper(c.Name), encode::Config{.Width = w, .Height = h, .Bitrate = br, .Framerate = fps});
    }
    return h264_->New(c, w, h, br, fps);
  }
  EncoderResult NewQuickStart(const Codec& c, int64_t w, int64_t h, int64_t br, int64_t fps) override {
    // A picture of exactly 1920x1080 still takes the one-thread start, while 1920x1200 goes to the
    // base class, as do other codecs. The product counts pixels, so a tall narrow picture is
    // judged by area and not by its sides.
    if (!vpx_ || !equalFold(c.Name, "VP9") || w * h > kQuickStartMaxPixels) {
      return EncoderFactory::NewQuickStart(c, w, h, br, fps);
    }
    return b_->newVPX("VP9", encode::Config{.Width = w, .Height = h, .Bitrate = br, .Framerate = fps, .Threads = 1});
  }
  // The limit applies only where libvpx is present and H.264 does not run in hardware; otherwise
  // this returns 0.
  int64_t SoftwareMaxPixels() const override {
    return vpx_ && !hardwareH264_ ? kSoftwareMaxPixels : 0;
  }
  std::string Version() const override { return h264_->Version() + (vpx_ ? " + libvpx" : ""); }

 private:
  const std::shared_ptr<EncoderFactory> h264_;
  const bool hardwareH264_;
  const bool vpx_;
  const BackendsPtr b_;
};

// Tries hardware if asked, then software, then libvpx alone, and never returns null. libvpx is
// probed only once the H.264 choice is made.
std::shared_ptr<EncoderFactory> mediaFoundationFactory(bool hardware, const BackendsPtr& b) {
  if (hardware) {
    const encode::Capabilities hw = b->probeMediaFoundation(false);
    if (hw.Available) {
      base::Logf("using %s", hw.Name);
      return std::make_shared<windowsFactory>(std::make_shared<mfFactory>(hw, false, b), true,
                                              b->probeVPX().Available, b);
    }
    base::Logf("no hardware encoder (%s)", hw.Reason);
  }
  encode::Capabilities sw = b->probeMediaFoundation(true);
  if (sw.Available) {
    base::Logf("using software video: %s", sw.Name);
    // Caps the offered level at 4.2 even if the encoder reports more: 52 becomes 42, so h264Codecs
    // writes 2a. A lower reported level is kept.
    sw.MaxLevel = std::min<int64_t>(sw.MaxLevel, 42);
    return std::make_shared<windowsFactory>(std::make_shared<mfFactory>(sw, true, b), false,
                                            b->probeVPX().Available, b);
  }
  base::Logf("no software H.264 encoder: %s", sw.Reason);
  // With noEncoder inside, the codec list is empty exactly when libvpx is missing, so the check
  // below tells whether this factory is of use.
  auto candidate = std::make_shared<windowsFactory>(std::make_shared<noEncoder>(), false,
                                                    b->probeVPX().Available, b);
  if (!candidate->Codecs().empty()) return candidate;
  return std::make_shared<noEncoder>();
}

class gpuFallback;

// The GPU factory as one session sees it: H.264 open failures are recorded.
class gpuSession : public EncoderFactory {
 public:
  // The shared pointer keeps the fallback alive for as long as a session holds this factory. The
  // fallback keeps no pointer back, so there is no cycle.
  gpuSession(std::shared_ptr<gpuFallback> f, std::shared_ptr<EncoderFactory> hardware)
      : f_(std::move(f)), hardware_(std::move(hardware)) {}
  std::vector<Codec> Codecs() const override { return hardware_->Codecs(); }
  EncoderResult New(const Codec& c, int64_t w, int64_t h, int64_t br, int64_t fps) override;
  EncoderResult NewQuickStart(const Codec& c, int64_t w, int64_t h, int64_t br, int64_t fps) override {
    return hardware_->NewQuickStart(c, w, h, br, fps);
  }
  int64_t SoftwareMaxPixels() const override { return hardware_->SoftwareMaxPixels(); }
  std::string Version() const override { return hardware_->Version(); }

 private:
  const std::shared_ptr<gpuFallback> f_;
  const std::shared_ptr<EncoderFactory> hardware_;
};

// Must be owned by a shared_ptr, because ForSession hands out shared_from_this. A session keeps
// the factory it was given; a failure changes only what later calls to ForSession return.
class gpuFallback : public EncoderFactory, public std::enable_shared_from_this<gpuFallback> {
 public:
  using Constructor = std::function<base::Result<std::shared_ptr<EncoderFactory>>()>;
  gpuFallback(Constructor hardware, std::function<std::shared_ptr<EncoderFactory>()> fallback,
              base::Clock& clock)
      : hardware_(std::move(hardware)), fallback_(std::move(fallback)), now_(clock) {}

  std::shared_ptr<EncoderFactory> ForSession() override {
    std::lock_guard lock(mu_);
    // The zero start value lets the first session try the GPU. After a failure at time t, sessions
    // get the other encoders until t plus five minutes, and at that moment the GPU is tried again.
    // Both constructors run with mu_ held, so they must not call back into this object.
    if (now_.Now() >= failedUntil_) {
      auto hw = hardware_();
      if (hw.ok()) return std::make_shared<gpuSession>(shared_from_this(), std::move(hw).value());
      failedLocked(hw.error());
    }
    // Built only when first needed, so the other encoders are not probed while the GPU works. It
    // is kept after the GPU returns and serves the next failure.
    if (!fallbacks_) fallbacks_ = fallback_();  // at most once
    return fallbacks_;
  }

  // For gpuSession, which does not hold mu_. ForSession already holds it and calls failedLocked
  // directly, since locking twice would deadlock.
  void failed(const base::Error& err) {
    std::lock_guard lock(mu_);
    failedLocked(err);
  }

  // These calls choose a factory anew each time, so two of them may be answered by different
  // encoders if the span starts or ends in between. Code that needs one consistent answer takes
  // ForSession once and keeps the result.
  std::vector<Codec> Codecs() const override { return self()->Codecs(); }
  EncoderResult New(const Codec& c, int64_t w, int64_t h, int64_t br, int64_t fps) override {
    return self()->New(c, w, h, br, fps);
  }
  EncoderResult NewQuickStart(const Codec& c, int64_t w, int64_t h, int64_t br, int64_t fps) override {
    return self()->NewQuickStart(c, w, h, br, fps);
  }
  int64_t SoftwareMaxPixels() const override { return self()->SoftwareMaxPixels(); }
  std::string Version() const override { return self()->Version(); }

 private:
  // ForSession may record a failure or build the fallback, so it is not const; the cast lets the
  // const getters share it, under the same lock.
  std::shared_ptr<EncoderFactory> self() const {
    return const_cast<gpuFallback*>(this)->ForSession();
  }
  // Needs mu_ held. Each failure counts the span from now, so failures at 0 and 2 minutes keep the
  // GPU out until minute 7.
  void failedLocked(const base::Error& err) {
    failedUntil_ = now_.Now() + kFallbackSpan;
    base::Logf("NVIDIA encoder failed (%v); other encoders for the next %s", err, "5m0s");
  }

  const Constructor hardware_;
  const std::function<std::shared_ptr<EncoderFactory>()> fallback_;
  base::Clock& now_;
  std::mutex mu_;
  std::shared_ptr<EncoderFactory> fallbacks_;  // guarded by mu_
  base::SteadyTime failedUntil_{};             // guarded by mu_; zero: the GPU is used
};

// Only H.264 runs on the GPU here; VP8 and VP9 come from libvpx, and their errors say nothing
// about it. The error still goes back to the caller, and this session stays with its hardware
// factory.
EncoderResult gpuSession::New(const Codec& c, int64_t w, int64_t h, int64_t br, int64_t fps) {
  EncoderResult r = hardware_->New(c, w, h, br, fps);
  if (!r.ok() && equalFold(c.Name, "H264")) f_->failed(r.error());
  return r;
}

}  // namespace

// The clamp keeps the level between 3.1 and 5.2, which is 1f to 34 in hex and so always two
// digits. A reported 0 gives 640c1f and 42e01f. mfFactory depends on the High entry coming first.
std::vector<Codec> h264Codecs(int64_t maxLevel) {
  const int64_t level = std::clamp<int64_t>(maxLevel, 31, 52);
  const std::string hex = base::Sprintf("%02x", level);
  return {h264Entry("640c" + hex), h264Entry("42e0" + hex)};
}

// Reads the profile and level back out of the negotiated id: 640c2a gives High at level 42. Main,
// 4d, is encoded as High too, and an empty or unknown id falls to Constrained Baseline at level
// 31.
encode::Config h264Config(const Codec& codec, int64_t width, int64_t height, int64_t bitrate,
                          int64_t framerate) {
  std::string id = codec.ProfileLevelID();
  for (char& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
  encode::Config cfg{.Width = width, .Height = height, .Bitrate = bitrate, .Framerate = framerate};
  if (id.starts_with("f4")) {
    cfg.Profile = encode::Profile::kHigh444;
    cfg.Level = 0;
    return cfg;
  }
  cfg.Profile = id.starts_with("64") || id.starts_with("4d") ? encode::Profile::kHigh
                                                             : encode::Profile::kConstrainedBaseline;
  cfg.Level = 31;
  // Both digits are checked before stoi, which throws on text it cannot convert. An id of another
  // length keeps level 31.
  if (id.size() == 6 && std::isxdigit(static_cast<unsigned char>(id[4])) &&
      std::isxdigit(static_cast<unsigned char>(id[5]))) {
    cfg.Level = std::stoi(id.substr(4), nullptr, 16);
  }
  return cfg;
}

std::shared_ptr<EncoderFactory> NewEncoderFactory() {
  EncoderBackends b;
  if (const char* v = std::getenv("TAVILO_VIDEO")) b.video = v;
  return NewEncoderFactory(std::move(b));
}

std::shared_ptr<EncoderFactory> NewEncoderFactory(EncoderBackends backends) {
  auto b = std::make_shared<const EncoderBackends>(std::move(backends));
  // This value skips the NVENC probe and the hardware transforms; no other value is looked at
  // here.
  if (b->video == "software") return mediaFoundationFactory(false, b);
  const encode::Capabilities nv = b->probeNVENC();
  if (!nv.Available) {
    base::Logf("NVENC unavailable (%s)", nv.Reason);
    return mediaFoundationFactory(true, b);
  }
  const bool vpx = b->probeVPX().Available;
  std::shared_ptr<EncoderFactory> gpu = std::make_shared<windowsFactory>(
      std::make_shared<nvencFactory>(nv, b), true, vpx, b);
  // Held by reference in gpuFallback, so a clock given in the backends must outlive the factory.
  base::Clock& clock = b->clock ? *b->clock : base::RealClock();
  // The first function returns the one GPU factory built above and never fails, so the failures
  // that count come from gpuSession::New. The second tries hardware transforms before software
  // ones.
  return std::make_shared<gpuFallback>(
      [gpu]() -> base::Result<std::shared_ptr<EncoderFactory>> { return gpu; },
      [b] {
        base::Logf("NVENC failed; trying Media Foundation");
        return mediaFoundationFactory(true, b);
      },
      clock);
}

}  // namespace session
