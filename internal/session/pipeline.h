// The media pipeline: one session's screen turned into video. A run task of
// its own wakes at the frame rate or when asked (and, on a desktop that
// tells of changes, rests while nothing is due), captures only when the
// desktop reports a change (and for 2 s after one, on a keyframe request, a
// due bitrate raise or after a frame failed to reach the track), draws the
// pointer in while the viewer has no cursor channel, fits and scales the
// picture, encodes it at the quality mode's bitrate capped by the bandwidth
// estimate (never below 300 kbit/s) and hands it to the video track.
//
//   pipeline p({.desktop = &desk, .track = &track, .factory = factory.get(),
//               .measure = &measure, .clock = &base::RealClock(), .callbacks = cbs});
//   p.update([](MediaSettings& s) { s.framerate = 30; s.bakeCursor = true; });
//   p.start();
//   p.update([&](MediaSettings& s) { s.codec = answer; s.connected = true; });
//   ...
//   p.stop();   // waits for the run task; the encoder is closed after it
//
// The run task never touches session state: it reads the settings under a
// lock once per iteration and reports through the callbacks, which run on
// its thread (the session makes them post to the loop).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/desktop/desktop.h"
#include "internal/session/encoder_factory.h"
#include "internal/session/media_parts.h"
#include "internal/session/pipeline_ticks.h"
#include "internal/session/policy.h"
#include "internal/session/video_track.h"

namespace session {

// The sentinel inside every error that ends the pipeline because the
// encoder failed rather than the capture: base::Is(err, ErrEncoderFailed).
extern const base::Error ErrEncoderFailed;
// `err`'s text, marked as an encoder failure.
base::Error encoderError(const base::Error& err);

struct pipelineOptions {
  desktop::Desktop* desktop = nullptr;  // borrowed; all five must outlive the pipeline
  videoFrameWriter* track = nullptr;
  EncoderFactory* factory = nullptr;
  Measurement* measure = nullptr;
  base::Clock* clock = nullptr;
  PipelineCallbacks callbacks;
  // Null: a ticker on `clock`.
  std::unique_ptr<pipelineTicks> ticks;
  int scalerWorkers = 0;  // 0: the processors available, at most 8
  bool debugMedia = false;
};

class pipeline : public Pipeline {
 public:
  explicit pipeline(pipelineOptions opts);
  ~pipeline() override;  // stop()
  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;

  // Replaces the callbacks of the options; before start only.
  void wire(PipelineCallbacks callbacks) override;
  // Edits the settings under the lock and wakes the run task. Any thread.
  void update(const std::function<void(MediaSettings&)>& fn) override;
  MediaSettings settings() override;
  // Makes the encoder for the screen as it is and the settings now, on a
  // thread of its own, and warms it, so that the first picture need not
  // wait for it; the run task takes it when codec and size still fit, else
  // closes it (stop closes one never taken). Where the factory has a
  // quick-start encoder (VP9: its full encoder's first picture alone took
  // 300 to 500 ms of a processor at any size on a loaded machine) that one
  // comes first, and the full one, made after it, replaces it at the first
  // picture after it is ready. Once, before start and stop; does nothing
  // without a codec.
  void prepare() override;
  // Starts the run task once; later calls do nothing.
  void start() override;
  // Ends the run task and waits for it; harmless before start and twice.
  void stop() override;
  void requestKeyframe() override;
  // Wakes the run task when the estimate changes.
  void setEstimate(int64_t bitsPerSecond) override;
  // The probes' ceiling in bit/s: the bitrate setting while connected,
  // unpaused, with a codec and within 60 s of the last picture change; else 0.
  int64_t probeCeiling() override;
  int64_t probeCeilingAt(base::SteadyTime now) const;

  int64_t estimate() const { return estimate_.load(); }
  int64_t encodeMicros() override { return encodedAt_.load(); }  // time spent in Encode
  int64_t framesEncoded() override { return frames_.load(); }
  // Nanoseconds since the measurements' origin up to which probes may run.
  int64_t probeUntil() const { return probeUntil_.load(); }

 private:
  class runTask;
  void run();

  // An encoder made by prepare, with what it was made for.
  struct preparedEncoder {
    std::unique_ptr<encode::Encoder> enc;
    Codec codec;
    int width = 0, height = 0;
    int64_t rate = 0, framerate = 0;
    bool quick = false;  // the factory's quick-start encoder
  };
  // `got` when it was made for `codec` at `width` x `height`; none otherwise
  // (a misfit is closed).
  static std::optional<preparedEncoder> fitting(std::optional<preparedEncoder> got, const Codec& codec,
                                                int width, int height);
  // Waits until prepare's thread has its first encoder, then hands it over
  // when it fits.
  std::optional<preparedEncoder> takePrepared(const Codec& codec, int width, int height);
  // The full encoder that replaces a quick-start one, once it is ready and
  // when it fits; never waits.
  std::optional<preparedEncoder> takeUpgrade(const Codec& codec, int width, int height);
  // The quick-start encoder has encoded a picture: the full one is made now.
  void makeFull();
  // No full encoder is wanted any more: one made is closed.
  void dropUpgrade();
  // Waits for prepare's thread and closes what it made and nobody took.
  void dropPrepared();

  pipelineOptions opts_;
  std::unique_ptr<pipelineTicks> ticks_;
  mutable std::mutex mu_;
  MediaSettings settings_;  // guarded by mu_
  std::atomic<bool> started_{false};
  std::atomic<bool> keyframe_{false};
  std::atomic<int64_t> estimate_{8'000'000};
  std::atomic<int64_t> encodedAt_{0};
  std::atomic<int64_t> frames_{0};
  std::atomic<int64_t> probeUntil_{0};
  // The desktop tells of changes: idle ticks rest instead of asking it.
  std::atomic<bool> watching_{false};
  std::atomic<int64_t> noticeAt_{std::numeric_limits<int64_t>::min() / 2};  // clock ns of the last notice
  std::mutex stopMu_;     // serialises stop()
  bool stopped_ = false;  // guarded by stopMu_
  std::jthread thread_;   // the run task; joined by stop()
  std::mutex prepMu_;     // serialises joining prepThread_; after stopMu_ when both are held
  std::jthread prepThread_;  // prepare's; guarded by prepMu_
  // What prepare's thread hands over: the first encoder (the quick-start
  // one where the factory has one), then, after a quick one, the full one.
  std::mutex prepStateMu_;  // after prepMu_ when both are held
  std::condition_variable prepCv_;
  bool prepStarted_ = false;                 // guarded by prepStateMu_
  bool firstDone_ = false;                   // guarded by prepStateMu_; the first is made or failed
  std::optional<preparedEncoder> prepared_;  // guarded by prepStateMu_
  std::optional<preparedEncoder> upgrade_;   // guarded by prepStateMu_
  bool fullDue_ = false;                     // guarded by prepStateMu_; set by makeFull
  // Set when the run task waits for the prepared encoder: one made by then
  // is handed over unwarmed, since warming it would only delay the picture.
  std::atomic<bool> prepWanted_{false};
  // Cleared (under prepStateMu_) once no full encoder is to replace the quick one.
  std::atomic<bool> upgradeWanted_{true};
};

}  // namespace session
