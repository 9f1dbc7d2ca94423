/*
 * Runs the capture thread and decides after each attempt whether to retry or end. run checks the
 * permission switch and calls capture, which loops over read, encode and write; its result says to
 * end for good, to retry after an error, or, with neither, to look at the switch again. stop sets
 * stopped_, cancels the open, closes the source and then joins, which gets the thread out of an
 * open, a Read or a timed wait. mu_ guards the flags and source_; callbacks and Close are called
 * without it.
 */
#include "internal/session/audio_pipeline.h"

#include <opus/opus.h>

#include <cstring>

#include "internal/base/format.h"
#include "internal/base/log.h"

namespace session {
namespace {

using platform::audio::kFrameBytes;
constexpr std::chrono::seconds kSwitchRetry{1};
constexpr std::chrono::seconds kOpenRetry{5};
constexpr std::chrono::milliseconds kFrameDuration{20};

struct OpusFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

class opusAudioEncoder : public audioEncoder {
 public:
  explicit opusAudioEncoder(OpusEncoder* e) : enc_(e) {}
  base::Result<size_t> Encode(std::span<const uint8_t> pcm, std::span<uint8_t> out) override {
    if (pcm.size() != kFrameBytes) return base::Errorf("opus: a frame is %d bytes, not %d", kFrameBytes, pcm.size());
    // The bytes are little-endian samples; copying also aligns them.
    std::memcpy(samples_, pcm.data(), kFrameBytes);
    // opus_encode counts samples per channel: 3840 / 4 = 960, which is 20 ms at 48,000 Hz.
    opus_int32 n = opus_encode(enc_.get(), samples_, kFrameBytes / 4, out.data(),
                               static_cast<opus_int32>(std::min(out.size(), kMaxOpusPacket)));
    if (n < 0) return base::Errorf("opus: %s", opus_strerror(n));
    return static_cast<size_t>(n);
  }

 private:
  std::unique_ptr<OpusEncoder, OpusFree> enc_;
  opus_int16 samples_[kFrameBytes / 2];
};

}  // namespace

base::Result<std::unique_ptr<audioEncoder>> newAudioEncoder() {
  int err = 0;
  OpusEncoder* raw = opus_encoder_create(platform::audio::kSampleRate, platform::audio::kChannels,
                                         OPUS_APPLICATION_AUDIO, &err);
  if (!raw) return base::Errorf("opus: %s", opus_strerror(err));
  // Owned before the settings are made, so a failing one still frees the encoder.
  auto enc = std::make_unique<opusAudioEncoder>(raw);
  for (int rc : {opus_encoder_ctl(raw, OPUS_SET_BITRATE(128000)), opus_encoder_ctl(raw, OPUS_SET_VBR(1)),
                 opus_encoder_ctl(raw, OPUS_SET_VBR_CONSTRAINT(0))}) {
    if (rc != OPUS_OK) return base::Errorf("opus: %s", opus_strerror(rc));
  }
  return std::unique_ptr<audioEncoder>(std::move(enc));
}

audioPipeline::audioPipeline(audioPipelineOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : base::RealClock()) {
  if (!options_.open) {
    options_.open = [&clock = clock_](std::stop_token token) {
      return platform::audio::OpenDesktopAudio(token, clock);
    };
  }
  if (!options_.newEncoder) options_.newEncoder = newAudioEncoder;
}

// The thread uses the members, so it must have ended before they go.
audioPipeline::~audioPipeline() { stop(); }

void audioPipeline::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  // Not reset by stop, so a stopped pipeline can't be started again.
  started_ = true;
  thread_ = std::jthread([this](std::stop_token token) { run(token); });
}

void audioPipeline::stop() {
  std::shared_ptr<platform::audio::Source> source;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    stopped_ = true;
    thread_.request_stop();
    // Copied so that Close runs outside mu_, which the capture thread takes when it cleans up.
    source = source_;
    cv_.notify_all();
  }
  // Releases a Read under way; Close runs its work once.
  if (source) (void)source->Close();
  // Two callers of stop take turns here: the second finds the thread already joined.
  std::lock_guard join(joinMu_);
  if (thread_.joinable()) thread_.join();
}

void audioPipeline::report(const std::string& state, const std::string& reason) {
  if (options_.onStatus) options_.onStatus(state, reason);
}

bool audioPipeline::waitUntil(base::SteadyTime deadline) {
  std::unique_lock lock(mu_);
  clock_.WaitUntil(cv_, lock, deadline, [&] { return stopped_; });
  return !stopped_;
}

void audioPipeline::run(std::stop_token token) {
  report("starting");
  // Whether the last pass ended by reporting unavailability.
  bool unavailable = false;
  // A failure is logged once, not at every retry, until something changes.
  std::string logged;
  for (;;) {
    base::SteadyTime retryAt;
    if (!isAllowed()) {
      retryAt = clock_.Now() + kSwitchRetry;
      // Said once per spell; after access ended in mid-capture, unavailable is false, so this text
      // follows a second later if the switch is still off.
      if (!unavailable) report("unavailable", kAudioNotAllowed);
      unavailable = true;
    } else {
      captureResult r = capture(token);
      if (r.end) return;
      if (r.err) {
        retryAt = clock_.Now() + kOpenRetry;
        if (r.err.Text() != logged) base::Logf("desktop audio unavailable: %v", r.err);
        logged = r.err.Text();
        report("unavailable", r.err.Text());
        unavailable = true;
      } else {
        retryAt = clock_.Now() + kSwitchRetry;
        unavailable = false;
        logged.clear();
      }
    }
    if (!waitUntil(retryAt)) return;
  }
}

audioPipeline::captureResult audioPipeline::capture(std::stop_token token) {
  auto opened = options_.open(token);
  if (!opened.ok()) return {false, opened.error()};
  std::shared_ptr<platform::audio::Source> source = *opened;
  bool stopped;
  {
    // Publishing the source and reading stopped_ under one lock leaves no gap: either stop sees
    // the source and closes it, or this pass sees the stop.
    std::lock_guard lock(mu_);
    source_ = source;
    stopped = stopped_;
  }
  struct closer {
    audioPipeline* p;
    std::shared_ptr<platform::audio::Source> s;
    ~closer() {
      (void)s->Close();
      std::lock_guard lock(p->mu_);
      if (p->source_ == s) p->source_.reset();
    }
  } closeOnReturn{this, source};
  // Tested after the closer exists, so the new source is closed on this path too.
  if (stopped) return {true, {}};
  auto isStopped = [&] {
    std::lock_guard lock(mu_);
    return stopped_;
  };

  auto encoder = options_.newEncoder();
  if (!encoder.ok()) {
    base::Logf("desktop audio encoder: %v", encoder.error());
    report("failed", encoder.error().Text());
    return {true, {}};
  }
  report("running");
  std::vector<uint8_t> pcm(kFrameBytes), packet(kMaxOpusPacket);
  for (;;) {
    if (!isAllowed()) {
      report("unavailable", kAudioAccessEnded);
      return {false, {}};
    }
    // A Read may give part of a frame, while Encode accepts just a full one.
    for (size_t got = 0; got < pcm.size();) {
      auto n = source->Read(std::span(pcm).subspan(got));
      if (!n.ok()) {
        if (isStopped() || base::Is(n.error(), platform::audio::ErrClosedPipe)) return {true, {}};
        return {false, base::Errorf("capture stopped: %w", n.error())};
      }
      got += *n;
    }
    // Checked again because the switch may have gone off during the Read; this frame is then
    // dropped.
    if (!isAllowed()) {
      report("unavailable", kAudioAccessEnded);
      return {false, {}};
    }
    auto size = (*encoder)->Encode(pcm, packet);
    if (!size.ok()) {
      base::Logf("desktop audio encode: %v", size.error());
      report("failed", size.error().Text());
      return {true, {}};
    }
    // The sample views packet, which the next Encode overwrites, so writeSample must be done with
    // the bytes when it returns.
    rtc::Sample sample{std::span<const uint8_t>(packet.data(), *size), kFrameDuration, source->TakeDroppedFrames()};
    if (base::Error err = options_.writeSample(sample); err) {
      // A write that fails while the pipeline is stopping is no failure to report.
      if (isStopped()) return {true, {}};
      base::Logf("desktop audio send stopped: %v", err);
      report("failed", err.Text());
      return {true, {}};
    }
  }
}

}  // namespace session
