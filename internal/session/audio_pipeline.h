// The desktop's sound to the browser: one thread per session reads 20 ms
// frames from the audio source, Opus-encodes them and writes them to the
// session's audio track. Audio trouble never ends the session: the pipeline
// retries, or stays off with a state that says why.
//
//   session::audioPipeline audio({.writeSample = [track](const rtc::Sample& s) { return track->WriteSample(s); },
//                                 .onStatus = [post](std::string state, std::string reason) { post(...); }});
//   audio.start();   // when the viewer accepts the identity proof
//   audio.stop();    // waits until the thread has ended
//
// States: "starting"; "running"; "unavailable" with a reason (the permission
// switch is off, the source would not open or stopped delivering), retried
// after 1 s or 5 s; "failed" with a reason (encoder or track), final.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/platform/audio/audio.h"
#include "internal/rtc/sample_track.h"
#include "internal/session/media_parts.h"

namespace session {

inline constexpr const char* kAudioNotAllowed = "desktop audio is unavailable for this signed-in user";
inline constexpr const char* kAudioAccessEnded = "desktop audio access ended";
// The largest Opus packet.
constexpr size_t kMaxOpusPacket = 1275;

// An Opus encoder: 48,000 Hz, 2 channels, 128,000 bit/s, general audio,
// unconstrained variable bitrate.
class audioEncoder {
 public:
  virtual ~audioEncoder() = default;
  // One 3,840-byte frame of interleaved s16le samples into `out` (at least
  // kMaxOpusPacket bytes); gives the packet's size.
  virtual base::Result<size_t> Encode(std::span<const uint8_t> pcm, std::span<uint8_t> out) = 0;
};

base::Result<std::unique_ptr<audioEncoder>> newAudioEncoder();

struct audioPipelineOptions {
  // Required: the audio track's writer (the stack's sample track).
  std::function<base::Error(const rtc::Sample&)> writeSample;
  // The source; empty: the desktop's sound.
  platform::audio::Opener open;
  // The permission switch; empty: always allowed.
  std::function<bool()> allowed;
  // Called on the pipeline's thread with each new state and its reason.
  std::function<void(const std::string& state, const std::string& reason)> onStatus;
  // Empty: newAudioEncoder.
  std::function<base::Result<std::unique_ptr<audioEncoder>>()> newEncoder;
  base::Clock* clock = nullptr;  // null: the real clock
};

class audioPipeline : public AudioPipeline {
 public:
  explicit audioPipeline(audioPipelineOptions options);
  ~audioPipeline() override;  // stops
  audioPipeline(const audioPipeline&) = delete;
  audioPipeline& operator=(const audioPipeline&) = delete;

  // Starts the thread; a second call does nothing.
  void start() override;
  // Cancels an open under way, closes the source and waits for the thread;
  // nothing before start; a second call returns at once.
  void stop() override;

 private:
  struct captureResult {
    bool end = false;
    base::Error err;
  };
  void run(std::stop_token token);
  captureResult capture(std::stop_token token);
  bool isAllowed() const { return !options_.allowed || options_.allowed(); }
  void report(const std::string& state, const std::string& reason = "");
  // False when stopped during the wait.
  bool waitUntil(base::SteadyTime deadline);

  audioPipelineOptions options_;
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<platform::audio::Source> source_;  // guarded by mu_
  bool started_ = false;                             // guarded by mu_
  bool stopped_ = false;                             // guarded by mu_
  // Its stop token is the open's cancellation. Set under mu_ by start,
  // joined under joinMu_ by stop.
  std::jthread thread_;
  std::mutex joinMu_;
};

}  // namespace session
