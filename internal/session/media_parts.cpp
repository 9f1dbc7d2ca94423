/*
 * Assembles the factories a session is built from and supplies an inert replacement for each one
 * left empty. DefaultMediaParts fills a fresh set through two helpers, while WithStandIns tests
 * each factory in turn and keeps those already set, so its result can be called without checking
 * for empty ones. The replacements keep the little state that can be read back, such as health,
 * settings and viewer visibility, and otherwise accept calls without acting on them.
 */
#include "internal/session/media_parts.h"

#include <mutex>

#include "internal/session/pipeline.h"

namespace session {

// The test of err comes first, so the absence of an error gives false.
bool isEncoderError(const base::Error& err) { return err && base::Is(err, ErrEncoderFailed); }

// The real parts: the media (track, measurement, guard, pipeline, audio) and
// the message handlers are filled in apart; a factory left empty gets the
// session's stand-in (WithStandIns).
MediaParts DefaultMediaParts() {
  MediaParts p;
  addDefaultMedia(p);
  addDefaultHandlers(p);
  return p;
}

namespace {

// Binds the preferred payload type, else the first negotiated codec, so the
// answer still selects a codec; sends nothing.
class MinimalVideoTrack : public VideoTrack {
 public:
  explicit MinimalVideoTrack(BindFunc onBind) : onBind_(std::move(onBind)) {}
  base::Result<rtc::RtpCodecParameters> Bind(const rtc::TrackLocalContext& ctx) override {
    // Must come before front(), which needs at least one element.
    if (ctx.codecs.empty()) return rtc::ErrUnsupportedCodec;
    // The fallback when no payload type matches: with 96 and 98 negotiated, a preference of 98
    // picks 98, while a preference of 100 leaves 96.
    rtc::RtpCodecParameters chosen = ctx.codecs.front();
    {
      std::lock_guard lock(mu_);
      for (const auto& c : ctx.codecs) {
        if (c.payloadType == preferred_) chosen = c;
      }
    }
    // Runs after the lock is released, so the callback may call preferPayloadType() without
    // deadlocking on mu_.
    if (onBind_) onBind_(chosen.capability.mimeType, chosen.capability.sdpFmtpLine, chosen.payloadType);
    return chosen;
  }
  base::Error Unbind(const rtc::TrackLocalContext&) override { return {}; }
  std::string ID() const override { return "screen0"; }
  std::string RID() const override { return ""; }
  std::string StreamID() const override { return "tavilo"; }
  rtc::MediaKind Kind() const override { return rtc::MediaKind::kVideo; }
  void preferPayloadType(int payloadType) override {
    std::lock_guard lock(mu_);
    preferred_ = payloadType;
  }
  // Bind() records no binding here, so writing fails the same way before and after it, in keeping
  // with hasMedia() staying false.
  base::Error WriteFrame(std::span<const uint8_t>, base::SteadyTime) override {
    return base::Error::New("video track is not bound");
  }
  base::Error WritePadding(int) override { return base::Error::New("video track is not bound"); }
  bool hasMedia() override { return false; }

 private:
  BindFunc onBind_;
  std::mutex mu_;
  // RTP payload types run from 0 to 127, so -1 matches no codec until a preference is set.
  int preferred_ = -1;  // guarded by mu_
};

// Health and origin are kept because callers can read them back; picture times are discarded. The
// snapshot is an empty object rather than null, so a caller can still add its keys.
class InertMeasurement : public Measurement {
 public:
  explicit InertMeasurement(base::SteadyTime origin) : origin_(origin) {}
  void setHealth(const std::string& health) override {
    std::lock_guard lock(mu_);
    if (health_ != "failed") health_ = health;
  }
  std::string health() override {
    std::lock_guard lock(mu_);
    return health_;
  }
  void submitted(base::SteadyTime, base::SteadyTime, int64_t, int64_t) override {}
  base::Json snapshot() override { return base::Json::object(); }
  base::SteadyTime origin() const override { return origin_; }

 private:
  const base::SteadyTime origin_;
  std::mutex mu_;
  std::string health_ = "starting";  // guarded by mu_
};

// The estimate stays at the initial rate for the object's whole life, which is why it is const and
// needs no lock. registerWith() reports success but adds nothing to the engine or registry and
// drops the publish callback, so no new estimate is announced.
class InertGuard : public EstimateGuard {
 public:
  explicit InertGuard(int64_t initial) : estimate_(initial) {}
  base::Error registerWith(rtc::MediaEngine&, rtc::InterceptorRegistry&, std::function<void(int64_t)>) override {
    return {};
  }
  void noteSent(int64_t, base::SteadyTime) override {}
  void probeWith(std::shared_ptr<VideoTrack>, std::function<int64_t()>) override {}
  int64_t estimate() override { return estimate_; }
  void close() override {}

 private:
  const int64_t estimate_;
};

// Remembers settings although nothing runs, so what update() writes can be read through
// settings(). The callbacks given to wire() are dropped and none of them is called, and stop() has
// no task to wait for.
class InertPipeline : public Pipeline {
 public:
  void wire(PipelineCallbacks) override {}
  void update(const std::function<void(MediaSettings&)>& fn) override {
    std::lock_guard lock(mu_);
    // Runs with mu_ held: fn must not call update() or settings() on this pipeline, as a
    // std::mutex cannot be locked twice by one thread.
    fn(settings_);
  }
  MediaSettings settings() override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  void start() override {}
  void stop() override {}
  void requestKeyframe() override {}
  void setEstimate(int64_t) override {}
  int64_t probeCeiling() override { return 0; }
  int64_t encodeMicros() override { return 0; }
  int64_t framesEncoded() override { return 0; }

 private:
  std::mutex mu_;
  MediaSettings settings_;  // guarded by mu_
};

class InertAudio : public AudioPipeline {
 public:
  void start() override {}
  void stop() override {}
};

// Visibility is the one thing recorded, since it lives in the shared session state where other
// handlers can read it.
class InertQuality : public QualityHandler {
 public:
  explicit InertQuality(HandlerContext ctx) : ctx_(std::move(ctx)) {}
  void handleQuality(const base::Json&) override {}
  void setViewerVisible(bool visible, std::optional<double> seq) override {
    // The context's state pointer is used unchecked, so it must be set and outlive this handler.
    ctx_.state->viewerVisible = visible;
    // A message without a number keeps the last one: after 7, a call with no seq leaves 7.
    if (seq) ctx_.state->visibilitySeq = *seq;
  }
  void captureActivity(double) override {}
  void noteText(const std::string&) override {}
  void noteMotion(const std::string&) override {}
  void applyQuality(const std::string&) override {}

 private:
  HandlerContext ctx_;
};

class InertDisplay : public DisplayHandler {
 public:
  void handleSelect(const base::Json&) override {}
  void scheduleDisplayReconcile() override {}
  void reconcileDisplay() override {}
};

class InertStatus : public StatusReporter {
 public:
  void startStatusUpdates() override {}
  void stopStatusUpdates() override {}
  void sendCaptureStatus() override {}
  void sendAudioStatus() override {}
  void sendQualityStatus() override {}
  void sendMeasurement() override {}
};

// Session::handlePointer calls sendCursorUpdate() before it acknowledges; with this handler no
// cursor message goes out, but the acknowledgement is unaffected.
class InertCursor : public CursorHandler {
 public:
  void enableCursorChannel() override {}
  void startCursorUpdates() override {}
  void stopCursorUpdates() override {}
  void sendCursorUpdate(int64_t) override {}
};

// The base class gives the remaining clipboard operations empty bodies, so only the pure virtual
// ones need overriding here.
class InertClipboard : public ClipboardHandler {
 public:
  void handleClipboard(const base::Json&) override {}
  void readClipboard(bool, bool, bool) override {}
  void clearClipboardIn() override {}
  void discardClipboardOut() override {}
};

}  // namespace

// Works on its own copy of the set, so a caller that passes an lvalue must use the returned value
// to get the filled factories.
MediaParts WithStandIns(MediaParts p) {
  if (!p.newVideoTrack) p.newVideoTrack = [](VideoTrack::BindFunc f) { return std::make_shared<MinimalVideoTrack>(std::move(f)); };
  if (!p.newMeasurement) p.newMeasurement = [](base::SteadyTime o, base::Clock&) { return std::make_shared<InertMeasurement>(o); };
  // The initial rate is all the guard needs; the clock is ignored because nothing here is timed.
  if (!p.newGuard) p.newGuard = [](int64_t r, base::Clock&) { return std::make_shared<InertGuard>(r); };
  if (!p.newPipeline) p.newPipeline = [](PipelineOptions) { return std::make_shared<InertPipeline>(); };
  if (!p.newAudioPipeline) p.newAudioPipeline = [](AudioPipelineOptions) { return std::make_shared<InertAudio>(); };
  // The only handler here that receives its context, because it writes session state; the four
  // below ignore theirs.
  if (!p.newQuality) p.newQuality = [](HandlerContext c) { return std::make_unique<InertQuality>(std::move(c)); };
  if (!p.newDisplay) p.newDisplay = [](HandlerContext) { return std::make_unique<InertDisplay>(); };
  if (!p.newStatus) p.newStatus = [](HandlerContext) { return std::make_unique<InertStatus>(); };
  if (!p.newCursor) p.newCursor = [](HandlerContext) { return std::make_unique<InertCursor>(); };
  if (!p.newClipboard) p.newClipboard = [](HandlerContext) { return std::make_unique<InertClipboard>(); };
  return p;
}

}  // namespace session
