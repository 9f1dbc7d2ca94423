// The real media parts behind the session's factories: the screen track,
// the measurements, the estimate guard with its probes, the pipeline and
// desktop audio.
#include <mutex>

#include "internal/rtc/sample_track.h"
#include "internal/session/audio_pipeline.h"
#include "internal/session/estimate_guard.h"
#include "internal/session/measurement.h"
#include "internal/session/media_parts.h"
#include "internal/session/pipeline.h"
#include "internal/session/video_track.h"

namespace session {

namespace {

// The pipeline's view of the session's track, whichever it is.
class trackWriter : public videoFrameWriter {
 public:
  explicit trackWriter(std::shared_ptr<VideoTrack> track) : track_(std::move(track)) {}
  base::Error WriteFrame(std::span<const uint8_t> accessUnit, base::SteadyTime capturedAt) override {
    return track_->WriteFrame(accessUnit, capturedAt);
  }

 private:
  std::shared_ptr<VideoTrack> track_;
};

// What the pipeline borrows, held for as long as it lives.
struct borrowedByPipeline {
  explicit borrowedByPipeline(const PipelineOptions& o)
      : writer(o.track), encoders(o.encoders), measure(o.measure) {}
  trackWriter writer;
  std::shared_ptr<EncoderFactory> encoders;
  std::shared_ptr<Measurement> measure;
};

// The base classes are built in order and destroyed in reverse, so the run
// task has ended before anything it borrows goes.
class ownedPipeline : private borrowedByPipeline, public pipeline {
 public:
  ownedPipeline(const PipelineOptions& o, base::Clock& clock)
      : borrowedByPipeline(o),
        pipeline(pipelineOptions{.desktop = o.desktop,
                                 .track = &writer,
                                 .factory = encoders.get(),
                                 .measure = measure.get(),
                                 .clock = &clock,
                                 .debugMedia = debugMedia()}) {}
};

// A source given by the session's options, as the audio pipeline reads it.
class givenAudioSource : public platform::audio::Source {
 public:
  explicit givenAudioSource(std::unique_ptr<AudioSource> source) : source_(std::move(source)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return source_->Read(buf); }
  uint16_t TakeDroppedFrames() override {
    auto* dropping = dynamic_cast<DroppedAudioSource*>(source_.get());
    return dropping ? dropping->TakeDroppedFrames() : 0;
  }
  base::Error Close() override {
    std::call_once(closed_, [&] { closeErr_ = source_->Close(); });
    return closeErr_;
  }

 private:
  std::unique_ptr<AudioSource> source_;
  std::once_flag closed_;
  base::Error closeErr_;
};

std::shared_ptr<VideoTrack> newTrack(VideoTrack::BindFunc onBind) {
  // The pipeline moves the track to its own clock (see newPipeline).
  auto track = std::make_shared<videoTrack>(base::RealClock());
  if (onBind) {
    track->setOnBind([onBind = std::move(onBind)](const rtc::RtpCodecParameters& c) {
      onBind(c.capability.mimeType, c.capability.sdpFmtpLine, c.payloadType);
    });
  }
  return track;
}

std::shared_ptr<Pipeline> newPipeline(PipelineOptions o) {
  base::Clock& clock = o.clock ? *o.clock : base::RealClock();
  // The RTP timestamps count from the binding on the clock that stamps the
  // capture times.
  if (auto track = std::dynamic_pointer_cast<videoTrack>(o.track)) track->useClock(clock);
  return std::make_shared<ownedPipeline>(o, clock);
}

std::shared_ptr<AudioPipeline> newAudio(AudioPipelineOptions o) {
  audioPipelineOptions a;
  a.writeSample = [track = o.track](const rtc::Sample& s) { return track->WriteSample(s); };
  if (o.open) {
    a.open = [open = std::move(o.open)](std::stop_token cancel)
        -> base::Result<std::shared_ptr<platform::audio::Source>> {
      ASSIGN_OR_RETURN(std::unique_ptr<AudioSource> source, open(cancel));
      return std::shared_ptr<platform::audio::Source>(std::make_shared<givenAudioSource>(std::move(source)));
    };
  }
  a.allowed = std::move(o.allowed);
  a.onStatus = std::move(o.onStatus);
  return std::make_shared<audioPipeline>(std::move(a));
}

}  // namespace

void addDefaultMedia(MediaParts& parts) {
  parts.newVideoTrack = newTrack;
  parts.newMeasurement = [](base::SteadyTime origin, base::Clock& clock) {
    return std::make_shared<measurement>(clock, origin);
  };
  parts.newGuard = [](int64_t initial, base::Clock& clock) -> std::shared_ptr<EstimateGuard> {
    return estimateGuard::New(clock, {}, initial);
  };
  parts.newPipeline = newPipeline;
  parts.newAudioPipeline = newAudio;
}

}  // namespace session
