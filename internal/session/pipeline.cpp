#include "internal/session/pipeline.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstring>

#include "internal/base/log.h"
#include "internal/encode/h264_fixup.h"
#include "internal/session/frame_scaler.h"
#include "internal/session/picture.h"
#include "internal/session/policy.h"
#include "internal/session/video_track.h"

namespace session {

using std::chrono::nanoseconds;
using std::chrono::seconds;

const base::Error ErrEncoderFailed = base::Error::New("encoder failed");

base::Error encoderError(const base::Error& err) {
  if (!err) return {};
  return base::Error::WithCause(err.Text(), ErrEncoderFailed);
}

namespace {

constexpr int64_t kMinRate = 300'000;
constexpr auto kMostBacklog = std::chrono::milliseconds(200);
constexpr auto kChangeTail = seconds(2);
constexpr auto kProbeWindow = seconds(60);
// After a change notice the task keeps ticking this long before it rests
// again: the capture's own damage record may take longer to hear of the
// change than the watch did.
constexpr auto kNoticeGrace = std::chrono::milliseconds(100);

// The encoder's rate: the estimate, never below kMinRate, capped by the
// quality mode's bitrate when it sets one.
int64_t encoderRate(int64_t estimate, int64_t bitrate) {
  const int64_t t = std::max(estimate, kMinRate);
  return bitrate > 0 ? std::min(bitrate, t) : t;
}

// A fresh encoder's first picture pays for its memory: pages touched for
// the first time and tables made on first use (VP9 at 1920x1080: its first
// frame cost several times a later one). One black picture encoded while
// the session is still connecting, its output thrown away, takes that off
// the first frame sent, which is a keyframe all the same, as every fresh
// encoder's first is; one the run task already waits for goes unwarmed, as
// the warming would only hold the picture up. False when the encoder kept
// something back for its next output (one whose output comes a frame late),
// or failed: it is not to be used then.
bool warmEncoder(encode::Encoder& enc, int width, int height) {
  // calloc: a block this large is fresh zeroed memory, which the encoder's
  // reading leaves unmapped.
  std::unique_ptr<uint8_t, decltype(&free)> black(
      static_cast<uint8_t*>(calloc(size_t(width) * size_t(height), 4)), &free);
  if (!black) return false;
  const encode::Frame frame{{black.get(), size_t(width) * size_t(height) * 4}, width, height, width * 4};
  base::Result<encode::AccessUnits> units = enc.Encode(frame, true);
  return units.ok() && !units->empty();
}

using madeEncoder = base::Result<std::unique_ptr<encode::Encoder>>;

// An encoder from `open`, warmed unless `skipWarm` is set by then; one that
// kept the warming picture's output back is made again, unwarmed.
madeEncoder openWarmed(const std::function<madeEncoder()>& open, int width, int height,
                       const std::atomic<bool>* skipWarm) {
  madeEncoder made = open();
  if (!made.ok() || (skipWarm && skipWarm->load()) || warmEncoder(**made, width, height)) return made;
  (*made)->Close();
  return open();
}

// A run of capture failures: ten in a row end the pipeline, or 30 s of them
// while the computer switches desktops.
struct captureFailures {
  std::optional<base::SteadyTime> first;
  int count = 0;

  void reset() {
    first.reset();
    count = 0;
  }
  // False when capture should give up.
  bool retry(const base::Error& err, base::SteadyTime now) {
    if (!err) {
      reset();
      return false;
    }
    if (!first) first = now;
    count++;
    if (base::Is(err, desktop::ErrSwitchingDesktops)) return now - *first < seconds(30);
    return count < 10;
  }
};

// Per-stage times for the debug line.
struct stageTimes {
  std::optional<base::SteadyTime> since;
  int64_t frames = 0;
  int64_t bytes = 0;
  nanoseconds capture{0}, scale{0}, encode{0}, write{0};

  void report(base::SteadyTime now, int64_t width, int64_t height, int64_t estimate) {
    if (!since) {
      since = now;
      return;
    }
    if (now - *since < seconds(2) || frames == 0) return;
    const double elapsed = std::chrono::duration<double>(now - *since).count();
    auto perFrame = [&](nanoseconds d) {
      return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0 /
             double(frames);
    };
    base::Logf(
        "media: %.1f fps %dx%d, %.1f Mbps sent (estimate %.1f); per frame capture %.1f ms, scale "
        "%.1f ms, encode %.1f ms, send %.1f ms",
        double(frames) / elapsed, width, height, double(bytes) * 8 / elapsed / 1'000'000,
        double(estimate) / 1'000'000, perFrame(capture), perFrame(scale), perFrame(encode),
        perFrame(write));
    *this = stageTimes{};
    since = now;
  }
};

void mergeRows(RowRange& into, RowRange add) {
  if (add.empty()) return;
  if (into.empty()) {
    into = add;
    return;
  }
  into.first = std::min(into.first, add.first);
  into.end = std::max(into.end, add.end);
}

int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

}  // namespace

// The run task's private state; only the run thread touches it.
class pipeline::runTask {
 public:
  explicit runTask(pipeline& p) : p_(p), o_(p.opts_), scaler_(o_.scalerWorkers) {}
  ~runTask() {
    if (enc_) enc_->Close();
  }

  // One iteration; false ends the task.
  bool iterate();

 private:
  // Where a step leaves the iteration: on to the next step, or out of it
  // (done: the task goes on; stop: it ends).
  enum class stepEnd { next, done, stop };
  struct frameWork;
  stepEnd readSettings(frameWork& f);
  stepEnd lookForChange(frameWork& f);
  stepEnd capture(frameWork& f);
  stepEnd prepare(frameWork& f);
  stepEnd readyEncoder(frameWork& f);
  stepEnd encodeFrame(frameWork& f);
  stepEnd send(frameWork& f);

  // One capture's picture for the rest of the iteration.
  struct taken {
    encode::Frame picture;
    // The same pixels when the pointer may be drawn in; empty when it is
    // drawn into the scaled picture instead.
    desktop::Frame drawable;
    std::vector<uint8_t>* holder = nullptr;  // the task's own buffer that holds them, if any
  };
  base::Result<taken> take(const MediaSettings& s);
  void redrawPointer(const encode::Frame& source, const pointerImage& pointer);
  bool resendKey(base::SteadyTime T);

  void reportHealth(const std::string& h) {
    if (health_ == h) return;
    o_.measure->setHealth(h);
    if (o_.callbacks.onHealth) o_.callbacks.onHealth(h);
    health_ = h;
  }
  void fail(const base::Error& err) {
    reportHealth("failed");
    if (o_.callbacks.onFailure) o_.callbacks.onFailure(err);
  }
  base::SteadyTime now() const { return o_.clock->Now(); }
  // Nothing is due until something wakes the task: the ticks rest while a
  // change watch stands in for asking the desktop at the frame rate.
  void rest(bool askDesktop) {
    if (askDesktop && !p_.watching_.load()) return;
    auto sinceNotice = [&] { return now() - base::SteadyTime(nanoseconds(p_.noticeAt_.load())); };
    if (askDesktop && sinceNotice() < kNoticeGrace) return;
    p_.ticks_->Rest();
    // A notice that came between the look above and the rest found the
    // ticker running and woke nothing: take it now.
    if (askDesktop && sinceNotice() < kNoticeGrace) p_.ticks_->Wake();
  }

  pipeline& p_;
  pipelineOptions& o_;

  std::unique_ptr<encode::Encoder> enc_;
  bool quick_ = false;  // enc_ is the quick-start one, until the full one is ready
  StreamDimensions encSize_;
  std::string encCodec_;
  std::map<std::string, std::string> encParams_;
  // The last access unit while it was a keyframe that reached the track and
  // nothing has been encoded since; empty otherwise. For H.264 also the same
  // unit with another idr_pic_id once it is needed (empty when it can't be
  // made), and whether that one went out last; and the size limit in force.
  std::vector<uint8_t> lastKey_;
  std::optional<std::vector<uint8_t>> otherKey_;
  bool otherSentLast_ = false;
  StreamDimensions keyTarget_;
  int64_t encFramerate_ = 0;
  int64_t currentRate_ = 0;

  int64_t framerate_ = 30;  // the rate in use
  std::optional<std::string> health_;
  bool force_ = true;
  bool firstSent_ = false;
  bool resend_ = false;
  int encodeFailures_ = 0;
  std::optional<base::SteadyTime> lastCapture_;
  std::optional<base::SteadyTime> lastChange_;
  RowRange pending_;
  bool whole_ = true;
  desktop::Point lastPointer_{0, 0};
  RowRange drawnRows_;
  std::optional<desktop::Screen> reported_;
  captureFailures failures_;
  stageTimes times_;
  screenPicture picture_;
  frameScaler scaler_;
  desktop::PictureView* const views_ = dynamic_cast<desktop::PictureView*>(o_.desktop);
  std::vector<uint8_t> drawn_;  // a viewed picture copied to draw the pointer in
  std::vector<uint8_t> band_;   // the rows under the pointer, for the scaled picture
};

// The current picture. From a desktop that shows it in place it is read
// there (shrunk, or compared and copied into the stored picture) without
// Capture's copy. The pointer is drawn into a copy in the task's own buffer,
// which then trades places with the stored picture's, or, when the picture
// is shrunk, into the shrunk picture (redrawPointer).
base::Result<pipeline::runTask::taken> pipeline::runTask::take(const MediaSettings& s) {
  if (!views_) {
    ASSIGN_OR_RETURN(desktop::Frame f, o_.desktop->Capture());
    return taken{{f.Pix, f.Width, f.Height, f.Stride}, f, nullptr};
  }
  ASSIGN_OR_RETURN(desktop::FrameView v, views_->CaptureView());
  const StreamDimensions size = fitWithin(v.Width, v.Height, s.target);
  const bool whole = size.Width == v.Width && size.Height == v.Height;
  if (!s.bakeCursor || !whole) return taken{{v.Pix, v.Width, v.Height, v.Stride}, {}, nullptr};
  const size_t row = size_t(v.Width) * 4, n = row * size_t(v.Height);
  if (drawn_.size() < n) drawn_.resize(n);
  for (int y = 0; y < v.Height; y++) {
    std::memcpy(drawn_.data() + size_t(y) * row, v.Pix.data() + size_t(y) * size_t(v.Stride), row);
  }
  const desktop::Frame f{{drawn_.data(), n}, v.Width, v.Height, int(row)};
  return taken{{f.Pix, f.Width, f.Height, f.Stride}, f, &drawn_};
}

// The pointer in the scaled picture as if it had been drawn before scaling:
// the few source rows the output rows under it are made of are copied,
// drawn into and shrunk again; the rest of the picture needs no copy.
void pipeline::runTask::redrawPointer(const encode::Frame& source, const pointerImage& pointer) {
  const RowRange covered = pointer.rows();
  const RowRange out = scaler_.outputRows(covered.first, covered.end);
  if (out.empty()) return;
  const RowRange rows = scaler_.sourceRows(out);
  const size_t row = size_t(source.Width) * 4, n = row * size_t(rows.end - rows.first);
  if (band_.size() < n) band_.resize(n);
  for (int y = rows.first; y < rows.end; y++) {
    std::memcpy(band_.data() + size_t(y - rows.first) * row,
                source.Pix.data() + size_t(y) * size_t(source.Stride), row);
  }
  desktop::Frame band{{band_.data(), n}, source.Width, rows.end - rows.first, int(row)};
  drawPointer(band, rows.first, pointer);
  scaler_.rescale({band.Pix, band.Width, band.Height, band.Stride}, rows.first, out);
}

// The last keyframe again, for a keyframe asked for while the picture is the
// one it shows and nothing has been encoded since (a browser asks every few
// seconds while the screen is still): VP8 and VP9 keyframes as they were,
// H.264's taking turns with a copy of another idr_pic_id, since two IDR
// pictures in a row must differ in it. False when there is none to send; the
// caller encodes.
bool pipeline::runTask::resendKey(base::SteadyTime T) {
  if (lastKey_.empty()) return false;
  const std::vector<uint8_t>* bytes = &lastKey_;
  if (encCodec_ == "H264") {
    if (!otherKey_) otherKey_ = encode::withOtherIdrPicId(lastKey_).value_or(std::vector<uint8_t>{});
    if (otherKey_->empty()) return false;
    if (!otherSentLast_) bytes = &*otherKey_;
  } else if (encCodec_ != "VP8" && encCodec_ != "VP9") {
    return false;
  }
  const base::SteadyTime S = now();
  o_.measure->submitted(T, S, encSize_.Width, encSize_.Height);
  if (base::Error err = o_.track->WriteFrame(*bytes, T); !err) {
    if (o_.callbacks.onSent) o_.callbacks.onSent(int64_t(bytes->size()), S);
    otherSentLast_ = bytes != &lastKey_;
    reportHealth("running");
  } else {
    if (!base::Is(err, ErrVideoTrackNotBound)) base::Logf("send frame: %v", err);
    resend_ = true;
  }
  return true;
}

// What one iteration has learnt so far, handed from step to step.
struct pipeline::runTask::frameWork {
  MediaSettings s;
  int64_t t = 0;  // the encoder rate the estimate allows
  bool raiseDue = false;
  double fraction = 0;
  bool keyframe = false;
  base::SteadyTime T{};  // the picture's time
  std::optional<taken> got;
  std::optional<pointerImage> pointerLater;  // drawn into the scaled picture
  encode::Frame picture;
  std::vector<uint8_t>* holder = nullptr;
  int w = 0, h = 0;
  bool changed = false;
  bool fresh = false;  // the encoder was made for this picture
  bool key = false;
  encode::AccessUnits units;
};

bool pipeline::runTask::iterate() {
  frameWork f;
  stepEnd e = readSettings(f);
  if (e == stepEnd::next) e = lookForChange(f);
  if (e == stepEnd::next) e = capture(f);
  if (e == stepEnd::next) e = prepare(f);
  if (e == stepEnd::next) e = readyEncoder(f);
  if (e == stepEnd::next) e = encodeFrame(f);
  if (e == stepEnd::next) e = send(f);
  return e != stepEnd::stop;
}

// The settings in force; the task rests while there is nothing to send.
pipeline::runTask::stepEnd pipeline::runTask::readSettings(frameWork& f) {
  MediaSettings& s = f.s;
  {
    std::lock_guard lock(p_.mu_);
    s = p_.settings_;
  }
  if (s.framerate > 0 && s.framerate != framerate_) {
    framerate_ = s.framerate;
    p_.ticks_->SetPeriod(nanoseconds(1'000'000'000 / framerate_));
  }
  if (!s.codec || !s.connected) {
    rest(false);  // a settings update wakes the task
    return stepEnd::done;
  }
  if (s.paused) {
    reportHealth("paused");
    force_ = true;
    rest(false);
    return stepEnd::done;
  }
  return stepEnd::next;
}

// Whether a picture is due: the desktop's damage, a moving pointer, a
// keyframe asked for or a rate to raise, within the spacing and the backlog.
pipeline::runTask::stepEnd pipeline::runTask::lookForChange(frameWork& f) {
  const MediaSettings& s = f.s;
  const int64_t t = encoderRate(p_.estimate_.load(), s.bitrate);
  const int64_t c = currentRate_;
  const bool raiseDue =
      enc_ && c < t &&
      (t > c + c / 4 ||
       (s.bitrate > 0 && double(t) >= 0.85 * double(s.bitrate) &&
        0.85 * double(s.bitrate) > double(c)) ||
       t == s.bitrate);
  f.t = t;
  f.raiseDue = raiseDue;

  const nanoseconds period(1'000'000'000 / std::max<int64_t>(framerate_, 1));
  if (lastCapture_ && now() - *lastCapture_ < minCaptureSpacing(period) &&
      !p_.keyframe_.load()) {
    return stepEnd::done;  // too soon; the desktop's damage keeps accumulating
  }
  // The encoder makes more than the link takes (at its coarsest it can't
  // get under the estimate): pictures wait until the pacer's queue drains,
  // which lowers the frame rate. Writing on would fill the queue until it
  // refuses packets mid-picture, and each refusal asks for a keyframe.
  if (o_.callbacks.backlog && o_.callbacks.backlog() > kMostBacklog) return stepEnd::done;

  double fraction = 0;
  if (auto* rows = dynamic_cast<desktop::DamageRows*>(o_.desktop)) {
    const desktop::DamageRowsResult r = rows->TakeDamageRows();
    fraction = r.Fraction;
    mergeRows(pending_, {r.FirstRow, r.EndRow});
    if (!r.RowsKnown) whole_ = true;
  } else {
    fraction = o_.desktop->TakeDamage();
    whole_ = true;
  }
  if (s.bakeCursor) {
    if (std::optional<desktop::Point> at = o_.desktop->Pointer(); at && *at != lastPointer_) {
      lastPointer_ = *at;
      fraction = std::max(fraction, 0.000001);  // a moving pointer is a change
    }
  }
  const bool keyframe = p_.keyframe_.exchange(false);
  f.fraction = fraction;
  f.keyframe = keyframe;

  const bool needed = fraction > 0 || !pending_.empty() || force_ || keyframe || resend_ ||
                      raiseDue || (lastChange_ && now() - *lastChange_ < kChangeTail);
  if (!needed) {
    reportHealth("idle");
    rest(true);
    return stepEnd::done;
  }
  // Nothing changed since the picture of the last keyframe, as the desktop
  // tells: a keyframe asked for is that one again, without a capture. (A
  // pointer drawn in may have changed its shape where it stands; after a
  // failed capture the request waits for a good one.)
  if (keyframe && fraction == 0 && pending_.empty() && !s.bakeCursor && failures_.count == 0 &&
      !force_ && !resend_ && !raiseDue &&
      !lastKey_.empty() && s.target.Width == keyTarget_.Width &&
      s.target.Height == keyTarget_.Height && s.codec->Name == encCodec_ &&
      s.codec->Parameters == encParams_ && o_.desktop->Screen() == reported_ && resendKey(now())) {
    return stepEnd::done;
  }
  return stepEnd::next;
}

// The picture from the desktop; a failed capture is retried on later ticks
// until the failures say the task can't go on.
pipeline::runTask::stepEnd pipeline::runTask::capture(frameWork& f) {
  const base::SteadyTime captureStart = now();
  if (!firstSent_ && o_.debugMedia) logStage("capture began", o_.clock->WallNow());
  lastCapture_ = captureStart;
  p_.ticks_->CaptureBegan(captureStart);
  base::Result<taken> captured = take(f.s);
  const base::SteadyTime T = now();
  f.T = T;
  times_.capture += T - captureStart;
  if (!firstSent_ && o_.debugMedia) logStage(captured.ok() ? "capture done" : "capture failed", o_.clock->WallNow());
  if (!captured.ok()) {
    bool rearm = f.keyframe;
    if (auto* sel = dynamic_cast<desktop::DisplaySelection*>(o_.desktop)) {
      const desktop::Display before = sel->SelectedDisplay();
      (void)sel->Displays();
      if (sel->SelectedDisplay() != before) {
        failures_.reset();
        rearm = true;
      }
    }
    if (!failures_.retry(captured.error(), T)) {
      fail(captured.error());
      return stepEnd::stop;
    }
    if (base::Is(captured.error(), desktop::ErrSwitchingDesktops)) reportHealth("starting");
    if (rearm) p_.keyframe_.store(true);
    return stepEnd::done;
  }
  failures_.reset();
  f.got = std::move(*captured);
  if (const desktop::Screen screen = o_.desktop->Screen(); screen != reported_) {
    reported_ = screen;
    whole_ = true;
    if (o_.callbacks.onScreen) o_.callbacks.onScreen(screen);
  }
  return stepEnd::next;
}

// The picture the encoder gets: the pointer drawn in, shrunk to the target,
// and compared with the last one where it may have changed. An unchanged
// picture past the change tail sends nothing.
pipeline::runTask::stepEnd pipeline::runTask::prepare(frameWork& f) {
  const MediaSettings& s = f.s;
  taken& got = *f.got;
  const base::SteadyTime T = f.T;
  mergeRows(pending_, drawnRows_);  // the pointer has to be erased there
  drawnRows_ = {};
  std::optional<pointerImage>& pointerLater = f.pointerLater;
  if (s.bakeCursor) {
    RowRange drawn;
    if (got.drawable.Pix.empty()) {
      pointerLater = pointerToDraw(*o_.desktop);
      if (pointerLater) drawn = pointerLater->rows();
    } else {
      drawn = bakeCursor(got.drawable, *o_.desktop);
    }
    mergeRows(pending_, drawn);
    drawnRows_ = drawn;
  }

  const int H = got.picture.Height;
  RowRange compare;
  if (whole_) {
    compare = {0, H};
  } else if (!pending_.empty()) {
    compare = {std::max(pending_.first - 1, 0), std::min(pending_.end + 1, H)};
  }

  const StreamDimensions size = fitWithin(got.picture.Width, H, s.target);
  const int w = int(size.Width), h = int(size.Height);
  f.w = w;
  f.h = h;
  encode::Frame& picture = f.picture;
  picture = got.picture;
  std::vector<uint8_t>*& holder = f.holder;
  holder = got.holder;
  if (w != picture.Width || h != H) {
    const base::SteadyTime scaleStart = now();
    if (whole_) {
      compare = {0, h};
    } else if (!pending_.empty()) {
      compare = {int(std::max<int64_t>(floorDiv(int64_t(pending_.first) * h, H) - 1, 0)),
                 int(std::min<int64_t>(ceilDiv(int64_t(pending_.end) * h, H) + 1, h))};
    } else {
      compare = {};
    }
    picture = {scaler_.scale(picture, w, h), w, h, w * 4};
    if (pointerLater) redrawPointer(got.picture, *pointerLater);
    holder = &scaler_.buffer();
    times_.scale += now() - scaleStart;
  }

  const bool changed = picture_.differs(picture, compare.first, compare.end);
  f.changed = changed;
  pending_ = {};
  whole_ = false;

  if (changed || force_ || !enc_) {
    p_.probeUntil_.store(
        std::chrono::duration_cast<nanoseconds>(T - o_.measure->origin() + kProbeWindow).count());
    lastChange_ = T;
  } else if (f.raiseDue || resend_) {
    lastChange_ = T;
  } else if (f.keyframe) {
    // The unchanged picture once, as a keyframe, with no tail and no probe
    // window: a browser asks again whenever it has seen no frame for a few
    // seconds, and a tail after each answer would keep a still screen
    // encoding for good.
  } else if (!lastChange_ || T - *lastChange_ >= kChangeTail) {
    reportHealth("idle");
    rest(true);
    return stepEnd::done;
  }

  // A picture in a buffer of the task's own is taken as it is, the buffers
  // trading places; one in the desktop's buffer is copied.
  if (holder) {
    picture_.keep(picture, *holder);
  } else {
    picture_.store(picture);
  }
  if (changed && f.fraction > 0 && o_.callbacks.onActivity) o_.callbacks.onActivity(f.fraction);
  return stepEnd::next;
}

// An encoder of the codec and size in force (made, or taken ready-made,
// when they change) at the rates in force.
pipeline::runTask::stepEnd pipeline::runTask::readyEncoder(frameWork& f) {
  const MediaSettings& s = f.s;
  const int64_t t = f.t;
  const int w = f.w, h = f.h;
  const Codec& codec = *s.codec;
  bool& fresh = f.fresh;
  if (!enc_ || encSize_.Width != w || encSize_.Height != h || encCodec_ != codec.Name ||
      encParams_ != codec.Parameters) {
    if (quick_) {
      p_.dropUpgrade();  // made for what was in force
      quick_ = false;
    }
    std::optional<preparedEncoder> ready;
    if (!enc_) ready = p_.takePrepared(codec, w, h);
    // The rate in use, never the setting: a setting of 0 means "keep it".
    base::Result<std::unique_ptr<encode::Encoder>> made =
        ready ? base::Result<std::unique_ptr<encode::Encoder>>(std::move(ready->enc))
              : o_.factory->New(codec, w, h, t, framerate_);
    if (enc_) {
      enc_->Close();
      enc_.reset();
    }
    if (!made.ok()) {
      fail(encoderError(made.error()));
      return stepEnd::stop;
    }
    enc_ = std::move(*made);
    if (!ready && !firstSent_ && o_.debugMedia) logStage("encoder made", o_.clock->WallNow());
    encSize_ = {w, h};
    encCodec_ = codec.Name;
    encParams_ = codec.Parameters;
    encFramerate_ = ready ? ready->framerate : framerate_;
    currentRate_ = ready ? ready->rate : t;
    quick_ = ready && ready->quick;
    fresh = true;
    if (o_.callbacks.onEncoder) o_.callbacks.onEncoder(enc_->Name());
  } else if (quick_) {
    // The full encoder replaces the quick one once it is ready; its first
    // picture is a keyframe, as every fresh encoder's.
    if (std::optional<preparedEncoder> full = p_.takeUpgrade(codec, w, h)) {
      enc_->Close();
      enc_ = std::move(full->enc);
      encFramerate_ = full->framerate;
      currentRate_ = full->rate;
      quick_ = false;
      fresh = true;
      if (o_.debugMedia) logStage("full encoder taken", o_.clock->WallNow());
      if (o_.callbacks.onEncoder) o_.callbacks.onEncoder(enc_->Name());
    }
  }
  if (currentRate_ != t || encFramerate_ != framerate_) {
    if (base::Error err = enc_->SetRates(t, framerate_)) {
      base::Logf("encoder rate change: %v", err);
    }
    currentRate_ = t;
    encFramerate_ = framerate_;
  }
  return stepEnd::next;
}

// The picture encoded, or the last keyframe again when that is what was
// asked for.
pipeline::runTask::stepEnd pipeline::runTask::encodeFrame(frameWork& f) {
  const int w = f.w, h = f.h;
  const base::SteadyTime T = f.T;
  const bool keyframe = f.keyframe;
  const bool fresh = f.fresh;
  // A keyframe asked for again of the picture the last keyframe showed.
  if (keyframe && !f.changed && !fresh && !force_ && !resend_ && !f.raiseDue && resendKey(T)) {
    return stepEnd::done;
  }

  const bool key = keyframe || fresh || force_ || resend_;
  f.key = key;
  lastKey_.clear();
  otherKey_.reset();
  const base::SteadyTime E = now();
  f.picture.Time = T;
  base::Result<encode::AccessUnits> units = enc_->Encode(f.picture, key);
  const nanoseconds d = now() - E;
  if (!firstSent_ && o_.debugMedia) logStage("encode done", o_.clock->WallNow());
  if (!units.ok()) {
    base::Logf("encode: %v", units.error());
    enc_->Close();
    enc_.reset();
    encodeFailures_++;
    if (encodeFailures_ >= 5) {
      fail(encoderError(base::Errorf("%d encodes failed in a row: %w", encodeFailures_, units.error())));
      return stepEnd::stop;
    }
    force_ = true;
    return stepEnd::done;
  }
  f.units = std::move(*units);
  if (quick_) p_.makeFull();

  p_.encodedAt_.fetch_add(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  p_.frames_.fetch_add(1);
  times_.encode += d;
  times_.frames++;
  o_.measure->submitted(T, E, w, h);
  return stepEnd::next;
}

// The encoded units to the track; a unit the track refused has the next
// picture sent whole.
pipeline::runTask::stepEnd pipeline::runTask::send(frameWork& f) {
  const base::SteadyTime T = f.T;
  // Each unit is a frame of its own at its own picture's time: output an
  // encoder gives late keeps the earlier time instead of riding on this one.
  bool sent = false, lost = false;
  std::vector<uint8_t>* thisKey = nullptr;
  for (encode::AccessUnit& u : f.units) {
    if (u.Data.empty()) continue;
    const base::SteadyTime S = now();
    base::Error err = o_.track->WriteFrame(u.Data, u.Time);
    if (!err) {
      sent = true;
      if (!firstSent_ && o_.debugMedia) logStage("first frame sent", o_.clock->WallNow());
      firstSent_ = true;
      if (o_.callbacks.onSent) o_.callbacks.onSent(int64_t(u.Data.size()), S);
      if (u.Time == T && u.Keyframe) thisKey = &u.Data;
    } else {
      lost = true;
      if (!base::Is(err, ErrVideoTrackNotBound)) base::Logf("send frame: %v", err);
    }
    times_.write += now() - S;
    times_.bytes += int64_t(u.Data.size());
  }
  if (o_.debugMedia) times_.report(now(), f.w, f.h, p_.estimate_.load());
  if (sent && !lost) {
    reportHealth("running");
    force_ = false;
    resend_ = false;
    if (f.key && thisKey) {
      lastKey_ = std::move(*thisKey);
      otherSentLast_ = false;
      keyTarget_ = f.s.target;
    }
  } else {
    resend_ = true;
  }
  encodeFailures_ = 0;
  return stepEnd::next;
}

pipeline::pipeline(pipelineOptions opts) : opts_(std::move(opts)) {
  ticks_ = opts_.ticks ? std::move(opts_.ticks)
                       : clockTicks(*opts_.clock, nanoseconds(1'000'000'000 / 30));
}

pipeline::~pipeline() { stop(); }

void pipeline::wire(PipelineCallbacks callbacks) { opts_.callbacks = std::move(callbacks); }

MediaSettings pipeline::settings() {
  std::lock_guard lock(mu_);
  return settings_;
}

void pipeline::update(const std::function<void(MediaSettings&)>& fn) {
  {
    std::lock_guard lock(mu_);
    fn(settings_);
  }
  ticks_->Wake();
}

void pipeline::start() {
  std::lock_guard lock(stopMu_);
  if (started_.exchange(true)) return;
  thread_ = std::jthread([this] { run(); });
}

void pipeline::stop() {
  ticks_->Stop();
  std::lock_guard lock(stopMu_);
  stopped_ = true;
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  dropPrepared();
}

void pipeline::prepare() {
  std::lock_guard lock(stopMu_);
  if (started_.load() || stopped_) return;
  const MediaSettings s = settings();
  if (!s.codec) return;
  std::lock_guard prep(prepMu_);
  if (prepThread_.joinable()) return;
  const desktop::Screen screen = opts_.desktop->Screen();
  if (screen.Width <= 0 || screen.Height <= 0) return;
  {
    std::lock_guard state(prepStateMu_);
    if (prepStarted_) return;
    prepStarted_ = true;
  }
  const StreamDimensions size = fitWithin(screen.Width, screen.Height, s.target);
  // The rate and frame rate the run task would take.
  const int64_t rate = encoderRate(estimate_.load(), s.bitrate);
  const int64_t framerate = s.framerate > 0 ? s.framerate : 30;
  prepThread_ = std::jthread([this, codec = *s.codec, w = int(size.Width), h = int(size.Height), rate,
                              framerate] {
    if (opts_.debugMedia) logStage("encoder preparing", opts_.clock->WallNow());
    const auto full = [&] { return opts_.factory->New(codec, w, h, rate, framerate); };
    // The quick one first, where there is one: the first picture takes it
    // while the full one gets ready.
    madeEncoder first = openWarmed(
        [&] { return opts_.factory->NewQuickStart(codec, w, h, rate, framerate); }, w, h, &prepWanted_);
    const bool quick = first.ok();
    if (!quick) first = openWarmed(full, w, h, &prepWanted_);
    if (opts_.debugMedia && first.ok()) logStage("encoder prepared", opts_.clock->WallNow());
    {
      std::lock_guard lock(prepStateMu_);
      // A failure leaves none: the run task makes one again and reports its error.
      if (first.ok()) prepared_ = preparedEncoder{std::move(*first), codec, w, h, rate, framerate, quick};
      firstDone_ = true;
    }
    prepCv_.notify_all();
    if (!quick) return;
    // The full one is made once the quick one has encoded its first picture:
    // made beside it, its threads' start only slowed that picture down.
    {
      std::unique_lock lock(prepStateMu_);
      prepCv_.wait(lock, [&] { return fullDue_ || !upgradeWanted_.load(); });
    }
    if (!upgradeWanted_.load()) return;
    madeEncoder made = openWarmed(full, w, h, nullptr);
    if (!made.ok()) return;  // the quick one serves on
    if (opts_.debugMedia) logStage("full encoder prepared", opts_.clock->WallNow());
    std::lock_guard lock(prepStateMu_);
    if (!upgradeWanted_.load()) {
      (*made)->Close();
      return;
    }
    upgrade_ = preparedEncoder{std::move(*made), codec, w, h, rate, framerate, false};
  });
}

std::optional<pipeline::preparedEncoder> pipeline::fitting(std::optional<preparedEncoder> got, const Codec& codec,
                                                           int width, int height) {
  if (got && got->codec.Name == codec.Name && got->codec.Parameters == codec.Parameters &&
      got->width == width && got->height == height) {
    return got;
  }
  if (got) got->enc->Close();
  return std::nullopt;
}

std::optional<pipeline::preparedEncoder> pipeline::takePrepared(const Codec& codec, int width,
                                                                int height) {
  prepWanted_.store(true);
  std::unique_lock lock(prepStateMu_);
  prepCv_.wait(lock, [&] { return firstDone_ || !prepStarted_; });
  std::optional<preparedEncoder> got = std::exchange(prepared_, std::nullopt);
  lock.unlock();
  return fitting(std::move(got), codec, width, height);
}

std::optional<pipeline::preparedEncoder> pipeline::takeUpgrade(const Codec& codec, int width,
                                                               int height) {
  std::unique_lock lock(prepStateMu_);
  std::optional<preparedEncoder> got = std::exchange(upgrade_, std::nullopt);
  lock.unlock();
  return fitting(std::move(got), codec, width, height);
}

void pipeline::makeFull() {
  {
    std::lock_guard lock(prepStateMu_);
    if (fullDue_) return;
    fullDue_ = true;
  }
  prepCv_.notify_all();
}

void pipeline::dropUpgrade() {
  std::unique_lock lock(prepStateMu_);
  upgradeWanted_.store(false);
  std::optional<preparedEncoder> got = std::exchange(upgrade_, std::nullopt);
  lock.unlock();
  prepCv_.notify_all();
  if (got) got->enc->Close();
}

void pipeline::dropPrepared() {
  prepWanted_.store(true);
  {
    std::lock_guard lock(prepStateMu_);
    upgradeWanted_.store(false);
  }
  prepCv_.notify_all();
  {
    std::lock_guard lock(prepMu_);
    if (prepThread_.joinable()) prepThread_.join();
  }
  std::lock_guard lock(prepStateMu_);
  for (std::optional<preparedEncoder>* e : {&prepared_, &upgrade_}) {
    if (*e) (*e)->enc->Close();
    e->reset();
  }
}

void pipeline::requestKeyframe() {
  keyframe_.store(true);
  ticks_->Wake();
}

void pipeline::setEstimate(int64_t bitsPerSecond) {
  // A new estimate may make a raise due while the ticks rest.
  if (estimate_.exchange(bitsPerSecond) != bitsPerSecond) ticks_->Wake();
}

void pipeline::run() {
  auto* notice = dynamic_cast<desktop::ChangeNotice*>(opts_.desktop);
  if (notice) {
    watching_ = notice->WatchChanges([this](bool watching) {
      noticeAt_ = std::chrono::duration_cast<nanoseconds>(opts_.clock->Now().time_since_epoch()).count();
      if (!watching) {
        watching_ = false;
        ticks_->Wake();  // back to asking at the frame rate
        return;
      }
      ticks_->NoticeChange();
    });
  }
  {
    runTask task(*this);
    if (opts_.debugMedia) logStage("pipeline running", opts_.clock->WallNow());
    while (ticks_->Next() != pipelineTicks::Event::kStop) {
      if (!task.iterate()) break;
    }
  }  // the encoder is closed here
#ifdef __GLIBC__
  // The program fixes the allocator's thresholds and shares two arenas among
  // all threads, so the next session reuses what this one freed; the free
  // pages left inside the arenas (below their tops, which go back on their
  // own) are handed back here once a session.
  malloc_trim(0);
#endif
  if (notice) notice->WatchChanges({});
  ticks_->Stop();
}

int64_t pipeline::probeCeiling() { return probeCeilingAt(opts_.clock->Now()); }

int64_t pipeline::probeCeilingAt(base::SteadyTime now) const {
  std::lock_guard lock(mu_);
  if (settings_.paused || !settings_.connected || !settings_.codec) return 0;
  const int64_t sinceOrigin =
      std::chrono::duration_cast<nanoseconds>(now - opts_.measure->origin()).count();
  if (sinceOrigin >= probeUntil_.load()) return 0;
  return settings_.bitrate;
}

}  // namespace session
